// ROM code verification: the code is read back with READ BUFFER mode 1 and compared word by
// word with the image; family-8 loaders get the erase command after a difference.
#include <cstdint>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "run/run.h"
#include "run/run_record.h"

namespace {

constexpr uint32_t CHUNK_SIZE = 32768;
// The first read-back of a split image is shorter by the header, so that every later
// command starts on a 32 KB boundary of the block and the block's end falls between two.
constexpr uint32_t SPLIT_FIRST_LENGTH = 0x7FE0;
constexpr uint16_t FAMILY_ERASE_ON_MISMATCH = 0x08;
// The family-8 loader's erase code, sent after the file's ID code.
constexpr uint8_t FAMILY8_ERASE_CODE[7] = {0x45, 0x52, 0x41, 0x53, 0x45, 0x30, 0x38};

// What the running command may deliver and what it delivered (words beyond the command's
// length are read and dropped, never compared against the block).
uint32_t read_limit;
uint32_t read_moved;
// The -D line: the size of the last data block and the last words compared.
uint32_t last_block_words;
uint16_t last_drive_word;
uint16_t last_file_word;

void blank_row(uint16_t column, uint16_t row) {
  goto_xy(column, row);
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
}

uint32_t block_words(uint16_t command) {
  const uint32_t high = port_in8(command + REG_BYTE_COUNT_HIGH);
  const uint32_t low = port_in8(command + REG_BYTE_COUNT_LOW);
  return ((high << 8 | low) + 1) / 2;
}

// Words read and compared with the block.
void count_compared(uint32_t bytes) {
  read_moved += bytes;
  transfer_count += bytes;
  buffer_position += bytes;
}

// After a difference the drive still holds the rest of the command's data; take it so that
// the command can complete instead of leaving the drive in its data phase.
void drain_command(uint16_t command, uint16_t alt_status) {
  uint8_t status;
  while ((status = port_in8(alt_status)) & (STATUS_BSY | STATUS_DRQ)) {
    if ((status & STATUS_BSY) == 0) {
      const uint32_t words = block_words(command);
      for (uint32_t i = 0; i < words; ++i) (void)port_in16(command + REG_DATA, 0);
    } else if (escape_pressed()) {
      return;
    }
  }
}

}  // namespace

int compare_chunk(uint16_t column, uint16_t row) {
  goto_xy(column, row);
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  return_to_mark();
  plain_out("Loading now ... ");
  CursorMark.column += 16;
  if (wait_phase(0x08, 2, EMPTY_TEXT) != 0) return 255;
  blank_row(column, row);

  const uint16_t command = AtaPorts.command_base;
  const uint16_t alt_status = AtaPorts.control_base + REG_ALT_STATUS;
  (void)port_in8(command + REG_STATUS);
  last_block_words = 0;
  last_drive_word = 0;
  last_file_word = 0;

  while (port_in8(alt_status) & STATUS_DRQ) {
    const uint32_t words = block_words(command);
    last_block_words = words;
    // Only what the command's length allows is compared; words past it are read and dropped.
    const uint32_t allowed = read_moved < read_limit ? (read_limit - read_moved) / 2 : 0;
    const uint32_t compared = words < allowed ? words : allowed;
    // The counters move with the words; they are brought up to date where they are read.
    const uint8_t* const first = ImageBuffer.data + buffer_position;
    const uint8_t* const end = first + compared * 2;
    uint32_t progress = 0;
    uint16_t raw = 0;
    for (const uint8_t* pair = first; pair != end; pair += 2) {
      if (escape_pressed()) {
        count_compared(static_cast<uint32_t>(pair - first));
        return 255;
      }
      raw = port_in16(command + REG_DATA, 0);
      // First byte received as the high half, like the file's word.
      const uint16_t drive_word = static_cast<uint16_t>(raw << 8 | raw >> 8);
      const uint16_t file_word = static_cast<uint16_t>(pair[0] << 8 | pair[1]);
      if (++progress > 1000) {
        goto_xy(column, row);
        plain_out("Checking now ... %3.0f %%",
                  static_cast<double>(transfer_count + static_cast<uint32_t>(pair - first)) /
                      ImageBuffer.size * 100.0);
        progress = 0;
      }
      if (drive_word != file_word) {
        const uint32_t at = transfer_count + static_cast<uint32_t>(pair - first);
        // The last word of an odd-sized long file holds one file byte; the other is not data.
        const uint16_t mask = at + 1 == ImageBuffer.size ? 0xFF00 : 0xFFFF;
        if ((drive_word & mask) != (file_word & mask)) {
          count_compared(static_cast<uint32_t>(pair - first));
          read_moved += 2;
          last_drive_word = drive_word;
          last_file_word = file_word;
          blank_row(column, row);
          return_to_mark();
          plain_out("ADR=%08lX : Buff-%04X File-%04X NOT match.",
                    static_cast<unsigned long>(transfer_count), static_cast<unsigned>(drive_word),
                    static_cast<unsigned>(file_word));
          const uint32_t rest = words - static_cast<uint32_t>(pair - first) / 2 - 1;
          for (uint32_t i = 0; i < rest; ++i) (void)port_in16(command + REG_DATA, 0);
          readback_mismatch = 1;
          drain_command(command, alt_status);
          return 0;
        }
      }
    }
    count_compared(compared * 2);
    if (compared != 0) {
      last_drive_word = static_cast<uint16_t>(raw << 8 | raw >> 8);
      last_file_word = static_cast<uint16_t>(end[-2] << 8 | end[-1]);
    }
    for (uint32_t i = compared; i < words; ++i) {
      if (escape_pressed()) return 255;
      (void)port_in16(command + REG_DATA, 0);
      read_moved += 2;
    }
    while (port_in8(alt_status) & STATUS_BSY) {
      if (escape_pressed()) return 255;
    }
  }

  if (RunOptions.detail_display) {
    blank_row(column, row);
    return_to_mark();
    plain_out("OK: ADR=%04X :  Buff-%04X  File-%04X",
              static_cast<unsigned>(static_cast<uint16_t>(last_block_words * 2)),
              static_cast<unsigned>(last_drive_word), static_cast<unsigned>(last_file_word));
    plain_out(" Hit Any Key");
    wait_key();
  }
  return 0;
}

