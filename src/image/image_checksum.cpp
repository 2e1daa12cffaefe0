// The nine checksum methods and the choice between them.
//
// Sums are taken at file offsets over the whole file: when a range runs past the block of
// a long file, the next part is loaded and the sum goes on in it. Bytes past the end of the
// file count as 0xFF, the block's fill (a pad byte of an odd-sized file is 0xFF as well), and
// nothing outside the block is ever read.
#include <cstring>

#include "console/console.h"
#include "image/image.h"
#include "run/run.h"

struct ChecksumReport ChecksumReport;

namespace {

constexpr int UNIT_BYTE = 0;
constexpr int UNIT_LE_WORD = 1;
constexpr int UNIT_BE_WORD = 2;

// Which part of a long file the block holds while a method walks it.
uint16_t next_part_loaded = 0;
uint16_t next_part_failed = 0;

// Each method starts from the first part and a clean report.
void begin_walk(const char* method) {
  next_part_loaded = 0;
  next_part_failed = 0;
  std::memset(&ChecksumReport, 0, sizeof ChecksumReport);
  ChecksumReport.method = method;
  ChecksumReport.result = 255;
}

// A part that failed to load is not tried again within the method.
int load_next_part_once() {
  if (next_part_loaded) return 0;
  if (next_part_failed || load_next_part() != 0) {
    next_part_failed = 1;
    return 255;
  }
  next_part_loaded = 1;
  return 0;
}

// Past the file's data the byte is the fill byte, never a read outside the block.
uint8_t image_byte(uint64_t offset) {
  if (offset >= ImageBuffer.size) return IMAGE_FILL_BYTE;
  if (offset < IMAGE_BLOCK_SIZE) {
    if (next_part_loaded) {
      // The methods walk forward only; should one look back, the first part is put back.
      if (load_first_part() != 0) {
        next_part_failed = 1;
        return IMAGE_FILL_BYTE;
      }
      next_part_loaded = 0;
    }
    return ImageBuffer.data[offset];
  }
  // Only a long file reaches here, and its next part is at most one block long.
  if (load_next_part_once() != 0) return IMAGE_FILL_BYTE;
  return ImageBuffer.data[offset - IMAGE_BLOCK_SIZE];
}

// The low byte first, through the byte accessor.
uint16_t le_word(uint64_t at) { return image_byte(at) | (image_byte(at + 1) << 8); }
// The high byte first.
uint16_t be_word(uint64_t at) { return (image_byte(at) << 8) | image_byte(at + 1); }
// Big-endian, as the boot and range method stores its addresses.
uint32_t be_long(uint64_t at) {
  return (uint32_t{image_byte(at)} << 24) | (uint32_t{image_byte(at + 1)} << 16) |
         (uint32_t{image_byte(at + 2)} << 8) | image_byte(at + 3);
}

// Units lying wholly in the part the block holds are summed straight from it: the accessor
// would return exactly these bytes and change nothing. How many such units start at `i`
// below `below`, and where the part begins in the file; 0 where the accessor must decide (a
// part to load, a unit across the block's or the file's end).
uint64_t units_in_block(uint64_t i, uint64_t below, uint64_t step, uint64_t* part_start) {
  uint64_t part_end = 0;
  if (i < IMAGE_BLOCK_SIZE && !next_part_loaded) {
    *part_start = 0;
    part_end = IMAGE_BLOCK_SIZE;
  } else if (i >= IMAGE_BLOCK_SIZE && next_part_loaded) {
    *part_start = IMAGE_BLOCK_SIZE;
    part_end = 2 * uint64_t{IMAGE_BLOCK_SIZE};
  } else {
    return 0;
  }
  const uint64_t end = part_end < ImageBuffer.size ? part_end : ImageBuffer.size;
  if (i >= end) return 0;
  const uint64_t whole = (end - i) / step;
  const uint64_t wanted = (below - i + step - 1) / step;
  return whole < wanted ? whole : wanted;
}

// Simple loops the compiler vectorises. The sums wrap at 16 bits, so 16-bit totals give the
// same result and twice the lanes of 32-bit ones; for a word sum only the low 8 bits of the
// high bytes' total count.
uint16_t sum_block_units(const uint8_t* p, uint64_t units, int unit) {
  if (unit == UNIT_BYTE) {
    uint16_t total = 0;
    for (uint64_t k = 0; k < units; ++k) total += p[k];
    return total;
  }
  uint16_t first = 0;
  uint16_t second = 0;
  for (uint64_t k = 0; k < units; ++k) {
    first += p[2 * k];
    second += p[2 * k + 1];
  }
  return unit == UNIT_LE_WORD ? first + (second << 8) : (first << 8) + second;
}

// XOR of big-endian 32-bit values, one lane per byte of the value.
uint32_t xor_block_longs(const uint8_t* p, uint64_t longs) {
  uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  for (uint64_t k = 0; k < longs; ++k) {
    b0 ^= p[4 * k];
    b1 ^= p[4 * k + 1];
    b2 ^= p[4 * k + 2];
    b3 ^= p[4 * k + 3];
  }
  return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | b3;
}

// The units from `from` below `below` (bytes step 1, words step 2) added to `sum`; returns
// the offset after the last unit. Past the file's end every unit is fill, added at once.
uint64_t add_range(uint16_t* sum, uint64_t from, uint64_t below, int unit) {
  const uint64_t step = unit == UNIT_BYTE ? 1 : 2;
  uint64_t i = from;
  uint32_t total = *sum;
  while (i < below && i <= ImageBuffer.size) {
    uint64_t part_start = 0;
    const uint64_t units = units_in_block(i, below, step, &part_start);
    if (units > 0) {
      total += sum_block_units(ImageBuffer.data + (i - part_start), units, unit);
      i += units * step;
      continue;
    }
    if (unit == UNIT_BYTE)
      total += image_byte(i);
    else if (unit == UNIT_LE_WORD)
      total += le_word(i);
    else
      total += be_word(i);
    i += step;
  }
  if (i < below) {
    const uint64_t units = (below - i + step - 1) / step;
    const uint32_t fill = unit == UNIT_BYTE ? 0xFFu : 0xFFFFu;
    total += static_cast<uint32_t>((units % 65536) * fill);
    i += units * step;
  }
  *sum = static_cast<uint16_t>(total);
  return i;
}

// The -D pause after a detail block.
void wait_after_detail() {
  plain_out("Hit Any Key!!\n");
  wait_key();
}

// The caller keeps the range inside the block.
void show_block_bytes(uint32_t from, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) plain_out("%02X ", ImageBuffer.data[from + i]);
  plain_out("\n");
}

