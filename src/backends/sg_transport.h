// The seam to the kernel's SCSI pass-through: one command at a time, with its data, its
// SCSI status and its sense. The Linux SG_IO transport and the tests' fake implement it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

enum class SgDirection { kNone, kIn, kOut };

struct SgResult {
  // False when the command reached no SCSI status (refused by the kernel, a host or driver
  // error, its time limit ran out); error then says why.
  bool delivered = false;
  // False when the kernel refused the command before issuing it (the ioctl failed): nothing
  // of it reached the drive.
  bool issued = true;
  uint8_t status = 0;        // SCSI status: 0x00 GOOD, 0x02 CHECK CONDITION
  uint32_t transferred = 0;  // as the kernel counts it; may overstate what the drive sent
  uint8_t sense[64] = {};
  uint32_t sense_length = 0;  // bytes of sense the kernel returned
  std::string error;
};

class SgTransport {
 public:
  virtual ~SgTransport() = default;
  // Runs one command. For kIn, data has room for length bytes; for kOut it holds them.
  virtual SgResult execute(const uint8_t* cdb, uint8_t cdb_length, SgDirection direction,
                           uint8_t* data, uint32_t length, uint32_t timeout_ms) = 0;
  // A pause between the polls that follow a drive's flash write (real time here).
  virtual void pause_ms(uint32_t ms) = 0;
  // The longest transfer the node carries, as the kernel tells it (bytes); 0 when unknown.
  virtual uint32_t max_transfer_bytes() { return 0; }
};

// Opens a /dev/sg* or /dev/sr* node for SG_IO. Null with a message when it cannot.
std::unique_ptr<SgTransport> sg_transport_open(const std::string& device, std::string* error);
