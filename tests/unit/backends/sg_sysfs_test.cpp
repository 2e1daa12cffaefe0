// The sysfs lookups on a fake tree laid out as the kernel lays out /sys: devices under their
// host, class and block directories as symbolic links into it.
#include "backends/sg_sysfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "unit/backends/fake_sysfs.h"

namespace {

// sg10 stands beside sg1 so that a lookup matching by prefix would give a wrong name. The expected
// list reads the same in numeric and in alphabetical order, so it does not settle which of the two
// the function follows.
TEST_F(FakeSysfs, MapsBlockAndSgBothWaysAndByDeviceNumber) {
  add_device(0, "ahci", 0, "sg0", "");  // a disk without a block device in the tree
  add_device(2, "ata_piix", 5, "sg1", "sr0", 128, 168);
  add_device(3, "usb-storage", 5, "sg10", "sr1", 120, 2048);

  EXPECT_EQ(sysfs_sg_names(root), (std::vector<std::string>{"sg0", "sg1", "sg10"}));
  EXPECT_EQ(sysfs_sg_of_block(root, "sr0"), "sg1");
  EXPECT_EQ(sysfs_sg_of_block(root, "sr1"), "sg10");
  EXPECT_EQ(sysfs_block_of_sg(root, "sg1"), "sr0");
  EXPECT_EQ(sysfs_block_of_sg(root, "sg0"), "");
  // The flag picks the number space: true looks among block devices (11 is the SCSI CD-ROM major),
  // false among character devices (21 is the sg major).
  EXPECT_EQ(sysfs_name_of_dev(root, true, 11, 0), "sr0");
  EXPECT_EQ(sysfs_name_of_dev(root, false, 21, 10), "sg10");
  EXPECT_EQ(sysfs_name_of_dev(root, true, 8, 0), "");
  EXPECT_EQ(sysfs_dev_number(root, "sr1"), "11:1");
}

TEST_F(FakeSysfs, NodeFactsAndUnknowns) {
  add_device(0, "ahci", 0, "sg0", "");
  add_device(4, "virtio_scsi", 5, "sg2", "sr0", 32766, 0);

  SysfsScsiNode node;
  ASSERT_TRUE(sysfs_scsi_node(root, "sg2", &node));
  EXPECT_EQ(node.block, "sr0");
  EXPECT_EQ(node.device_type, 5);
  EXPECT_EQ(node.vendor, "QEMU");
  EXPECT_EQ(node.model, "QEMU DVD-ROM");
  EXPECT_EQ(node.revision, "2.5+");
  EXPECT_EQ(node.host, "virtio_scsi");
  EXPECT_EQ(node.max_hw_sectors_kb, 32766u);
  EXPECT_EQ(node.max_sectors_kb, 1280u);

  // The same struct is filled again on purpose: "sr0" or 32766 left over from sg2 would fail the
  // checks below, so the call has to clear what sg0 lacks.
  ASSERT_TRUE(sysfs_scsi_node(root, "sg0", &node));
  EXPECT_EQ(node.device_type, 0);
  EXPECT_EQ(node.host, "ahci");
  EXPECT_EQ(node.block, "");
  EXPECT_EQ(node.max_hw_sectors_kb, 0u);

  EXPECT_FALSE(sysfs_scsi_node(root, "sg7", &node));
  // Unknown is -1 because 0 is a real type, the disk's.
  EXPECT_EQ(sysfs_device_type(root, "sg7"), -1);
  EXPECT_EQ(sysfs_host_name(root, "sg7"), "");
}

TEST_F(FakeSysfs, NamesThatLeaveTheirDirectoryAreRefused) {
  add_device(2, "ata_piix", 5, "sg1", "sr0", 128);
  // This number really exists in the tree, so the empty answer at the end shows the name refused,
  // not a file missing.
  write("/block/secret/dev", "8:0\n");
  for (const char* name : {"../block/sr0", "sr0/..", "", "sr0/"}) {
    EXPECT_EQ(sysfs_sg_of_block(root, name), "") << name;
    EXPECT_EQ(sysfs_max_transfer_bytes(root, name), 0u) << name;
    long v = 0;
    EXPECT_FALSE(sysfs_read_events_poll(root, name, &v)) << name;
  }
  EXPECT_EQ(sysfs_dev_number(root, "../block/secret"), "");
}

TEST_F(FakeSysfs, MaxTransferIsTheHardwareLimitBoundBySegments) {
  // With 4096-byte pages, 16 segments hold 65,536 bytes, less than sr3's 1024 KB, so the segments
  // decide; sr1's 168 hold 688,128, more than its 128 KB, so the hardware limit does. A segment
  // count of 0 sets no bound.
  long page = sysconf(_SC_PAGESIZE);
  struct Case {
    const char* block;
    int hw_kb, segments;
    uint32_t bytes;
  } cases[] = {
      {"sr0", 120, 0, 120 * 1024},       // an EHCI bridge: no 128 KB image in one command
      {"sr1", 128, 168, 128 * 1024},     // libata
      {"sr2", 32766, 0, 32766u * 1024},  // virtio-scsi: the hardware limit, not max_sectors_kb
      {"sr3", 1024, 16, static_cast<uint32_t>(16 * page)},
      {"sr4", 0, 0, 0},  // no queue in the tree: unknown
  };
  int host = 0;
  for (const Case& c : cases) {
    add_device(host, "x", 5, "sg" + std::to_string(host), c.block, c.hw_kb, c.segments);
    ++host;
  }
  // Asked only once all five devices exist, so each lookup has to find its own among the others.
  for (const Case& c : cases)
    EXPECT_EQ(sysfs_max_transfer_bytes(root, c.block), c.bytes) << c.block;
}

TEST_F(FakeSysfs, EventsPollReadAndWrite) {
  add_device(2, "ata_piix", 5, "sg1", "sr0", 128);
  long value = 0;
  ASSERT_TRUE(sysfs_read_events_poll(root, "sr0", &value));
  EXPECT_EQ(value, -1);
  ASSERT_TRUE(sysfs_write_events_poll(root, "sr0", 0));
  ASSERT_TRUE(sysfs_read_events_poll(root, "sr0", &value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(sysfs_read_events_poll(root, "sr9", &value));
  EXPECT_FALSE(sysfs_write_events_poll(root, "sr9", 0));
}

TEST_F(FakeSysfs, MountPointByNumberOrSourceWithEscapes) {
  std::string info = root + "/mountinfo";
  // The temporary stream closes at the end of this statement, so the table is complete before the
  // first lookup. The escapes are octal: \040 is a space, \134 a backslash. The optional fields
  // before the lone dash vary in number, so the source has no fixed column.
  std::ofstream(info)
      << "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
         "30 22 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
         "41 30 11:0 / /media/cd\\040rom ro,relatime shared:20 - iso9660 /dev/sr0 ro\n"
         "42 30 0:50 / /mnt/by\\134name ro master:3 - udf /dev/sr1 ro\n"
         "short line\n";
  EXPECT_EQ(mount_point_of(info, "11:0", "sr0"), "/media/cd rom");
  EXPECT_EQ(mount_point_of(info, "11:0", ""), "/media/cd rom");
  EXPECT_EQ(mount_point_of(info, "11:1", "sr1"), "/mnt/by\\name");  // by its source alone
  EXPECT_EQ(mount_point_of(info, "11:2", "sr2"), "");
  EXPECT_EQ(mount_point_of(root + "/absent", "11:0", "sr0"), "");
}

}  // namespace
