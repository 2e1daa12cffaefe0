// The task-file adapter. The core's thread owns all the state; one worker thread, alive as
// long as the adapter, runs the transport and hands each result back under mutex_, so the
// core keeps polling (seconds on screen, ESC) while a command takes minutes, and its polls
// sleep on the command's end instead of spinning.
#include "backends/sg_adapter.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backends/sg_sysfs.h"
#include "backends/task_file.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t ST_BSY = 0x80, ST_DRDY = 0x40, ST_DSC = 0x10, ST_DRQ = 0x08, ST_ERR = 0x01;
constexpr uint8_t REASON_COD = 0x01, REASON_IO = 0x02;
// The image block, the longest data phase a pass sends or reads back in one command.
constexpr uint32_t kImageBlockBytes = 294912;

constexpr uint8_t KEY_ILLEGAL_REQUEST = 0x05, KEY_ABORTED_COMMAND = 0x0B;

TaskRegister register_of(uint16_t port) { return task_file_port(port).reg; }

uint32_t be24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// The SCSI length of a CDB from its operation code's group; vendor groups take 12 like the
// ATAPI packet itself.
uint8_t cdb_length_of(uint8_t opcode) {
  switch (opcode >> 5) {
    case 0:
      return 6;
    case 1:
    case 2:
      return 10;
    case 4:
      return 16;
    default:
      return 12;
  }
}

const char* device_type_name(uint8_t type) {
  switch (type) {
    case 0x00:
      return "a disk";
    case 0x01:
      return "a tape";
    case 0x04:
      return "a write-once device";
    case 0x07:
      return "an optical memory device";
    case 0x08:
      return "a medium changer";
    case 0x0C:
      return "a storage array controller";
    case 0x0D:
      return "an enclosure";
    case 0x0E:
      return "a simplified direct-access device";
    default:
      return "not a CD/DVD device";
  }
}

}  // namespace

