// A sysfs tree in a temporary directory, laid out as the kernel lays out /sys: devices under
// their host, class and block directories as symbolic links into it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

// Builds a throwaway directory tree that tests can read in place of /sys. SetUp makes a fresh
// directory and keeps its path in root; write, read and link put root in front of the path they
// are given, so a test spells paths with a leading slash as on a real system. add_device combines
// write and link to lay out one SCSI device with its class, char and block entries, and TearDown
// removes the whole tree.
class FakeSysfs : public ::testing::Test {
 protected:
  std::string root;

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so this must be a writable array and not a pointer to
    // a literal.
    char dir[] = "/tmp/fwdl-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root = dir;
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    std::ofstream(root + path) << text;
  }
  // Gives the first line without its newline, or an empty string when the file does not exist.
  std::string read(const std::string& path) {
    std::ifstream in(root + path);
    std::string line;
    std::getline(in, line);
    return line;
  }
  // The target is stored as given, without root, so it has to be relative to the link's own
  // directory to stay inside the tree.
  void link(const std::string& target, const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    std::filesystem::create_symlink(target, root + path);
  }

  // One SCSI device H:0:0:0 on host H (driver proc_name) with sg<sg> and, when block is not
  // empty, its block device with the queue limits given.
  void add_device(int host, const std::string& proc_name, int type, const std::string& sg,
                  const std::string& block, int hw_kb = 0, int segments = 0,
                  const std::string& sg_dev = "", const std::string& block_dev = "") {
    // Without sg_dev the number comes from the name: "sg1" gives "21:1". Block names work the same
    // way below, "sr0" giving "11:0".
    const std::string sg_number = sg_dev.empty() ? "21:" + sg.substr(2) : sg_dev;
    const std::string block_number = !block_dev.empty() ? block_dev
                                     : block.size() > 2 ? "11:" + block.substr(2)
                                                        : "";
    std::string address = std::to_string(host) + ":0:0:0";
    std::string dev = "/devices/pci0000:00/host" + std::to_string(host) + "/target" +
                      std::to_string(host) + ":0:0/" + address;
    write(dev + "/type", std::to_string(type) + "\n");
    write(dev + "/vendor", "QEMU    \n");
    write(dev + "/model", "QEMU DVD-ROM    \n");
    write(dev + "/rev", "2.5+\n");
    write(dev + "/scsi_generic/" + sg + "/dev", sg_number + "\n");
    link("../.." + dev + "/scsi_generic/" + sg, "/class/scsi_generic/" + sg);
    // Three levels up from scsi_generic/sgN is the target directory, where the device's own
    // H:0:0:0 directory lies.
    link("../../../" + address, dev + "/scsi_generic/" + sg + "/device");
    link("../.." + dev + "/scsi_generic/" + sg, "/dev/char/" + sg_number);
    write("/class/scsi_host/host" + std::to_string(host) + "/proc_name", proc_name + "\n");
    if (block.empty()) return;
    std::string b = dev + "/block/" + block;
    write(b + "/dev", block_number + "\n");
    write(b + "/events_poll_msecs", "-1\n");
    if (hw_kb) write(b + "/queue/max_hw_sectors_kb", std::to_string(hw_kb) + "\n");
    // The current limit is the hardware limit capped at 1280: 2048 gives 1280, 512 stays 512. A
    // limit of 0 leaves its files out.
    if (hw_kb) write(b + "/queue/max_sectors_kb", std::to_string(hw_kb < 1280 ? hw_kb : 1280));
    if (segments) write(b + "/queue/max_segments", std::to_string(segments) + "\n");
    link(".." + b, "/block/" + block);
    link("../../../" + address, b + "/device");
    link("../.." + b, "/dev/block/" + block_number);
  }
};
