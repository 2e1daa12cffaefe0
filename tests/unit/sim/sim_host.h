// A minimal host for driving the simulated drive through its port backend: its own port
// numbers and protocol steps, so that the drive is checked against the bus, not the core.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "backends/sim_adapter.h"
#include "platform/clock.h"
#include "platform/port_bus.h"

namespace simtest {

// Bits of the status byte that in8(7) and alt_status() return. While BSY is set the other bits do
// not count, so the waits below test it together with them or first.
constexpr uint8_t BSY = 0x80, DRQ = 0x08, ERR = 0x01;

// Filled step by step by command(), so a run that stops early still holds the blocks and bytes
// moved so far. ok turns true only after the status phase.
struct Result {
  bool ok = false;               // reached the status phase without ERR
  std::string failed_at;         // where it stopped otherwise
  uint8_t status = 0;            // last status read
  std::vector<uint8_t> in;       // data-in bytes
  std::vector<uint32_t> blocks;  // byte count of each data block
  size_t sent = 0;               // data-out bytes sent
};

struct Host {
  uint16_t cmd = 0x1F0;
  uint16_t alt = 0x3F6;
  uint8_t device = 0xE0;
  uint64_t budget_ns = 120ull * 1000000000ull;  // of virtual time per wait

  // Looked up on each access, so a Host built before the drive is started still reaches it.
  PortBackend* bus() const { return port_bus_backend(); }
  // Only changes the fields; nothing goes to the bus until select() or command(). cmd and alt must
  // move together, since command() polls through both.
  void use(int channel, int dev) {
    cmd = channel ? 0x170 : 0x1F0;
    alt = channel ? 0x376 : 0x3F6;
    device = dev ? 0xF0 : 0xE0;
  }
  uint8_t in8(int reg) { return bus()->in8(static_cast<uint16_t>(cmd + reg)); }
  void out8(int reg, uint8_t v) { bus()->out8(static_cast<uint16_t>(cmd + reg), v); }
  // Unlike in8(7), this read leaves a pending interrupt alone.
  uint8_t alt_status() { return bus()->in8(alt); }

  // Writes the device byte and reads it back.
  uint8_t select() {
    out8(6, device);
    return in8(6);
  }

  // Does not advance the clock itself: the loop can time out only if time moves in clock_now_ns()
  // or in the accesses made by cond.
  template <class Cond>
  bool wait(Cond cond) {
    uint64_t end = clock_now_ns() + budget_ns;
    while (clock_now_ns() < end)
      if (cond()) return true;
    return false;
  }

  // Runs one PACKET command: wait for idle, set the registers, send six packet words, move blocks
  // until DRQ stays away, then read the status. limit is the largest block the drive may offer;
  // out_pad_words adds words beyond the count it asks for.
  Result command(std::vector<uint8_t> cdb, const std::vector<uint8_t>& out = {},
                 uint16_t limit = 0xFFFF, size_t out_pad_words = 0) {
    Result r;
    // The packet loop reads cdb[0] to cdb[11] unchecked, so short packets are filled with zeros.
    cdb.resize(12, 0);
    // Comes before the first poll, so that the status read is that of the addressed device.
    out8(6, device);
    if (!wait([&] { return (in8(7) & (BSY | DRQ)) == 0; })) return r.failed_at = "not busy", r;
    out8(4, static_cast<uint8_t>(limit));
    out8(5, static_cast<uint8_t>(limit >> 8));
    out8(1, 0);
    out8(7, 0xA0);
    if (!wait([&] { return (in8(7) & BSY) == 0; })) return r.failed_at = "packet busy", r;
    r.status = in8(7);
    if (r.status & ERR) return r.failed_at = "packet err", r;
    if (!(in8(7) & DRQ)) return r.failed_at = "no drq", r;
    // Register 2 holds the interrupt reason in its low two bits: 1 asks for the packet, 0 for data
    // from the host, 2 offers data to it, 3 is the status phase.
    if (!wait([&] { return (alt_status() & (BSY | DRQ)) == DRQ && (in8(2) & 3) == 1; }))
      return r.failed_at = "packet drq", r;
    for (int k = 0; k < 6; ++k)
      bus()->out16(cmd, static_cast<uint16_t>(cdb[2 * k] | cdb[2 * k + 1] << 8));
    for (;;) {
      uint8_t s = 0;
      // Polls the alternate status so the interrupt stays pending, and keeps s so that the branch
      // below acts on the very value that ended the wait.
      if (!wait([&] {
            s = alt_status();
            return (s & BSY) == 0 && ((s & DRQ) || (in8(2) & 3) == 3 || (s & ERR));
          }))
        return r.failed_at = "phase", r;
      if (!(s & DRQ)) break;
      uint8_t reason = in8(2) & 3;
      uint32_t count = uint32_t(in8(5)) << 8 | in8(4);
      r.blocks.push_back(count);
      // Ends the block's interrupt before its data moves; the value itself is not needed.
      in8(7);
      if (reason == 2) {
        for (uint32_t w = 0; w < (count + 1) / 2; ++w) {
          uint16_t v = bus()->in16(cmd);
          r.in.push_back(static_cast<uint8_t>(v));
          r.in.push_back(static_cast<uint8_t>(v >> 8));
        }
        // An odd count still moves a whole word: count 1 reads two bytes and drops the second.
        if (count & 1) r.in.pop_back();
      } else if (reason == 0) {
        uint32_t words = (count + 1) / 2 + static_cast<uint32_t>(out_pad_words);
        for (uint32_t w = 0; w < words; ++w) {
          uint8_t lo = r.sent < out.size() ? out[r.sent] : 0;
          uint8_t hi = r.sent + 1 < out.size() ? out[r.sent + 1] : 0;
          bus()->out16(cmd, static_cast<uint16_t>(lo | hi << 8));
          r.sent += 2;
        }
        // Zeros sent past the end of out are not counted: 35 bytes go as 18 words, and sent is cut
        // from 36 to 35.
        r.sent = std::min(r.sent, out.size());
      } else {
        return r.failed_at = "reason", r;
      }
    }
    // The loop also ends on ERR without DRQ, so the phase is checked before the status is taken as
    // final.
    if ((in8(2) & 3) != 3) return r.failed_at = "not status", r;
    r.status = in8(7);
    r.ok = (r.status & ERR) == 0;
    if (!r.ok) r.failed_at = "check";
    return r;
  }