SgAdapter::SgAdapter(SgTransport* transport) : transport_(transport) {
  // The longest command of a pass (the image block) fits from the start: the buffer's pages
  // are touched now, not between the program change and the WRITE BUFFER.
  buffer_.resize(kImageBlockBytes);
  // No signal may interrupt an SG_IO: the worker starts with every signal blocked, and the
  // core's thread keeps its own mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  worker_ = std::thread([this] { worker_loop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

SgAdapter::~SgAdapter() {
  cancel_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  job_ready_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool SgAdapter::check_device(const std::string& device, std::string* error) {
  uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  uint8_t data[36] = {};
  uint64_t started = clock_now_ns();
  SgResult r =
      transport_->execute(cdb, 6, SgDirection::kIn, data, sizeof data, SG_TIMEOUT_SHORT_MS);
  note_own(cdb, 6, "in 36", r, "the device type check", started);
  if (!r.delivered) {
    *error = "INQUIRY through " + device + " failed: " + r.error;
    return false;
  }
  if (r.status != 0) {
    *error = device + " refused INQUIRY, so it cannot be checked to be a CD/DVD device";
    return false;
  }
  uint8_t qualifier = data[0] >> 5, type = data[0] & 0x1F;
  if (qualifier != 0 || type != 0x05) {
    char text[200];
    std::snprintf(text, sizeof text,
                  " is %s (peripheral qualifier %u, device type %02Xh), not a CD/DVD device "
                  "(type 05h); it is refused so that no firmware command reaches it",
                  qualifier != 0 ? "not a connected device" : device_type_name(type), qualifier,
                  type);
    *error = device + text;
    return false;
  }
  return true;
}

// ---- The adapter's own commands in the trace ---------------------------------------------

// One trace line for a command the adapter sent on its own, in the trace's own layout.
void SgAdapter::note_own(const uint8_t* cdb, uint8_t cdb_length, const char* phase,
                         const SgResult& r, const char* why, uint64_t started_ns) {
  char text[320];
  int n = std::snprintf(text, sizeof text, "%6llu.%06llu sg ",
                        static_cast<unsigned long long>(started_ns / 1000000000u),
                        static_cast<unsigned long long>(started_ns % 1000000000u / 1000u));
  for (uint8_t i = 0; i < cdb_length && n < 200; ++i)
    n += std::snprintf(text + n, sizeof text - n, " %02X", cdb[i]);
  if (!r.delivered)
    std::snprintf(text + n, sizeof text - n,
                  "  %s  not delivered: %.80s  (the adapter's own: %s)\n", phase, r.error.c_str(),
                  why);
  else if (r.status == 0x02 && r.sense_length >= 3)
    std::snprintf(text + n, sizeof text - n,
                  "  %s  scsi status 02 CHECK  sense %02X  (the adapter's own: %s)\n", phase,
                  (r.sense[0] & 0x7F) >= 0x72 ? r.sense[1] & 0x0F : r.sense[2] & 0x0F, why);
  else
    std::snprintf(text + n, sizeof text - n, "  %s  scsi status %02X  (the adapter's own: %s)\n",
                  phase, r.status, why);
  if (own_lines_.size() < 65536) own_lines_ += text;
}

std::string SgAdapter::take_own_commands() {
  collect();
  std::string lines;
  lines.swap(own_lines_);
  return lines;
}

// ---- Port operations ---------------------------------------------------------------------

uint8_t SgAdapter::status_value() const {
  switch (phase_) {
    case Phase::kBusy:
      return ST_BSY | ST_DRDY | ST_DSC;
    case Phase::kPacket:
    case Phase::kDataIn:
    case Phase::kDataOut:
      return ST_DRDY | ST_DSC | ST_DRQ;
    case Phase::kStatus:
      return ST_DRDY | ST_DSC | (check_ ? ST_ERR : 0);
    case Phase::kIdle:
      break;
  }
  return ST_DRDY | ST_DSC;
}

// A status read while the command runs waits a little for its end: the core's poll sleeps
// instead of spinning. Right after the last data-out block it waits up to the refusal window,
// so that a command refused at its CDB shows its error in the data phase that sent it.
uint8_t SgAdapter::read_status() {
  if (phase_ == Phase::kBusy) {
    // Under virtual time the polls move the clock; a real wait would only cost real time.
    uint32_t ms = window_pending_ ? SG_REFUSAL_WINDOW_MS : clock_is_virtual() ? 0 : SG_POLL_WAIT_MS;
    window_pending_ = false;
    if (ms > 0) wait_done(ms);
  }
  collect();
  return status_value();
}

uint8_t SgAdapter::in8(uint16_t port) {
  TaskRegister reg = register_of(port);
  if (reg == TF_STATUS_COMMAND) {
    uint8_t value = read_status();
    if (phase_ == Phase::kStatus && follow_after_status_) {
      // The drive now writes its flash on its own; follow it until it answers again.
      follow_after_status_ = false;
      launch(Job::kFollow);
    }
    return value;
  }
  if (reg == TF_ALT_STATUS_CONTROL) return read_status();
  collect();
  switch (reg) {
    case TF_ERROR_FEATURES:
      return static_cast<uint8_t>((error_key_ << 4) | (check_ ? 0x04 : 0));
    case TF_SECTOR_COUNT_REASON:
      switch (phase_) {
        case Phase::kPacket:
          return REASON_COD;
        case Phase::kDataIn:
          return REASON_IO;
        case Phase::kDataOut:
          return 0;
        default:
          return REASON_COD | REASON_IO;
      }
    case TF_LBA_MID_COUNT_LOW:
      return phase_ == Phase::kDataIn || phase_ == Phase::kDataOut ? block_ & 0xFF : count_low_;
    case TF_LBA_HIGH_COUNT_HIGH:
      return phase_ == Phase::kDataIn || phase_ == Phase::kDataOut ? (block_ >> 8) & 0xFF
                                                                   : count_high_;
    case TF_DEVICE:
      return device_;
    default:
      return reg == TF_NONE ? 0xFF : 0;
  }
}

uint16_t SgAdapter::in16(uint16_t port) {
  uint16_t word = 0;
  in16_block(port, &word, 1);
  return word;
}

void SgAdapter::out8(uint16_t port, uint8_t value) {
  collect();
  switch (register_of(port)) {
    case TF_ERROR_FEATURES:
      features_ = value;
      break;
    case TF_LBA_MID_COUNT_LOW:
      count_low_ = value;
      break;
    case TF_LBA_HIGH_COUNT_HIGH:
      count_high_ = value;
      break;
    case TF_DEVICE:
      device_ = value;
      break;
    case TF_STATUS_COMMAND:
      // A drive ignores a command written while it is busy.
      if (value == 0xA0 && phase_ != Phase::kBusy) {
        phase_ = Phase::kPacket;
        packet_words_ = 0;
        follow_after_status_ = false;
        note_.clear();
        data_refused_ = false;
      }
      break;
    default:
      break;
  }
}

void SgAdapter::out16(uint16_t port, uint16_t value) { out16_block(port, &value, 1); }

// Words of the current block, the earlier byte in the low half; what lies beyond the block
// has no meaning (reads give 0, writes are dropped), as on a drive.
void SgAdapter::in16_block(uint16_t port, uint16_t* words, uint32_t count) {
  collect();
  if (register_of(port) != TF_DATA || phase_ != Phase::kDataIn) {
    std::fill(words, words + count, uint16_t{0});
    return;
  }
  uint32_t room = (block_ - block_moved_ + 1) / 2;
  uint32_t n = std::min(count, room);
  uint32_t at = position_ + block_moved_;
  uint32_t bytes = std::min<uint32_t>(2 * n, total_ > at ? total_ - at : 0);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(words, buffer_.data() + at, bytes);
    if (bytes & 1) words[bytes / 2] &= 0x00FF;
    for (uint32_t i = (bytes + 1) / 2; i < n; ++i) words[i] = 0;
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      uint16_t low = 2 * i < bytes ? buffer_[at + 2 * i] : 0;
      uint16_t high = 2 * i + 1 < bytes ? buffer_[at + 2 * i + 1] : 0;
      words[i] = static_cast<uint16_t>(low | (high << 8));
    }
  }
  std::fill(words + n, words + count, uint16_t{0});
  block_moved_ += 2 * n;
  if (n > 0 && block_moved_ >= block_) block_moved();
}

