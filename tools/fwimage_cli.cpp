// fwimage's command line: make and inspect firmware image files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fwimage.h"
#include "fwimage_make.h"

namespace {

constexpr int kExitUsage = 2;

void print_help(FILE* to) {
  std::fputs(
      "Usage: fwimage make [options] -o FILE\n"
      "       fwimage info [--json] FILE\n"
      "       fwimage --help\n"
      "\n"
      "make: builds a firmware image with correct checksums.\n"
      "  --model NAME     model name, e.g. QV-6210, LM-310, HT-7810\n"
      "  --hex-id HH      model code in hex instead of a model name\n"
      "  --header ROW     download header row 1-17, or none (first byte FF);\n"
      "                   default: the row of the model's loader\n"
      "  --size N         file size in bytes (1024-589824 but not 294913-295935;\n"
      "                   default 131072 or the layout's minimum)\n"
      "  --version TEXT   4-character version text at bytes 24-27 (default 1.00)\n"
      "  --soft-id HH     SOFT ID byte; with row 8 or no header also marks the file\n"
      "                   SOFT ID capable\n"
      "  --no-soft-id     leave the SOFT ID capability off\n"
      "  --seed N         seed of the pseudo-random ROM bytes (default 1)\n"
      "  --corrupt OFF    invert the byte at OFF after the checksums (repeatable)\n"
      "  -o FILE          output file\n"
      "  Numbers are decimal, or hex after 0x; HH is a hex byte.\n"
      "\n"
      "info: shows the header, model, checksum method and verdict of a file.\n"
      "  --json           machine-readable output\n"
      "  fwdl's own size, read and checksum lines go to standard error.\n"
      "Exit codes: 0 success/intact, 1 failure/damaged, 2 usage error.\n",
      to);
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "fwimage: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'fwimage --help'.\n");
  return kExitUsage;
}

// Base 0 means decimal, or hex after "0x": a leading zero is not taken as octal.
bool parse_number(const char* text, int base, unsigned long max, unsigned long* out) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  if (base == 0) {
    const bool hex_prefix = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    base = hex_prefix ? 16 : 10;
    if (hex_prefix) text += 2;
    if (*text == '\0' || *text == '-' || *text == '+') return false;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

int run_make(int argc, char** argv) {
  MakeImageSpec setup;
  std::string output;
  bool have_model = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need_value = [&]() {
      if (value == nullptr) return false;
      ++i;
      return true;
    };
    unsigned long n = 0;
    if (arg == "--no-soft-id") {
      setup.no_soft_id = true;
      continue;
    }
    if (arg != "--model" && arg != "--hex-id" && arg != "--header" && arg != "--size" &&
        arg != "--version" && arg != "--soft-id" && arg != "--seed" && arg != "--corrupt" &&
        arg != "-o")
      return usage_error("unknown option '" + arg + "'");
    if (!need_value()) return usage_error("option " + arg + " needs a value");
    if (arg == "--model") {
      int code = fwimage_model_code(value);
      if (code < 0) return usage_error(std::string("unknown model '") + value + "'");
      if (have_model) return usage_error("give one of --model and --hex-id, once");
      setup.hex_id = code;
      have_model = true;
    } else if (arg == "--hex-id") {
      if (!parse_number(value, 16, 255, &n))
        return usage_error(std::string("--hex-id wants a hex byte 00-FF, not '") + value + "'");
      if (have_model) return usage_error("give one of --model and --hex-id, once");
      setup.hex_id = static_cast<int>(n);
      have_model = true;
    } else if (arg == "--header") {
      if (std::strcmp(value, "none") == 0)
        setup.header_row = HEADER_NONE;
      else if (parse_number(value, 10, 17, &n) && n >= 1)
        setup.header_row = static_cast<int>(n);
      else
        return usage_error(std::string("--header wants a row 1-17 or none, not '") + value + "'");
    } else if (arg == "--size") {
      if (!parse_number(value, 0, 0xFFFFFFFFul, &n) || n < 1024 || n > 589824)
        return usage_error(std::string("--size wants 1024 to 589824 bytes, not '") + value + "'");
      setup.size = static_cast<uint32_t>(n);
    } else if (arg == "--version") {
      setup.version = value;
      if (setup.version.size() != 4) return usage_error("--version wants exactly 4 characters");
    } else if (arg == "--soft-id") {
      if (!parse_number(value, 16, 255, &n))
        return usage_error(std::string("--soft-id wants a hex byte 00-FF, not '") + value + "'");
      setup.soft_id = static_cast<int>(n);
    } else if (arg == "--seed") {
      if (!parse_number(value, 0, 0xFFFFFFFFul, &n))
        return usage_error(std::string("--seed wants a number, not '") + value + "'");
      setup.seed = static_cast<uint32_t>(n);
    } else if (arg == "--corrupt") {
      if (!parse_number(value, 0, 0xFFFFFFFFul, &n))
        return usage_error(std::string("--corrupt wants an offset, not '") + value + "'");
      setup.corrupt.push_back(static_cast<uint32_t>(n));
    } else {
      output = value;
    }
  }
  if (!have_model) return usage_error("make needs --model NAME or --hex-id HH");
  if (output.empty()) return usage_error("make needs -o FILE");
  std::vector<uint8_t> image;
  std::string error;
  if (!make_image(setup, &image, &error)) return usage_error(error);
  FILE* f = std::fopen(output.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "fwimage: cannot create %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  if (std::fclose(f) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "fwimage: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int fwimage_main(int argc, char** argv) {
  if (argc < 2) {
    print_help(stderr);
    return kExitUsage;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    print_help(stdout);
    return 0;
  }
  if (command == "make") return run_make(argc, argv);
  if (command == "info") return fwimage_info_main(argc, argv);
  return usage_error("unknown command '" + command + "'");
}
