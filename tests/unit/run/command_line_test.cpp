/*
 * Checks how the program's arguments become run settings: first the interface and firmware file
 * through parse_interface, then the options from the fourth argument on through parse_options. The
 * program name decides which interface form is accepted and which usage text is shown, so it comes
 * before both. Results are read back from the shared records RunOptions, AtaPorts and ImageBuffer,
 * while standard output is captured to compare messages. Because those records are global, tests
 * depend on them being reset between runs.
 */
#include <unistd.h>

#include <cstdlib>

#include "atapi/atapi.h"
#include "run_fixture.h"

namespace {

// An existing file to stand for the firmware file.
const char* firmware_path() {
  // The file is created once, on the first call, and every later call returns the same path. The
  // static string keeps the returned pointer valid for the rest of the process.
  static std::string path = [] {
    char name[] = "/tmp/fwdl-run-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path.c_str();
}

// A refused case gives only the first three fields; the port fields keep their zero defaults and
// are not compared.
struct InterfaceCase {
  const char* argv0;
  const char* interface;
  int result;
  uint16_t expected_interface = 0;
  uint16_t command_base = 0;
  uint16_t control_base = 0;
  uint8_t device_select = 0;
};

class InterfaceTest : public RunTest, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(InterfaceTest, ChoosesPortsOrShowsUsage) {
  const InterfaceCase& c = GetParam();
  // Cleared so that ports left by an earlier case cannot satisfy the checks.
  AtaPorts = {};
  char** v = argv({c.argv0, c.interface, firmware_path()});
  ::testing::internal::CaptureStdout();
  const int result = parse_interface(argc(), v);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The two outcomes below check different things, so a wrong result stops the test here and
  // prints what the program said.
  ASSERT_EQ(result, c.result) << out;
  if (c.result == 0) {
    EXPECT_EQ(out, "");
    EXPECT_EQ(RunOptions.interface, c.expected_interface);
    EXPECT_EQ(AtaPorts.command_base, c.command_base);
    EXPECT_EQ(AtaPorts.control_base, c.control_base);
    EXPECT_EQ(AtaPorts.device_select, c.device_select);
    // Success leaves the firmware file open for the caller.
    EXPECT_NE(ImageBuffer.file, nullptr);
  } else {
    // A refusal prints the usage from its very first byte and leaves no file open.
    EXPECT_EQ(out.rfind("F/W Download Utility for ATAPI Drive\n", 0), 0u) << out;
    EXPECT_EQ(ImageBuffer.file, nullptr);
  }
}

// In the digit form only the first character may select, and it must be 0 to 3 without a second
// digit: "2abc" is 2, but "12" and " 2" are refused. Interfaces 0 and 1 share the primary ports
// and 2 and 3 the secondary ones; within a pair the device select differs in one bit, 0xE0 for the
// master and 0xF0 for the slave. A name starting with xdl, in either case, switches to the letter
// form, which refuses digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, InterfaceTest,
    ::testing::Values(InterfaceCase{"fwdl", "0", 0, 0, 0x1F0, 0x3F0, 0xE0},
                      InterfaceCase{"fwdl", "1", 0, 1, 0x1F0, 0x3F0, 0xF0},
                      InterfaceCase{"fwdl", "2", 0, 2, 0x170, 0x370, 0xE0},
                      InterfaceCase{"/usr/bin/fwdl", "3", 0, 3, 0x170, 0x370, 0xF0},
                      InterfaceCase{"fwdl", "2abc", 0, 2, 0x170, 0x370, 0xE0},
                      InterfaceCase{"fwdl", "-2", 255}, InterfaceCase{"fwdl", "4", 255},
                      InterfaceCase{"fwdl", "12", 255}, InterfaceCase{"fwdl", " 2", 255},
                      InterfaceCase{"fwdl", "065536", 255},  // not folded onto 0
                      InterfaceCase{"fwdl", "-sm", 255},
                      InterfaceCase{"xdl", "-pm", 0, 0, 0x1F0, 0x3F0, 0xE0},
                      InterfaceCase{"./XDL.EXE", "-PS", 0, 1, 0x1F0, 0x3F0, 0xF0},
                      InterfaceCase{"xdlflash", "-Sm", 0, 2, 0x170, 0x370, 0xE0},
                      InterfaceCase{"xdl", "-ss", 0, 3, 0x170, 0x370, 0xF0},
                      InterfaceCase{"xdl", "/pm", 255}, InterfaceCase{"xdl", "-pmx", 255},
                      InterfaceCase{"xdl", "2", 255}));

// "XdlFlasher2.exe" loses its directory and extension, then everything after the eighth character.
// The named form needs all three letters of xdl at the start, so "xd" does not select it.
TEST_F(RunTest, ProgramNameDropsDirectoryAndExtensionAndKeepsEightCharacters) {
  set_program_name("/opt/tools/XdlFlasher2.exe");
  EXPECT_STREQ(RunOptions.program_name, "XdlFlash");
  EXPECT_EQ(RunOptions.named_form, 1);
  set_program_name("build/bin/fwdl");
  EXPECT_STREQ(RunOptions.program_name, "fwdl");
  EXPECT_EQ(RunOptions.named_form, 0);
  set_program_name("xd");
  EXPECT_EQ(RunOptions.named_form, 0);
}

TEST_F(RunTest, TooFewArgumentsShowTheUsage) {
  char** v = argv({"fwdl", "2"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(parse_interface(argc(), v), 255);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("F/W Download", 0), 0u);
}

// The comparison covers the whole output: no usage text follows the message, and no line break
// ends it.
TEST_F(RunTest, MissingFirmwareFileIsNamedExactly) {
  char** v = argv({"fwdl", "2", "/nonexistent/missing.bin"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(parse_interface(argc(), v), 255);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Cannot Open File \"/nonexistent/missing.bin\"!");
  EXPECT_EQ(ImageBuffer.file, nullptr);
}

// The option fields that differ from their initial values, in a fixed order.
std::string describe_options() {
  // The word struct is needed because the variable RunOptions hides the type of the same name.
  const struct RunOptions& o = RunOptions;
  std::string d;
  char part[64];
  if (o.split_send) d += "B ";
  if (o.write_count_check) {
    std::snprintf(part, sizeof part, "C%u ", static_cast<unsigned>(o.write_count_max));
    d += part;
  }
  if (o.detail_display) d += "D ";
  if (o.emergency) d += "E ";
  // The brackets keep an empty path visible: "-I" alone gives "I[]".
  if (o.inquiry_check) d += "I[" + std::string(o.inquiry_file) + "] ";
  if (o.other_drive_prompt) d += "L ";
  if (o.no_checksum) d += "N ";
  // The letter is written as two hex digits so that a zero byte can be told from a missing option:
  // "-P" gives "P00".
  if (o.soft_id_option) {
    std::snprintf(part, sizeof part, "P%02X ", static_cast<unsigned>(o.soft_id_letter));
    d += part;
  }
  if (o.skip_confirm) d += "S ";
  if (o.test_mode) {
    std::snprintf(part, sizeof part, "T%u ", static_cast<unsigned>(o.test_runs));
    d += part;
  }
  // A method of 0 leaves no trace here, so the write method tests read the field directly.
  if (o.write_method) {
    std::snprintf(part, sizeof part, "W%d ", static_cast<int>(o.write_method));
    d += part;
  }
  if (o.option_error) d += "error ";
  // Drops the blank after the last part; with no part there is nothing to drop.
  if (!d.empty()) d.pop_back();
  return d;
}

struct OptionCase {
  std::vector<std::string> options;
  const char* expected;
};

class OptionTest : public RunTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionTest, SetsFields) {
  // The options have to start at index 3, after program, interface and file name, because
  // parse_options skips what comes before.
  std::vector<std::string> args = {"fwdl", "2", "a.bin"};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  char** v = argv(args);
  ::testing::internal::CaptureStdout();
  parse_options(argc(), v);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(describe_options(), GetParam().expected);
  EXPECT_EQ(out, "");
}

// A bare "-C" means 10 and a bare "-T" 65535, while text without a number counts as 0, as in
// "-Cx". Numbers keep their low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. The letter
// after P is stored in upper case, so "-Pm" gives 4D.
INSTANTIATE_TEST_SUITE_P(
    Letters, OptionTest,
    ::testing::Values(
        OptionCase{{"-c"}, "C10"}, OptionCase{{"/C"}, "C10"}, OptionCase{{"-C5"}, "C5"},
        OptionCase{{"-Cx"}, "C0"}, OptionCase{{"-C 7x"}, "C7"}, OptionCase{{"-C\t-1"}, "C65535"},
        OptionCase{{"-C70000"}, "C4464"},  // the low 16 bits
        OptionCase{{"-T"}, "T65535"}, OptionCase{{"-T3"}, "T3"}, OptionCase{{"/t0"}, "T0"},
        OptionCase{{"-Pm"}, "P4D"}, OptionCase{{"-PM"}, "P4D"}, OptionCase{{"-P"}, "P00"},
        OptionCase{{"-p+"}, "P2B"}, OptionCase{{"-b", "/d", "-e", "-l", "-n", "-s"}, "B D E L N S"},
        OptionCase{{"-Iinquiry-of-the-drive.txt"}, "I[inquiry-of-the-drive.txt]"},
        OptionCase{{"-I/a/rather/long/directory/name/that/DOS/never/knew/expected.txt"},
                   "I[/a/rather/long/directory/name/that/DOS/never/knew/expected.txt]"},
        OptionCase{{"-I"}, "I[]"},
        // Ignored: no dash or slash, no letter, a letter not in the table.
        OptionCase{{"S", "-", "/", "-Z", "--", "-1"}, ""},
        // A later option overwrites an earlier one.
        OptionCase{{"-C5", "-C", "-T9", "-T2"}, "C10 T2"}));

// Both "-S" stand at index 1 and 2, the places of the interface and the file name, so neither sets
// a field.
TEST_F(RunTest, OptionsBeforeTheFourthArgumentAreNotRead) {
  char** v = argv({"fwdl", "-S", "-S"});
  parse_options(argc(), v);
  EXPECT_EQ(describe_options(), "");
}

TEST_F(RunTest, InquiryPathTooLongForTheRecordIsRefusedNotCut) {
  // As many characters as the field has bytes, which leaves no room for the closing zero: one too
  // many.
  const std::string path(sizeof RunOptions.inquiry_file, 'a');
  char** v = argv({"fwdl", "2", "a.bin", "-I" + path});
  ::testing::internal::CaptureStdout();
  parse_options(argc(), v);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(RunOptions.option_error, 1);
  // Nothing of the refused path may remain, not even its beginning.
  EXPECT_STREQ(RunOptions.inquiry_file, "");
  EXPECT_EQ(out, "/I: Inquiry file path too long ( max 4095 characters )\n");

  // One character less fits exactly.
  reset_run_records();
  // Dropping one character leaves 4095, which with the closing zero fills the field completely.
  // The records were reset before this, since the error flag of the first half would otherwise
  // still be set.
  v = argv({"fwdl", "2", "a.bin", "-I" + path.substr(1)});
  parse_options(argc(), v);
  EXPECT_EQ(RunOptions.option_error, 0);
  EXPECT_EQ(std::string(RunOptions.inquiry_file), path.substr(1));
}

struct WriteMethodCase {
  const char* option;
  int16_t method;
  const char* printed;
};

class WriteMethodTest : public RunTest, public ::testing::WithParamInterface<WriteMethodCase> {};

TEST_P(WriteMethodTest, PrintsTheMethodAndTakesOneKey) {
  // Two keys are queued: the x for the pause that the option makes, the Q to show afterwards how
  // many were taken.
  keys("x,Q");
  char** v = argv({"fwdl", "2", "a.bin", GetParam().option});
  ::testing::internal::CaptureStdout();
  parse_options(argc(), v);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().printed);
  EXPECT_EQ(RunOptions.write_method, GetParam().method);
  // An x here would mean that the option did not wait for a key.
  EXPECT_EQ(wait_key(), 'Q');  // exactly one key was taken
}

// The number is kept as a signed 16-bit value, so 40000 becomes 40000 - 65536 = -25536, both in
// the field and in the printed text. Without a number the method is 0.
INSTANTIATE_TEST_SUITE_P(Numbers, WriteMethodTest,
                         ::testing::Values(WriteMethodCase{"-W", 0, "Write_Method=0"},
                                           WriteMethodCase{"-W1", 1, "Write_Method=1"},
                                           WriteMethodCase{"/w-1", -1, "Write_Method=-1"},
                                           WriteMethodCase{"-W40000", -25536,
                                                           "Write_Method=-25536"}));

// The program name appears three times in this text, in the version, usage and example lines, and
// must match the name set before the call.
const char kDigitUsage[] =
    "F/W Download Utility for ATAPI Drive\n"
    "fwdl Ver 4.00\n"
    " Support Drive: CD  LM310-,  LM410-\n"
    "                DVD QV6210-, QV6510-, QV6410-\n"
    "                RW  HT7810,  HT7830\n"
    "\n"
    " Usage: fwdl <0-3> <F/W file name> \n"
    "              0: Primary   Master  1: Primary   Slave\n"
    "              2: Secondary Master  3: Secondary Slave\n\n"
    " Ex.  : fwdl 2 a.bin \n\n"
    "\n"
    " You can't use this program on \"Windows DOS Prompt\".\n"
    " Please execute on Real-DOS mode.\n\n";

const char kNamedUsage[] =
    "F/W Download Utility for ATAPI Drive\n"
    "XDL Ver 01\n"
    " Support Drive: CD  LM310-,  LM410-\n"
    "                DVD QV6210-, QV6510-, QV6410-\n"
    "                RW  HT7810,  HT7830\n"
    "\n"
    " Usage: XDL <-interface> <F/W file name> \n"
    "        interface -pm: Primary   Device 0(Master)\n"
    "                  -ps: Primary   Device 1(Slave)\n"
    "                  -sm: Secondary Device 0(Master)\n"
    "                  -ss: Secondary Device 1(Slave)\n"
    " Ex.  : XDL -sm a.bin \n\n"
    "\n"
    " You can't use this program on \"Windows DOS Prompt\".\n"
    " Please execute on Real-DOS mode.\n\n";

// show_usage takes no argument; set_program_name decides both the name printed and which of the
// two texts appears. "C/XDL.EXE" becomes "XDL" with its capitals kept, and the letter form follows
// from it.
TEST_F(RunTest, UsageTextByteForByte) {
  set_program_name("/bin/fwdl");
  ::testing::internal::CaptureStdout();
  show_usage();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kDigitUsage);

  set_program_name("C/XDL.EXE");
  ::testing::internal::CaptureStdout();
  show_usage();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kNamedUsage);
}

}  // namespace
