// The port bus: the four port operations of the platform layer, answered by one backend
// per kind of channel (the simulated drive, raw ports, SCSI pass-through).
#pragma once

#include <cstdint>

class PortBackend {
 public:
  virtual ~PortBackend() = default;
  virtual uint8_t in8(uint16_t port) = 0;
  virtual uint16_t in16(uint16_t port) = 0;
  virtual void out8(uint16_t port, uint8_t value) = 0;
  virtual void out16(uint16_t port, uint16_t value) = 0;
};

// The backend that bus_in8/bus_in16/bus_out8/bus_out16 use from now on (not owned).
// With none attached, reads float to 0xFF and writes are dropped, as on an empty channel.
void port_bus_attach(PortBackend* backend);
PortBackend* port_bus_backend();

// ---- The port operations, inline: a data word costs one virtual call ----------------------

// Never null: with no backend attached it is the empty channel, which first starts a deferred
// backend and then answers as the bus would. Read by the inline operations only.
extern PortBackend* port_bus_current;
// 16-bit accesses so far.
extern uint64_t port_bus_words;

inline uint8_t bus_in8(uint16_t port) { return port_bus_current->in8(port); }

// Data lines 0-7 in the low byte.
inline uint16_t bus_in16(uint16_t port) {
  ++port_bus_words;
  return port_bus_current->in16(port);
}

inline void bus_out8(uint16_t port, uint8_t value) { port_bus_current->out8(port, value); }

// Low byte on data lines 0-7.
inline void bus_out16(uint16_t port, uint16_t value) {
  ++port_bus_words;
  port_bus_current->out16(port, value);
}
