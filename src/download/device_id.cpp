// Restart and device ID: the drive leaves its loader for the new firmware, the device
// selection follows a changed SOFT ID setting, and the new identity is shown and checked.
#include <cstdint>
#include <cstring>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "run/run.h"
#include "run/run_record.h"

namespace {

constexpr uint8_t SELECT_MASTER = 0xE0;
constexpr uint8_t SELECT_SLAVE = 0xF0;
constexpr uint8_t SOFT_ID_CSEL_PLUS = 0xFF;
constexpr uint8_t SOFT_ID_CSEL_MINUS = 0xFC;
constexpr uint8_t SOFT_ID_MASTER_ONLY = 0x3F;
constexpr uint8_t SOFT_ID_SLAVE_ONLY = 0x3C;

// CSEL+ and CSEL- leave the position to the cable.
bool is_csel(uint8_t value) { return value == SOFT_ID_CSEL_PLUS || value == SOFT_ID_CSEL_MINUS; }

// Beside the OK: the position the drive now answers on.
void show_port_text(uint16_t result_column, uint16_t result_row) {
  set_cursor(result_column + 4, result_row);
  plain_out(" Current Port = %s", AtaPorts.device_select == SELECT_MASTER ? "MASTER" : "SLAVE");
}

// The drive's bytes are shown, never obeyed.
void show_identity(uint16_t result_row, uint8_t attribute) {
  set_cursor(11, result_row + 1);
  char text[sizeof DriveIdentity.identity_text];
  make_printable(text, sizeof text, DriveIdentity.identity_text);
  show_text(attribute, "\"%s\"", text);
}

// The step's NG: the mark, and the identity that failed in red below it. The row may still
// hold the sense message of a refused program change, which would read as part of the
// identity: it is cleared first. (After a good restart that message stays, beside the
// identity, as the only sign of the refusal.)
int identity_failed(uint16_t result_row, const char* reason) {
  show_ng_mark();
  set_cursor(11, result_row + 1);
  show_text(ATTR_GREY, "%69s", "");
  show_identity(result_row, ATTR_RED);
  record_failure(result_row, reason);
  return 255;
}

}  // namespace

// The restart: the program change back, the new identity, and -I's check.
int step_set_device_id(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                       uint16_t result_row) {
  (void)label_column;
  (void)label_row;
  if (send_program_change() != 0) {
    goto_xy(result_column, result_row);
    request_sense();
    record_sense();
    show_sense_report();
  }
  delay_ms(800);

  const bool soft_id_option = RunOptions.soft_id_option != 0;
  const uint8_t chosen = ImageInfo.soft_id_value;
  if (soft_id_option) {
    if ((chosen == SOFT_ID_CSEL_PLUS && port_value == SOFT_ID_CSEL_MINUS) ||
        (chosen == SOFT_ID_CSEL_MINUS && port_value == SOFT_ID_CSEL_PLUS)) {
      AtaPorts.device_select =
          AtaPorts.device_select == SELECT_MASTER ? SELECT_SLAVE : SELECT_MASTER;
    } else if (chosen == SOFT_ID_MASTER_ONLY) {
      AtaPorts.device_select = SELECT_MASTER;
    } else if (chosen == SOFT_ID_SLAVE_ONLY) {
      AtaPorts.device_select = SELECT_SLAVE;
    }
  }

  if (send_inquiry() != 0) {
    // From a fixed position to cable select the drive may be on either; try the other once.
    const bool second_try = soft_id_option && is_csel(chosen) &&
                            (port_value == SOFT_ID_MASTER_ONLY || port_value == SOFT_ID_SLAVE_ONLY);
    if (second_try) {
      AtaPorts.device_select = port_value == SOFT_ID_MASTER_ONLY ? SELECT_SLAVE : SELECT_MASTER;
    }
    if (!second_try || send_inquiry() != 0) {
      record_command_failure(result_row);
      return 255;
    }
  }

  if (soft_id_option) show_port_text(result_column, result_row);

  // A drive that refused or ignored the program change still answers as its loader: the
  // update has not ended, whatever the options.
  DriveIdentity.download_mode = identity_is_loader(DriveIdentity.identity_text) ? 1 : 0;
  const bool loader = DriveIdentity.download_mode != 0;
  record_drive_state(loader ? DRIVE_LOADER : DRIVE_UPDATED);
  if (RunOptions.inquiry_check) {
    const size_t length =
        ExpectedIdentity.length > 0 ? static_cast<size_t>(ExpectedIdentity.length) : 0;
    if (std::memcmp(DriveIdentity.identity_text, ExpectedIdentity.text, length) != 0)
      return identity_failed(result_row, loader ? REASON_STILL_IN_LOADER : REASON_IDENTITY);
  }
  if (loader) return identity_failed(result_row, REASON_STILL_IN_LOADER);

  mark_ok();
  if (soft_id_option) show_port_text(result_column, result_row);
  show_identity(result_row, ATTR_WHITE);
  return 0;
}
