// The port bus: the four port operations of the platform layer, and their block forms,
// answered by the backend the front end attached (src/backends/backend.h is the contract).
#pragma once

#include <cstdint>

// Data lines 0-7 in the low byte of a word, in both directions.
uint8_t bus_in8(uint16_t port);
uint16_t bus_in16(uint16_t port);
void bus_out8(uint16_t port, uint8_t value);
void bus_out16(uint16_t port, uint16_t value);
// count words of one data block: what count bus_in16 / bus_out16 would move, at once.
void bus_in16_block(uint16_t port, uint16_t* words, uint32_t count);
void bus_out16_block(uint16_t port, const uint16_t* words, uint32_t count);

// The attached backend carries the PACKET command only: the drive never sees another ATA
// command written to the command register.
bool port_bus_packet_commands_only();
// The longest data phase one command may carry on the attached path (bytes), 0 when no limit
// is known.
uint32_t port_bus_max_transfer();
// The command that ended last was refused before its data reached the drive, although all
// of it was moved (a pass-through learns of a refusal only then).
bool port_bus_data_refused();

// 16-bit accesses so far (a transfer is running while these move).
uint64_t port_bus_word_accesses();

// A backend whose start waits for the first port access or the first mode set, so that the
// firmware file's messages come first and the backend's refusal still comes before the
// screen. The start function attaches the backend, or ends the program with its message.
void port_bus_defer_start(void (*start)());
void port_bus_start_deferred();
