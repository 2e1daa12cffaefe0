// The step screen: the banner with its mode line, the OK mark and the NG banner.
#include "console/console.h"
#include "image/image.h"
#include "run/run.h"

namespace {

const char kRule[] =
    "==============================================================================";
static_assert(sizeof kRule - 1 == 78);

// The banner's SOFT ID line for a setting of -P; nullptr for none.
const char* soft_id_mode_text(uint8_t value) {
  switch (value) {
    case 0x3C:
      return "SOFT ID: Set to SLAVE ONLY,";
    case 0x3F:
      return "SOFT ID: Set to MASTER ONLY,";
    case 0xFC:
      return "SOFT ID: Set to CSEL-,";
    case 0xFF:
      return "SOFT ID: Set to CSEL+,";
    default:
      return nullptr;
  }
}

}  // namespace

// Clears the screen: every pass starts from a fresh banner.
void show_banner() {
  reset_text_mode();
  hide_cursor();
  goto_xy(0, 0);
  show_text(ATTR_WHITE, "%s", kRule);
  goto_xy(18, 2);
  show_text(ATTR_WHITE, "F/W Download Utility for ATAPI Drive\n");
  goto_xy(33, 3);
  show_text(ATTR_WHITE, "%s", RunOptions.program_name);
  show_text(ATTR_WHITE, " Ver %s", RunOptions.named_form ? "01" : "4.00");
  goto_xy(7, 4);
  show_text(ATTR_WHITE, "Copyright (C) 2026 atapi-fwdl developers");
  goto_xy(0, 6);
  show_text(ATTR_WHITE, "%s", kRule);
  if (RunOptions.inquiry_check) {
    goto_xy(30, 7);
    plain_out("Inquiry Check Mode,");
  } else if (RunOptions.emergency) {
    goto_xy(30, 7);
    plain_out("Emergency Mode,");
  }
  if (RunOptions.soft_id_option) {
    goto_xy(0, 7);
    const char* text = soft_id_mode_text(ImageInfo.soft_id_value);
    if (text) show_text(ATTR_BLUE, "%s", text);
  }
  if (RunOptions.test_mode) {
    goto_xy(50, 7);
    plain_out("Test Writing Mode: %u/%u,", static_cast<unsigned>(RunOptions.run_number),
              static_cast<unsigned>(RunOptions.test_runs));
  }
  goto_xy(1, 22);
  plain_out("if you BREAK,hit ESC key");
  goto_xy(0, 23);
  plain_out("%s", kRule);
}

// "OK" over the result area at the mark.
void mark_ok() {
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  return_to_mark();
  plain_out("OK");
}

// "NG" in red over the result area at the mark; the caller adds the reason.
void show_ng_mark() {
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  return_to_mark();
  show_text(ATTR_RED, "NG");
}

// Row 22, where "if you BREAK,hit ESC key" stood during the pass.
void show_ng_banner() {
  goto_xy(1, 22);
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  goto_xy(1, 22);
  show_text(ATTR_RED,
            "****** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ******");
}
