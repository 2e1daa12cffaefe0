// The 80x25 text screen behind the BIOS video services and the DOS console output.
#include "platform/screen.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/cp437.h"
#include "platform/platform.h"
#include "platform/port_bus.h"
#include "platform/recording.h"
#include "platform/terminal.h"
#include "platform/text.h"

namespace {

// Light grey on black, the usual text mode attribute.
constexpr uint8_t kBlankAttribute = 0x07;
// The cursor shape a text mode set leaves: scan lines 6-7.
constexpr uint8_t kDefaultCursorStart = 0x06;
constexpr uint8_t kDefaultCursorEnd = 0x07;

// column and row always name a real cell (0-79 and 0-24), because the cells are indexed with them
// unchecked. Code that moves the cursor must wrap or clamp it.
struct ScreenModel {
  ScreenCell cells[SCREEN_ROWS][SCREEN_COLUMNS];
  int column;
  int row;
  uint8_t cursor_start;
  uint8_t cursor_end;
  // False until the first mode set; decides whether console_write goes to the standard streams or
  // into the cells.
  bool active;
  // Grows with each change and is never set back, so a reader such as the recording can compare it
  // with the value it saw last.
  uint64_t generation;
};

ScreenModel g_screen;

void clear_cells() {
  for (auto& row : g_screen.cells)
    for (auto& cell : row) cell = ScreenCell{' ', kBlankAttribute};
}

// Leaves active alone; bios_set_mode and screen_reset set it themselves, to opposite values.
void blank_model() {
  clear_cells();
  g_screen.column = 0;
  g_screen.row = 0;
  g_screen.cursor_start = kDefaultCursorStart;
  g_screen.cursor_end = kDefaultCursorEnd;
  ++g_screen.generation;
}

// Runs during static initialisation, so the cells hold blanks with a visible attribute, not zeros,
// before any mode set.
struct ScreenInit {
  ScreenInit() { blank_model(); }
} g_screen_init;

void scroll_up() {
  // Source and destination overlap, hence memmove: rows 1-24 move to 0-23. The freed bottom row
  // gets the default attribute, whatever colours it had.
  std::memmove(&g_screen.cells[0], &g_screen.cells[1],
               sizeof(g_screen.cells[0]) * (SCREEN_ROWS - 1));
  for (auto& cell : g_screen.cells[SCREEN_ROWS - 1]) cell = ScreenCell{' ', kBlankAttribute};
}

// Moves down only; the callers set the column to 0 themselves.
void line_feed() {
  if (g_screen.row == SCREEN_ROWS - 1)
    scroll_up();
  else
    ++g_screen.row;
}

// Teletype output of one glyph: the cell keeps its attribute, the cursor wraps at once.
void put_glyph(uint8_t byte) {
  g_screen.cells[g_screen.row][g_screen.column].character = byte;
  // A glyph in column 79 moves the cursor to column 0 of the next row, so one written in the
  // bottom right cell scrolls the screen.
  if (++g_screen.column == SCREEN_COLUMNS) {
    g_screen.column = 0;
    line_feed();
  }
}

// Does not raise the generation; console_write does that once for the whole string.
void console_byte(uint8_t byte) {
  switch (byte) {
    case '\n':
      // A line feed also returns the carriage, so text with bare '\n' starts each line at the left
      // edge.
      g_screen.column = 0;
      line_feed();
      break;
    case '\r':
      g_screen.column = 0;
      break;
    case '\b':
      // Moves left without erasing, and stops at the left edge instead of going back to the row
      // above.
      if (g_screen.column > 0) --g_screen.column;
      break;
    // From column 10 this writes six blanks, and from column 8 a full eight, because the loop
    // writes before it tests. At the right edge the wrap to column 0 ends it.
    case '\t':
      // The DOS console expands a tab into blanks up to the next multiple of 8.
      do put_glyph(' ');
      while (g_screen.column % 8 != 0);
      break;
    case '\a':
      break;
    default:
      put_glyph(byte);
  }
}

// Trailing blanks and zero cells are cut off whatever their attribute, so a coloured but empty end
// of a row is lost; zero cells further left are kept.
std::string row_text(int row, bool utf8) {
  int end = SCREEN_COLUMNS;
  while (end > 0) {
    uint8_t c = g_screen.cells[row][end - 1].character;
    if (c != ' ' && c != 0) break;
    --end;
  }
  std::string text;
  for (int column = 0; column < end; ++column) {
    uint8_t c = g_screen.cells[row][column].character;
    if (utf8)
      cp437_append_utf8(&text, c);
    else
      text.push_back(static_cast<char>(c));
  }
  return text;
}

}  // namespace

// ---- BIOS video ----

void bios_set_mode(uint8_t /*mode*/) {
  // Comes before active is set, so a message the start prints through console_write still goes to
  // the standard streams.
  port_bus_start_deferred();
  // Modes 2 and 3 are both 80x25 text; the model shows every mode as mode 3.
  blank_model();
  g_screen.active = true;
  // Called last, when the model is already blank and active.
  renderer_on_mode_set();
}

