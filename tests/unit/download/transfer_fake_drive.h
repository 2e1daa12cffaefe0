// A scripted ATAPI drive at the register level, for the tests of the download steps: it
// runs the packet protocol on the port bus, keeps what WRITE BUFFER sent, answers READ
// BUFFER, INQUIRY and REQUEST SENSE, and misbehaves on request.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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

// One received packet with the bytes the host sent for it. The data arrives after the entry is in
// the log, so data_out of the newest entry keeps growing during the data phase.
struct FakeCommand {
  uint8_t packet[12];
  std::vector<uint8_t> data_out;
  // Three bytes, high byte first: 01 FF DD gives 1FFDDh.
  uint32_t offset() const { return packet[3] << 16 | packet[4] << 8 | packet[5]; }
  uint32_t length() const { return packet[6] << 16 | packet[7] << 8 | packet[8]; }
};

// A state machine driven by port accesses alone. Writing 0xA0 to the command register opens
// PACKET, the twelfth packet byte runs start_command(), and data then moves in blocks until
// complete() is reached. Reading the main status register in COMPLETE ends the command. Each
// access advances the virtual clock, so the caller's timeouts run without real waiting.
class FakeDrive : public PortBackend {
 public:
  // ---- What the test sets ----
  uint16_t base = 0x170;
  // The alternate status is read at control + 6, here 0x376.
  uint16_t control = 0x370;
  uint8_t position = 0xE0;          // device-select byte the drive answers on
  // A negative value leaves the position as it is. The move happens when the host reads the
  // closing status, and only if the command ended without error.
  int position_after_change = -1;   // where a program change moves it
  uint32_t block_bytes = 0xFFFE;    // largest data block
  // With -2, a command for 32768 bytes moves 32766. A result below 0 counts as 0, and the command
  // then completes without a data phase.
  int32_t length_delta = 0;         // long WRITE/READ BUFFER: the drive moves length + delta
  // The index counts from 0 and skips the two-byte read at 0x8E and the writes at offset 0x80,
  // since these do not pass through long_length().
  int32_t delta_command = -1;       // ... only in this command (index among 3B/3C), -1: all
  // Each of these reads takes about 10 ms of virtual time, so 300 of them make a flash write of
  // about 3 seconds.
  uint32_t flash_busy_polls = 300;  // status reads that show BSY while the flash is written
  bool flash_never_ends = false;
  bool flash_fails = false;            // the flash write ends with ERR, sense 04-D0-02
  bool busy_after_each_write = false;  // BSY after every WRITE BUFFER completion (0x41 test)
  uint8_t check_opcode = 0;            // CHECK CONDITION at the completion of this opcode
  uint8_t check_sense[3] = {0x05, 0x24, 0x00};
  std::vector<uint8_t> rom;           // WRITE BUFFER offset k is file byte k
  uint8_t counter[2] = {0xFF, 0xFF};  // flash write count at READ BUFFER 0x8E
  std::string identity = "VANTOREX QV6210 DOWNLOAD1.00";
  std::string identity_after_change = "VANTOREXDVD-ROM QV-6210G1.00";
  // Runs before the drive acts on the packet, so a setting changed here, such as length_delta,
  // already applies to this command.
  std::function<void(const FakeCommand&)> on_command;  // when a packet has arrived
  // Runs while the state is still the data phase, before the block is stored in rom.
  std::function<void()> on_block_end;                  // when a data block is through
  std::function<void()> on_select;                     // when a command begins
  std::function<void()> on_status;                     // at every status read

  // ---- What the test reads ----
  std::vector<FakeCommand> log;
  // Counted when a write begins, so one that fails or does not end is included.
  uint32_t flash_writes = 0;
  int packet_commands = 0;  // PACKET commands written, also to a position nobody answers on

  int count(uint8_t opcode) const {
    int n = 0;
    for (const auto& c : log) n += c.packet[0] == opcode;
    return n;
  }
  bool busy() const { return state_ == BUSY; }

