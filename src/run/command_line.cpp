// The command line: the program's name and form, the interface, the firmware file and the
// option letters.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "atapi/atapi.h"
#include "console/console.h"
#include "image/image.h"
#include "run/run.h"

constexpr struct RunOptions RunOptionsAtStart = {
    .program_name = {0},
    .named_form = 0,
    .interface = 0,
    .split_send = 0,
    .write_count_check = 0,
    .write_count_max = 0,
    .detail_display = 0,
    .emergency = 0,
    .inquiry_check = 0,
    .inquiry_file = {0},
    .other_drive_prompt = 0,
    .no_checksum = 0,
    .soft_id_option = 0,
    .soft_id_letter = 0,
    .skip_confirm = 0,
    .test_mode = 0,
    .test_runs = 0,
    .run_number = 1,
    .write_method = 0,
    .option_error = 0,
};
struct RunOptions RunOptions = RunOptionsAtStart;

namespace {

// Like the C library's decimal conversion, but without its undefined overflow: blanks and
// tabs, an optional sign, digits up to the first non-digit. *overflow (when given) tells
// whether the value left the range of 16 bits.
uint16_t read_number(const char* text, bool* overflow = nullptr) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  bool big = false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    if (value > 0xFFFF) {
      big = true;
      value &= 0xFFFF;
    }
  }
  if (overflow) *overflow = big;
  return static_cast<uint16_t>(negative ? 0u - value : value);
}

// The named form takes "-PM" as well as "-pm".
bool equal_ignoring_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  }
  return *a == *b;
}

}  // namespace

namespace {

// The program's file name without directory and extension, at most 8 characters.
void program_name_of(const char* argv0, char (&out)[9]) {
  const char* name = argv0 ? argv0 : "";
  const char* slash = std::strrchr(name, '/');
  if (slash) name = slash + 1;
  size_t length = std::strlen(name);
  const char* dot = std::strrchr(name, '.');
  if (dot && dot != name) length = static_cast<size_t>(dot - name);
  if (length > 8) length = 8;
  std::memcpy(out, name, length);
  out[length] = '\0';
}

// A program name that begins with "xdl", in any case, reads the named form.
bool is_named_form(const char* program_name) {
  return std::strlen(program_name) >= 3 &&
         std::toupper(static_cast<unsigned char>(program_name[0])) == 'X' &&
         std::toupper(static_cast<unsigned char>(program_name[1])) == 'D' &&
         std::toupper(static_cast<unsigned char>(program_name[2])) == 'L';
}

// The interface an interface word names in the form, -1 when none.
int interface_of_word(bool named_form, const char* word) {
  if (named_form) {
    static const char* const kWords[4] = {"-pm", "-ps", "-sm", "-ss"};
    for (int i = 0; i < 4; ++i) {
      if (equal_ignoring_case(word, kWords[i])) return i;
    }
    return -1;
  }
  // A value that needs more than 16 bits is refused rather than folded onto 0-3: a typo
  // must never pick a drive.
  bool overflow = false;
  const uint16_t value = read_number(word, &overflow);
  if (word[0] < '0' || word[0] > '3' || overflow || value > 3) return -1;
  return value;
}

}  // namespace

// The name shown in the banner and the usage, and the form it selects.
void set_program_name(const char* argv0) {
  program_name_of(argv0, RunOptions.program_name);
  RunOptions.named_form = is_named_form(RunOptions.program_name) ? 1 : 0;
}

// For the front end before the run: the interface the command line names, or -1.
int interface_named(int argc, char** argv) {
  if (argc < 3 || argv[1] == nullptr) return -1;
  char name[9];
  program_name_of(argv[0], name);
  return interface_of_word(is_named_form(name), argv[1]);
}

