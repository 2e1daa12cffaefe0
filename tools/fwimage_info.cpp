// fwimage info: runs the same preparation as fwdl (load, header, checksum) on the same
// globals and reports what it found, without any key wait.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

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

// One line. A file name need not be UTF-8: bytes that are not become U+FFFD instead of an
// exception; controls are escaped by JSON itself.
std::string dump(const nlohmann::json& out) {
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Why the preparation refused a file it could open, for fwimage's own verdict; fwdl's
// lines on standard error say it in fwdl's words. Sets *size when the file has one.
const char* refusal(const char* path, uintmax_t* size, bool* size_known) {
  std::error_code error;
  *size_known = false;
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  const uintmax_t found = std::filesystem::file_size(path, error);
  if (error) return nullptr;
  *size = found;
  *size_known = true;
  if (found < IMAGE_MIN_SIZE) return "too small (under 144 bytes)";
  if (found > IMAGE_MAX_SIZE) return "too big (over 589824 bytes)";
  // The loader reads whole records of 1,024 bytes and needs one.
  if (found < 1024) return "too small (under 1024 bytes: fwdl reads whole records of 1024)";
  return nullptr;
}

enum InfoOption { OPT_JSON = 256, OPT_HELP };

const option kInfoOptions[] = {
    {"json", no_argument, nullptr, OPT_JSON},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

int show_one(const char* path, bool json) {
  const std::string shown = fwimage_shown(path);
  nlohmann::json out;
  out["file"] = path;
  // The same steps as fwdl's preparation, with no option letters. The name goes only into
  // fwdl's messages, as it may reach a terminal.
  char program[] = "fwimage";
  char interface[] = "0";
  std::string file_arg = shown;
  char* args[] = {program, interface, file_arg.data(), nullptr};
  ImageBuffer.file = std::fopen(path, "rb");
  const bool opened = ImageBuffer.file != nullptr;
  bool loaded = false;
  if (!opened) {
    std::fprintf(stderr, "fwimage: cannot open %s\n", shown.c_str());
  } else {
    loaded = load_image_file(3, args) == 0 && read_image_header() == 0;
  }
  if (!loaded) {
    release_image();
    uintmax_t size = 0;
    bool size_known = false;
    const char* why = opened ? refusal(path, &size, &size_known) : nullptr;
    std::string verdict = why != nullptr ? why : "unreadable";
    if (json) {
      if (size_known) out["size"] = size;
      out["verdict"] = verdict.substr(0, verdict.find(" ("));
      std::printf("%s\n", dump(out).c_str());
    } else {
      std::printf("File: %s\n", shown.c_str());
      if (size_known) std::printf("Size: %ju bytes\n", size);
      std::printf("Verdict: %s\n", verdict.c_str());
    }
    std::fflush(stdout);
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
    std::printf("File: %s\n", shown.c_str());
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

}  // namespace

int fwimage_info_main(int argc, char** argv) {
  // From "info" on, so that getopt_long sees the command as the program's name.
  const int count = argc - 1;
  char** args = argv + 1;
  bool json = false;
  std::vector<const char*> files;
  optind = 0;
  int c;
  while ((c = getopt_long(count, args, "-:", kInfoOptions, nullptr)) != -1) {
    if (c == OPT_JSON) {
      json = true;
    } else if (c == OPT_HELP) {
      fwimage_print_help(stdout);
      return 0;
    } else if (c == 1) {
      files.push_back(optarg);
    } else {
      return fwimage_usage_error(fwimage_option_error(c, args, kInfoOptions));
    }
  }
  for (; optind < count; ++optind) files.push_back(args[optind]);
  if (files.empty()) return fwimage_usage_error("info needs a FILE");

  // Every file starts from the same options: the preparation sets -B's flag for a long file.
  const struct RunOptions options = RunOptions;
  bool all_intact = true;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!json && files.size() > 1)
      std::printf("%s==> %s <==\n", i > 0 ? "\n" : "", fwimage_shown(files[i]).c_str());
    RunOptions = options;
    if (show_one(files[i], json) != 0) all_intact = false;
  }
  RunOptions = options;
  return all_intact ? 0 : 1;
}
