// The drive model.
//
// Registers: one field each. Phases: IDLE (ready, 50h), COMMAND_PACKET (58h, CoD=1 IO=0),
// DATA_IN (58h, IO=1), DATA_OUT (58h, IO=0), STATUS (50h or 51h, CoD=1 IO=1), BUSY (80h, until
// busy_until_, then the step in then_ runs), STALLED (a phase that never comes). Time is
// evaluated lazily: every access first runs what has fallen due by its time stamp.
//
// Firmware and loader. The normal firmware answers TEST UNIT READY, INQUIRY, REQUEST SENSE
// and the program change CCh; everything else is 05-20-00. The loader adds WRITE BUFFER mode
// 5, READ BUFFER mode 1 of buffer 1, and for family 8 the preparation CFh and the erase
// command (WRITE BUFFER at 80h of 35 bytes).
//
// The download buffer holds file bytes: WRITE BUFFER offset k carries file byte k. READ
// BUFFER addresses the ROM code, offset k being file byte k + 32. Until the first WRITE BUFFER
// data of a loader session READ BUFFER shows the flash: the running firmware's ROM code (a
// fixed pattern for the factory code), with the loader's flash write counter at 8Eh-8Fh (low
// byte first, FFFF when erased) and the SOFT ID byte at the family's address. After data has
// arrived it shows the received code exactly as received (FFh where nothing came).
//
// Flash writes: WRITE BUFFER with the write flag (byte 2 bit 0) writes the flash before the
// command completes, except on the loaders that write only on the separate start command
// (WRITE BUFFER at 80h of length 0); that command completes first and the drive stays BSY
// while it writes. Every flash write counts. Leaving the loader afterwards runs the flashed
// code: revision from file bytes 24-27, SOFT ID byte from file offset address + 32, and the
// device position that SOFT ID byte selects (3Fh device 0, 3Ch device 1, FFh the position the
// cable select line gives CSEL+, FCh the other one). The cable select position is the drive's
// starting position when it starts with CSEL+, the other one when it starts with CSEL-, and
// device 0 otherwise, unless csel= says.
//
// A data phase the host leaves untouched for 5 s is given up with ERR and 0B-00-00, so that a
// host which stops reading in the middle of a reply is not kept waiting for ever.
#include "sim_drive.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t CAPACITY = 0x90000;             // file bytes the download buffer holds
constexpr uint64_t ACCEPT_NS = 20 * NS_PER_US;     // PACKET to command DRQ
constexpr uint64_t COMMAND_NS = 50 * NS_PER_US;    // packet to its phase
constexpr uint64_t BLOCK_GAP_NS = 20 * NS_PER_US;  // between DRQ blocks
constexpr uint64_t STORE_NS = 30 * NS_PER_MS;      // separate-write loaders storing a chunk
constexpr uint64_t CHANGE_NS = 200 * NS_PER_MS;    // program change taken
constexpr uint64_t RESTART_NS = 400 * NS_PER_MS;   // restart after a program change
constexpr uint64_t ERASE_NS = 2 * NS_PER_S;
constexpr uint64_t ACK_NS = 10 * NS_PER_MS;         // status phase left unread at most
constexpr uint64_t DATA_TIMEOUT_NS = 5 * NS_PER_S;  // data phase left alone

constexpr uint8_t OP_TEST_UNIT_READY = 0x00, OP_REQUEST_SENSE = 0x03, OP_INQUIRY = 0x12,
                  OP_WRITE_BUFFER = 0x3B, OP_READ_BUFFER = 0x3C, OP_PROGRAM_CHANGE = 0xCC,
                  OP_PREPARE = 0xCF;
constexpr uint32_t FLASH_OFFSET = 0x80, ERASE_LENGTH = 35, COUNTER_ADDRESS = 0x8E;
constexpr char PREPARE_PARAMETER[] = "FLASH";
constexpr char ERASE_CODE[] = "ERASE08";

uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

std::string fit(const std::string& s, size_t n) {
  std::string t = s.substr(0, n);
  t.resize(n, ' ');
  return t;
}

}  // namespace

std::string default_serial(const Model& model) { return std::string(model.name) + "-0001"; }

std::string next_serial(const std::string& serial) {
  size_t digits = serial.size();
  while (digits > 0 && serial[digits - 1] >= '0' && serial[digits - 1] <= '9') --digits;
  if (digits == serial.size()) return (serial + "-2").substr(0, 20);
  std::string next = serial;
  size_t k = next.size();
  while (k > digits) {
    if (next[k - 1] != '9') {
      ++next[k - 1];
      return next;
    }
    next[--k] = '0';
  }
  return (next.substr(0, digits) + "1" + next.substr(digits)).substr(0, 20);
}