void SgAdapter::out16_block(uint16_t port, const uint16_t* words, uint32_t count) {
  collect();
  if (register_of(port) != TF_DATA) return;
  uint32_t i = 0;
  if (phase_ == Phase::kPacket) {
    for (; i < count && phase_ == Phase::kPacket; ++i) {
      packet_[2 * packet_words_] = static_cast<uint8_t>(words[i] & 0xFF);
      packet_[2 * packet_words_ + 1] = static_cast<uint8_t>(words[i] >> 8);
      if (++packet_words_ == 6) start_command();
    }
    return;  // words after the packet belong to no phase yet
  }
  if (phase_ != Phase::kDataOut) return;
  uint32_t room = (block_ - block_moved_ + 1) / 2;
  uint32_t n = std::min(count, room);
  uint32_t at = position_ + block_moved_;
  uint32_t bytes = std::min<uint32_t>(2 * n, total_ > at ? total_ - at : 0);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(buffer_.data() + at, words, bytes);
  } else {
    for (uint32_t k = 0; k < bytes; ++k)
      buffer_[at + k] = static_cast<uint8_t>(k & 1 ? words[k / 2] >> 8 : words[k / 2] & 0xFF);
  }
  block_moved_ += 2 * n;
  if (n > 0 && block_moved_ >= block_) block_moved();
}

// ---- Phases --------------------------------------------------------------------------------

void SgAdapter::enter_status(bool check) {
  check_ = check;
  if (!check) error_key_ = 0;
  phase_ = Phase::kStatus;
}

