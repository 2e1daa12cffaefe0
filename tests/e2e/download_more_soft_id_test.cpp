// SOFT ID firmware against the simulated drive: the drive's own setting carried into the
// image, the setting chosen with -P and the device moves that follow it, and long images.
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::COMPLETED;
using e2e::E2ETest;
using e2e::Outcome;
using e2e::RunSpec;
using e2e::sim;

const char* const POWER_OFF = ":         Once, It had better POWER OFF.";

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The commands after the last flash write: the restart and the INQUIRYs that follow it.
std::string after_restart(const std::string& trace) {
  const size_t restart = trace.rfind("CC 00 00 00");
  return restart == std::string::npos ? "" : trace.substr(restart);
}

class SoftId : public E2ETest {};

// Every kind of SOFT ID file, on a drive set to CSEL- while the files carry CSEL+: without -P
// the drive's byte must go into the image, or the new firmware would move the drive to the
// other device and the pass could not find it again.
TEST_F(SoftId, TheDrivesOwnSettingIsKept) {
  struct Case {
    const char* name;
    const char* drive;
    std::vector<std::string> make;
    const char* read;  // the READ BUFFER of the SOFT ID byte
  };
  const Case cases[] = {
      {"header row 8, byte 143 = 3",
       "LM-380,softid=FC",
       {"--model", "LM-380", "--soft-id", "FF"},
       "3C 01 01 00 00 6E 00 00 02"},
      {"hex ID 8D", "QV-6530,softid=FC", {"--model", "QV-6530"}, "3C 01 01 00 00 AF 00 00 02"},
      {"hex ID 8E",
       "QV-6530QON,softid=FC",
       {"--model", "QV-6530QON"},
       "3C 01 01 01 FF DD 00 00 02"},
      {"no download header",
       "QV-6530QON,softid=FC",
       {"--hex-id", "8E", "--header", "none"},
       "3C 01 01 01 FF DD 00 00 02"},
      // The byte lies in the first part: it must be put back after that part is read again.
      {"split image",
       "QV-6530QON,softid=FC",
       {"--model", "QV-6530QON", "--size", "589824"},
       "3C 01 01 01 FF DD 00 00 02"},
  };
  for (const Case& c : cases) {
    const std::string image = make_image("s.bin", c.make);
    const std::string trace = path("trace.txt");
    std::remove(trace.c_str());
    const Outcome o = run({"--trace=" + trace, "2", image, "-S"}, sim(c.drive));
    EXPECT_EQ(o.exit_code, 0) << c.name << "\n" << o.out << o.screen.text;
    EXPECT_EQ(o.screen.from(1, 22), COMPLETED) << c.name;
    const std::string lines = read_file("trace.txt");
    EXPECT_EQ(count_of(lines, c.read), 1) << c.name << "\n" << lines;
    EXPECT_EQ(count_of(after_restart(lines), "probe"), 0) << c.name;
    EXPECT_EQ(count_of(after_restart(lines), "ss "), 0) << c.name << "\n" << lines;
  }
}

TEST_F(SoftId, RowEightWithoutTheCapabilityByte) {
  const std::string image = make_image("n.bin", {"--model", "LM-380", "--no-soft-id"});
  const std::string trace = path("trace.txt");
  const Outcome o = run({"--trace=" + trace, "2", image, "-S"}, sim("LM-380"));
  EXPECT_EQ(o.exit_code, 0) << o.screen.text;
  EXPECT_EQ(count_of(read_file("trace.txt"), "3C 01 01 00 00 6E"), 0);

  RunSpec plain = sim("LM-380");
  plain.screen_dump = false;
  const Outcome p = run({"2", image, "-P+"}, plain);
  EXPECT_EQ(p.out, "/P: This F/W file doesn't supprot SOFT ID function.");
  EXPECT_EQ(p.exit_code, 1);
}