// The bytes of the block that a diag-table method reads lie below D+16 or at 156..157; D is
// at most 131,067, so they are inside the block.
int diag_table_verdict(const char* sum_name, uint16_t stored, uint16_t sum, bool byte_sum) {
  ChecksumReport.has_check_word = 1;
  ChecksumReport.stored = stored;
  ChecksumReport.computed = sum;
  if (RunOptions.detail_display) {
    plain_err(" %s Check Sum: diag = %04Xh, calc = %04Xh\n", sum_name, stored, sum);
    wait_after_detail();
  }
  if (stored != sum) {
    if (byte_sum)
      plain_err(" Byte Check Sum Error!!: diag = %04Xh, calc = %0Xh\n", stored, sum);
    else
      plain_err(" Word Check Sum Error!!: diag = %04Xh, calc = %04Xh\n", stored, sum);
    return 255;
  }
  ChecksumReport.result = 0;
  return 0;
}

// A long file whose next part a sum needed but could not load.
bool walk_failed() {
  if (!next_part_failed) return false;
  plain_err("Second File Read Error!!\n");
  return true;
}

// The -D lines of the diag-table methods.
void show_hex_and_table() {
  if (!RunOptions.detail_display) return;
  plain_err(" HexID = %02Xh\n", ImageInfo.hex_id);
  plain_err(" Diag_Table = %08lXh\n", static_cast<unsigned long>(ImageInfo.diag_table_offset));
}

