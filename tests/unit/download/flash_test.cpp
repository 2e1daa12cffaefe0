// The write-count check, the family-8 preparation command and the separate flash write,
// against the scripted drive.
#include <string>

#include "unit/download/transfer_fake_drive.h"

namespace {

using FlashTest = DownloadTest;

TEST_F(FlashTest, WriteCountAgainstTheLimit) {
  struct Case {
    uint8_t low, high;
    uint16_t limit;
    int result;
    uint16_t count;
    const char* shown;
  };
  const Case cases[] = {
      {0x09, 0x00, 10, 0, 9, "OK"},
      {0x0A, 0x00, 10, 255, 10, " F/W Write Time Over!! ( 10 >= MAX 10 )"},
      {0xFF, 0xFF, 1, 0, 0, "OK"},
      {0xFF, 0xFF, 0, 255, 0, " F/W Write Time Over!! ( 0 >= MAX 0 )"},
      {0x00, 0x0A, 10, 255, 2560, " F/W Write Time Over!! ( 2560 >= MAX 10 )"},
  };
  for (const Case& c : cases) {
    SetUp();
    drive.counter[0] = c.low;
    drive.counter[1] = c.high;
    RunOptions.write_count_max = c.limit;
    goto_xy(32, 14);
    EXPECT_EQ(check_write_count(), c.result) << c.count;
    EXPECT_EQ(write_count, c.count);
    EXPECT_EQ(at(32, 14), c.shown);
  }
}

TEST_F(FlashTest, Family8CommandCarriesTheFixedParameter) {
  goto_xy(32, 14);
  ASSERT_EQ(family8_command(), 0);
  ASSERT_EQ(drive.count(0xCF), 1);
  const uint8_t packet[12] = {0xCF, 0x00, 0x46, 0x4C, 0x41, 0x53, 0x48, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(packet, packet + 12, drive.log.back().packet));
  EXPECT_EQ(at(32, 14), "OK");
}

TEST_F(FlashTest, SeparateWriteStep) {
  ASSERT_EQ(step_write_rom_code(8, 18, 32, 18), 0);
  EXPECT_EQ(row(18), "        6. Write Rom Code       OK");
  ASSERT_EQ(drive.count(0x3B), 1);
  const uint8_t packet[12] = {0x3B, 0x05, 0x01, 0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(packet, packet + 12, drive.log.back().packet));
  EXPECT_EQ(drive.flash_writes, 1u);
  EXPECT_FALSE(drive.busy());
}

// A failed flash write used to pass as success: nothing looked at the drive's answer.
TEST_F(FlashTest, FailedFlashWriteFailsTheStepWithTheSense) {
  drive.flash_fails = true;
  EXPECT_EQ(step_write_rom_code(8, 18, 32, 18), 255);
  EXPECT_EQ(at(32, 18), "ERROR : Sense=04-D0-02");
  EXPECT_EQ(at(35, 19), "\"INTERNAL FAILURE, FLASH WRITE ERROR\"");
  EXPECT_EQ(drive.count(0x03), 1);
  EXPECT_EQ(flash_write_interrupted, 0);
}

TEST_F(FlashTest, EscDuringTheBusyPollWarnsNotToPowerOff) {
  drive.flash_never_ends = true;
  std::string error;
  ASSERT_TRUE(keys_set_script("ESC@20", &error)) << error;
  EXPECT_EQ(step_write_rom_code(8, 18, 32, 18), 255);
  EXPECT_EQ(at(32, 18), "NG: Interrupted during the flash write!");
  EXPECT_EQ(screen_cell(32, 18).attribute, ATTR_RED);
  EXPECT_NE(row(19).find("may still be writing its flash"), std::string::npos) << row(19);
  EXPECT_NE(row(20).find("Do not power it off until it answers again"), std::string::npos);
  EXPECT_NE(row(21).find("again updates a drive left in its loader"), std::string::npos);
  EXPECT_EQ(flash_write_interrupted, 1);
  EXPECT_TRUE(drive.busy());
}

}  // namespace
