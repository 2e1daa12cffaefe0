// The core against the simulated drive, for the unit tests of the transport and the download
// steps: every record as at program start, a blank drawn screen, no keys, virtual time from 0,
// and the drive on the port bus behind a tap that records what the core gives it (the port
// writes, each PACKET command with its packet and data-out bytes, the status and data reads).
// The drive itself is the one --sim runs; each test asks for the faults it needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atapi/atapi.h"
#include "backends/backend.h"
#include "backends/sim_adapter.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/port_bus.h"
#include "platform/screen.h"
#include "run/run.h"
#include "sim_drive.h"
#include "unit/sim/sim_host.h"

namespace rig {

struct Access {
  uint16_t port;
  uint16_t value;
  bool word;
};

// One command as the host gave it: its packet, the bytes of the data words it wrote after
// the packet, and the program time at which the packet was complete.
struct Command {
  uint8_t packet[12] = {};
  std::vector<uint8_t> data_out;
  uint64_t at_ns = 0;
  uint8_t op() const { return packet[0]; }
  uint32_t offset() const { return uint32_t(packet[3]) << 16 | packet[4] << 8 | packet[5]; }
  uint32_t length() const { return uint32_t(packet[6]) << 16 | packet[7] << 8 | packet[8]; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(packet, packet + 12); }
};

// Passes every access on to the backend behind it, and records it.
class Tap : public PortBackend {
 public:
  PortBackend* inner = nullptr;
  std::vector<Access> writes;
  std::vector<Command> commands;  // those whose 12 packet bytes went out
  int packet_commands = 0;        // PACKET commands written, also to a position nobody answers
  int status_reads = 0, alt_reads = 0, words_read = 0;
  std::function<void()> on_status;  // before every read of the status or alternate status

  void clear() {
    writes.clear();
    commands.clear();
    packet_commands = status_reads = alt_reads = words_read = 0;
    packet_words_ = -1;
  }
  int count(uint8_t op) const {
    int n = 0;
    for (const Command& c : commands) n += c.op() == op;
    return n;
  }
  std::vector<uint8_t> opcodes() const {
    std::vector<uint8_t> out;
    for (const Command& c : commands) out.push_back(c.op());
    return out;
  }
  std::vector<Command> with_op(uint8_t op) const {
    std::vector<Command> out;
    for (const Command& c : commands)
      if (c.op() == op) out.push_back(c);
    return out;
  }

  uint8_t in8(uint16_t port) override {
    const bool status = is_command_block(port) && (port & 7) == 7;
    const bool alt = port == 0x3F6 || port == 0x376;
    if (status) ++status_reads;
    if (alt) ++alt_reads;
    if ((status || alt) && on_status) on_status();
    return inner->in8(port);
  }
  uint16_t in16(uint16_t port) override {
    if (is_data(port)) ++words_read;
    return inner->in16(port);
  }
  void out8(uint16_t port, uint8_t value) override {
    writes.push_back({port, value, false});
    if (is_command_block(port) && (port & 7) == 7 && value == 0xA0) {
      ++packet_commands;
      packet_words_ = 0;
      pending_ = Command{};
    }
    inner->out8(port, value);
  }
  void out16(uint16_t port, uint16_t value) override {
    writes.push_back({port, value, true});
    if (is_data(port) && packet_words_ >= 0) {
      const uint8_t lo = static_cast<uint8_t>(value), hi = static_cast<uint8_t>(value >> 8);
      if (packet_words_ < 6) {
        pending_.packet[2 * packet_words_] = lo;
        pending_.packet[2 * packet_words_ + 1] = hi;
        if (++packet_words_ == 6) {
          pending_.at_ns = clock_now_ns();
          commands.push_back(pending_);
        }
      } else {
        commands.back().data_out.push_back(lo);
        commands.back().data_out.push_back(hi);
      }
    }
    inner->out16(port, value);
  }
  bool packet_commands_only() const override { return inner && inner->packet_commands_only(); }

 private:
  static bool is_command_block(uint16_t port) {
    return (port & 0xFFF8) == 0x1F0 || (port & 0xFFF8) == 0x170;
  }
  static bool is_data(uint16_t port) { return port == 0x1F0 || port == 0x170; }

