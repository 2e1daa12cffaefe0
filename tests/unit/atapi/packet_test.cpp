// The packet protocol against the simulated drive: the command shapes, every failure of the
// waits, the phase test, the wait texts on screen and the silence while a read-back mismatch
// is shown.
#include <gtest/gtest.h>

#include "unit/sim/core_rig.h"

namespace {

// The secondary master, the mark at the result position of row 14.
class Packet : public testing::Test {
 protected:
  void SetUp() override {
    AtaPorts = {0x170, 0x370, 0xE0};
    goto_xy(32, 14);
  }

  static int run_no_data() {
    if (issue_packet_command() != 0) return 255;
    if (send_packet(&PacketTable.test_unit_ready) != 0) return 255;
    return wait_command_complete(WaitMessage.complete);
  }

  rig::Rig rig;
};

TEST_F(Packet, IssueWritesTheTaskFileInOrder) {
  rig.start("QV-6210");
  ASSERT_EQ(run_no_data(), 0);
  std::vector<std::pair<uint16_t, uint16_t>> byte_writes;
  for (const rig::Access& w : rig.tap.writes) {
    if (!w.word) byte_writes.push_back({w.port, w.value});
  }
  const std::vector<std::pair<uint16_t, uint16_t>> expected = {
      {0x176, 0xE0}, {0x174, 0xFF}, {0x175, 0xFF}, {0x171, 0x00}, {0x177, 0xA0}};
  EXPECT_EQ(byte_writes, expected);
  ASSERT_EQ(rig.tap.commands.size(), 1u);
  EXPECT_EQ(rig.tap.commands[0].bytes(), std::vector<uint8_t>(12, 0));
}

TEST_F(Packet, DataInAndDataOutShapes) {
  rig.start("QV-6210,fault=short:12:5,fault=short:CC:4");
  // Data in: the odd byte count gives three words, the last one padded with 0.
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.inquiry), 0);
  ASSERT_EQ(wait_phase(0x08, 2, WaitMessage.data_in), 0);
  port_in8(0x177);
  uint8_t buffer[8] = {};
  EXPECT_EQ(read_data_words(buffer, sizeof buffer, read_byte_count()), 3u);
  ASSERT_EQ(wait_command_complete(WaitMessage.complete), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6),
            (std::vector<uint8_t>{0x05, 0x80, 0x00, 0x21, 0x5B, 0x00}));
  // Data out: the drive takes two words.
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.program_change), 0);
  ASSERT_EQ(wait_phase(0x08, 0, WaitMessage.data_out), 0);
  port_out16(0x170, 0xAABB, 0);
  port_out16(0x170, 0xCCDD, 0);
  ASSERT_EQ(wait_command_complete(NO_TEXT), 0);
  ASSERT_EQ(rig.tap.commands.size(), 2u);
  EXPECT_TRUE(rig.tap.commands[0].data_out.empty());
  EXPECT_EQ(rig.tap.commands[1].data_out, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
}

TEST_F(Packet, DataWordsBeyondTheBufferAreReadAndDropped) {
  // INQUIRY data of 65,535 bytes in one block: the byte count 0xFFFF.
  rig.start("QV-6210,fault=long:12:65439,fault=oddlimit:12");
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.inquiry), 0);
  ASSERT_EQ(wait_phase(0x08, 2, WaitMessage.data_in), 0);
  port_in8(0x177);
  uint8_t buffer[10] = {};
  EXPECT_EQ(read_data_words(buffer, 9, read_byte_count()), 32768u);
  EXPECT_EQ(buffer[8], 'V');   // the identity's first byte
  EXPECT_EQ(buffer[9], 0x00);  // past the capacity given
  EXPECT_EQ(wait_command_complete(WaitMessage.complete), 0);
}

// Every row of the failure table, and the stuck BSY after the PACKET command.
enum class Stays { NOTHING, BUSY_TEXT, DATA_IN_TEXT };

struct FailureCase {
  const char* name;
  const char* drive;
  const char* keys;
  bool data_in;  // the phase waited for is data in (else the status phase)
  int packets_sent;
  Stays stays;   // what the result area shows afterwards
  bool at_mark;  // the cursor is back at the mark (else it stays after the blanking)
};

class PacketFailure : public testing::TestWithParam<FailureCase> {
 protected:
  rig::Rig rig;
};

