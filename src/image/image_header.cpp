// The image header: download header, diag table offset, hex ID, SOFT ID, the inquiry file
// and the header dump.
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "image/image.h"
#include "run/run.h"

struct ImageInfo ImageInfo;
struct ExpectedIdentity ExpectedIdentity;

namespace {

constexpr uint32_t NO_HEADER_DIAG_TABLE = 131067;  // 0x1FFFB
constexpr int INQUIRY_LINE_MAX = 127;

// Rows are numbered from 1, as the table is.
bool header_is_row(int row) {
  return std::memcmp(ImageInfo.header, DownloadHeaderTable[row - 1], 24) == 0;
}

// A file byte shown as a character: anything but printable ASCII becomes '?', so that the
// file cannot send control sequences to the terminal.
char shown(uint8_t byte) { return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?'; }

// Appends "%02X " for each byte.
void append_hex_bytes(char* line, size_t room, const uint8_t* bytes, int count) {
  size_t used = std::strlen(line);
  for (int i = 0; i < count && used + 4 < room; ++i) {
    std::snprintf(line + used, room - used, "%02X ", bytes[i]);
    used += 3;
  }
}

// The last 16 bytes of the image, from the in-memory file whichever part is in view.
void last_sixteen_bytes(uint8_t out[16]) {
  for (uint32_t i = 0; i < 16; ++i) out[i] = image_file_byte(ImageBuffer.size - 16 + i);
}

// One line as DOS text mode reads it: CR LF is one newline, Ctrl-Z ends the file.
int read_text_line(FILE* file, char* line, int room) {
  int used = 0;
  while (used < room - 1) {
    int c = std::fgetc(file);
    if (c == EOF || c == 0x1A) break;
    if (c == '\r') {
      int next = std::fgetc(file);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, file);
      }
    }
    line[used++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[used] = '\0';
  return used;
}

}  // namespace

// The identity -I expects: the first line's text after its opening quote, at most 48.
int read_inquiry_file() {
  FILE* file = platform_open_regular(RunOptions.inquiry_file);
  if (file == nullptr) {
    plain_out("Cannot Open Inquiry File \"%s\"!", RunOptions.inquiry_file);
    return 255;
  }
  char line[INQUIRY_LINE_MAX + 1];
  read_text_line(file, line, sizeof line);
  std::fclose(file);
  if (line[0] != '"') {
    plain_out("Inquiry File Format Error. Not started by \"\n");
    return 255;
  }
  int length = 0;
  for (const char* p = line + 1; *p != '\0' && *p != '\n' && *p != '"' && length < 48; ++p)
    ExpectedIdentity.text[length++] = *p;
  ExpectedIdentity.text[length] = '\0';
  ExpectedIdentity.length = static_cast<int16_t>(length);
  return 0;
}

// The -D dump: every file byte shown as a character or hex, never as a control.
void show_image_header() {
  const uint8_t* data = ImageBuffer.data;
  const uint32_t d = ImageInfo.diag_table_offset;
  char line[128];

  std::memcpy(line, "ID Code = ", 10);
  for (int i = 0; i < 28; ++i) line[10 + i] = shown(ImageInfo.header[i]);
  line[38] = '\0';
  plain_out("%s\n", line);

  plain_out("ROM Code Length = %02X%02X%02X%02X\n", ImageInfo.header[28], ImageInfo.header[29],
            ImageInfo.header[30], ImageInfo.header[31]);

  std::strcpy(line, "START ROM  = ");
  append_hex_bytes(line, sizeof line, data + 32, 16);
  plain_out("%s\n", line);

  plain_out("DIAG TABLE = %04X\n", static_cast<unsigned>(d & 0xFFFF));
  // D is at most 131,067, so D+31 lies inside the block.
  line[0] = '\0';
  append_hex_bytes(line, sizeof line, data + d, 16);
  plain_out("%s\n", line);
  line[0] = '\0';
  append_hex_bytes(line, sizeof line, data + d + 16, 16);
  plain_out("%s\n", line);

  uint8_t last[16];
  last_sixteen_bytes(last);
  std::strcpy(line, "END ROM    = ");
  append_hex_bytes(line, sizeof line, last, 16);
  plain_out("%s\n", line);
}

// Reads the file and finds its diag table, hex ID and SOFT ID place.
int read_image_header() {
  std::memset(&ImageInfo, 0, sizeof ImageInfo);
  std::memset(&ExpectedIdentity, 0, sizeof ExpectedIdentity);
  if (read_image() != 0) return 255;
  std::memcpy(ImageInfo.header, ImageBuffer.data, 32);
  ImageInfo.header[32] = 0;

  uint32_t d = 160;
  bool test_capability = false;
  if (header_is_row(1) || header_is_row(3) || header_is_row(5) || header_is_row(6)) {
    d = 144;
  } else if (header_is_row(8)) {
    d = 96;
    test_capability = true;
  } else if (header_is_row(9) || header_is_row(10) || header_is_row(11)) {
    d = 149;
  } else if (header_is_row(12) || header_is_row(13) || header_is_row(14)) {
    d = 197;
  } else if (header_is_row(15)) {
    d = 16409;
  } else if (header_is_row(16)) {
    d = 24610;
  } else if (header_is_row(17)) {
    d = 42;
  } else if (ImageInfo.header[0] == 0xFF) {
    d = NO_HEADER_DIAG_TABLE;
    test_capability = true;
    std::memcpy(ImageInfo.header, DownloadHeaderTable[13], 24);
    std::memcpy(ImageInfo.header + 24, "1.00", 4);
    ImageInfo.header[28] = 0;
  }
  ImageInfo.diag_table_offset = d;
  ImageInfo.hex_id = ImageBuffer.data[d + 1];

  if (RunOptions.inquiry_check) {
    if (read_inquiry_file() != 0) return 255;
  } else {
    ExpectedIdentity.length = 28;
  }

  const uint16_t hex = ImageInfo.hex_id;
  ImageInfo.soft_id_supported =
      (test_capability && ImageBuffer.data[d + 47] == 3) || hex == 0x8D || hex == 0x8E;
  ImageInfo.soft_id_address = hex == 0x8D ? 175 : hex == 0x8E ? 131037 : 110;

  if (RunOptions.soft_id_option) {
    if (!ImageInfo.soft_id_supported) {
      plain_out("/P: This F/W file doesn't supprot SOFT ID function.");
      return 255;
    }
    switch (RunOptions.soft_id_letter) {
      case '+':
      case '0':
        ImageInfo.soft_id_value = 0xFF;
        break;
      case '-':
        ImageInfo.soft_id_value = 0xFC;
        break;
      case 'M':
        ImageInfo.soft_id_value = 0x3F;
        break;
      case 'S':
        ImageInfo.soft_id_value = 0x3C;
        break;
      default:
        plain_out("/P: paramaeter error\n");
        show_usage();
        return 255;
    }
    set_image_file_byte(ImageInfo.soft_id_address + 32, ImageInfo.soft_id_value);
  }

  if (RunOptions.detail_display && hex != 0x8E) show_image_header();
  return 0;
}