  int packet_words_ = -1;  // words of the running command's packet so far; -1: none
  Command pending_;
};

// A firmware image of the loader QV6210 (or another header): random bytes after the header.
inline std::vector<uint8_t> image_bytes(uint32_t size, uint32_t seed = 1,
                                        const char* header = "VANTOREX QV6210 DOWNLOAD1.00") {
  std::vector<uint8_t> file(size);
  for (uint32_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    file[i] = static_cast<uint8_t>(seed >> 16);
  }
  for (int i = 0; i < 28 && header[i] != '\0'; ++i) file[i] = static_cast<uint8_t>(header[i]);
  return file;
}

// The state of a fresh program, the simulated drive once started, and the tap in front of it.
// Made anew for every test (and every row of a table that needs a drive of its own).
class Rig {
 public:
  Rig() {
    sim_backend_stop();
    port_bus_attach(nullptr);
    reset_core_records();
    clock_use_virtual(false);  // program time starts at 0 again
    clock_use_virtual(true);
    keys_reset();
    keys_set_time_limit(600);  // a wait that never ends fails its test instead of hanging
    screen_reset();
    reset_text_mode();
  }
  ~Rig() {
    port_bus_attach(nullptr);
    sim_backend_stop();
    reset_core_records();
    keys_reset();
    screen_reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The simulated drive of this --sim description (without "--sim="), behind the tap.
  void start(const std::string& description) {
    port_bus_attach(nullptr);
    sim_backend_stop();
    std::string error;
    ASSERT_TRUE(sim_backend_start(description, &error)) << error;
    tap.clear();
    tap.inner = port_bus_backend();
    port_bus_attach(&tap);
  }
  sim::Drive* drive() const { return sim_backend_drive(); }

  // A host of its own at the core's interface, for putting the drive into a state before the
  // core runs; the tap forgets what it did.
  simtest::Host host() const {
    simtest::Host h;
    h.cmd = AtaPorts.command_base;
    h.alt = static_cast<uint16_t>(AtaPorts.control_base + REG_ALT_STATUS);
    h.device = AtaPorts.device_select;
    return h;
  }
  // The loader's buffer holds these file bytes, as after a transfer (no flash write).
  void drive_holds(const std::vector<uint8_t>& bytes) {
    simtest::Result r = host().write_buffer(0, bytes, false);
    ASSERT_TRUE(r.ok) << r.failed_at;
    tap.clear();
  }
  // The loader writes these file bytes to its flash: leaving the loader runs them.
  void drive_flashes(const std::vector<uint8_t>& bytes) {
    simtest::Result r = host().write_buffer(0, bytes, true);
    ASSERT_TRUE(r.ok) << r.failed_at;
    tap.clear();
  }

  // ImageBuffer holding a file of these bytes, as the preparation leaves it: the first part
  // in the block (its own, freed by the reset), the file open after it.
  void use_file(const std::vector<uint8_t>& bytes) {
    file = bytes;
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    ImageBuffer.file = std::tmpfile();
    ASSERT_NE(ImageBuffer.file, nullptr);
    std::fwrite(bytes.data(), 1, size, ImageBuffer.file);
    ImageBuffer.size = size;
    ImageBuffer.split = size > IMAGE_BLOCK_SIZE;
    if (ImageBuffer.split) RunOptions.split_send = 1;
    // Read as the loading does it: the whole file in memory, the first part in view.
    ASSERT_EQ(read_image(), 0);
    for (int i = 0; i < 32; ++i) ImageInfo.header[i] = bytes[i];
  }

  Tap tap;
  std::vector<uint8_t> file;  // the bytes of use_file
};

inline void press_keys(const std::string& script) {
  std::string error;
  ASSERT_TRUE(keys_set_script(script, &error)) << error;
}

inline std::string row(int r) { return screen_row_text(r); }

// A row from a column on, trailing blanks removed.
inline std::string at(int column, int r) {
  const std::string text = screen_row_text(r);
  return column < static_cast<int>(text.size()) ? text.substr(static_cast<size_t>(column)) : "";
}

// The result area of a row: from column 32 on.
inline std::string result(int r) { return at(32, r); }

}  // namespace rig
