// Download-mode entry against the simulated drive: the program change, its confirmation and
// the SOFT ID byte read.
#include <gtest/gtest.h>

#include "unit/sim/core_rig.h"

namespace {

// A QV-6210 in its normal firmware 1.20 on the secondary master, a file for its loader.
class ProgramChange : public testing::Test {
 protected:
  // DriveIdentity is not set here: a test that needs a known drive copies the text in itself, as
  // if an earlier step had read it. Both text constants are 28 characters long, so a memcpy of 28
  // brings no terminating zero along.
  void SetUp() override {
    AtaPorts = {0x170, 0x370, 0xE0};
    ExpectedIdentity.length = 28;
    ImageInfo.hex_id = 0x80;
    std::memcpy(ImageInfo.header, kLoader, 28);
    rig.start("QV-6210,rev=1.20");
  }

  // Picks the commands that carried bytes to the drive, so that a test can show exactly one did,
  // wherever it stands in the sequence.
  std::vector<rig::Command> with_data_out() const {
    std::vector<rig::Command> out;
    for (const rig::Command& c : rig.tap.commands)
      if (!c.data_out.empty()) out.push_back(c);
    return out;
  }

  static constexpr const char* kNormal = "VANTOREXDVD-ROM QV-6210G1.20";
  static constexpr const char* kLoader = "VANTOREX QV6210 DOWNLOAD1.20";
  rig::Rig rig;
};

TEST_F(ProgramChange, SwitchesTheDriveAndConfirms) {
  std::memcpy(DriveIdentity.identity_text, kNormal, 28);
  EXPECT_EQ(step_program_change(8, 12, 32, 12), 0);
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 0);
  const std::vector<rig::Command>& sent = rig.tap.commands;
  // The opcodes of both steps together: 0xCC is the change itself, and the INQUIRY (0x12) after it
  // is how the confirmation learns the new identity.
  EXPECT_EQ(rig.tap.opcodes(), (std::vector<uint8_t>{0x00, 0x00, 0xCC, 0x12}));
  // 0x1C in byte 8 is 28, the number of parameter bytes that follow the packet.
  EXPECT_EQ(sent[2].bytes(), (std::vector<uint8_t>{0xCC, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0, 0, 0}));
  // The drive's own identity is the parameter data, in its order.
  ASSERT_EQ(with_data_out().size(), 1u);
  EXPECT_EQ(std::string(sent[2].data_out.begin(), sent[2].data_out.end()), kNormal);
  EXPECT_GE(sent[3].at_ns - sent[2].at_ns, 800000000u);  // the pause after the change
  // Eight blanks and the 17 characters of the text end at column 25; seven more blanks put the
  // result at column 32, the position handed to the step.
  EXPECT_EQ(rig::row(12), "        3. Program Change" + std::string(7, ' ') + "OK");
  EXPECT_EQ(DriveIdentity.download_mode, 1);
  EXPECT_EQ(std::string(DriveIdentity.identity_text), kLoader);
}

TEST_F(ProgramChange, DriveAlreadyInLoaderIsSkipped) {
  rig.start("QV-6210,loader,rev=1.20");
  std::memcpy(DriveIdentity.identity_text, kLoader, 28);
  DriveIdentity.download_mode = 1;
  EXPECT_EQ(step_program_change(8, 12, 32, 12), 0);
  // Taken between the two steps, so that the time of the confirmation does not count against the
  // 100 ms limit below.
  const uint64_t after_step = clock_now_ns();
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 0);
  EXPECT_EQ(rig.tap.opcodes(), (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(rig::row(12), "        3. Program Change" + std::string(7, ' ') + "Skipped");
  EXPECT_LT(after_step, 100000000u);  // no pause
}

TEST_F(ProgramChange, FailedChangeLeavesNoTraceAndTheConfirmationDecides) {
  rig.start("QV-6210,rev=1.20,fault=pcrefuse:enter");
  std::memcpy(DriveIdentity.identity_text, kNormal, 28);
  // The step returns 0 although the drive refused. Its return value does not tell whether the
  // change worked, which is why the confirmation has to follow.
  EXPECT_EQ(step_program_change(8, 12, 32, 12), 0);
  EXPECT_EQ(rig::result(12), "");
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 255);
  EXPECT_EQ(rig::result(12), "NG Drive is not changed to download mode!");
  EXPECT_EQ(screen_cell(32, 12).attribute, ATTR_RED);
}

