// The word loops of the transfer and the read-back: the percentage follows the whole image
// from block to block, and the last word of an odd-sized file is compared on its data byte
// only.
#include <string>
#include <vector>

#include "unit/download/download_rig.h"

namespace {

TEST(DataLoop, PercentageCountsTheWholeImageInEveryBlock) {
  // Blocks of 1,001 words: each shows the share reached at its last word.
  const std::vector<std::string> expected = {"10", "20", "30", "40", "50", "60", "70", "80", "90"};
  for (bool check : {false, true}) {
    SCOPED_TRACE(check ? "read-back" : "transfer");
    Download d;
    d.start(check ? "QV-6210,loader,fault=block:3C:2002" : "QV-6210,loader,fault=block:3B:2002");
    d.use_image(20000);
    if (check) d.drive_holds_image();
    const int r = check ? 18 : 14;
    const std::string prefix = check ? "Checking now ... " : "Sending now ... ";
    std::vector<std::string> shown;
    d.rig.tap.on_status = [&] {
      const std::string text = d.at(32, r);
      if (text.rfind(prefix, 0) != 0) return;
      std::string value = text.substr(prefix.size(), 3);
      value.erase(0, value.find_first_not_of(' '));
      if (shown.empty() || shown.back() != value) shown.push_back(value);
    };
    const int result = check ? step_check_rom_code(8, r, 32, r) : step_send_rom_code(8, r, 32, r);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(shown, expected);
  }
}

TEST(DataLoop, LastWordOfAnOddSizedFileComparesItsDataByteOnly) {
  struct Case {
    bool data_byte;  // else the byte after the file's end
    int result;
    const char* shown;
  };
  const Case cases[] = {
      {false, 0, "OK"},
      {true, 255, "ADR=00061A80 : Buff-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_byte ? "data byte differs" : "byte after the end differs");
    Download d;
    d.use_image(400001);
    std::vector<uint8_t> held = d.file;
    held.push_back(0xA5);  // what the drive holds after the file's last byte
    if (c.data_byte) held[400000] ^= 0x01;
    d.rig.drive_holds(held);
    EXPECT_EQ(step_check_rom_code(8, 18, 32, 18), c.result);
    EXPECT_EQ(d.at(32, 18).substr(0, std::string(c.shown).size()), c.shown) << d.at(32, 18);
  }
}

}  // namespace