TEST_P(PacketFailure, CommandFailsWith255) {
  const FailureCase& c = GetParam();
  AtaPorts = {0x170, 0x370, 0xE0};
  goto_xy(32, 14);
  rig.start(c.drive);
  rig::press_keys(c.keys);
  int result = issue_packet_command();
  if (result == 0)
    result = send_packet(c.data_in ? &PacketTable.inquiry : &PacketTable.test_unit_ready);
  if (result == 0 && c.data_in) result = wait_phase(0x08, 2, WaitMessage.data_in);
  if (result == 0) result = wait_command_complete(WaitMessage.complete);
  EXPECT_EQ(result, 255);
  EXPECT_EQ(static_cast<int>(rig.tap.commands.size()), c.packets_sent);
  // The failures without ESC end at once, not at the key-test time limit.
  if (std::string(c.keys).empty()) {
    EXPECT_LT(clock_now_ns(), 1000000000u);
  }
  std::string shown;
  if (c.stays == Stays::BUSY_TEXT) shown = std::string(WaitMessage.busy, 46);
  if (c.stays == Stays::DATA_IN_TEXT) shown = std::string(WaitMessage.data_in, 46);
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  EXPECT_EQ(rig::result(14), shown);
  int column, row;
  bool visible;
  screen_cursor(&column, &row, &visible);
  EXPECT_EQ(row, 14);
  EXPECT_EQ(column, c.at_mark ? 32 : 79);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PacketFailure,
    testing::Values(FailureCase{"EscWhileBusy", "QV-6210,fault=busypolls:999999999", "ESC@0.01",
                                false, 0, Stays::BUSY_TEXT, true},
                    FailureCase{"ErrAfterPacket", "QV-6210,fault=packeterr", "", false, 0,
                                Stays::NOTHING, false},
                    FailureCase{"NoDrqAfterBusy", "QV-6210,fault=nodrq", "", false, 0,
                                Stays::NOTHING, false},
                    // The running text stays where the error found it.
                    FailureCase{"ErrInPhaseWait", "QV-6210,fault=delay:12:0.5,fault=dataerr:12", "",
                                true, 1, Stays::DATA_IN_TEXT, true},
                    FailureCase{"EscInPhaseWait", "QV-6210,fault=nophase", "ESC@0.01", false, 1,
                                Stays::NOTHING, true},
                    FailureCase{"CheckAtCompletion", "QV-6210,fault=check:00:05-24-00", "", false,
                                1, Stays::NOTHING, true},
                    // Without the ESC test this would hold the program for good; the drive gives up
                    // long after the ESC, so a missing test fails here instead of hanging.
                    FailureCase{"StuckBusyAfterPacket", "QV-6210,fault=packetbusy:100", "ESC@0.01",
                                false, 0, Stays::NOTHING, true}),
    [](const testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST_F(Packet, StatusPhaseNeedsBsyAndDrqClearAndReasonThree) {
  rig.start("QV-6210,fault=statusdrq:00:40");  // reason 3 shown while DRQ is still set
  ASSERT_EQ(run_no_data(), 0);
  EXPECT_GE(rig.tap.alt_reads, 40);
}

TEST_F(Packet, MarqueeRotationContinuesAcrossCommands) {
  rig.start("QV-6210,fault=busypolls:4");  // four busy polls before each command
  const std::string before = WaitMessage.busy;
  ASSERT_EQ(run_no_data(), 0);
  ASSERT_EQ(run_no_data(), 0);
  EXPECT_EQ(std::string(WaitMessage.busy), before.substr(8) + before.substr(0, 8));
  EXPECT_EQ(rig::result(14), "");  // blanked once BSY cleared
}

TEST_F(Packet, EscInBusyWaitLeavesTheRotatedText) {
  rig.start("QV-6210,fault=busypolls:999999999");
  rig::press_keys("ESC@0.005");
  EXPECT_EQ(issue_packet_command(), 255);
  std::string shown(WaitMessage.busy, 46);
  while (shown.back() == ' ') shown.pop_back();
  EXPECT_EQ(rig::result(14), shown);
}

TEST_F(Packet, NoTextShowsElapsedSecondsAndBlanksOnArrival) {
  rig.start("QV-6210,fault=delay:00:70.5");
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.test_unit_ready), 0);
  std::string last;
  rig.tap.on_status = [&] { last = rig::result(14); };
  ASSERT_EQ(wait_phase(0x00, 3, NO_TEXT), 0);
  EXPECT_EQ(last, " 70 sec");
  EXPECT_EQ(rig::result(14), "");
}

TEST_F(Packet, WaitsStaySilentWhileReadbackMismatchIsShown) {
  rig.start("QV-6210,fault=delay:00:3");
  readback_mismatch = 1;
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.test_unit_ready), 0);
  return_to_mark();
  plain_out("Mismatch report");
  EXPECT_EQ(wait_command_complete(NO_TEXT), 0);
  EXPECT_EQ(rig::result(14), "Mismatch report");
}

TEST(WaitMessage, TextsHaveTheirLengths) {
  // Rotation moves the text but keeps its length.
  EXPECT_EQ(strlen(WaitMessage.busy), 72u);
  EXPECT_EQ(strlen(WaitMessage.drq), 75u);
  EXPECT_EQ(strlen(WaitMessage.data_in), 86u);
  EXPECT_EQ(strlen(WaitMessage.data_out), 88u);
  EXPECT_EQ(strlen(WaitMessage.complete), 92u);
}

}  // namespace
