// The restart step against the scripted drive: the device selection that follows a new
// SOFT ID setting, the second INQUIRY attempt, the port text and the identity checks.
#include <string>

#include "unit/download/transfer_fake_drive.h"

namespace {

using DeviceIdTest = DownloadTest;

constexpr const char* NEW_IDENTITY = "VANTOREXDVD-ROM QV-6210G1.10";

TEST_F(DeviceIdTest, FollowsTheDriveToItsNewPosition) {
  struct Case {
    const char* name;
    uint8_t option;
    uint8_t chosen;
    uint8_t old_value;
    uint8_t select_before;
    uint8_t drive_after;  // where the drive answers after its restart
    int inquiries;        // attempts, answered or not
    int result;
    uint8_t select_after;
    const char* port_text;
  };
  const Case cases[] = {
      {"no -P", 0, 0xFF, 0xFC, 0xE0, 0xE0, 1, 0, 0xE0, ""},
      {"+ from CSEL-", 1, 0xFF, 0xFC, 0xE0, 0xF0, 1, 0, 0xF0, "SLAVE"},
      {"- from CSEL+", 1, 0xFC, 0xFF, 0xF0, 0xE0, 1, 0, 0xE0, "MASTER"},
      {"M", 1, 0x3F, 0xFF, 0xF0, 0xE0, 1, 0, 0xE0, "MASTER"},
      {"S", 1, 0x3C, 0x3F, 0xE0, 0xF0, 1, 0, 0xF0, "SLAVE"},
      {"+ from MASTER ONLY", 1, 0xFF, 0x3F, 0xE0, 0xF0, 2, 0, 0xF0, "SLAVE"},
      {"+ from SLAVE ONLY", 1, 0xFF, 0x3C, 0xF0, 0xE0, 2, 0, 0xE0, "MASTER"},
      {"+ from CSEL+", 1, 0xFF, 0xFF, 0xE0, 0xE0, 1, 0, 0xE0, "MASTER"},
      {"+ from CSEL+, gone", 1, 0xFF, 0xFF, 0xE0, 0xF0, 1, 255, 0xE0, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    RunOptions.soft_id_option = c.option;
    ImageInfo.soft_id_value = c.chosen;
    port_value = c.old_value;
    AtaPorts.device_select = c.select_before;
    drive.position = c.select_before;
    drive.position_after_change = c.drive_after;
    drive.identity_after_change = NEW_IDENTITY;
    goto_xy(32, 18);
    EXPECT_EQ(step_set_device_id(8, 18, 32, 18), c.result) << c.name;
    EXPECT_EQ(AtaPorts.device_select, c.select_after) << c.name;
    EXPECT_EQ(drive.packet_commands, 1 + c.inquiries) << c.name;  // after the program change
    if (c.result == 0) {
      const std::string port =
          *c.port_text ? std::string("OK   Current Port = ") + c.port_text : std::string("OK");
      EXPECT_EQ(at(32, 18), port) << c.name;
      EXPECT_EQ(at(11, 19), std::string("\"") + NEW_IDENTITY + "\"") << c.name;
      EXPECT_EQ(screen_cell(11, 19).attribute, ATTR_WHITE);
    }
  }
}

TEST_F(DeviceIdTest, InquiryCheckModeComparesTheNewIdentity) {
  for (bool same : {true, false}) {
    SetUp();
    RunOptions.inquiry_check = 1;
    snprintf(ExpectedIdentity.text, sizeof ExpectedIdentity.text, "%s",
             same ? NEW_IDENTITY : "VANTOREXDVD-ROM QV-6210G1.20");
    drive.identity_after_change = NEW_IDENTITY;
    goto_xy(32, 18);
    EXPECT_EQ(step_set_device_id(8, 18, 32, 18), same ? 0 : 255);
    EXPECT_EQ(at(32, 18), same ? "OK" : "NG");
    EXPECT_EQ(at(11, 19), std::string("\"") + NEW_IDENTITY + "\"");
    EXPECT_EQ(screen_cell(11, 19).attribute, same ? ATTR_WHITE : ATTR_RED);
  }
}

TEST_F(DeviceIdTest, TestModeFailsADriveStillInItsLoader) {
  RunOptions.test_mode = 1;
  drive.identity_after_change = "VANTOREX QV6210 DOWNLOAD1.00";
  goto_xy(32, 18);
  EXPECT_EQ(step_set_device_id(8, 18, 32, 18), 255);
  EXPECT_EQ(DriveIdentity.download_mode, 1);
}

TEST_F(DeviceIdTest, AFailedProgramChangeIsShownButNotFatal) {
  drive.check_opcode = 0xCC;
  drive.check_sense[0] = 0x05;
  drive.check_sense[1] = 0x26;
  drive.check_sense[2] = 0x00;
  drive.identity_after_change = NEW_IDENTITY;
  goto_xy(32, 18);
  EXPECT_EQ(step_set_device_id(8, 18, 32, 18), 0);
  EXPECT_EQ(at(32, 18), "OK");
  EXPECT_EQ(drive.count(0x03), 1);
  EXPECT_NE(row(19).find("PARAMETER LIST\""), std::string::npos) << row(19);
}

TEST_F(DeviceIdTest, ControlBytesOfTheIdentityAreNotPassedOn) {
  drive.identity_after_change = std::string("VANTOREX\x1b[2JOM QV-6210G1.10");
  goto_xy(32, 18);
  ASSERT_EQ(step_set_device_id(8, 18, 32, 18), 0);
  EXPECT_EQ(at(11, 19).substr(0, 11), "\"VANTOREX?[");
}

}  // namespace
