// The NG paths of identification and download through the simulated drive's faults: each
// case names the row it shows; every one ends with the NG banner and exit code 1.
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::E2ETest;
using e2e::NG_BANNER;
using e2e::Outcome;
using e2e::RunSpec;

// Drives complete download runs against a simulated drive and compares the final screen with what
// each failure should leave there. The tests are tables of cases: run_cases builds a firmware
// image, starts the program with the drive and faults named in the case, then checks exit code,
// banner and the listed rows. One further test stands apart because its text keeps moving, so it
// cannot be compared with a fixed string. An empty expected text is a check too: it demands that
// the row is blank from that column on.
struct Shown {
  int column;
  int row;
  const char* text;  // the row from the column on, trailing blanks removed
};

// image and drive are separate so that a case can pair firmware with the wrong drive. drive is the
// whole simulator setting, a model followed by comma-separated options and faults.
struct NgCase {
  const char* name;
  const char* image;  // a model for fwimage
  const char* drive;
  std::vector<std::string> options;
  std::vector<Shown> shown;
};

class DownloadNg : public E2ETest {
 protected:
  void run_cases(const std::vector<NgCase>& cases) {
    for (const NgCase& c : cases) {
      // The version is fixed at 1.10 because it ends up in the header text that the loader
      // revision case expects on the screen.
      const std::string image = make_image("f.bin", {"--model", c.image, "--version", "1.10"});
      std::vector<std::string> args = {"2", image, "-S"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      RunSpec setup;
      setup.sim = c.drive;
      const Outcome o = run(args, setup);
      // The checks are EXPECT, not ASSERT, so one failing case does not hide the ones after it;
      // the case name in the message tells them apart.
      EXPECT_EQ(o.exit_code, 1) << c.name;
      EXPECT_EQ(o.screen.from(1, 22), NG_BANNER) << c.name << "\n" << o.screen.text;
      for (const Shown& s : c.shown) {
        EXPECT_EQ(o.screen.from(s.column, s.row), s.text) << c.name << ", row " << s.row << "\n"
                                                          << o.screen.text;
      }
    }
  }
};

// The loader revision case expects text that wraps: 69 characters from column 11 fill the row up
// to column 79, and the rest of the header continues at column 0 of row 12.
TEST_F(DownloadNg, VendorCheck) {
  run_cases({
      {"INQUIRY fails", "QV-6210", "QV-6210,fault=dataerr:12", {}, {{32, 10, "NG"}, {0, 12, ""}}},
      {"ERR right after PACKET", "QV-6210", "QV-6210,fault=packeterr", {}, {{32, 10, "NG"}}},
      {"drive not supported",
       "LM-320",
       "LM-3300",
       {},
       {{32, 10, "NG: This drive is not supported."},
        {11, 11, "\"VANTOREXCD-ROM LM-3300  1.00\""}}},
      {"firmware of another model",
       "QV-6220",
       "QV-6210",
       {},
       {{32, 10, "NG Drive=QV-6210 FW=QV-6220"}}},
      {"loader of another model",
       "QV-6220",
       "QV-6230,loader",
       {},
       {{32, 10, "NG Drive=LdrFH43K3 FW=QV-6220"}}},
      {"loader revision differs from the version text",
       "QV-6210",
       "QV-6210,loader,loaderrev=2.00",
       {},
       {{32, 10, "NG  \"Header disagreement!\""},
        {11, 11, "Loader = \"VANTOREX QV6210 DOWNLOAD2.00\"Header = \"VANTOREX QV6210 DOWN"},
        {0, 12, "LOAD1.10\""}}},
  });
}

// Skip counts pick the command that fails. dataerr:12/1 lets the first INQUIRY (12h) through, so
// the drive is identified, and fails those that follow.
TEST_F(DownloadNg, ProgramChange) {
  run_cases({
      {"drive does not switch",
       "QV-6210",
       "QV-6210,fault=pcignore:enter",
       {},
       {{32, 12, "NG Drive is not changed to download mode!"}, {0, 14, ""}}},
      {"program change refused",
       "QV-6210",
       "QV-6210,fault=pcrefuse:enter",
       {},
       {{32, 12, "NG Drive is not changed to download mode!"}}},
      {"INQUIRY in the loader fails",
       "QV-6210",
       "QV-6210,fault=dataerr:12/1",
       {},
       {{32, 12, ""}, {0, 14, ""}}},
      {"SOFT ID byte cannot be read",
       "QV-6530",
       "QV-6530,fault=dataerr:3C",
       {},
       {{32, 12, "NG Read Port Value Error"}, {0, 14, ""}}},
  });
}

// The byte count of a short fault is decimal while the screen shows hex: 1000 bytes appear as
// 000003E8, against the 00020000h (128 KB) that were to be sent. The CHECK CONDITION cases use -B,
// which sends the code in 32 KB commands.
TEST_F(DownloadNg, TransferAndWriteCount) {
  run_cases({
      {"CHECK CONDITION on a 32 KB command",
       "QV-6210",
       "QV-6210,fault=check:3B:05-24-00",
       {"-B"},
       {{32, 14, "ERROR : Sense=05-24-00"}, {35, 15, "\"INVALID FIELD IN COMMAND PACKET\""}}},
      {"ERR instead of the data phase",
       "QV-6210",
       "QV-6210,fault=dataerr:3B",
       {},
       {{32, 14, "ERROR : Sense=04-44-00"}, {35, 15, "\"INTERNAL ATAPI CD-ROM DRIVE FAILURE\""}}},
      {"unknown sense",
       "QV-6210",
       "QV-6210,fault=check:3B:03-11-00",
       {"-B"},
       {{32, 14, "ERROR : Sense=03-11-00"}, {0, 15, ""}}},
      // The completion of the only command was awaited on the write row, so the report is there.
      {"single command takes fewer bytes",
       "QV-6210",
       "QV-6210,fault=short:3B:1000",
       {},
       {{32, 14, "OK"}, {32, 16, "NG: Total Length Error: 000003E8/00020000h"}}},
      {"write count cannot be read",
       "QV-6210",
       "QV-6210,fault=dataerr:3C",
       {"-C"},
       {{32, 14, ""}, {32, 16, ""}}},
  });
}

// The short read-back shows 00000408, which is 1032: the 1000 bytes of the fault plus 32. A
// readback address is hex, so 40 comes back as ADR=00000040, where the two words differ in one
// byte, 0Ah against F5h, its complement. dataerr:12/2 passes two INQUIRY commands and fails from
// the third on, the one after the restart.
TEST_F(DownloadNg, ReadBackAndRestart) {
  run_cases({
      {"read-back shorter than the code",
       "QV-6210",
       "QV-6210,fault=short:3C:1000",
       {},
       {{32, 18, "NG: Total Length Error: 00000408/00020000h"}}},
      {"read-back command fails",
       "QV-6210",
       "QV-6210,fault=dataerr:3C",
       {},
       {{32, 18, "Loading now ..."}}},
      {"family 8: difference, erase command fails",
       "LM-310",
       "LM-310,fault=readback:40,fault=check:erase:05-24-00",
       {},
       {{32, 18, "ADR=00000040 : Buff-0A69 File-F569 NOT match."},
        {32, 19, " Erase Password Error!!"}}},
      {"family 8: difference, erase command done",
       "LM-310",
       "LM-310,fault=readback:40",
       {},
       {{32, 18, "ADR=00000040 : Buff-0A69 File-F569 NOT match."}, {0, 19, ""}}},
      {"no answer after the restart",
       "QV-6210",
       "QV-6210,fault=dataerr:12/2",
       {},
       {{32, 18, ""}, {0, 19, ""}}},
      {"still in the loader after the restart under -T",
       "QV-6210",
       "QV-6210,fault=pcignore:leave",
       {"-T1"},
       {{32, 18, "NG"}, {0, 19, "           \"VANTOREX QV6210 DOWNLOAD1.00\""}}},
  });
}

// A drive that stays busy before the write-count read: the BUSY text runs at column 32 of
// row 14 and stays there when the wait is broken off.
TEST_F(DownloadNg, BusyTextRunsAtTheResultColumn) {
  const std::string image = make_image("f.bin", {"--model", "QV-6210"});
  RunSpec setup;
  setup.sim = "QV-6210,fault=busy:00/2";  // the third TEST UNIT READY, before the transfer
  // This fault never clears BSY, so the run needs a limit to come to an end.
  setup.time_limit = 30;
  const Outcome o = run({"2", image, "-S", "-C"}, setup);
  EXPECT_EQ(o.exit_code, 1);
  // The phrase repeats every 24 characters, so where it stands when the wait ends is not fixed.
  // The test accepts any slice of the repeated text.
  const std::string busy =
      "<<< Wait for BUSY clear <<< Wait for BUSY clear <<< Wait for BUSY clear ";
  // 46 characters from column 32 end at column 77; the last two columns of the row are checked
  // below to have stayed blank.
  const std::string shown = o.screen.at(32, 14, 46);
  EXPECT_NE((busy + busy).find(shown), std::string::npos) << o.screen.text;
  EXPECT_EQ(o.screen.at(78, 14, 2), "  ");
  EXPECT_EQ(o.screen.from(1, 22), NG_BANNER);
}

}  // namespace
