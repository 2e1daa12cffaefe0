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
struct ChunkRecord ChunkRecord;

namespace {

// This family's loader is not waited for after each command: the next command's BUSY wait
// covers its completion.
constexpr uint16_t FAMILY_UNAWAITED_COMPLETION = 0x41;

// Bytes sent from the block.
void count_sent(uint32_t bytes) {
  transfer_count += bytes;
  buffer_position += bytes;
  ChunkRecord.moved += bytes;
}

}  // namespace

// At the cursor: the caller has put it on the failed command's row.
void show_data_length_error(uint32_t moved, uint32_t asked) {
  record_failure(CursorMark.row, REASON_LENGTH);
  show_ng_mark();
  show_text(ATTR_RED, ": Data Length Error: %08lX/%08lXh", static_cast<unsigned long>(moved),
            static_cast<unsigned long>(asked));
}

// The data phases ended before the image did.
void show_total_length_error() {
  record_failure(CursorMark.row, REASON_LENGTH);
  show_ng_mark();
  show_text(ATTR_RED, ": Total Length Error: %08lX/%08lXh",
            static_cast<unsigned long>(transfer_count),
            static_cast<unsigned long>(ImageBuffer.size));
}

// The share of the image reached, shown once per block of more than PROGRESS_WORDS words
// with the count before the block's last word, as a word-by-word count would show it.
void show_progress(uint16_t column, uint16_t row, const char* label, uint32_t words) {
  if (words <= PROGRESS_WORDS) return;
  goto_xy(column, row);
  plain_out("%s%3.0f %%", label,
            static_cast<double>(transfer_count - 2) / ImageBuffer.size * 100.0);
}

// The blocks the drive asks for, each at most what the command may still carry.
int send_chunk_data(uint16_t column, uint16_t row) {
  if (wait_data_out(WaitMessage.data_out) != 0) return 255;
  const uint16_t alt_status = AtaPorts.control_base + REG_ALT_STATUS;
  (void)port_in8(AtaPorts.command_base + REG_STATUS);
  goto_xy(column, row);
  show_text(ATTR_GREY, "%s", STATUS_BLANK);

  for (;;) {
    const uint32_t room = ChunkRecord.limit - ChunkRecord.moved;
    const int result = write_data_block(ImageBuffer.data + buffer_position, room, 1);
    if (result == DATA_PHASE_OVER) break;
    if (result != 0) {
      if (2 * DataBlock.words > room) ChunkRecord.asked = ChunkRecord.moved + 2 * DataBlock.words;
      return 255;
    }
    count_sent(2 * DataBlock.words);
    show_progress(column, row, "Sending now ... ", DataBlock.words);
    while (port_in8(alt_status) & STATUS_BSY) {
      if (transfer_count >= ImageBuffer.size) break;
      if (escape_pressed()) return data_phase_escaped();
    }
  }
  // A pass-through takes the data before it learns that the drive or the kernel refused the
  // command: it fails on this step, as on a drive that refuses it before the data.
  if (port_bus_data_refused()) {
    const uint8_t status = port_in8(alt_status);
    if ((status & STATUS_BSY) == 0 && (status & STATUS_ERR) != 0)
      return wait_command_complete(EMPTY_TEXT);
  }
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  return_to_mark();
  plain_out("OK");
  return 0;
}

// Bytes 0-2 of the field get the value's bits 16-23, 8-15 and 0-7.
void put_buffer_field(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 16);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value);
}

// Bounds every data phase of a command to the image block.
uint32_t command_data_limit(uint32_t length) {
  const uint32_t limit = (length + 1) & ~1u;
  const uint32_t room = buffer_position < IMAGE_BLOCK_SIZE ? IMAGE_BLOCK_SIZE - buffer_position : 0;
  return limit < room ? limit : room;
}

// The command's failure stays in CommandRecord and ChunkRecord for the caller to report.
int write_rom_chunk(uint16_t column, uint16_t row, uint8_t write_flag, uint32_t offset,
                    uint32_t length) {
  ChunkRecord = {command_data_limit(length), 0, 0};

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
  const int result = wait_command_complete(NO_TEXT);
  goto_xy(column, display_row);
  return result;
}

// Step 4: the image from file offset 0, the last command with the write flag unless the
// flash is written by a step of its own.
int step_send_rom_code(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                       uint16_t result_row) {
  (void)label_column;
  (void)label_row;
  const uint32_t size = ImageBuffer.size;
  transfer_count = 0;
  buffer_position = 0;
  const uint32_t length = RunOptions.split_send && size > CHUNK_SIZE ? CHUNK_SIZE : size;
  // Exact commands need no more than this; it also bounds a drive that misbehaves.
  const uint32_t max_commands = RunOptions.split_send ? (size + CHUNK_SIZE - 1) / CHUNK_SIZE : 1;
  return run_image_commands(IMAGE_SEND, result_column, result_row, length, max_commands);
}
