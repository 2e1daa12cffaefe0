// The simulated drive on the port bus: port numbers to channel registers, virtual time, and
// the --sim description.
#include "backends/sim_adapter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "backends/backend.h"
#include "backends/task_file.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "sim_drive.h"

namespace {

constexpr uint64_t ACCESS_NS = 1000;  // one register access
// One data word of a block access: the word's cycle and the host's loop around it, which
// tested ESC at every word before blocks moved at once. The data phases keep their pace.
constexpr uint64_t BLOCK_WORD_NS = 2000;
constexpr uint64_t MAX_SKIP_NS = 1000000;  // a poll of a busy drive moves time on by at most

struct Description {
  sim::DriveConfig drive;
  sim::Empty empty = sim::Empty::LATCH;
  int channel = -1;  // -1: where the host first selects a device
  int device = 0;
  bool realtime = false;
  bool absent = false;
  bool passthrough = false;   // reached as through the pass-through: PACKET commands only
  uint32_t max_transfer = 0;  // the longest command the path carries, 0: no limit
  std::string model_name;
};

class SimBackend : public PortBackend {
 public:
  explicit SimBackend(const Description& desc) : desc_(desc), bus_(desc.empty) {
    if (desc.channel >= 0) place(desc.channel, desc.device);
  }

  uint8_t in8(uint16_t port) override {
    int channel = 0, reg = 0;
    if (!map(port, &channel, &reg)) return 0xFF;
    uint64_t now = tick();
    uint8_t v = bus_.read(channel, reg, now);
    if (reg == sim::REG_STATUS_COMMAND || reg == sim::REG_ALT_STATUS)
      skip_ahead(channel, reg, v, now);
    return v;
  }

  uint16_t in16(uint16_t port) override {
    int channel = 0, reg = 0;
    if (!map(port, &channel, &reg)) return 0xFFFF;
    if (reg != sim::REG_DATA) return static_cast<uint16_t>(0xFF00 | in8(port));
    return bus_.read_data(channel, tick());
  }

  void in16_block(uint16_t port, uint16_t* words, uint32_t count) override {
    int channel = 0, reg = 0;
    if (!map(port, &channel, &reg) || reg != sim::REG_DATA) {
      for (uint32_t i = 0; i < count; ++i) words[i] = in16(port);
      return;
    }
    // Word by word on the drive's side, each at its own time.
    for (uint32_t i = 0; i < count; ++i) words[i] = bus_.read_data(channel, tick(BLOCK_WORD_NS));
  }

  void out8(uint16_t port, uint8_t value) override {
    int channel = 0, reg = 0;
    if (!map(port, &channel, &reg)) return;
    uint64_t now = tick();
    if (reg == sim::REG_DEVICE && !drive_ && !desc_.absent) place(channel, (value >> 4) & 1);
    // The pass-through runs the packet commands it knows; no other command reaches the drive.
    if (desc_.passthrough && reg == sim::REG_STATUS_COMMAND && value != 0xA0) return;
    if (reg == sim::REG_DATA)
      bus_.write_data(channel, value, now);
    else
      bus_.write(channel, reg, value, now);
  }

  void out16(uint16_t port, uint16_t value) override {
    int channel = 0, reg = 0;
    if (!map(port, &channel, &reg)) return;
    if (reg != sim::REG_DATA) return out8(port, static_cast<uint8_t>(value));
    bus_.write_data(channel, value, tick());
  }

  bool packet_commands_only() const override { return desc_.passthrough; }
  void out16_block(uint16_t port, const uint16_t* words, uint32_t count) override {
    int channel = 0, reg = 0;
    if (!map(port, &channel, &reg) || reg != sim::REG_DATA) {
      for (uint32_t i = 0; i < count; ++i) out16(port, words[i]);
      return;
    }
    for (uint32_t i = 0; i < count; ++i) bus_.write_data(channel, words[i], tick(BLOCK_WORD_NS));
  }
  uint32_t max_transfer_bytes() const override { return desc_.max_transfer; }

  sim::Drive* drive() { return drive_.get(); }
  const Description& desc() const { return desc_; }
  int swaps() const { return swaps_; }

