// The packet trace: follows the task-file protocol from the host's side of the port bus and
// folds each PACKET command into one line.
#include "backends/trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t kPacketCommand = 0xA0;
constexpr uint8_t kRequestSense = 0x03;

TaskRegister register_of(uint16_t port) { return task_file_port(port).reg; }

std::string format_seconds(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%6llu.%06llu",
                static_cast<unsigned long long>(ns / 1000000000u),
                static_cast<unsigned long long>(ns % 1000000000u / 1000u));
  return text;
}

std::string phase_text(bool in, uint32_t byte_count, uint32_t words) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%s %u", in ? "in" : "out", byte_count);
  // A block whose words do not match its byte count is what support looks for first.
  if (words != (byte_count + 1) / 2)
    std::snprintf(text + n, sizeof text - n, " moved %u", words * 2);
  return text;
}

TraceBackend* g_trace = nullptr;

// The error of a stream's last writes and flush, 0 when there was none.
int stream_error(FILE* file) {
  errno = 0;
  if (std::fflush(file) != 0 || std::ferror(file)) return errno != 0 ? errno : EIO;
  return 0;
}

}  // namespace

TraceBackend::TraceBackend(PortBackend* inner, FILE* out) : inner_(inner), out_(out) {}

TraceBackend::~TraceBackend() { flush_pending(); }

uint8_t TraceBackend::read8(uint16_t port) { return inner_ ? inner_->in8(port) : 0xFF; }

uint8_t TraceBackend::in8(uint16_t port) {
  uint8_t value = read8(port);
  switch (register_of(port)) {
    case TF_SECTOR_COUNT_REASON:
      last_reason_ = value;
      reason_seen_ = true;
      break;
    case TF_LBA_MID_COUNT_LOW:
    case TF_LBA_HIGH_COUNT_HIGH:
      // The next block's byte count: the block before it is over.
      if (phase_open_ && phase_.words > 0) close_phase();
      if (register_of(port) == TF_LBA_MID_COUNT_LOW)
        count_low_ = value;
      else
        count_high_ = value;
      break;
    case TF_DEVICE:
      if (probe_pending_ && !open_) {
        char text[64];
        std::snprintf(text, sizeof text, "%s %s  probe %02X -> %02X%s",
                      format_seconds(clock_now_ns()).c_str(), position_text().c_str(), device_,
                      value, value == device_ ? "" : "  no drive");
        write_line(text);
      }
      probe_pending_ = false;
      break;
    case TF_STATUS_COMMAND:
      last_status_ = value;
      // BSY and DRQ clear after the packet is the status phase, whether or not the host has
      // read the interrupt reason first: one outcome, one form, however the polls fell.
      if (open_ && packet_bytes_ == 12 && (value & 0x88) == 0 &&
          (!reason_seen_ || (last_reason_ & 3) == 3))
        end_command(true, value);
      break;
    case TF_ALT_STATUS_CONTROL:
      last_status_ = value;
      break;
    default:
      break;
  }
  return value;
}

uint16_t TraceBackend::in16(uint16_t port) {
  uint16_t value = inner_ ? inner_->in16(port) : 0xFFFF;
  account_in(port, value);
  return value;
}

void TraceBackend::in16_block(uint16_t port, uint16_t* words, uint32_t count) {
  if (inner_)
    inner_->in16_block(port, words, count);
  else
    std::fill(words, words + count, uint16_t{0xFFFF});
  if (register_of(port) != TF_DATA || !open_ || packet_bytes_ < 12) return;
  // A block is counted as its words would be one by one, without a call for each.
  if (count > 0 && packet_[0] != kRequestSense) {
    account_in(port, words[0]);
    phase_.words += count - 1;
    data_.add_words(words + 1, count - 1);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) account_in(port, words[i]);
}

