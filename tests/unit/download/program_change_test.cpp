// Download-mode entry: the program change, its confirmation and the SOFT ID byte read.
#include <gtest/gtest.h>

#include "unit/atapi/fake_drive.h"

namespace {

// A drive that switches to its loader on the program change (unless told not to).
class ProgramChange : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset_globals(&drive);
    keys_set_time_limit(600);
    ImageInfo.hex_id = 0x80;
    std::memcpy(ImageInfo.header, "VANTOREX QV6210 DOWNLOAD1.20", 28);
    drive.answer = [this](const fake::Packet& p) {
      times.push_back(clock_now_ns());
      fake::Response r;
      if (p[0] == 0x12) r = fake::data_in(fake::inquiry_data(loader ? kLoader : kNormal));
      if (p[0] == 0xCC) {
        r = fake::data_out(28);
        r.check = change_fails;
        if (switches) loader = true;
      }
      if (p[0] == 0x3C) r = fake::data_in({soft_id, 0x00});
      return r;
    };
  }
  void TearDown() override { port_bus_attach(nullptr); }

  std::vector<uint8_t> opcodes() const {
    std::vector<uint8_t> out;
    for (const fake::Packet& p : drive.packets) out.push_back(p[0]);
    return out;
  }

  static constexpr const char* kNormal = "VANTOREXDVD-ROM QV-6210G1.20";
  static constexpr const char* kLoader = "VANTOREX QV6210 DOWNLOAD1.20";
  fake::Drive drive;
  std::vector<uint64_t> times;
  bool loader = false, switches = true, change_fails = false;
  uint8_t soft_id = 0x3C;
};

TEST_F(ProgramChange, SwitchesTheDriveAndConfirms) {
  std::memcpy(DriveIdentity.identity_text, kNormal, 28);
  EXPECT_EQ(step_program_change(8, 12, 32, 12), 0);
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 0);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x00, 0x00, 0xCC, 0x12}));
  EXPECT_EQ(drive.packets[2], (fake::Packet{0xCC, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0, 0, 0}));
  // The drive's own identity is the parameter data, in its order.
  ASSERT_EQ(drive.data_out.size(), 1u);
  EXPECT_EQ(std::string(drive.data_out[0].begin(), drive.data_out[0].end()), kNormal);
  EXPECT_GE(times[3] - times[2], 800000000u);  // the pause after the change
  EXPECT_EQ(fake::row(12), "        3. Program Change" + std::string(7, ' ') + "OK");
  EXPECT_EQ(DriveIdentity.download_mode, 1);
}

TEST_F(ProgramChange, DriveAlreadyInLoaderIsSkipped) {
  loader = true;
  std::memcpy(DriveIdentity.identity_text, kLoader, 28);
  DriveIdentity.download_mode = 1;
  EXPECT_EQ(step_program_change(8, 12, 32, 12), 0);
  const uint64_t after_step = clock_now_ns();
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 0);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(fake::row(12), "        3. Program Change" + std::string(7, ' ') + "Skipped");
  EXPECT_LT(after_step, 100000000u);  // no pause
}

TEST_F(ProgramChange, FailedChangeLeavesNoTraceAndTheConfirmationDecides) {
  std::memcpy(DriveIdentity.identity_text, kNormal, 28);
  change_fails = true;
  switches = false;
  EXPECT_EQ(step_program_change(8, 12, 32, 12), 0);
  EXPECT_EQ(fake::result(12), "");
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 255);
  EXPECT_EQ(fake::result(12), "NG Drive is not changed to download mode!");
  EXPECT_EQ(screen_cell(32, 12).attribute, ATTR_RED);
}

TEST_F(ProgramChange, FailedChangeThatSwitchedAnywayIsOk) {
  std::memcpy(DriveIdentity.identity_text, kNormal, 28);
  change_fails = true;
  EXPECT_EQ(step_program_change(8, 12, 32, 12), 0);
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 0);
  EXPECT_EQ(fake::result(12), "OK");
}

TEST_F(ProgramChange, EmergencyWithoutInquiryCheckOnlyReadsTheIdentity) {
  RunOptions.emergency = 1;
  switches = false;
  DriveIdentity.download_mode = 1;
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 0);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x12}));
  EXPECT_EQ(DriveIdentity.download_mode, 0);
  EXPECT_EQ(fake::result(12), "OK");
}

TEST_F(ProgramChange, EmergencyWithInquiryCheckRunsTheFullConfirmation) {
  RunOptions.emergency = 1;
  RunOptions.inquiry_check = 1;
  switches = false;
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 255);
  EXPECT_EQ(fake::result(12), "NG Drive is not changed to download mode!");
}

TEST_F(ProgramChange, ZeroByteEndsTheParameterData) {
  std::memcpy(DriveIdentity.identity_text, "VANTO\0EXDVD-ROM QV-6210G1.20", 28);
  EXPECT_EQ(send_program_change(), 0);
  ASSERT_EQ(drive.data_out.size(), 1u);
  std::vector<uint8_t> expected(28, 0);
  std::memcpy(expected.data(), "VANTO", 5);
  EXPECT_EQ(drive.data_out[0], expected);
}

TEST_F(ProgramChange, ReadsTheSoftIdByteAtTheFileAddress) {
  ImageInfo.soft_id_address = 0x1FFDD;
  goto_xy(32, 12);
  EXPECT_EQ(step_read_port_value(), 0);
  EXPECT_EQ(port_value, 0x3C);
  EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x00, 0x00, 0x3C}));
  EXPECT_EQ(drive.packets[2], (fake::Packet{0x3C, 1, 1, 0x01, 0xFF, 0xDD, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(fake::result(12), "OK");
}

TEST_F(ProgramChange, SoftIdReadFailureIsNg) {
  port_value = 0xFF;
  drive.answer = [](const fake::Packet& p) {
    fake::Response r;
    r.err_in_phase = p[0] == 0x3C;
    return r;
  };
  goto_xy(32, 12);
  EXPECT_EQ(step_read_port_value(), 255);
  EXPECT_EQ(fake::result(12), "NG Read Port Value Error");
  EXPECT_EQ(port_value, 0xFF);
  // A drive that offers no byte has not told its setting either.
  drive.answer = [](const fake::Packet& p) {
    return p[0] == 0x3C ? fake::data_in({}) : fake::Response{};
  };
  EXPECT_EQ(step_read_port_value(), 255);
  EXPECT_EQ(port_value, 0xFF);
}

}  // namespace
