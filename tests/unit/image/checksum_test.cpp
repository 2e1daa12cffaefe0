// The nine checksum methods: intact images pass, a flipped byte inside a method's ranges
// fails with the exact line, a byte outside does not matter; long files, ranges past the
// file's data, and the -D display.
#include <cstdarg>

#include "image_fixture.h"

namespace {

enum Kind { PASSES, CHECK_BYTE, CHECK_WORD, SUM_1, SUM_2, XOR_FOLD };

struct FlipCase {
  const char* what;
  int hex;
  int row;
  uint32_t size;
  uint32_t check_at;  // little-endian check word (CHECK_BYTE, CHECK_WORD)
  uint32_t offset;    // byte that is inverted
  Kind kind;
  uint32_t weight;         // what one unit of the byte adds to the sum
  uint32_t stored_weight;  // what it adds to the stored check word (the byte is part of it)
};

uint16_t le16(const std::vector<uint8_t>& b, uint32_t at) { return b[at] | (b[at + 1] << 8); }
uint16_t be16(const std::vector<uint8_t>& b, uint32_t at) { return (b[at] << 8) | b[at + 1]; }

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char text[128];
  va_list args;
  va_start(args, f);
  std::vsnprintf(text, sizeof text, f, args);
  va_end(args);
  return text;
}

// The line the preparation must write for a flipped byte.
std::string expected_error(const FlipCase& c, const std::vector<uint8_t>& intact) {
  const uint8_t before = intact[c.offset];
  const uint32_t delta = static_cast<uint8_t>(~before) - before;  // wraps as the sums do
  if (c.kind == SUM_1 || c.kind == SUM_2) {
    const unsigned calc = static_cast<uint16_t>(delta * c.weight);
    return format(c.kind == SUM_1 ? " Word Check Sum_1 Error!!: calc = %04Xh(NOT 0)\n"
                                  : " Word Check Sum_2 Error!!: calc = %04Xh(NOT 0)\n",
                  calc);
  }
  if (c.kind == XOR_FOLD) {
    const uint16_t file = be16(intact, 131070);
    const int shift = 8 * (3 - static_cast<int>((c.offset - 16384) % 4));
    const uint16_t change = static_cast<uint16_t>(0xFF << (shift >= 16 ? shift - 16 : shift));
    return format(" Check Sum Error: calc = %04Xh, file = %04Xh\n", file ^ change, file);
  }
  const uint16_t stored = le16(intact, c.check_at);
  const unsigned diag = static_cast<uint16_t>(stored + delta * c.stored_weight);
  const unsigned calc = static_cast<uint16_t>(stored + delta * c.weight);
  return format(c.kind == CHECK_BYTE ? " Byte Check Sum Error!!: diag = %04Xh, calc = %0Xh\n"
                                     : " Word Check Sum Error!!: diag = %04Xh, calc = %04Xh\n",
                diag, calc);
}

class Flip : public ImageTest, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(Flip, InsideFailsOutsidePasses) {
  const FlipCase& c = GetParam();
  std::vector<uint8_t> bytes = make(c.hex, c.row, c.size);
  Prepared p = prepare_bytes(bytes);
  ASSERT_EQ(p.verify, 0) << p.err;
  ASSERT_EQ(p.err, "");
  std::vector<uint8_t> damaged = bytes;
  damaged[c.offset] ^= 0xFF;
  p = prepare_bytes(damaged);
  if (c.kind == PASSES) {
    EXPECT_EQ(p.verify, 0) << p.err;
    EXPECT_EQ(p.err, "");
  } else {
    EXPECT_EQ(p.verify, 255);
    EXPECT_EQ(p.err, expected_error(c, bytes));
  }
}

std::string flip_name(const ::testing::TestParamInfo<FlipCase>& info) { return info.param.what; }