// The two-part continuation: a long file's next part is loaded once the walk of the first
// part is done, whether or not the range reaches into it.
int continue_into_next_part(uint64_t running, bool show_top) {
  if (!ImageBuffer.split) return 0;
  if (load_next_part_once() != 0) {
    plain_err("Second File Read Error!!\n");
    return 255;
  }
  if (show_top && RunOptions.detail_display) {
    plain_out("2nd buffer: TOP from %lXh\n", static_cast<unsigned long>(running));
    show_block_bytes(0, 16);
    plain_out("          : END\n");
    // A next part that loaded holds at least 1,024 bytes, so these lie inside it.
    show_block_bytes(ImageBuffer.size - IMAGE_BLOCK_SIZE - 16, 16);
  }
  return 0;
}

// Zero sum of big-endian words from `from` below `below`, first part, then the rest.
int zero_sum_two_parts(uint16_t* sum, uint64_t from, uint64_t below, bool show_top) {
  uint64_t first_below = below < IMAGE_BLOCK_SIZE ? below : IMAGE_BLOCK_SIZE;
  uint64_t running = add_range(sum, from, first_below, UNIT_BE_WORD);
  if (walk_failed()) return 255;
  if (continue_into_next_part(running, show_top) != 0) return 255;
  add_range(sum, running, below, UNIT_BE_WORD);
  return 0;
}

// The -D lines of the zero-sum methods.
void show_size_and_hex() {
  plain_err(" Binary Size = %08lXh\n", static_cast<unsigned long>(ImageBuffer.size));
  plain_err(" HexID = %02Xh\n", ImageInfo.hex_id);
}

// The first sum that is not zero is the error shown.
int zero_sum_verdict(uint16_t sum_1, uint16_t sum_2, bool two) {
  if (sum_1 != 0) {
    plain_err(" Word Check Sum_1 Error!!: calc = %04Xh(NOT 0)\n", sum_1);
    return 255;
  }
  if (two && sum_2 != 0) {
    plain_err(" Word Check Sum_2 Error!!: calc = %04Xh(NOT 0)\n", sum_2);
    return 255;
  }
  ChecksumReport.result = 0;
  return 0;
}

}  // namespace

// Byte sum around the diag table's check word.
int check_byte_sum() {
  begin_walk("check_byte_sum");
  const uint64_t d = ImageInfo.diag_table_offset;
  const uint16_t hex = ImageInfo.hex_id;
  // Check words are read first: a sum may leave the next part in the block.
  const uint16_t stored = le_word(d + 14);
  uint16_t sum = 0;
  add_range(&sum, 32, d + 14, UNIT_BYTE);
  add_range(&sum, hex == 8 || hex == 9 ? 288 : d + 32, ImageBuffer.size, UNIT_BYTE);
  if (walk_failed()) return 255;
  show_hex_and_table();
  return diag_table_verdict("Byte", stored, sum, true);
}

// Little-endian word sum around the check word.
int check_word_sum() {
  begin_walk("check_word_sum");
  const uint64_t d = ImageInfo.diag_table_offset;
  const uint16_t hex = ImageInfo.hex_id;
  const uint64_t check_at = hex == 0x0C || hex == 0x0F ? d + 6 : d + 14;
  const uint16_t stored = le_word(check_at);
  uint16_t sum = 0;
  add_range(&sum, 32, check_at, UNIT_LE_WORD);
  add_range(&sum, d + 32, ImageBuffer.size, UNIT_LE_WORD);
  if (walk_failed()) return 255;
  show_hex_and_table();
  return diag_table_verdict("Word", stored, sum, false);
}

// Word sum of a fixed window (diag table at 96).
int check_word_sum_window() {
  begin_walk("check_word_sum_window");
  const uint16_t stored = le_word(ImageInfo.diag_table_offset + 14);
  uint16_t sum = 0;
  add_range(&sum, 160, 24608, UNIT_LE_WORD);
  show_hex_and_table();
  return diag_table_verdict("Word", stored, sum, false);
}

