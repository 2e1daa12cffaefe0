// Text for the terminal: control bytes and broken UTF-8 become '?', everything printable
// stays byte for byte; plain output before the screen goes through it, the screen does not.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/screen.h"
#include "platform/text.h"

namespace {

TEST(PrintableText, ControlBytesAndBrokenSequencesBecomeQuestionMarks) {
  const struct {
    const char* what;
    std::string in;
    // Empty when the text must come back unchanged.
    std::string out;
  } cases[] = {
      {"plain text, line feed and tab", "Cannot Open File \"a b.bin\"!\n\t", ""},
      {"ESC of a sequence", "\x1b[2J", "?[2J"},
      {"BEL, CR, BS, NUL", std::string("a\x07\r\b\0z", 6), "a????z"},
      {"DEL", "\x7f", "?"},
      {"C1 as a raw byte",
       "\x9b"
       "1m",
       "?1m"},
      {"C1 as UTF-8 (U+0085, U+009B)", "\xc2\x85\xc2\x9b", "??"},
      {"no-break space and e acute", "\xc2\xa0\xc3\xa9", ""},
      {"three and four bytes", "\xe2\x82\xac \xf0\x9f\x98\x80", ""},
      {"overlong NUL", "\xc0\x80", "??"},
      {"overlong three bytes", "\xe0\x80\xaf", "???"},
      {"surrogate", "\xed\xa0\x80", "???"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
      {"lead byte F5", "\xf5\x80\x80\x80", "????"},
      {"cut short by a letter",
       "\xe2\x82"
       "A",
       "??A"},
      {"cut short by the end", "x\xf0\x9f\x98", "x???"},
      {"stray continuation bytes", "\x80\xbf", "??"},
  };
  for (const auto& c : cases) {
    const std::string expected = c.out.empty() ? c.in : c.out;
    EXPECT_EQ(printable_text(c.in), expected) << c.what;
  }
}

// Resetting first matters: once a mode is set, output lands in screen cells and the captures would
// stay empty.
TEST(PrintableText, PlainOutputBeforeTheScreenOnlyIsMadePrintable) {
  screen_reset();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::string name = "Cannot Open File \"\x1b]0;x\x07\xc3\xa9\"!\n";
  console_write(CONSOLE_STDOUT, name.data(), name.size());
  // Four bytes go out: 0x9B, '2', 'J' and the line feed. The literal is split because a hex escape
  // would otherwise swallow the digit 2.
  console_write(CONSOLE_STDERR,
                "\x9b"
                "2J\n",
                4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot Open File \"?]0;x?\xc3\xa9\"!\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "?2J\n");
  // On the screen the console's own control characters keep their meaning.
  bios_set_mode(3);
  // CR returns to column 0, so X replaces the a and leaves "Xb"; LF moves to row 1, where the ESC
  // is stored as a cell.
  console_write(CONSOLE_STDOUT, "ab\rX\n\x1b", 6);
  EXPECT_EQ(screen_row_bytes(0), "Xb");
  EXPECT_EQ(screen_row_bytes(1), "\x1b") << "a glyph cell, never a sequence";
  screen_reset();
}

}  // namespace
