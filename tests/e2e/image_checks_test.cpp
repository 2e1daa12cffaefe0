// The checksum step of the real fwdl, one case per method: an intact image is downloaded,
// a byte inverted inside the method's ranges ends the run before the screen with the
// method's own line, a byte outside them does not matter, and -N skips the check.
// fwimage info gives the same verdicts.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "harness.h"

namespace {

using e2e::COMPLETED;
using e2e::E2ETest;
using e2e::Outcome;
using e2e::sim;

enum Kind { BYTE_SUM, WORD_SUM, SUM_1, SUM_2, XOR_FOLD };

struct MethodCase {
  const char* name;
  const char* model;  // fwimage --model and the simulated drive
  const char* size;   // fwimage --size, "" for the default
  Kind kind;
  uint32_t check_at;  // little-endian check word of BYTE_SUM and WORD_SUM
  uint32_t inside;    // a byte the method sums
  uint32_t weight;    // what one unit of that byte adds to the sum
  uint32_t outside;   // a byte it leaves out
};

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char text[160];
  va_list args;
  va_start(args, f);
  std::vsnprintf(text, sizeof text, f, args);
  va_end(args);
  return text;
}

uint8_t at(const std::string& bytes, uint32_t i) { return static_cast<uint8_t>(bytes[i]); }

// The line the inverted byte must give, worked out from the intact image: its sums equal
// the stored word (or zero), so the damaged sum differs by the byte's change times its weight.
std::string expected_line(const MethodCase& c, const std::string& intact) {
  const uint8_t before = at(intact, c.inside);
  const uint32_t change = static_cast<uint8_t>(~before) - before;
  const unsigned moved = static_cast<uint16_t>(change * c.weight);
  switch (c.kind) {
    case BYTE_SUM:
    case WORD_SUM: {
      const unsigned stored = at(intact, c.check_at) | at(intact, c.check_at + 1) << 8;
      const unsigned calc = static_cast<uint16_t>(stored + moved);
      return c.kind == BYTE_SUM
                 ? format(" Byte Check Sum Error!!: diag = %04Xh, calc = %0Xh\n", stored, calc)
                 : format(" Word Check Sum Error!!: diag = %04Xh, calc = %04Xh\n", stored, calc);
    }
    case SUM_1:
      return format(" Word Check Sum_1 Error!!: calc = %04Xh(NOT 0)\n", moved);
    case SUM_2:
      return format(" Word Check Sum_2 Error!!: calc = %04Xh(NOT 0)\n", moved);
    case XOR_FOLD: {
      const unsigned file = at(intact, 131070) << 8 | at(intact, 131071);
      // Inverting a byte of a 32-bit word inverts 8 bits of one half of the fold.
      const unsigned shift = 8 * ((3 - (c.inside - 16384) % 4) % 2);
      return format(" Check Sum Error: calc = %04Xh, file = %04Xh\n", file ^ (0xFFu << shift),
                    file);
    }
  }
  return "";
}

class ImageChecks : public E2ETest, public ::testing::WithParamInterface<MethodCase> {
 protected:
  std::string make(const std::string& name, const MethodCase& c, long corrupt) {
    std::vector<std::string> args = {"--model", c.model};
    if (*c.size != '\0') args.insert(args.end(), {"--size", c.size});
    if (corrupt >= 0) args.insert(args.end(), {"--corrupt", std::to_string(corrupt)});
    return make_image(name, args);
  }
  Outcome fwdl(const std::string& image, const MethodCase& c, bool no_checksum = false) {
    std::vector<std::string> args = {"2", image, "-S"};
    if (no_checksum) args.push_back("-N");
    return run(args, sim(c.model));
  }
  int info(const std::string& image) {
    return run_program(e2e::fwimage_path(), {"info", image}).exit_code;
  }
};

TEST_P(ImageChecks, InsideFailsBeforeTheScreenOutsidePassesAndNSkips) {
  const MethodCase& c = GetParam();
  const std::string intact = make("intact.bin", c, -1);
  const std::string inside = make("inside.bin", c, c.inside);
  const std::string outside = make("outside.bin", c, c.outside);
  ASSERT_FALSE(intact.empty() || inside.empty() || outside.empty());

  for (const std::string& image : {intact, outside}) {
    SCOPED_TRACE(image);
    const Outcome o = fwdl(image, c);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit_code, 0) << o.screen.text;
    EXPECT_EQ(o.screen.from(1, 22), COMPLETED) << o.screen.text;
    EXPECT_EQ(info(image), 0);
  }

  const Outcome damaged = fwdl(inside, c);
  EXPECT_EQ(damaged.err, expected_line(c, read_file("intact.bin")));
  EXPECT_EQ(damaged.out, "");
  EXPECT_EQ(damaged.exit_code, 1);
  ASSERT_TRUE(damaged.screen.valid);
  for (int r = 0; r < 25; ++r) EXPECT_EQ(damaged.screen.row(r), "") << "row " << r;
  EXPECT_EQ(info(inside), 1);

  const Outcome skipped = fwdl(inside, c, true);
  EXPECT_EQ(skipped.err, "");
  EXPECT_EQ(skipped.exit_code, 0) << skipped.screen.text;
  EXPECT_EQ(skipped.screen.from(1, 22), COMPLETED) << skipped.screen.text;
}

std::string case_name(const ::testing::TestParamInfo<MethodCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Methods, ImageChecks,
    ::testing::Values(
        // hex ID 8: the byte sum resumes at 288, D+14 to 287 are left out
        MethodCase{"ByteSum", "LM-310", "", BYTE_SUM, 158, 288, 1, 287},
        // odd D = 149: the second range takes words at odd offsets from 181
        MethodCase{"WordSum", "QV-6210", "", WORD_SUM, 163, 182, 256, 180},
        // hex ID 0x0C: the check word at D+6 ends the first range
        MethodCase{"WordSumAtD6", "LM-410", "", WORD_SUM, 150, 149, 256, 152},
        MethodCase{"WordSumWindow", "LM-380", "", WORD_SUM, 110, 24607, 256, 24608},
        MethodCase{"WordSumFixedTable", "QV-6220", "", WORD_SUM, 156, 160, 1, 158},
        MethodCase{"WordSumSized", "QV-6230", "", WORD_SUM, 204, 208, 1, 206},
        MethodCase{"BootAndRangeSums", "HT-7810", "", SUM_2, 0, 16416, 256, 30},
        MethodCase{"SplitBlockSums", "HT-7830", "", SUM_1, 0, 20513, 1, 20511},
        MethodCase{"WholeImageSum", "HT-7840", "", SUM_1, 0, 33, 1, 31},
        // two parts: the sum goes on in the part loaded after the first
        MethodCase{"WholeImageSumLong", "HT-7840", "400000", SUM_1, 0, 399999, 1, 31},
        MethodCase{"XorFoldSum", "QV-6530QON", "", XOR_FOLD, 0, 16387, 0, 131056}),
    case_name);

}  // namespace
