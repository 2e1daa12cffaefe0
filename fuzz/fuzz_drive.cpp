// A fuzzed drive on the port bus: the simulated drive answers, and the fuzz input bends its
// answers (status bits, interrupt reasons, byte counts, data and sense words, writes lost or
// garbled on the way, a drive that stays busy, ESC at any moment) during a whole pass.
//
// What must hold for every input: no access outside a buffer (the sanitizers), no wait that
// ignores ESC (after a bounded number of port accesses every key test sees ESC, and a host
// that keeps polling long after that is a finding), and no pass reported OK unless the host
// sent the file and read every ROM byte back equal to what it sent.
//
// Input: byte 0 the model and the drive (bits 0-2 the model, 3 together with 6 and 7 a file
// of two parts, 4 in its loader, 5 an erased write counter), byte 1 the options, then events
// of 4 bytes: a 16-bit distance in port accesses from the previous event, the action, its
// argument.
//
// Speed: a host that reads the same status over and over sees the fuzzed drive's time run on
// by REPEATED_POLL_NS a read, so a wait for a phase that never comes meets the time limit
// within some 1,200 reads whatever it shows meanwhile; the bus itself, which sits on every
// data word, is kept out of the coverage instrumentation and the dynamic type checks, and
// looks at its events only when one is due.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr uint64_t ESC_AFTER_ACCESSES = 3000000;
constexpr uint64_t HANG_AFTER_ACCESSES = 6000000;
constexpr uint64_t REPEATED_POLL_NS = 100000000;
// ESC from this program time on: well past the longest pass (the flash writes take seconds).
constexpr double TIME_LIMIT_S = 120;

// The bus runs at every port access: its own branches tell the fuzzer nothing about the host,
// and it is the only type its members are called on.
#define NOT_COVERED __attribute__((no_sanitize("coverage", "vptr")))

struct ModelCase {
  const char* sim;
  int hex_id;
  int soft_id;
};
// One drive of each loader family: family 8 (erase on mismatch), SOFT ID drives, the CD-RW
// family that is not waited for, and a separate flash write.
constexpr ModelCase kModels[8] = {
    {"LM-310", 0x08, -1},  {"LM-320", 0x0B, -1},    {"LM-380", 0x19, 0x12}, {"QV-6210", 0x80, -1},
    {"QV-6220", 0x81, -1}, {"QV-6530", 0x8D, 0x34}, {"HT-7810", 0x40, -1},  {"HT-7830", 0x41, -1},
};

enum Action : uint8_t {
  A_STATUS_XOR,
  A_REASON_XOR,
  A_COUNT_LOW,
  A_COUNT_HIGH,
  A_DATA_IN_XOR,
  A_DATA_OUT_XOR,
  A_HOLD_BUSY,
  A_DROP_WRITE,
  A_STATUS_SET,
  A_DATA_IN_INVENT,
  A_ESC,
  A_DEVICE_SET,
  A_ACTIONS
};

struct Event {
  uint64_t at;
  uint8_t action;
  uint8_t arg;
};

class FuzzBus : public PortBackend {
 public:
  // sent and read_back outlive the bus, so that their memory is not mapped anew every input.
  FuzzBus(PortBackend* inner, std::vector<Event> events, std::vector<uint16_t>* sent_bytes,
          std::vector<uint16_t>* read_back_bytes, size_t capacity)
      : sent(*sent_bytes), read_back(*read_back_bytes), inner_(inner), events_(std::move(events)) {
    sent.assign(capacity, 0);
    read_back.assign(capacity, 0);
    next_check_ =
        events_.empty() ? ESC_AFTER_ACCESSES : std::min(events_[0].at, ESC_AFTER_ACCESSES);
  }

  NOT_COVERED uint8_t in8(uint16_t port) override {
    step();
    const int reg = reg_of(port);
    const bool status = reg == REG_STATUS || reg == ALT;
    uint8_t v;
    if (hold_busy_ > 0 && status) {
      --hold_busy_;
      clock_advance_ns(1000);
      v = 0xD0;
    } else {
      v = inner_->in8(port);
      if (status || event_due_) v = bend(reg, status, v);
    }
    // The same status again, and nothing else since: the host is polling.
    if (status && port == last_poll_port_ && v == last_poll_value_)
      clock_advance_ns(REPEATED_POLL_NS);
    last_poll_port_ = status ? port : 0;
    last_poll_value_ = v;
    return v;
  }

