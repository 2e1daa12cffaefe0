// Port operations dispatched to the attached backend; an empty channel floats high.
#include "platform/port_bus.h"

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {
void (*g_deferred_start)() = nullptr;

// No backend attached: the first access starts a deferred one; an empty channel floats high
// and drops writes.
class EmptyChannel : public PortBackend {
 public:
  uint8_t in8(uint16_t port) override {
    PortBackend* b = started();
    return b ? b->in8(port) : 0xFF;
  }
  uint16_t in16(uint16_t port) override {
    PortBackend* b = started();
    return b ? b->in16(port) : 0xFFFF;
  }
  void out8(uint16_t port, uint8_t value) override {
    if (PortBackend* b = started()) b->out8(port, value);
  }
  void out16(uint16_t port, uint16_t value) override {
    if (PortBackend* b = started()) b->out16(port, value);
  }

 private:
  PortBackend* started();
};

EmptyChannel g_empty_channel;
}  // namespace

PortBackend* port_bus_current = &g_empty_channel;
uint64_t port_bus_words = 0;

void port_bus_defer_start(void (*start)()) { g_deferred_start = start; }

void port_bus_start_deferred() {
  void (*start)() = g_deferred_start;
  g_deferred_start = nullptr;
  if (start) start();
}

void port_bus_attach(PortBackend* backend) {
  port_bus_current = backend ? backend : &g_empty_channel;
}

PortBackend* port_bus_backend() {
  return port_bus_current == &g_empty_channel ? nullptr : port_bus_current;
}

uint64_t port_bus_word_accesses() { return port_bus_words; }

// The backend the start attached, if any.
PortBackend* EmptyChannel::started() {
  port_bus_start_deferred();
  return port_bus_backend();
}
