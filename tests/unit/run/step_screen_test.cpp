/*
 * Checks the text and colours of the screen a run draws: the banner, the mode line in row 7, a
 * step's result from column 32 on, and row 22, which the ESC hint, the NG banner and the
 * other-drive question share. Rows are compared whole with trailing blanks dropped, so text left
 * over from an earlier drawing fails a test. Program name and options are set before show_banner,
 * because the rows it draws depend on them.
 */
#include "run_fixture.h"

namespace {

const std::string kRule(78, '=');
const std::string kNgBanner =
    "****** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ******";

// Covers column to column + length - 1, so (1, 22, 24) means columns 1 to 24. A wrong cell is
// reported and the loop goes on.
void expect_colour(int column, int row, int length, uint8_t attribute) {
  for (int c = column; c < column + length; ++c) {
    EXPECT_EQ(screen_cell(c, row).attribute, attribute) << "at (" << c << "," << row << ")";
  }
}

TEST_F(RunTest, BannerRowsInTheDigitForm) {
  set_program_name("fwdl");
  show_banner();
  EXPECT_EQ(screen_row_text(0), kRule);
  EXPECT_EQ(screen_row_text(1), "");
  EXPECT_EQ(screen_row_text(2), place({{18, "F/W Download Utility for ATAPI Drive"}}));
  EXPECT_EQ(screen_row_text(3), place({{33, "fwdl Ver 4.00"}}));
  EXPECT_EQ(screen_row_text(4), place({{7, "Copyright (C) 2026 atapi-fwdl developers"}}));
  EXPECT_EQ(screen_row_text(5), "");
  EXPECT_EQ(screen_row_text(6), kRule);
  EXPECT_EQ(screen_row_text(7), "");
  for (int row = 8; row < 22; ++row) EXPECT_EQ(screen_row_text(row), "") << row;
  EXPECT_EQ(screen_row_text(22), place({{1, "if you BREAK,hit ESC key"}}));
  EXPECT_EQ(screen_row_text(23), kRule);
  expect_colour(0, 0, 78, ATTR_WHITE);
  expect_colour(18, 2, 36, ATTR_WHITE);
  expect_colour(33, 3, 13, ATTR_WHITE);
  expect_colour(0, 6, 78, ATTR_WHITE);
  expect_colour(1, 22, 24, ATTR_GREY);
  expect_colour(0, 23, 78, ATTR_GREY);
  int column = 0, row = 0;
  bool visible = true;
  screen_cursor(&column, &row, &visible);
  EXPECT_FALSE(visible);
}

// The version text depends on the program name: "fwdl" shows Ver 4.00 in the test above, "xdl"
// shows Ver 01.
TEST_F(RunTest, BannerNamedFormVersion) {
  set_program_name("xdl");
  show_banner();
  EXPECT_EQ(screen_row_text(3), place({{33, "xdl Ver 01"}}));
}

// An empty texts means a blank row. A SOFT ID text has to be the first entry, since the colour
// check looks at texts[0] alone. The name becomes part of the test name, so it must be unique and
// made of letters, digits and underscores.
struct ModeLineCase {
  const char* name;
  uint16_t emergency, inquiry, soft_id, test;
  uint8_t soft_id_value;
  uint16_t run_number, test_runs;
  std::vector<std::pair<int, std::string>> texts;
};

class ModeLineTest : public RunTest, public ::testing::WithParamInterface<ModeLineCase> {};

TEST_P(ModeLineTest, Row7) {
  const ModeLineCase& c = GetParam();
  set_program_name("fwdl");
  RunOptions.emergency = c.emergency;
  RunOptions.inquiry_check = c.inquiry;
  RunOptions.soft_id_option = static_cast<uint8_t>(c.soft_id);
  RunOptions.test_mode = c.test;
  RunOptions.run_number = c.run_number;
  RunOptions.test_runs = c.test_runs;
  ImageInfo.soft_id_value = c.soft_id_value;
  show_banner();
  EXPECT_EQ(screen_row_text(7), place(c.texts));
  if (c.soft_id && !c.texts.empty() && c.texts[0].first == 0) {
    expect_colour(0, 7, static_cast<int>(c.texts[0].second.size()), ATTR_BLUE);
  }
}

// With both modes on, Inquiry Check Mode takes the place of Emergency Mode at column 30. A SOFT ID
// byte without a text, such as 0x12, leaves its place blank. The run counts are printed unchecked,
// so 65535 and 0 both appear as they are.
INSTANTIATE_TEST_SUITE_P(
    Options, ModeLineTest,
    ::testing::Values(
        ModeLineCase{"none", 0, 0, 0, 0, 0, 1, 0, {}},
        ModeLineCase{"emergency", 1, 0, 0, 0, 0, 1, 0, {{30, "Emergency Mode,"}}},
        ModeLineCase{"emergency_and_inquiry", 1, 1, 0, 0, 0, 1, 0, {{30, "Inquiry Check Mode,"}}},
        ModeLineCase{"soft_id_and_test",
                     0,
                     0,
                     1,
                     1,
                     0xFC,
                     2,
                     65535,
                     {{0, "SOFT ID: Set to CSEL-,"}, {50, "Test Writing Mode: 2/65535,"}}},
        ModeLineCase{"all",
                     1,
                     1,
                     1,
                     1,
                     0x3F,
                     1,
                     3,
                     {{0, "SOFT ID: Set to MASTER ONLY,"},
                      {30, "Inquiry Check Mode,"},
                      {50, "Test Writing Mode: 1/3,"}}},
        ModeLineCase{"slave_only", 0, 0, 1, 0, 0x3C, 1, 0, {{0, "SOFT ID: Set to SLAVE ONLY,"}}},
        ModeLineCase{"csel_plus", 0, 0, 1, 0, 0xFF, 1, 0, {{0, "SOFT ID: Set to CSEL+,"}}},
        ModeLineCase{"unknown_soft_id_value", 0, 0, 1, 0, 0x12, 1, 0, {}},
        ModeLineCase{"test_count_zero", 0, 0, 0, 1, 0, 1, 0, {{50, "Test Writing Mode: 1/0,"}}}),
    [](const ::testing::TestParamInfo<ModeLineCase>& param) { return param.param.name; });

// The NG banner reaches column 76 but the ESC hint ends at column 24, so redrawing the hint
// without clearing the row would leave columns 25 to 76 behind.
TEST_F(RunTest, BannerClearsTheEarlierPass) {
  show_banner();
  goto_xy(32, 14);
  show_text(ATTR_RED, "NG");
  show_ng_banner();
  show_banner();
  EXPECT_EQ(screen_row_text(14), "");
  EXPECT_EQ(screen_row_text(22), place({{1, "if you BREAK,hit ESC key"}}));
}

// The progress text has 60 characters and would run from column 32 to 91. mark_ok must blank
// whatever part of it shows, which is why the colour check goes on to column 79.
TEST_F(RunTest, MarkOkAfterALongProgressTextLeavesOnlyOk) {
  show_banner();
  goto_xy(8, 14);
  plain_out("4. %s", "Send  Rom Code");
  goto_xy(32, 14);
  show_text(ATTR_RED, "%s", "Sending now ...  57 %  and a long tail of text that runs off");
  mark_ok();
  EXPECT_EQ(screen_row_text(14), place({{8, "4. Send  Rom Code"}, {32, "OK"}}));
  expect_colour(32, 14, 48, ATTR_GREY);
  int column = 0, row = 0;
  bool visible = true;
  screen_cursor(&column, &row, &visible);
  // Two letters after column 32, the cursor stands at 34.
  EXPECT_EQ(column, 34);
  EXPECT_EQ(row, 14);
  EXPECT_EQ(CursorMark.column, 32);  // the mark stays at the result position
}

TEST_F(RunTest, NgBannerReplacesTheEscHint) {
  show_banner();
  show_ng_banner();
  // The numbers below rest on this size: from column 1, 76 characters end at column 76, so columns
  // 0 and 77 stay blank.
  ASSERT_EQ(kNgBanner.size(), 76u);
  EXPECT_EQ(screen_row_text(22), " " + kNgBanner);
  expect_colour(1, 22, 76, ATTR_RED);
  EXPECT_EQ(screen_cell(0, 22).character, ' ');
  EXPECT_EQ(screen_cell(77, 22).character, ' ');
}

// The prompt starts at column 46, which leaves the first 45 banner characters in columns 1 to 45.
// Its coloured part is 31 cells, the 30 visible in the row text and a trailing blank, and so ends
// at column 76 exactly where the banner did.
TEST_F(RunTest, OtherDrivePromptCoversTheRightOfTheNgBanner) {
  keys("N");
  show_banner();
  show_ng_banner();
  EXPECT_EQ(ask_other_drive(), 255);
  EXPECT_EQ(screen_row_text(22), " " + kNgBanner.substr(0, 45) + "   Download other drive? (Y/N)");
  expect_colour(1, 22, 45, ATTR_RED);
  expect_colour(46, 22, 31, ATTR_YELLOW);
}

}  // namespace
