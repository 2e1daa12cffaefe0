// Run options around a download pass against the simulated drive: the write-count limit, the
// identity check after the update, emergency mode, another drive, and the key waits of -D.
#include <cstdio>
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

int count_lines_with(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class DownloadOptions : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    image_ = make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"});
    if (image_.empty()) GTEST_SKIP() << "no image";
  }
  std::string image_;
};

// Row 14 carries the refusal; row 22 the banner or the count report.
TEST_F(DownloadOptions, WriteCountLimit) {
  struct Case {
    const char* writes;  // the drive's counter (65535 reads FF FF)
    const char* option;
    int exit_code;
    const char* row14;  // from column 32, on refusal
    const char* row22;  // from column 1
  };
  const std::string ok9 = std::string(COMPLETED) + "   F/W Write Count 9 -> 10";
  const std::string erased = std::string(COMPLETED) + "   F/W Write Count 0 -> 1";
  const Case cases[] = {
      {"9", "-C", 0, nullptr, ok9.c_str()},
      {"10", "-C", 1, " F/W Write Time Over!! ( 10 >= MAX 10 )", NG_BANNER},
      {"65535", "-C", 0, nullptr, erased.c_str()},
      {"65535", "-C0", 1, " F/W Write Time Over!! ( 0 >= MAX 0 )", NG_BANNER},
      {"0", "-C0", 1, " F/W Write Time Over!! ( 0 >= MAX 0 )", NG_BANNER},
      {"3", "-C3", 1, " F/W Write Time Over!! ( 3 >= MAX 3 )", NG_BANNER},
  };
  for (const Case& c : cases) {
    const std::string label = std::string("writes=") + c.writes + " " + c.option;
    const Outcome o =
        run({"2", image_, "-S", c.option}, sim(std::string("QV-6210,writes=") + c.writes));
    EXPECT_EQ(o.exit_code, c.exit_code) << label << "\n" << o.screen.text;
    EXPECT_EQ(o.screen.from(1, 22), c.row22) << label << "\n" << o.screen.text;
    if (c.row14) {
      EXPECT_EQ(o.screen.from(32, 14), c.row14) << label;
      // Refused before any data: the write row keeps only its label.
      EXPECT_EQ(o.screen.row(16), "        5. Write Rom Code") << label;
    }
  }
}

// The identity after the restart against the inquiry file: row 18 and the identity on row 19.
TEST_F(DownloadOptions, InquiryCheckAfterTheUpdate) {
  struct Case {
    const char* expected;
    int exit_code;
    const char* row18;
    int identity_colour;
  };
  const Case cases[] = {
      {"\"VANTOREXDVD-ROM QV-6210G1.10\"\n", 0, "OK", 0xF},
      {"\"VANTOREXDVD-ROM QV-6210G1.20\"\n", 1, "NG", 0xC},
  };
  for (const Case& c : cases) {
    write_file("inq.txt", c.expected);
    const Outcome o = run({"2", image_, "-S", "-Iinq.txt"}, sim("QV-6210"));
    EXPECT_EQ(o.exit_code, c.exit_code) << c.expected << o.screen.text;
    EXPECT_EQ(o.screen.from(32, 18), c.row18) << c.expected << o.screen.text;
    if (c.exit_code) {
      EXPECT_COLOUR(o.screen, 32, 18, 2, 0xC);
    }
    EXPECT_EQ(o.screen.from(11, 19), "\"VANTOREXDVD-ROM QV-6210G1.10\"") << c.expected;
    EXPECT_COLOUR(o.screen, 11, 19, 30, c.identity_colour);
    EXPECT_EQ(o.screen.from(1, 22), c.exit_code ? NG_BANNER : COMPLETED) << c.expected;
  }
}

