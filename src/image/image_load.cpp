// Firmware file loading: size checks, the one read of the whole file, and the two views of
// a long one.
//
// The file is read once: what is checked is what is sent and what the read-back is compared
// with, even if the file changes on disk during the run. Past the file's data the copy is
// filled with 0xFF, so those bytes read as 0xFF wherever a header offset or a sum range
// points; the sums count bytes past the end of the file as 0xFF too, so every reader sees
// the same image.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "image/image.h"
#include "platform/platform.h"
#include "run/run.h"

struct ImageBuffer ImageBuffer = {nullptr, nullptr, 0, 0, 0, {}};

namespace {

constexpr uint32_t RECORD_SIZE = 1024;
// Both parts of the longest file; the next part of a long file starts at IMAGE_BLOCK_SIZE.
constexpr uint32_t COPY_SIZE = 2 * IMAGE_BLOCK_SIZE;
static_assert(COPY_SIZE >= IMAGE_MAX_SIZE, "the copy holds the longest file");

uint8_t* file_copy = nullptr;
// The copy holds the file read by the last good read_image.
bool copy_loaded = false;

// Once per program: the copy is reused by every later read.
bool allocate_copy() {
  if (file_copy == nullptr) file_copy = static_cast<uint8_t*>(std::malloc(COPY_SIZE));
  return file_copy != nullptr;
}

// The size of the open file; -1 when it cannot be found. Leaves the position at 0.
long file_size(FILE* file) {
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) return -1;
  long size = std::ftell(file);
  if (std::fseek(file, 0, SEEK_SET) != 0) return -1;
  // A directory opens and seeks like a file, but its "size" is no file's: it cannot be read.
  if (std::fgetc(file) == EOF && std::ferror(file)) return -1;
  if (std::fseek(file, 0, SEEK_SET) != 0) return -1;
  return size;
}

}  // namespace

// The size checks before anything is read; 255 with the message shown.
int load_image_file(int argc, char** argv) {
  const long found = file_size(ImageBuffer.file);
  if (found < 0) {
    plain_out("Cannot Get File Information!\n");
    return 255;
  }
  const char* name = argc > 2 ? argv[2] : "";
  // Sizes past 32 bits are refused as too big without wrapping into the allowed range.
  const uint64_t real_size = static_cast<uint64_t>(found);
  ImageBuffer.size = real_size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(real_size);
  ImageBuffer.split = 0;
  if (ImageBuffer.size > IMAGE_BLOCK_SIZE) {
    ImageBuffer.split = 1;
    RunOptions.split_send = 1;
  }
  if (ImageBuffer.size < IMAGE_MIN_SIZE) {
    plain_err("Error: %s is too small( min 144Byte)\n", name);
    plain_err("File Size = %lXh\n", static_cast<unsigned long>(ImageBuffer.size));
    return 255;
  }
  if (real_size > IMAGE_MAX_SIZE) {
    plain_err("Error: %s is too big ( max %luKB )\n", name, 576ul);
    plain_err("File Size = %lXh\n", static_cast<unsigned long>(real_size));
    return 255;
  }
  copy_loaded = false;
  if (!allocate_copy()) {
    plain_out("Not Enough Memory %luKB!!\n", 288ul);
    return 255;
  }
  ImageBuffer.data = file_copy;
  parse_options(argc, argv);
  if (RunOptions.option_error) return 255;
  return 0;
}

// The only read of the file: what is checked is what is sent.
int read_image() {
  copy_loaded = false;
  if (!allocate_copy()) {
    plain_out("Not Enough Memory %luKB!!\n", 288ul);
    return 255;
  }
  ImageBuffer.data = file_copy;
  // The measured size, and no more: bytes a growing file gained since do not enter the image.
  const uint32_t wanted = ImageBuffer.size < COPY_SIZE ? ImageBuffer.size : COPY_SIZE;
  size_t bytes = 0;
  if (ImageBuffer.file != nullptr && std::fseek(ImageBuffer.file, 0, SEEK_SET) == 0)
    bytes = std::fread(file_copy, 1, wanted, ImageBuffer.file);
  std::memset(file_copy + bytes, IMAGE_FILL_BYTE, COPY_SIZE - bytes);
  ImageBuffer.file_size = static_cast<uint32_t>(bytes);
  platform_sha256_hex(file_copy, bytes, ImageBuffer.file_sha256);
  // The pad byte lies just past the file's bytes and is already the fill.
  if (!ImageBuffer.split && ImageBuffer.size % 2 == 1) ImageBuffer.size += 1;
  // The first part must hold at least one whole record.
  if (bytes < RECORD_SIZE) {
    plain_err("File Read Error!!\n");
    return 255;
  }
  copy_loaded = true;
  return 0;
}

// The view moves; nothing is read again.
int load_first_part() {
  if (!copy_loaded) return 255;
  ImageBuffer.data = file_copy;
  return 0;
}

// A next part shorter than one record counts as unreadable.
int load_next_part() {
  if (!copy_loaded) return 255;
  const uint32_t next_bytes =
      ImageBuffer.file_size > IMAGE_BLOCK_SIZE ? ImageBuffer.file_size - IMAGE_BLOCK_SIZE : 0;
  if (next_bytes < RECORD_SIZE) return 255;
  ImageBuffer.data = file_copy + IMAGE_BLOCK_SIZE;
  return 0;
}

// The fill byte outside the copy.
uint8_t image_file_byte(uint32_t file_offset) {
  if (file_copy == nullptr || file_offset >= COPY_SIZE) return IMAGE_FILL_BYTE;
  return file_copy[file_offset];
}

// Dropped outside the copy.
void set_image_file_byte(uint32_t file_offset, uint8_t value) {
  if (file_copy == nullptr || file_offset >= COPY_SIZE) return;
  file_copy[file_offset] = value;
}

// Safe to call twice; the copy is freed with the file.
void release_image() {
  if (ImageBuffer.file != nullptr) {
    std::fclose(ImageBuffer.file);
    ImageBuffer.file = nullptr;
  }
  std::free(file_copy);
  file_copy = nullptr;
  copy_loaded = false;
  ImageBuffer.data = nullptr;
  ImageBuffer.size = 0;
  ImageBuffer.split = 0;
  ImageBuffer.file_size = 0;
  ImageBuffer.file_sha256[0] = '\0';
}