  // Another drive of the model takes the position: factory firmware, the next serial number.
  // The faults go on counting across the swap, so /SKIP and /TIMES can pick a drive.
  void swap() {
    if (!drive_) return;
    sim::DriveConfig next = desc_.drive;
    next.serial = sim::next_serial(drive_->serial());
    next.faults = drive_->faults();
    const int device = drive_->device();
    drive_ = std::make_unique<sim::Drive>(next, device);
    bus_.place(drive_.get(), bus_.channel());
    ++swaps_;
  }
  int channel() const { return bus_.channel(); }

 private:
  // The simulated drive keeps its own register numbers: it shares no constant with the host.
  static bool map(uint16_t port, int* channel, int* reg) {
    const TaskFilePort at = task_file_port(port);
    *channel = at.channel;
    switch (at.reg) {
      case TF_DATA:
        return *reg = sim::REG_DATA, true;
      case TF_ERROR_FEATURES:
        return *reg = sim::REG_ERROR_FEATURES, true;
      case TF_SECTOR_COUNT_REASON:
        return *reg = sim::REG_REASON_SECTOR_COUNT, true;
      case TF_LBA_LOW:
        return *reg = sim::REG_LBA_LOW, true;
      case TF_LBA_MID_COUNT_LOW:
        return *reg = sim::REG_COUNT_LOW_LBA_MID, true;
      case TF_LBA_HIGH_COUNT_HIGH:
        return *reg = sim::REG_COUNT_HIGH_LBA_HIGH, true;
      case TF_DEVICE:
        return *reg = sim::REG_DEVICE, true;
      case TF_STATUS_COMMAND:
        return *reg = sim::REG_STATUS_COMMAND, true;
      case TF_ALT_STATUS_CONTROL:
        return *reg = sim::REG_ALT_STATUS, true;
      case TF_NONE:
        break;
    }
    return false;
  }

  uint64_t tick(uint64_t ns = ACCESS_NS) {
    clock_advance_ns(ns);
    return clock_now_ns();
  }

  void place(int channel, int device) {
    if (desc_.absent) return;
    drive_ = std::make_unique<sim::Drive>(desc_.drive, device);
    bus_.place(drive_.get(), channel);
  }

  // A host polling a busy drive: let the drive's time run ahead instead of the host's polls.
  // A steady poll loop then takes its rounds at once, up to the drive's next change.
  void skip_ahead(int channel, int reg, uint8_t value, uint64_t now) {
    if (!clock_is_virtual() || !bus_.drive_selected(channel) || !drive_->waiting(now)) {
      clock_poll_break(CLOCK_POLL_DRIVE);
      return;
    }
    uint64_t next = drive_->next_event_ns();
    uint64_t step = next > now ? std::min(next - now, MAX_SKIP_NS) : MAX_SKIP_NS;
    clock_advance_ns(step);
    if (step < MAX_SKIP_NS) {
      clock_poll_break(CLOCK_POLL_DRIVE);  // the drive changes at this very poll
      return;
    }
    // A poll whose step is a whole MAX_SKIP_NS sees the drive unchanged while it ends by next.
    const uint64_t seen =
        static_cast<uint64_t>(channel) << 16 | static_cast<uint64_t>(reg) << 8 | value;
    clock_poll(CLOCK_POLL_DRIVE, seen, next > now ? next : UINT64_MAX);
  }

