/*
 * Asks the two Y/N questions of the run control with scripted keys and checks the returned code, 0
 * for yes and 255 for no, together with what stays on the screen. The fixture leaves no keys
 * behind, so a test scripts the ones it needs before it asks. A yes erases the download question,
 * while the other-drive question stays in its row after either answer.
 */
#include "run_fixture.h"

namespace {

const std::string kPrompt = "   Do you download F/W file \"a.bin\"? (Y/N) ";

struct AnswerCase {
  const char* keys;
  int result;
};

class ConfirmTest : public RunTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ConfirmTest, AnswersAndScreen) {
  keys(GetParam().keys);
  show_banner();
  EXPECT_EQ(confirm_download("a.bin"), GetParam().result);
  if (GetParam().result == 0) {
    EXPECT_EQ(screen_row_text(12), "");  // the prompt is erased
  } else {
    EXPECT_EQ(row_from(12, 8), kPrompt + "- No");  // the row text drops trailing blanks
    // The loop stops one cell early because the prompt ends in a blank; the answer's grey text
    // starts in the cell after that blank.
    for (int c = 8; c < 8 + static_cast<int>(kPrompt.size()) - 1; ++c) {
      if (screen_cell(c, 12).character != ' ') {
        EXPECT_EQ(screen_cell(c, 12).attribute, ATTR_YELLOW) << c;
      }
    }
    EXPECT_EQ(screen_cell(8 + static_cast<int>(kPrompt.size()), 12).attribute, ATTR_GREY);
    EXPECT_EQ(row_from(22, 1), "if you BREAK,hit ESC key");
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, ConfirmTest,
                         ::testing::Values(AnswerCase{"Y", 0}, AnswerCase{"y", 0},
                                           AnswerCase{"ENTER", 0}, AnswerCase{"N", 255},
                                           AnswerCase{"n", 255}, AnswerCase{"ESC", 255},
                                           AnswerCase{"x,1,COMMA,Y", 0}, AnswerCase{"q,N", 255}));

// An exhausted key script counts as a no instead of waiting for ever.
TEST_F(RunTest, ConfirmWithNoKeysLeftIsNo) {
  show_banner();
  EXPECT_EQ(confirm_download("a.bin"), 255);
}

// z is dropped and Y answers; Q has to be left for the next reader.
TEST_F(RunTest, ConfirmTakesOnlyItsAnswer) {
  keys("z,Y,Q");
  show_banner();
  EXPECT_EQ(confirm_download("a.bin"), 0);
  EXPECT_EQ(wait_key(), 'Q');
}

class OtherDriveTest : public RunTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OtherDriveTest, AnswersAndLeavesTheRow) {
  keys(GetParam().keys);
  show_banner();
  EXPECT_EQ(ask_other_drive(), GetParam().result);
  EXPECT_EQ(screen_row_text(22),
            place({{1, "if you BREAK,hit ESC key"}, {46, "   Download other drive? (Y/N)"}}));
}

INSTANTIATE_TEST_SUITE_P(Keys, OtherDriveTest,
                         ::testing::Values(AnswerCase{"Y", 0}, AnswerCase{"ENTER", 0},
                                           AnswerCase{"N", 255}, AnswerCase{"ESC", 255},
                                           AnswerCase{"a,b,y", 0}));

}  // namespace