// Row 18: "OK" at column 32 and the port text from column 36; the trace shows where the
// INQUIRYs after the restart went.
TEST_F(SoftId, OptionPMovesTheDeviceSelection) {
  struct Case {
    const char* name;
    const char* drive;  // on the secondary master
    const char* option;
    const char* port;
    std::vector<std::string> inquiries;  // positions of the INQUIRYs after the restart
  };
  const Case cases[] = {
      {"CSEL+ from CSEL-", "softid=FC", "-P+", "SLAVE", {"ss"}},
      {"CSEL- from CSEL+", "softid=FF", "-P-", "SLAVE", {"ss"}},
      {"CSEL+ kept", "softid=FF", "-P0", "MASTER", {"sm"}},
      {"MASTER ONLY", "softid=FF", "-PM", "MASTER", {"sm"}},
      {"SLAVE ONLY", "softid=FF", "-PS", "SLAVE", {"ss"}},
      {"slave only, lower case", "softid=FF", "-Ps", "SLAVE", {"ss"}},
      {"CSEL+ from MASTER ONLY, cable gives device 1",
       "softid=3F,csel=1",
       "-P+",
       "SLAVE",
       {"sm", "ss"}},
      {"CSEL+ from MASTER ONLY, cable gives device 0", "softid=3F,csel=0", "-P+", "MASTER", {"sm"}},
  };
  const std::string image = make_image("q8d.bin", {"--model", "QV-6530", "--version", "1.10"});
  for (const Case& c : cases) {
    const std::string trace = path("trace.txt");
    std::remove(trace.c_str());
    const Outcome o = run({"--trace=" + trace, "2", image, "-S", c.option},
                          sim(std::string("QV-6530,") + c.drive));
    EXPECT_EQ(o.exit_code, 0) << c.name << "\n" << o.screen.text;
    EXPECT_EQ(o.screen.from(32, 18), std::string("OK   Current Port = ") + c.port) << c.name;
    EXPECT_EQ(o.screen.from(11, 19), "\"VANTOREXDVD-ROM QV-6530 1.10\"") << c.name;
    EXPECT_EQ(o.screen.from(1, 22), std::string(COMPLETED) + POWER_OFF) << c.name;
    const std::string tail = after_restart(read_file("trace.txt"));
    std::vector<std::string> seen;
    for (size_t at = tail.find('\n'); at != std::string::npos; at = tail.find('\n', at + 1)) {
      const std::string line = tail.substr(at + 1, tail.find('\n', at + 1) - at - 1);
      if (line.size() > 17) seen.push_back(line.substr(14, 2));
    }
    EXPECT_EQ(seen, c.inquiries) << c.name << "\n" << tail;
  }
}

// A long image under -B: 18 commands, the next part read before the tenth, whose offset goes
// on at 0x48000 while the block starts again.
TEST_F(SoftId, SplitImageGoesOutInEighteenCommands) {
  const std::string image = make_image("l.bin", {"--model", "QV-6210", "--size", "589824"});
  const std::string trace = path("trace.txt");
  const Outcome o = run({"--trace=" + trace, "2", image, "-S", "-B"}, sim("QV-6210"));
  EXPECT_EQ(o.exit_code, 0) << o.screen.text;
  const std::string lines = read_file("trace.txt");
  EXPECT_EQ(count_of(lines, "3B 05 00 "), 17) << lines;
  EXPECT_EQ(count_of(lines, "3B 05 01 08 80 00 00 80 00"), 1) << lines;
  EXPECT_EQ(count_of(lines, "3B 05 00 04 80 00 00 80 00"), 1) << lines;
  EXPECT_EQ(count_of(lines, "3C 01 01 00 00 00 00 7F E0"), 1) << lines;
  EXPECT_EQ(count_of(lines, "3C 01 01 04 7F E0 00 80 00"), 1) << lines;
  EXPECT_EQ(o.screen.from(1, 22), COMPLETED);
}

}  // namespace