  Description desc_;
  sim::Bus bus_;
  std::unique_ptr<sim::Drive> drive_;
  int swaps_ = 0;
};

std::unique_ptr<SimBackend> g_sim;

bool printable(const std::string& s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool parse_description(const std::string& text, Description* desc, std::string* error) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string& name = items[0];
  desc->drive.model = sim::find_model(name);
  if (!desc->drive.model) {
    *error = name.empty() ? "--sim needs a model name (see --sim-list)"
                          : "unknown simulated model '" + name + "' (see --sim-list)";
    return false;
  }
  desc->model_name = desc->drive.model->name;
  for (size_t i = 1; i < items.size(); ++i) {
    const std::string& item = items[i];
    size_t eq = item.find('=');
    std::string key = lower(item.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool has_value = eq != std::string::npos;
    auto bad = [&](const std::string& what) {
      *error = "bad --sim key '" + item + "': " + what;
      return false;
    };
    if (key == "loader" || key == "realtime" || key == "passthrough") {
      if (has_value) return bad("takes no value");
      if (key == "loader") desc->drive.loader = true;
      if (key == "realtime") desc->realtime = true;
      if (key == "passthrough") desc->passthrough = true;
    } else if (!has_value) {
      return bad("unknown key or missing value");
    } else if (key == "rev" || key == "loaderrev") {
      if (value.empty() || value.size() > 4 || !printable(value)) return bad("1 to 4 characters");
      (key == "rev" ? desc->drive.revision : desc->drive.loader_revision) = value;
    } else if (key == "serial") {
      // %HH gives any byte, so that a test can hand the host a hostile serial number.
      std::string bytes;
      for (size_t k = 0; k < value.size(); ++k) {
        if (value[k] == '%' && k + 2 < value.size() &&
            std::isxdigit(static_cast<unsigned char>(value[k + 1])) &&
            std::isxdigit(static_cast<unsigned char>(value[k + 2]))) {
          bytes += static_cast<char>(std::strtoul(value.substr(k + 1, 2).c_str(), nullptr, 16));
          k += 2;
        } else if (value[k] == '%' || !printable(value.substr(k, 1))) {
          return bad("1 to 20 characters, %HH for any byte");
        } else {
          bytes += value[k];
        }
      }
      if (bytes.empty() || bytes.size() > 20) return bad("1 to 20 characters, %HH for any byte");
      desc->drive.serial = bytes;
    } else if (key == "vendor") {
      if (value.empty() || value.size() > 8 || !printable(value)) return bad("1 to 8 characters");
      desc->drive.vendor = value;
    } else if (key == "softid") {
      char* end = nullptr;
      unsigned long v = std::strtoul(value.c_str(), &end, 16);
      if (value.size() != 2 || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(value[0])))
        return bad("two hex digits");
      desc->drive.soft_id = static_cast<uint8_t>(v);
    } else if (key == "writes") {
      if (value.empty() || value.size() > 5 ||
          value.find_first_not_of("0123456789") != std::string::npos ||
          std::strtoul(value.c_str(), nullptr, 10) > 65535)
        return bad("a number 0-65535 (65535 reads as an erased counter)");
      desc->drive.writes = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "slot") {
      std::string v = lower(value);
      if (v != "pm" && v != "ps" && v != "sm" && v != "ss") return bad("pm, ps, sm or ss");
      desc->channel = v[0] == 'p' ? 0 : 1;
      desc->device = v[1] == 'm' ? 0 : 1;
    } else if (key == "empty") {
      std::string v = lower(value);
      if (v == "latch")
        desc->empty = sim::Empty::LATCH;
      else if (v == "float")
        desc->empty = sim::Empty::FLOAT;
      else if (v == "e0")
        desc->empty = sim::Empty::E0;
      else if (v == "zero")
        desc->empty = sim::Empty::ZERO;
      else
        return bad("latch, float, e0 or zero");
    } else if (key == "csel") {
      if (value != "0" && value != "1") return bad("0 or 1 (the device CSEL+ gives)");
      desc->drive.csel_position = value[0] - '0';
    } else if (key == "flash") {
      char* end = nullptr;
      double s = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(s >= 0.001) || s > 100000) return bad("seconds");
      desc->drive.flash_ms = static_cast<uint32_t>(s * 1000 + 0.5);
    } else if (key == "maxxfer") {
      // A path with a host limit, as a USB bridge has: the drive itself never sees it.
      char* end = nullptr;
      unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || value[0] == '-' || n < 2 || n > 0x1000000)
        return bad("bytes, 2-16777216");
      desc->max_transfer = static_cast<uint32_t>(n);
    } else if (key == "fault") {
      sim::Fault f;
      if (!sim::parse_fault(value, &f, error)) return false;
      if (f.kind == sim::F_ABSENT) desc->absent = true;
      desc->drive.faults.push_back(f);
    } else {
      *error = "unknown --sim key '" + key + "' (see --sim-list)";
      return false;
    }
  }
  return true;
}