// Word sum around a check word at the fixed offset 156.
int check_word_sum_fixed_table() {
  begin_walk("check_word_sum_fixed_table");
  const uint16_t stored = le_word(156);
  uint16_t sum = 0;
  add_range(&sum, 32, 156, UNIT_LE_WORD);
  add_range(&sum, 160, ImageBuffer.size, UNIT_LE_WORD);
  if (walk_failed()) return 255;
  show_hex_and_table();
  return diag_table_verdict("Word", stored, sum, false);
}

// Word sum over the binary size the diag table stores.
int check_word_sum_sized() {
  begin_walk("check_word_sum_sized");
  const uint64_t d = ImageInfo.diag_table_offset;
  const uint32_t l = image_byte(d + 3) | (uint32_t{image_byte(d + 4)} << 8) |
                     (uint32_t{image_byte(d + 5)} << 16) | (uint32_t{image_byte(d + 6)} << 24);
  ChecksumReport.binary_size = l;
  const uint16_t stored = le_word(d + 7);
  uint16_t sum = 0;
  add_range(&sum, 32, d + 7, UNIT_LE_WORD);
  // L+32 is taken without wrapping at 32 bits.
  add_range(&sum, d + 11, uint64_t{l} + 32, UNIT_LE_WORD);
  if (walk_failed()) return 255;
  if (RunOptions.detail_display) {
    plain_err(" Binary Size = %08lXh\n", static_cast<unsigned long>(l));
    plain_err(" HexID = %02Xh\n", ImageInfo.hex_id);
    plain_err(" Diag_Table = %08Xh\n", static_cast<unsigned>(d));
  }
  return diag_table_verdict("Word", stored, sum, false);
}

// Two zero sums: the boot block, and the range its addresses name.
int check_boot_and_range_sums() {
  begin_walk("check_boot_and_range_sums");
  ChecksumReport.zero_sums = 2;
  uint16_t sum_1 = 0;
  add_range(&sum_1, 32, 16416, UNIT_BE_WORD);
  const uint32_t start = be_long(16400);
  const uint32_t end = be_long(16404);
  ChecksumReport.sum_1 = ChecksumReport.computed = sum_1;
  ChecksumReport.sum2_start = start;
  ChecksumReport.sum2_end = end;
  const unsigned long fw_size = static_cast<unsigned long>(ImageBuffer.size - 32);
  if (start > ImageBuffer.size) {
    plain_err("ERROR: Sum2 Start Addres %08lXh > F/W size %08lXh\n",
              static_cast<unsigned long>(start), fw_size);
    return 255;
  }
  if (end > ImageBuffer.size) {
    plain_err("ERROR: Sum2 End Addres %08lXh > F/W size %08lXh\n", static_cast<unsigned long>(end),
              fw_size);
    return 255;
  }
  uint16_t sum_2 = 0;
  if (zero_sum_two_parts(&sum_2, uint64_t{start} + 32, uint64_t{end} + 33, false) != 0) return 255;
  ChecksumReport.sum_2 = sum_2;
  if (RunOptions.detail_display) {
    show_size_and_hex();
    plain_err(" Word Check Sum_1: calc = %04Xh\n", sum_1);
    plain_err(" Sum_2: Start ADR = %08lXh, End ADR = %08lXh\n", static_cast<unsigned long>(start),
              static_cast<unsigned long>(end));
    plain_err(" Word Check Sum_2: calc = %04Xh\n", sum_2);
    wait_after_detail();
  }
  return zero_sum_verdict(sum_1, sum_2, true);
}