Drive::Drive(const DriveConfig& c, int device)
    : model_(c.model),
      faults_(c.faults),
      device_(device),
      loader_mode_(false),
      vendor_(c.vendor.empty() ? std::string(c.model->identity, 8) : fit(c.vendor, 8)),
      revision_(c.revision.empty() ? std::string(c.model->revision) : fit(c.revision, 4)),
      loader_revision_(fit(c.loader_revision, 4)),
      loader_revision_fixed_(!c.loader_revision.empty()),
      serial_(c.serial.empty() ? default_serial(*c.model) : c.serial.substr(0, 20)),
      soft_id_(c.soft_id),
      writes_(c.writes),
      flash_ms_(c.flash_ms ? c.flash_ms : c.model->flash_ms),
      fw_code_(c.model->code) {
  if (c.csel_position >= 0)
    csel_position_ = c.csel_position;
  else if (c.soft_id == 0xFC)
    csel_position_ = 1 - device;
  else if (c.soft_id == 0xFF)
    csel_position_ = device;
  else
    csel_position_ = 0;
  attention_ = has_fault(F_ATTENTION);
  if (c.loader) {
    loader_mode_ = true;
    enter_loader_session();
  }
}

// ---- Identity ---------------------------------------------------------------------------

std::string Drive::identity() const {
  if (!loader_mode_) return vendor_ + std::string(model_->identity + 8, 16) + revision_;
  std::string rev = loader_revision_fixed_ ? loader_revision_ : revision_;
  // The BN42K4 loader tells its two families apart by the third revision character.
  if (!loader_revision_fixed_ && std::strcmp(model_->loader, "VANTOREX BN42K4 DOWNLOAD") == 0) {
    uint8_t c = model_->code;
    rev[2] = (c == 0x11 || c == 0x13 || c == 0x14) ? '1' : '0';
  }
  return std::string(model_->loader) + rev;
}

// ---- Faults -----------------------------------------------------------------------------

bool Drive::has_fault(FaultKind kind) const {
  for (const Fault& f : faults_)
    if (f.kind == kind) return true;
  return false;
}

int Drive::filter_value() const {
  if (cdb_[0] == OP_WRITE_BUFFER && be24(cdb_ + 3) == FLASH_OFFSET) {
    uint32_t len = be24(cdb_ + 6);
    if (len == 0) return FILTER_START;
    if (len == ERASE_LENGTH && model_->family8) return FILTER_ERASE;
  }
  return cdb_[0];
}

Fault* Drive::fault(FaultKind kind, uint32_t direction) {
  // The faults shape packet commands; counting an IDENTIFY among them would move every /SKIP.
  if (ata_command_) return nullptr;
  int fv = filter_value();
  for (Fault& f : faults_) {
    if (f.kind != kind) continue;
    bool match = f.filter == FILTER_ANY || f.filter == fv || (f.filter == cdb_[0] && fv != cdb_[0]);
    if (kind == F_CHECK && f.filter == FILTER_ANY && cdb_[0] == OP_REQUEST_SENSE) match = false;
    if (direction && !(f.number & direction)) match = false;
    if (!match) continue;
    ++f.seen;
    if (f.seen <= f.skip || (f.times && f.fired >= f.times)) continue;
    ++f.fired;
    return &f;
  }
  return nullptr;
}

// ---- Time and phases --------------------------------------------------------------------

void Drive::advance(uint64_t now) {
  for (;;) {
    if (phase_ == Phase::BUSY && then_ != Then::NONE && now >= busy_until_) {
      Then t = then_;
      then_ = Then::NONE;
      run(t, busy_until_);
    } else if (phase_ == Phase::STATUS && on_ack_ != OnAck::NONE && now >= ack_deadline_) {
      acknowledge(ack_deadline_);
    } else if ((phase_ == Phase::DATA_IN || phase_ == Phase::DATA_OUT) && now >= data_deadline_) {
      fail(0x0B, 0x00, 0x00, data_deadline_);
    } else {
      return;
    }
  }
}

uint64_t Drive::next_event_ns() const {
  if (phase_ == Phase::BUSY && then_ != Then::NONE) return busy_until_;
  if (phase_ == Phase::STATUS && on_ack_ != OnAck::NONE) return ack_deadline_;
  if (phase_ == Phase::DATA_IN || phase_ == Phase::DATA_OUT) return data_deadline_;
  return 0;
}

bool Drive::waiting(uint64_t now) {
  advance(now);
  return phase_ == Phase::BUSY || phase_ == Phase::STALLED;
}

