// The buffer commands over the whole image, shared by the transfer and the read-back: the
// parts of a long file, the lengths of the commands, and what a failed command shows.
#include <cstdint>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "run/run.h"
#include "run/run_record.h"

namespace {

constexpr uint16_t FAMILY_ERASE_ON_MISMATCH = 0x08;

// A WRITE BUFFER that failed: a drive that asked for more than the command carries, a flash
// write broken off while the drive may be writing, or the drive's sense.
void report_send_failure(uint16_t column, uint16_t row, uint8_t write_flag, uint32_t length) {
  if (CommandRecord.failure == FAILURE_PROTOCOL && ChunkRecord.asked > ChunkRecord.limit) {
    show_data_length_error(ChunkRecord.asked, length);
  } else if (write_flag == 1 && CommandRecord.completing &&
             CommandRecord.failure != FAILURE_DRIVE_ERROR) {
    show_flash_interrupted(column, row + 2);
  } else {
    // The mark is on the row that shows the command: row 16 for the write flag's wait.
    record_command_failure(CursorMark.row);
    return_to_mark();
    request_sense();
    record_sense();
    show_sense_report();
  }
}

// The first difference is on screen; the family-8 loader is told to erase what it holds.
void report_mismatch(uint16_t column, uint16_t row) {
  record_failure(row, REASON_MISMATCH);
  goto_xy(column, row + 1);
  if (DriveIdentity.family_code == FAMILY_ERASE_ON_MISMATCH && send_erase_password() != 0) {
    plain_out(" Erase Password Error!!\n");
  }
}

}  // namespace

// Every command starts where the last one ended; a short one under -B is an error.
int run_image_commands(uint8_t direction, uint16_t column, uint16_t row, uint32_t length,
                       uint32_t max_commands) {
  const uint32_t size = ImageBuffer.size;
  const uint8_t last_flag = RunOptions.write_method == 1 ? 0 : 1;
  uint32_t offset = 0;

  if (ImageBuffer.split && load_first_part() != 0) {
    record_failure(row, REASON_FILE);
    plain_out("1st File Read Error!!\n");
    return 255;
  }
  for (uint32_t command = 0; command < max_commands; ++command) {
    if (buffer_position >= IMAGE_BLOCK_SIZE) {
      if (load_next_part() != 0) {
        record_failure(row, REASON_FILE);
        plain_out("2nd File Read Error!!\n");
        return 255;
      }
      buffer_position = 0;
    }
    if (direction == IMAGE_SEND) {
      // The command that reaches the end of the image carries the write flag.
      const uint8_t write_flag = transfer_count + length >= size ? last_flag : 0;
      if (write_rom_chunk(column, row, write_flag, offset, length) != 0) {
        report_send_failure(column, row, write_flag, length);
        return 255;
      }
    } else {
      if (read_back_chunk(column, row, 1, offset, length) != 0) {
        record_command_failure(row);
        return 255;
      }
      if (readback_mismatch) {
        report_mismatch(column, row);
        return 255;
      }
    }
    // A read-back drops what comes past the command's length; under -B nothing may be short.
    if (ChunkRecord.moved > ChunkRecord.limit ||
        (RunOptions.split_send && ChunkRecord.moved < ChunkRecord.limit)) {
      goto_xy(column, row);
      show_data_length_error(ChunkRecord.moved, length);
      return 255;
    }
    if (transfer_count >= size) {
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
