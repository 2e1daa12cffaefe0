// Flash write and write counter: the write-count check of -C, the family-8 preparation
// command, and the separate flash write of write method 1 with its busy poll.
#include <cstdint>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "run/run.h"
#include "run/run_record.h"

uint16_t write_count;
uint16_t flash_write_interrupted;

// Broken into lines that fit an 80-column terminal: a wrap in mid-word is easy to misread.
const char FLASH_INTERRUPTED_NOTE[] =
    "Warning: the flash write was interrupted.\n"
    "The drive may still be writing its flash:\n"
    "do not power it off until it answers again.\n"
    "Running the tool again updates a drive left in its loader.";

namespace {

constexpr uint16_t ERASED_COUNTER = 0xFFFF;

// A command of this part failed where the mark stands.
int command_failed() {
  record_command_failure(CursorMark.row);
  return 255;
}

// The result area cleared, the cursor back at the mark.
void blank_at_mark() {
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  return_to_mark();
}

}  // namespace

// The drive may still be writing: the warning stays below the row.
void show_flash_interrupted(uint16_t column, uint16_t row) {
  flash_write_interrupted = 1;
  record_failure(row, REASON_INTERRUPTED);
  record_drive_state(DRIVE_WRITING);
  goto_xy(column, row);
  blank_at_mark();
  show_text(ATTR_RED, "NG: Interrupted during the flash write!");
  // The label column of the step screen; the rows below stay free once the pass has ended.
  set_cursor(8, row + 1);
  show_text(ATTR_RED, "!! The drive may still be writing its flash memory.");
  set_cursor(8, row + 2);
  show_text(ATTR_RED, "!! Do not power it off until it answers again.");
  set_cursor(8, row + 3);
  show_text(ATTR_RED, "!! Running this tool again updates a drive left in its loader.");
  goto_xy(column, row);
}

// READ BUFFER of the counter; an erased counter reads as 0.
int check_write_count() {
  if (issue_packet_command() != 0) return command_failed();
  if (send_packet(&PacketTable.read_write_count) != 0) return command_failed();
  if (wait_data_in(WaitMessage.data_in) != 0) return command_failed();
  (void)port_in8(AtaPorts.command_base + REG_STATUS);
  if (read_data_block(0) == 255) return command_failed();
  const uint32_t words = DataBlock.words;
  // Low byte first on the data lines, which is how the drive keeps it.
  if (words != 0) write_count = DataBlock.data[0];
  if (write_count == ERASED_COUNTER) write_count = 0;
  if (wait_command_complete(WaitMessage.complete) != 0) return command_failed();
  // A drive that gave no count has not said how often its flash was written.
  if (words == 0) {
    record_failure(CursorMark.row, REASON_NO_ANSWER);
    return 255;
  }
  blank_at_mark();
  if (write_count >= RunOptions.write_count_max) {
    record_failure(CursorMark.row, REASON_WRITE_COUNT);
    plain_out(" F/W Write Time Over!! ( %u >= MAX %u )\n", static_cast<unsigned>(write_count),
              static_cast<unsigned>(RunOptions.write_count_max));
    return 255;
  }
  plain_out("OK");
  return 0;
}

// The family-8 loader wants this before the transfer.
int family8_command() {
  if (issue_packet_command() != 0) return command_failed();
  if (send_packet(&PacketTable.family8) != 0) return command_failed();
  if (wait_command_complete(NO_TEXT) != 0) {
    return_to_mark();
    return command_failed();
  }
  blank_at_mark();
  plain_out("OK");
  return 0;
}

namespace {

// write_flash inside its hold.
int start_flash_write(uint16_t column, uint16_t row) {
  if (issue_packet_command() != 0) return command_failed();
  if (send_packet(&PacketTable.write_flash) != 0) return command_failed();
  if (wait_command_complete(NO_TEXT) != 0) {
    // Stopped before the drive confirmed the command: it may have begun the write.
    if (CommandRecord.failure != FAILURE_DRIVE_ERROR) show_flash_interrupted(column, row);
    return command_failed();
  }
  delay_ms(3000);
  start_seconds_counter();
  goto_xy(column, row);
  plain_out("Now Writing... ");
  CursorMark.column += 15;

  const uint16_t status_port = AtaPorts.command_base + REG_STATUS;
  uint8_t status;
  while ((status = port_in8(status_port)) & (STATUS_BSY | STATUS_DRQ)) {
    return_to_mark();
    show_elapsed_seconds();
    if (escape_pressed()) {
      return_to_mark();
      show_flash_interrupted(column, row);
      return 255;
    }
  }
  // The drive ends a failed write with ERR and keeps the reason for REQUEST SENSE.
  if (status & STATUS_ERR) {
    goto_xy(column, row);
    record_failure(row, REASON_DRIVE_ERROR);
    request_sense();
    record_sense();
    show_sense_report();
    return 255;
  }
  goto_xy(column, row);
  return 0;
}

}  // namespace

// Never stopped halfway by a stop request.
int write_flash(uint16_t column, uint16_t row) {
  // The start command, the pause and the busy poll are one hold: a stop request waits until
  // the drive has written its flash.
  if (stop_hold_begin(STOP_HOLD_FLASH_WRITE) != 0) return 255;
  const int result = start_flash_write(column, row);
  stop_hold_end(STOP_HOLD_FLASH_WRITE);
  return result;
}

// Write method 1: the flash write as a step of its own on row 16.
int step_write_rom_code(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                        uint16_t result_row) {
  goto_xy(label_column, label_row);
  plain_out("6. %s", "Write Rom Code");
  goto_xy(result_column, result_row);
  if (write_flash(result_column, result_row) != 0) return 255;
  return_to_mark();
  mark_ok();
  return 0;
}