void Drive::busy_for(uint64_t ns, Then then, uint64_t now) {
  phase_ = Phase::BUSY;
  status_ = ST_BSY;
  busy_until_ = now + ns;
  then_ = then;
}

void Drive::run(Then then, uint64_t now) {
  switch (then) {
    case Then::PACKET_DRQ:
      phase_ = Phase::COMMAND_PACKET;
      status_ = ST_DRDY | ST_DSC | ST_DRQ;
      reason_ = IR_COD;
      break;
    case Then::DISPATCH:
      dispatch(now);
      break;
    case Then::NEXT_IN_BLOCK:
    case Then::NEXT_OUT_BLOCK:
      next_block(now);
      break;
    case Then::DATA_OUT_DONE:
      data_out_done(now);
      break;
    case Then::COMPLETE:
      complete(now);
      break;
    case Then::FLASH_DONE:
      if (flash_result())
        complete(now);
      else
        fail(0x04, 0xD0, 0x02, now);
      break;
    case Then::START_FLASH_DONE:
      if (flash_result()) {
        phase_ = Phase::IDLE;
        status_ = ST_DRDY | ST_DSC;
      } else {
        // Reported now in the status, and as a deferred error to the next command.
        fail(0x04, 0xD0, 0x02, now);
        deferred_ = true;
      }
      break;
    case Then::RESTART_DONE:
      phase_ = Phase::IDLE;
      status_ = ST_DRDY | ST_DSC;
      break;
    case Then::FAIL_PENDING:
      fail(pending_key_, pending_asc_, pending_ascq_, now);
      if (pending_restart_) {
        pending_restart_ = false;
        on_ack_ = OnAck::RESTART;
        ack_deadline_ = now + ACK_NS;
      }
      break;
    case Then::STALL:
      stall();
      break;
    case Then::NONE:
      break;
  }
}

void Drive::complete(uint64_t now) {
  if (Fault* f = fault(F_CHECK)) {
    fail(f->key, f->asc, f->ascq, now);
    return;
  }
  phase_ = Phase::STATUS;
  status_ = ST_DRDY | ST_DSC;
  error_ = 0;
  reason_ = IR_COD | IR_IO;
  intrq_ = true;
  if (on_ack_ != OnAck::NONE) ack_deadline_ = now + ACK_NS;
  if (Fault* f = fault(F_STATUS_DRQ)) {
    status_ |= ST_DRQ;
    drq_reads_ = f->number;
  }
}

void Drive::stall() {
  phase_ = Phase::STALLED;
  status_ = ST_DRDY | ST_DSC;
  reason_ = IR_COD;
}

void Drive::fail(uint8_t key, uint8_t asc, uint8_t ascq, uint64_t now) {
  (void)now;
  sense_key_ = key, sense_asc_ = asc, sense_ascq_ = ascq;
  phase_ = Phase::STATUS;
  status_ = ST_DRDY | ST_DSC | ST_ERR;
  error_ = static_cast<uint8_t>(key << 4 | 0x04);
  reason_ = IR_COD | IR_IO;
  intrq_ = true;
  on_ack_ = OnAck::NONE;
  drq_reads_ = 0;
  xfer_.clear();
}

// The host has read the status of a completed command: what waited for that begins now.
void Drive::acknowledge(uint64_t now) {
  OnAck what = on_ack_;
  on_ack_ = OnAck::NONE;
  if (what == OnAck::START_FLASH)
    busy_for(uint64_t(flash_ms_) * NS_PER_MS, Then::START_FLASH_DONE, now);
  if (what == OnAck::RESTART) restart(now);
}

// ---- Register access --------------------------------------------------------------------

uint8_t Drive::read(int reg, uint64_t now) {
  advance(now);
  switch (reg) {
    case REG_DATA:
      return static_cast<uint8_t>(read_data(now));
    case REG_ERROR_FEATURES:
      return error_;
    case REG_REASON_SECTOR_COUNT:
      return reason_;
    case REG_LBA_LOW:
      return lba_low_;
    case REG_COUNT_LOW_LBA_MID:
      return count_low_;
    case REG_COUNT_HIGH_LBA_HIGH:
      return count_high_;
    case REG_DEVICE:
      if (Fault* f = fault(F_DEVICE_REG)) return static_cast<uint8_t>(f->number);
      return device_reg_;
    case REG_STATUS_COMMAND: {
      if (select_busy_reads_) return status_read();
      uint8_t s = status_read();
      intrq_ = false;
      if (phase_ == Phase::STATUS && on_ack_ != OnAck::NONE) acknowledge(now);
      // A block of byte count 0 has nothing to move: reading the status ends it.
      if ((phase_ == Phase::DATA_IN || phase_ == Phase::DATA_OUT) && xfer_pos_ >= block_end_)
        busy_for(BLOCK_GAP_NS, data_in_ ? Then::COMPLETE : Then::DATA_OUT_DONE, now);
      return s;
    }
    case REG_ALT_STATUS:
      return status_read();
    default:
      return 0xFF;
  }
}

