// The run as the operator sees it: command-line errors, the messages before the screen, and
// the step screen of the first steps against the simulated drive.
#include <sstream>
#include <string>

#include "harness.h"

namespace {

using e2e::E2ETest;
using e2e::RunSpec;

// Builds the complete usage text, so that the tests can compare standard output with it character
// for character. The two forms differ in the version (named shows 01, the digit form 4.00) and in
// how the interface is given. The help test also uses its length to find where the option list
// starts, so a change of wording here must match the program exactly.
std::string usage(const std::string& name, bool named) {
  std::string text = "F/W Download Utility for ATAPI Drive\n" + name + " Ver " +
                     (named ? "01" : "4.00") +
                     "\n"
                     " Support Drive: CD  LM310-,  LM410-\n"
                     "                DVD QV6210-, QV6510-, QV6410-\n"
                     "                RW  HT7810,  HT7830\n"
                     "\n";
  if (named) {
    text += " Usage: " + name + " <-interface> <F/W file name> \n" +
            "        interface -pm: Primary   Device 0(Master)\n"
            "                  -ps: Primary   Device 1(Slave)\n"
            "                  -sm: Secondary Device 0(Master)\n"
            "                  -ss: Secondary Device 1(Slave)\n"
            " Ex.  : " +
            name + " -sm a.bin \n\n";
  } else {
    text += " Usage: " + name + " <0-3> <F/W file name> \n" +
            "              0: Primary   Master  1: Primary   Slave\n"
            "              2: Secondary Master  3: Secondary Slave\n\n"
            " Ex.  : " +
            name + " 2 a.bin \n\n";
  }
  return text +
         "\n"
         " You can't use this program on \"Windows DOS Prompt\".\n"
         " Please execute on Real-DOS mode.\n\n";
}

// Setup for runs that end before the step screen: with the dump off, the tests read standard
// output, standard error and the exit code instead of screen rows.
RunSpec plain() {
  RunSpec setup;
  setup.screen_dump = false;
  return setup;
}

// The same for the named form, in which the interface is given by letters and the usage carries
// the name xdl instead of fwdl.
RunSpec named_plain() {
  RunSpec setup = plain();
  setup.named = true;
  return setup;
}

// Without a screen dump, against the simulated drive: the command line is read before the
// drive is touched, and without a backend the front end would stop first.
RunSpec plain_sim() {
  RunSpec setup = plain();
  setup.sim = "QV-6210";
  return setup;
}

// The banner is 76 characters long and starts at column 1 of row 22, so it fills columns 1 to 76.
// The colour check of 76 cells and the cut to 45 characters in the other-drive test both depend on
// that length.
const std::string kNgBanner =
    "****** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ******";

class CommandLine : public E2ETest {};

// A lone "2" is a valid interface without a file, and the named form gets nothing at all. Neither
// run names a simulated drive: the argument count is judged before one is needed.
TEST_F(CommandLine, TooFewArgumentsShowTheUsageOfTheForm) {
  auto digit = run({"2"}, plain());
  EXPECT_EQ(digit.out, usage("fwdl", false));
  EXPECT_EQ(digit.err, "");
  EXPECT_EQ(digit.exit_code, 1);

  auto named = run({}, named_plain());
  EXPECT_EQ(named.out, usage("xdl", true));
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(named.exit_code, 1);
}

TEST_F(CommandLine, BadInterfaceShowsTheUsage) {
  // The file exists, so the interface argument is the only thing that can be refused.
  write_file("a.bin", std::string(2048, '\0'));
  // One past the range, a negative number, a number that starts with a valid digit, and a spelling
  // that belongs to the named form only.
  for (const char* interface : {"4", "-2", "12", "-sm"}) {
    auto outcome = run({interface, "a.bin"}, plain_sim());
    EXPECT_EQ(outcome.out, usage("fwdl", false)) << interface;
    EXPECT_EQ(outcome.exit_code, 1) << interface;
  }
  RunSpec named_sim = plain_sim();
  named_sim.named = true;
  // The right letters after a slash: the named form wants a dash.
  auto slash = run({"/pm", "a.bin"}, named_sim);
  EXPECT_EQ(slash.out, usage("xdl", true));
  EXPECT_EQ(slash.exit_code, 1);
}

TEST_F(CommandLine, MissingFirmwareFile) {
  auto outcome = run({"2", "missing.bin"}, plain_sim());
  // This message goes to standard output and has no line end, whereas the size errors below go to
  // standard error. The comparison is exact, so an added newline would fail it.
  EXPECT_EQ(outcome.out, "Cannot Open File \"missing.bin\"!");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_code, 1);
}