TEST_F(DownloadOptions, EmergencyModeSkipsTheVendorCheck) {
  const Outcome o = run({"2", image_, "-S", "-E"}, sim("QV-6210"));
  EXPECT_EQ(o.exit_code, 0) << o.screen.text;
  EXPECT_EQ(o.screen.from(30, 7), "Emergency Mode,");
  EXPECT_EQ(o.screen.from(32, 10), "Skipped");
  EXPECT_EQ(o.screen.from(32, 12), "OK");
  EXPECT_EQ(o.screen.from(11, 19), "\"VANTOREXDVD-ROM QV-6210G1.10\"");
  EXPECT_EQ(o.screen.from(1, 22), COMPLETED);
}

// Two drives in a row on a SOFT ID drive that moves to device 1 in the first pass: the second
// pass finds it there while step 1 still names the interface of the command line.
TEST_F(DownloadOptions, AnotherDriveKeepsTheDevicePosition) {
  const std::string image = make_image("q8d.bin", {"--model", "QV-6530", "--version", "1.10"});
  // Not swapped: the second pass's confirmation says so and is answered Y.
  RunSpec setup = sim("QV-6530,softid=FC", "Y,Y,N");
  const std::string trace = path("trace.txt");
  const Outcome o = run({"--trace=" + trace, "2", image, "-P+", "-L"}, setup);
  EXPECT_EQ(o.exit_code, 0) << o.screen.text;
  const std::string lines = read_file("trace.txt");
  EXPECT_EQ(count_lines_with(lines, "sm  probe E0"), 1) << lines;
  EXPECT_EQ(count_lines_with(lines, "ss  probe F0"), 1) << lines;
  EXPECT_EQ(o.screen.from(8, 8), "1. Set Secondary Master OK");
  EXPECT_EQ(o.screen.from(32, 18), "OK   Current Port = SLAVE");
  // The prompt is drawn over the right part of the report, from column 46.
  EXPECT_EQ(o.screen.from(1, 22),
            std::string(COMPLETED) + ":         Once, I   Download other drive? (Y/N)");
}

TEST_F(DownloadOptions, AnotherDriveAnsweredNoEndsAfterOnePass) {
  const std::string trace = path("trace.txt");
  const Outcome o = run({"--trace=" + trace, "2", image_, "-L"}, sim("QV-6210", "N"));
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(count_lines_with(read_file("trace.txt"), "probe"), 1);
  EXPECT_EQ(o.screen.from(46, 22), "   Download other drive? (Y/N)");
}

// Under -D every read-back command waits for a key after its "OK: ADR=" line. The keys are
// counted through -L: a Y that no read-back takes starts another pass.
TEST_F(DownloadOptions, DetailDisplayWaitsForAKeyAfterEveryReadBack) {
  // 100,000 bytes under -B: four read-back commands.
  const std::string image =
      make_image("b.bin", {"--model", "QV-6210", "--version", "1.10", "--size", "100000"});
  struct Case {
    const char* keys;  // the header dump's key, the read-backs' keys, the other-drive answers
    int passes;
  };
  const Case cases[] = {
      {"H,Y,Y,Y,Y,N", 1},    // fewer than four waits would leave a Y for the prompt
      {"H,Y,Y,Y,Y,SWAP,N", 2},  // more than four would take the Y meant for the prompt
  };
  for (const Case& c : cases) {
    const std::string trace = path("trace.txt");
    std::remove(trace.c_str());
    const Outcome o =
        run({"--trace=" + trace, "2", image, "-B", "-D", "-L"}, sim("QV-6210", c.keys));
    EXPECT_EQ(o.exit_code, 0) << c.keys << o.screen.text;
    const std::string lines = read_file("trace.txt");
    EXPECT_EQ(count_lines_with(lines, "probe"), c.passes) << c.keys << "\n" << lines;
    EXPECT_EQ(count_lines_with(lines, "3C 01 01 00 00 00 00 80 00"), c.passes) << lines;
    EXPECT_EQ(o.screen.from(32, 18), "OK") << c.keys;
  }
}

}  // namespace
