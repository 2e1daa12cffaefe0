// Port operations dispatched to the attached backend; an empty channel floats high.
#include "platform/port_bus.h"

#include "backends/backend.h"

namespace {

// Start function waiting for the first access; nullptr once it has run or when none was set.
void (*g_deferred_start)() = nullptr;
// Counts 16-bit words, not calls: a block of 256 adds 256, while 8-bit accesses add nothing.
uint64_t g_words = 0;

// No backend attached: the first access starts a deferred one; an empty channel floats high
// and drops writes.
class EmptyChannel : public PortBackend {
 public:
  uint8_t in8(uint16_t port) override {
    // Once started() has attached a backend, this same access is forwarded to it, so the first
    // access is not lost. Later ones reach the backend directly through g_current.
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
  void in16_block(uint16_t port, uint16_t* words, uint32_t count) override {
    if (PortBackend* b = started()) return b->in16_block(port, words, count);
    for (uint32_t i = 0; i < count; ++i) words[i] = 0xFFFF;
  }
  void out16_block(uint16_t port, const uint16_t* words, uint32_t count) override {
    if (PortBackend* b = started()) b->out16_block(port, words, count);
  }

 private:
  // The backend the start attached, if any.
  static PortBackend* started() {
    // The start must run before the lookup, because it is what replaces g_current.
    port_bus_start_deferred();
    return port_bus_backend();
  }
};

EmptyChannel g_empty_channel;
// Never null: with no backend attached it is the empty channel.
PortBackend* g_current = &g_empty_channel;

}  // namespace

uint8_t bus_in8(uint16_t port) { return g_current->in8(port); }

uint16_t bus_in16(uint16_t port) {
  ++g_words;
  return g_current->in16(port);
}

void bus_out8(uint16_t port, uint8_t value) { g_current->out8(port, value); }

void bus_out16(uint16_t port, uint16_t value) {
  ++g_words;
  g_current->out16(port, value);
}

void bus_in16_block(uint16_t port, uint16_t* words, uint32_t count) {
  g_words += count;
  g_current->in16_block(port, words, count);
}

void bus_out16_block(uint16_t port, const uint16_t* words, uint32_t count) {
  g_words += count;
  g_current->out16_block(port, words, count);
}

uint64_t port_bus_word_accesses() { return g_words; }

// Asks g_current without running a deferred start; until a backend is attached, the PortBackend
// default answers, since EmptyChannel does not override it.
bool port_bus_packet_commands_only() { return g_current->packet_commands_only(); }

uint32_t port_bus_max_transfer() { return g_current->max_transfer_bytes(); }

bool port_bus_data_refused() { return g_current->data_refused(); }

void port_bus_defer_start(void (*start)()) { g_deferred_start = start; }

void port_bus_start_deferred() {
  void (*start)() = g_deferred_start;
  // Cleared before the call: a port access made inside start() would otherwise come back here
  // through the empty channel and start again without end.
  g_deferred_start = nullptr;
  if (start) start();
}

// The bus never deletes the backend, so it must outlive its attachment; nullptr goes back to the
// empty channel.
void port_bus_attach(PortBackend* backend) { g_current = backend ? backend : &g_empty_channel; }

// Hiding the empty channel behind nullptr keeps EmptyChannel from forwarding an access to itself.
PortBackend* port_bus_backend() { return g_current == &g_empty_channel ? nullptr : g_current; }