  NOT_COVERED uint8_t bend(int reg, bool status, uint8_t v) {
    if (status) {
      if (status_set_ > 0) {
        --status_set_;
        v = status_value_;
      }
      if (Event* e = due(A_STATUS_XOR)) v ^= e->arg, done();
      if (Event* e = due(A_STATUS_SET))
        status_value_ = e->arg, status_set_ = 1 + (e->arg & 7), done();
    } else if (reg == REG_INTERRUPT_REASON) {
      if (Event* e = due(A_REASON_XOR)) v ^= e->arg, done();
    } else if (reg == REG_BYTE_COUNT_LOW) {
      if (Event* e = due(A_COUNT_LOW)) v = e->arg, done();
    } else if (reg == REG_BYTE_COUNT_HIGH) {
      if (Event* e = due(A_COUNT_HIGH)) v = e->arg, done();
    } else if (reg == REG_DEVICE) {
      if (Event* e = due(A_DEVICE_SET)) v = e->arg, done();
    }
    return v;
  }

  NOT_COVERED uint16_t in16(uint16_t port) override {
    step();
    last_poll_port_ = 0;
    uint16_t v;
    if (Event* e = due(A_DATA_IN_INVENT)) {
      v = static_cast<uint16_t>(e->arg * 0x0101u);
      clock_advance_ns(1000);
      done();
    } else {
      v = inner_->in16(port);
    }
    if (Event* e = due(A_DATA_IN_XOR)) v ^= static_cast<uint16_t>(e->arg | (e->arg << 8)), done();
    if (reg_of(port) == REG_DATA) data_in(v);
    return v;
  }

  NOT_COVERED void out8(uint16_t port, uint8_t value) override {
    step();
    last_poll_port_ = 0;
    if (Event* e = due(A_DROP_WRITE); e && (e->arg & 1)) {
      done();
      return;
    }
    if (reg_of(port) == REG_COMMAND && value == ATA_PACKET) {
      packet_words_ = 0;
      opcode_ = 0;
    }
    inner_->out8(port, value);
  }

  NOT_COVERED void out16(uint16_t port, uint16_t value) override {
    step();
    last_poll_port_ = 0;
    if (reg_of(port) == REG_DATA) data_out(value);
    if (Event* e = due(A_DROP_WRITE); e && !(e->arg & 1)) {
      done();
      return;
    }
    if (Event* e = due(A_DATA_OUT_XOR))
      value ^= static_cast<uint16_t>(e->arg | e->arg << 8), done();
    inner_->out16(port, value);
  }

  // What the host sent at each file offset, and what it read back at each ROM offset
  // (0x100 | byte once seen).
  std::vector<uint16_t>& sent;
  std::vector<uint16_t>& read_back;

 private:
  static constexpr int ALT = 100;
  static int reg_of(uint16_t port) {
    if (port == 0x3F6 || port == 0x376) return ALT;
    return port & 7;
  }

  // Most accesses only count: the rest waits for the next event, ESC or the hang.
  NOT_COVERED void step() {
    if (++accesses_ >= next_check_) check();
  }

  NOT_COVERED void check() {
    if (accesses_ == ESC_AFTER_ACCESSES) keys_set_time_limit(clock_now_ns() / 1e9);
    if (accesses_ > HANG_AFTER_ACCESSES) {
      std::fprintf(stderr, "fuzz_drive: the host still polls %llu accesses after ESC\n",
                   static_cast<unsigned long long>(HANG_AFTER_ACCESSES - ESC_AFTER_ACCESSES));
      __builtin_trap();
    }
    event_due_ = next_ < events_.size() && events_[next_].at <= accesses_;
    if (Event* e = due(A_HOLD_BUSY)) hold_busy_ = 1 + e->arg * 8u, done();
    if (Event* e = due(A_ESC)) {
      keys_set_time_limit(clock_now_ns() / 1e9);
      (void)e;
      done();
    }
    plan_check();
  }