uint8_t Drive::status_read() {
  if (select_busy_reads_) {
    --select_busy_reads_;
    return ST_BSY;
  }
  uint8_t s = status_;
  if (drq_reads_ && --drq_reads_ == 0) status_ &= static_cast<uint8_t>(~ST_DRQ);
  return s;
}

void Drive::write(int reg, uint8_t value, uint64_t now) {
  advance(now);
  switch (reg) {
    case REG_DATA:
      write_data(value, now);
      return;
    case REG_ERROR_FEATURES:
      features_ = value;
      return;
    case REG_REASON_SECTOR_COUNT:
      reason_ = value;
      return;
    case REG_LBA_LOW:
      lba_low_ = value;
      return;
    case REG_COUNT_LOW_LBA_MID:
      count_low_ = value;
      return;
    case REG_COUNT_HIGH_LBA_HIGH:
      count_high_ = value;
      return;
    case REG_DEVICE:
      device_reg_ = value;
      if (((value >> 4) & 1) == device_ && phase_ != Phase::BUSY)
        if (Fault* f = fault(F_SELECT_BUSY)) select_busy_reads_ = f->number;
      return;
    case REG_STATUS_COMMAND:
      break;
    default:
      return;  // device control: this drive ignores software reset and nIEN
  }
  // A command while busy is lost, as on a real device.
  if (phase_ == Phase::BUSY) {
    ++stray_;
    return;
  }
  if (phase_ == Phase::STATUS && on_ack_ != OnAck::NONE) {
    acknowledge(now);  // the drive goes busy with what it was to do; the command is lost
    ++stray_;
    return;
  }
  intrq_ = false;
  ata_command_ = value != 0xA0;
  if (value == 0xA1) {
    ata_identify_packet_device(now);
    return;
  }
  if (value != 0xA0) {
    fail(0x05, 0x20, 0x00, now);  // only PACKET and IDENTIFY PACKET DEVICE are taken here
    return;
  }
  limit_ = static_cast<uint16_t>(count_high_ << 8 | count_low_);
  cdb_bytes_ = 0;
  std::memset(cdb_, 0, sizeof cdb_);
  busy_for(ACCEPT_NS, Then::PACKET_DRQ, now);
  if (fault(F_PACKET_ERR)) {
    pending_key_ = 0x0B, pending_asc_ = 0x4E, pending_ascq_ = 0x00;
    then_ = Then::FAIL_PENDING;
  } else if (Fault* f = fault(F_PACKET_BUSY)) {
    if (f->number)
      busy_until_ = now + uint64_t(f->number) * NS_PER_MS;
    else
      busy_until_ = UINT64_MAX, then_ = Then::NONE;
  } else if (fault(F_NO_DRQ)) {
    then_ = Then::STALL;
  }
}

uint16_t Drive::read_data(uint64_t now) {
  advance(now);
  if (phase_ != Phase::DATA_IN || xfer_pos_ >= block_end_) {
    ++stray_;
    return 0;
  }
  uint8_t lo = xfer_[xfer_pos_];
  uint8_t hi = xfer_pos_ + 1 < block_end_ ? xfer_[xfer_pos_ + 1] : 0;
  xfer_pos_ = std::min(xfer_pos_ + 2, block_end_);
  data_deadline_ = now + DATA_TIMEOUT_NS;
  if (xfer_pos_ >= block_end_) {
    intrq_ = false;
    busy_for(BLOCK_GAP_NS, xfer_pos_ >= xfer_length_ ? Then::COMPLETE : Then::NEXT_IN_BLOCK, now);
  }
  return static_cast<uint16_t>(hi << 8 | lo);
}

