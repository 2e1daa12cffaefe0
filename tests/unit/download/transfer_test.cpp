// The transfer step against the simulated drive: the commands it gives, the data the drive
// receives, the screen, and the ways a drive can fail it.
#include <string>
#include <vector>

#include "unit/download/download_rig.h"

namespace {

// The part of a WRITE BUFFER packet that the layout checks compare; flag is packet byte 2.
struct Command {
  uint32_t offset;
  uint32_t length;
  uint8_t flag;
};

// Filters by opcode 0x3B, so other commands the step sends in between do not disturb the expected
// order or count.
std::vector<Command> write_buffers(const rig::Tap& tap) {
  std::vector<Command> out;
  for (const rig::Command& c : tap.with_op(0x3B))
    out.push_back({c.offset(), c.length(), c.packet[2]});
  return out;
}

// A case is checked in one of two ways. Short layouts list each command in expected; long ones
// leave it empty and give the number of commands and the last one, with the others following from
// their index.
struct LayoutCase {
  const char* name;
  uint32_t size;
  uint16_t split_send;
  int16_t write_method;
  std::vector<Command> expected;  // empty: 32 KB commands, checked by count and last one
  size_t count;
  Command last;
};

class TransferLayout : public DownloadTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TransferLayout, SendsTheWholeImageInTheseCommands) {
  const LayoutCase& c = GetParam();
  use_image(c.size);
  // A file larger than IMAGE_BLOCK_SIZE is sent in parts whatever the case says, which is why the
  // Split cases can carry 0 here.
  RunOptions.split_send = c.split_send || c.size > IMAGE_BLOCK_SIZE;
  RunOptions.write_method = c.write_method;
  ASSERT_EQ(step_send_rom_code(8, 14, 32, 14), 0);
  const auto sent = write_buffers(rig.tap);
  if (!c.expected.empty()) {
    ASSERT_EQ(sent.size(), c.expected.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].offset, c.expected[i].offset) << i;
      EXPECT_EQ(sent[i].length, c.expected[i].length) << i;
      EXPECT_EQ(sent[i].flag, c.expected[i].flag) << i;
    }
  } else {
    ASSERT_EQ(sent.size(), c.count);
    // Each command but the last must be a full 32 KB with flag 0, and its offset must follow
    // without a gap.
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
      EXPECT_EQ(sent[i].offset, i * 32768) << i;
      EXPECT_EQ(sent[i].length, 32768u) << i;
      EXPECT_EQ(sent[i].flag, 0) << i;
    }
    EXPECT_EQ(sent.back().offset, c.last.offset);
    EXPECT_EQ(sent.back().length, c.last.length);
    EXPECT_EQ(sent.back().flag, c.last.flag);
  }
  // The drive holds the file byte for byte.
  const std::vector<uint8_t> held = rig.drive()->received();
  // Also guards the comparison below, which would read past the end of held if the drive had
  // received less than the file.
  ASSERT_GE(held.size(), file.size());
  EXPECT_TRUE(std::equal(file.begin(), file.end(), held.begin()));
  // The data moves in 16-bit words, so an odd size counts one byte more: 400001 gives 400002.
  EXPECT_EQ(transfer_count, c.size + (c.size & 1));
}

