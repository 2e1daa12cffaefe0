// Starting the pass-through on a fake sysfs tree and mount table: which node is opened, the
// mounted disc refused, the media polling stopped for the run and put back on every way out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backends/backend.h"
#include "backends/backends.h"
#include "backends/sg_adapter.h"
#include "backends/sg_sysfs.h"
#include "platform/port_bus.h"
#include "unit/backends/fake_sysfs.h"
#include "unit/backends/fake_transport.h"

namespace {

std::string g_opened;        // the node the backend asked to open
uint8_t g_inquiry_type = 5;  // what the opened node's INQUIRY reports
uint32_t g_kernel_limit = 0;

class LimitedTransport : public FakeTransport {
 public:
  uint32_t max_transfer_bytes() override { return g_kernel_limit; }
};

std::unique_ptr<SgTransport> open_fake(const std::string& node, std::string*) {
  g_opened = node;
  auto t = std::make_unique<LimitedTransport>();
  FakeReply inquiry;
  inquiry.data_in.assign(36, 0);
  inquiry.data_in[0] = g_inquiry_type;
  inquiry.data_in[4] = 31;
  t->replies.push_back(inquiry);
  return t;
}

// A node of the given kind that exists on this machine, by its number.
bool find_node(bool block, std::string* path, std::string* number) {
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    struct stat info;
    if (stat(entry.path().c_str(), &info) != 0) continue;
    if (block ? !S_ISBLK(info.st_mode) : !S_ISCHR(info.st_mode)) continue;
    *path = entry.path();
    *number = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    return true;
  }
  return false;
}

class SgBackendOnSysfs : public FakeSysfs {
 protected:
  std::string char_node = "/dev/null", char_number = "1:3";

  void SetUp() override {
    FakeSysfs::SetUp();
    g_opened.clear();
    g_inquiry_type = 5;
    g_kernel_limit = 0;
    write("/mountinfo", "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    sg_backend_set_system_paths(root, root + "/mountinfo", open_fake);
  }
  void TearDown() override {
    sg_backend_stop();
    sg_backend_set_system_paths(SYSFS_ROOT, MOUNTINFO_PATH);
    FakeSysfs::TearDown();
  }
};

TEST_F(SgBackendOnSysfs, TheSgNodeRunsAndPollingIsStoppedUntilTheEnd) {
  add_device(2, "ata_piix", 5, "sg1", "sr0", 120, 0, char_number);
  std::string error;
  ASSERT_TRUE(sg_backend_start(char_node, &error)) << error;
  EXPECT_EQ(g_opened, char_node);
  EXPECT_EQ(read("/block/sr0/events_poll_msecs"), "0");
  ASSERT_NE(port_bus_backend(), nullptr);
  EXPECT_EQ(port_bus_max_transfer(), 120u * 1024);
  sg_backend_stop();
  EXPECT_EQ(read("/block/sr0/events_poll_msecs"), "-1");
  EXPECT_EQ(port_bus_backend(), nullptr);
}

TEST_F(SgBackendOnSysfs, TheTraceEndsAfterTheBackendWithItsOwnLines) {
  add_device(2, "ata_piix", 5, "sg1", "sr0", 128, 0, char_number);
  std::string error;
  ASSERT_TRUE(sg_backend_start(char_node, &error)) << error;
  FILE* out = tmpfile();
  backends_trace(out);
  backends_stop();  // the front end's order: the backend first, then the trace
  EXPECT_EQ(backends_untrace(), 0);
  EXPECT_EQ(port_bus_backend(), nullptr);
  std::rewind(out);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  EXPECT_NE(std::string(line).find("(the adapter's own: the device type check)"), std::string::npos)
      << line;
  std::fclose(out);
}

TEST_F(SgBackendOnSysfs, ABlockNodeIsDrivenThroughItsSgNode) {
  std::string block_node, block_number;
  if (!find_node(true, &block_node, &block_number)) GTEST_SKIP() << "no block node in /dev";
  add_device(2, "usb-storage", 5, "sg3", "sr0", 0, 0, "21:3", block_number);
  g_kernel_limit = 65536;  // no queue in sysfs: the kernel's own answer counts
  std::string error;
  ASSERT_TRUE(sg_backend_start(block_node, &error)) << error;
  EXPECT_EQ(g_opened, "/dev/sg3");
  EXPECT_EQ(port_bus_max_transfer(), 65536u);
}

TEST_F(SgBackendOnSysfs, RefusedBeforeAnyCommand) {
  std::string block_node, block_number;
  bool have_block = find_node(true, &block_node, &block_number);
  struct Case {
    const char* name;
    int type;
    bool block;         // name the block node
    bool with_sg;       // the block device has an sg node
    const char* mount;  // mountinfo line, or null
    const char* words;
  } cases[] = {
      {"MountedByNumber", 5, false, true, "41 30 11:0 / /media/cd\\040rom ro - iso9660 x ro\n",
       "is mounted on /media/cd rom; unmount it first"},
      {"MountedBySource", 5, false, true, "41 30 0:44 / /mnt ro - udf /dev/sr0 ro\n",
       "(block device /dev/sr0) is mounted on /mnt"},
      {"ADisk", 0, false, true, nullptr, "SCSI device of type 00h, not a CD/DVD device"},
      {"BlockWithoutSg", 5, true, false, nullptr, "has no SCSI generic node (load the sg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.block && !have_block) continue;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    add_device(2, "ahci", c.type, "sg1", "sr0", 128, 0, char_number, c.block ? block_number : "");
    if (!c.with_sg) std::filesystem::remove_all(root + "/block/sr0/device/scsi_generic");
    write("/mountinfo",
          std::string("30 1 8:1 / / rw - ext4 /dev/sda1 rw\n") + (c.mount ? c.mount : ""));
    g_opened.clear();
    std::string error;
    EXPECT_FALSE(sg_backend_start(c.block ? block_node : char_node, &error));
    EXPECT_NE(error.find(c.words), std::string::npos) << error;
    EXPECT_EQ(g_opened, "");  // nothing opened, so nothing sent
    EXPECT_EQ(read("/block/sr0/events_poll_msecs"), "-1");
  }
}

TEST_F(SgBackendOnSysfs, PollingIsPutBackWhenTheDeviceCheckRefuses) {
  add_device(2, "ata_piix", 5, "sg1", "sr0", 128, 0, char_number);
  g_inquiry_type = 0;  // sysfs said CD/DVD, the device itself says disk
  std::string error;
  EXPECT_FALSE(sg_backend_start(char_node, &error));
  EXPECT_NE(error.find("is a disk"), std::string::npos) << error;
  EXPECT_EQ(read("/block/sr0/events_poll_msecs"), "-1");
  EXPECT_EQ(port_bus_backend(), nullptr);
}

}  // namespace