void Drive::write_data(uint16_t value, uint64_t now) {
  advance(now);
  if (phase_ == Phase::COMMAND_PACKET) {
    cdb_[cdb_bytes_] = static_cast<uint8_t>(value);
    cdb_[cdb_bytes_ + 1] = static_cast<uint8_t>(value >> 8);
    cdb_bytes_ += 2;
    if (cdb_bytes_ < 12) return;
    // Checks every command shares, before it is looked at.
    uint64_t extra = 0;
    if (fault(F_BUSY)) {
      busy_for(0, Then::NONE, now);
      busy_until_ = UINT64_MAX;
      return;
    }
    if (fault(F_NO_PHASE)) return stall();
    if (Fault* f = fault(F_DELAY)) extra = uint64_t(f->number) * NS_PER_MS;
    busy_for(COMMAND_NS + extra, Then::DISPATCH, now);
    return;
  }
  if (phase_ != Phase::DATA_OUT || xfer_pos_ >= block_end_) {
    ++stray_;
    return;
  }
  xfer_[xfer_pos_] = static_cast<uint8_t>(value);
  if (xfer_pos_ + 1 < block_end_) xfer_[xfer_pos_ + 1] = static_cast<uint8_t>(value >> 8);
  xfer_pos_ = std::min(xfer_pos_ + 2, block_end_);
  data_deadline_ = now + DATA_TIMEOUT_NS;
  if (xfer_pos_ >= block_end_) {
    intrq_ = false;
    busy_for(BLOCK_GAP_NS, xfer_pos_ >= xfer_length_ ? Then::DATA_OUT_DONE : Then::NEXT_OUT_BLOCK,
             now);
  }
}

// ---- Data phases ------------------------------------------------------------------------

// The fault that takes the serial number away, counted as fired at each answer it shapes.
bool Drive::no_serial() {
  for (Fault& f : faults_)
    if (f.kind == F_NO_SERIAL) return ++f.fired, true;
  return false;
}

// INQUIRY with EVPD: the unit serial number page (80h) is the only vital product data page.
void Drive::cmd_serial_page(uint64_t now) {
  if (cdb_[2] != 0x80 || no_serial()) return fail(0x05, 0x24, 0x00, now);
  std::vector<uint8_t> d(4 + serial_.size(), 0);
  d[0] = 0x05;
  d[1] = 0x80;
  d[3] = static_cast<uint8_t>(serial_.size());
  std::memcpy(&d[4], serial_.data(), serial_.size());
  size_t alloc = size_t(cdb_[3]) << 8 | cdb_[4];
  d.resize(std::min(d.size(), alloc));
  reply(std::move(d), now);
}

// ATA IDENTIFY PACKET DEVICE (A1h): 256 words, strings two characters a word, the first in
// the high byte, padded with spaces. A drive without a serial number leaves its field blank.
void Drive::ata_identify_packet_device(uint64_t now) {
  std::vector<uint8_t> d(512, 0);
  auto put_word = [&](int word, uint16_t value) {
    d[2 * word] = static_cast<uint8_t>(value & 0xFF);
    d[2 * word + 1] = static_cast<uint8_t>(value >> 8);
  };
  auto put_text = [&](int word, int words, const std::string& text) {
    std::string padded = text.substr(0, 2 * words);
    padded.resize(2 * words, ' ');
    for (int k = 0; k < words; ++k)
      put_word(word + k,
               static_cast<uint16_t>(uint8_t(padded[2 * k]) << 8 | uint8_t(padded[2 * k + 1])));
  };
  put_word(0, 0x85C0);  // ATAPI, CD/DVD device, removable, 12-byte packets
  put_text(10, 10, no_serial() ? std::string() : serial_);
  const std::string id = identity();
  put_text(23, 4, id.substr(24, 4));
  put_text(27, 20, id.substr(0, 24));
  xfer_ = std::move(d);
  xfer_length_ = 512;
  xfer_pos_ = 0;
  data_in_ = true;
  limit_ = 512;
  block_cap_ = 0;
  odd_limit_ = false;
  busy_for(COMMAND_NS, Then::NEXT_IN_BLOCK, now);
}

void Drive::reply(std::vector<uint8_t> data, uint64_t now) {
  if (fault(F_DATA_ERR)) return fail(0x04, 0x44, 0x00, now);
  if (fault(F_EMPTY_BLOCK)) return empty_phase(true, now);
  if (Fault* f = fault(F_SHORT))
    data.resize(std::min<size_t>(data.size(), f->number ? f->number : data.size() / 2));
  if (Fault* f = fault(F_LONG)) data.resize(data.size() + f->number, 0);
  if (!data.empty() && data.size() % 2 == 0 && fault(F_ODD)) data.pop_back();
  block_faults();
  if (data.empty()) return complete(now);
  xfer_ = std::move(data);
  xfer_length_ = static_cast<uint32_t>(xfer_.size());
  xfer_pos_ = 0;
  data_in_ = true;
  next_block(now);
}

void Drive::expect(uint32_t length, uint64_t now) {
  if (fault(F_DATA_ERR)) return fail(0x04, 0x44, 0x00, now);
  if (fault(F_EMPTY_BLOCK)) return empty_phase(false, now);
  if (Fault* f = fault(F_SHORT)) length = std::min(length, f->number ? f->number : length / 2);
  if (Fault* f = fault(F_LONG)) length += f->number;
  block_faults();
  if (length == 0) return data_out_done_with(0, now);
  xfer_.assign(length, 0);
  xfer_length_ = length;
  xfer_pos_ = 0;
  data_in_ = false;
  next_block(now);
}

