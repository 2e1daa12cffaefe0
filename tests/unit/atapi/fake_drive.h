// A small register-level ATAPI drive for the transport and identification tests: every
// status value, byte count and data word it shows is set by the test.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/port_bus.h"
#include "platform/screen.h"
#include "run/run.h"

namespace fake {

using Packet = std::array<uint8_t, 12>;

// How the drive answers one command.
struct Response {
  enum Kind { kNone, kIn, kOut } kind = kNone;
  std::vector<uint8_t> data;    // kIn: the bytes offered
  int out_bytes = 0;            // kOut: the bytes it takes
  int byte_count = -1;          // shown in the byte count registers; -1: data.size()/out_bytes
  bool check = false;           // ERR in the status at completion
  bool err_in_phase = false;    // ERR instead of the data phase
  bool never_phase = false;     // stays busy after the packet
  uint64_t phase_after_ns = 0;  // busy until this program time (each poll moves 1 ms on)
  int drq_at_complete = 0;      // completion polls that still show DRQ with reason 3
};

struct Write {
  uint16_t port;
  uint16_t value;
  bool word;
};

class Drive : public PortBackend {
 public:
  uint16_t cmd = 0x170, ctl = 0x370;
  // Device register: echoes what was written unless a fixed value is set.
  int device_fixed = -1;
  int busy_before_command = 0;  // status polls with BSY before the PACKET command
  int busy_after_packet = 0;    // status polls with BSY right after it; -1: for good
  bool err_after_packet = false;
  bool no_drq_after_packet = false;
  std::function<void()> on_busy_poll;  // each poll that finds the drive busy before a phase
  std::function<Response(const Packet&)> answer = [](const Packet&) { return Response{}; };

  std::vector<Packet> packets;
  std::vector<std::vector<uint8_t>> data_out;  // bytes received per data-out command
  std::vector<Write> writes;
  int status_reads = 0, alt_reads = 0, reason_reads = 0, words_read = 0;

  uint8_t in8(uint16_t port) override {
    if (port == cmd + 6) return device_fixed >= 0 ? uint8_t(device_fixed) : device_;
    if (port == cmd + 7) {
      ++status_reads;
      uint8_t s = status();
      if (state_ == kComplete && !(s & 0x08)) state_ = kIdle, err_ = false;
      if (state_ == kDataIn && count() == 0) state_ = kComplete;  // an empty data block
      return s;
    }
    if (port == ctl + 6) {
      ++alt_reads;
      return status();
    }
    if (port == cmd + 2) {
      ++reason_reads;
      return reason();
    }
    if (port == cmd + 4) return uint8_t(count() & 0xFF);
    if (port == cmd + 5) return uint8_t(count() >> 8);
    return 0xFF;
  }

  uint16_t in16(uint16_t port) override {
    if (port != cmd || state_ != kDataIn) return 0xFFFF;
    ++words_read;
    size_t i = size_t(word_) * 2;
    ++word_;
    uint8_t lo = i < resp_.data.size() ? resp_.data[i] : 0;
    uint8_t hi = i + 1 < resp_.data.size() ? resp_.data[i + 1] : 0;
    if (word_ >= (count() + 1) / 2) state_ = kComplete;
    return uint16_t(hi << 8 | lo);
  }

  void out8(uint16_t port, uint8_t value) override {
    writes.push_back({port, value, false});
    if (port == cmd + 6) device_ = value;
    if (port == cmd + 7 && value == 0xA0) {
      state_ = kPacketBusy;
      busy_left_ = busy_after_packet;
      word_ = 0;
      err_ = false;
    }
  }

  void out16(uint16_t port, uint16_t value) override {
    writes.push_back({port, value, true});
    if (port != cmd) return;
    if (state_ == kPacketDrq) {
      packet_[size_t(word_) * 2] = uint8_t(value & 0xFF);
      packet_[size_t(word_) * 2 + 1] = uint8_t(value >> 8);
      if (++word_ == 6) {
        packets.push_back(packet_);
        resp_ = answer(packet_);
        word_ = 0;
        state_ = kPhaseWait;
      }
    } else if (state_ == kDataOut) {
      data_out.back().push_back(uint8_t(value & 0xFF));
      data_out.back().push_back(uint8_t(value >> 8));
      if (++word_ >= resp_.out_bytes / 2) state_ = kComplete;
    }
  }

  // Bytes of every 16-bit write to the data register, in the order they reach the drive.
  std::vector<uint8_t> data_bytes() const {
    std::vector<uint8_t> out;
    for (const Write& w : writes) {
      if (w.word && w.port == cmd) {
        out.push_back(uint8_t(w.value & 0xFF));
        out.push_back(uint8_t(w.value >> 8));
      }
    }
    return out;
  }

