// The read-back check against the simulated drive: the commands, the compare, the mismatch
// report with the family-8 erase command, -D, and drives that deliver another amount.
#include <string>
#include <vector>

#include "unit/download/download_rig.h"

namespace {

struct Command {
  uint32_t offset;
  uint32_t length;
};

std::vector<Command> read_buffers(const rig::Tap& tap) {
  std::vector<Command> out;
  for (const rig::Command& c : tap.with_op(0x3C)) out.push_back({c.offset(), c.length()});
  return out;
}

using VerifyTest = DownloadTest;

TEST(VerifyCommands, ReadBackCommands) {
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
    SCOPED_TRACE(c.size);
    Download d;
    d.use_image(c.size);
    RunOptions.split_send = c.split_send || ImageBuffer.split;
    d.drive_holds_image();
    ASSERT_EQ(step_check_rom_code(8, 18, 32, 18), 0);
    EXPECT_EQ(d.at(32, 18), "OK");
    const auto got = read_buffers(d.rig.tap);
    ASSERT_EQ(got.size(), c.count);
    for (size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.first[i].offset) << "#" << i;
      EXPECT_EQ(got[i].length, c.first[i].length) << "#" << i;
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
  std::vector<uint8_t> held = file;
  held[32] = 0x12;
  held[33] = 0x34;
  rig.drive_holds(held);
  const unsigned file_word = file[32] << 8 | file[33];
  EXPECT_EQ(step_check_rom_code(8, 18, 32, 18), 255);
  char expected[64];
  snprintf(expected, sizeof expected, "ADR=00000020 : Buff-1234 File-%04X NOT match.", file_word);
  EXPECT_EQ(at(32, 18), expected);
  EXPECT_EQ(readback_mismatch, 1);
  EXPECT_EQ(rig.tap.count(0x3B), 0) << "no erase command outside family 8";
  // The rest of the command's data was taken, so it completed without waiting for ESC, and
  // without the drive giving up on a data phase left alone.
  EXPECT_EQ(rig.drive()->phase(), sim::Phase::STATUS);
  EXPECT_EQ(rig.host().alt_status() & 0x01, 0);
  EXPECT_LT(clock_now_ns(), 60ull * 1000000000ull);
}

TEST(VerifyErase, Family8DifferenceSendsTheEraseCommand) {
  for (bool erase_fails : {false, true}) {
    SCOPED_TRACE(erase_fails ? "erase fails" : "erase done");
    Download d;
    d.start(erase_fails ? "LM-310,loader,fault=check:erase:04-D0-01" : "LM-310,loader");
    d.use_image(100000);
    std::vector<uint8_t> held = d.file;
    held[5000] ^= 0xFF;
    d.rig.drive_holds(held);
    DriveIdentity.family_code = 0x08;
    EXPECT_EQ(step_check_rom_code(8, 18, 32, 18), 255);
    EXPECT_EQ(d.at(32, 18).substr(0, 12), "ADR=00001388");
    ASSERT_EQ(d.rig.tap.count(0x3B), 1);
    const rig::Command& erase = d.rig.tap.commands.back();
    EXPECT_EQ(erase.bytes(), (std::vector<uint8_t>{0x3B, 0x05, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00,
                                                   0x23, 0, 0, 0}));
    std::vector<uint8_t> data(d.file.begin(), d.file.begin() + 28);
    for (char ch : std::string("ERASE08")) data.push_back(static_cast<uint8_t>(ch));
    data.push_back(0);
    EXPECT_EQ(erase.data_out, data);
    EXPECT_EQ(d.at(32, 19), erase_fails ? " Erase Password Error!!" : "");
  }
}

TEST_F(VerifyTest, DetailDisplayShowsEachCommandAndWaitsForAKey) {
  use_image(100000);
  RunOptions.split_send = 1;
  RunOptions.detail_display = 1;
  drive_holds_image();
  std::string shown;
  rig.tap.on_status = [&] {
    if (shown.empty() && row(18).find("OK: ADR") != std::string::npos) shown = at(32, 18);
  };
  ASSERT_EQ(step_check_rom_code(8, 18, 32, 18), 0);
  char expected[80];
  const unsigned drive_word = file[32798] << 8 | file[32799];
  snprintf(expected, sizeof expected, "OK: ADR=8000 :  Buff-%04X  File-%04X Hit Any Key",
           drive_word, drive_word);
  EXPECT_EQ(shown, expected);
}

TEST(VerifyLength, ADriveThatDeliversAnotherAmountFailsTheStep) {
  struct Case {
    uint16_t split_send;
    const char* fault;  // in the first read-back command
    const char* message;
  };
  const Case cases[] = {
      {1, "short:3C:32766/0/1", "NG: Data Length Error: 00007FFE/00008000h"},
      {1, "long:3C:2/0/1", "NG: Data Length Error: 00008002/00008000h"},
      {0, "long:3C:2", "NG: Data Length Error: 000186A2/000186A0h"},
      {0, "short:3C:99998", "NG: Total Length Error: 000186BE/000186C0h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Download d;
    d.start(std::string("QV-6210,loader,fault=") + c.fault);
    d.use_image(100032);
    RunOptions.split_send = c.split_send;
    d.drive_holds_image();
    EXPECT_EQ(step_check_rom_code(8, 18, 32, 18), 255);
    EXPECT_EQ(d.at(32, 18), c.message);
    EXPECT_EQ(read_buffers(d.rig.tap).size(), 1u);
  }
}

// The byte put into the image stays there when the transfer left the next part in view.
TEST_F(VerifyTest, SplitFileIsComparedWithTheChosenSoftIdByte) {
  use_image(400001);
  ImageInfo.soft_id_supported = 1;
  ImageInfo.soft_id_address = 110;
  set_image_file_byte(142, 0x3C);
  ASSERT_EQ(load_next_part(), 0);
  std::vector<uint8_t> held = file;
  held[142] = 0x3C;
  // The drive cannot know the byte after the end of an odd-sized file.
  held.push_back(0x00);
  rig.drive_holds(held);
  ASSERT_EQ(step_check_rom_code(8, 18, 32, 18), 0) << at(32, 18);
}

}  // namespace