void bios_set_cursor_shape(uint8_t start_line, uint8_t end_line) {
  g_screen.cursor_start = start_line;
  g_screen.cursor_end = end_line;
  ++g_screen.generation;
}

void bios_set_cursor_position(uint8_t column, uint8_t row) {
  // Clamped to the screen: column 200 becomes 79. The arguments are unsigned, so only the upper
  // bound needs a check.
  g_screen.column = column < SCREEN_COLUMNS ? column : SCREEN_COLUMNS - 1;
  g_screen.row = row < SCREEN_ROWS ? row : SCREEN_ROWS - 1;
  ++g_screen.generation;
}

// All four pointers must be valid, unlike those of screen_cursor.
void bios_get_cursor(uint8_t* column, uint8_t* row, uint8_t* start_line, uint8_t* end_line) {
  *column = static_cast<uint8_t>(g_screen.column);
  *row = static_cast<uint8_t>(g_screen.row);
  *start_line = g_screen.cursor_start;
  *end_line = g_screen.cursor_end;
}

// The cursor stays where it is, and control codes are stored as characters, not acted on.
void bios_write_char_attr(uint8_t character, uint8_t attribute) {
  g_screen.cells[g_screen.row][g_screen.column] = ScreenCell{character, attribute};
  ++g_screen.generation;
}

// ---- DOS console output ----

void console_write(ConsoleStream stream, const char* bytes, size_t length) {
  // Returns before the generation is raised, so an empty write does not count as a change.
  if (length == 0) return;
  if (!g_screen.active) {
    // The messages quote file names and the drive's bytes: none may act on the terminal.
    const std::string shown = printable_text(std::string_view(bytes, length));
    recording_plain(shown.data(), shown.size());
    // Keep the order of the two streams as the lines were written.
    if (stream == CONSOLE_STDERR) {
      std::fflush(stdout);
      std::fwrite(shown.data(), 1, shown.size(), stderr);
      std::fflush(stderr);
    } else {
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      std::fflush(stdout);
    }
    return;
  }
  for (size_t i = 0; i < length; ++i) console_byte(static_cast<uint8_t>(bytes[i]));
  ++g_screen.generation;
}

void screen_put_text(int column, int row, uint8_t attribute, const char* text) {
  // A bad row or a negative start column draws nothing at all; text that runs past the right edge
  // is cut off, not wrapped. The cursor does not move.
  if (row < 0 || row >= SCREEN_ROWS || column < 0) return;
  for (; *text != '\0' && column < SCREEN_COLUMNS; ++text, ++column)
    g_screen.cells[row][column] = ScreenCell{static_cast<uint8_t>(*text), attribute};
  ++g_screen.generation;
}

// ---- Read access ----

ScreenCell screen_cell(int column, int row) {
  // Coordinates off the screen read as a blank cell, so callers need no bounds check.
  if (column < 0 || column >= SCREEN_COLUMNS || row < 0 || row >= SCREEN_ROWS)
    return ScreenCell{' ', kBlankAttribute};
  return g_screen.cells[row][column];
}

// The cell bytes as stored, one for each column; screen_row_text gives the same row as UTF-8.
std::string screen_row_bytes(int row) {
  if (row < 0 || row >= SCREEN_ROWS) return {};
  return row_text(row, false);
}

std::string screen_row_text(int row) {
  if (row < 0 || row >= SCREEN_ROWS) return {};
  return row_text(row, true);
}

void screen_cursor(int* column, int* row, bool* visible) {
  if (column) *column = g_screen.column;
  if (row) *row = g_screen.row;
  // Bit 5 of the start line hides the cursor, as in the BIOS cursor shape call.
  if (visible) *visible = (g_screen.cursor_start & 0x20) == 0;
}

bool screen_active() { return g_screen.active; }

// Three parts separated by "--": the rows as trimmed text, one hex digit for each cell's
// foreground colour, and the cursor. Attribute 0x1F shows as F; the background is left out.
std::string screen_dump() {
  static const char kHex[] = "0123456789ABCDEF";
  std::string dump;
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    dump += row_text(row, true);
    dump += '\n';
  }
  dump += "--\n";
  for (const auto& row : g_screen.cells) {
    for (const auto& cell : row) dump += kHex[cell.attribute & 0x0F];
    dump += '\n';
  }
  dump += "--\n";
  char line[64];
  std::snprintf(line, sizeof line, "cursor %d %d %s\n", g_screen.column, g_screen.row,
                (g_screen.cursor_start & 0x20) ? "hidden" : "visible");
  dump += line;
  return dump;
}

// Afterwards console_write goes to the standard streams again, until the next mode set.
void screen_reset() {
  blank_model();
  g_screen.active = false;
}

uint64_t screen_generation() { return g_screen.generation; }