void SgAdapter::enter_data(Phase phase) {
  phase_ = phase;
  position_ = 0;
  next_block();
}

// A block as a drive cuts it: the whole rest when it fits the host's byte count limit, else
// the limit made even (0xFFFF gives 0xFFFE).
void SgAdapter::next_block() {
  uint32_t limit = (static_cast<uint32_t>(count_high_) << 8) | count_low_;
  if (limit == 0) limit = 0xFFFE;
  uint32_t rest = total_ - position_;
  block_ = rest <= limit ? rest : std::max<uint32_t>(2, limit & ~1u);
  block_moved_ = 0;
}

void SgAdapter::block_moved() {
  position_ += std::min(block_, total_ - position_);
  if (position_ < total_) {
    next_block();
    return;
  }
  if (phase_ == Phase::kDataOut) {
    launch(Job::kCommand);
    window_pending_ = true;
  } else {
    enter_status(false);
  }
}

void SgAdapter::fail_with_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  uint8_t sense[18] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0};
  keep_sense(sense, sizeof sense);
  enter_status(true);
}

// Keeps the sense in fixed format for the REQUEST SENSE that follows; descriptor format is
// turned into fixed format, since that is what an ATAPI drive reports.
void SgAdapter::keep_sense(const uint8_t* sense, uint32_t length) {
  uint8_t code = length > 0 ? sense[0] & 0x7F : 0;
  std::memset(kept_sense_, 0, sizeof kept_sense_);
  kept_sense_[0] = 0x70;
  kept_sense_[7] = 10;
  if ((code == 0x72 || code == 0x73) && length >= 4) {
    kept_sense_[2] = sense[1] & 0x0F;
    kept_sense_[12] = sense[2];
    kept_sense_[13] = sense[3];
  } else if ((code == 0x70 || code == 0x71) && length >= 3) {
    std::memcpy(kept_sense_, sense, std::min<uint32_t>(length, sizeof kept_sense_));
    kept_sense_[7] = 10;
  } else {
    sense_kept_ = false;
    error_key_ = 0;
    return;
  }
  sense_kept_ = true;
  error_key_ = kept_sense_[2] & 0x0F;
}

void SgAdapter::start_command() {
  std::memcpy(cdb_, packet_, sizeof cdb_);
  uint8_t opcode = cdb_[0];
  bool request_sense = opcode == 0x03;
  bool had_sense = sense_kept_;
  if (!request_sense) sense_kept_ = false;  // a new command clears the drive's sense
  cdb_length_ = cdb_length_of(opcode);
  length_ = 0;
  direction_ = SgDirection::kNone;
  timeout_ms_ = SG_TIMEOUT_SHORT_MS;
  switch (opcode) {
    case 0x00:
      break;
    case 0x12:
      direction_ = SgDirection::kIn;
      length_ = (static_cast<uint32_t>(cdb_[3]) << 8) | cdb_[4];
      break;
    case 0x03:
      direction_ = SgDirection::kIn;
      length_ = cdb_[4];
      break;
    case 0x3B:
    case 0x3C:
      if ((cdb_[1] & 0x1F) != (opcode == 0x3B ? 5 : 1)) {
        note_ = "refused by the adapter: no command reached the drive";
        fail_with_sense(KEY_ILLEGAL_REQUEST, 0x24, 0x00);
        return;
      }
      direction_ = opcode == 0x3B ? SgDirection::kOut : SgDirection::kIn;
      length_ = be24(cdb_ + 6);
      timeout_ms_ =
          opcode == 0x3B && (cdb_[2] & 1) ? SG_TIMEOUT_FLASH_WRITE_MS : SG_TIMEOUT_BUFFER_MS;
      break;
    case 0xCC:
      direction_ = SgDirection::kOut;
      length_ = be24(cdb_ + 6);
      timeout_ms_ = SG_TIMEOUT_BUFFER_MS;
      break;
    case 0xCF:
      timeout_ms_ = SG_TIMEOUT_PREPARE_MS;
      break;
    default:
      // Only the commands of the tool's own packet table are run; no other is guessed at.
      note_ = "refused by the adapter: no command reached the drive";
      fail_with_sense(KEY_ILLEGAL_REQUEST, 0x20, 0x00);
      return;
  }
  if (length_ == 0) direction_ = SgDirection::kNone;
  // The buffer is reused: a data-out phase overwrites every byte it sends, a data-in phase
  // starts from zeros so that bytes the drive did not send never read as its data.
  if (buffer_.size() < length_) buffer_.resize(length_);
  if (direction_ == SgDirection::kIn) std::memset(buffer_.data(), 0, length_);

  if (request_sense && had_sense) {
    // The kernel returned the sense with the failed command; the drive no longer has it.
    total_ = std::min<uint32_t>(length_, sizeof kept_sense_);
    std::memcpy(buffer_.data(), kept_sense_, total_);
    sense_kept_ = false;
    note_ = "answered by the adapter from the sense of the failed command";
    if (total_ == 0)
      enter_status(false);
    else
      enter_data(Phase::kDataIn);
    return;
  }
  if (direction_ == SgDirection::kOut) {
    total_ = length_;
    enter_data(Phase::kDataOut);
    return;
  }
  launch(Job::kCommand);
}

