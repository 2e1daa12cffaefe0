// The records the download steps read, set to a plain QV-6210 pass on the secondary master,
// with the simulated drive in its loader behind the tap and the screen drawn. A test (or a
// row of a table, with a Download of its own) changes what it is about.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/sim/core_rig.h"

struct Download {
  Download() {
    keys_set_time_limit(3000);
    AtaPorts = {0x170, 0x370, 0xE0};
    RunOptions.write_count_max = 10;
    ExpectedIdentity.length = 28;
    DriveIdentity.family_code = 0x80;
    DriveIdentity.download_mode = 1;
    rig.start("QV-6210,loader,loaderrev=1.00");
  }

  // The drive of this --sim description instead.
  void start(const std::string& description) { rig.start(description); }

  // An image of this many bytes in ImageBuffer; a long one is split as the loading leaves
  // it, with the first part in the block.
  void use_image(uint32_t size, uint32_t seed = 1) { rig.use_file(rig::image_bytes(size, seed)); }

  // The drive holds the image already, as after a good transfer.
  void drive_holds_image() { rig.drive_holds(file); }

  static std::string row(int r) { return rig::row(r); }
  static std::string at(int column, int r) { return rig::at(column, r); }

  rig::Rig rig;
  std::vector<uint8_t>& file = rig.file;
};

class DownloadTest : public ::testing::Test, public Download {};
