// The serial number step 2 reads with the identity: IDENTIFY PACKET DEVICE on the task file,
// the unit serial number page where only packets pass, nothing where the drive gives none.
#include <gtest/gtest.h>

#include "unit/sim/core_rig.h"

namespace {

class DriveSerialTest : public testing::Test {
 protected:
  void SetUp() override {
    AtaPorts = {0x170, 0x370, 0xE0};
    ExpectedIdentity.length = 28;
    ImageInfo.hex_id = 0x80;
    std::memcpy(ImageInfo.header, "VANTOREX QV6210 DOWNLOAD1.00", 28);
  }
  // ATA commands other than PACKET the core wrote to the command register.
  int ata_commands(uint8_t command) const {
    int n = 0;
    for (const rig::Access& a : rig.tap.writes)
      n += !a.word && a.port == 0x177 && a.value == command;
    return n;
  }
  rig::Rig rig;
};

TEST_F(DriveSerialTest, EachPathReadsTheSerialNumberOrNone) {
  struct Case {
    const char* sim;
    const char* serial;  // empty: none
    int identify;        // IDENTIFY PACKET DEVICE commands written
    int serial_pages;    // INQUIRY commands with EVPD
  };
  const Case cases[] = {
      {"QV-6210", "QV-6210-0001", 1, 0},
      {"QV-6210,serial=  SN 42  ", "SN 42", 1, 0},  // the spaces around it are padding
      {"QV-6210,loader,loaderrev=1.00", "QV-6210-0001", 1, 0},
      {"QV-6210,fault=noserial", "", 1, 0},
      {"QV-6210,passthrough", "QV-6210-0001", 0, 1},
      {"QV-6210,passthrough,fault=noserial", "", 0, 1},      // the page refused: no serial, no NG
      {"QV-6210,serial=%1B[2J%07%C2%9Bx", "?[2J??x", 1, 0},  // control bytes, C1 as UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim);
    rig::Rig fresh;
    SetUp();
    fresh.start(c.sim);
    ASSERT_EQ(step_check_vendor(8, 10, 32, 10), 0);
    EXPECT_EQ(rig::result(10), "OK");
    EXPECT_EQ(std::string(DriveSerial.text), c.serial);
    EXPECT_EQ(DriveSerial.known, c.serial[0] != '\0');
    int identify = 0;
    for (const rig::Access& a : fresh.tap.writes)
      identify += !a.word && a.port == 0x177 && a.value == 0xA1;
    EXPECT_EQ(identify, c.identify);
    int pages = 0;
    for (const rig::Command& cmd : fresh.tap.with_op(0x12)) pages += cmd.packet[1] & 1;
    EXPECT_EQ(pages, c.serial_pages);
  }
}

TEST_F(DriveSerialTest, EmergencyModeAsksForNothingButTheIdentity) {
  rig.start("QV-6210");
  RunOptions.emergency = 1;
  ASSERT_EQ(step_check_vendor(8, 10, 32, 10), 0);
  EXPECT_EQ(DriveSerial.known, 0);
  EXPECT_EQ(ata_commands(0xA1), 0);
  EXPECT_EQ(rig.tap.commands.size(), 1u);
}

}  // namespace