// Flag 1 appears on the last command alone, and not at all under write method 1. 100000 bytes are
// three commands of 32768 and a rest of 1696. 400000 bytes are twelve full commands, ending at
// 60000h, and a rest of 6784. An exact multiple has no empty command at its end: 589824 bytes are
// 18 commands, the last at 88000h.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferLayout,
    ::testing::Values(
        LayoutCase{"OneCommand", 200000, 0, 0, {{0, 200000, 1}}, 0, {}},
        LayoutCase{"OneCommandWriteMethod1", 200000, 0, 1, {{0, 200000, 0}}, 0, {}},
        LayoutCase{"B100000",
                   100000,
                   1,
                   0,
                   {{0, 32768, 0}, {0x8000, 32768, 0}, {0x10000, 32768, 0}, {0x18000, 1696, 1}},
                   0,
                   {}},
        LayoutCase{"B100000WriteMethod1",
                   100000,
                   1,
                   1,
                   {{0, 32768, 0}, {0x8000, 32768, 0}, {0x10000, 32768, 0}, {0x18000, 1696, 0}},
                   0,
                   {}},
        LayoutCase{"BSmallFileIsOneCommand", 32768, 1, 0, {{0, 32768, 1}}, 0, {}},
        LayoutCase{"BExactMultiple", 65536, 1, 0, {{0, 32768, 0}, {0x8000, 32768, 1}}, 0, {}},
        LayoutCase{"Split589824", 589824, 0, 0, {}, 18, {0x88000, 32768, 1}},
        LayoutCase{"Split400000", 400000, 0, 0, {}, 13, {0x60000, 6784, 1}},
        LayoutCase{"SplitOdd", 400001, 0, 0, {}, 13, {0x60000, 6785, 1}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

using TransferTest = DownloadTest;

TEST_F(TransferTest, OkOnTheWriteRowWhenTheLastCommandWritesTheFlash) {
  use_image(100000);
  RunOptions.split_send = 1;
  ASSERT_EQ(step_send_rom_code(8, 14, 32, 14), 0);
  EXPECT_EQ(at(32, 14), "OK");
  // Row 14 belongs to sending and row 16 to the flash write. A single step fills both, because the
  // flag in its last command starts the write.
  EXPECT_EQ(at(32, 16), "OK");
  EXPECT_EQ(rig.drive()->flash_writes(), 1u);
}

TEST_F(TransferTest, UnderWriteMethod1TheOkStaysOnTheSendRow) {
  use_image(100000);
  RunOptions.split_send = 1;
  RunOptions.write_method = 1;
  ASSERT_EQ(step_send_rom_code(8, 14, 32, 14), 0);
  EXPECT_EQ(at(32, 14), "OK");
  EXPECT_EQ(at(32, 16), "");
  // With no command carrying flag 1, the drive has the data but has not begun to write it.
  EXPECT_EQ(rig.drive()->flash_writes(), 0u);
}

// A block of 2002 bytes is 1001 words, and 2002 of 20000 bytes give the 10 % expected first. A
// block of 2000 bytes ends one word too early for the text to appear.
TEST(TransferScreen, PercentageOnlyAfterThe1001stWordOfABlock) {
  struct Case {
    uint32_t block;
    const char* first_shown;
  } const cases[] = {
      {2000, ""},  // a block of 1,000 words shows no percentage
      {2002, "Sending now ...  10 %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    Download d;
    d.start("QV-6210,loader,fault=block:3B:" + std::to_string(c.block));
    d.use_image(20000);
    std::string first_shown;
    // The text is overwritten as the transfer goes on, so it is caught at the status reads during
    // the step. The first match is kept and later ones are ignored.
    d.rig.tap.on_status = [&] {
      if (first_shown.empty() && d.row(14).find("Sending") != std::string::npos) {
        first_shown = d.at(32, 14);
      }
    };
    ASSERT_EQ(step_send_rom_code(8, 14, 32, 14), 0);
    EXPECT_EQ(first_shown, c.first_shown);
  }
}

// The HT-7830's loader stores each command's data while BSY, after the data phase.
TEST_F(TransferTest, Family41IsNotAwaitedAfterEachCommand) {
  start("HT-7830,loader");
  use_image(65536);
  RunOptions.split_send = 1;
  RunOptions.write_method = 1;
  DriveIdentity.family_code = 0x41;
  ASSERT_EQ(step_send_rom_code(8, 14, 32, 14), 0);
  // 65536 bytes make two commands, so the first was followed by another one, while the second
  // shows below how the step leaves the drive.
  EXPECT_EQ(write_buffers(rig.tap).size(), 2u);
  EXPECT_EQ(rig.drive()->phase(), sim::Phase::BUSY)
      << "the last command's completion is left to the next command";
}

TEST_F(TransferTest, FlashWriteErrorAtCompletionShowsTheSense) {
  start("QV-6210,loader,fault=flashfail");
  use_image(100000);
  EXPECT_EQ(step_send_rom_code(8, 14, 32, 14), 255);
  EXPECT_EQ(at(32, 16), "ERROR : Sense=04-D0-02");
  EXPECT_EQ(at(35, 17), "\"INTERNAL FAILURE, FLASH WRITE ERROR\"");
  // The write ended with an error of its own and was not cut short by the user, so the flag for an
  // interruption stays 0.
  EXPECT_EQ(flash_write_interrupted, 0);
}

TEST_F(TransferTest, EscDuringTheFlashWriteWarnsNotToPowerOff) {
  start("QV-6210,loader,flash=100000");
  use_image(100000);
  std::string error;
  ASSERT_TRUE(keys_set_script("ESC@30", &error)) << error;
  EXPECT_EQ(step_send_rom_code(8, 14, 32, 14), 255);
  EXPECT_EQ(at(32, 16), "NG: Interrupted during the flash write!");
  EXPECT_NE(row(17).find("may still be writing its flash"), std::string::npos) << row(17);
  EXPECT_NE(row(18).find("Do not power it off"), std::string::npos) << row(18);
  EXPECT_NE(row(19).find("again updates a drive left in its loader"), std::string::npos);
  // The step returns 255 here as it does for a flash error; this flag is what tells the two
  // outcomes apart.
  EXPECT_EQ(flash_write_interrupted, 1);
  EXPECT_EQ(rig.tap.count(0x03), 0) << "no REQUEST SENSE to a drive that is writing its flash";
}

struct LengthCase {
  const char* name;
  uint16_t split_send;
  const char* fault;  // of the drive, which takes fewer or more bytes than the command carries
  int expected_commands;
  int message_row;
  const char* message;
  uint32_t flash_writes;  // a drive that took too little still writes what it got
};

class TransferLength : public DownloadTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(TransferLength, ADriveThatMovesAnotherAmountFailsTheStep) {
  const LengthCase& c = GetParam();
  start(std::string("QV-6210,loader,fault=") + c.fault);
  use_image(100000);
  RunOptions.split_send = c.split_send;
  EXPECT_EQ(step_send_rom_code(8, 14, 32, 14), 255);
  // The step stops at the command that went wrong: with split sending, 100000 bytes would need
  // four commands, but two are seen.
  EXPECT_EQ(static_cast<int>(write_buffers(rig.tap).size()), c.expected_commands);
  EXPECT_EQ(at(32, c.message_row), c.message);
  EXPECT_EQ(screen_cell(32, c.message_row).attribute, ATTR_RED);
  EXPECT_EQ(rig.drive()->flash_writes(), c.flash_writes);
  // The fault struck exactly once, so the failure comes from the wrong amount and not from
  // something else.
  EXPECT_EQ(rig.drive()->faults()[0].fired, 1u);
}

// The messages show moved and expected bytes in hexadecimal: 7FFEh is 32766 against 32768, and
// 186A2h is 100002 against 100000. In the last case the drive takes 99998 bytes, completes and
// writes its flash, so the shortage appears as a total on row 16 and one flash write is counted.
INSTANTIATE_TEST_SUITE_P(Cases, TransferLength,
                         ::testing::Values(
                             // In the second command.
                             LengthCase{"BFewer", 1, "short:3B:32766/1/1", 2, 14,
                                        "NG: Data Length Error: 00007FFE/00008000h", 0},
                             LengthCase{"BMore", 1, "long:3B:2/1/1", 2, 14,
                                        "NG: Data Length Error: 00008002/00008000h", 0},
                             LengthCase{"OneCommandMore", 0, "long:3B:2", 1, 14,
                                        "NG: Data Length Error: 000186A2/000186A0h", 0},
                             LengthCase{"OneCommandFewer", 0, "short:3B:99998", 1, 16,
                                        "NG: Total Length Error: 0001869E/000186A0h", 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The SOFT ID byte put into the image (chosen with -P, or the drive's own) is in the data sent,
// also when the checksums left the next part of a split file in view.
TEST(TransferSoftId, SplitFileCarriesTheChosenSoftIdByte) {
  // Two different values, so at least one of them differs from the byte the generated file already
  // has at this place.
  for (const uint8_t chosen : {uint8_t{0x3C}, uint8_t{0x3F}}) {
    SCOPED_TRACE(static_cast<int>(chosen));
    Download d;
    d.use_image(400000);
    ImageInfo.soft_id_supported = 1;
    // The address does not count the 32 header bytes: 110 + 32 is file byte 142, the one set next.
    ImageInfo.soft_id_address = 110;
    set_image_file_byte(142, chosen);
    // Moves the view off the first part, so the step has to go back to it and must still send the
    // changed byte.
    ASSERT_EQ(load_next_part(), 0);
    ASSERT_EQ(step_send_rom_code(8, 14, 32, 14), 0);
    EXPECT_EQ(d.rig.drive()->received()[142], chosen);
    // The same position in the second part keeps the file's byte, which shows that the change is
    // not repeated in each part.
    EXPECT_EQ(d.rig.drive()->received()[IMAGE_BLOCK_SIZE + 142], d.file[IMAGE_BLOCK_SIZE + 142]);
  }
}

TEST_F(TransferTest, EscDuringTheDataFailsWithTheSenseReport) {
  start("QV-6210,loader,fault=block:3B:2");  // slow enough to be caught in the data phase
  use_image(200000);
  std::string error;
  ASSERT_TRUE(keys_set_script("ESC@0.05", &error)) << error;
  keys_set_time_limit(5);  // the sense request then waits on a drive still in its data phase
  EXPECT_EQ(step_send_rom_code(8, 14, 32, 14), 255);
  // The first 15 characters end with the first digit of the sense; the remaining digits are left
  // open.
  EXPECT_EQ(at(32, 14).substr(0, 15), "ERROR : Sense=0");
  // The data phase was broken off, so the command did not reach the point where the drive starts
  // writing.
  EXPECT_EQ(rig.drive()->flash_writes(), 0u);
}

}  // namespace
