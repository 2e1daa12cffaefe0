// Steps 1 to 3 against the simulated drive: found, identified, switched to its loader.
#include <gtest/gtest.h>

#include "unit/sim/core_rig.h"

namespace {

// Runs the opening steps of an update in order and checks the shared DriveIdentity record along
// with the result on screen. SetUp describes a QV-6210 image, and each test then starts the drive
// it needs. step_check_vendor has to come before the program change, since the download_mode it
// records tells whether the drive is already in its loader.
class SimulatedDrive : public testing::Test {
 protected:
  void SetUp() override {
    AtaPorts = {0x170, 0x370, 0xE0};
    ExpectedIdentity.length = 28;
    goto_xy(32, 14);
    ImageInfo.hex_id = 0x80;
    std::memcpy(ImageInfo.header, "VANTOREX QV6210 DOWNLOAD1.00", 28);
  }

  void start(const char* setup) { rig.start(setup); }

  rig::Rig rig;
};

TEST_F(SimulatedDrive, StepsOneToThreeReachTheLoader) {
  start("QV-6210,loaderrev=1.00");
  ASSERT_EQ(step_set_device(8, 8, 32, 8), 0);
  ASSERT_EQ(step_check_vendor(8, 10, 32, 10), 0);
  EXPECT_EQ(DriveIdentity.family_code, 0x80);
  EXPECT_EQ(DriveIdentity.download_mode, 0);
  // The 25 characters are the opening quote and the 24 of vendor and product, so the revision is
  // left out of the comparison.
  EXPECT_EQ(rig::row(11).substr(11, 25), "\"VANTOREXDVD-ROM QV-6210G");
  ASSERT_EQ(step_program_change(8, 12, 32, 12), 0);
  ASSERT_EQ(step_confirm_download_mode(8, 12, 32, 12), 0);
  EXPECT_EQ(DriveIdentity.download_mode, 1);
  EXPECT_EQ(std::string(DriveIdentity.identity_text, 24), "VANTOREX QV6210 DOWNLOAD");
  EXPECT_EQ(rig::result(12), "OK");
}

TEST_F(SimulatedDrive, DriveInItsLoaderIsSkippedInStepThree) {
  start("QV-6210,loader,loaderrev=1.00");
  ASSERT_EQ(step_check_vendor(8, 10, 32, 10), 0);
  EXPECT_EQ(DriveIdentity.download_mode, 1);
  ASSERT_EQ(step_program_change(8, 12, 32, 12), 0);
  ASSERT_EQ(step_confirm_download_mode(8, 12, 32, 12), 0);
  EXPECT_EQ(rig::result(12), "Skipped");
}

TEST_F(SimulatedDrive, EscEndsAWaitOnADriveThatStaysBusy) {
  start("QV-6210,fault=busy");
  rig::press_keys("ESC@5");
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 255);
  EXPECT_EQ(rig::result(10), "NG");
}

}  // namespace
