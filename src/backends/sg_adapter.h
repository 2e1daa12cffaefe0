// --sg=DEVICE: a drive that the kernel drives (SATA, USB and other controllers), reached
// through the SCSI pass-through. The adapter answers the core's port operations as an ATAPI
// drive's task file would, and runs each packet command through an SgTransport.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend.h"
#include "backends/sg_transport.h"

// Time limits of the commands, in milliseconds: generous, since a drive that is cut off by
// its host's error handling in the middle of a flash write may be lost.
constexpr uint32_t SG_TIMEOUT_SHORT_MS = 30'000;           // TEST UNIT READY, INQUIRY, sense
constexpr uint32_t SG_TIMEOUT_BUFFER_MS = 120'000;         // READ/WRITE BUFFER, program change
constexpr uint32_t SG_TIMEOUT_PREPARE_MS = 600'000;        // vendor preparation CFh
constexpr uint32_t SG_TIMEOUT_FLASH_WRITE_MS = 1'800'000;  // WRITE BUFFER with the write flag
// After the command that starts a separate flash write, the drive is polled with TEST UNIT
// READY until it answers again; a pause comes before each poll.
constexpr uint32_t SG_FOLLOW_PAUSE_MS = 2'000;
constexpr uint32_t SG_FOLLOW_TIMEOUT_MS = 60'000;
// A status read while a command runs waits this long for its end, so the core's polls sleep
// instead of spinning while the seconds and ESC still run.
constexpr uint32_t SG_POLL_WAIT_MS = 2;
// After the last data-out block the data phase is held (BSY) until the kernel answers or this
// window has passed: a command refused at its CDB comes back in milliseconds and then fails
// on the step that issued it, while a flash write (seconds) goes on to its own wait.
constexpr uint32_t SG_REFUSAL_WINDOW_MS = 250;

class SgAdapter : public PortBackend {
 public:
  explicit SgAdapter(SgTransport* transport);  // not owned
  ~SgAdapter() override;                       // waits for a command still running

  // INQUIRY before anything else: only a CD/DVD device (peripheral device type 5) is taken.
  bool check_device(const std::string& device, std::string* error);

  uint8_t in8(uint16_t port) override;
  uint16_t in16(uint16_t port) override;
  void out8(uint16_t port, uint8_t value) override;
  void out16(uint16_t port, uint16_t value) override;
  bool packet_commands_only() const override { return true; }
  void in16_block(uint16_t port, uint16_t* words, uint32_t count) override;
  void out16_block(uint16_t port, const uint16_t* words, uint32_t count) override;
  uint32_t max_transfer_bytes() const override { return max_transfer_; }
  bool data_refused() const override { return data_refused_; }
  std::string trace_note() override { return note_; }
  std::string take_own_commands() override;
  // The longest transfer the path carries (bytes, 0 unknown), as the backend found it.
  void set_max_transfer_bytes(uint32_t bytes) { max_transfer_ = bytes; }

  // A command running in the background (the adapter shows BSY meanwhile).
  bool background_running() const { return phase_ == Phase::kBusy; }
  // Waits until the background command has ended and takes its result in.
  void wait_background();
  // Why the last command failed below the drive (kernel, host adapter, time limit).
  const std::string& last_transport_error() const { return last_error_; }

 private:
  enum class Phase { kIdle, kPacket, kBusy, kDataIn, kDataOut, kStatus };
  enum class Job { kNone, kCommand, kFollow };

  uint8_t read_status();  // status or alternate status: may wait a little for a running command
  bool wait_done(uint32_t ms);
  void collect();  // takes in a finished background command
  void start_command();
  void launch(Job job);
  void worker_loop();
  void note_own(const uint8_t* cdb, uint8_t cdb_length, const char* phase, const SgResult& r,
                const char* why, uint64_t started_ns);
  void finish_command(const SgResult& result);
  void fail_with_sense(uint8_t key, uint8_t asc, uint8_t ascq);
  void keep_sense(const uint8_t* sense, uint32_t length);
  void enter_status(bool check);
  void enter_data(Phase phase);
  void next_block();
  void block_moved();
  uint8_t status_value() const;

  SgTransport* transport_;
  Phase phase_ = Phase::kIdle;
  uint8_t device_ = 0;
  uint8_t features_ = 0;
  uint8_t count_low_ = 0, count_high_ = 0;  // written by the host: the byte count limit
  uint8_t packet_[12] = {};
  int packet_words_ = 0;

  // The command being run.
  uint8_t cdb_[12] = {};
  uint8_t cdb_length_ = 0;
  SgDirection direction_ = SgDirection::kNone;
  uint32_t length_ = 0;
  uint32_t timeout_ms_ = 0;
  bool follow_after_status_ = false;
  std::vector<uint8_t> buffer_;  // grows to the longest command; cleared only for data in
  uint32_t total_ = 0;           // bytes of the data phase
  uint32_t position_ = 0;        // bytes moved in earlier blocks
  uint32_t block_ = 0;           // byte count of the current block
  uint32_t block_moved_ = 0;

  bool check_ = false;
  uint8_t error_key_ = 0;
  uint8_t kept_sense_[18] = {};
  bool sense_kept_ = false;
  std::string last_error_;
  std::string note_;           // for the trace: what of the last command reached the drive
  bool data_refused_ = false;  // the last data-out command was refused before its data

  bool window_pending_ = false;  // the next status read may wait for the refusal window
  uint32_t max_transfer_ = 0;
  uint32_t follow_polls_ = 0;  // under mutex_: TEST UNIT READY sent by the follow job

  // The worker: one thread for the adapter's life, with every signal blocked, so that no
  // signal interrupts an SG_IO (the kernel would give the command up and a retry send it
  // again). It runs the transport; the core's thread owns all other state.
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable job_ready_, job_done_;
  Job job_ = Job::kNone;          // under mutex_: the job asked for, kNone when taken
  Job running_job_ = Job::kNone;  // the core's thread: the job launched last
  bool running_ = false;          // under mutex_: a job is asked for or running
  bool quit_ = false;             // under mutex_
  SgResult result_;               // under mutex_ once running_ is clear
  std::atomic<bool> cancel_{false};
  std::string own_lines_;  // the trace lines of the adapter's own commands, not yet taken
  uint64_t follow_started_ns_ = 0;
};

// Opens the node, checks that it is a CD/DVD device and attaches the adapter to the port
// bus. False with a message for standard error. A block node (/dev/srN) is driven through
// its sg node; a mounted disc is refused; the block device's media-event polling is stopped
// until sg_backend_stop or the end of the program.
bool sg_backend_start(const std::string& device, std::string* error);
// Where the start looks for sysfs and the mount table, and what opens the node (tests give
// a tree and a transport of their own; null puts sg_transport_open back).
using SgOpener = std::unique_ptr<SgTransport> (*)(const std::string& node, std::string* error);
void sg_backend_set_system_paths(const std::string& sysfs_root, const std::string& mountinfo,
                                 SgOpener opener = nullptr);
// Detaches the adapter; waits for a command still running, saying so on standard error.
void sg_backend_stop();
