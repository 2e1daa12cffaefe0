// Firmware image: loading the file (in two parts when it is longer than the block), its
// download header and the table of known headers, the inquiry file, the SOFT ID byte, and
// the nine checksum methods.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint32_t IMAGE_BLOCK_SIZE = 294912;  // 288 records of 1,024 bytes
constexpr uint32_t IMAGE_MIN_SIZE = 144;
constexpr uint32_t IMAGE_MAX_SIZE = 589824;

struct ImageBuffer {
  FILE* file;      // opened by parse_interface, closed by the run sequence
  uint8_t* data;   // IMAGE_BLOCK_SIZE bytes
  uint32_t size;   // after the pad byte of an odd-sized short file
  uint16_t split;  // the file is longer than the block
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