void Drive::block_faults() {
  odd_limit_ = fault(F_ODD_LIMIT) != nullptr;
  Fault* f = fault(F_BLOCK);
  block_cap_ = f ? f->number : 0;
}

void Drive::empty_phase(bool in, uint64_t now) {
  xfer_.clear();
  xfer_length_ = 0;
  xfer_pos_ = 0;
  data_in_ = in;
  odd_limit_ = false;
  block_cap_ = 0;
  next_block(now);
}

void Drive::next_block(uint64_t now) {
  uint32_t limit = limit_ == 0 ? 0xFFFE : limit_;
  if ((limit & 1) && !odd_limit_) limit = limit > 1 ? limit - 1 : 2;
  if (block_cap_ && limit > block_cap_) limit = block_cap_;
  uint32_t block = std::min(xfer_length_ - xfer_pos_, limit);
  block_end_ = xfer_pos_ + block;
  count_low_ = static_cast<uint8_t>(block);
  count_high_ = static_cast<uint8_t>(block >> 8);
  phase_ = data_in_ ? Phase::DATA_IN : Phase::DATA_OUT;
  status_ = ST_DRDY | ST_DSC | ST_DRQ;
  reason_ = data_in_ ? IR_IO : 0;
  if (fault(F_IO_FLIP)) reason_ ^= IR_IO;
  intrq_ = true;
  data_deadline_ = now + DATA_TIMEOUT_NS;
}

void Drive::data_out_done(uint64_t now) { data_out_done_with(xfer_length_, now); }

void Drive::data_out_done_with(uint32_t received, uint64_t now) {
  received_bytes_ = received;
  if (cdb_[0] == OP_PROGRAM_CHANGE) return program_change_data(now);
  if (filter_value() == FILTER_ERASE) return erase_data(now);
  write_buffer_data(now);
}

// ---- Commands ---------------------------------------------------------------------------

void Drive::dispatch(uint64_t now) {
  uint8_t op = cdb_[0];
  if (deferred_ && op != OP_REQUEST_SENSE) {
    deferred_ = false;
    return fail(sense_key_, sense_asc_, sense_ascq_, now);
  }
  if (attention_ && op != OP_INQUIRY && op != OP_REQUEST_SENSE) {
    attention_ = false;
    if (fault(F_ATTENTION)) return fail(0x06, 0x29, 0x00, now);
  }
  switch (op) {
    case OP_TEST_UNIT_READY:
      return complete(now);
    case OP_INQUIRY:
      return cmd_inquiry(now);
    case OP_REQUEST_SENSE:
      return cmd_request_sense(now);
    case OP_PROGRAM_CHANGE:
      return cmd_program_change(now);
    case OP_WRITE_BUFFER:
      if (loader_mode_) return cmd_write_buffer(now);
      break;
    case OP_READ_BUFFER:
      if (loader_mode_) return cmd_read_buffer(now);
      break;
    case OP_PREPARE:
      if (loader_mode_ && model_->family8) return cmd_prepare(now);
      break;
    default:
      break;
  }
  fail(0x05, 0x20, 0x00, now);
}

void Drive::cmd_inquiry(uint64_t now) {
  if (cdb_[1] & 0x01) return cmd_serial_page(now);
  bool long_reply = fault(F_LONG_INQ) != nullptr;
  size_t size = long_reply ? 128 : 96;
  std::vector<uint8_t> d(size, 0);
  d[0] = 0x05;  // CD/DVD device
  d[1] = 0x80;  // removable medium
  d[3] = 0x21;  // ATAPI, response data format 1
  d[4] = static_cast<uint8_t>(size - 5);
  std::string id = identity();
  std::memcpy(&d[8], id.data(), 28);
  size_t alloc = size_t(cdb_[3]) << 8 | cdb_[4];
  if (!long_reply) d.resize(std::min(size, alloc));
  reply(std::move(d), now);
}

void Drive::cmd_request_sense(uint64_t now) {
  std::vector<uint8_t> d(18, 0);
  d[0] = 0x70;
  d[2] = sense_key_;
  d[7] = 10;
  d[12] = sense_asc_;
  d[13] = sense_ascq_;
  if (Fault* f = fault(F_SENSE_FLAGS)) d[2] |= static_cast<uint8_t>(f->number);
  size_t n = std::min<size_t>(18, cdb_[4]);
  if (Fault* f = fault(F_SHORT_SENSE)) n = std::min<size_t>(n, f->number ? f->number : 8);
  d.resize(n);
  sense_key_ = sense_asc_ = sense_ascq_ = 0;
  deferred_ = false;
  reply(std::move(d), now);
}

