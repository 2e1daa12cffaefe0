// The restart step against the simulated drive: the device selection that follows a new
// SOFT ID setting, the second INQUIRY attempt, the port text and the identity checks.
#include <string>

#include "unit/download/download_rig.h"

namespace {

// A QV-6530 in its loader that has just written firmware 1.10 with this SOFT ID byte: leaving
// the loader, it answers where that byte puts it.
void flash_new_firmware(Download& d, uint8_t soft_id, const char* version = "1.10") {
  std::vector<uint8_t> image =
      rig::image_bytes(4096, 1, (std::string("VANTOREX FH44K2 DOWNLOAD") + version).c_str());
  image[0xAF + 32] = soft_id;  // the SOFT ID byte of the 0x8D firmware
  d.rig.drive_flashes(image);
}

constexpr const char* NEW_IDENTITY = "VANTOREXDVD-ROM QV-6530 1.10";

TEST(DeviceId, FollowsTheDriveToItsNewPosition) {
  struct Case {
    const char* name;
    uint8_t option;
    uint8_t chosen;
    uint8_t old_value;
    uint8_t select_before;
    const char* drive;    // where it starts, and the device cable select gives CSEL+
    uint8_t drive_after;  // where the drive answers after its restart
    int inquiries;        // attempts, answered or not
    int result;
    uint8_t select_after;
    const char* port_text;
  };
  const Case cases[] = {
      {"no -P", 0, 0xFF, 0xFC, 0xE0, "slot=sm,csel=1", 0xE0, 1, 0, 0xE0, ""},
      {"+ from CSEL-", 1, 0xFF, 0xFC, 0xE0, "slot=sm,csel=1", 0xF0, 1, 0, 0xF0, "SLAVE"},
      {"- from CSEL+", 1, 0xFC, 0xFF, 0xF0, "slot=ss,csel=1", 0xE0, 1, 0, 0xE0, "MASTER"},
      {"M", 1, 0x3F, 0xFF, 0xF0, "slot=ss", 0xE0, 1, 0, 0xE0, "MASTER"},
      {"S", 1, 0x3C, 0x3F, 0xE0, "slot=sm", 0xF0, 1, 0, 0xF0, "SLAVE"},
      {"+ from MASTER ONLY", 1, 0xFF, 0x3F, 0xE0, "slot=sm,csel=1", 0xF0, 2, 0, 0xF0, "SLAVE"},
      {"+ from SLAVE ONLY", 1, 0xFF, 0x3C, 0xF0, "slot=ss,csel=0", 0xE0, 2, 0, 0xE0, "MASTER"},
      {"+ from CSEL+", 1, 0xFF, 0xFF, 0xE0, "slot=sm,csel=0", 0xE0, 1, 0, 0xE0, "MASTER"},
      {"+ from CSEL+, gone", 1, 0xFF, 0xFF, 0xE0, "slot=sm,csel=1", 0xF0, 1, 255, 0xE0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Download d;
    AtaPorts.device_select = c.select_before;
    d.start(std::string("QV-6530,loader,") + c.drive);
    // The byte the run sequence put into the image: the chosen one under -P, else the old one.
    flash_new_firmware(d, c.option ? c.chosen : c.old_value);
    RunOptions.soft_id_option = c.option;
    ImageInfo.soft_id_value = c.chosen;
    port_value = c.old_value;
    goto_xy(32, 18);
    EXPECT_EQ(step_set_device_id(8, 18, 32, 18), c.result);
    EXPECT_EQ(AtaPorts.device_select, c.select_after);
    EXPECT_EQ(d.rig.drive()->device(), c.drive_after == 0xF0 ? 1 : 0);
    EXPECT_EQ(d.rig.tap.packet_commands, 1 + c.inquiries);  // after the program change
    if (c.result == 0) {
      const std::string port =
          *c.port_text ? std::string("OK   Current Port = ") + c.port_text : std::string("OK");
      EXPECT_EQ(d.at(32, 18), port);
      EXPECT_EQ(d.at(11, 19), std::string("\"") + NEW_IDENTITY + "\"");
      EXPECT_EQ(screen_cell(11, 19).attribute, ATTR_WHITE);
    }
  }
}

TEST(DeviceId, InquiryCheckModeComparesTheNewIdentity) {
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "same" : "other");
    Download d;
    d.start("QV-6530,loader");
    flash_new_firmware(d, 0xFF);
    RunOptions.inquiry_check = 1;
    snprintf(ExpectedIdentity.text, sizeof ExpectedIdentity.text, "%s",
             same ? NEW_IDENTITY : "VANTOREXDVD-ROM QV-6530 1.20");
    goto_xy(32, 18);
    EXPECT_EQ(step_set_device_id(8, 18, 32, 18), same ? 0 : 255);
    EXPECT_EQ(d.at(32, 18), same ? "OK" : "NG");
    EXPECT_EQ(d.at(11, 19), std::string("\"") + NEW_IDENTITY + "\"");
    EXPECT_EQ(screen_cell(11, 19).attribute, same ? ATTR_WHITE : ATTR_RED);
  }
}

using DeviceIdTest = DownloadTest;

TEST_F(DeviceIdTest, TestModeFailsADriveStillInItsLoader) {
  start("QV-6530,loader,fault=pcignore:leave");
  RunOptions.test_mode = 1;
  goto_xy(32, 18);
  EXPECT_EQ(step_set_device_id(8, 18, 32, 18), 255);
  EXPECT_EQ(DriveIdentity.download_mode, 1);
}

// The error is shown, and the drive's new identity decides: one that switched all the same
// passes, one still in its loader fails with its identity in red.
TEST_F(DeviceIdTest, AFailedProgramChangeIsShownButNotFatal) {
  start("QV-6530,loader,fault=pcerror:leave");
  goto_xy(32, 18);
  EXPECT_EQ(step_set_device_id(8, 18, 32, 18), 0);
  EXPECT_EQ(at(32, 18), "OK");
  EXPECT_EQ(rig.tap.count(0x03), 1);
  EXPECT_NE(row(19).find("PARAMETER LIST\""), std::string::npos) << row(19);
}

TEST_F(DeviceIdTest, ARefusedProgramChangeLeavesTheDriveInItsLoaderAndFails) {
  start("QV-6530,loader,fault=pcrefuse:leave");
  goto_xy(32, 18);
  EXPECT_EQ(step_set_device_id(8, 18, 32, 18), 255);
  EXPECT_EQ(at(32, 18), "NG");
  EXPECT_EQ(at(11, 19), "\"VANTOREX FH44K2 DOWNLOAD1.00\"");
  EXPECT_EQ(screen_cell(11, 19).attribute, ATTR_RED);
}

TEST_F(DeviceIdTest, ControlBytesOfTheIdentityAreNotPassedOn) {
  start("QV-6530,loader");
  flash_new_firmware(*this, 0xFF, "\x1b[2J");
  goto_xy(32, 18);
  ASSERT_EQ(step_set_device_id(8, 18, 32, 18), 0);
  EXPECT_EQ(at(11, 19), "\"VANTOREXDVD-ROM QV-6530 ?[2J\"");
}

}  // namespace