int read_back_chunk(uint16_t column, uint16_t row, uint8_t buffer_number, uint32_t offset,
                    uint32_t length) {
  read_moved = 0;
  read_limit = command_data_limit(length);

  if (issue_packet_command() != 0) return 255;
  PacketCommand* packet = &PacketTable.read_buffer;
  packet->bytes[2] = buffer_number;
  put_buffer_field(packet->bytes + 3, offset);
  put_buffer_field(packet->bytes + 6, length);
  if (send_packet(packet) != 0) return 255;
  if (compare_chunk(column, row) != 0) return 255;
  if (wait_command_complete(NO_TEXT) != 0) return 255;
  return 0;
}

int send_erase_password() {
  if (issue_packet_command() != 0) return 255;
  if (send_packet(&PacketTable.erase_password) != 0) return 255;
  if (wait_phase(0x08, 0, WaitMessage.data_out) != 0) return 255;
  const uint16_t command = AtaPorts.command_base;
  (void)port_in8(command + REG_STATUS);
  (void)port_in8(command + REG_BYTE_COUNT_LOW);
  (void)port_in8(command + REG_BYTE_COUNT_HIGH);

  uint8_t data[36] = {};
  for (int i = 0; i < 28; ++i) data[i] = ImageInfo.header[i];
  for (int i = 0; i < 7; ++i) data[28 + i] = FAMILY8_ERASE_CODE[i];
  for (int k = 0; k < 18; ++k) {
    port_out16(command + REG_DATA, static_cast<uint16_t>(data[2 * k] << 8 | data[2 * k + 1]), 0);
  }
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  if (wait_command_complete(NO_TEXT) != 0) {
    return_to_mark();
    return 255;
  }
  return 0;
}

int step_check_rom_code(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                        uint16_t result_row) {
  goto_xy(label_column, label_row);
  plain_out("%d. %s", RunOptions.write_method == 1 ? 5 : 6, "Check Rom Code");
  goto_xy(result_column, result_row);

  const uint32_t size = ImageBuffer.size;
  const uint32_t rom_length = size - 32;
  transfer_count = 32;
  buffer_position = 32;
  uint32_t offset = 0;
  uint32_t length = rom_length;
  if (RunOptions.split_send) {
    if (ImageBuffer.split) {
      length = SPLIT_FIRST_LENGTH;
    } else if (rom_length > CHUNK_SIZE) {
      length = CHUNK_SIZE;
    }
  }

  if (ImageBuffer.split) {
    if (load_first_part() != 0) {
      record_failure(result_row, REASON_FILE);
      plain_out("1st File Read Error!!\n");
      return 255;
    }
  }

  // Exact commands need no more than this (one more for the shorter first one).
  const uint32_t max_commands = RunOptions.split_send ? size / CHUNK_SIZE + 2 : 1;
  for (uint32_t command = 0; command < max_commands; ++command) {
    if (buffer_position >= IMAGE_BLOCK_SIZE) {
      if (load_next_part() != 0) {
        record_failure(result_row, REASON_FILE);
        plain_out("2nd File Read Error!!\n");
        return 255;
      }
      buffer_position = 0;
    }
    if (read_back_chunk(result_column, result_row, 1, offset, length) != 0) {
      record_command_failure(result_row);
      return 255;
    }
    if (readback_mismatch) {
      record_failure(result_row, REASON_MISMATCH);
      goto_xy(result_column, result_row + 1);
      if (DriveIdentity.family_code == FAMILY_ERASE_ON_MISMATCH && send_erase_password() != 0) {
        plain_out(" Erase Password Error!!\n");
      }
      return 255;
    }
    if (read_moved > read_limit || (RunOptions.split_send && read_moved < read_limit)) {
      goto_xy(result_column, result_row);
      show_data_length_error(read_moved, length);
      return 255;
    }
    if (transfer_count >= size) {
      return_to_mark();
      mark_ok();
      return 0;
    }
    if (!RunOptions.split_send) break;
    offset += length;
    const uint32_t rest = size - transfer_count;
    length = rest <= length ? rest : CHUNK_SIZE;
  }
  show_total_length_error();
  return 255;
}