void Drive::cmd_write_buffer(uint64_t now) {
  if ((cdb_[1] & 0x1F) != 5) return fail(0x05, 0x24, 0x00, now);
  uint32_t offset = be24(cdb_ + 3), length = be24(cdb_ + 6);
  int fv = filter_value();
  if (fv == FILTER_START) {
    if (!session_data_) return fail(0x05, 0x2C, 0x00, now);  // nothing to write
    if (fault(F_REFUSE)) return fail(0x04, 0x44, 0x50, now);
    on_ack_ = OnAck::START_FLASH;
    return complete(now);
  }
  if (fv == FILTER_ERASE) return expect(ERASE_LENGTH, now);
  if (uint64_t(offset) + length > CAPACITY) return fail(0x05, 0x24, 0x00, now);
  if (length == 0) return complete(now);
  expect(length, now);
}

void Drive::write_buffer_data(uint64_t now) {
  uint32_t offset = be24(cdb_ + 3);
  // More data than asked for (a fault) is taken, but the buffer ends where it ends.
  uint32_t kept = std::min(received_bytes_, CAPACITY - offset);
  std::copy(xfer_.begin(), xfer_.begin() + kept, received_.begin() + offset);
  if (kept) {
    session_data_ = true;
    received_end_ = std::max(received_end_, offset + kept);
  }
  xfer_.clear();
  bool write_flag = cdb_[2] & 0x01;
  if (model_->separate_write) return busy_for(STORE_NS, Then::COMPLETE, now);
  if (!write_flag) return complete(now);
  if (fault(F_REFUSE)) return fail(0x04, 0x44, 0x50, now);
  busy_for(uint64_t(flash_ms_) * NS_PER_MS, Then::FLASH_DONE, now);
}

void Drive::erase_data(uint64_t now) {
  if (received_bytes_ < ERASE_LENGTH || std::memcmp(&xfer_[28], ERASE_CODE, 7) != 0)
    return fail(0x05, 0x26, 0x00, now);
  xfer_.clear();
  erased_ = true;
  busy_for(ERASE_NS, Then::COMPLETE, now);
}

void Drive::cmd_read_buffer(uint64_t now) {
  if ((cdb_[1] & 0x1F) != 1 || cdb_[2] != 1) return fail(0x05, 0x24, 0x00, now);
  uint32_t offset = be24(cdb_ + 3), length = be24(cdb_ + 6);
  if (uint64_t(offset) + length > CAPACITY - 32) return fail(0x05, 0x24, 0x00, now);
  std::vector<uint8_t> d(length);
  for (uint32_t i = 0; i < length; ++i) d[i] = view_byte(offset + i);
  if (session_data_ && has_fault(F_READBACK)) {
    for (Fault& f : faults_) {
      if (f.kind != F_READBACK) continue;
      uint32_t a = f.number - 32;
      if (a < offset || a >= offset + length) continue;
      ++f.seen;
      if (f.seen <= f.skip || (f.times && f.fired >= f.times)) continue;
      ++f.fired;
      d[a - offset] ^= 0xFF;
    }
  }
  reply(std::move(d), now);
}

void Drive::cmd_program_change(uint64_t now) {
  uint32_t length = uint32_t(cdb_[7]) << 8 | cdb_[8];
  if (length != 28) return fail(0x05, 0x24, 0x00, now);
  expect(28, now);
}

void Drive::program_change_data(uint64_t now) {
  xfer_.clear();
  uint32_t direction = loader_mode_ ? 2 : 1;
  if (fault(F_PC_REFUSE, direction)) return fail(0x05, 0x26, 0x00, now);
  if (fault(F_PC_ERROR, direction)) {
    pending_key_ = 0x05, pending_asc_ = 0x26, pending_ascq_ = 0x00;
    pending_restart_ = true;
    return busy_for(CHANGE_NS, Then::FAIL_PENDING, now);
  }
  if (!fault(F_PC_IGNORE, direction)) on_ack_ = OnAck::RESTART;
  busy_for(CHANGE_NS, Then::COMPLETE, now);
}

void Drive::cmd_prepare(uint64_t now) {
  if (std::memcmp(cdb_ + 2, PREPARE_PARAMETER, 5) != 0) return fail(0x05, 0x24, 0x00, now);
  prepared_ = true;
  complete(now);
}

// ---- Flash and restart ------------------------------------------------------------------