TEST_F(CommandLine, HelpShowsTheUsageThenTheFrontEndOptions) {
  auto outcome = run({"--help"}, plain());
  EXPECT_EQ(outcome.exit_code, 0);
  // rfind with position 0 looks at the start only, so a result of 0 means that the output begins
  // with the usage text.
  EXPECT_EQ(outcome.out.rfind(usage("fwdl", false), 0), 0u) << outcome.out;
  EXPECT_NE(outcome.out.find("--sim="), std::string::npos) << outcome.out;
  // Right after the usage text, every option letter, each at the start of its own line, then the
  // front-end options; no line runs past an 80-column terminal.
  const std::string rest = outcome.out.substr(usage("fwdl", false).size());
  // Position 0 proves that nothing stands between the usage text and the option list. It is an
  // ASSERT because the checks below search this same remainder.
  ASSERT_EQ(rest.find("Option letters"), 0u) << rest;
  EXPECT_NE(rest.find("Front-end options"), std::string::npos) << rest;
  for (const char* letter :
       {"\n  -B ", "\n  -C, -C<n> ", "\n  -D ", "\n  -E ", "\n  -I<path> ", "\n  -L ", "\n  -N ",
        "\n  -P<x> ", "\n  -S ", "\n  -T, -T<n> ", "\n  -W<n> "})
    EXPECT_NE(rest.find(letter), std::string::npos) << letter << rest;
  std::istringstream lines(rest);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST_F(CommandLine, VersionNamesTheProgramAndTheStepScreen) {
  // Both forms must report Ver 4.00 here, although the usage of the named form shows Ver 01.
  for (bool named : {false, true}) {
    RunSpec setup = plain();
    setup.named = named;
    auto outcome = run({"--version"}, setup);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out.rfind("atapi-fwdl ", 0), 0u) << outcome.out;
    EXPECT_NE(outcome.out.find("Ver 4.00"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
}

TEST_F(CommandLine, UnknownFrontEndOptionStopsBeforeAnything) {
  write_file("a.bin", std::string(2048, '\0'));
  // The rest of the line is a complete, valid command, so only the misspelt option can stop it.
  // Empty output shows that neither the usage nor a screen was printed, and the error must repeat
  // the option as typed.
  auto outcome = run({"--simm=QV-6210", "2", "a.bin", "-S"}, plain());
  EXPECT_NE(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("--simm"), std::string::npos) << outcome.err;
}

struct SizeCase {
  size_t size;
  const char* message;
};

// Each size lies one byte outside its limit: 143 is 8Fh, just under 144, and 589825 is 576 * 1024
// + 1, or 90001h. The message gives the size in hexadecimal, so a new limit changes both of its
// lines.
TEST_F(CommandLine, SizeErrorsComeBeforeTheScreenAndBeforeTheOptions) {
  for (const SizeCase& c :
       {SizeCase{143, "Error: f.bin is too small( min 144Byte)\nFile Size = 8Fh\n"},
        SizeCase{589825,
                 "Error: f.bin is too big ( max 576KB )\n"
                 "File Size = 90001h\n"}}) {
    write_file("f.bin", std::string(c.size, '\x5A'));
    // -W would print and wait for a key if the options were read.
    auto outcome = run({"--sim=QV-6210", "2", "f.bin", "-W1"}, plain());
    EXPECT_EQ(outcome.err, c.message) << c.size;
    EXPECT_EQ(outcome.out, "") << c.size;
    EXPECT_EQ(outcome.exit_code, 1) << c.size;
  }
}

// Gives each step screen test a QV-6210 image of version 1.10, newer than the 1.00 the simulated
// drive reports. The tests name the file qv6210.bin themselves; image_ only tells whether it could
// be built.
class StepScreen : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    image_ = make_image("qv6210.bin", {"--model", "QV-6210", "--version", "1.10"});
    // Skipping inside SetUp keeps the test body from running, so a missing image shows as a
    // skipped test and not as a row of screen failures.
    if (image_.empty()) GTEST_SKIP() << "no image";
  }
  std::string image_;
};

TEST_F(StepScreen, DecliningTheDownloadKeepsTheEscHint) {
  RunSpec setup;
  // Without slot= the simulated drive sits at the secondary master, which is why these runs use
  // interface 2.
  setup.sim = "QV-6210";
  setup.keys = "N";
  auto outcome = run({"2", "qv6210.bin"}, setup);
  ASSERT_TRUE(outcome.screen.valid) << outcome.out << outcome.err;
  EXPECT_TEXT_AT(outcome.screen, 8, 8, "1. Set Secondary Master");
  EXPECT_TEXT_AT(outcome.screen, 32, 8, "OK");
  EXPECT_TEXT_AT(outcome.screen, 8, 10, "2. Check Vendor");
  // The question takes row 12, where step 3 would otherwise stand, and the answer is written out
  // after it.
  EXPECT_EQ(outcome.screen.from(8, 12), "   Do you download F/W file \"qv6210.bin\"? (Y/N) - No");
  EXPECT_COLOUR(outcome.screen, 11, 12, 10, 0xE);
  // The empty row 14 shows that step 4 was never drawn. Row 22 still has the ESC hint because
  // declining ends the run without a result banner, yet the exit code is 1.
  EXPECT_ROW(outcome.screen, 14, "");
  EXPECT_ROW(outcome.screen, 22, " if you BREAK,hit ESC key");
  EXPECT_EQ(outcome.screen.cursor_row, 23);
  EXPECT_EQ(outcome.screen.cursor_column, 0);
  EXPECT_TRUE(outcome.screen.cursor_visible);
  EXPECT_EQ(outcome.exit_code, 1);
}

TEST_F(StepScreen, NoDriveOnTheSlaveOfTheSecondary) {
  RunSpec setup;
  // The drive is put on the primary master while the run asks for interface 3, so step 1 fails and
  // step 2 on row 10 is never drawn.
  setup.sim = "QV-6210,slot=pm";
  auto outcome = run({"3", "qv6210.bin", "-S"}, setup);
  ASSERT_TRUE(outcome.screen.valid) << outcome.out << outcome.err;
  EXPECT_TEXT_AT(outcome.screen, 8, 8, "1. Set Secondary Slave");
  EXPECT_EQ(outcome.screen.from(32, 8), "ERROR : Drive is not present");
  EXPECT_ROW(outcome.screen, 10, "");
  EXPECT_ROW(outcome.screen, 22, " " + kNgBanner);
  EXPECT_COLOUR(outcome.screen, 1, 22, 76, 0xC);
  EXPECT_EQ(outcome.exit_code, 1);
}

TEST_F(StepScreen, NamedFormBanner) {
  RunSpec setup;
  setup.sim = "QV-6210,slot=pm";
  setup.named = true;
  // Capital letters are accepted for the interface: -SS selects the secondary slave just as -ss
  // does. No drive is there, hence the exit code 1, but the heading is already on the screen by
  // then.
  auto outcome = run({"-SS", "qv6210.bin", "-S"}, setup);
  ASSERT_TRUE(outcome.screen.valid) << outcome.out << outcome.err;
  EXPECT_ROW(outcome.screen, 0, std::string(78, '='));
  EXPECT_ROW(outcome.screen, 3, std::string(33, ' ') + "xdl Ver 01");
  EXPECT_TEXT_AT(outcome.screen, 8, 8, "1. Set Secondary Slave");
  EXPECT_EQ(outcome.exit_code, 1);
}

TEST_F(StepScreen, CompletedDownload) {
  RunSpec setup;
  setup.sim = "QV-6210";
  setup.keys = "Y";
  auto outcome = run({"2", "qv6210.bin"}, setup);
  ASSERT_TRUE(outcome.screen.valid) << outcome.out << outcome.err;
  EXPECT_TEXT_AT(outcome.screen, 8, 14, "4. Send  Rom Code");
  EXPECT_TEXT_AT(outcome.screen, 8, 16, "5. Write Rom Code");
  // Result marks stand at column 32: 8 blanks, the 17 characters of the title and 32 - 8 - 17 = 7
  // blanks lead up to it. Comparing the whole row also proves that nothing is left of the download
  // question, which used this row before.
  EXPECT_ROW(outcome.screen, 12,
             std::string(8, ' ') + "3. Program Change" + std::string(32 - 8 - 17, ' ') + "OK");
  EXPECT_ROW(outcome.screen, 22, " All Step Completed. -- OK --");
  EXPECT_COLOUR(outcome.screen, 1, 22, 28, 0x9);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_code, 0);
}

