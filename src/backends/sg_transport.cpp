// SG_IO on a character (sg) or block (sr) node. The node is opened non-blocking, so that a
// drive without a disc can be opened at all.
#include "backends/sg_transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#if defined(__linux__)
#include <linux/fs.h>
#include <scsi/sg.h>
#endif

namespace {

#if defined(__linux__)
class LinuxSgTransport : public SgTransport {
 public:
  LinuxSgTransport(int fd, bool block) : fd_(fd), block_(block) {}
  ~LinuxSgTransport() override { close(fd_); }

  SgResult execute(const uint8_t* cdb, uint8_t cdb_length, SgDirection direction, uint8_t* data,
                   uint32_t length, uint32_t timeout_ms) override {
    SgResult result;
    uint8_t command[16] = {};
    std::memcpy(command, cdb, cdb_length > 16 ? 16 : cdb_length);
    sg_io_hdr_t io;
    std::memset(&io, 0, sizeof io);
    io.interface_id = 'S';
    io.cmdp = command;
    io.cmd_len = cdb_length > 16 ? 16 : cdb_length;
    io.sbp = result.sense;
    io.mx_sb_len = sizeof result.sense;
    io.dxferp = length > 0 ? data : nullptr;
    io.dxfer_len = direction == SgDirection::kNone ? 0 : length;
    io.dxfer_direction = direction == SgDirection::kIn    ? SG_DXFER_FROM_DEV
                         : direction == SgDirection::kOut ? SG_DXFER_TO_DEV
                                                          : SG_DXFER_NONE;
    if (io.dxfer_len == 0) io.dxfer_direction = SG_DXFER_NONE;
    io.timeout = timeout_ms;
    int rc;
    do {
      rc = ioctl(fd_, SG_IO, &io);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      result.issued = false;
      result.error = std::string("SG_IO: ") + std::strerror(errno);
      return result;
    }
    result.sense_length = io.sb_len_wr;
    int resid = io.resid < 0 ? 0 : io.resid;
    result.transferred = static_cast<uint32_t>(resid) >= io.dxfer_len
                             ? 0
                             : io.dxfer_len - static_cast<uint32_t>(resid);
    // A CHECK CONDITION arrives as driver status "sense"; anything else at host or driver
    // level means the command never completed on the drive.
    if (io.host_status != 0) {
      result.error = io.host_status == 3 ? "the command's time limit ran out"
                                         : "host adapter error " + std::to_string(io.host_status);
      return result;
    }
    if ((io.driver_status & 0x0F) != 0 && (io.driver_status & 0x0F) != 0x08) {
      result.error = "driver error " + std::to_string(io.driver_status);
      return result;
    }
    result.delivered = true;
    result.status = static_cast<uint8_t>(io.status & 0xFE);
    if (result.status == 0 && io.masked_status == 0 && result.sense_length > 0 &&
        (io.driver_status & 0x08) != 0)
      result.status = 0x02;
    return result;
  }

  void pause_ms(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // BLKSECTGET: bytes on an sg node, 512-byte sectors on a block node.
  uint32_t max_transfer_bytes() override {
    int value = 0;
    if (ioctl(fd_, BLKSECTGET, &value) != 0 || value <= 0) return 0;
    uint64_t bytes = block_ ? static_cast<uint64_t>(value) * 512 : static_cast<uint64_t>(value);
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
  }

 private:
  int fd_;
  bool block_;
};
#endif

}  // namespace

std::unique_ptr<SgTransport> sg_transport_open(const std::string& device, std::string* error) {
#if defined(__linux__)
  // An sg node is opened exclusively: no other program's sg open runs beside the update, and
  // unlike an sr open it sends the drive nothing.
  struct stat named;
  const bool sg_node = stat(device.c_str(), &named) == 0 && S_ISCHR(named.st_mode);
  int fd = open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | (sg_node ? O_EXCL : 0));
  if (fd < 0) {
    *error = "cannot open " + device + ": " + std::strerror(errno);
    if (sg_node && errno == EBUSY) *error += " (another program has it open)";
    return nullptr;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !(S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))) {
    close(fd);
    *error = device + " is not a device node (give a /dev/sg* or /dev/sr* node)";
    return nullptr;
  }
  if (S_ISCHR(info.st_mode)) {
    int version = 0;
    if (ioctl(fd, SG_GET_VERSION_NUM, &version) != 0 || version < 30000) {
      close(fd);
      *error = device + " does not take SCSI pass-through commands (give a /dev/sg* node)";
      return nullptr;
    }
  }
  return std::make_unique<LinuxSgTransport>(fd, S_ISBLK(info.st_mode));
#else
  *error = "the SCSI pass-through is available only on Linux";
  (void)device;
  return nullptr;
#endif
}
