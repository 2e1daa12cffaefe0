// Whole download passes against the simulated drive: a good pass for each loader family,
// the write methods, long images, and the ways the transfer, the check, the flash write and
// the restart end NG.
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::COMPLETED;
using e2e::E2ETest;
using e2e::NG_BANNER;
using e2e::Outcome;
using e2e::RunSpec;
using e2e::sim;

class DownloadSteps : public E2ETest {};

// The exit code is asserted first and ends the test on failure, because the row checks after it
// mean little if the pass broke off.
TEST_F(DownloadSteps, QV6210PassShowsTheNewIdentity) {
  const std::string image = make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"});
  const Outcome o = run({"2", image, "-S"}, sim("QV-6210"));
  ASSERT_EQ(o.exit_code, 0) << o.screen.text;
  EXPECT_EQ(o.screen.from(1, 22), COMPLETED) << o.screen.text;
  // Only the first cell of the banner is checked. With no parsed dump, colour returns -1, so a
  // missing screen fails here as well.
  EXPECT_EQ(o.screen.colour(1, 22), 9);
  // The steps leave their results at column 32 of the even rows 8 to 18. The row number is
  // streamed so that a failure names the step that went wrong.
  for (int r : {8, 10, 12, 14, 16, 18}) EXPECT_EQ(o.screen.from(32, r), "OK") << r;
  // The 1.10 at the end matches the --version given to make_image, which ties row 19 to the image
  // just sent.
  EXPECT_EQ(o.screen.from(11, 19), "\"VANTOREXDVD-ROM QV-6210G1.10\"") << o.screen.text;
}

TEST_F(DownloadSteps, AGoodPassForEveryLoaderFamily) {
  struct Case {
    const char* model;
    std::vector<std::string> options;
    const char* row16;  // the write row, or the check under write method 1
    const char* row18;
  };
  // The order of the last two steps depends on the case: the two HT-7830/HT-7840 rows check on row
  // 16 and write on row 18 by themselves, QV-6410 does so through -W1, and the others write first.
  const Case cases[] = {
      {"LM-310", {"-S"}, "5. Write Rom Code       OK", "6. Check Rom Code       OK"},
      {"LM-380", {"-S"}, "5. Write Rom Code       OK", "6. Check Rom Code       OK"},
      {"QV-6230", {"-S", "-B"}, "5. Write Rom Code       OK", "6. Check Rom Code       OK"},
      {"QV-6530QON", {"-S"}, "5. Write Rom Code       OK", "6. Check Rom Code       OK"},
      {"HT-7810", {"-S"}, "5. Write Rom Code       OK", "6. Check Rom Code       OK"},
      {"HT-7830", {"-S"}, "5. Check Rom Code       OK", "6. Write Rom Code       OK"},
      {"HT-7840", {"-S"}, "5. Check Rom Code       OK", "6. Write Rom Code       OK"},
      {"QV-6410", {"-S", "-W1"}, "5. Check Rom Code       OK", "6. Write Rom Code       OK"},
  };
  for (const Case& c : cases) {
    const std::string image = make_image(std::string(c.model) + ".bin", {"--model", c.model});
    std::vector<std::string> args = {"2", image};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunSpec setup = sim(c.model);
    // Only the last option is compared, so -W1 must stay at the end of its list, and a case needs
    // at least one option for back() to be valid.
    if (c.options.back() == "-W1") setup.keys = "X";  // the key that -W waits for
    const Outcome o = run(args, setup);
    EXPECT_EQ(o.exit_code, 0) << c.model << "\n" << o.screen.text;
    EXPECT_EQ(o.screen.from(1, 22), COMPLETED) << c.model;
    EXPECT_EQ(o.screen.from(8, 16), c.row16) << c.model;
    // Row 18 is cut to 26 characters, the length of "6. Check Rom Code       OK", so text after
    // the result is ignored. Row 16 must match to its end.
    EXPECT_EQ(o.screen.from(8, 18).substr(0, 26), std::string(c.row18)) << c.model;
  }
}

