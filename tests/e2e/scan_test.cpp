// fwdl --scan [FILE] and --json on the simulated channel: what a technician runs first, to
// find the drive and check a file against it without changing the drive.
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::E2ETest;
using e2e::Outcome;
using e2e::RunSpec;

// Shared way to run a scan: the helper puts --scan in front of the arguments of the test and
// switches the screen dump off, because the listing goes to standard output. Tests that need other
// options before --scan, or that expect a refusal, call run themselves.
class Scan : public E2ETest {
 protected:
  Outcome scan(const std::string& sim, const std::vector<std::string>& args, bool named = false) {
    RunSpec setup;
    setup.sim = sim;
    setup.screen_dump = false;
    setup.time_limit = 0;
    setup.named = named;
    std::vector<std::string> full = {"--scan"};
    full.insert(full.end(), args.begin(), args.end());
    return run(full, setup);
  }
};

TEST_F(Scan, ListsTheChannelWithTheFitAndTheCommand) {
  make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"});
  auto outcome = scan("QV-6210,slot=sm", {"qv.bin"});
  // The whole listing is compared, so the order of the interfaces and the indents count too. The
  // position beside the drive gets a different note from the two on the empty channel. The flash
  // line repeats the --sim option, so that the command reaches the same simulated drive.
  EXPECT_EQ(outcome.out,
            "0 primary master, simulated: nothing answers\n"
            "1 primary slave, simulated: nothing answers\n"
            "2 secondary master, simulated\n"
            "    identity \"VANTOREXDVD-ROM QV-6210G1.00\"\n"
            "    model    QV-6210 (code 80h), normal firmware, write method 0\n"
            "    file     fits\n"
            "    flash    fwdl --sim=QV-6210,slot=sm 2 qv.bin\n"
            "3 secondary slave, simulated: no ATAPI device (no packet phase)\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST_F(Scan, JsonLinesSayWhyAFileDoesNotFit) {
  make_image("lm.bin", {"--model", "LM-310", "--version", "1.10"});
  auto outcome = scan("QV-6210,slot=sm", {"--json", "lm.bin"});
  // One object per line with its keys in alphabetical order, compared as text. A drive the file
  // does not fit still gets its flash command; a script has to look at fits, or at the exit code.
  // The status tells an empty position, a drive and a position without an answer apart.
  EXPECT_EQ(outcome.out,
            "{\"interface\":0,\"note\":\"nothing answers\",\"path\":\"simulated\","
            "\"position\":\"primary master\",\"status\":\"empty\"}\n"
            "{\"interface\":1,\"note\":\"nothing answers\",\"path\":\"simulated\","
            "\"position\":\"primary slave\",\"status\":\"empty\"}\n"
            "{\"code\":\"80\",\"command\":\"fwdl --sim=QV-6210,slot=sm 2 lm.bin\","
            "\"file\":\"lm.bin\",\"fit\":\"NG Drive=QV-6210 FW=LM-310\",\"fits\":false,"
            "\"identity\":\"VANTOREXDVD-ROM QV-6210G1.00\",\"interface\":2,\"loader\":false,"
            "\"loader_name\":null,\"model\":\"QV-6210\",\"path\":\"simulated\","
            "\"position\":\"secondary master\",\"status\":\"drive\",\"supported\":true,"
            "\"write_method\":0}\n"
            "{\"interface\":3,\"note\":\"no ATAPI device (no packet phase)\","
            "\"path\":\"simulated\",\"position\":\"secondary slave\",\"status\":\"no answer\"}\n");
  // No drive it fits: a script can tell before it flashes anything.
  EXPECT_EQ(outcome.exit_code, 1);
}

// The drive's block of the text listing, one case per row: the fit as step 2 would show it.
TEST_F(Scan, DriveStatesAndFitsAsStepTwoSeesThem) {
  // Two images of the same model and version, whose names differ by a space: the second one makes
  // the flash command need quotes.
  make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"});
  make_image("my qv.bin", {"--model", "QV-6210", "--version", "1.10"});
  // Without a file the block has no file line, the command says FILE, and finding a drive is
  // enough for exit code 0, even one in its loader. With a file the code is 0 only if it fits.
  // Loader revision 2.00 shows that the right model is not enough: the header must agree too.
  struct Case {
    const char* sim;
    std::vector<std::string> args;
    bool named;
    std::string block;
    int exit_code;
  } cases[] = {
      {"HT-7830,loader,slot=ps",
       {},
       false,
       "1 primary slave, simulated\n"
       "    identity \"VANTOREXCD-RW  HT-7830N 1.00\"\n"
       "    model    HT-7830 (code 41h), in its loader (Ldr7830), write method 1 (separate "
       "flash write)\n"
       "    flash    fwdl --sim=HT-7830,loader,slot=ps 1 FILE\n",
       0},
      {"QV-6210,loader,loaderrev=2.00,slot=ss",
       {"qv.bin"},
       false,
       "3 secondary slave, simulated\n"
       "    identity \"VANTOREX QV6210 DOWNLOAD2.00\"\n"
       "    model    QV-6210 (code 80h), in its loader (Ldr6210), write method 0\n"
       "    file     NG  \"Header disagreement!\"\n"
       "    flash    fwdl --sim=QV-6210,loader,loaderrev=2.00,slot=ss 3 qv.bin\n",
       1},
      {"LM-3300,slot=pm",
       {"qv.bin"},
       false,
       "0 primary master, simulated\n"
       "    identity \"VANTOREXCD-ROM LM-3300  1.00\"\n"
       "    model    not a supported drive\n"
       "    file     NG: This drive is not supported.\n",
       1},
      {"QV-6210,slot=sm",
       {"qv.bin"},
       true,
       "2 secondary master, simulated\n"
       "    identity \"VANTOREXDVD-ROM QV-6210G1.00\"\n"
       "    model    QV-6210 (code 80h), normal firmware, write method 0\n"
       "    file     fits\n"
       "    flash    xdl --sim=QV-6210,slot=sm -sm qv.bin\n",
       0},
      // The command is one to paste into a shell.
      {"QV-6210,slot=sm",
       {"my qv.bin"},
       false,
       "    file     fits\n"
       "    flash    fwdl --sim=QV-6210,slot=sm 2 'my qv.bin'\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim);
    auto outcome = scan(c.sim, c.args, c.named);
    // Only the block of the drive is searched for, not the whole listing, so a case may also start
    // in the middle of it, as the last one does with its file line.
    EXPECT_NE(outcome.out.find(c.block), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.exit_code, c.exit_code);
  }
}

TEST_F(Scan, ChangesNothingOnTheDrive) {
  make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"});
  RunSpec setup;
  setup.sim = "QV-6210,slot=sm";
  setup.screen_dump = false;
  setup.time_limit = 0;
  // Calls run directly because --sim-report has to be added; the simulated drive then writes its
  // own account of what was done to it.
  auto outcome = run({"--sim-report=" + path("sim.txt"), "--scan", "qv.bin"}, setup);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const std::string report = read_file("sim.txt");
  // Normal mode means that the drive was never sent into its loader. The other lines rule out a
  // flash write, a preparation, an erase and accesses that do not belong to a scan.
  for (const char* line : {"sim mode: normal\n", "sim flash writes: 0\n", "sim prepared: no\n",
                           "sim erased: no\n", "sim stray accesses: 0\n"})
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
}

TEST_F(Scan, RefusalsComeBeforeAnyDriveIsReached) {
  // Built like a good image and then damaged, so that it opens normally and is refused for its
  // checksum.
  make_image("bad.bin", {"--model", "QV-6210", "--version", "1.10", "--corrupt", "40"});
  // Standard output is compared in full, standard error only for the given part. The order of the
  // checks shows as well: two file names that were never created give the error about the count,
  // not about opening, and --json without --scan is refused before the checksum of bad.bin is
  // looked at.
  struct Case {
    std::vector<std::string> args;
    std::string out, err_part;
  } cases[] = {
      {{"--scan", "a.bin", "b.bin"}, "", "--scan takes at most one FILE"},
      {{"--json", "2", "bad.bin"}, "", "--json goes with --scan"},
      {{"--scan", "--report=r.jsonl"}, "", "--scan writes no run record and no trace"},
      {{"--scan", "missing.bin"}, "Cannot Open File \"missing.bin\"!\n", ""},
      {{"--scan", "bad.bin"}, "", "Check Sum Error"},
  };
  for (const Case& c : cases) {
    // The last argument is enough to tell the cases apart in a failure message.
    SCOPED_TRACE(c.args.back());
    RunSpec setup;
    setup.sim = "QV-6210";
    setup.screen_dump = false;
    setup.time_limit = 0;
    auto outcome = run(c.args, setup);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_NE(outcome.err.find(c.err_part), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.exit_code, 1);
  }
}

}  // namespace
