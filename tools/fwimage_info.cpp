// fwimage info: runs the same preparation as fwdl (load, header, checksum) on the same
// globals and reports what it found, without any key wait.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "fwimage.h"
#include "fwimage_make.h"
#include "image/image.h"
#include "run/run.h"

namespace {

std::string printable(const uint8_t* bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i)
    text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?';
  return text;
}

std::string hex(unsigned long value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*lX", digits, value);
  return text;
}

// 1-17 for a known row (also rows the loader does not recognise), 0 for none (first byte
// 0xFF), -1 for an unknown header.
int header_row_of(const uint8_t* data) {
  for (int row = 1; row <= 17; ++row)
    if (std::memcmp(data, DownloadHeaderTable[row - 1], 24) == 0) return row;
  return data[0] == 0xFF ? 0 : -1;
}

// A file name need not be UTF-8: bytes that are not become U+FFFD instead of an exception.
std::string dump(const nlohmann::json& out) {
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int fwimage_info_main(int argc, char** argv) {
  bool json = false;
  const char* path = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "fwimage: unknown option '%s'\nTry 'fwimage --help'.\n", argv[i]);
      return 2;
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      std::fprintf(stderr, "fwimage: info takes one file\nTry 'fwimage --help'.\n");
      return 2;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "fwimage: info needs a FILE\nTry 'fwimage --help'.\n");
    return 2;
  }

  nlohmann::json out;
  out["file"] = path;
  // The same steps as fwdl's preparation, with no option letters.
  char program[] = "fwimage";
  char interface[] = "0";
  std::string file_arg = path;
  char* args[] = {program, interface, file_arg.data(), nullptr};
  ImageBuffer.file = std::fopen(path, "rb");
  bool loaded = false;
  if (ImageBuffer.file == nullptr) {
    std::fprintf(stderr, "fwimage: cannot open %s\n", path);
  } else {
    loaded = load_image_file(3, args) == 0 && read_image_header() == 0;
  }
  if (!loaded) {
    release_image();
    out["verdict"] = "unreadable";
    if (json)
      std::printf("%s\n", dump(out).c_str());
    else
      std::printf("File: %s\nVerdict: unreadable\n", path);
    return 1;
  }

  const uint8_t* data = ImageBuffer.data;
  const int row = header_row_of(data);
  const uint32_t soft_offset = ImageInfo.soft_id_address + 32;
  const uint8_t soft_byte = data[soft_offset];
  const std::string header_text = printable(data, 24);
  const std::string version = printable(ImageInfo.header + 24, 4);
  const uint8_t start_byte = data[0];
  const int result = verify_image_checksums();
  const char* model = fwimage_model_name(ImageInfo.hex_id);
  const char* method = ChecksumReport.method != nullptr ? ChecksumReport.method : "?";

  out["size"] = ImageBuffer.size;
  out["split"] = ImageBuffer.split != 0;
  if (row > 0) {
    out["header_row"] = row;
    out["header"] = header_text;
  } else {
    out["header_row"] = nullptr;
    out["header"] = row == 0 ? "none" : header_text;
  }
  out["id_code"] = printable(ImageInfo.header, 28);
  out["version"] = version;
  out["diag_table_offset"] = ImageInfo.diag_table_offset;
  out["hex_id"] = hex(ImageInfo.hex_id, 2);
  out["model"] = model != nullptr ? nlohmann::json(model) : nlohmann::json(nullptr);
  out["method"] = method;
  if (ChecksumReport.has_check_word) {
    out["stored"] = hex(ChecksumReport.stored, 4);
    out["computed"] = hex(ChecksumReport.computed, 4);
  }
  if (ChecksumReport.zero_sums >= 1) out["sum_1"] = hex(ChecksumReport.sum_1, 4);
  if (ChecksumReport.zero_sums >= 2) out["sum_2"] = hex(ChecksumReport.sum_2, 4);
  out["verdict"] = result == 0 ? "intact" : "damaged";
  out["soft_id"] = {{"supported", ImageInfo.soft_id_supported != 0},
                    {"address", hex(ImageInfo.soft_id_address, 8)},
                    {"file_offset", soft_offset},
                    {"byte", hex(soft_byte, 2)}};

  if (json) {
    std::printf("%s\n", dump(out).c_str());
  } else {
    std::printf("File: %s\n", path);
    std::printf("Size: %lu bytes%s\n", static_cast<unsigned long>(ImageBuffer.size),
                ImageBuffer.split ? ", split in two parts" : "");
    if (row > 0)
      std::printf("Download header: row %d \"%s\"%s\n", row, header_text.c_str(),
                  ImageInfo.diag_table_offset == 160 ? " (not recognised by the loader)" : "");
    else if (row == 0 && start_byte == 0xFF)
      std::printf("Download header: none (first byte FFh)\n");
    else
      std::printf("Download header: unknown \"%s\"\n", header_text.c_str());
    std::printf("ID code: \"%s\"\n", printable(ImageInfo.header, 28).c_str());
    std::printf("Diag table: %lu (%sh)\n", static_cast<unsigned long>(ImageInfo.diag_table_offset),
                hex(ImageInfo.diag_table_offset, 8).c_str());
    std::printf("Hex ID: %sh %s\n", hex(ImageInfo.hex_id, 2).c_str(),
                model != nullptr ? model : "(no model name)");
    std::printf("Checksum method: %s\n", method);
    if (ChecksumReport.has_check_word)
      std::printf("Check word: stored %04Xh, computed %04Xh\n", ChecksumReport.stored,
                  ChecksumReport.computed);
    if (ChecksumReport.zero_sums >= 1)
      std::printf("Sum_1: %04Xh (must be 0)\n", ChecksumReport.sum_1);
    if (ChecksumReport.zero_sums >= 2)
      std::printf("Sum_2: %04Xh (must be 0)\n", ChecksumReport.sum_2);
    std::printf("Verdict: %s\n", result == 0 ? "intact" : "damaged");
    if (ImageInfo.soft_id_supported)
      std::printf("SOFT ID: supported, address %sh (file offset %lu), byte %02Xh\n",
                  hex(ImageInfo.soft_id_address, 8).c_str(),
                  static_cast<unsigned long>(soft_offset), soft_byte);
    else
      std::printf("SOFT ID: not supported\n");
  }
  std::fflush(stdout);
  release_image();
  return result == 0 ? 0 : 1;
}
