// Console services: show_text, the marquee, the cursor, the ESC test, the seconds counter and
// the delay, on the screen model and the virtual clock.
#include "console/console.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/screen.h"

namespace {

// Runs the console services against global state: the screen model, the clock, the key script and
// CursorMark. SetUp gives each test an empty text mode 3 screen, virtual time and no keys, and
// TearDown resets them so that nothing reaches the next test. A test calls a service and then
// reads back row text, cell attributes or the cursor. Timed tests script keys at moments in
// seconds and either advance the clock themselves or let delay_ms move it.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_reset();
    clock_reset();
    clock_use_virtual(true);
    keys_reset();
    bios_set_mode(3);
  }
  void TearDown() override {
    keys_reset();
    clock_reset();
    screen_reset();
  }
  static void script(const std::string& s) {
    std::string error;
    // ASSERT_TRUE returns from this helper alone, so a rejected script marks the test as failed
    // but the lines after the call still run.
    ASSERT_TRUE(keys_set_script(s, &error)) << error;
  }
  static void expect_cursor(int column, int row) {
    int c, r;
    screen_cursor(&c, &r, nullptr);
    EXPECT_EQ(c, column);
    EXPECT_EQ(r, row);
  }
};

TEST_F(Console, ShowTextNeverWrapsAndPilesOntoColumn79) {
  goto_xy(75, 3);
  show_text(ATTR_RED, "%s", "ABCDEFGHIJ");
  // A to D take columns 75 to 78. E to J are all written to column 79, each over the one before,
  // so J is what remains.
  EXPECT_EQ(screen_row_text(3), std::string(75, ' ') + "ABCDJ");
  for (int column = 75; column < 80; ++column)
    EXPECT_EQ(screen_cell(column, 3).attribute, ATTR_RED);
  EXPECT_EQ(screen_row_text(4), "");
  expect_cursor(79, 3);
}

TEST_F(Console, ShowTextSendsControlsAndHighBytesAsPlainOutput) {
  goto_xy(10, 5);
  show_text(ATTR_WHITE, "AB\nC\xb3");
  EXPECT_EQ(screen_row_text(5), "          AB");
  EXPECT_EQ(screen_cell(10, 5).attribute, ATTR_WHITE);
  // The newline moved output to column 0 of row 6. Byte B3 is the vertical line of code page 437,
  // which reads back as U+2502.
  EXPECT_EQ(screen_row_text(6), "C\u2502");
  EXPECT_EQ(screen_cell(0, 6).attribute, ATTR_WHITE);
  EXPECT_EQ(screen_cell(1, 6).attribute, ATTR_GREY) << "plain output keeps the cell's attribute";
  expect_cursor(2, 6);
  // Text after show_text continues on the same row.
  goto_xy(8, 12);
  show_text(ATTR_YELLOW, "Q? ");
  plain_out("- No ");
  // The row text comes back without trailing blanks, so the space after "No" does not appear.
  EXPECT_EQ(screen_row_text(12), "        Q? - No");
}

TEST_F(Console, StatusBlankErasesTheResultArea) {
  EXPECT_EQ(std::string(STATUS_BLANK), std::string(53, ' '));
  goto_xy(32, 8);
  // Columns 32 to 79 are 48 cells, so these characters fill the area exactly. The 53 blanks
  // written over them overrun by five, which pile onto column 79 and leave the next row alone.
  show_text(ATTR_RED, "%s", std::string(48, 'x').c_str());
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  EXPECT_EQ(screen_row_text(8), "");
  EXPECT_EQ(screen_cell(79, 8).attribute, ATTR_GREY);
}

TEST_F(Console, GotoRemembersTheMarkAndUsesTheLowBytes) {
  goto_xy(0x120, 0x107);
  EXPECT_EQ(CursorMark.column, 0x20);
  EXPECT_EQ(CursorMark.row, 7);
  set_cursor(0, 0);
  // set_cursor moved the cursor but not the mark, so return_to_mark goes to 0x20 + 5 = 0x25.
  CursorMark.column += 5;
  return_to_mark();
  expect_cursor(0x25, 7);
  EXPECT_EQ(CursorMark.column, 0x25);
}