  // The next access at which check() has something to do. A due event that waits for its
  // kind of access is looked at by due() at each access until it is taken.
  NOT_COVERED void plan_check() {
    next_check_ = accesses_ < ESC_AFTER_ACCESSES ? ESC_AFTER_ACCESSES : HANG_AFTER_ACCESSES + 1;
    if (event_due_) {
      next_check_ = accesses_ + 1;  // A_HOLD_BUSY and A_ESC are taken at any access
    } else if (next_ < events_.size() && events_[next_].at < next_check_) {
      next_check_ = events_[next_].at;
    }
  }

  // The next event when it is due and of this kind.
  NOT_COVERED Event* due(uint8_t action) {
    if (!event_due_) return nullptr;
    return events_[next_].action == action ? &events_[next_] : nullptr;
  }
  NOT_COVERED void done() {
    ++next_;
    event_due_ = next_ < events_.size() && events_[next_].at <= accesses_;
    plan_check();
  }

  NOT_COVERED void data_out(uint16_t value) {
    const uint8_t lo = static_cast<uint8_t>(value), hi = static_cast<uint8_t>(value >> 8);
    if (packet_words_ < 6) {
      packet_[2 * packet_words_] = lo;
      packet_[2 * packet_words_ + 1] = hi;
      if (++packet_words_ == 6) start_command();
      return;
    }
    // WRITE BUFFER with the ROM code (the erase password carries 35 bytes at 80h).
    if (opcode_ == 0x3B && length_ != 0x23) {
      if (moved_ < length_) keep(&sent, offset_ + moved_, lo);
      if (moved_ + 1 < length_) keep(&sent, offset_ + moved_ + 1, hi);
      moved_ += 2;
    }
  }

  NOT_COVERED void data_in(uint16_t value) {
    if (opcode_ != 0x3C || buffer_id_ != 1 || length_ <= 2) return;
    if (moved_ < length_) keep(&read_back, offset_ + moved_, static_cast<uint8_t>(value));
    if (moved_ + 1 < length_)
      keep(&read_back, offset_ + moved_ + 1, static_cast<uint8_t>(value >> 8));
    moved_ += 2;
  }

  NOT_COVERED static void keep(std::vector<uint16_t>* seen, uint32_t at, uint8_t byte) {
    if (at < seen->size()) (*seen)[at] = static_cast<uint16_t>(0x100 | byte);
  }

  NOT_COVERED void start_command() {
    opcode_ = packet_[0];
    buffer_id_ = packet_[2];
    offset_ = static_cast<uint32_t>(packet_[3] << 16 | packet_[4] << 8 | packet_[5]);
    length_ = static_cast<uint32_t>(packet_[6] << 16 | packet_[7] << 8 | packet_[8]);
    moved_ = 0;
  }

  PortBackend* inner_;
  std::vector<Event> events_;
  size_t next_ = 0;
  uint64_t accesses_ = 0;
  uint64_t next_check_ = 0;
  bool event_due_ = false;
  uint16_t last_poll_port_ = 0;  // 0: the last access was no status read
  uint8_t last_poll_value_ = 0;
  uint32_t hold_busy_ = 0;
  uint32_t status_set_ = 0;
  uint8_t status_value_ = 0;
  int packet_words_ = 6;
  uint8_t packet_[12] = {};
  uint8_t opcode_ = 0;
  uint8_t buffer_id_ = 0;
  uint32_t offset_ = 0;
  uint32_t length_ = 0;
  uint32_t moved_ = 0;
};

// A file of two parts: the 288 KB block and a short second part.
constexpr uint32_t LONG_SIZE = 294912 + 4096;

// Short files keep a pass quick (one data block each way, as long as any up to 32 KB); some
// layouts need more.
uint32_t short_size(const ModelCase& m) {
  const uint32_t minimum = fwimage_minimum_size(m.hex_id, HEADER_DEFAULT, m.soft_id >= 0);
  return minimum > 2048 ? minimum : 2048;
}

