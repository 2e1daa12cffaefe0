// The text screen model: BIOS video services, DOS console output, read access and the dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/platform.h"
#include "platform/screen.h"

namespace {

// Each test starts on a freshly set mode 3 screen, and the reset afterwards keeps an active screen
// from leaking into tests that expect the process streams.
class ScreenModel : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_reset();
    bios_set_mode(3);
  }
  void TearDown() override { screen_reset(); }
  static void write(const std::string& s) { console_write(CONSOLE_STDOUT, s.data(), s.size()); }
  static void expect_cursor(int column, int row) {
    int c, r;
    screen_cursor(&c, &r, nullptr);
    EXPECT_EQ(c, column);
    EXPECT_EQ(r, row);
  }
};

// Position, cell and cursor shape are all changed first, so that the second mode set has something
// to undo; a mode set that cleared only the cells would fail on the cursor checks.
TEST_F(ScreenModel, ModeSetClearsToGreyBlanksAndHomesTheCursor) {
  bios_set_cursor_position(10, 10);
  bios_write_char_attr('X', 0x0C);
  bios_set_cursor_shape(0x20, 0);
  bios_set_mode(3);
  EXPECT_EQ(screen_cell(10, 10).character, ' ');
  EXPECT_EQ(screen_cell(10, 10).attribute, 0x07);
  bool visible;
  int c, r;
  screen_cursor(&c, &r, &visible);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(visible);
}

// The BIOS write leaves the cursor where it was, unlike console output. A position past the edge
// is clipped to the last column and row, so (200, 99) becomes (79, 24) and the Z lands in the
// corner cell.
TEST_F(ScreenModel, WriteCharAttrDoesNotMoveAndPositionsAreClipped) {
  bios_set_cursor_position(5, 3);
  bios_write_char_attr('Q', 0x0E);
  expect_cursor(5, 3);
  EXPECT_EQ(screen_cell(5, 3).character, 'Q');
  EXPECT_EQ(screen_cell(5, 3).attribute, 0x0E);
  bios_set_cursor_position(200, 99);
  expect_cursor(79, 24);
  bios_write_char_attr('Z', 0x0F);
  EXPECT_EQ(screen_cell(79, 24).character, 'Z');
}

// 0x20 is bit five alone and hides the cursor; 0x06 has that bit clear, so the same call shows it
// again.
TEST_F(ScreenModel, CursorShapeBitFiveHides) {
  bool visible;
  bios_set_cursor_shape(0x20, 0x00);
  screen_cursor(nullptr, nullptr, &visible);
  EXPECT_FALSE(visible);
  bios_set_cursor_shape(0x06, 0x07);
  screen_cursor(nullptr, nullptr, &visible);
  EXPECT_TRUE(visible);
}

struct ControlCase {
  const char* name;
  int start_column;
  std::string text;
  std::string row_text;  // row 2 afterwards
  int column, row;
};

// Every case starts on row 2 of a cleared screen. For the two backspaces, "abc" fills columns 5 to
// 7 and leaves the cursor at 8; two steps back reach column 6, X replaces the b and the cursor
// ends at 7.
TEST_F(ScreenModel, ConsoleControlCharacters) {
  const std::vector<ControlCase> cases = {
      {"LF is CR LF", 5, "ab\ncd", "     ab", 2, 3},
      {"CR back to column 0", 5, "abc\rX", "X    abc", 1, 2},
      {"BS moves back without erasing", 5, "abc\b\bX", "     aXc", 7, 2},
      {"BS stops at column 0", 0, "\b\bX", "X", 1, 2},
      {"TAB to the next multiple of 8", 3, "a\tb", "   a    b", 9, 2},
      {"TAB from a multiple of 8", 8, "\tb", "                b", 17, 2},
      {"BEL shows nothing", 0, "a\ab", "ab", 2, 2},
      {"other controls show their glyph", 0, "\x01\x1b", "\u263A\u2190", 2, 2},
      {"bytes 0x80-0xFF show their glyph", 0, "\xb3\xdb", "\u2502\u2588", 2, 2},
  };
  // The mode set in each round clears what the previous case wrote; without it the row texts would
  // mix.
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    bios_set_mode(3);
    bios_set_cursor_position(static_cast<uint8_t>(c.start_column), 2);
    write(c.text);
    EXPECT_EQ(screen_row_text(2), c.row_text);
    expect_cursor(c.column, c.row);
  }
}

// The BIOS write does not advance, so the g falls on the same cell as the R. It changes the
// character but keeps the 0x0C, and only then does the cursor move on.
TEST_F(ScreenModel, PlainOutputKeepsTheCellAttribute) {
  bios_set_cursor_position(4, 1);
  bios_write_char_attr('R', 0x0C);
  write("g");
  EXPECT_EQ(screen_cell(4, 1).character, 'g');
  EXPECT_EQ(screen_cell(4, 1).attribute, 0x0C);
  EXPECT_EQ(screen_cell(5, 1).attribute, 0x07);
  expect_cursor(5, 1);
}

// From column 75 five cells remain, so "01234" fills them and "56789" continues on row 1, leaving
// the cursor at column 5.
TEST_F(ScreenModel, WrapsAtColumn80) {
  bios_set_cursor_position(75, 0);
  write("0123456789");
  EXPECT_EQ(screen_row_text(0), std::string(75, ' ') + "01234");
  EXPECT_EQ(screen_row_text(1), "56789");
  expect_cursor(5, 1);
  // The last column wraps at once, before the next character comes.
  bios_set_cursor_position(79, 5);
  write("x");
  expect_cursor(0, 6);
}