// ---- The worker ----------------------------------------------------------------------------

void SgAdapter::worker_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    job_ready_.wait(lock, [this] { return quit_ || job_ != Job::kNone; });
    if (job_ == Job::kNone) return;  // quit with nothing asked for
    Job job = job_;
    job_ = Job::kNone;
    lock.unlock();
    SgResult result;
    uint32_t polls = 0;
    if (job == Job::kFollow) {
      uint8_t cdb[6] = {0, 0, 0, 0, 0, 0};
      for (;;) {
        if (cancel_.load()) break;
        transport_->pause_ms(SG_FOLLOW_PAUSE_MS);
        if (cancel_.load()) break;
        result = transport_->execute(cdb, 6, SgDirection::kNone, nullptr, 0, SG_FOLLOW_TIMEOUT_MS);
        ++polls;
        if (result.delivered) break;
      }
    } else {
      // The core's thread does not touch the buffer or the CDB while the job runs.
      result = transport_->execute(cdb_, cdb_length_, direction_,
                                   length_ ? buffer_.data() : nullptr, length_, timeout_ms_);
    }
    lock.lock();
    result_ = std::move(result);
    follow_polls_ = polls;
    running_ = false;
    const bool quit = quit_;
    // Notified after the unlock, so the woken core does not block on the mutex at once.
    lock.unlock();
    job_done_.notify_all();
    if (quit) return;
    lock.lock();
  }
}

void SgAdapter::launch(Job job) {
  phase_ = Phase::kBusy;
  running_job_ = job;
  if (job == Job::kFollow) follow_started_ns_ = clock_now_ns();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    running_ = true;
  }
  job_ready_.notify_one();
}

bool SgAdapter::wait_done(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return job_done_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_; });
}

void SgAdapter::collect() {
  if (phase_ != Phase::kBusy) return;
  SgResult result;
  uint32_t polls = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    result = std::move(result_);
    polls = follow_polls_;
  }
  window_pending_ = false;
  if (running_job_ == Job::kFollow) {
    uint8_t cdb[6] = {0, 0, 0, 0, 0, 0};
    char phase[64];
    std::snprintf(phase, sizeof phase, "no data x%u", polls);
    note_own(cdb, 6, phase, result, "following the drive's flash write", follow_started_ns_);
    phase_ = Phase::kIdle;
    check_ = false;
    return;
  }
  finish_command(result);
}

void SgAdapter::wait_background() {
  if (phase_ != Phase::kBusy) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    job_done_.wait(lock, [this] { return !running_; });
  }
  collect();
}

