// Command-line words on the terminal: a file name from a glob over a hostile directory may
// hold ESC, BEL, C1 bytes and broken UTF-8. Every message that quotes one shows those as '?'
// and keeps the rest of its text byte for byte.
#include <unistd.h>

#include <string>

#include "harness.h"

namespace {

using e2e::E2ETest;
using e2e::RunSpec;

// ESC [2J, BEL, the C1 byte CSI, an overlong NUL, and a valid e acute.
const std::string kHostile =
    "a\x1b[2Jb\x07"
    "c\x9b"
    "d\xc0\x80"
    "e\xc3\xa9";
const std::string kShown = "a?[2Jb?c?d??e\xc3\xa9";

class CommandLineText : public E2ETest {};

TEST_F(CommandLineText, HostileWordsReachTheStreamsAsQuestionMarks) {
  make_image("qv.bin", {"--model", "QV-6210"});
  write_file(kHostile + "small.bin", std::string(10, 'x'));
  write_file(kHostile + "big.bin", "");
  ASSERT_EQ(::truncate(path(kHostile + "big.bin").c_str(), 589825), 0);

  const struct {
    const char* what;
    std::vector<std::string> args;
    bool on_stderr;
    std::string expected;
  } cases[] = {
      {"missing firmware file",
       {"2", kHostile + ".bin", "-S"},
       false,
       "Cannot Open File \"" + kShown + ".bin\"!"},
      {"too small",
       {"2", kHostile + "small.bin", "-S"},
       true,
       "Error: " + kShown + "small.bin is too small( min 144Byte)\nFile Size = Ah\n"},
      {"too big",
       {"2", kHostile + "big.bin", "-S"},
       true,
       "Error: " + kShown + "big.bin is too big ( max 576KB )\nFile Size = 90001h\n"},
      {"inquiry file that cannot be read",
       {"2", "qv.bin", "-S", "-I" + kHostile.substr(1, 10)},
       false,
       "Cannot Open Inquiry File \"?[2Jb?c?d?\"!"},
      {"unknown front-end option",
       {"--" + kHostile, "2", "qv.bin"},
       true,
       "atapi-fwdl: unknown option \"--" + kShown + "\" (see --help)\n"},
      {"front-end option with one dash",
       {"2", "qv.bin", "-trace=" + kHostile},
       true,
       "atapi-fwdl: \"-trace=" + kShown +
           "\" is not an option letter; the front-end option is "
           "written --trace=" +
           kShown + "\n"},
  };
  RunSpec setup;
  setup.sim = "QV-6210";
  setup.screen_dump = false;
  for (const auto& c : cases) {
    const e2e::Outcome outcome = run(c.args, setup);
    EXPECT_EQ(outcome.exit_code, 1) << c.what;
    EXPECT_EQ(c.on_stderr ? outcome.err : outcome.out, c.expected) << c.what;
    EXPECT_EQ(c.on_stderr ? outcome.out : outcome.err, "") << c.what;
  }
}

// Without --sim the backend would be the raw ports: "-sg=..." used to become option -S and
// flash the drive without asking. The run ends before any backend starts.
TEST_F(CommandLineText, FrontEndOptionWithOneDashNeverReachesTheDrive) {
  make_image("qv.bin", {"--model", "QV-6210"});
  for (const char* typo : {"-sg=/dev/sg1", "-sim=LM-310", "-Screen-Dump=x"}) {
    RunSpec setup;
    setup.sim = "QV-6210";
    const e2e::Outcome outcome =
        run({"--sim-report=" + path("sim.txt"), "2", "qv.bin", typo}, setup);
    EXPECT_EQ(outcome.exit_code, 1) << typo;
    EXPECT_NE(outcome.err.find(std::string("\"") + typo + "\" is not an option letter"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.out, "") << typo;
    EXPECT_EQ(read_file("sim.txt"), "") << "the simulated drive was never started";
    EXPECT_EQ(outcome.screen.row(8), "") << outcome.screen.text;
  }
}

}  // namespace
