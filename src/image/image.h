// Firmware image: loading the file (in two parts when it is longer than the block), its
// download header and the table of known headers, the inquiry file, the SOFT ID byte, and
// the nine checksum methods.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint32_t IMAGE_BLOCK_SIZE = 294912;  // 288 records of 1,024 bytes
constexpr uint32_t IMAGE_MIN_SIZE = 144;
constexpr uint32_t IMAGE_MAX_SIZE = 589824;
// The block is filled with this byte before every load: bytes past the file's data read as
// 0xFF, and the checksum methods count bytes past the end of the file as 0xFF as well.
constexpr uint8_t IMAGE_FILL_BYTE = 0xFF;

struct ImageBuffer {
  FILE* file;      // opened by parse_interface, closed by the run sequence
  uint8_t* data;   // IMAGE_BLOCK_SIZE bytes
  uint32_t size;   // after the pad byte of an odd-sized short file
  uint16_t split;  // the file is longer than the block
  // The file's size as read, before any pad byte, and the SHA-256 of its bytes as read
  // (64 lower-case hex digits).
  uint32_t file_size = 0;
  char file_sha256[65] = {};
};
extern struct ImageBuffer ImageBuffer;

int load_image_file(int argc, char** argv);
int read_image();
int load_first_part();
int load_next_part();
// Closes the file and frees the block (whichever exists).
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
