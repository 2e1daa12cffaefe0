// Building firmware images of every family, with correct checksums, for tests and for
// people who prepare files without a drive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int HEADER_DEFAULT = -1;  // the row of the model's loader family
constexpr int HEADER_NONE = 0;      // no download header: the first byte is 0xFF

struct MakeImageSpec {
  int hex_id = -1;                  // model code 0-255 (required)
  int header_row = HEADER_DEFAULT;  // 1-17, HEADER_NONE or HEADER_DEFAULT
  uint32_t size = 0;                // 0: 131,072 or the layout's minimum, whichever is larger
  std::string version = "1.00";     // 4 characters at bytes 24-27
  int soft_id = -1;                 // SOFT ID byte, -1: none given
  bool no_soft_id = false;          // leave the capability byte off (row 8, no header)
  uint32_t seed = 1;                // for the pseudo-random ROM bytes
  std::vector<uint32_t> corrupt;    // offsets whose byte is inverted after the checksums
};

bool make_image(const MakeImageSpec& setup, std::vector<uint8_t>* out, std::string* error);

// The model-code table: names of the codes; nullptr where a code has none.
const char* fwimage_model_name(int code);
// Code of a model name (case-insensitive), -1 when unknown: every name of
// fwimage_named_models().
int fwimage_model_code(const std::string& name);
struct NamedModel {
  const char* name;
  int code;
};
// Every drive name: the names of the model-code table and of the drives that call
// themselves otherwise but run one of its codes' firmware. In code order.
const std::vector<NamedModel>& fwimage_named_models();
// Every code that has a row in the model-code table, in table order.
const std::vector<int>& fwimage_model_codes();
// The download header row a model's firmware goes to (HEADER_NONE never: 0x00 gets row 1).
int fwimage_default_header_row(int code);
// Diag table offset that a header row selects (HEADER_NONE: 131,067).
uint32_t fwimage_diag_offset(int header_row);
// Name of the checksum method the preparation picks for a hex ID and diag table offset.
const char* fwimage_method_name(int hex_id, uint32_t diag_table_offset);
// Smallest file size that the layout of a hex ID and header row fits into.
uint32_t fwimage_minimum_size(int hex_id, int header_row, bool soft_id_byte_written);