INSTANTIATE_TEST_SUITE_P(
    Methods, Flip,
    ::testing::Values(
        // check_byte_sum: hex ID 8 resumes at 288, others at D+32.
        FlipCase{"byte_first_range", 0x08, 1, 0, 158, 157, CHECK_BYTE, 1, 0},
        FlipCase{"byte_from_288", 0x08, 1, 0, 158, 288, CHECK_BYTE, 1, 0},
        FlipCase{"byte_below_288", 0x08, 1, 0, 158, 287, PASSES, 0, 0},
        FlipCase{"byte_table_rest", 0x0B, 3, 0, 158, 175, PASSES, 0, 0},
        FlipCase{"byte_from_d32", 0x0B, 3, 0, 158, 176, CHECK_BYTE, 1, 0},
        FlipCase{"byte_odd_end", 0x0D, 3, 4001, 158, 4000, CHECK_BYTE, 1, 0},
        // check_word_sum: 0x0C keeps its word at D+6; D=149 sums at odd offsets.
        FlipCase{"word_d6_last", 0x0C, 5, 0, 150, 149, CHECK_WORD, 256, 0},
        FlipCase{"word_d6_rest", 0x0C, 5, 0, 150, 152, PASSES, 0, 0},
        FlipCase{"word_d6_resume", 0x0C, 5, 0, 150, 176, CHECK_WORD, 1, 0},
        FlipCase{"word_odd_d_low", 0x80, 9, 0, 163, 162, CHECK_WORD, 1, 0},
        FlipCase{"word_odd_d_check", 0x80, 9, 0, 163, 163, CHECK_WORD, 256, 1},
        FlipCase{"word_odd_d_rest", 0x80, 9, 0, 163, 180, PASSES, 0, 0},
        FlipCase{"word_odd_d_resume", 0x80, 9, 0, 163, 181, CHECK_WORD, 1, 0},
        FlipCase{"word_odd_d_end", 0x80, 9, 0, 163, 131071, CHECK_WORD, 1, 0},
        // check_word_sum_window: only 160 below 24,608.
        FlipCase{"window_first", 0x19, 8, 0, 110, 160, CHECK_WORD, 1, 0},
        FlipCase{"window_last", 0x19, 8, 0, 110, 24607, CHECK_WORD, 256, 0},
        FlipCase{"window_after", 0x19, 8, 0, 110, 24608, PASSES, 0, 0},
        FlipCase{"window_soft_id", 0x19, 8, 0, 110, 142, PASSES, 0, 0},
        // check_word_sum_fixed_table: the word at 156 and 158-159 are left out.
        FlipCase{"fixed_before", 0x81, 10, 0, 156, 155, CHECK_WORD, 256, 0},
        FlipCase{"fixed_gap", 0x81, 10, 0, 156, 158, PASSES, 0, 0},
        FlipCase{"fixed_after", 0x81, 10, 0, 156, 160, CHECK_WORD, 1, 0},
        // check_word_sum_sized: D+7 to D+10 left out, the second range ends at L+32.
        FlipCase{"sized_first", 0x85, 12, 0, 204, 199, CHECK_WORD, 256, 0},
        FlipCase{"sized_gap", 0x85, 12, 0, 204, 207, PASSES, 0, 0},
        FlipCase{"sized_resume", 0x85, 12, 0, 204, 208, CHECK_WORD, 1, 0},
        FlipCase{"sized_soft_id_0x8d", 0x8D, 14, 0, 204, 207, PASSES, 0, 0},
        // check_boot_and_range_sums
        FlipCase{"boot_sum1", 0x40, 15, 0, 0, 32, SUM_1, 256, 0},
        FlipCase{"boot_sum1_end", 0x40, 15, 0, 0, 16415, SUM_1, 1, 0},
        FlipCase{"boot_sum2", 0x40, 15, 0, 0, 16416, SUM_2, 256, 0},
        FlipCase{"boot_header", 0x40, 15, 0, 0, 30, PASSES, 0, 0},
        // check_split_block_sums
        FlipCase{"split_before", 0x41, 16, 0, 0, 20511, PASSES, 0, 0},
        FlipCase{"split_sum1", 0x41, 16, 0, 0, 24607, SUM_1, 1, 0},
        FlipCase{"split_sum2", 0x41, 16, 0, 0, 24608, SUM_2, 256, 0},
        // check_whole_image_sum
        FlipCase{"whole_first", 0x42, 17, 0, 0, 32, SUM_1, 256, 0},
        FlipCase{"whole_header", 0x42, 17, 0, 0, 31, PASSES, 0, 0},
        FlipCase{"whole_pad", 0x42, 17, 3001, 0, 3000, SUM_1, 256, 0},
        // check_xor_fold_sum: only 16,384 below 131,056.
        FlipCase{"xor_first", 0x8E, HEADER_NONE, 0, 0, 16384, XOR_FOLD, 0, 0},
        FlipCase{"xor_last", 0x8E, HEADER_NONE, 0, 0, 131055, XOR_FOLD, 0, 0},
        FlipCase{"xor_before", 0x8E, HEADER_NONE, 0, 0, 16383, PASSES, 0, 0},
        FlipCase{"xor_after", 0x8E, HEADER_NONE, 0, 0, 131056, PASSES, 0, 0},
        FlipCase{"xor_soft_id", 0x8E, HEADER_NONE, 0, 0, 131069, PASSES, 0, 0},
        FlipCase{"xor_past_128k", 0x8E, HEADER_NONE, 140000, 0, 135000, PASSES, 0, 0},
        // Long files: the sums go on in the next part.
        FlipCase{"long_whole", 0x42, 17, 400001, 0, 400000, SUM_1, 256, 0},
        FlipCase{"long_split", 0x41, 16, 589824, 0, 589823, SUM_2, 1, 0},
        FlipCase{"long_boot", 0x40, 15, 400000, 0, 399999, SUM_2, 1, 0},
        FlipCase{"long_fixed", 0x81, 10, 400000, 156, 300000, CHECK_WORD, 1, 0},
        FlipCase{"long_byte", 0x0B, 3, 500000, 158, 499999, CHECK_BYTE, 1, 0},
        FlipCase{"long_sized", 0x85, 12, 300000, 204, 299999, CHECK_WORD, 256, 0}),
    flip_name);