// Two zero sums: a fixed block, and the rest of the file across both parts.
int check_split_block_sums() {
  begin_walk("check_split_block_sums");
  ChecksumReport.zero_sums = 2;
  uint16_t sum_1 = 0;
  add_range(&sum_1, 20512, 24608, UNIT_BE_WORD);
  ChecksumReport.sum_1 = ChecksumReport.computed = sum_1;
  if (RunOptions.detail_display) {
    plain_out("1st buffer: END\n");
    show_block_bytes(IMAGE_BLOCK_SIZE - 16, 16);
  }
  uint16_t sum_2 = 0;
  if (zero_sum_two_parts(&sum_2, 24608, ImageBuffer.size, true) != 0) return 255;
  ChecksumReport.sum_2 = sum_2;
  if (RunOptions.detail_display) {
    show_size_and_hex();
    plain_err(" Word Check Sum_1: calc = %04Xh\n", sum_1);
    plain_err(" Word Check Sum_2: calc = %04Xh\n", sum_2);
    wait_after_detail();
  }
  return zero_sum_verdict(sum_1, sum_2, true);
}

// One zero sum over the whole file from byte 32, across both parts.
int check_whole_image_sum() {
  begin_walk("check_whole_image_sum");
  ChecksumReport.zero_sums = 1;
  uint16_t sum_1 = 0;
  uint64_t first_below = ImageBuffer.size < IMAGE_BLOCK_SIZE ? ImageBuffer.size : IMAGE_BLOCK_SIZE;
  uint64_t running = add_range(&sum_1, 32, first_below, UNIT_BE_WORD);
  if (RunOptions.detail_display) {
    plain_out("1st buffer: END\n");
    show_block_bytes(IMAGE_BLOCK_SIZE - 16, 16);
  }
  if (continue_into_next_part(running, true) != 0) return 255;
  add_range(&sum_1, running, ImageBuffer.size, UNIT_BE_WORD);
  ChecksumReport.sum_1 = ChecksumReport.computed = sum_1;
  if (RunOptions.detail_display) {
    show_size_and_hex();
    plain_err(" Word Check Sum_1: calc = %04Xh\n", sum_1);
    wait_after_detail();
  }
  return zero_sum_verdict(sum_1, 0, false);
}

// The XOR of the long words from 16384, folded to 16 bits, against the word at 131070.
int check_xor_fold_sum() {
  begin_walk("check_xor_fold_sum");
  // All of these offsets lie in the first 128 KB, inside the block.
  uint32_t x = 0;
  if (ImageBuffer.size >= 131056) {
    x = xor_block_longs(ImageBuffer.data + 16384, (131056 - 16384) / 4);
  } else {
    x = be_long(16384);
    for (uint32_t i = 16388; i < 131056; i += 4) x ^= be_long(i);
  }
  const uint16_t calc = static_cast<uint16_t>((x >> 16) ^ (x & 0xFFFF));
  const uint16_t file = be_word(131070);
  ChecksumReport.has_check_word = 1;
  ChecksumReport.xor_value = x;
  ChecksumReport.computed = calc;
  ChecksumReport.stored = file;
  if (RunOptions.detail_display) {
    show_size_and_hex();
    plain_err(" First Check Sum: calc = %08lXh\n", static_cast<unsigned long>(x));
    plain_err(" Last  Check Sum: calc = %04Xh, file = %04Xh\n", calc, file);
    wait_after_detail();
  }
  if (calc != file) {
    plain_err(" Check Sum Error: calc = %04Xh, file = %04Xh\n", calc, file);
    return 255;
  }
  ChecksumReport.result = 0;
  return 0;
}

// The method is chosen by the hex ID and the diag table's place.
int verify_image_checksums() {
  const uint16_t hex = ImageInfo.hex_id;
  const uint32_t d = ImageInfo.diag_table_offset;
  if (hex == 0x40) return check_boot_and_range_sums();
  if (hex == 0x41) return check_split_block_sums();
  if (hex == 0x42) return check_whole_image_sum();
  if (hex == 0x8E) return check_xor_fold_sum();
  if (d == 96) return check_word_sum_window();
  if (d == 197) return check_word_sum_sized();
  if (hex >= 0x81) return check_word_sum_fixed_table();
  if (hex == 0x0C || hex == 0x0F || hex >= 0x11) return check_word_sum();
  return check_byte_sum();
}
