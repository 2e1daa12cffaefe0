// A small program for the terminal test: draws texts in every attribute the tool uses and a
// row of code page 437 glyphs through the console services, waits for a key, and ends with
// the screen as it was during the wait.
#include <string>

#include "console/console.h"
#include "frontend/frontend.h"

int main(int argc, char** argv) {
  int code = frontend_start(&argc, &argv);
  if (code == FRONTEND_HELP) return frontend_finish(0);
  if (code != FRONTEND_CONTINUE) return frontend_finish(code);
  reset_text_mode();
  hide_cursor();
  goto_xy(0, 0);
  show_text(ATTR_WHITE, "%s", std::string(78, '=').c_str());
  goto_xy(18, 2);
  show_text(ATTR_WHITE, "F/W Download Utility for ATAPI Drive\n");
  goto_xy(8, 8);
  plain_out("1. %s", "Set Secondary Master");
  goto_xy(32, 8);
  plain_out("OK");
  goto_xy(8, 10);
  plain_out("2. %s", "Check Vendor");
  goto_xy(32, 10);
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  goto_xy(32, 10);
  show_text(ATTR_RED, "NG");
  plain_out(" Not Supported Drive");
  goto_xy(11, 11);
  show_text(ATTR_WHITE, "\"VANTOREX QV6210 DOWNLOAD   \"");
  goto_xy(1, 14);
  show_text(ATTR_BLUE, "All Step Completed. -- OK --");
  goto_xy(1, 16);
  plain_out("Glyphs: \x01\x02\x03 \xb3\xc4\xda\xbf \xdb\xb0 \xe0\xe1 \x1b\x7f");
  goto_xy(8, 20);
  show_text(ATTR_YELLOW, "   Press a key to end (Y/N) ");
  goto_xy(0, 23);
  plain_out("%s", std::string(78, '=').c_str());
  wait_key();
  return frontend_finish(0);
}
