// fwimage's command line: make and inspect firmware image files.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fwimage.h"
#include "fwimage_make.h"
#include "image/image.h"

#ifndef FWDL_VERSION
#define FWDL_VERSION "unknown"
#endif

void fwimage_print_help(FILE* to) {
  std::fputs(
      "Usage: fwimage make [options] -o FILE\n"
      "       fwimage info [--json] FILE...\n"
      "       fwimage models\n"
      "       fwimage --help | --version\n"
      "\n"
      "make: builds a firmware image with correct checksums.\n"
      "  --model NAME     model name, e.g. QV-6210, LM-310, HT-7810 (see models)\n"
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
      "  Numbers are decimal, or hex after 0x; HH is a hex byte. Values follow the\n"
      "  option as the next argument or after '=' (-oFILE for -o); -- ends the options.\n"
      "\n"
      "info: shows the header, model, checksum method and verdict of each file.\n"
      "  --json           one JSON line per file\n"
      "  fwdl's own size, read and checksum lines go to standard error.\n"
      "\n"
      "models: the model names --model takes, with model code and loader header row.\n"
      "\n"
      "Exit codes: 0 success/intact, 1 failure/damaged, 2 usage error.\n",
      to);
}

namespace {

// Base 0 means decimal, or hex after "0x": a leading zero is not taken as octal.
bool parse_number(const char* text, int base, unsigned long max, unsigned long* out) {
  // strtoul accepts a leading sign and negates modulo its range, so signs are refused before it
  // runs. On failure *out keeps its old value.
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  if (base == 0) {
    const bool hex_prefix = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    base = hex_prefix ? 16 : 10;
    if (hex_prefix) text += 2;
    // Checked again after the prefix: "0x" alone would otherwise read as 0, and "0x-5" would bring
    // the sign back.
    if (*text == '\0' || *text == '-' || *text == '+') return false;
  }
  char* end = nullptr;
  errno = 0;
  // Overflow shows in errno, which strtoul does not clear itself, hence the reset above. end
  // catches trailing text: "12k" stops at the k and is refused. With base 16 strtoul also takes a
  // 0x prefix, so --hex-id accepts 0C and 0x0C alike.
  unsigned long v = std::strtoul(text, &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Long-only options get codes above every character, so an unknown short option cannot
// be mistaken for one of them.
enum MakeOption {
  OPT_MODEL = 256,
  OPT_HEX_ID,
  OPT_HEADER,
  OPT_SIZE,
  OPT_VERSION,
  OPT_SOFT_ID,
  OPT_NO_SOFT_ID,
  OPT_SEED,
  OPT_CORRUPT,
  OPT_HELP,
};

// flag is null in each row, so getopt_long returns the last column; fwimage_option_error searches
// by that same value to name the option. The row of nulls ends the table for both.
const option kMakeOptions[] = {
    {"model", required_argument, nullptr, OPT_MODEL},
    {"hex-id", required_argument, nullptr, OPT_HEX_ID},
    {"header", required_argument, nullptr, OPT_HEADER},
    {"size", required_argument, nullptr, OPT_SIZE},
    {"version", required_argument, nullptr, OPT_VERSION},
    {"soft-id", required_argument, nullptr, OPT_SOFT_ID},
    {"no-soft-id", no_argument, nullptr, OPT_NO_SOFT_ID},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"corrupt", required_argument, nullptr, OPT_CORRUPT},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

std::string quoted(const char* value) { return "'" + fwimage_shown(value) + "'"; }

// argv[0] is "make".
int run_make(int argc, char** argv) {
  // Each value is checked as it is met, so the first bad one ends the run. Rules that join several
  // options wait until the loop is over, because the options may come in any order. The output
  // file is opened last, so a usage error leaves an existing file as it was.
  MakeImageSpec setup;
  std::string output;
  bool have_model = false;
  optind = 0;  // glibc: start afresh, also when called again in one process
  int c;
  // "-": operands come back in order as 1, whatever POSIXLY_CORRECT says; ":": no messages
  // of getopt's own, a missing value is ':'.
  while ((c = getopt_long(argc, argv, "-:o:", kMakeOptions, nullptr)) != -1) {
    unsigned long n = 0;
    const char* value = optarg;
    switch (c) {
      case OPT_MODEL: {
        int code = fwimage_model_code(value);
        if (code < 0)
          return fwimage_usage_error("unknown model " + quoted(value) + " (fwimage models)");
        // have_model is shared with --hex-id, so giving both, or either one twice, is refused
        // instead of letting the last win.
        if (have_model) return fwimage_usage_error("give one of --model and --hex-id, once");
        setup.hex_id = code;
        have_model = true;
        break;
      }
      case OPT_HEX_ID:
        if (!parse_number(value, 16, 255, &n))
          return fwimage_usage_error("--hex-id wants a hex byte 00-FF, not " + quoted(value));
        if (have_model) return fwimage_usage_error("give one of --model and --hex-id, once");
        setup.hex_id = static_cast<int>(n);
        have_model = true;
        break;
      case OPT_HEADER:
        // parse_number bounds only the top, so 0 is turned away by the extra n >= 1. Base 10 makes
        // 0x10 an error here.
        if (std::strcmp(value, "none") == 0)
          setup.header_row = HEADER_NONE;
        else if (parse_number(value, 10, 17, &n) && n >= 1)
          setup.header_row = static_cast<int>(n);
        else
          return fwimage_usage_error("--header wants a row 1-17 or none, not " + quoted(value));
        break;
      case OPT_SIZE:
        // The wide limit lets an over-large size through to the more exact messages below: 600000
        // parses and then gets "too big". make_image checks the gap at 294913-295935 and the
        // layout's minimum.
        if (!parse_number(value, 0, 0xFFFFFFFFul, &n))
          return fwimage_usage_error("--size wants 1024 to 589824 bytes, not " + quoted(value));
        // fwdl reads a file in records of 1,024 bytes and needs one whole record.
        if (n < 1024)
          return fwimage_usage_error("--size " + std::to_string(n) +
                                     " is too small: at least 1024 bytes");
        if (n > IMAGE_MAX_SIZE)
          return fwimage_usage_error("--size " + std::to_string(n) +
                                     " is too big: at most 589824 bytes");
        setup.size = static_cast<uint32_t>(n);
        break;
      case OPT_VERSION:
        setup.version = value;
        // This counts bytes: an accented letter in UTF-8 already takes two of the four.
        if (setup.version.size() != 4)
          return fwimage_usage_error("--version wants exactly 4 characters");
        break;
      case OPT_SOFT_ID:
        if (!parse_number(value, 16, 255, &n))
          return fwimage_usage_error("--soft-id wants a hex byte 00-FF, not " + quoted(value));
        setup.soft_id = static_cast<int>(n);
        break;
      case OPT_NO_SOFT_ID:
        // Affects the capability byte alone: make_image still writes a --soft-id value to its
        // place.
        setup.no_soft_id = true;
        break;
      case OPT_SEED:
        if (!parse_number(value, 0, 0xFFFFFFFFul, &n))
          return fwimage_usage_error("--seed wants a number, not " + quoted(value));
        setup.seed = static_cast<uint32_t>(n);
        break;
      case OPT_CORRUPT:
        if (!parse_number(value, 0, 0xFFFFFFFFul, &n))
          return fwimage_usage_error("--corrupt wants an offset, not " + quoted(value));
        // make_image compares the offset with the file size, since --size may still follow. The
        // same offset given twice inverts the byte twice, which restores it.
        setup.corrupt.push_back(static_cast<uint32_t>(n));
        break;
      case 'o':
        if (*value == '\0') return fwimage_usage_error("-o wants a file name");
        output = value;
        break;
      case OPT_HELP:
        fwimage_print_help(stdout);
        return 0;
      case 1:
        return fwimage_usage_error("make takes no operand " + quoted(value) +
                                   "; the output file follows -o");
      default:
        return fwimage_usage_error(fwimage_option_error(c, argv, kMakeOptions));
    }
  }
  // Operands in front of "--" came back as 1 above; those after it end the loop and are left from
  // optind on.
  if (optind < argc)
    return fwimage_usage_error("make takes no operand " + quoted(argv[optind]) +
                               "; the output file follows -o");
  if (!have_model) return fwimage_usage_error("make needs --model NAME or --hex-id HH");
  if (output.empty()) return fwimage_usage_error("make needs -o FILE");
  std::vector<uint8_t> image;
  std::string error;
  if (!make_image(setup, &image, &error)) return fwimage_usage_error(error);
  const std::string shown = fwimage_shown(output.c_str());
  // The file is opened by its raw name; shown is for the messages. It is built before fopen so
  // that no other work comes between a failure and the reading of errno.
  FILE* f = std::fopen(output.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "fwimage: cannot create %s: %s\n", shown.c_str(), std::strerror(errno));
    return 1;
  }
  bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  // fclose writes out what is still buffered, so a full disk may not show up until here. It runs
  // after a short fwrite as well, to release the file.
  if (std::fclose(f) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "fwimage: cannot write %s\n", shown.c_str());
    return 1;
  }
  return 0;
}

// One line per name: name, model code, the loader's download header row and its text.
int run_models(int argc, char** argv) {
  if (argc > 1) return fwimage_usage_error("models takes no argument, not " + quoted(argv[1]));
  for (const NamedModel& m : fwimage_named_models()) {
    const int row = fwimage_default_header_row(m.code);
    std::printf("%-10s %02X  row %-2d  \"%s\"\n", m.name, m.code, row,
                DownloadHeaderTable[row - 1]);
  }
  std::fflush(stdout);
  return 0;
}

// Length of the UTF-8 sequence at text (1-4), 0 when it is broken or encodes a C1 control.
size_t utf8_length(const unsigned char* text) {
  const unsigned char lead = text[0];
  // Leads 80-BF are continuation bytes and C0-C1 could only start overlong forms, so both give 0.
  // F5 and above pass the E0 test and are reset on the next line.
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead >= 0xF5) length = 0;
  // The terminating zero is no continuation byte, so a sequence cut off by the end of the string
  // stops here without reading past it.
  for (size_t i = 1; i < length; ++i)
    if ((text[i] & 0xC0) != 0x80) return 0;
  // Some terminals obey C1 controls: C2 9B (U+009B) acts like ESC [.
  if (length == 2 && lead == 0xC2 && text[1] < 0xA0) return 0;   // U+0080-U+009F
  if (length == 3 && lead == 0xE0 && text[1] < 0xA0) return 0;   // overlong
  if (length == 3 && lead == 0xED && text[1] >= 0xA0) return 0;  // surrogates
  if (length == 4 && lead == 0xF0 && text[1] < 0x90) return 0;   // overlong
  if (length == 4 && lead == 0xF4 && text[1] >= 0x90) return 0;  // past U+10FFFF
  return length;
}

}  // namespace

