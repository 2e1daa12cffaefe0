// The read-back check against the scripted drive: the commands, the compare, the mismatch
// report with the family-8 erase command, -D, and drives that deliver another amount.
#include <string>
#include <vector>

#include "unit/download/transfer_fake_drive.h"

namespace {

struct Command {
  uint32_t offset;
  uint32_t length;
};

std::vector<Command> read_buffers(const FakeDrive& drive) {
  std::vector<Command> out;
  for (const auto& c : drive.log) {
    if (c.packet[0] == 0x3C) out.push_back({c.offset(), c.length()});
  }
  return out;
}

using VerifyTest = DownloadTest;

TEST_F(VerifyTest, ReadBackCommands) {
  struct Case {
    uint32_t size;
    uint16_t split_send;
    std::vector<Command> first;
    size_t count;
  };
  const Case cases[] = {
      {200000, 0, {{0, 199968}}, 1},
      {100000, 1, {{0, 32768}, {0x8000, 32768}, {0x10000, 32768}, {0x18000, 1664}}, 4},
      {400000, 1, {{0, 32736}, {0x7FE0, 32768}, {0xFFE0, 32768}}, 13},
  };
  for (const Case& c : cases) {
    SetUp();
    use_image(c.size);
    RunOptions.split_send = c.split_send || ImageBuffer.split;
    drive_holds_image();
    ASSERT_EQ(step_check_rom_code(8, 18, 32, 18), 0) << c.size;
    EXPECT_EQ(at(32, 18), "OK");
    const auto got = read_buffers(drive);
    ASSERT_EQ(got.size(), c.count) << c.size;
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.first[i].offset) << c.size << " #" << i;
      EXPECT_EQ(got[i].length, c.first[i].length) << c.size << " #" << i;
    }
    if (c.size == 400000) {
      // The next part is loaded before the command that reads file bytes from 294,912 on.
      EXPECT_EQ(got[9].offset, 0x47FE0u);
      EXPECT_EQ(got.back().offset + got.back().length, c.size - 32);
    }
  }
}

TEST_F(VerifyTest, DifferenceInTheFirstWord) {
  use_image(200000);
  drive_holds_image();
  drive.rom[32] = 0x12;
  drive.rom[33] = 0x34;
  const unsigned file_word = file[32] << 8 | file[33];
  EXPECT_EQ(step_check_rom_code(8, 18, 32, 18), 255);
  char expected[64];
  snprintf(expected, sizeof expected, "ADR=00000020 : Buff-1234 File-%04X NOT match.", file_word);
  EXPECT_EQ(at(32, 18), expected);
  EXPECT_EQ(readback_mismatch, 1);
  EXPECT_FALSE(drive.busy());
  EXPECT_EQ(drive.count(0x3B), 0) << "no erase command outside family 8";
  // The rest of the command's data was taken, so it completed without waiting for ESC.
  EXPECT_LT(clock_now_ns(), 60ull * 1000000000ull);
}

TEST_F(VerifyTest, Family8DifferenceSendsTheEraseCommand) {
  for (bool erase_fails : {false, true}) {
    SetUp();
    use_image(100000);
    drive_holds_image();
    drive.rom[5000] ^= 0xFF;
    DriveIdentity.family_code = 0x08;
    if (erase_fails) drive.check_opcode = 0x3B;
    EXPECT_EQ(step_check_rom_code(8, 18, 32, 18), 255);
    EXPECT_EQ(at(32, 18).substr(0, 12), "ADR=00001388");
    ASSERT_EQ(drive.count(0x3B), 1);
    const FakeCommand& erase = drive.log.back();
    const uint8_t packet[12] = {0x3B, 0x05, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x23, 0, 0, 0};
    EXPECT_TRUE(std::equal(packet, packet + 12, erase.packet));
    std::vector<uint8_t> data(file.begin(), file.begin() + 28);
    for (char ch : std::string("ERASE08")) data.push_back(static_cast<uint8_t>(ch));
    data.push_back(0);
    EXPECT_EQ(erase.data_out, data);
    EXPECT_EQ(at(32, 19), erase_fails ? " Erase Password Error!!" : "");
  }
}

TEST_F(VerifyTest, DetailDisplayShowsEachCommandAndWaitsForAKey) {
  use_image(100000);
  RunOptions.split_send = 1;
  RunOptions.detail_display = 1;
  drive_holds_image();
  std::string shown;
  drive.on_status = [&] {
    if (shown.empty() && row(18).find("OK: ADR") != std::string::npos) shown = at(32, 18);
  };
  ASSERT_EQ(step_check_rom_code(8, 18, 32, 18), 0);
  char expected[80];
  const unsigned drive_word = file[32798] << 8 | file[32799];
  snprintf(expected, sizeof expected, "OK: ADR=8000 :  Buff-%04X  File-%04X Hit Any Key",
           drive_word, drive_word);
  EXPECT_EQ(shown, expected);
}

TEST_F(VerifyTest, ADriveThatDeliversAnotherAmountFailsTheStep) {
  struct Case {
    uint16_t split_send;
    int32_t delta;
    const char* message;
  };
  const Case cases[] = {
      {1, -2, "NG: Data Length Error: 00007FFE/00008000h"},
      {1, 2, "NG: Data Length Error: 00008002/00008000h"},
      {0, 2, "NG: Data Length Error: 000186A2/000186A0h"},
      {0, -2, "NG: Total Length Error: 000186BE/000186C0h"},
  };
  for (const Case& c : cases) {
    SetUp();
    use_image(100032);
    RunOptions.split_send = c.split_send;
    drive_holds_image();
    drive.length_delta = c.delta;
    drive.delta_command = 0;
    EXPECT_EQ(step_check_rom_code(8, 18, 32, 18), 255);
    EXPECT_EQ(at(32, 18), c.message);
    EXPECT_EQ(read_buffers(drive).size(), 1u);
  }
}

// The byte put into the image stays there when the transfer left the next part in view.
TEST_F(VerifyTest, SplitFileIsComparedWithTheChosenSoftIdByte) {
  use_image(400001);
  ImageInfo.soft_id_supported = 1;
  ImageInfo.soft_id_address = 110;
  set_image_file_byte(142, 0x3C);
  ASSERT_EQ(load_next_part(), 0);
  drive_holds_image();
  drive.rom[142] = 0x3C;
  // The drive cannot know the byte after the end of an odd-sized file.
  drive.rom.push_back(0x00);
  ASSERT_EQ(step_check_rom_code(8, 18, 32, 18), 0) << at(32, 18);
}

}  // namespace
