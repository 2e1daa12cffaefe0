// The backend contract: what stands behind the four port operations of the platform layer.
// The core drives an ATAPI drive through the task file of an IDE channel by polling; a
// backend answers those port accesses as the channel and its drive would. Every backend
// (raw ports, the pass-through adapter, the simulated drive's adapter, the trace around any of
// them) keeps all of these rules, so the core cannot tell them apart.
//
// Ports. The core touches only the eight command-block ports of a channel (0x1F0-0x1F7 or
// 0x170-0x177) and its alternate status port (0x3F6 or 0x376); task_file.h names them. An
// access to any other port reads as an empty bus (0xFF, 0xFFFF) and writes nothing.
//
// in8 (8-bit read):
//   status (+7)      BSY (0x80) while the device works; while BSY is set no other bit has a
//                    meaning. DRQ (0x08) with BSY clear: the device waits for data words (or
//                    the command packet) or offers them. ERR (0x01, ATAPI: CHECK) with BSY and
//                    DRQ clear: the command ended with an error whose sense REQUEST SENSE
//                    gives. Reading it ends the device's interrupt request.
//   alt status (ctl) the same bits without ending the interrupt request.
//   interrupt reason (+2, the sector count) CoD (bit 0) and IO (bit 1) name the phase while
//                    DRQ is set or the command is complete: 1 command packet, 2 data in,
//                    0 data out, 3 status (with BSY and DRQ clear).
//   byte count (+4 low, +5 high, the LBA mid and high registers) in a data phase: the bytes
//                    of the current block, at most the limit the host wrote before the PACKET
//                    command (0xFFFF) and never 0 while DRQ is set.
//   device (+6)      what was last written, on a position that holds a device. What an empty
//                    position reads is the channel's (the bus may float to 0xFF, latch the
//                    last byte, or read 0xE0 or 0): the presence test writes and reads back.
//   error (+1)       the ATA error register; the core never reads it.
// in16 (16-bit read of the data register, +0): the next word of the data-in block, the
//   earlier data byte in the low half (data lines 0-7). Outside a data-in phase the value has
//   no meaning and changes nothing.
// out8 (8-bit write): device (+6) selects the device (0xE0 master, 0xF0 slave); features (+1)
//   0 means PIO without overlap; byte count (+4, +5) is the host's block limit; command (+7)
//   A0h (PACKET) starts a command: BSY, then DRQ with reason 1 for the packet. The device
//   control register is never written.
// out16 (16-bit write of the data register): the next word of the command packet (six words)
//   or of the data-out block, the earlier data byte in the low half.
// in16_block / out16_block: count words of one data block at once, exactly as count single
//   in16 / out16 accesses in order would move them (as rep insw / rep outsw do). The core
//   never asks for more words than the block's byte count holds.
//
// Time. A backend never sleeps in an access, with one exception: a backend that runs commands
// elsewhere (the pass-through) may let a status read wait a few milliseconds for the end of
// the running command, so that the core's polls sleep instead of spinning. A command whose data
// phase has ended may keep BSY for as long as the device works (seconds for a flash write); the
// core polls the status. A backend that runs commands elsewhere (the pass-through) shows BSY until
// it knows the command's outcome.
#pragma once

#include <cstdint>
#include <string>

class PortBackend {
 public:
  virtual ~PortBackend() = default;
  virtual uint8_t in8(uint16_t port) = 0;
  virtual uint16_t in16(uint16_t port) = 0;
  virtual void out8(uint16_t port, uint8_t value) = 0;
  virtual void out16(uint16_t port, uint16_t value) = 0;
  // By default the single accesses one by one; a backend may move the block at once.
  virtual void in16_block(uint16_t port, uint16_t* words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) words[i] = in16(port);
  }
  virtual void out16_block(uint16_t port, const uint16_t* words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) out16(port, words[i]);
  }
  // True where only the PACKET command (A0h) reaches the drive and any other command written
  // to the command register is dropped (the pass-through); the raw ports carry every command.
  virtual bool packet_commands_only() const { return false; }
  // The longest data phase one command may carry on this path, in bytes; 0 when no limit is
  // known. The core never sends a longer command.
  virtual uint32_t max_transfer_bytes() const { return 0; }
  // True while the command that ended last was refused (by the drive at its CDB, or by the
  // kernel) before any of its data reached the drive, although the host had moved all of it:
  // a backend that runs whole commands elsewhere takes the data first. False where the drive
  // itself takes the data (it then refuses before the data phase).
  virtual bool data_refused() const { return false; }
  // For the trace, once a command has ended: what of it reached the drive, when that is less
  // than the host moved (data taken but never sent, a command answered by the backend
  // itself); empty when all of it did.
  virtual std::string trace_note() { return ""; }
  // For the trace: lines (each ended by a newline) for commands the backend sent to the drive
  // on its own since the last call, in the trace's layout. The default sends none.
  virtual std::string take_own_commands() { return ""; }
};

// The backend the port operations use from now on (not owned). With none attached, reads
// float to 0xFF and writes are dropped, as on an empty channel.
void port_bus_attach(PortBackend* backend);
PortBackend* port_bus_backend();