// The identity the simulated QV-6210 reports before the update.
const char kCurrentIdentity[] = "\"VANTOREXDVD-ROM QV-6210G1.00\"\n";

TEST_F(StepScreen, InquiryFileWithALongPathAndNothingToDo) {
  // A path of more than 13 characters: it must be opened as named, not cut.
  ASSERT_EQ(system(("mkdir -p " + path("inquiry")).c_str()), 0);
  // The file holds the identity the drive already reports, so the run finds nothing to update and
  // ends at row 12 with success.
  write_file("inquiry/expected-identity.txt", kCurrentIdentity);
  RunSpec setup;
  setup.sim = "QV-6210";
  auto outcome = run({"2", "qv6210.bin", "-Iinquiry/expected-identity.txt", "-C"}, setup);
  ASSERT_TRUE(outcome.screen.valid) << outcome.out << outcome.err;
  EXPECT_TEXT_AT(outcome.screen, 30, 7, "Inquiry Check Mode,");
  EXPECT_TEXT_AT(outcome.screen, 8, 12, "This F/W version needs not update.");
  // No confirmation, nothing sent, and no write count: nothing was written.
  EXPECT_ROW(outcome.screen, 14, "");
  EXPECT_ROW(outcome.screen, 22, " All Step Completed. -- OK --");
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST_F(StepScreen, InquiryPathTooLongIsRefused) {
  // 5000 characters exceed the limit of 4095. The refusal comes on standard output before any
  // screen, so the setup without a dump is used.
  auto outcome = run({"2", "qv6210.bin", "-I" + std::string(5000, 'i')}, plain_sim());
  EXPECT_EQ(outcome.out, "/I: Inquiry file path too long ( max 4095 characters )\n");
  EXPECT_EQ(outcome.exit_code, 1);
}

TEST_F(StepScreen, TestModeRepeatsUntilTheCountAndStopsAtTheFirstNg) {
  RunSpec setup;
  setup.sim = "QV-6210";
  auto all = run({"2", "qv6210.bin", "-T3"}, setup);
  ASSERT_TRUE(all.screen.valid) << all.out << all.err;
  // The counter stays on the final screen, so 3/3 shows that the third pass was reached.
  EXPECT_EQ(all.screen.from(50, 7), "Test Writing Mode: 3/3,");
  EXPECT_ROW(all.screen, 22, " All Step Completed. -- OK --");
  EXPECT_EQ(all.exit_code, 0);

  // The second flash write fails: the run ends there, whatever the count.
  setup.sim = "QV-6210,fault=flashfail/1";
  auto stopped = run({"2", "qv6210.bin", "-T5"}, setup);
  ASSERT_TRUE(stopped.screen.valid) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.screen.from(50, 7), "Test Writing Mode: 2/5,");
  EXPECT_ROW(stopped.screen, 22, " " + kNgBanner);
  EXPECT_EQ(stopped.exit_code, 1);
}

