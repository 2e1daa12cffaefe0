// The drive's serial number, read with its identity: ATA IDENTIFY PACKET DEVICE where the
// task file carries every command, the unit serial number page of INQUIRY where only packet
// commands get through (the pass-through). A drive that gives none leaves it empty.
#include <cstdio>
#include <cstring>
#include <string>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "platform/text.h"

struct DriveSerial DriveSerial = {{0}, 0};

namespace {

constexpr uint8_t ATA_IDENTIFY_PACKET_DEVICE = 0xA1;
constexpr uint32_t IDENTIFY_BYTES = 512;
constexpr int SERIAL_WORD = 10;  // words 10-19: 20 characters, the first of each pair high
constexpr int SERIAL_WORDS = 10;

// INQUIRY, EVPD, page 80h, allocation length 252.
constexpr PacketCommand SERIAL_PAGE_PACKET = {
    {0x12, 0x01, 0x80, 0x00, 0xFC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

// Keeps the serial: spaces and zero bytes around it dropped, every other byte kept for
// printable_text, which makes it safe for the screen and the record.
void keep_serial(const uint8_t* bytes, uint32_t length) {
  uint32_t first = 0;
  while (first < length && (bytes[first] == ' ' || bytes[first] == 0)) ++first;
  while (length > first && (bytes[length - 1] == ' ' || bytes[length - 1] == 0)) --length;
  if (length == first) return;
  const std::string shown =
      printable_text(std::string(reinterpret_cast<const char*>(bytes) + first, length - first));
  std::snprintf(DriveSerial.text, sizeof DriveSerial.text, "%s", shown.c_str());
  DriveSerial.known = 1;
}

// 0 with the serial kept or none given, 255 when a wait was given up.
int read_by_identify() {
  CommandRecord.failure = FAILURE_NONE;
  // Told to stop: the drive gets no further command, and the step ends as it would have.
  if (stop_hold_begin(STOP_HOLD_COMMAND) != 0) return 0;
  const uint16_t base = AtaPorts.command_base;
  port_out8(base + REG_DEVICE, AtaPorts.device_select, 0);
  if (wait_not_busy(WaitMessage.busy) != 0) return 255;
  port_out8(base + REG_COMMAND, ATA_IDENTIFY_PACKET_DEVICE, 0);
  while (port_in8(AtaPorts.control_base + REG_ALT_STATUS) & STATUS_BSY) {
    if (escape_pressed()) {
      return_to_mark();
      return give_up_command(FAILURE_ESCAPE);
    }
  }
  const uint8_t status = port_in8(base + REG_STATUS);
  if ((status & STATUS_ERR) || !(status & STATUS_DRQ)) {
    // A device that aborts the command (or ignores it) has no serial number to give.
    stop_hold_end(STOP_HOLD_COMMAND);
    return 0;
  }
  uint8_t block[IDENTIFY_BYTES];
  std::memset(block, 0, sizeof block);
  // An ATA command's data: its size is fixed and the interrupt reason does not apply.
  read_data_words(block, sizeof block, IDENTIFY_BYTES);
  if (wait_not_busy(EMPTY_TEXT) != 0) return 255;
  stop_hold_end(STOP_HOLD_COMMAND);
  uint8_t serial[2 * SERIAL_WORDS];
  for (int k = 0; k < SERIAL_WORDS; ++k) {
    serial[2 * k] = block[2 * (SERIAL_WORD + k) + 1];
    serial[2 * k + 1] = block[2 * (SERIAL_WORD + k)];
  }
  keep_serial(serial, sizeof serial);
  return 0;
}

// A drive that refuses the page has no serial number to give: its error ends the command,
// and its sense is of no use here. A run told to stop sent nothing. Anything else that ended
// the command (ESC, the time limit) ends the step.
int refused_or_given_up() {
  if (CommandRecord.failure == FAILURE_STOPPED) return 0;
  if (CommandRecord.failure != FAILURE_DRIVE_ERROR) return 255;
  stop_hold_end(STOP_HOLD_COMMAND);
  return 0;
}

int read_by_serial_page() {
  uint8_t page[252];
  std::memset(page, 0, sizeof page);
  if (issue_packet_command() != 0) return refused_or_given_up();
  if (send_packet(&SERIAL_PAGE_PACKET) != 0) return 255;
  if (wait_data_in(WaitMessage.data_in) != 0) return refused_or_given_up();
  port_in8(AtaPorts.command_base + REG_STATUS);
  if (read_data_block(0) == 255) return refused_or_given_up();
  copy_data_block(page, sizeof page);
  const uint16_t byte_count = DataBlock.byte_count;
  if (wait_command_complete(WaitMessage.complete) != 0) return refused_or_given_up();
  if (page[1] != 0x80 || byte_count < 4) return 0;
  uint32_t length = static_cast<uint32_t>(page[2]) << 8 | page[3];
  const uint32_t received = byte_count < sizeof page ? byte_count : sizeof page;
  if (length > received - 4) length = received - 4;
  keep_serial(page + 4, length);
  return 0;
}

}  // namespace

int read_drive_serial() {
  std::memset(DriveSerial.text, 0, sizeof DriveSerial.text);
  DriveSerial.known = 0;
  return port_bus_packet_commands_only() ? read_by_serial_page() : read_by_identify();
}
