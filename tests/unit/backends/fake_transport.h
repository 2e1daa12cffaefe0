// A pass-through that answers from a script, for the adapter's tests. It runs on the
// adapter's background thread; a held command waits on a gate until the test lets it go.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "backends/sg_transport.h"

struct FakeReply {
  uint8_t status = 0;            // SCSI status
  std::vector<uint8_t> data_in;  // copied into the host's buffer
  int32_t transferred = -1;      // -1: data_in's size (0 imitates libata's residual of 0)
  std::vector<uint8_t> sense;
  bool delivered = true;
  bool issued = true;  // false: the kernel refused it before issuing (EINVAL)
  bool hold = false;   // wait for release() before answering
};

struct FakeCall {
  std::vector<uint8_t> cdb;
  SgDirection direction;
  uint32_t length;
  std::vector<uint8_t> data_out;
  uint32_t timeout_ms;
};

class FakeTransport : public SgTransport {
 public:
  std::deque<FakeReply> replies;  // the default reply is GOOD with no data
  int pauses = 0;

  SgResult execute(const uint8_t* cdb, uint8_t cdb_length, SgDirection direction, uint8_t* data,
                   uint32_t length, uint32_t timeout_ms) override {
    FakeReply reply;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      FakeCall call{std::vector<uint8_t>(cdb, cdb + cdb_length), direction, length, {}, timeout_ms};
      if (direction == SgDirection::kOut) call.data_out.assign(data, data + length);
      calls_.push_back(call);
      if (!replies.empty()) {
        reply = replies.front();
        replies.pop_front();
      }
      if (reply.hold) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        released_ = false;
        held_ = false;
      }
    }
    SgResult result;
    result.delivered = reply.delivered;
    result.issued = reply.issued;
    if (!reply.delivered)
      result.error = reply.issued ? "SG_IO: Input/output error" : "SG_IO: Invalid argument";
    result.status = reply.status;
    if (direction == SgDirection::kIn) {
      uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(reply.data_in.size()));
      if (n) std::memcpy(data, reply.data_in.data(), n);
      result.transferred = reply.transferred >= 0 ? static_cast<uint32_t>(reply.transferred) : n;
    }
    result.sense_length = static_cast<uint32_t>(reply.sense.size());
    if (!reply.sense.empty()) std::memcpy(result.sense, reply.sense.data(), reply.sense.size());
    return result;
  }
  void pause_ms(uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pauses;
  }

  // Waits until a held command has reached the transport.
  void wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<FakeCall> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<FakeCall> calls_;
};

inline std::vector<uint8_t> fixed_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}
