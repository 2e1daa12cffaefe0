// ROM code transfer: the image goes to the drive's loader with WRITE BUFFER mode 5, whole or
// in 32 KB commands; the command that carries the end of the image asks for the flash write.
#include <cstdint>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "platform/port_bus.h"
#include "run/run.h"
#include "run/run_record.h"

uint32_t transfer_count;
uint32_t buffer_position;

namespace {

constexpr uint32_t CHUNK_SIZE = 32768;
// This family's loader is not waited for after each command: the next command's BUSY wait
// covers its completion.
constexpr uint16_t FAMILY_UNAWAITED_COMPLETION = 0x41;

// What the running command may move and what the drive asked for. A drive whose data
// phases do not add up to the command's length is refused rather than followed, so that the
// block is never read past its end and no byte goes out at the wrong offset.
uint32_t chunk_limit;
uint32_t chunk_moved;
uint32_t chunk_asked;
uint16_t chunk_overrun;
// The completion wait of the command with the write flag ended without a drive error (ESC,
// or Ctrl-C, which reaches the waits as ESC): the drive may still be writing its flash.
uint16_t flash_wait_aborted;

void count_sent(uint32_t bytes) {
  transfer_count += bytes;
  buffer_position += bytes;
}

}  // namespace

void show_data_length_error(uint32_t moved, uint32_t asked) {
  record_failure(CursorMark.row, REASON_LENGTH);
  show_ng_mark();
  show_text(ATTR_RED, ": Data Length Error: %08lX/%08lXh", static_cast<unsigned long>(moved),
            static_cast<unsigned long>(asked));
}

void show_total_length_error() {
  record_failure(CursorMark.row, REASON_LENGTH);
  show_ng_mark();
  show_text(ATTR_RED, ": Total Length Error: %08lX/%08lXh",
            static_cast<unsigned long>(transfer_count),
            static_cast<unsigned long>(ImageBuffer.size));
}

int drive_reports_error() {
  const uint8_t status = port_in8(AtaPorts.control_base + REG_ALT_STATUS);
  return (status & STATUS_BSY) == 0 && (status & STATUS_ERR) != 0;
}

int send_chunk_data(uint16_t column, uint16_t row) {
  if (wait_phase(0x08, 0, WaitMessage.data_out) != 0) return 255;
  const uint16_t command = AtaPorts.command_base;
  const uint16_t alt_status = AtaPorts.control_base + REG_ALT_STATUS;
  (void)port_in8(command + REG_STATUS);
  goto_xy(column, row);
  show_text(ATTR_GREY, "%s", STATUS_BLANK);

  while (port_in8(alt_status) & STATUS_DRQ) {
    const uint32_t high = port_in8(command + REG_BYTE_COUNT_HIGH);
    const uint32_t low = port_in8(command + REG_BYTE_COUNT_LOW);
    const uint32_t words = ((high << 8 | low) + 1) / 2;
    if (chunk_moved + words * 2 > chunk_limit) {
      chunk_asked = chunk_moved + words * 2;
      chunk_overrun = 1;
      return 255;
    }
    // The counters move with the words; they are brought up to date where they are read.
    const uint8_t* const first = ImageBuffer.data + buffer_position;
    const uint8_t* const end = first + words * 2;
    uint32_t progress = 0;
    for (const uint8_t* pair = first; pair != end; pair += 2) {
      if (escape_pressed()) {
        count_sent(static_cast<uint32_t>(pair - first));
        return 255;
      }
      port_out16(command, static_cast<uint16_t>(pair[0] << 8 | pair[1]), 0);
      if (++progress > 1000) {
        goto_xy(column, row);
        plain_out("Sending now ... %3.0f %%",
                  static_cast<double>(transfer_count + static_cast<uint32_t>(pair - first)) /
                      ImageBuffer.size * 100.0);
        progress = 0;
      }
    }
    count_sent(words * 2);
    chunk_moved += words * 2;
    while (port_in8(alt_status) & STATUS_BSY) {
      if (transfer_count >= ImageBuffer.size) break;
      if (escape_pressed()) return 255;
    }
  }
  // A pass-through takes the data before it learns that the drive or the kernel refused the
  // command: it fails on this step, as on a drive that refuses it before the data.
  if (port_bus_data_refused() && drive_reports_error()) return wait_command_complete(EMPTY_TEXT);
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  return_to_mark();
  plain_out("OK");
  return 0;
}