TEST_F(DownloadSteps, LongImageIsSentAndCheckedInTwoParts) {
  const std::string image = make_image("long.bin", {"--model", "HT-7810", "--size", "589824"});
  const Outcome o = run({"2", image, "-S"}, sim("HT-7810"));
  // Standard output and error are streamed too, since a run that stops before it draws a screen
  // explains itself only there.
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err << o.screen.text;
  EXPECT_EQ(o.screen.from(1, 22), COMPLETED);
}

TEST_F(DownloadSteps, NgPaths) {
  struct Case {
    const char* name;
    const char* model;
    const char* drive;
    std::vector<std::string> options;
    int row;
    const char* shown;  // from column 32
  };
  // The row tells which step stopped: the same flash failure shows on row 16 for QV-6210 and on
  // row 18 for HT-7840, which writes last. The read-back offsets 1000 and 20 come back as
  // ADR=00001000 and ADR=00000020. The short transfer is given in decimal but reported in hex:
  // 32000 is 7D00h, against the 8000h (32768) bytes of a full block.
  const Case cases[] = {
      {"flash write fails",
       "QV-6210",
       "QV-6210,fault=flashfail",
       {"-S"},
       16,
       "ERROR : Sense=04-D0-02"},
      {"separate flash write fails",
       "HT-7840",
       "HT-7840,fault=flashfail:start",
       {"-S"},
       18,
       "ERROR : Sense=04-D0-02"},
      {"loader refuses the image",
       "QV-6210",
       "QV-6210,fault=refuse",
       {"-S"},
       16,
       "ERROR : Sense=04-44-50"},
      {"read-back differs",
       "QV-6210",
       "QV-6210,fault=readback:1000",
       {"-S"},
       18,
       "ADR=00001000 : Buff-"},
      {"family 8 read-back differs",
       "LM-310",
       "LM-310,fault=readback:20",
       {"-S"},
       18,
       "ADR=00000020 : Buff-"},
      {"drive takes fewer bytes under -B",
       "QV-6210",
       "QV-6210,fault=short:3B:32000",
       {"-S", "-B"},
       14,
       "NG: Data Length Error: 00007D00/00008000h"},
  };
  for (const Case& c : cases) {
    const std::string image = make_image(std::string(c.model) + ".bin", {"--model", c.model});
    std::vector<std::string> args = {"2", image};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome o = run(args, sim(c.drive));
    EXPECT_EQ(o.exit_code, 1) << c.name;
    EXPECT_EQ(o.screen.from(1, 22), NG_BANNER) << c.name << "\n" << o.screen.text;
    // Only as many characters as the expected text has are compared, so what follows "Buff-" may
    // vary.
    EXPECT_EQ(o.screen.from(32, c.row).substr(0, std::string(c.shown).size()), c.shown)
        << c.name << "\n"
        << o.screen.text;
  }
}

// ESC while the drive writes its flash: the pass ends, with a plain warning on the screen
// and on standard error; running the tool again on the drive left in its loader repairs it.
TEST_F(DownloadSteps, InterruptedFlashWriteAndRecovery) {
  const std::string image = make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"});
  // The two numbers depend on each other: the flash write must still be running when the ESC
  // arrives, or row 16 would not report an interruption.
  const Outcome o = run({"2", image, "-S"}, sim("QV-6210,flash=600", "ESC@400"));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.screen.from(32, 16), "NG: Interrupted during the flash write!") << o.screen.text;
  EXPECT_NE(o.screen.row(17).find("may still be writing its flash"), std::string::npos);
  EXPECT_NE(o.screen.row(18).find("Do not power it off"), std::string::npos);
  EXPECT_NE(o.err.find("do not power it off until it answers again"), std::string::npos) << o.err;

  // This run is a new process, so the state left by the interrupted pass is set up through the
  // word loader in the drive's description.
  const Outcome again = run({"2", image, "-S"}, sim("QV-6210,loader"));
  EXPECT_EQ(again.exit_code, 0) << again.screen.text;
  EXPECT_EQ(again.screen.from(32, 12).substr(0, 7), "Skipped");
  EXPECT_EQ(again.screen.from(1, 22), COMPLETED);
  EXPECT_EQ(again.screen.from(11, 19), "\"VANTOREXDVD-ROM QV-6210G1.10\"") << again.screen.text;
}

}  // namespace
