// Firmware file loading: size checks, the one block, and the two parts of a long file.
//
// After every load the block past the bytes read is filled with 0xFF, so bytes past the
// file's data read as 0xFF wherever a header offset or a sum range points; the sums count
// bytes past the end of the file as 0xFF too, so every reader sees the same image.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "image/image.h"
#include "run/run.h"

struct ImageBuffer ImageBuffer = {nullptr, nullptr, 0, 0};

namespace {

constexpr uint32_t RECORD_SIZE = 1024;

// Reads one part from the file's current position: up to 288 records, at least one whole.
// Only what the file did not fill is set to 0xFF: a whole part is not written twice.
int read_part() {
  size_t bytes = std::fread(ImageBuffer.data, 1, IMAGE_BLOCK_SIZE, ImageBuffer.file);
  std::memset(ImageBuffer.data + bytes, IMAGE_FILL_BYTE, IMAGE_BLOCK_SIZE - bytes);
  return bytes >= RECORD_SIZE ? 0 : 255;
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
  if (ImageBuffer.data == nullptr) {
    ImageBuffer.data = static_cast<uint8_t*>(std::malloc(IMAGE_BLOCK_SIZE));
    if (ImageBuffer.data == nullptr) {
      plain_out("Not Enough Memory %luKB!!\n", 288ul);
      return 255;
    }
  }
  parse_options(argc, argv);
  if (RunOptions.option_error) return 255;
  return 0;
}

int read_image() {
  // The pad byte lies just past the file's bytes, so the read leaves it (as 0xFF, the fill).
  if (!ImageBuffer.split && ImageBuffer.size % 2 == 1) {
    ImageBuffer.data[ImageBuffer.size] = 0xFF;
    ImageBuffer.size += 1;
  }
  if (std::fseek(ImageBuffer.file, 0, SEEK_SET) != 0 || read_part() != 0) {
    plain_err("File Read Error!!\n");
    return 255;
  }
  return 0;
}

int load_first_part() {
  if (ImageBuffer.file == nullptr || ImageBuffer.data == nullptr) return 255;
  if (std::fseek(ImageBuffer.file, 0, SEEK_SET) != 0) return 255;
  return read_part();
}

int load_next_part() {
  if (ImageBuffer.file == nullptr || ImageBuffer.data == nullptr) return 255;
  return read_part();
}

void release_image() {
  if (ImageBuffer.file != nullptr) {
    std::fclose(ImageBuffer.file);
    ImageBuffer.file = nullptr;
  }
  std::free(ImageBuffer.data);
  ImageBuffer.data = nullptr;
  ImageBuffer.size = 0;
  ImageBuffer.split = 0;
}