TEST_F(Console, AdvanceCursorStopsAtTheRightEdge) {
  set_cursor(77, 2);
  advance_cursor(2);
  expect_cursor(79, 2);
  advance_cursor(1);
  expect_cursor(79, 2);
  // The count starts from the clamped column, 79 - 4 = 75, not from the 80 that the earlier step
  // would have reached.
  advance_cursor(-4);
  expect_cursor(75, 2);
}

TEST_F(Console, CursorShapes) {
  uint16_t c, r, s, e;
  hide_cursor();
  get_cursor(&c, &r, &s, &e);
  EXPECT_EQ(s, 0x20);
  bool visible;
  screen_cursor(nullptr, nullptr, &visible);
  EXPECT_FALSE(visible);
  // Bit 5 of the start value hides the cursor. The shape must come back without it, 0x20 as 0 and
  // 0x27 as 7, or the cursor would stay invisible.
  restore_cursor_shape(0x20, 0x27);
  get_cursor(&c, &r, &s, &e);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(e, 7);
  screen_cursor(nullptr, nullptr, &visible);
  EXPECT_TRUE(visible);
}

TEST_F(Console, ResetTextModeClearsTheScreen) {
  goto_xy(4, 4);
  show_text(ATTR_BLUE, "x");
  reset_text_mode();
  EXPECT_EQ(screen_row_text(4), "");
  EXPECT_EQ(screen_cell(4, 4).attribute, ATTR_GREY);
  expect_cursor(0, 0);
}

TEST_F(Console, MarqueeRotatesInPlace) {
  // The array must be writable, because show_marquee rotates the caller's buffer. It rotates
  // before it prints, so the first text shown is "bca".
  char text[] = "abc";
  const char* shown[] = {"bca", "cab", "abc"};
  for (const char* expected : shown) {
    goto_xy(32, 14);
    show_marquee(text);
    EXPECT_STREQ(text, expected);
    EXPECT_EQ(screen_row_text(14), std::string(32, ' ') + expected);
  }
}

TEST_F(Console, LongMarqueeIsCutAt46AndComesBackAfterAFullTurn) {
  std::string phrase;
  while (phrase.size() < 72) phrase += "Waiting ... ";
  phrase.resize(72);
  std::string text = phrase;
  for (int call = 1; call <= 72; ++call) {
    goto_xy(32, 16);
    show_marquee(text.data());
    std::string rotated = phrase.substr(call % 72) + phrase.substr(0, call % 72);
    ASSERT_EQ(text, rotated) << call;
    std::string row = screen_row_bytes(16);
    std::string expected = std::string(32, ' ') + rotated.substr(0, 46);
    while (!expected.empty() && expected.back() == ' ') expected.pop_back();
    ASSERT_EQ(row, expected) << call;
    // The cursor ends at 32 + 46 = 78 even when the last characters shown are spaces, which the
    // row comparison above leaves out.
    expect_cursor(78, 16);
  }
  EXPECT_EQ(text, phrase);
}

TEST_F(Console, PlainOutputTakesLongTexts) {
  std::string long_text(3000, 'z');
  plain_out("%s|", long_text.c_str());
  EXPECT_EQ(screen_cell(0, 0).character, 'z');
  // 3001 characters from (0,0): 37 full rows and 41 more, scrolled up by 13 rows.
  expect_cursor(41, 24);
  EXPECT_EQ(screen_cell(40, 24).character, '|');
}

