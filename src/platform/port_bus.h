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