void TraceBackend::account_in(uint16_t port, uint16_t value) {
  if (register_of(port) != TF_DATA || !open_ || packet_bytes_ < 12) return;
  if (!phase_open_ || !phase_.in) {
    close_phase();
    phase_open_ = true;
    phase_ = {true, static_cast<uint32_t>(count_high_) << 8 | count_low_, 0};
    data_.begin_phase(true);
  }
  ++phase_.words;
  data_.add_word(value);
  reason_seen_ = false;  // a reason read before this block says nothing about the status
  if (packet_[0] == kRequestSense) {
    if (sense_bytes_ < sizeof sense_) sense_[sense_bytes_] = value & 0xFF;
    if (sense_bytes_ + 1 < sizeof sense_) sense_[sense_bytes_ + 1] = value >> 8;
    if (sense_bytes_ < 0xFFFFFFF0u) sense_bytes_ += 2;
  }
}

void TraceBackend::out8(uint16_t port, uint8_t value) {
  if (inner_) inner_->out8(port, value);
  const TaskFilePort at = task_file_port(port);
  if (at.reg == TF_DEVICE) {
    if (open_) end_command(false, last_status_);
    channel_ = at.channel;
    device_ = value;
    probe_pending_ = true;
  } else if (at.reg == TF_STATUS_COMMAND && value == kPacketCommand) {
    if (open_) end_command(false, last_status_);
    begin_command();
  } else if (at.reg == TF_STATUS_COMMAND) {
    // Any other ATA command (IDENTIFY PACKET DEVICE) gets a line of its own, without phases.
    if (open_) end_command(false, last_status_);
    probe_pending_ = false;
    char text[96];
    std::snprintf(text, sizeof text, "%s %s  ATA command %02Xh",
                  format_seconds(clock_now_ns()).c_str(), position_text().c_str(), value);
    write_line(text);
  }
}

void TraceBackend::out16(uint16_t port, uint16_t value) {
  if (inner_) inner_->out16(port, value);
  account_out(port, value);
}

void TraceBackend::account_out(uint16_t port, uint16_t value) {
  if (register_of(port) != TF_DATA || !open_) return;
  if (packet_bytes_ < 12) {
    // The low byte travels on data lines 0-7: it is the earlier packet byte.
    packet_[packet_bytes_] = value & 0xFF;
    packet_[packet_bytes_ + 1] = value >> 8;
    packet_bytes_ += 2;
    return;
  }
  note_data_out(&value, 1);
}

void TraceBackend::out16_block(uint16_t port, const uint16_t* words, uint32_t count) {
  // The packet's words are taken one by one, as they come.
  if (register_of(port) != TF_DATA || !open_ || packet_bytes_ < 12) {
    for (uint32_t i = 0; i < count; ++i) out16(port, words[i]);
    return;
  }
  if (inner_) inner_->out16_block(port, words, count);
  note_data_out(words, count);
}

// Data-out words of the open command, after its packet.
void TraceBackend::note_data_out(const uint16_t* words, uint32_t count) {
  if (!phase_open_ || phase_.in) {
    close_phase();
    phase_open_ = true;
    phase_ = {false, static_cast<uint32_t>(count_high_) << 8 | count_low_, 0};
    data_.begin_phase(false);
  }
  phase_.words += count;
  reason_seen_ = false;  // a reason read before this block says nothing about the status
  data_.add_words(words, count);
}

void TraceBackend::close_phase() {
  if (!phase_open_) return;
  phase_open_ = false;
  if (repeat_ > 0 && last_phase_.in == phase_.in && last_phase_.byte_count == phase_.byte_count &&
      last_phase_.words == phase_.words) {
    ++repeat_;
    return;
  }
  if (repeat_ > 0) {
    if (!phases_.empty()) phases_ += ", ";
    phases_ += phase_text(last_phase_.in, last_phase_.byte_count, last_phase_.words);
    if (repeat_ > 1) phases_ += " x" + std::to_string(repeat_);
  }
  last_phase_ = phase_;
  repeat_ = 1;
}

void TraceBackend::begin_command() {
  write_own_commands();
  open_ = true;
  probe_pending_ = false;
  started_ns_ = clock_now_ns();
  std::memset(packet_, 0, sizeof packet_);
  packet_bytes_ = 0;
  reason_seen_ = false;
  phase_open_ = false;
  phases_.clear();
  repeat_ = 0;
  sense_bytes_ = 0;
  std::memset(sense_, 0, sizeof sense_);
  data_.clear();
}

