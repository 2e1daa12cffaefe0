// The ATAPI packet-command protocol in PIO mode, by polling, with its phase waits.
#include <bit>
#include <cstring>

#include "atapi/atapi.h"
#include "console/console.h"

// The stored packets as the program starts; the reset copies them back.
constexpr struct PacketTable PacketTableAtStart = {
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x12, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x3B, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x3B, 0x05, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x23, 0x00, 0x00, 0x00}},
    {{0x3C, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x3C, 0x01, 0x01, 0x00, 0x00, 0x6E, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
    {{0x03, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00}},
    {{0x3C, 0x01, 0x01, 0x00, 0x00, 0x8E, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
    {{0xCF, 0x00, FAMILY8_PARAMETER[0], FAMILY8_PARAMETER[1], FAMILY8_PARAMETER[2],
      FAMILY8_PARAMETER[3], FAMILY8_PARAMETER[4], 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x3B, 0x05, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};
struct PacketTable PacketTable = PacketTableAtStart;

// The wait texts unrotated, as the program starts.
constexpr struct WaitMessage WaitMessageAtStart = {
    "<<< Wait for BUSY clear <<< Wait for BUSY clear <<< Wait for BUSY clear ",
    "<<< Wait for Command DRQ <<< Wait for Command DRQ <<< Wait for Command DRQ ",
    "<<< Wait for Data In Phase(ST=58h, IR=02h) <<< Wait for Data In Phase(ST=58h, IR=02h) ",
    "<<< Wait for Data Out Phase(ST=58h, IR=00h) <<< Wait for Data Out Phase(ST=58h, IR=00h) ",
    "<<< Wait for Command Complete(ST=50h, IR=03h) <<< Wait for Command Complete(ST=50h, "
    "IR=03h) ",
};
struct WaitMessage WaitMessage = WaitMessageAtStart;

char EMPTY_TEXT[] = "";
uint16_t readback_mismatch = 0;
struct CommandRecord CommandRecord = {FAILURE_NONE, 0};
struct DataBlock DataBlock = {};

namespace {

// Reading it ends the drive's interrupt request.
uint8_t read_status() { return port_in8(AtaPorts.command_base + REG_STATUS); }
// The same bits, leaving the interrupt request alone: the polls read this one.
uint8_t read_alt_status() { return port_in8(AtaPorts.control_base + REG_ALT_STATUS); }

// The drive ended the command with ERR: its sense says why.
int drive_error() {
  CommandRecord.failure = FAILURE_DRIVE_ERROR;
  return 255;
}

// What every data block begins with: DRQ, the phase the command expects, the byte count.
int begin_data_block(uint8_t phase) {
  DataBlock.byte_count = 0;
  DataBlock.words = 0;
  // While BSY is set the other bits mean nothing: the drive has left its data phase.
  if ((read_alt_status() & (STATUS_BSY | STATUS_DRQ)) != STATUS_DRQ) return DATA_PHASE_OVER;
  if ((port_in8(AtaPorts.command_base + REG_INTERRUPT_REASON) & REASON_MASK) != phase) {
    return give_up_command(FAILURE_PROTOCOL);
  }
  DataBlock.byte_count = read_byte_count();
  DataBlock.words = (static_cast<uint32_t>(DataBlock.byte_count) + 1) / 2;
  return 0;
}

// The loop shared by wait_not_busy and wait_drq.
int wait_status(uint8_t mask, uint8_t value, char* text) {
  while ((read_status() & mask) != value) {
    return_to_mark();
    if (text != NO_TEXT && text[0] != '\0') show_marquee(text);
    if (escape_pressed()) {
      return_to_mark();
      return give_up_command(FAILURE_ESCAPE);
    }
  }
  blank_result_area();
  return 0;
}

}  // namespace

// A command given up (ESC, the time limit, a drive that broke the protocol) ends its hold:
// a stop request held meanwhile is seen from the next key test on. A command that ended with
// the drive's error (ERR) keeps the hold until the next command has ended, which is the sense
// request that explains it.
int give_up_command(uint8_t failure) {
  CommandRecord.failure =
      failure == FAILURE_ESCAPE && key_time_limit_reached() ? uint8_t{FAILURE_TIME_LIMIT} : failure;
  stop_hold_end(STOP_HOLD_COMMAND);
  return 255;
}

// Every later writer returns to the mark first.
void blank_result_area() {
  return_to_mark();
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
}

// Before the PACKET command: the device is ready for a new command.
int wait_not_busy(char* text) { return wait_status(STATUS_BSY | STATUS_DRQ, 0, text); }

// The drive asks for the packet.
int wait_drq(char* text) { return wait_status(STATUS_DRQ, STATUS_DRQ, text); }

// The first block of a command that reads.
int wait_data_in(char* text) { return wait_phase(STATUS_DRQ, PHASE_DATA_IN, text); }

// The first block of a command that writes.
int wait_data_out(char* text) { return wait_phase(STATUS_DRQ, PHASE_DATA_OUT, text); }

// The hold stays until the sense request that follows has ended, as after the drive's ERR.
int data_phase_escaped() {
  CommandRecord.failure = FAILURE_ESCAPE;
  return 255;
}

// Every command starts with the selection and the BUSY wait, whatever the last one left.
int issue_packet_command() {
  CommandRecord.failure = FAILURE_NONE;
  CommandRecord.completing = 0;
  // Once the run has been told to stop, the drive gets no further command.
  if (stop_hold_begin(STOP_HOLD_COMMAND) != 0) {
    CommandRecord.failure = FAILURE_STOPPED;
    return 255;
  }
  const uint16_t base = AtaPorts.command_base;
  port_out8(base + REG_DEVICE, AtaPorts.device_select, 0);
  if (wait_not_busy(WaitMessage.busy) != 0) return 255;
  port_out8(base + REG_BYTE_COUNT_LOW, 0xFF, 0);
  port_out8(base + REG_BYTE_COUNT_HIGH, 0xFF, 0);
  port_out8(base + REG_FEATURES, 0, 0);
  port_out8(base + REG_COMMAND, ATA_PACKET, 0);
  // A drive that stays busy here must not hold the program for good: ESC ends the wait,
  // with the screen left as quiet as before.
  while (read_status() & STATUS_BSY) {
    if (escape_pressed()) {
      return_to_mark();
      return give_up_command(FAILURE_ESCAPE);
    }
  }
  if (read_status() & STATUS_ERR) return drive_error();
  if (!(read_status() & STATUS_DRQ)) return give_up_command(FAILURE_PROTOCOL);
  blank_result_area();
  return 0;
}

// DRQ is not tested between the six words.
int send_packet(const PacketCommand* packet) {
  if (wait_drq(WaitMessage.drq) != 0) return 255;
  for (int k = 0; k < 6; ++k) {
    port_out16(AtaPorts.command_base + REG_DATA,
               static_cast<uint16_t>(packet->bytes[2 * k] << 8 | packet->bytes[2 * k + 1]), 0);
  }
  blank_result_area();
  return 0;
}

// One alternate status read a poll, two when the bits match; ERR is read once more.
int wait_phase(uint8_t status, uint8_t reason, char* text) {
  if (text == NO_TEXT) start_seconds_counter();
  for (;;) {
    if ((read_alt_status() & (STATUS_BSY | STATUS_DRQ)) == status &&
        (port_in8(AtaPorts.command_base + REG_INTERRUPT_REASON) & REASON_MASK) == reason) {
      break;
    }
    if (read_alt_status() & STATUS_ERR) {
      return_to_mark();
      read_status();
      return drive_error();
    }
    return_to_mark();
    if (text != NO_TEXT) {
      if (text[0] != '\0') show_marquee(text);
    } else if (!readback_mismatch) {
      show_elapsed_seconds();
    }
    if (escape_pressed()) {
      blank_result_area();
      return_to_mark();
      return give_up_command(FAILURE_ESCAPE);
    }
  }
  if (!readback_mismatch) blank_result_area();
  return 0;
}

// Reading the status ends the drive's interrupt request.
int wait_command_complete(char* text) {
  CommandRecord.completing = 1;
  if (wait_phase(0, PHASE_STATUS, text) != 0) return 255;
  if (read_status() & STATUS_ERR) {
    return_to_mark();
    return drive_error();
  }
  stop_hold_end(STOP_HOLD_COMMAND);
  if (!readback_mismatch) blank_result_area();
  return 0;
}

// High register first.
uint16_t read_byte_count() {
  const uint16_t high = port_in8(AtaPorts.command_base + REG_BYTE_COUNT_HIGH);
  const uint16_t low = port_in8(AtaPorts.command_base + REG_BYTE_COUNT_LOW);
  return static_cast<uint16_t>(high << 8 | low);
}

// Without the phase check: for callers that read the byte count themselves.
uint32_t read_data_words(uint8_t* buffer, uint32_t capacity, uint16_t byte_count) {
  DataBlock.byte_count = byte_count;
  DataBlock.words = (static_cast<uint32_t>(byte_count) + 1) / 2;
  port_in16_block(AtaPorts.command_base + REG_DATA, DataBlock.data, DataBlock.words);
  copy_data_block(buffer, capacity);
  return DataBlock.words;
}

// Bytes in the drive's order: the low half of each word first.
uint32_t copy_data_block(uint8_t* buffer, uint32_t capacity) {
  const uint32_t bytes = 2 * DataBlock.words < capacity ? 2 * DataBlock.words : capacity;
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint16_t word = DataBlock.data[i / 2];
    buffer[i] = static_cast<uint8_t>(i % 2 == 0 ? word & 0xFF : word >> 8);
  }
  return bytes;
}

// The whole block is read, so the drive can go on however much the caller keeps.
int read_data_block(int escape_test) {
  const int begun = begin_data_block(PHASE_DATA_IN);
  if (begun != 0) return begun;
  if (escape_test && escape_pressed()) return data_phase_escaped();
  port_in16_block(AtaPorts.command_base + REG_DATA, DataBlock.data, DataBlock.words);
  return 0;
}

// The bytes become bus words: the earlier byte on data lines 0-7.
int write_data_block(const uint8_t* bytes, uint32_t room, int escape_test) {
  const int begun = begin_data_block(PHASE_DATA_OUT);
  if (begun != 0) return begun;
  const uint32_t words = DataBlock.words;
  // Refused before a word moves: the block would take bytes the caller does not have.
  if (2 * words > room) return give_up_command(FAILURE_PROTOCOL);
  if (escape_test && escape_pressed()) return data_phase_escaped();
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(DataBlock.data, bytes, 2 * words);
  } else {
    for (uint32_t i = 0; i < words; ++i) {
      DataBlock.data[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
  }
  port_out16_block(AtaPorts.command_base + REG_DATA, DataBlock.data, words);
  return 0;
}