const std::string& image_path(int model, bool long_file, const std::vector<uint8_t>** bytes) {
  static std::string paths[8][2];
  static std::vector<uint8_t> images[8][2];
  std::string& path = paths[model][long_file];
  if (path.empty()) {
    const ModelCase& m = kModels[model];
    images[model][long_file] =
        fuzz::make_valid_image(m.hex_id, long_file ? LONG_SIZE : short_size(m), m.soft_id);
    const std::vector<uint8_t>& img = images[model][long_file];
    path = fuzz::write_file(std::string(m.sim) + (long_file ? "-long.bin" : ".bin"), img.data(),
                            img.size());
  }
  *bytes = &images[model][long_file];
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int model = data[0] & 7;
  // A file of two parts costs some twenty short passes: one input in eight.
  const bool long_file = (data[0] & 0xC8) == 0xC8;
  const uint8_t options = data[1];
  std::vector<Event> events;
  uint64_t at = 0;
  for (size_t i = 2; i + 4 <= size; i += 4) {
    at += static_cast<uint64_t>(data[i] | data[i + 1] << 8);
    const uint8_t action = data[i + 2] % A_ACTIONS;
    events.push_back(Event{at, action, data[i + 3]});
  }

  fuzz::reset_run_state();
  const std::vector<uint8_t>* image = nullptr;
  const std::string path = image_path(model, long_file, &image);
  const std::vector<uint8_t>& file = *image;
  std::string error;
  std::string sim = kModels[model].sim;
  if (data[0] & 0x10) sim += ",loader";
  if (data[0] & 0x20) sim += ",writes=65535";
  if (!sim_backend_start(sim, &error)) {
    std::fprintf(stderr, "fuzz_drive: %s\n", error.c_str());
    std::abort();
  }
  static std::vector<uint16_t> sent, read_back;
  FuzzBus bus(port_bus_backend(), std::move(events), &sent, &read_back, file.size());
  port_bus_attach(&bus);
  keys_set_time_limit(TIME_LIMIT_S);

  std::vector<std::string> args = {"fwdl", "2", path, "-S"};
  if (options & 0x01) args.push_back("-B");
  if (options & 0x02) args.push_back("-W1");
  if (options & 0x04) args.push_back("-C");
  if (options & 0x08) args.push_back("-E");
  if (options & 0x10) args.push_back("-D");
  if (options & 0x20) args.push_back(options & 0x40 ? "-PM" : "-P+");
  std::vector<char*> argv = fuzz::argv_of(args);
  const int code = run_main(static_cast<int>(args.size()), argv.data());
  const bool ok_banner = screen_row_text(22).find("All Step Completed") != std::string::npos;

  static const bool verbose = std::getenv("FUZZ_DRIVE_VERBOSE") != nullptr;
  if (verbose) {
    std::fprintf(stderr, "fuzz_drive: %s exit %d%s\n", sim.c_str(), code, ok_banner ? " OK" : "");
    for (int row = 8; row < 23; ++row) std::fprintf(stderr, "  %s\n", screen_row_text(row).c_str());
  }
  if (code == 0 || ok_banner) {
    // The SOFT ID byte is the drive's own or the -P setting, not the file's.
    int64_t soft_id_offset = -1;
    if (ImageInfo.soft_id_supported) soft_id_offset = ImageInfo.soft_id_address + 32;
    for (uint32_t i = 0; i < file.size(); ++i) {
      const uint16_t s = bus.sent[i];
      if (!(s & 0x100) || (i != soft_id_offset && (s & 0xFF) != file[i])) {
        std::fprintf(stderr, "fuzz_drive: pass OK but file byte %u %s\n", i,
                     !(s & 0x100) ? "was never sent" : "was sent wrong");
        __builtin_trap();
      }
      if (i < 32) continue;
      const uint16_t r = bus.read_back[i - 32];
      if (r != s) {
        std::fprintf(stderr, "fuzz_drive: pass OK but ROM byte %u %s\n", i - 32,
                     !(r & 0x100) ? "was never read back" : "read back different");
        __builtin_trap();
      }
    }
  }
  port_bus_attach(nullptr);
  fuzz::reset_run_state();
  return 0;
}