// The "!" replaces the E in the corner cell and keeps its 0x0C. Its wrap needs a 26th row, so
// everything moves up one: "top" is lost, row 23 becomes 22 and row 24 becomes 23.
TEST_F(ScreenModel, ScrollsUpAtTheBottomWithABlankGreyRow) {
  write("top");
  bios_set_cursor_position(0, 23);
  write("second-last");
  bios_set_cursor_position(0, 24);
  bios_write_char_attr('L', 0x0E);
  bios_set_cursor_position(79, 24);
  bios_write_char_attr('E', 0x0C);
  write("!");  // last cell of the screen: wraps and scrolls
  EXPECT_EQ(screen_row_text(0), "");
  EXPECT_EQ(screen_row_text(22), "second-last");
  EXPECT_EQ(screen_row_text(23), "L" + std::string(78, ' ') + "!");
  EXPECT_EQ(screen_cell(79, 23).attribute, 0x0C);
  EXPECT_EQ(screen_row_text(24), "");
  for (int column = 0; column < 80; ++column) EXPECT_EQ(screen_cell(column, 24).attribute, 0x07);
  expect_cursor(0, 24);
  // The cursor is already on the bottom row, so the line feed scrolls again and carries the a up
  // to row 23 before the b is written.
  write("a\nb");
  EXPECT_EQ(screen_row_text(23), "a");
  EXPECT_EQ(screen_row_text(24), "b");
}

// This test does not use the fixture, whose SetUp sets a mode and would so end the state being
// tested.
TEST(ScreenStreams, BeforeTheFirstModeSetOutputGoesToTheProcessStreams) {
  screen_reset();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  console_write(CONSOLE_STDOUT, "out\n", 4);
  console_write(CONSOLE_STDERR, "err\n", 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "out\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "err\n");
  EXPECT_FALSE(screen_active());
  EXPECT_EQ(screen_row_text(0), "");
  bios_set_mode(3);
  // Even text sent to CONSOLE_STDERR goes to the screen once a mode is set.
  testing::internal::CaptureStdout();
  console_write(CONSOLE_STDERR, "on screen", 9);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(screen_row_text(0), "on screen");
  screen_reset();
}

// Splits at line feeds and leaves them out. A last piece without one is reported as a failure and
// dropped, so the line count stays honest; an empty string gives no lines.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "the dump ends with a line break";
    if (end == std::string::npos) break;
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(ScreenModel, DumpFormat) {
  bios_set_cursor_position(2, 1);
  bios_write_char_attr('O', 0x09);
  bios_set_cursor_position(3, 1);
  // Only the low four bits are dumped, so 0xCF appears as F.
  bios_write_char_attr('K', 0xCF);  // background and blink bits are not a foreground
  bios_set_cursor_position(0, 4);
  bios_write_char_attr(0x00, 0x07);
  bios_set_cursor_position(1, 4);
  bios_write_char_attr(0x01, 0x07);
  bios_set_cursor_position(10, 4);
  // The three trailing blanks must not show up in the dumped row.
  write("end   ");
  bios_set_cursor_position(7, 20);
  bios_set_cursor_shape(0x20, 0);
  std::vector<std::string> lines = split_lines(screen_dump());
  ASSERT_EQ(lines.size(), 53u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "  OK");
  EXPECT_EQ(lines[4], " \u263A        end");
  EXPECT_EQ(lines[25], "--");
  EXPECT_EQ(lines[27], "77" + std::string("9F") + std::string(76, '7'));
  EXPECT_EQ(lines[26], std::string(80, '7'));
  EXPECT_EQ(lines[51], "--");
  EXPECT_EQ(lines[52], "cursor 7 20 hidden");
}

// Without a mode set the dump still has its full shape: empty text rows, grey attributes and a
// visible cursor at the origin.
TEST(ScreenDump, BlankScreenWhenNoneWasDrawn) {
  screen_reset();
  std::string expected;
  for (int row = 0; row < 25; ++row) expected += "\n";
  expected += "--\n";
  for (int row = 0; row < 25; ++row) expected += std::string(80, '7') + "\n";
  expected += "--\ncursor 0 0 visible\n";
  EXPECT_EQ(screen_dump(), expected);
}

TEST(CodePage437, GlyphsOfTheWholeTable) {
  struct {
    uint8_t byte;
    const char* utf8;
  } cases[] = {{0x00, " "},      {0x20, " "},      {0x41, "A"},      {0x7E, "~"},
               {0x03, "\u2665"}, {0x1F, "\u25BC"}, {0x7F, "\u2302"}, {0x80, "\u00C7"},
               {0x9E, "\u20A7"}, {0xB0, "\u2591"}, {0xC5, "\u253C"}, {0xDB, "\u2588"},
               {0xE0, "\u03B1"}, {0xE6, "\u00B5"}, {0xFE, "\u25A0"}, {0xFF, "\u00A0"}};
  for (const auto& c : cases) {
    std::string out;
    cp437_append_utf8(&out, c.byte);
    EXPECT_EQ(out, c.utf8) << "byte " << int(c.byte);
  }
  // Every byte outside the printable ASCII range maps to a non-ASCII glyph (no raw control).
  for (int b = 1; b < 256; ++b) {
    // Byte 0 is left out of the loop because it maps to a plain space, below the bound. The bound
    // itself is reached by 0xFF, the no-break space U+00A0.
    if (b >= 0x20 && b < 0x7F) continue;
    EXPECT_GE(cp437_code_point(static_cast<uint8_t>(b)), 0xA0u) << b;
  }
}

}  // namespace