// The interface and the file: 255 with the usage or the message shown, nothing opened.
int parse_interface(int argc, char** argv) {
  set_program_name(argc > 0 ? argv[0] : "");
  const int found = argc < 3 ? -1 : interface_of_word(RunOptions.named_form != 0, argv[1]);
  if (found < 0) {
    show_usage();
    return 255;
  }
  RunOptions.interface = static_cast<uint16_t>(found);

  select_interface(RunOptions.interface);

  uint16_t column = 0, row = 0, start_line = 0, end_line = 0;
  get_cursor(&column, &row, &start_line, &end_line);
  CursorShape.start_line = static_cast<uint8_t>(start_line);
  CursorShape.end_line = static_cast<uint8_t>(end_line);

  ImageBuffer.file = platform_open_regular(argv[2]);
  if (!ImageBuffer.file) {
    plain_out("Cannot Open File \"%s\"!", argv[2]);
    return 255;
  }
  return 0;
}

// Unknown letters are skipped; -W shows its value and waits for a key.
void parse_options(int argc, char** argv) {
  for (int i = 3; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') continue;
    if (arg[1] == '\0') continue;
    const bool bare = arg[2] == '\0';
    switch (std::toupper(static_cast<unsigned char>(arg[1]))) {
      case 'B':
        RunOptions.split_send = 1;
        break;
      case 'C':
        RunOptions.write_count_check = 1;
        RunOptions.write_count_max = bare ? 10 : read_number(arg + 2);
        break;
      case 'D':
        RunOptions.detail_display = 1;
        break;
      case 'E':
        RunOptions.emergency = 1;
        break;
      case 'I': {
        // The whole path: cutting it would open another file than the one named.
        RunOptions.inquiry_check = 1;
        const size_t length = std::strlen(arg + 2);
        if (length >= sizeof RunOptions.inquiry_file) {
          RunOptions.inquiry_file[0] = '\0';
          RunOptions.option_error = 1;
          plain_out("/I: Inquiry file path too long ( max %u characters )\n",
                    static_cast<unsigned>(sizeof RunOptions.inquiry_file - 1));
        } else {
          std::memcpy(RunOptions.inquiry_file, arg + 2, length + 1);
        }
        break;
      }
      case 'L':
        RunOptions.other_drive_prompt = 1;
        break;
      case 'N':
        RunOptions.no_checksum = 1;
        break;
      case 'P':
        RunOptions.soft_id_option = 1;
        RunOptions.soft_id_letter =
            static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(arg[2])));
        break;
      case 'S':
        RunOptions.skip_confirm = 1;
        break;
      case 'T':
        RunOptions.test_mode = 1;
        RunOptions.test_runs = bare ? 65535 : read_number(arg + 2);
        break;
      case 'W':
        RunOptions.write_method = static_cast<int16_t>(read_number(arg + 2));
        plain_out("Write_Method=%d", RunOptions.write_method);
        wait_key();
        break;
      default:
        break;
    }
  }
}

// Printed for a command line without a valid interface word or without a file.
void show_usage() {
  const char* name = RunOptions.program_name;
  plain_out("F/W Download Utility for ATAPI Drive\n");
  plain_out("%s", name);
  plain_out(" Ver %s", RunOptions.named_form ? "01" : "4.00");
  plain_out("\n");
  plain_out(" Support Drive: CD  LM310-,  LM410-\n");
  plain_out("                DVD QV6210-, QV6510-, QV6410-\n");
  plain_out("                RW  HT7810,  HT7830\n");
  plain_out("\n");
  if (RunOptions.named_form) {
    plain_out(" Usage: %s <-interface> <F/W file name> \n", name);
    plain_out("        interface -pm: Primary   Device 0(Master)\n");
    plain_out("                  -ps: Primary   Device 1(Slave)\n");
    plain_out("                  -sm: Secondary Device 0(Master)\n");
    plain_out("                  -ss: Secondary Device 1(Slave)\n");
    plain_out(" Ex.  : %s -sm a.bin \n\n", name);
  } else {
    plain_out(" Usage: %s <0-3> <F/W file name> \n", name);
    plain_out("              0: Primary   Master  1: Primary   Slave\n");
    plain_out("              2: Secondary Master  3: Secondary Slave\n\n");
    plain_out(" Ex.  : %s 2 a.bin \n\n", name);
  }
  plain_out("\n");
  plain_out(" You can't use this program on \"Windows DOS Prompt\".\n");
  plain_out(" Please execute on Real-DOS mode.\n\n");
}
