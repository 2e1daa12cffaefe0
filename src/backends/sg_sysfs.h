// What the kernel's sysfs and mount table say about a SCSI pass-through node: the sg node of
// an sr block device and back, the device type and identity, the host adapter's driver, the
// largest transfer the queue carries, the block device's media-event polling, and where the
// block device is mounted. Every function takes the sysfs root ("/sys" on a live system) so
// that tests run on a tree of their own. Names are kernel names without "/dev/" ("sg1", "sr0").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* SYSFS_ROOT = "/sys";
constexpr const char* MOUNTINFO_PATH = "/proc/self/mountinfo";

// The facts of one sg node; a field the tree does not hold stays empty, -1 or 0.
struct SysfsScsiNode {
  std::string sg;        // "sg1"
  std::string block;     // the block device of the same SCSI device ("sr0"), empty when none
  int device_type = -1;  // SCSI peripheral device type (5: CD/DVD)
  std::string vendor, model, revision;  // as the kernel holds them, trailing blanks removed
  std::string host;  // the host adapter's driver: "ata_piix", "ahci", "usb-storage", "uas", ...
  uint32_t max_hw_sectors_kb = 0;  // the queue's limits in KB (of the block device)
  uint32_t max_sectors_kb = 0;
};

// The sg nodes the kernel knows, in number order ("sg0", "sg1", ..., "sg10").
std::vector<std::string> sysfs_sg_names(const std::string& sysfs_root);
// Everything below for one sg node; false when the tree has no such node.
bool sysfs_scsi_node(const std::string& sysfs_root, const std::string& sg, SysfsScsiNode* node);

// The kernel name of a device node by its number (/sys/dev/char or /sys/dev/block); empty
// when unknown.
std::string sysfs_name_of_dev(const std::string& sysfs_root, bool block, unsigned major,
                              unsigned minor);
// The sg node of a block device's SCSI device and the block device of an sg node; empty when
// there is none.
std::string sysfs_sg_of_block(const std::string& sysfs_root, const std::string& block);
std::string sysfs_block_of_sg(const std::string& sysfs_root, const std::string& sg);
// The SCSI peripheral device type of an sg node, -1 when unknown.
int sysfs_device_type(const std::string& sysfs_root, const std::string& sg);
// The driver of the host adapter an sg node hangs on (its scsi_host proc_name), empty when
// unknown.
std::string sysfs_host_name(const std::string& sysfs_root, const std::string& sg);
// The longest single transfer, in bytes, the block device's queue carries: max_hw_sectors_kb
// (what SG_IO is held to), and no more than max_segments pages; 0 when unknown.
uint32_t sysfs_max_transfer_bytes(const std::string& sysfs_root, const std::string& block);

// The block device's number as "major:minor" (its sysfs dev file), empty when unknown.
std::string sysfs_dev_number(const std::string& sysfs_root, const std::string& block);
// The first mount point of a block device in a mountinfo file, by its number ("11:0") or by
// its node ("/dev/sr0") as the mount's source; empty when it is not mounted. Escapes of the
// file (\040 for a blank) are undone.
std::string mount_point_of(const std::string& mountinfo_path, const std::string& dev_number,
                           const std::string& block);

// The block device's events_poll_msecs (-1: the kernel's default, 0: no polling). The read
// gives false when the file is absent or unreadable, the write when it cannot be written.
bool sysfs_read_events_poll(const std::string& sysfs_root, const std::string& block, long* value);
bool sysfs_write_events_poll(const std::string& sysfs_root, const std::string& block, long value);