const char* position_name(int channel, int device) {
  static const char* names[] = {"primary master", "primary slave", "secondary master",
                                "secondary slave"};
  return names[channel * 2 + device];
}

std::string hex2(unsigned v) {
  static const char* digits = "0123456789ABCDEF";
  return std::string{digits[(v >> 4) & 15], digits[v & 15]};
}

// The code the last flash write stored, as the read-back after it delivers it from offset 0
// to the end: the file bytes from offset 32 on. "none" while the drive holds its factory code
// or its flash is erased.
std::string flashed_code_sha256(const sim::Drive& drive) {
  const std::vector<uint8_t>& stored = drive.firmware();
  if (stored.empty() || drive.erased()) return "none";
  const size_t header = stored.size() < 32 ? stored.size() : 32;
  char hex[65];
  platform_sha256_hex(stored.data() + header, stored.size() - header, hex);
  return hex;
}

}  // namespace

bool sim_backend_start(const std::string& text_in, std::string* error) {
  Description desc;
  if (!parse_description(text_in, &desc, error)) return false;
  if (port_bus_backend() == g_sim.get()) port_bus_attach(nullptr);
  g_sim = std::make_unique<SimBackend>(desc);
  clock_use_virtual(!desc.realtime);
  port_bus_attach(g_sim.get());
  return true;
}

void sim_backend_stop() {
  if (port_bus_backend() == g_sim.get()) port_bus_attach(nullptr);
  g_sim.reset();
}

sim::Drive* sim_backend_drive() { return g_sim ? g_sim->drive() : nullptr; }

void sim_backend_swap() {
  if (g_sim) g_sim->swap();
}

void sim_backend_list(FILE* out) {
  std::fprintf(out, "Simulated models (--sim=MODEL[,KEY=VALUE...]):\n");
  for (const sim::Model& m : sim::catalogue()) {
    std::fprintf(out, "  %-10s %02X \"%s\" loader \"%s\" %s\n", m.name, m.code, m.identity,
                 m.loader, m.separate_write ? "separate flash write" : "flash on write flag");
  }
  std::fprintf(out,
               "Keys: loader rev=TEXT loaderrev=TEXT vendor=TEXT softid=HH writes=N "
               "serial=TEXT slot=pm|ps|sm|ss empty=latch|float|e0|zero csel=0|1 flash=SECONDS "
               "maxxfer=BYTES realtime passthrough fault=NAME[...]\n");
  std::fprintf(out, "Faults (fault=..., repeatable):\n");
  for (const std::string& line : sim::fault_help()) std::fprintf(out, "  %s\n", line.c_str());
}

std::string sim_backend_summary() {
  if (!g_sim) return "";
  const Description& desc = g_sim->desc();
  std::string s = "sim model: " + desc.model_name + "\n";
  sim::Drive* d = g_sim->drive();
  if (!d) {
    s += "sim drive: not on the bus\n";
  } else {
    s += "sim identity: \"" + d->identity() + "\"\n";
    s += std::string("sim mode: ") + (d->loader_mode() ? "loader" : "normal") + "\n";
    s += std::string("sim position: ") + position_name(g_sim->channel(), d->device()) + "\n";
    s += "sim flash writes: " + std::to_string(d->flash_writes()) + "\n";
    s += "sim flash sha256: " + flashed_code_sha256(*d) + "\n";
    s += "sim write counter: " + std::to_string(d->write_counter()) + "\n";
    s += "sim serial: " + d->serial() + "\n";
    s += "sim swaps: " + std::to_string(g_sim->swaps()) + "\n";
    s += "sim soft id: " + hex2(d->soft_id()) + "\n";
    s += std::string("sim prepared: ") + (d->prepared() ? "yes" : "no") + "\n";
    s += std::string("sim erased: ") + (d->erased() ? "yes" : "no") + "\n";
    s += "sim stray accesses: " + std::to_string(d->stray_accesses()) + "\n";
  }
  const std::vector<sim::Fault>& faults = d ? d->faults() : desc.drive.faults;
  for (const sim::Fault& f : faults) {
    uint32_t fired = f.fired;
    if (f.kind == sim::F_ABSENT) fired = 1;
    s += "sim fault " + f.text + ": fired " + std::to_string(fired) + "\n";
  }
  return s;
}
