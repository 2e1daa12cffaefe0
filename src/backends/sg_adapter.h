// --sg=DEVICE: a drive that the kernel drives (SATA, USB and other controllers), reached
// through the SCSI pass-through. The adapter answers the core's port operations as an ATAPI
// drive's task file would, and runs each packet command through an SgTransport.
#pragma once

#include <atomic>
#include <cstdint>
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

  // A command running in the background (the adapter shows BSY meanwhile).
  bool background_running() const { return phase_ == Phase::kBusy; }
  // Waits until the background command has ended and takes its result in.
  void wait_background();
  // Why the last command failed below the drive (kernel, host adapter, time limit).
  const std::string& last_transport_error() const { return last_error_; }

 private:
  enum class Phase { kIdle, kPacket, kBusy, kDataIn, kDataOut, kStatus };
  enum class Job { kCommand, kFollow };

  void collect();  // takes in a finished background command
  void start_command();
  void launch(Job job);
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
  std::vector<uint8_t> buffer_;
  uint32_t total_ = 0;     // bytes of the data phase
  uint32_t position_ = 0;  // bytes moved in earlier blocks
  uint32_t block_ = 0;     // byte count of the current block
  uint32_t block_moved_ = 0;

  bool check_ = false;
  uint8_t error_key_ = 0;
  uint8_t kept_sense_[18] = {};
  bool sense_kept_ = false;
  std::string last_error_;

  std::thread worker_;
  Job job_ = Job::kCommand;
  SgResult result_;
  std::atomic<bool> done_{false};
  std::atomic<bool> cancel_{false};
};

// Opens the node, checks that it is a CD/DVD device and attaches the adapter to the port
// bus. False with a message for standard error.
bool sg_backend_start(const std::string& device, std::string* error);
// Detaches the adapter; waits for a command still running, saying so on standard error.
void sg_backend_stop();