void put_buffer_field(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 16);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value);
}

uint32_t command_data_limit(uint32_t length) {
  const uint32_t limit = (length + 1) & ~1u;
  const uint32_t room = buffer_position < IMAGE_BLOCK_SIZE ? IMAGE_BLOCK_SIZE - buffer_position : 0;
  return limit < room ? limit : room;
}

int write_rom_chunk(uint16_t column, uint16_t row, uint8_t write_flag, uint32_t offset,
                    uint32_t length) {
  flash_wait_aborted = 0;
  chunk_overrun = 0;
  chunk_moved = 0;
  chunk_asked = 0;
  chunk_limit = command_data_limit(length);

  if (issue_packet_command() != 0) return 255;
  PacketCommand* packet = &PacketTable.write_buffer;
  packet->bytes[2] = write_flag;
  put_buffer_field(packet->bytes + 3, offset);
  put_buffer_field(packet->bytes + 6, length);
  if (send_packet(packet) != 0) return 255;
  if (send_chunk_data(column, row) != 0) return 255;
  if (DriveIdentity.family_code == FAMILY_UNAWAITED_COMPLETION) return 0;

  const uint16_t display_row = write_flag == 1 ? row + 2 : row;
  goto_xy(column, display_row);
  plain_out("Writing now ... ");
  CursorMark.column += 16;
  if (wait_command_complete(NO_TEXT) != 0) {
    if (write_flag == 1 && !drive_reports_error()) flash_wait_aborted = 1;
    goto_xy(column, display_row);
    return 255;
  }
  goto_xy(column, display_row);
  return 0;
}

int step_send_rom_code(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                       uint16_t result_row) {
  (void)label_column;
  (void)label_row;
  const uint8_t last_flag = RunOptions.write_method == 1 ? 0 : 1;
  const uint32_t size = ImageBuffer.size;
  transfer_count = 0;
  buffer_position = 0;
  uint32_t offset = 0;
  uint32_t length = size;
  uint8_t write_flag = last_flag;
  if (RunOptions.split_send && size > CHUNK_SIZE) {
    length = CHUNK_SIZE;
    write_flag = 0;
  }

  if (ImageBuffer.split) {
    if (load_first_part() != 0) {
      record_failure(result_row, REASON_FILE);
      plain_out("1st File Read Error!!\n");
      return 255;
    }
  }

  // Exact commands need no more than this; it also bounds a drive that misbehaves.
  const uint32_t max_commands = RunOptions.split_send ? (size + CHUNK_SIZE - 1) / CHUNK_SIZE : 1;
  for (uint32_t command = 0; command < max_commands; ++command) {
    if (buffer_position >= IMAGE_BLOCK_SIZE) {
      if (load_next_part() != 0) {
        record_failure(result_row, REASON_FILE);
        plain_out("2nd File Read Error!!\n");
        return 255;
      }
      buffer_position = 0;
    }
    if (write_rom_chunk(result_column, result_row, write_flag, offset, length) != 0) {
      if (chunk_overrun) {
        show_data_length_error(chunk_asked, length);
      } else if (flash_wait_aborted) {
        show_flash_interrupted(result_column, result_row + 2);
      } else {
        // The mark is on the row that shows the command: row 16 for the write flag's wait.
        record_command_failure(CursorMark.row);
        return_to_mark();
        request_sense();
        record_sense();
        show_sense_report();
      }
      return 255;
    }
    if (RunOptions.split_send && chunk_moved != chunk_limit) {
      goto_xy(result_column, result_row);
      show_data_length_error(chunk_moved, length);
      return 255;
    }
    if (transfer_count >= size) {
      mark_ok();
      return 0;
    }
    if (!RunOptions.split_send) break;
    offset += CHUNK_SIZE;
    if (transfer_count + CHUNK_SIZE >= size) {
      length = size - transfer_count;
      write_flag = last_flag;
    } else {
      length = CHUNK_SIZE;
      write_flag = 0;
    }
  }
  show_total_length_error();
  return 255;
}