TEST_F(Console, EscapePressedReadsAndDiscardsOtherKeys) {
  script("Y,A@0,ESC@0.001");
  EXPECT_EQ(escape_pressed(), 0) << "A waits and is read";
  EXPECT_EQ(escape_pressed(), 0) << "ESC is not due yet";
  clock_advance_ns(1000000);
  EXPECT_EQ(escape_pressed(), 1);
  EXPECT_EQ(escape_pressed(), 0);
  EXPECT_EQ(key_available(), 0) << "A is gone; Y is only for a blocking read";
  EXPECT_EQ(wait_key(), 'Y');
  // The scripted ESC was already read by escape_pressed, so this 27 is what a blocking read
  // returns once the script is used up.
  EXPECT_EQ(wait_key(), 27);
}

TEST_F(Console, SecondsCounterRunsModuloOneHour) {
  clock_set_start_time_of_day(10 * 3600 + 59 * 60 + 58);
  start_seconds_counter();
  clock_advance_ns(5000000000u);
  goto_xy(32, 16);
  // The counter starts 3598 seconds into the hour. Five seconds later the clock is at second 3 of
  // the next hour, which is returned, while the text shows 3 + 3600 - 3598 = 5.
  EXPECT_EQ(show_elapsed_seconds(), 3);
  EXPECT_EQ(screen_row_text(16), std::string(32, ' ') + "  5 sec");
  clock_advance_ns(3600000000000u);
  goto_xy(32, 16);
  show_elapsed_seconds();
  EXPECT_EQ(screen_row_text(16), std::string(32, ' ') + "  5 sec");
  clock_advance_ns(120000000000u);
  goto_xy(32, 16);
  show_elapsed_seconds();
  EXPECT_EQ(screen_row_text(16), std::string(32, ' ') + "125 sec");
}

TEST_F(Console, DelayLastsWholePlusOneTicksAfterTheBoundary) {
  // The expected ticks are ms / 55 in whole numbers, plus one: 54 gives 0 + 1, 109 gives 1 + 1,
  // 800 gives 14 + 1 and 3000 gives 54 + 1.
  struct {
    uint16_t ms;
    uint32_t ticks;
  } cases[] = {{0, 1}, {54, 1}, {55, 2}, {109, 2}, {110, 3}, {800, 15}, {3000, 55}};
  for (const auto& c : cases) {
    // Switching virtual time off and on starts it afresh; otherwise the 20 ms step would not land
    // inside the first tick after an earlier case.
    clock_use_virtual(false);
    clock_use_virtual(true);
    clock_advance_ns(20000000);  // inside the first tick
    uint32_t boundary = timer_ticks() + 1;
    EXPECT_EQ(delay_ms(c.ms), 0);
    EXPECT_EQ(timer_ticks() - boundary, c.ticks) << c.ms << " ms";
  }
}

TEST_F(Console, EscEndsTheWholeTickPhaseAtOnce) {
  script("ESC@1");
  EXPECT_EQ(delay_ms(3000), -1);
  EXPECT_GE(clock_now_ns(), 1000000000u);
  EXPECT_LT(clock_now_ns(), 1010000000u);
}

TEST_F(Console, OtherKeysAreConsumedWithoutShorteningTheDelay) {
  script("A@0.5,B@1,N");
  uint32_t boundary = timer_ticks() + 1;
  EXPECT_EQ(delay_ms(3000), 0);
  EXPECT_EQ(timer_ticks() - boundary, 55u);
  EXPECT_EQ(key_available(), 0);
  EXPECT_EQ(read_key(), 'N') << "plain entries are left for the prompts";
}

TEST_F(Console, EscInTheFinalTickEndsItWithResultZero) {
  // 54 ms: the boundary at 54.9 ms, the final phase until 109.9 ms.
  script("ESC@0.07");
  // 54 ms contains no whole tick of 55, so the ESC at 70 ms meets the final phase. It cuts the
  // wait short, yet the result is 0 and not the -1 of the earlier phase.
  EXPECT_EQ(delay_ms(54), 0);
  EXPECT_LT(clock_now_ns(), 71000000u);
}

}  // namespace