void TraceBackend::end_command(bool completed, uint8_t status) {
  close_phase();
  // Push out the phase still held back for folding.
  if (repeat_ > 0) {
    if (!phases_.empty()) phases_ += ", ";
    phases_ += phase_text(last_phase_.in, last_phase_.byte_count, last_phase_.words);
    if (repeat_ > 1) phases_ += " x" + std::to_string(repeat_);
    repeat_ = 0;
  }
  open_ = false;

  std::string line = format_seconds(started_ns_) + " " + position_text() + " ";
  char hex[4];
  for (int i = 0; i < packet_bytes_; ++i) {
    std::snprintf(hex, sizeof hex, " %02X", packet_[i]);
    line += hex;
  }
  if (packet_bytes_ < 12)
    line += (packet_bytes_ ? "  " : " ") + std::string("packet not taken (") +
            std::to_string(packet_bytes_) + "/12)";
  line += "  " + (phases_.empty() ? std::string("no data") : phases_);
  char tail[64];
  if (completed)
    std::snprintf(tail, sizeof tail, "  st %02X%s", status, (status & 0x01) ? " CHECK" : "");
  else
    std::snprintf(tail, sizeof tail, "  no status phase (last %02X)", status);
  line += tail;
  if (packet_bytes_ == 12 && packet_[0] == kRequestSense && sense_bytes_ >= 3) {
    char sense[32];
    std::snprintf(sense, sizeof sense, "  sense %02X-", sense_[2] & 0x0F);
    line += sense;
    // Bytes the drive did not send show as question marks.
    if (sense_bytes_ >= 13) {
      std::snprintf(sense, sizeof sense, "%02X-", sense_[12]);
      line += sense;
    } else {
      line += "\?\?-";
    }
    if (sense_bytes_ >= 14) {
      std::snprintf(sense, sizeof sense, "%02X", sense_[13]);
      line += sense;
    } else {
      line += "\?\?";
    }
  }
  uint64_t took = clock_now_ns() - started_ns_;
  line += "  (" + format_seconds(took).substr(format_seconds(took).find_first_not_of(' ')) + " s)";
  if (inner_ && packet_bytes_ == 12) {
    const std::string note = inner_->trace_note();
    if (!note.empty()) line += "  [" + note + "]";
  }
  write_line(line);
  for (const std::string& data : data_.lines()) write_line(data);
  data_.clear();
}

// Commands the backend sent on its own (the pass-through's device check, its polls after a
// flash write) are part of what reached the drive.
void TraceBackend::write_own_commands() {
  if (!inner_) return;
  std::string lines = inner_->take_own_commands();
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    write_line(lines.substr(at, end - at));
    at = end + 1;
  }
}

void TraceBackend::flush_pending() {
  if (open_) end_command(false, last_status_);
  write_own_commands();
}

void TraceBackend::write_line(const std::string& line) {
  if (!out_) return;
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  // A trace is read after things went wrong: keep every line that was written.
  const int error = stream_error(out_);
  if (error != 0 && write_error_ == 0) write_error_ = error;
}

std::string TraceBackend::position_text() const {
  const bool slave = (device_ & 0x10) != 0;
  if (channel_ == CHANNEL_SECONDARY) return slave ? "ss" : "sm";
  return slave ? "ps" : "pm";
}

void trace_wrap(FILE* out) {
  trace_unwrap();
  g_trace = new TraceBackend(port_bus_backend(), out);
  port_bus_attach(g_trace);
}

int trace_unwrap() {
  if (!g_trace) return 0;
  if (port_bus_backend() == g_trace) port_bus_attach(g_trace->inner());
  g_trace->flush_pending();  // the command still open
  const int error = g_trace->write_error();
  delete g_trace;
  g_trace = nullptr;
  return error;
}

void trace_release_inner() {
  if (g_trace) g_trace->release_inner();
}
