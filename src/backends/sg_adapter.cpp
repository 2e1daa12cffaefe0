// The task-file adapter. The core's thread owns all the state; a background thread only runs
// the transport and hands its result back through result_ and done_, so the core keeps
// polling (seconds on screen, ESC) while a command takes minutes.
#include "backends/sg_adapter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "backends/task_file.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t ST_BSY = 0x80, ST_DRDY = 0x40, ST_DSC = 0x10, ST_DRQ = 0x08, ST_ERR = 0x01;
constexpr uint8_t REASON_COD = 0x01, REASON_IO = 0x02;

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

SgAdapter::SgAdapter(SgTransport* transport) : transport_(transport) {}

SgAdapter::~SgAdapter() {
  cancel_.store(true);
  if (worker_.joinable()) worker_.join();
}

bool SgAdapter::check_device(const std::string& device, std::string* error) {
  uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  uint8_t data[36] = {};
  SgResult r =
      transport_->execute(cdb, 6, SgDirection::kIn, data, sizeof data, SG_TIMEOUT_SHORT_MS);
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

uint8_t SgAdapter::in8(uint16_t port) {
  collect();
  switch (register_of(port)) {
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
    case TF_STATUS_COMMAND: {
      uint8_t value = status_value();
      if (phase_ == Phase::kStatus && follow_after_status_) {
        // The drive now writes its flash on its own; follow it until it answers again.
        follow_after_status_ = false;
        launch(Job::kFollow);
      }
      return value;
    }
    case TF_ALT_STATUS_CONTROL:
      return status_value();
    default:
      return register_of(port) == TF_NONE ? 0xFF : 0;
  }
}

uint16_t SgAdapter::in16(uint16_t port) {
  collect();
  if (register_of(port) != TF_DATA || phase_ != Phase::kDataIn) return 0;
  uint32_t at = position_ + block_moved_;
  uint16_t low = at < total_ ? buffer_[at] : 0;
  uint16_t high = at + 1 < total_ ? buffer_[at + 1] : 0;
  block_moved_ += 2;
  if (block_moved_ >= block_) block_moved();
  return static_cast<uint16_t>(low | (high << 8));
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
      }
      break;
    default:
      break;
  }
}

void SgAdapter::out16(uint16_t port, uint16_t value) {
  collect();
  if (register_of(port) != TF_DATA) return;
  if (phase_ == Phase::kPacket) {
    packet_[2 * packet_words_] = static_cast<uint8_t>(value & 0xFF);
    packet_[2 * packet_words_ + 1] = static_cast<uint8_t>(value >> 8);
    if (++packet_words_ == 6) start_command();
    return;
  }
  if (phase_ != Phase::kDataOut) return;
  uint32_t at = position_ + block_moved_;
  if (at < total_) buffer_[at] = static_cast<uint8_t>(value & 0xFF);
  if (at + 1 < total_) buffer_[at + 1] = static_cast<uint8_t>(value >> 8);
  block_moved_ += 2;
  if (block_moved_ >= block_) block_moved();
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
  if (phase_ == Phase::kDataOut)
    launch(Job::kCommand);
  else
    enter_status(false);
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
      fail_with_sense(KEY_ILLEGAL_REQUEST, 0x20, 0x00);
      return;
  }
  if (length_ == 0) direction_ = SgDirection::kNone;
  buffer_.assign(length_, 0);

  if (request_sense && had_sense) {
    // The kernel returned the sense with the failed command; the drive no longer has it.
    total_ = std::min<uint32_t>(length_, sizeof kept_sense_);
    std::memcpy(buffer_.data(), kept_sense_, total_);
    sense_kept_ = false;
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

void SgAdapter::launch(Job job) {
  job_ = job;
  phase_ = Phase::kBusy;
  done_.store(false);
  worker_ = std::thread([this] {
    if (job_ == Job::kFollow) {
      uint8_t cdb[6] = {0, 0, 0, 0, 0, 0};
      for (;;) {
        if (cancel_.load()) break;
        transport_->pause_ms(SG_FOLLOW_PAUSE_MS);
        if (cancel_.load()) break;
        result_ = transport_->execute(cdb, 6, SgDirection::kNone, nullptr, 0, SG_FOLLOW_TIMEOUT_MS);
        if (result_.delivered) break;
      }
    } else {
      result_ = transport_->execute(cdb_, cdb_length_, direction_,
                                    length_ ? buffer_.data() : nullptr, length_, timeout_ms_);
    }
    done_.store(true, std::memory_order_release);
  });
}

void SgAdapter::collect() {
  if (phase_ != Phase::kBusy || !done_.load(std::memory_order_acquire)) return;
  if (worker_.joinable()) worker_.join();
  if (job_ == Job::kFollow) {
    phase_ = Phase::kIdle;
    check_ = false;
    return;
  }
  finish_command(result_);
}

void SgAdapter::wait_background() {
  if (phase_ != Phase::kBusy) return;
  worker_.join();
  done_.store(true);
  collect();
}

void SgAdapter::finish_command(const SgResult& result) {
  uint8_t opcode = cdb_[0];
  if (!result.delivered) {
    last_error_ = result.error;
    char line[160];
    std::snprintf(line, sizeof line, "atapi-fwdl: --sg: command %02Xh failed below the drive: %s",
                  opcode, result.error.c_str());
    platform_note_at_exit(line);
    fail_with_sense(KEY_ABORTED_COMMAND, 0x00, 0x00);
    return;
  }
  if (result.status == 0x02) {
    keep_sense(result.sense, result.sense_length);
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
}  // namespace

bool sg_backend_start(const std::string& device, std::string* error) {
  sg_backend_stop();
  std::unique_ptr<SgTransport> transport = sg_transport_open(device, error);
  if (!transport) return false;
  auto adapter = std::make_unique<SgAdapter>(transport.get());
  if (!adapter->check_device(device, error)) return false;
  g_transport = std::move(transport);
  g_adapter = std::move(adapter);
  port_bus_attach(g_adapter.get());
  return true;
}

void sg_backend_stop() {
  if (!g_adapter) return;
  if (port_bus_backend() == g_adapter.get()) port_bus_attach(nullptr);
  if (g_adapter->background_running())
    std::fprintf(stderr, "atapi-fwdl: waiting for the drive to end the command it is running\n");
  g_adapter.reset();
  g_transport.reset();
}
