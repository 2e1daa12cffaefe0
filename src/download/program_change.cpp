// Download-mode entry: the program change into the drive's loader, its confirmation, and the
// read of the drive's SOFT ID byte.
#include <cstring>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "run/run.h"
#include "run/run_record.h"

uint8_t port_value = 0;

namespace {

// The byte read_port_value leaves for step_read_port_value.
uint8_t port_value_read = 0;

}  // namespace

// A command without data; the steps send it twice to take a pending unit attention.
int test_unit_ready() {
  if (issue_packet_command() != 0) return 255;
  if (send_packet(&PacketTable.test_unit_ready) != 0) return 255;
  if (wait_command_complete(WaitMessage.complete) != 0) return 255;
  return 0;
}

// The drive switches between its firmware and its loader.
int send_program_change() {
  const uint16_t base = AtaPorts.command_base;
  if (issue_packet_command() != 0) return 255;
  if (send_packet(&PacketTable.program_change) != 0) return 255;
  // From here the drive may switch: until an INQUIRY says otherwise it counts as in its loader.
  record_drive_state(DRIVE_LOADER);
  if (wait_data_out(WaitMessage.data_out) != 0) return 255;
  port_in8(base + REG_STATUS);
  // The drive's own identity as a string: a zero byte ends it and zeros follow.
  uint8_t parameters[28];
  std::memset(parameters, 0, sizeof parameters);
  for (size_t i = 0; i < sizeof parameters && DriveIdentity.identity_text[i] != '\0'; ++i) {
    parameters[i] = static_cast<uint8_t>(DriveIdentity.identity_text[i]);
  }
  if (write_data_block(parameters, sizeof parameters, 0) == 255) return 255;
  if (wait_command_complete(NO_TEXT) != 0) return 255;
  return 0;
}

// Step 3; a failed change is not yet an error: the confirmation decides.
int step_program_change(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                        uint16_t result_row) {
  goto_xy(label_column, label_row);
  test_unit_ready();
  test_unit_ready();
  return_to_mark();
  plain_out("3. %s", "Program Change");
  goto_xy(result_column, result_row);
  if (DriveIdentity.download_mode) {
    record_drive_state(DRIVE_LOADER);
    return_to_mark();
    plain_out("Skipped                 ");
    return 0;
  }
  if (send_program_change() != 0) {
    goto_xy(result_column, result_row);
    // ESC is the operator's stop, not a refusal: the drive may still wait for the packet,
    // so the next command would never be taken.
    if (CommandRecord.failure == FAILURE_ESCAPE) {
      show_ng_mark();
      record_failure(result_row, REASON_INTERRUPTED);
      return 255;
    }
    return 0;
  }
  // An ESC in the pause is the operator's, and the drive now runs its loader: stop before
  // anything more is sent to it.
  if (delay_ms(800) != 0) {
    show_ng_mark();
    record_failure(result_row, REASON_INTERRUPTED);
    return 255;
  }
  return 0;
}

// Only a drive that says it runs its loader gets the ROM code.
int step_confirm_download_mode(uint16_t /*label_column*/, uint16_t /*label_row*/,
                               uint16_t result_column, uint16_t result_row) {
  if (RunOptions.emergency && !RunOptions.inquiry_check) {
    DriveIdentity.download_mode = 0;
    goto_xy(result_column, result_row);
    if (send_inquiry() != 0) {
      record_command_failure(result_row);
      return 255;
    }
    mark_ok();
    return 0;
  }
  if (!DriveIdentity.download_mode) {
    goto_xy(result_column, result_row);
    if (send_inquiry() != 0) {
      record_command_failure(result_row);
      return 255;
    }
    if (identify_drive() != 0) return 255;
    mark_ok();
  }
  if (DriveIdentity.download_mode) return 0;
  record_drive_state(DRIVE_UNCHANGED);
  record_failure(result_row, REASON_NO_DOWNLOAD_MODE);
  show_ng_mark();
  plain_out(" Drive is not changed to download mode!\n");
  return 255;
}

// The SOFT ID byte the drive holds, for the image it gets.
int step_read_port_value() {
  return_to_mark();
  test_unit_ready();
  test_unit_ready();
  if (read_port_value() != 0) {
    record_command_failure(CursorMark.row);
    show_ng_mark();
    plain_out(" Read Port Value Error\n");
    return 255;
  }
  port_value = port_value_read;
  mark_ok();
  return 0;
}

// 255 also for a drive that gave no byte.
int read_port_value() {
  const uint16_t base = AtaPorts.command_base;
  const uint32_t address = ImageInfo.soft_id_address;
  PacketTable.read_port_value.bytes[3] = static_cast<uint8_t>(address >> 16);
  PacketTable.read_port_value.bytes[4] = static_cast<uint8_t>(address >> 8);
  PacketTable.read_port_value.bytes[5] = static_cast<uint8_t>(address);
  if (issue_packet_command() != 0) return 255;
  if (send_packet(&PacketTable.read_port_value) != 0) return 255;
  if (wait_data_in(NO_TEXT) != 0) return 255;
  port_in8(base + REG_STATUS);
  if (read_data_block(0) == 255) return 255;
  const uint32_t words = DataBlock.words;
  // The last word the drive sent holds the byte.
  if (words != 0) port_value_read = static_cast<uint8_t>(DataBlock.data[words - 1] & 0xFF);
  if (wait_command_complete(NO_TEXT) != 0) return 255;
  // A drive that gave no byte has not told its setting; guessing one would go into the
  // firmware sent to it.
  if (words == 0) {
    record_failure(CursorMark.row, REASON_NO_ANSWER);
    return 255;
  }
  return 0;
}
