// Port operations dispatched to the attached backend; an empty channel floats high.
#include "platform/port_bus.h"

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {
PortBackend* g_backend = nullptr;
uint64_t g_word_accesses = 0;
}  // namespace

void port_bus_attach(PortBackend* backend) { g_backend = backend; }
PortBackend* port_bus_backend() { return g_backend; }

uint64_t port_bus_word_accesses() { return g_word_accesses; }

uint8_t bus_in8(uint16_t port) { return g_backend ? g_backend->in8(port) : 0xFF; }

uint16_t bus_in16(uint16_t port) {
  ++g_word_accesses;
  return g_backend ? g_backend->in16(port) : 0xFFFF;
}

void bus_out8(uint16_t port, uint8_t value) {
  if (g_backend) g_backend->out8(port, value);
}

void bus_out16(uint16_t port, uint16_t value) {
  ++g_word_accesses;
  if (g_backend) g_backend->out16(port, value);
}
