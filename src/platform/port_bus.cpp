// Port operations dispatched to the attached backend; an empty channel floats high.
#include "platform/port_bus.h"

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {
PortBackend* g_backend = nullptr;
uint64_t g_word_accesses = 0;
void (*g_deferred_start)() = nullptr;

// The first access attaches a backend whose start was deferred.
PortBackend* backend() {
  if (g_backend == nullptr) port_bus_start_deferred();
  return g_backend;
}
}  // namespace

void port_bus_defer_start(void (*start)()) { g_deferred_start = start; }

void port_bus_start_deferred() {
  void (*start)() = g_deferred_start;
  g_deferred_start = nullptr;
  if (start) start();
}

void port_bus_attach(PortBackend* backend) { g_backend = backend; }
PortBackend* port_bus_backend() { return g_backend; }

uint64_t port_bus_word_accesses() { return g_word_accesses; }

uint8_t bus_in8(uint16_t port) {
  PortBackend* b = backend();
  return b ? b->in8(port) : 0xFF;
}

uint16_t bus_in16(uint16_t port) {
  ++g_word_accesses;
  PortBackend* b = backend();
  return b ? b->in16(port) : 0xFFFF;
}

void bus_out8(uint16_t port, uint8_t value) {
  if (PortBackend* b = backend()) b->out8(port, value);
}

void bus_out16(uint16_t port, uint16_t value) {
  ++g_word_accesses;
  if (PortBackend* b = backend()) b->out16(port, value);
}