bool Drive::flash_result() {
  ++flash_writes_;
  writes_ = writes_ == 0xFFFF ? 1 : static_cast<uint16_t>(std::min(writes_ + 1, 0xFFFE));
  if (fault(F_FLASH_FAIL)) return false;
  firmware_.assign(received_.begin(), received_.begin() + received_end_);
  erased_ = false;
  flashed_ = true;
  return true;
}

void Drive::restart(uint64_t now) {
  if (!loader_mode_) {
    loader_mode_ = true;
    enter_loader_session();
  } else if (!erased_) {
    // With its flash erased the drive has nothing else to run and stays in its loader.
    loader_mode_ = false;
    if (flashed_) {
      flashed_ = false;
      if (firmware_.size() >= 28) revision_.assign(firmware_.begin() + 24, firmware_.begin() + 28);
      if (model_->code == 0x8D || model_->code == 0x8E) {
        if (firmware_.size() > 0x1FFFC && firmware_[0] == 0xFF && firmware_[0x1FFFC] == 0x8E)
          fw_code_ = 0x8E;
        else if (firmware_.size() > 198 && firmware_[0] != 0xFF && firmware_[198] == 0x8D)
          fw_code_ = 0x8D;
      }
      uint32_t at = soft_id_address_for(fw_code_) + 32;
      bool capable = model_->soft_id;
      // The BN44K2 firmware marks its SOFT ID support in its diag table.
      if (capable && (model_->code == 0x19 || model_->code == 0x1A))
        capable = firmware_.size() > 143 && firmware_[143] == 3;
      if (capable && firmware_.size() > at) {
        uint8_t b = firmware_[at];
        if (b == 0xFF || b == 0xFC || b == 0x3F || b == 0x3C) {
          soft_id_ = b;
          if (b == 0x3F) device_ = 0;
          if (b == 0x3C) device_ = 1;
          if (b == 0xFF) device_ = csel_position_;
          if (b == 0xFC) device_ = 1 - csel_position_;
        }
      }
    }
  }
  attention_ = has_fault(F_ATTENTION);
  busy_for(RESTART_NS, Then::RESTART_DONE, now);
}

void Drive::enter_loader_session() {
  received_.assign(CAPACITY, 0xFF);
  received_end_ = 0;
  session_data_ = false;
  flashed_ = false;
  prepared_ = false;
}

uint8_t Drive::flash_byte(uint32_t a) const {
  if (a == COUNTER_ADDRESS) return static_cast<uint8_t>(writes_);
  if (a == COUNTER_ADDRESS + 1) return static_cast<uint8_t>(writes_ >> 8);
  if (erased_) return 0xFF;
  if (a == soft_id_address_for(fw_code_)) return soft_id_;
  if (!firmware_.empty()) return a + 32 < firmware_.size() ? firmware_[a + 32] : 0xFF;
  return static_cast<uint8_t>(a * 31 + (a >> 8) * 7 + model_->code);  // factory code
}

uint8_t Drive::view_byte(uint32_t a) const {
  if (!session_data_) return flash_byte(a);
  return received_[a + 32];
}

// ---- Bus --------------------------------------------------------------------------------

bool Bus::drive_selected(int channel) const {
  return drive_ && channel == channel_ && ((device_reg_[channel] >> 4) & 1) == drive_->device();
}

uint8_t Bus::absent_read(int channel, int reg) const {
  bool beside = drive_ && channel == channel_;
  switch (empty_) {
    case Empty::LATCH:
      if (!beside) return 0xFF;
      return reg == REG_DEVICE ? device_reg_[channel] : 0x00;
    case Empty::FLOAT:
      return 0xFF;
    case Empty::E0:
      return reg == REG_DEVICE ? 0xE0 : 0x00;
    case Empty::ZERO:
      return 0x00;
  }
  return 0xFF;
}

uint8_t Bus::read(int channel, int reg, uint64_t now) {
  if (drive_selected(channel)) return drive_->read(reg, now);
  return absent_read(channel, reg);
}

void Bus::write(int channel, int reg, uint8_t value, uint64_t now) {
  if (reg == REG_DEVICE) device_reg_[channel] = value;
  if (!drive_ || channel != channel_) return;
  // Both devices latch the task file; only the selected one takes a command.
  if (reg == REG_STATUS_COMMAND && !drive_selected(channel)) return;
  drive_->write(reg, value, now);
}

uint16_t Bus::read_data(int channel, uint64_t now) {
  if (drive_selected(channel)) return drive_->read_data(now);
  uint8_t v = absent_read(channel, REG_DATA);
  return static_cast<uint16_t>(v << 8 | v);
}

void Bus::write_data(int channel, uint16_t value, uint64_t now) {
  if (drive_selected(channel)) drive_->write_data(value, now);
}

}  // namespace sim
