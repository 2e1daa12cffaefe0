// The operator's Y/N questions of the run.
#include "console/console.h"
#include "run/run.h"

namespace {

constexpr int KEY_ENTER = 13;
constexpr int KEY_ESC = 27;

// 0 for yes (Enter, Y), 255 for no (N, ESC), 1 for any other key.
int yes_no_answer(int key) {
  if (key == KEY_ENTER || key == 'Y' || key == 'y') return 0;
  if (key == 'N' || key == 'n' || key == KEY_ESC) return 255;
  return 1;
}

}  // namespace

// Asks until Y, ENTER, N or ESC: 0 to go on, with the question cleared; 255 with "- No ".
int confirm_download(const char* file_name) {
  for (;;) {
    goto_xy(8, 12);
    show_text(ATTR_YELLOW, "   Do you download F/W file \"%s\"? (Y/N) ", file_name);
    const int answer = yes_no_answer(wait_key());
    if (answer == 0) {
      goto_xy(8, 12);
      show_text(ATTR_GREY, "%s", STATUS_BLANK);
      return 0;
    }
    if (answer == 255) {
      plain_out("- No ");
      return 255;
    }
  }
}

// Asks until Y, ENTER, N or ESC: 0 for another drive, 255 for none.
int ask_other_drive() {
  for (;;) {
    goto_xy(46, 22);
    show_text(ATTR_YELLOW, "   Download other drive? (Y/N) ");
    const int answer = yes_no_answer(wait_key());
    if (answer != 1) return answer;
  }
}