TEST_F(StepScreen, OtherDrivePromptDecidesBeforeTestModeAndTheLastPassGivesTheExitCode) {
  RunSpec setup;
  setup.sim = "QV-6210,fault=flashfail/1";
  // The drive is not swapped: the second pass's confirmation is answered Y.
  setup.keys = "Y,Y,N";
  auto outcome = run({"2", "qv6210.bin", "-L", "-T3"}, setup);
  ASSERT_TRUE(outcome.screen.valid) << outcome.out << outcome.err;
  // The counter still reads 1/3 after two passes: with -L the answer to the prompt starts the next
  // pass, not the test count. The first pass succeeded, so the exit code 1 below comes from the
  // second.
  EXPECT_EQ(outcome.screen.from(50, 7), "Test Writing Mode: 1/3,");
  // The prompt overwrites the end of the banner: 45 of its characters remain in columns 1 to 45,
  // and the prompt begins at column 46. The 31 coloured cells run to column 76, where the full
  // banner would have ended.
  EXPECT_ROW(outcome.screen, 22, " " + kNgBanner.substr(0, 45) + "   Download other drive? (Y/N)");
  EXPECT_COLOUR(outcome.screen, 46, 22, 31, 0xE);
  EXPECT_EQ(outcome.exit_code, 1);

  setup.sim = "QV-6210";
  setup.keys = "SWAP,N";
  auto good = run({"2", "qv6210.bin", "-L"}, setup);
  ASSERT_TRUE(good.screen.valid) << good.out << good.err;
  // The completed line has 28 characters from column 1, and 17 blanks bring the prompt to column
  // 46, the same place as after the NG banner.
  EXPECT_ROW(good.screen, 22,
             " All Step Completed. -- OK --                 "
             "   Download other drive? (Y/N)");
  EXPECT_EQ(good.exit_code, 0);
}

