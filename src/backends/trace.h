// The packet trace (--trace=FILE): a port backend that watches the task-file traffic of the
// backend it wraps and writes one line per drive command, for support and for debugging a
// real drive. Data bytes are only counted, unless trace_data_enable asks for them too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "backends/backend.h"
#include "backends/task_file.h"
#include "backends/trace_data.h"

// Wraps the backend attached now (port_bus_backend(), none counts as an empty channel) in a
// trace whose lines go to out (not owned), and attaches the trace in its place.
void trace_wrap(FILE* out);
// Writes the command still open and puts the wrapped backend back. The first write error the
// trace met (errno), 0 when none. Safe to call when no trace runs.
int trace_unwrap();
// The backend under the trace is about to end: its last lines are written now, and the trace
// goes on over an empty channel. Safe to call when no trace runs.
void trace_release_inner();

// The decorator itself, for tests and for callers that manage the port bus themselves.
class TraceBackend : public PortBackend {
 public:
  // Lines go to out (not owned, not closed); inner may be null (an empty channel).
  TraceBackend(PortBackend* inner, FILE* out);
  ~TraceBackend() override;

  uint8_t in8(uint16_t port) override;
  uint16_t in16(uint16_t port) override;
  void out8(uint16_t port, uint8_t value) override;
  void out16(uint16_t port, uint16_t value) override;
  bool packet_commands_only() const override {
    return inner_ != nullptr && inner_->packet_commands_only();
  }
  // The inner backend's block access, counted as its words would be one by one.
  void in16_block(uint16_t port, uint16_t* words, uint32_t count) override;
  void out16_block(uint16_t port, const uint16_t* words, uint32_t count) override;
  uint32_t max_transfer_bytes() const override { return inner_ ? inner_->max_transfer_bytes() : 0; }
  bool data_refused() const override { return inner_ && inner_->data_refused(); }

  // Writes the line of a command that has not reached its status phase.
  void flush_pending();
  PortBackend* inner() const { return inner_; }
  void release_inner() {
    flush_pending();
    inner_ = nullptr;
  }
  // The error of the first line that could not be written (errno), 0 when all were.
  int write_error() const { return write_error_; }

 private:
  struct Phase {
    bool in;
    uint32_t byte_count;
    uint32_t words;
  };

  uint8_t read8(uint16_t port);
  void note_data_out(const uint16_t* words, uint32_t count);
  void close_phase();
  void begin_command();
  void end_command(bool completed, uint8_t status);
  void write_line(const std::string& line);
  void write_own_commands();
  void account_in(uint16_t port, uint16_t value);
  void account_out(uint16_t port, uint16_t value);
  std::string position_text() const;

  PortBackend* inner_;
  FILE* out_;
  int write_error_ = 0;

  int channel_ = CHANNEL_PRIMARY;  // of the last device-register write
  uint8_t device_ = 0;             // last byte written to the device register
  bool probe_pending_ = false;

  bool open_ = false;  // a PACKET command is under way
  uint64_t started_ns_ = 0;
  uint8_t packet_[12] = {};
  int packet_bytes_ = 0;
  uint8_t last_status_ = 0;
  uint8_t last_reason_ = 0;
  bool reason_seen_ = false;
  uint8_t count_low_ = 0;
  uint8_t count_high_ = 0;
  bool phase_open_ = false;
  Phase phase_ = {};
  std::string phases_;  // finished phases, run-length folded
  Phase last_phase_ = {};
  uint32_t repeat_ = 0;
  uint8_t sense_[14] = {};
  uint32_t sense_bytes_ = 0;  // data-in bytes seen of a REQUEST SENSE
  TraceData data_;
};
