// The data of each command in the packet trace (--trace-data), read after a whole pass.
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::COMPLETED;
using e2e::E2ETest;
using e2e::Outcome;
using e2e::sim;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string hex_of(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : text) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

class TraceData : public E2ETest {};

// The program change sends the identity that step 2 showed, and the drive then answers with
// its loader's; both can be read in the trace, in hex and as text.
TEST_F(TraceData, ProgramChangeIdentityInTheTrace) {
  const std::string image = make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"});
  if (image.empty()) return;
  const Outcome o =
      run({"--trace=" + path("t.txt"), "--trace-data", "2", image, "-S"}, sim("QV-6210"));
  ASSERT_EQ(o.exit_code, 0) << o.err << o.screen.text;
  EXPECT_EQ(o.screen.from(1, 22), COMPLETED);
  const std::string identity = "VANTOREXDVD-ROM QV-6210G1.00";
  EXPECT_EQ(o.screen.from(11, 11), "\"" + identity + "\"");

  const std::vector<std::string> lines = lines_of(read_file("t.txt"));
  size_t cc = 0;
  while (cc < lines.size() && lines[cc].find(" sm  CC ") == std::string::npos) ++cc;
  ASSERT_LT(cc + 1, lines.size()) << read_file("t.txt");
  EXPECT_EQ(lines[cc + 1], "  data out 28: " + hex_of(identity) + "  |" + identity + "|");
  // The INQUIRY after it: the loader's identity from byte 8 on.
  ASSERT_LT(cc + 3, lines.size());
  EXPECT_NE(lines[cc + 2].find(" sm  12 "), std::string::npos) << lines[cc + 2];
  EXPECT_NE(lines[cc + 3].find("VANTOREX QV6210 DOWNLOAD"), std::string::npos) << lines[cc + 3];
  // The ROM code goes out in blocks longer than 256 bytes: their ends and SHA-256.
  bool ends = false;
  for (const std::string& line : lines)
    if (line.rfind("  data out 65534: first 32: 56 41 4E 54 4F 52 45 58 ", 0) == 0 &&
        line.find("; sha256 ") != std::string::npos)
      ends = true;
  EXPECT_TRUE(ends) << read_file("t.txt");
}

TEST_F(TraceData, NeedsATrace) {
  const Outcome o = run({"--trace-data", "2", "qv.bin", "-S"}, sim("QV-6210"));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "atapi-fwdl: --trace-data needs --trace=FILE\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