void SgAdapter::finish_command(const SgResult& result) {
  uint8_t opcode = cdb_[0];
  if (!result.delivered) {
    last_error_ = result.error;
    if (!result.issued) {
      note_ = "refused by the kernel (" + result.error + "): nothing reached the drive";
      data_refused_ = direction_ == SgDirection::kOut;
    } else {
      note_ = "no status (" + result.error + ")";
    }
    char line[160];
    std::snprintf(line, sizeof line, "atapi-fwdl: --sg: command %02Xh failed below the drive: %s",
                  opcode, result.error.c_str());
    platform_note_at_exit(line);
    fail_with_sense(KEY_ABORTED_COMMAND, 0x00, 0x00);
    return;
  }
  if (result.status == 0x02) {
    keep_sense(result.sense, result.sense_length);
    // An ILLEGAL REQUEST for the operation code or a field of the CDB is given before a
    // drive takes any data.
    uint8_t asc = kept_sense_[12];
    if (direction_ == SgDirection::kOut && error_key_ == KEY_ILLEGAL_REQUEST &&
        (asc == 0x20 || asc == 0x24)) {
      note_ = "refused at its CDB: the data did not reach the drive";
      data_refused_ = true;
    }
    enter_status(true);
    return;
  }
  if (result.status != 0x00) {
    fail_with_sense(KEY_ABORTED_COMMAND, 0x00, 0x00);
    return;
  }
  if (opcode == 0x3B && length_ == 0) follow_after_status_ = true;
  if (direction_ != SgDirection::kIn) {
    enter_status(false);
    return;
  }
  // The residual can read 0 when the drive sent less than asked, so where the data carries
  // its own length, that length bounds the block.
  uint32_t count = result.transferred == 0 ? length_ : std::min(result.transferred, length_);
  const bool vital_product_page = opcode == 0x12 && (cdb_[1] & 0x01);
  if (vital_product_page && count >= 4)
    count = std::min<uint32_t>(count, (static_cast<uint32_t>(buffer_[2]) << 8 | buffer_[3]) + 4u);
  else if (opcode == 0x12 && count >= 5)
    count = std::min<uint32_t>(count, buffer_[4] + 5u);
  if (opcode == 0x03 && count >= 8) count = std::min<uint32_t>(count, buffer_[7] + 8u);
  total_ = count;
  if (total_ == 0)
    enter_status(false);
  else
    enter_data(Phase::kDataIn);
}

// ---- The backend -------------------------------------------------------------------------