  // REQUEST SENSE as key-asc-ascq.
  std::string sense() {
    // The length check guards r.in[13]. Masking byte 2 keeps the key alone: 0x85 gives 05.
    Result r = command({0x03, 0, 0, 0, 0xFF});
    if (!r.ok || r.in.size() < 14) return "none";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X", r.in[2] & 0x0F, r.in[12], r.in[13]);
    return buf;
  }

  // Bytes 8 to 35 of the INQUIRY data: vendor (8), product (16) and revision (4).
  std::string identity() {
    Result r = command({0x12, 0, 0, 0, 0x60});
    if (!r.ok || r.in.size() < 36) return "";
    return std::string(r.in.begin() + 8, r.in.begin() + 36);
  }

  // The data is padded or cut to 28 bytes to agree with the 0x1C in the packet.
  Result program_change(const std::string& id) {
    std::vector<uint8_t> data(id.begin(), id.end());
    data.resize(28, 0);
    return command({0xCC, 0, 0, 0, 0, 0, 0, 0, 0x1C}, data);
  }

  // Offset and length go in as 24 bits, high byte first: length 0x10001 becomes 01 00 01. Higher
  // bits are dropped.
  static std::vector<uint8_t> be24_cdb(uint8_t op, uint8_t mode, uint8_t b2, uint32_t offset,
                                       uint32_t length) {
    return {op,
            mode,
            b2,
            static_cast<uint8_t>(offset >> 16),
            static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset),
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length)};
  }

  Result write_buffer(uint32_t offset, const std::vector<uint8_t>& data, bool flag) {
    return command(be24_cdb(0x3B, 5, flag ? 1 : 0, offset, static_cast<uint32_t>(data.size())),
                   data);
  }
  Result read_buffer(uint32_t offset, uint32_t length, uint16_t limit = 0xFFFF) {
    return command(be24_cdb(0x3C, 1, 1, offset, length), {}, limit);
  }
};

// A firmware file as the drive sees it: 24-character header, version, length, ROM code.
inline std::vector<uint8_t> make_image(const std::string& header, const std::string& version,
                                       size_t size, uint8_t seed = 1) {
  // i * 13 repeats every 256 bytes; adding i >> 9 makes later 512-byte stretches differ. With seed
  // 1, byte 100 is 21 and byte 612 is 22. size must be at least 28 and version at least 4
  // characters, as both are used unchecked.
  std::vector<uint8_t> f(size);
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 9));
  for (size_t i = 0; i < 24 && i < header.size(); ++i) f[i] = static_cast<uint8_t>(header[i]);
  for (size_t i = 0; i < 4; ++i) f[24 + i] = static_cast<uint8_t>(version[i]);
  return f;
}

}  // namespace simtest