TEST_F(StepScreen, SeparateWriteMethodMovesTheCheckUp) {
  RunSpec setup;
  setup.sim = "QV-6210";
  setup.keys = "x";  // the key -W waits for
  auto outcome = run({"2", "qv6210.bin", "-W1", "-S"}, setup);
  ASSERT_TRUE(outcome.screen.valid) << outcome.out << outcome.err;
  // The chosen method is printed ahead of the screen, so it has to be the very start of the
  // output.
  EXPECT_EQ(outcome.out.rfind("Write_Method=1", 0), 0u) << outcome.out;
  EXPECT_TEXT_AT(outcome.screen, 8, 14, "4. Send  Rom Code       OK");
  // With the separate write method the check is step 5 and the write becomes step 6, whereas the
  // normal run writes in step 5.
  EXPECT_TEXT_AT(outcome.screen, 8, 16, "5. Check Rom Code");
  EXPECT_TEXT_AT(outcome.screen, 8, 18, "6. Write Rom Code");
}

TEST_F(StepScreen, FlashWriteBrokenOffLeavesANoteOnStandardError) {
  RunSpec setup;
  setup.sim = "QV-6210";
  // ESC@5 presses ESC at program time 5 s. The QV-6210 starts writing its flash at about 1 s, so 5
  // s falls within the write and the 0.001 s used below falls before it.
  setup.keys = "ESC@5";  // inside the drive's 8 seconds of flash writing
  auto outcome = run({"2", "qv6210.bin", "-S"}, setup);
  ASSERT_TRUE(outcome.screen.valid) << outcome.out << outcome.err;
  EXPECT_ROW(outcome.screen, 22, " " + kNgBanner);
  EXPECT_NE(outcome.err.find("may still be writing its flash"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("not power it off"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.exit_code, 1);

  // A pass that never reached the flash write says nothing of it.
  setup.keys = "ESC@0.001";
  auto early = run({"2", "qv6210.bin", "-S"}, setup);
  EXPECT_EQ(early.err.find("flash"), std::string::npos) << early.err;
  EXPECT_EQ(early.exit_code, 1);
}

// Derives from E2ETest directly, since it needs an LM-310 image and not the one StepScreen builds.
// The first run proves that image and drive work together, so the failure of the second can only
// come from the injected fault.
TEST_F(E2ETest, FamilyEightPreparationFailureEndsThePassBeforeAnyData) {
  if (make_image("lm310.bin", {"--model", "LM-310", "--version", "1.10"}).empty()) return;
  RunSpec setup;
  setup.sim = "LM-310";
  auto good = run({"2", "lm310.bin", "-S"}, setup);
  EXPECT_EQ(good.exit_code, 0) << good.screen.text;

  setup.sim = "LM-310,fault=check:CF:05-24-00";
  auto outcome = run({"2", "lm310.bin", "-S"}, setup);
  ASSERT_TRUE(outcome.screen.valid) << outcome.out << outcome.err;
  // The titles of steps 4 and 5 are both on the screen, but with no result behind either: the pass
  // ended before any ROM data went out.
  EXPECT_ROW(outcome.screen, 14, "        4. Send  Rom Code");
  EXPECT_ROW(outcome.screen, 16, "        5. Write Rom Code");
  EXPECT_ROW(outcome.screen, 22, " " + kNgBanner);
  EXPECT_EQ(outcome.exit_code, 1);
}

TEST_F(E2ETest, NothingToDoLeavesOutThePowerOffAdvice) {
  if (make_image("qv6530.bin", {"--model", "QV-6530", "--version", "1.10"}).empty()) return;
  // Matches what the simulated QV-6530 reports, so there is nothing to update even though -P+ is
  // given as well.
  write_file("inq.txt", "\"VANTOREXDVD-ROM QV-6530 1.00\"\n");
  RunSpec setup;
  setup.sim = "QV-6530";
  auto outcome = run({"2", "qv6530.bin", "-P+", "-Iinq.txt"}, setup);
  ASSERT_TRUE(outcome.screen.valid) << outcome.out << outcome.err;
  // The -P+ text has 22 characters, the length of the colour check, and 8 blanks then put the
  // inquiry text at column 30, its usual place.
  EXPECT_ROW(outcome.screen, 7, "SOFT ID: Set to CSEL+,        Inquiry Check Mode,");
  EXPECT_COLOUR(outcome.screen, 0, 7, 22, 0x9);
  // The whole row is compared, so any advice after the completed line would fail here.
  EXPECT_ROW(outcome.screen, 22, " All Step Completed. -- OK --");
  EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