namespace {

std::unique_ptr<SgTransport> g_transport;
std::unique_ptr<SgAdapter> g_adapter;
std::string g_sysfs_root = SYSFS_ROOT;
std::string g_mountinfo = MOUNTINFO_PATH;
SgOpener g_opener = sg_transport_open;

// The block device whose event polling the run stopped, and the value to put back.
std::string g_polling_block;
long g_polling_before = 0;

void restore_polling() {
  if (g_polling_block.empty()) return;
  if (!sysfs_write_events_poll(g_sysfs_root, g_polling_block, g_polling_before))
    std::fprintf(stderr, "atapi-fwdl: --sg: could not restore events_poll_msecs of %s to %ld\n",
                 g_polling_block.c_str(), g_polling_before);
  g_polling_block.clear();
}

// The kernel polls a removable drive for media events on its own schedule; each poll is a
// command in the middle of the update. Stopped for the run, put back on every way out.
void stop_polling(const std::string& block) {
  long before = 0;
  if (!sysfs_read_events_poll(g_sysfs_root, block, &before)) return;
  if (before == 0) return;
  if (!sysfs_write_events_poll(g_sysfs_root, block, 0)) {
    std::fprintf(stderr,
                 "atapi-fwdl: --sg: cannot stop the kernel's media polling of %s "
                 "(events_poll_msecs): its commands may reach the drive during the update\n",
                 block.c_str());
    return;
  }
  g_polling_block = block;
  g_polling_before = before;
  static bool registered = false;
  if (!registered) {
    std::atexit(restore_polling);
    registered = true;
  }
}

std::string node_path(const std::string& name) { return "/dev/" + name; }

// The node to open and its block device, by what the user named. False with a message.
bool resolve_node(const std::string& device, std::string* node, std::string* block,
                  std::string* dev_number, std::string* error) {
  *node = device;
  struct stat info;
  if (stat(device.c_str(), &info) != 0) return true;  // the open names the problem
  unsigned major_number = major(info.st_rdev), minor_number = minor(info.st_rdev);
  if (S_ISBLK(info.st_mode)) {
    *dev_number = std::to_string(major_number) + ":" + std::to_string(minor_number);
    *block = sysfs_name_of_dev(g_sysfs_root, true, major_number, minor_number);
    if (block->empty()) return true;  // no sysfs: the block node itself carries SG_IO
    std::string sg = sysfs_sg_of_block(g_sysfs_root, *block);
    if (sg.empty()) {
      *error = device +
               " has no SCSI generic node (load the sg module: modprobe sg); the "
               "block node is not used, since opening it sends the drive commands";
      return false;
    }
    *node = node_path(sg);
    std::fprintf(stderr, "atapi-fwdl: --sg: %s is driven through its SCSI generic node %s\n",
                 device.c_str(), node->c_str());
  } else if (S_ISCHR(info.st_mode)) {
    std::string sg = sysfs_name_of_dev(g_sysfs_root, false, major_number, minor_number);
    if (!sg.empty()) {
      int type = sysfs_device_type(g_sysfs_root, sg);
      if (type >= 0 && type != 5) {
        char text[160];
        std::snprintf(text, sizeof text,
                      " is a SCSI device of type %02Xh, not a CD/DVD device (type 05h); it is "
                      "refused so that no command reaches it",
                      type);
        *error = device + text;
        return false;
      }
      *block = sysfs_block_of_sg(g_sysfs_root, sg);
      if (!block->empty()) *dev_number = sysfs_dev_number(g_sysfs_root, *block);
    }
  }
  return true;
}

}  // namespace

void sg_backend_set_system_paths(const std::string& sysfs_root, const std::string& mountinfo,
                                 SgOpener opener) {
  g_sysfs_root = sysfs_root;
  g_mountinfo = mountinfo;
  g_opener = opener ? opener : sg_transport_open;
}

bool sg_backend_start(const std::string& device, std::string* error) {
  sg_backend_stop();
  std::string node, block, dev_number;
  if (!resolve_node(device, &node, &block, &dev_number, error)) return false;
  std::string mounted = mount_point_of(g_mountinfo, dev_number, block);
  if (!mounted.empty()) {
    *error =
        device +
        (block.empty() || node_path(block) == device ? std::string()
                                                     : " (block device " + node_path(block) + ")") +
        " is mounted on " + mounted +
        "; unmount it first: the kernel reads a mounted disc on its own";
    return false;
  }
  std::unique_ptr<SgTransport> transport = g_opener(node, error);
  if (!transport) return false;
  auto adapter = std::make_unique<SgAdapter>(transport.get());
  uint32_t limit = block.empty() ? 0 : sysfs_max_transfer_bytes(g_sysfs_root, block);
  adapter->set_max_transfer_bytes(limit != 0 ? limit : transport->max_transfer_bytes());
  if (!block.empty()) stop_polling(block);
  if (!adapter->check_device(node, error)) {
    adapter.reset();
    restore_polling();
    return false;
  }
  g_transport = std::move(transport);
  g_adapter = std::move(adapter);
  port_bus_attach(g_adapter.get());
  return true;
}

void sg_backend_stop() {
  if (g_adapter) {
    if (port_bus_backend() == g_adapter.get()) port_bus_attach(nullptr);
    if (g_adapter->background_running())
      std::fprintf(stderr, "atapi-fwdl: waiting for the drive to end the command it is running\n");
    g_adapter.reset();
    g_transport.reset();
  }
  restore_polling();
}