TEST_F(ProgramChange, FailedChangeThatSwitchedAnywayIsOk) {
  rig.start("QV-6210,rev=1.20,fault=pcerror:enter");
  std::memcpy(DriveIdentity.identity_text, kNormal, 28);
  EXPECT_EQ(step_program_change(8, 12, 32, 12), 0);
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 0);
  EXPECT_EQ(rig::result(12), "OK");
  // Shows that the fault really struck; otherwise an undisturbed change would pass this test as
  // well.
  EXPECT_EQ(rig.drive()->faults()[0].fired, 1u);
}

TEST_F(ProgramChange, EmergencyWithoutInquiryCheckOnlyReadsTheIdentity) {
  RunOptions.emergency = 1;
  DriveIdentity.download_mode = 1;
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 0);
  EXPECT_EQ(rig.tap.opcodes(), (std::vector<uint8_t>{0x12}));
  // The drive from SetUp runs its normal firmware, so rereading the identity turns the flag from 1
  // to 0, and the step reports OK all the same.
  EXPECT_EQ(DriveIdentity.download_mode, 0);
  EXPECT_EQ(rig::result(12), "OK");
}

TEST_F(ProgramChange, EmergencyWithInquiryCheckRunsTheFullConfirmation) {
  RunOptions.emergency = 1;
  RunOptions.inquiry_check = 1;
  // The drive is in the same state as in the test above; inquiry_check makes the difference
  // between OK and NG.
  EXPECT_EQ(step_confirm_download_mode(8, 12, 32, 12), 255);
  EXPECT_EQ(rig::result(12), "NG Drive is not changed to download mode!");
}

TEST_F(ProgramChange, ZeroByteEndsTheParameterData) {
  // The length must be given as a number, because strlen would stop at 5 and leave out the text
  // behind the zero.
  std::memcpy(DriveIdentity.identity_text, "VANTO\0EXDVD-ROM QV-6210G1.20", 28);
  EXPECT_EQ(send_program_change(), 0);
  ASSERT_EQ(with_data_out().size(), 1u);
  std::vector<uint8_t> expected(28, 0);
  std::memcpy(expected.data(), "VANTO", 5);
  EXPECT_EQ(with_data_out()[0].data_out, expected);
}

// The QV-6530's 0x8E firmware keeps its SOFT ID byte at 1FFDDh.
TEST_F(ProgramChange, ReadsTheSoftIdByteAtTheFileAddress) {
  rig.start("QV-6530QON,loader,softid=3C");
  ImageInfo.soft_id_address = 0x1FFDD;
  goto_xy(32, 12);
  EXPECT_EQ(step_read_port_value(), 0);
  EXPECT_EQ(port_value, 0x3C);
  EXPECT_EQ(rig.tap.opcodes(), (std::vector<uint8_t>{0x00, 0x00, 0x3C}));
  // The address 1FFDDh is split high byte first over bytes 3 to 5, and bytes 6 to 8 ask for a
  // length of 2.
  EXPECT_EQ(rig.tap.commands[2].bytes(),
            (std::vector<uint8_t>{0x3C, 1, 1, 0x01, 0xFF, 0xDD, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(rig::result(12), "OK");
}

TEST_F(ProgramChange, SoftIdReadFailureIsNg) {
  rig.start("QV-6530QON,loader,softid=3C,fault=dataerr:3C");
  ImageInfo.soft_id_address = 0x1FFDD;
  // A value the drive would not deliver, so that an overwritten port_value shows up after the
  // failure.
  port_value = 0xFF;
  goto_xy(32, 12);
  EXPECT_EQ(step_read_port_value(), 255);
  EXPECT_EQ(rig::result(12), "NG Read Port Value Error");
  EXPECT_EQ(port_value, 0xFF);
  // A drive that offers no byte has not told its setting either.
  rig.start("QV-6530QON,loader,softid=3C,fault=emptyblock:3C");
  EXPECT_EQ(step_read_port_value(), 255);
  EXPECT_EQ(port_value, 0xFF);
  EXPECT_EQ(rig.drive()->faults()[0].fired, 1u);
}

}  // namespace
