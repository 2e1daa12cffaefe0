// Colour text at fixed positions, plain output, the cursor and the marquee.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "platform/platform.h"

const char STATUS_BLANK[] = "                                                     ";
static_assert(sizeof(STATUS_BLANK) == 54, "STATUS_BLANK is 53 spaces");

struct CursorMark CursorMark = {0, 0};
struct CursorShape CursorShape = {0, 0};

namespace {

// Large enough for every plain output of the tool (usage lines, header dumps, messages with
// a file name); longer texts are cut, never overrun.
constexpr size_t kPlainBufferSize = 4096;

// Cut at the buffer, never overrun.
__attribute__((format(printf, 2, 0))) void plain_write(ConsoleStream stream, const char* format,
                                                       va_list args) {
  char buffer[kPlainBufferSize];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n <= 0) return;
  size_t length =
      static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
  console_write(stream, buffer, length);
}

}  // namespace

// Moves the cursor and the mark: the waits return here.
void goto_xy(uint16_t column, uint16_t row) {
  CursorMark.column = static_cast<uint8_t>(column);
  CursorMark.row = static_cast<uint8_t>(row);
  set_cursor(CursorMark.column, CursorMark.row);
}

// Every writer of the result area starts here.
void return_to_mark() { set_cursor(CursorMark.column, CursorMark.row); }

// Moves the cursor only; the mark stays.
void set_cursor(uint16_t column, uint16_t row) {
  bios_set_cursor_position(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
}

// The position and the shape, as the BIOS keeps them.
void get_cursor(uint16_t* column, uint16_t* row, uint16_t* start_line, uint16_t* end_line) {
  uint8_t c, r, s, e;
  bios_get_cursor(&c, &r, &s, &e);
  *column = c;
  *row = r;
  *start_line = s;
  *end_line = e;
}

// Start line 0x20 switches the cursor off.
void hide_cursor() { bios_set_cursor_shape(0x20, 0x00); }

// The shape the program found, at its end.
void restore_cursor_shape(uint16_t start_line, uint16_t end_line) {
  bios_set_cursor_shape(static_cast<uint8_t>(start_line & 0x1F),
                        static_cast<uint8_t>(end_line & 0x1F));
}

// Two mode sets clear the screen and its colours.
void reset_text_mode() {
  bios_set_mode(0x02);
  bios_set_mode(0x03);
}

// Stays on the row: a move past either edge is dropped.
void advance_cursor(int16_t n) {
  uint16_t column, row, start_line, end_line;
  get_cursor(&column, &row, &start_line, &end_line);
  int moved = column + n;
  if (moved >= 0 && moved < SCREEN_COLUMNS) column = static_cast<uint16_t>(moved);
  set_cursor(column, row);
}

// Bytes below 32 (the newline) go out as plain output, the rest in colour at the cursor.
int show_text(uint8_t attribute, const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n <= 0) return 0;
  size_t length =
      static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<signed char>(buffer[i]) < 32) {
      console_write(CONSOLE_STDOUT, &buffer[i], 1);
    } else {
      bios_write_char_attr(static_cast<uint8_t>(buffer[i]), attribute);
      advance_cursor(1);
    }
  }
  return 0;
}

// One turn per call; the turn stays in the text for the next wait.
void show_marquee(char* text) {
  size_t n = std::strlen(text);
  if (n == 0) return;
  char first = text[0];
  std::memmove(text, text + 1, n - 1);
  text[n - 1] = first;
  char copy[256];
  size_t shown = n < 46 ? n : 46;
  std::memcpy(copy, text, shown);
  copy[shown] = '\0';
  console_write(CONSOLE_STDOUT, copy, shown);
}

// At the cursor, in the colour already there.
void plain_out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  plain_write(CONSOLE_STDOUT, format, args);
  va_end(args);
}

// Standard error: the image check's messages.
void plain_err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  plain_write(CONSOLE_STDERR, format, args);
  va_end(args);
}
