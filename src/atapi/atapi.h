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

// The interrupt reason's bits, and the phase they name while DRQ is set (data) or once the
// command is complete (status, with BSY and DRQ clear).
constexpr uint8_t REASON_COD = 0x01;  // command packet or status, not data
constexpr uint8_t REASON_IO = 0x02;   // towards the host
constexpr uint8_t REASON_MASK = REASON_IO | REASON_COD;
constexpr uint8_t PHASE_DATA_OUT = 0;
constexpr uint8_t PHASE_DATA_IN = REASON_IO;
constexpr uint8_t PHASE_STATUS = REASON_IO | REASON_COD;

// Inline: the waits poll the status through these.
inline uint8_t port_in8(uint16_t port) { return bus_in8(port); }

// One data register word; invert gives its complement.
inline uint16_t port_in16(uint16_t port, int invert) {
  const uint16_t value = bus_in16(port);
  return invert ? static_cast<uint16_t>(~value) : value;
}

// One register byte; invert sends its complement.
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
// A whole data block in one access, as rep insw / rep outsw move it: the words as the bus
// carries them (the earlier byte in the low half), no exchange.
inline void port_in16_block(uint16_t port, uint16_t* words, uint32_t count) {
  bus_in16_block(port, words, count);
}
inline void port_out16_block(uint16_t port, const uint16_t* words, uint32_t count) {
  bus_out16_block(port, words, count);
}

// The channel and device position of interface 0-3 (primary master ... secondary slave).
void select_interface(uint16_t interface);
// 0 when the selected position reads back its device select; else 255 with the error shown.
int drive_present();
// Step 1: the label, then the presence test's OK or error at the result position.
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
  FAILURE_PROTOCOL,     // the drive broke the protocol (no DRQ for the packet, a data block
                        // of another phase, or asking for more data than the command carries)
};
struct CommandRecord {
  uint8_t failure;     // CommandFailure of the last command; FAILURE_NONE while it runs or after it
  uint8_t completing;  // 1 once the last command's completion wait has begun
};
extern struct CommandRecord CommandRecord;

// Every call below returns 0 or 255; on 255 CommandRecord.failure says why and nothing has
// been written about it: the caller reports it.

// Selects the device, waits for it and starts a PACKET command: 0 once the drive asks for
// the packet. After a stop request nothing is sent (FAILURE_STOPPED).
int issue_packet_command();
// The packet's six words, once the drive shows DRQ.
int send_packet(const PacketCommand* packet);
// BSY and DRQ clear, with the running text at the mark; only ESC ends it.
int wait_not_busy(char* text);
// DRQ set, with the running text at the mark; only ESC ends it.
int wait_drq(char* text);
// The status bits (BSY | DRQ) and the interrupt reason's phase both as given; the drive's
// ERR or ESC end it. NO_TEXT shows the elapsed seconds.
int wait_phase(uint8_t status, uint8_t reason, char* text);
// wait_phase for the drive's first data block, in or out.
int wait_data_in(char* text);
int wait_data_out(char* text);
// The status phase, then the status: 0 only when the drive ended the command without ERR.
int wait_command_complete(char* text);
// ESC ended a data phase between two blocks: the command fails as after a wait.
int data_phase_escaped();
// A command given up (ESC, the time limit, a drive that broke the protocol): its cause is
// kept (ESC becomes FAILURE_TIME_LIMIT once the time limit has been reached) and its stop
// hold ends. Returns 255.
int give_up_command(uint8_t failure);

// Blanking: return_to_mark, then STATUS_BLANK in ATTR_GREY over the step's result area.
void blank_result_area();

// ---- Data blocks ------------------------------------------------------------------------

// The DRQ block the drive offers or asks for: at most 65,535 bytes, 32,768 words.
constexpr uint32_t DATA_BLOCK_WORDS = 32768;
struct DataBlock {
  uint16_t byte_count;              // as the drive gave it
  uint32_t words;                   // (byte_count + 1) / 2: 0xFFFF gives 32,768
  uint16_t data[DATA_BLOCK_WORDS];  // as the bus carries them: the earlier byte low
};
extern struct DataBlock DataBlock;

// Returned by the block steps when the drive shows no block (DRQ clear, or BSY set): its
// data phase is over.
constexpr int DATA_PHASE_OVER = 1;

// One data-in block: checks that the drive offers one (DRQ without BSY, reason data in),
// reads its byte count and all its words into DataBlock. 0 with the block read;
// DATA_PHASE_OVER; or 255 with nothing read: FAILURE_PROTOCOL for DRQ in another phase,
// FAILURE_ESCAPE when escape_test is set and ESC was pressed (tested once, before the words
// move).
int read_data_block(int escape_test);
// One data-out block from bytes (room: the bytes the caller can give): checks that the
// drive asks for one (DRQ without BSY, reason data out), reads its byte count and writes
// its words, bytes[0] first. 0 with DataBlock.words sent; DATA_PHASE_OVER; or 255 with
// nothing sent: FAILURE_PROTOCOL for DRQ in another phase or a block larger than room
// (DataBlock.words then says what the drive asked for), FAILURE_ESCAPE as for
// read_data_block.
int write_data_block(const uint8_t* bytes, uint32_t room, int escape_test);
// The bytes of the block last read, in the order the drive sent them, at most capacity of
// them. Returns the bytes copied.
uint32_t copy_data_block(uint8_t* buffer, uint32_t capacity);

// The byte count, high register read first.
uint16_t read_byte_count();
// Reads (byte_count + 1) / 2 words from the data register in one block access (0xFFFF gives
// 32,768), low byte first; bytes beyond capacity are read and dropped. Returns the words
// read.
uint32_t read_data_words(uint8_t* buffer, uint32_t capacity, uint16_t byte_count);

// ---- Sense retrieval --------------------------------------------------------------------

struct SenseCode {
  uint8_t key;
  uint8_t asc;
  uint8_t ascq;
};
extern struct SenseCode SenseCode;

// REQUEST SENSE into SenseCode, then its report; 255 when the command failed.
int request_sense();
// "ERROR : Sense=KK-AA-QQ" at the mark and the known message below it, if any.
void show_sense_report();

// ---- Records at program start -----------------------------------------------------------

// What the records above hold when the program starts: the stored packets before any command
// has written into them, the wait texts before any rotation, the default interface.
extern const struct AtaPorts AtaPortsAtStart;
extern const struct PacketTable PacketTableAtStart;
extern const struct WaitMessage WaitMessageAtStart;

// Puts AtaPorts, PacketTable, WaitMessage, EMPTY_TEXT, readback_mismatch, SenseCode,
// CommandRecord and DataBlock's counts back to their state at program start.
void reset_atapi_records();