int fwimage_usage_error(const std::string& message) {
  // The message is printed as it stands, so callers pass user text through quoted or fwimage_shown
  // first.
  std::fprintf(stderr, "fwimage: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'fwimage --help'.\n");
  return FWIMAGE_EXIT_USAGE;
}

std::string fwimage_shown(const char* text) {
  std::string shown;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; bytes[i] != '\0';) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {
      shown += static_cast<char>(bytes[i++]);
      continue;
    }
    const size_t length = bytes[i] >= 0x80 ? utf8_length(bytes + i) : 0;
    if (length > 0) {
      shown.append(text + i, length);
      i += length;
      continue;
    }
    char escaped[8];
    // One byte is consumed, so the text after a broken sequence is kept: C3 28 becomes \xC3(. A
    // backslash in the name itself is not doubled, so the result is for reading, not for turning
    // back into a name.
    std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i++]);
    shown += escaped;
  }
  return shown;
}

std::string fwimage_option_error(int result, char** argv, const option* longopts) {
  auto long_name = [&](int val) -> const option* {
    for (const option* o = longopts; o->name != nullptr; ++o)
      if (o->flag == nullptr && o->val == val) return o;
    return nullptr;
  };
  const char short_name[] = {'-', static_cast<char>(optopt), '\0'};
  // optopt holds the code of the option that lacks its value: a trailing --size finds its row by
  // OPT_SIZE, while a trailing -o has no row and is shown as the letter.
  if (result == ':') {
    const option* o = long_name(optopt);
    return "option " + (o != nullptr ? std::string("--") + o->name : fwimage_shown(short_name)) +
           " needs a value";
  }
  // getopt_long leaves 0 in optopt for an unknown or ambiguous long option. Otherwise it holds the
  // code of a long option given an unwanted value, as in --no-soft-id=1, or an unknown short
  // letter.
  if (optopt != 0) {
    if (const option* o = long_name(optopt))
      return std::string("option --") + o->name + " takes no value";
    return "unknown option " + quoted(short_name);
  }
  // An unknown or ambiguous long option: getopt_long has stepped past it.
  const char* text = optind > 0 ? argv[optind - 1] : "";
  std::string name = std::strncmp(text, "--", 2) == 0 ? text + 2 : text;
  name = name.substr(0, name.find('='));
  std::string matches;
  int count = 0;
  // Repeats getopt_long's prefix match to list the candidates: "--he=3" becomes "he" and gives
  // --hex-id --header --help. An empty name, as from "--=3", would match every row and is kept
  // out.
  for (const option* o = longopts; o->name != nullptr && !name.empty(); ++o) {
    if (std::strncmp(o->name, name.c_str(), name.size()) != 0) continue;
    matches += std::string(" --") + o->name;
    ++count;
  }
  if (count > 1) return "option " + quoted(text) + " is ambiguous:" + matches;
  return "unknown option " + quoted(text);
}

int fwimage_main(int argc, char** argv) {
  if (argc < 2) {
    fwimage_print_help(stderr);
    return FWIMAGE_EXIT_USAGE;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fwimage_print_help(stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("atapi-fwdl %s\n", FWDL_VERSION);
    std::fflush(stdout);
    return 0;
  }
  // getopt_long skips element 0, so run_make gets the command name there. fwimage_info_main makes
  // that shift itself and takes the full arguments.
  if (command == "make") return run_make(argc - 1, argv + 1);
  if (command == "info") return fwimage_info_main(argc, argv);
  if (command == "models") return run_models(argc - 1, argv + 1);
  if (command[0] == '-') return fwimage_usage_error("unknown option " + quoted(argv[1]));
  return fwimage_usage_error("unknown command " + quoted(argv[1]));
}
