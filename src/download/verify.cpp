// ROM code verification: the code is read back with READ BUFFER mode 1 and compared word by
// word with the image; family-8 loaders get the erase command after a difference.
#include <bit>
#include <cstdint>
#include <cstring>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "run/run.h"
#include "run/run_record.h"

namespace {

// The first read-back of a split image is shorter by the header, so that every later
// command starts on a 32 KB boundary of the block and the block's end falls between two.
constexpr uint32_t SPLIT_FIRST_LENGTH = 0x7FE0;
// The family-8 loader's erase code, sent after the file's ID code.
constexpr uint8_t FAMILY8_ERASE_CODE[7] = {0x45, 0x52, 0x41, 0x53, 0x45, 0x30, 0x38};

// The -D line: the size of the last data block and the last words compared.
uint32_t last_block_words;
uint16_t last_drive_word;
uint16_t last_file_word;

// The result area of a row, cleared.
void blank_row(uint16_t column, uint16_t row) {
  goto_xy(column, row);
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
}

// Words read and compared with the block.
void count_compared(uint32_t bytes) {
  ChunkRecord.moved += bytes;
  transfer_count += bytes;
  buffer_position += bytes;
}

// A bus word with its halves exchanged: the first byte received as the high half.
uint16_t as_shown(uint16_t bus_word) {
  return static_cast<uint16_t>(bus_word << 8 | bus_word >> 8);
}

// The file's word at the bytes, as shown: the first byte as the high half.
uint16_t file_word_at(const uint8_t* pair) { return static_cast<uint16_t>(pair[0] << 8 | pair[1]); }

// The first of the block's first `compared` words that differs from the file where it
// counts, or `compared`.
uint32_t first_difference(const uint8_t* file, uint32_t compared) {
  if constexpr (std::endian::native == std::endian::little) {
    if (std::memcmp(DataBlock.data, file, 2 * compared) == 0) return compared;
  }
  for (uint32_t i = 0; i < compared; ++i) {
    const uint16_t drive_word = as_shown(DataBlock.data[i]);
    const uint16_t file_word = file_word_at(file + 2 * i);
    if (drive_word == file_word) continue;
    // The last word of an odd-sized long file holds one file byte; the other is not data.
    const uint16_t mask = transfer_count + 2 * i + 1 == ImageBuffer.size ? 0xFF00 : 0xFFFF;
    if ((drive_word & mask) != (file_word & mask)) return i;
  }
  return compared;
}

// After a difference the drive still holds the rest of the command's data; take it so that
// the command can complete instead of leaving the drive in its data phase.
void drain_command(uint16_t alt_status) {
  for (;;) {
    const uint8_t status = port_in8(alt_status);
    if ((status & (STATUS_BSY | STATUS_DRQ)) == 0) return;
    if (status & STATUS_BSY) {
      if (escape_pressed()) return;
    } else if (read_data_block(0) != 0) {
      return;
    }
  }
}

}  // namespace

// Words past the command's length are read and dropped, never compared.
int compare_chunk(uint16_t column, uint16_t row) {
  goto_xy(column, row);
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  return_to_mark();
  plain_out("Loading now ... ");
  CursorMark.column += 16;
  if (wait_data_in(EMPTY_TEXT) != 0) return 255;
  blank_row(column, row);

  const uint16_t alt_status = AtaPorts.control_base + REG_ALT_STATUS;
  (void)port_in8(AtaPorts.command_base + REG_STATUS);
  last_block_words = 0;
  last_drive_word = 0;
  last_file_word = 0;

  for (;;) {
    const int result = read_data_block(1);
    if (result == DATA_PHASE_OVER) break;
    if (result != 0) return 255;
    const uint32_t words = DataBlock.words;
    last_block_words = words;
    // Only what the command's length allows is compared; words past it are dropped.
    const uint32_t allowed =
        ChunkRecord.moved < ChunkRecord.limit ? (ChunkRecord.limit - ChunkRecord.moved) / 2 : 0;
    const uint32_t compared = words < allowed ? words : allowed;
    const uint8_t* const file = ImageBuffer.data + buffer_position;
    const uint32_t differs = first_difference(file, compared);
    if (differs < compared) {
      count_compared(2 * differs);
      ChunkRecord.moved += 2;
      last_drive_word = as_shown(DataBlock.data[differs]);
      last_file_word = file_word_at(file + 2 * differs);
      blank_row(column, row);
      return_to_mark();
      plain_out("ADR=%08lX : Buff-%04X File-%04X NOT match.",
                static_cast<unsigned long>(transfer_count), static_cast<unsigned>(last_drive_word),
                static_cast<unsigned>(last_file_word));
      readback_mismatch = 1;
      drain_command(alt_status);
      return 0;
    }
    count_compared(2 * compared);
    ChunkRecord.moved += 2 * (words - compared);
    if (compared != 0) {
      last_drive_word = as_shown(DataBlock.data[compared - 1]);
      last_file_word = file_word_at(file + 2 * (compared - 1));
    }
    show_progress(column, row, "Checking now ... ", compared);
    while (port_in8(alt_status) & STATUS_BSY) {
      if (escape_pressed()) return data_phase_escaped();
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

// The command's failure stays in CommandRecord for the caller to report.
int read_back_chunk(uint16_t column, uint16_t row, uint8_t buffer_number, uint32_t offset,
                    uint32_t length) {
  ChunkRecord = {command_data_limit(length), 0, 0};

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

// The data: the file's ID code, the erase code, a zero byte that fills the last word.
int send_erase_password() {
  if (issue_packet_command() != 0) return 255;
  if (send_packet(&PacketTable.erase_password) != 0) return 255;
  if (wait_data_out(WaitMessage.data_out) != 0) return 255;
  (void)port_in8(AtaPorts.command_base + REG_STATUS);

  uint8_t data[36] = {};
  for (int i = 0; i < 28; ++i) data[i] = ImageInfo.header[i];
  for (int i = 0; i < 7; ++i) data[28 + i] = FAMILY8_ERASE_CODE[i];
  if (write_data_block(data, sizeof data, 0) == 255) return 255;
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  if (wait_command_complete(NO_TEXT) != 0) {
    return_to_mark();
    return 255;
  }
  return 0;
}

// The ROM code from file byte 32 on, as READ BUFFER offset 0 returns it.
int step_check_rom_code(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                        uint16_t result_row) {
  goto_xy(label_column, label_row);
  plain_out("%d. %s", RunOptions.write_method == 1 ? 5 : 6, "Check Rom Code");
  goto_xy(result_column, result_row);

  const uint32_t size = ImageBuffer.size;
  const uint32_t rom_length = size - 32;
  transfer_count = 32;
  buffer_position = 32;
  uint32_t length = rom_length;
  if (RunOptions.split_send) {
    if (ImageBuffer.split) {
      length = SPLIT_FIRST_LENGTH;
    } else if (rom_length > CHUNK_SIZE) {
      length = CHUNK_SIZE;
    }
  }
  // Exact commands need no more than this (one more for the shorter first one).
  const uint32_t max_commands = RunOptions.split_send ? size / CHUNK_SIZE + 2 : 1;
  return run_image_commands(IMAGE_CHECK, result_column, result_row, length, max_commands);
}