 private:
  enum State {
    kIdle,
    kPacketBusy,
    kPacketDrq,
    kPacketErr,
    kPhaseWait,
    kDataIn,
    kDataOut,
    kComplete
  };
  State state_ = kIdle;
  uint8_t device_ = 0;
  int busy_left_ = 0;
  int word_ = 0;
  bool err_ = false;
  Packet packet_{};
  Response resp_;

  int count() const {
    if (resp_.byte_count >= 0) return resp_.byte_count;
    return resp_.kind == Response::kOut ? resp_.out_bytes : int(resp_.data.size());
  }

  uint8_t status() {
    switch (state_) {
      case kIdle:
        if (busy_before_command > 0) {
          --busy_before_command;
          return 0x80;
        }
        return err_ ? 0x51 : 0x50;
      case kPacketBusy:
        if (busy_left_ != 0) {
          if (busy_left_ > 0) --busy_left_;
          return 0x80;
        }
        if (err_after_packet) {
          state_ = kIdle;
          err_ = true;
          return 0x51;
        }
        if (no_drq_after_packet) {
          state_ = kIdle;
          return 0x50;
        }
        state_ = kPacketDrq;
        return 0x58;
      case kPacketDrq:
        return 0x58;
      case kPacketErr:
        return 0x51;
      case kPhaseWait:
        if (resp_.never_phase) return 0x80;
        if (resp_.err_in_phase) {
          state_ = kIdle;
          err_ = true;
          return 0x51;
        }
        if (clock_now_ns() < resp_.phase_after_ns) {
          if (on_busy_poll) on_busy_poll();
          clock_advance_ns(1000000);
          return 0x80;
        }
        word_ = 0;
        if (resp_.kind == Response::kIn) {
          state_ = kDataIn;
        } else if (resp_.kind == Response::kOut) {
          data_out.emplace_back();
          state_ = kDataOut;
        } else {
          state_ = kComplete;
        }
        return status();
      case kDataIn:
      case kDataOut:
        return 0x58;
      case kComplete:
        if (resp_.drq_at_complete > 0) {
          --resp_.drq_at_complete;
          return 0x58;
        }
        return resp_.check ? 0x51 : 0x50;
    }
    return 0xFF;
  }

  uint8_t reason() const {
    switch (state_) {
      case kPacketDrq:
        return 1;
      case kDataIn:
        return 2;
      case kDataOut:
        return 0;
      case kComplete:
        return 3;
      default:
        return 0;
    }
  }
};

// INQUIRY data: 8 header bytes, then the identity (vendor, product, revision), padded with
// spaces to 96 bytes.
inline std::vector<uint8_t> inquiry_data(const std::string& identity, size_t size = 96) {
  std::vector<uint8_t> data(size, ' ');
  const uint8_t header[8] = {0x05, 0x80, 0x00, 0x21, 0x5B, 0x00, 0x00, 0x00};
  for (size_t i = 0; i < 8 && i < size; ++i) data[i] = header[i];
  for (size_t i = 0; i < identity.size() && 8 + i < size; ++i) data[8 + i] = uint8_t(identity[i]);
  return data;
}

inline std::vector<uint8_t> sense_data(uint8_t key, uint8_t asc, uint8_t ascq, size_t size = 18) {
  std::vector<uint8_t> data(size, 0);
  const uint8_t full[14] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq};
  for (size_t i = 0; i < size && i < 14; ++i) data[i] = full[i];
  return data;
}

inline Response data_in(std::vector<uint8_t> bytes) {
  Response r;
  r.kind = Response::kIn;
  r.data = std::move(bytes);
  return r;
}

inline Response data_out(int bytes) {
  Response r;
  r.kind = Response::kOut;
  r.out_bytes = bytes;
  return r;
}

// The global state a test starts from: virtual time, no keys, a drawn blank screen, the
// secondary master, the fake on the bus.
inline void reset_globals(Drive* drive) {
  clock_use_virtual(false);  // restarts virtual time at 0
  clock_use_virtual(true);
  keys_reset();
  screen_reset();
  reset_text_mode();
  AtaPorts = {0x170, 0x370, 0xE0};
  readback_mismatch = 0;
  std::memset(&RunOptions, 0, sizeof RunOptions);
  std::memset(&ImageInfo, 0, sizeof ImageInfo);
  std::memset(&ExpectedIdentity, 0, sizeof ExpectedIdentity);
  ExpectedIdentity.length = 28;
  std::memset(&DriveIdentity, 0, sizeof DriveIdentity);
  SenseCode = {0, 0, 0};
  port_bus_attach(drive);
  goto_xy(32, 14);
}

inline void press_keys(const std::string& script) {
  std::string error;
  keys_set_script(script, &error);
}

inline std::string row(int r) { return screen_row_text(r); }

// The result area of a row: from column 32, trailing blanks removed.
inline std::string result(int r) {
  std::string text = screen_row_text(r);
  return text.size() > 32 ? text.substr(32) : std::string();
}

}  // namespace fake
