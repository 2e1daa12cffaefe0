// Firmware image: loading the file (in two parts when it is longer than the block), its
// download header and the table of known headers, the inquiry file, the SOFT ID byte, and
// the nine checksum methods.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint32_t IMAGE_BLOCK_SIZE = 294912;  // 288 records of 1,024 bytes
constexpr uint32_t IMAGE_MIN_SIZE = 144;
constexpr uint32_t IMAGE_MAX_SIZE = 589824;
// The in-memory file holds this byte past the file's data, and the checksum methods count
// bytes past the end of the file as 0xFF as well.
constexpr uint8_t IMAGE_FILL_BYTE = 0xFF;

// The file is read once, whole, by read_image; nothing reads it again. `data` is the view of
// IMAGE_BLOCK_SIZE bytes that the steps index: the first part, or after load_next_part the
// next part, of the one in-memory copy (0xFF past the file's data in either view).
struct ImageBuffer {
  FILE* file;      // opened by parse_interface, closed by the run sequence
  uint8_t* data;   // IMAGE_BLOCK_SIZE bytes: the part in view
  uint32_t size;   // after the pad byte of an odd-sized short file
  uint16_t split;  // the file is longer than the block
  // The file's bytes as read_image read them, before the pad byte and any SOFT ID patch.
  uint32_t file_size;
  char file_sha256[65];  // lower-case hex; empty before the read
};
extern struct ImageBuffer ImageBuffer;

int load_image_file(int argc, char** argv);
int read_image();
// Move the view to the first or the next part; no file access. The next part fails to
// load when it is shorter than one 1,024-byte record (and for a file no longer than the
// block); the view then stays where it was.
int load_first_part();
int load_next_part();
// A byte of the in-memory file at a file offset, whichever part is in view (0xFF past the
// file's data), and the one change made to it: the SOFT ID byte. A patch stays across the
// view moves.
uint8_t image_file_byte(uint32_t file_offset);
void set_image_file_byte(uint32_t file_offset, uint8_t value);
// Closes the file and frees the in-memory copy (whichever exists).
void release_image();

struct ImageInfo {
  uint8_t header[33];
  uint32_t diag_table_offset;
  uint16_t hex_id;
  uint16_t soft_id_supported;
  uint8_t soft_id_value;
  uint32_t soft_id_address;  // ROM address; file offset is this + 32
};
extern struct ImageInfo ImageInfo;

struct ExpectedIdentity {
  char text[49];
  int16_t length;  // 28 without -I
};
extern struct ExpectedIdentity ExpectedIdentity;

// The 17 known download headers, 24 characters each.
extern const char DownloadHeaderTable[17][25];

int read_image_header();
int read_inquiry_file();
void show_image_header();

int verify_image_checksums();
int check_byte_sum();
int check_word_sum();
int check_word_sum_window();
int check_word_sum_fixed_table();
int check_word_sum_sized();
int check_boot_and_range_sums();
int check_split_block_sums();
int check_whole_image_sum();
int check_xor_fold_sum();

// What the last checksum method computed, for callers that report without the detail
// display (fwimage info). Filled by every method, also when it fails.
struct ChecksumReport {
  const char* method;       // the method's name; nullptr before any ran
  uint16_t has_check_word;  // compares with a check word stored in the file
  uint16_t stored;          // that check word
  uint16_t computed;        // the computed sum or fold (Sum_1 of the zero-sum methods)
  uint16_t zero_sums;       // 0, or 1 or 2 sums that must come out zero
  uint16_t sum_1;
  uint16_t sum_2;
  uint32_t xor_value;    // check_xor_fold_sum: X before the fold
  uint32_t binary_size;  // check_word_sum_sized: L
  uint32_t sum2_start;   // check_boot_and_range_sums: S and E
  uint32_t sum2_end;
  uint16_t result;  // 0 intact, 255 damaged or unreadable
};
extern struct ChecksumReport ChecksumReport;

// ---- Records at program start -----------------------------------------------------------

// Releases the image (closes the file, frees the block) and puts ImageBuffer, ImageInfo,
// ExpectedIdentity and ChecksumReport back to their state at program start.
void reset_image_records();
