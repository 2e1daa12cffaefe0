// The write-count check, the family-8 preparation command and the separate flash write,
// against the simulated drive.
#include <string>

#include "unit/download/download_rig.h"

namespace {

using FlashTest = DownloadTest;

TEST(WriteCount, AgainstTheLimit) {
  struct Case {
    const char* drive;  // its loader's flash write counter, 65535 reading as erased (FFFFh)
    uint16_t limit;
    int result;
    uint16_t count;
    const char* shown;
  };
  const Case cases[] = {
      {"QV-6210,loader,writes=9", 10, 0, 9, "OK"},
      {"QV-6210,loader,writes=10", 10, 255, 10, " F/W Write Time Over!! ( 10 >= MAX 10 )"},
      {"QV-6210,loader,writes=65535", 1, 0, 0, "OK"},
      {"QV-6210,loader,writes=65535", 0, 255, 0, " F/W Write Time Over!! ( 0 >= MAX 0 )"},
      {"QV-6210,loader,writes=2560", 10, 255, 2560, " F/W Write Time Over!! ( 2560 >= MAX 10 )"},
      // No word in the block: no count to judge, nor one to report.
      {"QV-6210,loader,writes=9,fault=emptyblock:3C", 10, 255, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive);
    Download d;
    d.start(c.drive);
    RunOptions.write_count_max = c.limit;
    goto_xy(32, 14);
    EXPECT_EQ(check_write_count(), c.result);
    EXPECT_EQ(write_count, c.count);
    EXPECT_EQ(d.at(32, 14), c.shown);
  }
}

TEST_F(FlashTest, Family8CommandCarriesTheFixedParameter) {
  start("LM-310,loader");
  goto_xy(32, 14);
  ASSERT_EQ(family8_command(), 0);
  ASSERT_EQ(rig.tap.count(0xCF), 1);
  EXPECT_EQ(rig.tap.commands.back().bytes(),
            (std::vector<uint8_t>{0xCF, 0x00, 0x46, 0x4C, 0x41, 0x53, 0x48, 0, 0, 0, 0, 0}));
  EXPECT_EQ(at(32, 14), "OK");
  EXPECT_TRUE(rig.drive()->prepared());
}

// The HT-7840's loader writes its flash on the separate start command, BSY meanwhile.
TEST_F(FlashTest, SeparateWriteStep) {
  start("HT-7840,loader");
  use_image(100000);
  drive_holds_image();
  ASSERT_EQ(step_write_rom_code(8, 18, 32, 18), 0);
  EXPECT_EQ(row(18), "        6. Write Rom Code       OK");
  ASSERT_EQ(rig.tap.count(0x3B), 1);
  EXPECT_EQ(rig.tap.commands.back().bytes(),
            (std::vector<uint8_t>{0x3B, 0x05, 0x01, 0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rig.drive()->flash_writes(), 1u);
  EXPECT_NE(rig.drive()->phase(), sim::Phase::BUSY);
}

// A failed flash write used to pass as success: nothing looked at the drive's answer.
TEST_F(FlashTest, FailedFlashWriteFailsTheStepWithTheSense) {
  start("HT-7840,loader,fault=flashfail:start");
  use_image(100000);
  drive_holds_image();
  EXPECT_EQ(step_write_rom_code(8, 18, 32, 18), 255);
  EXPECT_EQ(at(32, 18), "ERROR : Sense=04-D0-02");
  EXPECT_EQ(at(35, 19), "\"INTERNAL FAILURE, FLASH WRITE ERROR\"");
  EXPECT_EQ(rig.tap.count(0x03), 1);
  EXPECT_EQ(flash_write_interrupted, 0);
}

TEST_F(FlashTest, EscDuringTheBusyPollWarnsNotToPowerOff) {
  start("HT-7840,loader,flash=100000");
  use_image(100000);
  drive_holds_image();
  rig::press_keys("ESC@20");
  EXPECT_EQ(step_write_rom_code(8, 18, 32, 18), 255);
  EXPECT_EQ(at(32, 18), "NG: Interrupted during the flash write!");
  EXPECT_EQ(screen_cell(32, 18).attribute, ATTR_RED);
  EXPECT_NE(row(19).find("may still be writing its flash"), std::string::npos) << row(19);
  EXPECT_NE(row(20).find("Do not power it off until it answers again"), std::string::npos);
  EXPECT_NE(row(21).find("again updates a drive left in its loader"), std::string::npos);
  EXPECT_EQ(flash_write_interrupted, 1);
  EXPECT_EQ(rig.drive()->phase(), sim::Phase::BUSY);
}

}  // namespace