TEST_F(ImageTest, MethodIsChosenByTheRulesInOrder) {
  struct Case {
    int hex, row;
    const char* method;
  } cases[] = {
      {0x40, 8, "check_boot_and_range_sums"},
      {0x41, 12, "check_split_block_sums"},
      {0x42, 9, "check_whole_image_sum"},
      {0x8E, 8, "check_xor_fold_sum"},
      {0x19, 8, "check_word_sum_window"},
      {0x81, 8, "check_word_sum_window"},
      {0x80, 12, "check_word_sum_sized"},
      {0x81, 9, "check_word_sum_fixed_table"},
      {0x8D, 1, "check_word_sum_fixed_table"},
      {0x80, 9, "check_word_sum"},
      {0x0C, 1, "check_word_sum"},
      {0x0F, 17, "check_word_sum"},
      {0x11, 2, "check_word_sum"},
      {0x0D, 1, "check_byte_sum"},
      {0x0E, 7, "check_byte_sum"},
      {0x10, 1, "check_byte_sum"},
      {0x00, 1, "check_byte_sum"},
      {0x0B, HEADER_NONE, "check_byte_sum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.hex << " row " << std::dec << c.row);
    Prepared p = prepare_bytes(make(c.hex, c.row));
    EXPECT_EQ(p.verify, 0) << p.err;
    ASSERT_NE(ChecksumReport.method, nullptr);
    EXPECT_STREQ(ChecksumReport.method, c.method);
  }
}

// Sets the word at 600 so that the big-endian words from 32 below 16,416 sum to zero.
void rebalance_sum_1(std::vector<uint8_t>* b) {
  (*b)[600] = (*b)[601] = 0;
  uint16_t sum = 0;
  for (uint32_t i = 32; i < 16416; i += 2) sum = static_cast<uint16_t>(sum + be16(*b, i));
  const uint16_t word = static_cast<uint16_t>(-sum);
  (*b)[600] = static_cast<uint8_t>(word >> 8);
  (*b)[601] = static_cast<uint8_t>(word);
}

void set_be32(std::vector<uint8_t>* b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST_F(ImageTest, BootSumAddressChecks) {
  const std::vector<uint8_t> intact = make(0x40, 15);  // 131,072 bytes
  // S above the F/W size but not above the size is accepted (an empty Sum_2 here).
  std::vector<uint8_t> b = intact;
  set_be32(&b, 16400, 131072);
  set_be32(&b, 16404, 131000);
  rebalance_sum_1(&b);
  Prepared p = prepare_bytes(b);
  EXPECT_EQ(p.verify, 0) << p.err;

  set_be32(&b, 16400, 131073);
  rebalance_sum_1(&b);
  p = prepare_bytes(b);
  EXPECT_EQ(p.verify, 255);
  EXPECT_EQ(p.err, "ERROR: Sum2 Start Addres 00020001h > F/W size 0001FFE0h\n");

  set_be32(&b, 16400, 0x4000);
  set_be32(&b, 16404, 0xFFFFFFFF);
  rebalance_sum_1(&b);
  p = prepare_bytes(b);
  EXPECT_EQ(p.verify, 255);
  EXPECT_EQ(p.err, "ERROR: Sum2 End Addres FFFFFFFFh > F/W size 0001FFE0h\n");
}

TEST_F(ImageTest, BytesPastTheFileCountAsFill) {
  // E = size: Sum_2 runs 33 bytes past the file, 17 words of FFFFh.
  std::vector<uint8_t> b = make(0x40, 15);
  set_be32(&b, 16404, 131072);
  rebalance_sum_1(&b);
  Prepared p = prepare_bytes(b);
  EXPECT_EQ(p.verify, 255);
  EXPECT_EQ(p.err, " Word Check Sum_2 Error!!: calc = FFEFh(NOT 0)\n");

  // A 0x8E file shorter than 128 KB: its missing bytes, check word included, are FFh.
  std::vector<uint8_t> x = make(0x8E, 14);
  std::fill(x.begin() + 100000, x.end(), 0xFF);
  uint32_t fold_x = 0;
  for (uint32_t i = 16384; i < 131056; i += 4)
    fold_x ^= (uint32_t{x[i]} << 24) | (uint32_t{x[i + 1]} << 16) | (x[i + 2] << 8) | x[i + 3];
  const uint16_t fold = static_cast<uint16_t>((fold_x >> 16) ^ fold_x);
  const uint16_t fix = static_cast<uint16_t>(fold ^ 0xFFFF);
  x[20002] ^= static_cast<uint8_t>(fix >> 8);
  x[20003] ^= static_cast<uint8_t>(fix);
  x.resize(100000);
  p = prepare_bytes(x);
  EXPECT_EQ(p.verify, 0) << p.err;

  // A binary size far past the file: the sum ends, and reads nothing outside the block.
  std::vector<uint8_t> s = make(0x85, 12);
  s[200] = s[201] = s[202] = s[203] = 0xFF;
  p = prepare_bytes(s);
  EXPECT_EQ(p.verify, 255);
  EXPECT_EQ(p.err.rfind(" Word Check Sum Error!!: diag = ", 0), 0u) << p.err;
}

TEST_F(ImageTest, NextPartTooShortIsAReadError) {
  // fwimage refuses such sizes, so a full first part gets 88 more bytes.
  for (int hex : {0x40, 0x41, 0x42, 0x81}) {
    SCOPED_TRACE(hex);
    std::vector<uint8_t> b = make(hex, HEADER_DEFAULT, IMAGE_BLOCK_SIZE);
    b.resize(295000, 0x00);
    Prepared p = prepare_bytes(b);
    EXPECT_EQ(p.verify, 255);
    EXPECT_EQ(p.err, "Second File Read Error!!\n");
  }
  // Also when Sum_2 ended inside the first part.
  std::vector<uint8_t> b = make(0x40, 15, IMAGE_BLOCK_SIZE);
  b.resize(295000, 0x00);
  set_be32(&b, 16404, 0x5000);
  rebalance_sum_1(&b);
  Prepared p = prepare_bytes(b);
  EXPECT_EQ(p.verify, 255);
  EXPECT_EQ(p.err, "Second File Read Error!!\n");
}

std::string bytes_line(const std::vector<uint8_t>& b, uint32_t from) {
  std::string line;
  for (uint32_t i = 0; i < 16; ++i)
    line += format("%02X ", from + i < b.size() ? unsigned{b[from + i]} : 0xFFu);
  return line + "\n";
}

TEST_F(ImageTest, DetailDisplayOfTheMethods) {
  std::vector<uint8_t> b = make(0x85, 12);
  Prepared p = prepare_bytes(b, {"-D"});
  EXPECT_EQ(p.verify, 0);
  const unsigned word = le16(b, 204);
  EXPECT_EQ(p.err, " Binary Size = 0001FFE0h\n HexID = 85h\n Diag_Table = 000000C5h\n" +
                       format(" Word Check Sum: diag = %04Xh, calc = %04Xh\n", word, word));
  EXPECT_EQ(p.out.substr(p.out.size() - 14), "Hit Any Key!!\n");

  // The verdict follows the key press.
  b = make(0x08, 1);
  b[1000] ^= 0x01;
  reset_run_records();
  p = prepare_bytes(b, {"-D"});
  const unsigned stored = le16(b, 158);
  const unsigned calc = static_cast<uint16_t>(stored + ((b[1000] & 1) ? 1 : 0xFFFF));
  EXPECT_EQ(p.err,
            " HexID = 08h\n Diag_Table = 00000090h\n" +
                format(" Byte Check Sum: diag = %04Xh, calc = %04Xh\n", stored, calc) +
                format(" Byte Check Sum Error!!: diag = %04Xh, calc = %0Xh\n", stored, calc));

  b = make(0x41, 16, 400000);
  reset_run_records();
  p = prepare_bytes(b, {"-D"});
  EXPECT_EQ(p.verify, 0);
  EXPECT_NE(
      p.out.find("1st buffer: END\n" + bytes_line(b, 294896) + "2nd buffer: TOP from 48000h\n" +
                 bytes_line(b, 294912) + "          : END\n" + bytes_line(b, 400000 - 16)),
      std::string::npos)
      << p.out;
  EXPECT_EQ(p.err,
            " Binary Size = 00061A80h\n HexID = 41h\n Word Check Sum_1: calc = 0000h\n"
            " Word Check Sum_2: calc = 0000h\n");

  // A short file: the first buffer's end shows the fill.
  reset_run_records();
  p = prepare_bytes(make(0x42, 17), {"-D"});
  EXPECT_NE(p.out.find("1st buffer: END\n" + bytes_line({}, 0)), std::string::npos) << p.out;
  EXPECT_EQ(p.out.find("2nd buffer"), std::string::npos);

  b = make(0x40, 15);
  reset_run_records();
  p = prepare_bytes(b, {"-D"});
  EXPECT_EQ(p.err,
            " Binary Size = 00020000h\n HexID = 40h\n Word Check Sum_1: calc = 0000h\n"
            " Sum_2: Start ADR = 00004000h, End ADR = 0001FFDFh\n"
            " Word Check Sum_2: calc = 0000h\n");

  b = make(0x8E, HEADER_NONE);
  reset_run_records();
  p = prepare_bytes(b, {"-D"});
  const unsigned file = be16(b, 131070);
  EXPECT_EQ(p.err.rfind(" Binary Size = 00020000h\n HexID = 8Eh\n First Check Sum: calc = ", 0),
            0u);
  EXPECT_NE(p.err.find(format(" Last  Check Sum: calc = %04Xh, file = %04Xh\n", file, file)),
            std::string::npos);
  EXPECT_EQ(p.out, "Hit Any Key!!\n");  // no header dump for 0x8E
}

TEST_F(ImageTest, FailedMethodLeavesItsReport) {
  // The methods leave a report for callers that do not show -D lines.
  std::vector<uint8_t> b = make(0x81, 10);
  b[5000] ^= 0xFF;
  Prepared p = prepare_bytes(b);
  EXPECT_EQ(p.verify, 255);
  EXPECT_EQ(ChecksumReport.result, 255);
  EXPECT_EQ(ChecksumReport.has_check_word, 1);
  EXPECT_EQ(ChecksumReport.stored, le16(b, 156));
  EXPECT_NE(ChecksumReport.computed, ChecksumReport.stored);
}

}  // namespace
