// ATAPI transport: port access to the IDE task file, device selection and the presence
// test, the packet-command protocol with its phase waits, and sense retrieval.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// ---- Port access and device selection ---------------------------------------------------

struct AtaPorts {
  uint16_t command_base;  // 0x1F0 primary, 0x170 secondary
  uint16_t control_base;  // 0x3F0 primary, 0x370 secondary
  uint8_t device_select;  // 0xE0 device 0 (master), 0xF0 device 1 (slave)
};
extern struct AtaPorts AtaPorts;

// Task-file register offsets (ATA name / ATAPI name).
constexpr uint16_t REG_DATA = 0;
constexpr uint16_t REG_FEATURES = 1;
constexpr uint16_t REG_INTERRUPT_REASON = 2;  // sector count
constexpr uint16_t REG_BYTE_COUNT_LOW = 4;    // LBA mid
constexpr uint16_t REG_BYTE_COUNT_HIGH = 5;   // LBA high
constexpr uint16_t REG_DEVICE = 6;
constexpr uint16_t REG_STATUS = 7;      // read
constexpr uint16_t REG_COMMAND = 7;     // write
constexpr uint16_t REG_ALT_STATUS = 6;  // from control_base

constexpr uint8_t STATUS_BSY = 0x80;
constexpr uint8_t STATUS_DRQ = 0x08;
constexpr uint8_t STATUS_ERR = 0x01;  // ATAPI: CHECK
constexpr uint8_t ATA_PACKET = 0xA0;

// Inline: the data loops move every word through these.
inline uint8_t port_in8(uint16_t port) { return bus_in8(port); }

inline uint16_t port_in16(uint16_t port, int invert) {
  const uint16_t value = bus_in16(port);
  return invert ? static_cast<uint16_t>(~value) : value;
}

inline void port_out8(uint16_t port, uint8_t value, int invert) {
  bus_out8(port, invert ? static_cast<uint8_t>(~value) : value);
}

// Callers pass (first byte << 8 | second byte); the exchange puts the first byte on data
// lines 0-7, so byte streams reach the drive in their order.
inline void port_out16(uint16_t port, uint16_t value, int invert) {
  if (invert) value = static_cast<uint16_t>(~value);
  bus_out16(port, static_cast<uint16_t>((value << 8) | (value >> 8)));
}

// The presence test without its message: 0 when the device register reads back as written.
int device_answers();
int drive_present();
int step_set_device(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                    uint16_t result_row);

// ---- Packet command protocol ------------------------------------------------------------

// The parameter bytes P1-P5 of the family-8 preparation command CFh ("FLASH").
constexpr uint8_t FAMILY8_PARAMETER[5] = {0x46, 0x4C, 0x41, 0x53, 0x48};

struct PacketCommand {
  uint8_t bytes[12];
};

// The stored packets. Commands that fill bytes at run time write into these templates.
struct PacketTable {
  PacketCommand test_unit_ready;
  PacketCommand inquiry;
  PacketCommand write_buffer;
  PacketCommand erase_password;
  PacketCommand read_buffer;
  PacketCommand read_port_value;
  PacketCommand request_sense;
  PacketCommand program_change;
  PacketCommand read_write_count;
  PacketCommand family8;
  PacketCommand write_flash;
};
extern struct PacketTable PacketTable;

// The five wait texts; rotated in place by show_marquee, the rotation kept between calls.
struct WaitMessage {
  char busy[73];
  char drq[76];
  char data_in[87];
  char data_out[89];
  char complete[93];
};
extern struct WaitMessage WaitMessage;

// Text arguments of the waits: a WaitMessage text, EMPTY_TEXT (shows nothing while waiting)
// or NO_TEXT (shows the elapsed seconds).
extern char EMPTY_TEXT[];
#define NO_TEXT nullptr

// Set at the first difference of the read-back; the waits then stay silent so that the
// mismatch report stays on screen.
extern uint16_t readback_mismatch;

// Why the last command failed, kept where it failed: a drive that reported an error is not a
// drive that broke the protocol, and neither is a wait that ESC ended.
enum CommandFailure : uint8_t {
  FAILURE_NONE = 0,
  FAILURE_ESCAPE,       // ESC ended a wait (so do Ctrl-C and a stop request)
  FAILURE_TIME_LIMIT,   // the time limit ended a wait: the drive did not answer in time
  FAILURE_STOPPED,      // the run had been told to stop: nothing was sent
  FAILURE_DRIVE_ERROR,  // the drive ended the command with ERR (CHECK CONDITION)
  FAILURE_PROTOCOL,     // the drive broke the protocol (no DRQ for the packet)
};
struct CommandRecord {
  uint8_t failure;  // CommandFailure of the last command; FAILURE_NONE while it runs or after it
};
extern struct CommandRecord CommandRecord;

int issue_packet_command();
int send_packet(const PacketCommand* packet);
int wait_not_busy(char* text);
int wait_drq(char* text);
int wait_phase(uint8_t status, uint8_t reason, char* text);
int wait_command_complete(char* text);

// Blanking: return_to_mark, then STATUS_BLANK in ATTR_GREY over the step's result area.
void blank_result_area();

// Data blocks: the byte count, high register read first.
uint16_t read_byte_count();
// Reads (byte_count + 1) / 2 words from the data register (0xFFFF gives 32,768), low byte
// first; bytes beyond capacity are read and dropped. Returns the number of words read.
uint32_t read_data_words(uint8_t* buffer, uint32_t capacity, uint16_t byte_count);

// ---- Sense retrieval --------------------------------------------------------------------

struct SenseCode {
  uint8_t key;
  uint8_t asc;
  uint8_t ascq;
};
extern struct SenseCode SenseCode;

int request_sense();
void show_sense_report();

// ---- Records at program start -----------------------------------------------------------

// What the records above hold when the program starts: the stored packets before any command
// has written into them, the wait texts before any rotation, the default interface.
extern const struct AtaPorts AtaPortsAtStart;
extern const struct PacketTable PacketTableAtStart;
extern const struct WaitMessage WaitMessageAtStart;

// Puts AtaPorts, PacketTable, WaitMessage, EMPTY_TEXT, readback_mismatch and SenseCode back
// to their state at program start.
void reset_atapi_records();