  uint8_t in8(uint16_t port) override {
    clock_advance_ns(1000);
    // Nobody answers at this position: the status shows neither BSY nor DRQ, and the extra 0.1 ms
    // lets a polling caller reach its timeout in fewer reads.
    if (selected_ != position) {
      clock_advance_ns(100'000);
      return 0x00;
    }
    if (port == base + 7 || port == control + 6) {
      if (on_status) on_status();
      return read_status(port == base + 7);
    }
    if (port == base + 2) return reason_;
    if (port == base + 4) return byte_count_ & 0xFF;
    if (port == base + 5) return byte_count_ >> 8;
    if (port == base + 6) return selected_;
    return 0;
  }
  uint16_t in16(uint16_t port) override {
    clock_advance_ns(1000);
    if (port != base || selected_ != position || state_ != DATA_IN) return 0;
    uint16_t word = 0;
    for (int half = 0; half < 2; ++half) {
      // Bytes past the end of the data read as 0, which also fills the second half of the last
      // word of an odd block.
      uint8_t byte = in_pos_ < in_data_.size() ? in_data_[in_pos_] : 0;
      word |= byte << (8 * half);
      ++in_pos_;
    }
    // end_block() may open the next block and reload words_left_, so the counter must not be
    // touched after this call.
    if (--words_left_ == 0) end_block();
    return word;
  }
  void out8(uint16_t port, uint8_t value) override {
    clock_advance_ns(1000);
    if (port == base + 6) {
      selected_ = value;
      if (on_select) on_select();
    }
    // Counted before the position check, so that a command sent to the wrong position is seen too.
    if (port == base + 7 && value == 0xA0) ++packet_commands;
    if (selected_ != position) return;
    if (port == base + 7 && value == 0xA0) {
      state_ = PACKET;
      packet_.clear();
      // Interrupt reason 1 means that the drive expects a packet; 0 is data to the drive, 2 data
      // to the host and 3 the end of the command.
      reason_ = 1;
    }
  }
  void out16(uint16_t port, uint16_t value) override {
    clock_advance_ns(1000);
    if (port != base || selected_ != position) return;
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    if (state_ == PACKET) {
      packet_.push_back(bytes[0]);
      packet_.push_back(bytes[1]);
      if (packet_.size() == 12) start_command();
    } else if (state_ == DATA_OUT) {
      for (uint8_t b : bytes) {
        // An odd block is rounded up to whole words: 35 bytes arrive as 18 words, and the 36th
        // byte is padding that must not reach the log.
        if (block_taken_ < block_size_) log.back().data_out.push_back(b);
        ++block_taken_;
      }
      if (--words_left_ == 0) end_block();
    }
  }

 private:
  enum State { IDLE, PACKET, DATA_OUT, DATA_IN, BUSY, COMPLETE };
  State state_ = IDLE;
  uint8_t selected_ = 0;
  uint8_t reason_ = 3;
  uint16_t byte_count_ = 0;
  bool error_ = false;
  uint8_t sense_[3] = {0, 0, 0};
  std::vector<uint8_t> packet_;
  std::vector<uint8_t> in_data_;
  size_t in_pos_ = 0;
  uint32_t remaining_ = 0;  // bytes of the command still to move
  uint32_t block_size_ = 0, block_taken_ = 0, words_left_ = 0;
  uint32_t busy_left_ = 0;
  State after_busy_ = IDLE;
  bool busy_forever_ = false;
  // Separates two ways to start the flash write. With this flag the host first gets its closing
  // status and BSY comes afterwards; without it, complete() shows BSY first and the status
  // follows.
  bool flash_after_completion_ = false;
  bool move_after_completion_ = false;
  int long_commands_ = 0;

  // Reading the main register acknowledges a finished command, while the alternate register shows
  // the same value and leaves COMPLETE standing. In BUSY both count as a poll.
  uint8_t read_status(bool main_register) {
    switch (state_) {
      case PACKET:
      case DATA_OUT:
      case DATA_IN:
        clock_advance_ns(100'000);
        return 0x58;
      case BUSY:
        clock_advance_ns(10'000'000);
        // The read that uses up the last poll still returns BSY; the next state shows from the
        // following read on.
        if (!busy_forever_ && --busy_left_ == 0) state_ = after_busy_;
        return 0x80;
      case COMPLETE:
        if (main_register) {
          // Fixed before begin_flash() runs, because that may set error_ for the flash write,
          // which is a later event than the completion reported here.
          const uint8_t status = error_ ? 0x51 : 0x50;
          // Must come before begin_flash(), which replaces IDLE with BUSY.
          state_ = IDLE;
          if (move_after_completion_) {
            move_after_completion_ = false;
            if (!error_ && position_after_change >= 0) {
              position = static_cast<uint8_t>(position_after_change);
            }
            identity = identity_after_change;
          }
          if (flash_after_completion_) {
            flash_after_completion_ = false;
            begin_flash(IDLE);
          }
          return status;
        }
        return error_ ? 0x51 : 0x50;
      case IDLE:
        return error_ ? 0x51 : 0x50;
    }
    return 0x50;
  }

  // The error bit stays until the next command starts, and the sense bytes stay until REQUEST
  // SENSE fetches them. REQUEST SENSE itself does not clear the bit before its data is prepared.
  void fail(uint8_t key, uint8_t asc, uint8_t ascq) {
    error_ = true;
    sense_[0] = key;
    sense_[1] = asc;
    sense_[2] = ascq;
  }

  void begin_flash(State then) {
    ++flash_writes;
    // The error is set at the start but stays hidden behind BSY until the polls are used up.
    if (flash_fails) fail(0x04, 0xD0, 0x02);
    state_ = BUSY;
    busy_left_ = flash_busy_polls;
    busy_forever_ = flash_never_ends;
    after_busy_ = then;
  }

  void complete() {
    const FakeCommand& c = log.back();
    // Comes before the flash check, so a command made to fail here does not start a flash write.
    if (check_opcode == c.packet[0]) fail(check_sense[0], check_sense[1], check_sense[2]);
    reason_ = 3;
    byte_count_ = 0;
    // A WRITE BUFFER with 1 in byte 2 and a length other than 0 starts the flash write, and its
    // completion waits for the end of it. The 35-byte form at offset 0x80 is excepted.
    if (c.packet[0] == 0x3B && c.packet[2] == 1 && c.length() != 0 &&
        !(c.offset() == 0x80 && c.length() == 35) && !error_) {
      begin_flash(COMPLETE);
      return;
    }
    if (c.packet[0] == 0x3B && busy_after_each_write) {
      state_ = BUSY;
      busy_left_ = 200;
      busy_forever_ = false;
      after_busy_ = COMPLETE;
      return;
    }
    state_ = COMPLETE;
  }

  void start_block(State phase) {
    // With the default block size, 200000 bytes move as three blocks of 65534 and one of 3398. The
    // size is also reported in the 16-bit byte count, so block_bytes must not exceed 0xFFFF.
    block_size_ = remaining_ < block_bytes ? remaining_ : block_bytes;
    block_taken_ = 0;
    words_left_ = (block_size_ + 1) / 2;
    byte_count_ = static_cast<uint16_t>(block_size_);
    reason_ = phase == DATA_IN ? 2 : 0;
    state_ = phase;
  }

  void end_block() {
    const State phase = state_;
    if (on_block_end) on_block_end();
    remaining_ -= block_size_;
    // Needs block_size_ of the block just ended, so it has to run before start_block() sets the
    // next one.
    if (phase == DATA_OUT) store_block();
    if (remaining_ > 0) {
      start_block(phase);
    } else {
      complete();
    }
  }

  void store_block() {
    FakeCommand& c = log.back();
    if (c.packet[0] != 0x3B || c.offset() == 0x80) return;
    const uint32_t moved = static_cast<uint32_t>(c.data_out.size());
    // data_out already contains this block, so its size less the block gives the start. In a
    // command at offset 0, the second block of 65534 bytes ends at 131068 and begins at 65534.
    const uint32_t first = c.offset() + moved - block_size_;
    if (rom.size() < first + block_size_) rom.resize(first + block_size_, 0);
    for (uint32_t i = 0; i < block_size_; ++i) rom[first + i] = c.data_out[moved - block_size_ + i];
  }

  uint32_t long_length(const FakeCommand& c) {
    int64_t n = c.length();
    if (delta_command < 0 || delta_command == long_commands_) n += length_delta;
    ++long_commands_;
    return n < 0 ? 0 : static_cast<uint32_t>(n);
  }

  void start_command() {
    FakeCommand c;
    for (int i = 0; i < 12; ++i) c.packet[i] = packet_[i];
    // The log holds a copy. Data and completion work on log.back(), not on the local c.
    log.push_back(c);
    if (on_command) on_command(log.back());
    const uint8_t op = c.packet[0];
    if (op != 0x03) error_ = false;
    in_data_.clear();
    in_pos_ = 0;
    switch (op) {
      case 0x12: {
        in_data_.assign(96, 0x20);
        in_data_[0] = 0x05;
        // The 28 identity characters occupy bytes 8 to 35 of the INQUIRY data: vendor, product and
        // revision.
        for (size_t i = 0; i < 28 && i < identity.size(); ++i) in_data_[8 + i] = identity[i];
        remaining_ = 96;
        start_block(DATA_IN);
        return;
      }
      case 0x03:
        in_data_.assign(18, 0);
        in_data_[0] = 0x70;
        in_data_[2] = sense_[0];
        in_data_[12] = sense_[1];
        in_data_[13] = sense_[2];
        // Fetching the sense clears it, so a second REQUEST SENSE in a row reports zeros.
        sense_[0] = sense_[1] = sense_[2] = 0;
        error_ = false;
        remaining_ = 18;
        start_block(DATA_IN);
        return;
      case 0x3C:
        if (c.offset() == 0x8E && c.length() == 2) {
          in_data_ = {counter[0], counter[1]};
          remaining_ = 2;
        } else {
          remaining_ = long_length(c);
          for (uint32_t i = 0; i < remaining_; ++i) {
            // Reads are shifted by 32 against writes: READ BUFFER offset 110 returns file byte
            // 142.
            const size_t at = c.offset() + 32 + i;
            in_data_.push_back(at < rom.size() ? rom[at] : 0);
          }
        }
        if (remaining_ == 0) {
          complete();
          return;
        }
        start_block(DATA_IN);
        return;
      case 0x3B:
        // No data phase here, and complete() is bypassed: the status is offered at once and the
        // flash write starts when the host has read it.
        if (c.offset() == 0x80 && c.length() == 0) {
          state_ = COMPLETE;
          reason_ = 3;
          if (check_opcode == 0x3B)
            fail(check_sense[0], check_sense[1], check_sense[2]);
          else
            flash_after_completion_ = true;
          return;
        }
        remaining_ = c.offset() == 0x80 ? 36 : long_length(c);
        if (remaining_ == 0) {
          complete();
          return;
        }
        start_block(DATA_OUT);
        return;
      case 0xCC:
        remaining_ = 28;
        move_after_completion_ = true;
        start_block(DATA_OUT);
        return;
      default:
        complete();
        return;
    }
  }
};

// The globals the download steps read, set to a plain QV-6210 pass on the secondary
// master, with the drive above on the port bus and the screen drawn.
class DownloadTest : public ::testing::Test {
 protected:
  FakeDrive drive;
  std::vector<uint8_t> file;
  FILE* image_file = nullptr;

  void SetUp() override {
    // Assigning a new drive clears states, log and hooks but keeps the object's address, which is
    // what the port bus is given below.
    drive = FakeDrive();
    if (image_file) fclose(image_file);
    image_file = nullptr;
    screen_reset();
    keys_reset();
    clock_use_virtual(false);
    clock_use_virtual(true);  // program time starts at 0 again
    keys_set_time_limit(3000);
    reset_text_mode();
    AtaPorts = {0x170, 0x370, 0xE0};
    RunOptions = {};
    RunOptions.write_count_max = 10;
    ImageInfo = {};
    ExpectedIdentity = {};
    ExpectedIdentity.length = 28;
    DriveIdentity = {};
    DriveIdentity.family_code = 0x80;
    DriveIdentity.download_mode = 1;
    readback_mismatch = 0;
    flash_write_interrupted = 0;
    port_value = 0;
    block_.assign(IMAGE_BLOCK_SIZE, 0);
    ImageBuffer = {};
    ImageBuffer.data = block_.data();
    // The bus works on this object from here on; TearDown detaches it before the fixture and its
    // drive are destroyed.
    port_bus_attach(&drive);
  }
  void TearDown() override {
    port_bus_attach(nullptr);
    if (image_file) fclose(image_file);
  }

  // An image of this many bytes, read as the loader does it, with the first part in view.
  void use_image(uint32_t size, uint32_t seed = 1) {
    // The content depends only on size and seed, so a failing comparison can be repeated. The
    // loader text then replaces the first 28 bytes; the last four of the 32 header bytes remain
    // generated ones.
    file.resize(size);
    for (uint32_t i = 0; i < size; ++i) {
      seed = seed * 1103515245u + 12345u;
      file[i] = static_cast<uint8_t>(seed >> 16);
    }
    for (int i = 0; i < 28; ++i) file[i] = static_cast<uint8_t>("VANTOREX QV6210 DOWNLOAD1.00"[i]);
    for (int i = 0; i < 32; ++i) ImageInfo.header[i] = file[i];
    ImageBuffer.size = size;
    ImageBuffer.split = size > IMAGE_BLOCK_SIZE;
    if (ImageBuffer.split) RunOptions.split_send = 1;
    image_file = tmpfile();
    fwrite(file.data(), 1, size, image_file);
    // The write left the file position at the end, so reading would find nothing without this.
    fseek(image_file, 0, SEEK_SET);
    ImageBuffer.file = image_file;
    EXPECT_EQ(read_image(), 0);
  }

  // The drive already holds the image, as after a good transfer.
  void drive_holds_image() { drive.rom = file; }

  static std::string row(int r) { return screen_row_text(r); }
  static std::string at(int column, int r) {
    const std::string text = screen_row_text(r);
    // A row shorter than the column gives an empty text; substr would throw for a start beyond the
    // end.
    return column < static_cast<int>(text.size()) ? text.substr(column) : "";
  }

 private:
  // ImageBuffer.data points into this vector, so resizing it during a test would leave that
  // pointer dangling.
  std::vector<uint8_t> block_;
};
