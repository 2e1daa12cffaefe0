// The packet protocol: the command shapes, every failure of the waits, the phase test, the
// wait texts on screen and the silence while a read-back mismatch is shown.
#include <gtest/gtest.h>

#include "unit/atapi/fake_drive.h"

namespace {

class Packet : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset_globals(&drive);
    keys_set_time_limit(600);  // a wait that never ends fails the test instead of hanging
  }
  void TearDown() override { port_bus_attach(nullptr); }

  int run_no_data() {
    if (issue_packet_command() != 0) return 255;
    if (send_packet(&PacketTable.test_unit_ready) != 0) return 255;
    return wait_command_complete(WaitMessage.complete);
  }

  fake::Drive drive;
};

TEST_F(Packet, IssueWritesTheTaskFileInOrder) {
  ASSERT_EQ(run_no_data(), 0);
  std::vector<std::pair<uint16_t, uint16_t>> byte_writes;
  for (const fake::Write& w : drive.writes) {
    if (!w.word) byte_writes.push_back({w.port, w.value});
  }
  const std::vector<std::pair<uint16_t, uint16_t>> expected = {
      {0x176, 0xE0}, {0x174, 0xFF}, {0x175, 0xFF}, {0x171, 0x00}, {0x177, 0xA0}};
  EXPECT_EQ(byte_writes, expected);
  ASSERT_EQ(drive.packets.size(), 1u);
  EXPECT_EQ(drive.packets[0], fake::Packet{});
}

TEST_F(Packet, DataInAndDataOutShapes) {
  drive.answer = [](const fake::Packet& p) {
    return p[0] == 0x12 ? fake::data_in({1, 2, 3, 4, 5}) : fake::data_out(4);
  };
  // Data in: the odd byte count gives three words.
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.inquiry), 0);
  ASSERT_EQ(wait_phase(0x08, 2, WaitMessage.data_in), 0);
  port_in8(0x177);
  uint8_t buffer[8] = {};
  EXPECT_EQ(read_data_words(buffer, sizeof buffer, read_byte_count()), 3u);
  ASSERT_EQ(wait_command_complete(WaitMessage.complete), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0}));
  // Data out.
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.program_change), 0);
  ASSERT_EQ(wait_phase(0x08, 0, WaitMessage.data_out), 0);
  port_out16(0x170, 0xAABB, 0);
  port_out16(0x170, 0xCCDD, 0);
  ASSERT_EQ(wait_command_complete(NO_TEXT), 0);
  ASSERT_EQ(drive.data_out.size(), 1u);
  EXPECT_EQ(drive.data_out[0], (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
}

TEST_F(Packet, DataWordsBeyondTheBufferAreReadAndDropped) {
  drive.answer = [](const fake::Packet&) {
    fake::Response r = fake::data_in(std::vector<uint8_t>(200, 0x77));
    r.byte_count = 0xFFFF;
    return r;
  };
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.inquiry), 0);
  ASSERT_EQ(wait_phase(0x08, 2, WaitMessage.data_in), 0);
  port_in8(0x177);
  uint8_t buffer[10] = {};
  EXPECT_EQ(read_data_words(buffer, 9, read_byte_count()), 32768u);
  EXPECT_EQ(buffer[8], 0x77);
  EXPECT_EQ(buffer[9], 0x00);  // past the capacity given
  EXPECT_EQ(wait_command_complete(WaitMessage.complete), 0);
}

// Every row of the failure table, and the stuck BSY after the PACKET command.
struct FailureCase {
  const char* name;
  std::function<void(fake::Drive&)> setup;
  const char* keys;
  int packets_sent;
  bool marquee;  // the BUSY text stays in the result area; else the area is blank
  bool at_mark;  // the cursor is back at the mark (else it stays after the blanking)
};

class PacketFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(PacketFailure, CommandFailsWith255) {
  const FailureCase& c = GetParam();
  fake::Drive drive;
  fake::reset_globals(&drive);
  keys_set_time_limit(600);
  c.setup(drive);
  fake::press_keys(c.keys);
  int result = issue_packet_command();
  if (result == 0) result = send_packet(&PacketTable.test_unit_ready);
  if (result == 0) result = wait_command_complete(WaitMessage.complete);
  EXPECT_EQ(result, 255);
  EXPECT_EQ(static_cast<int>(drive.packets.size()), c.packets_sent);
  // The failures without ESC end at once, not at the key-test time limit.
  if (std::string(c.keys).empty()) {
    EXPECT_LT(clock_now_ns(), 1000000000u);
  }
  std::string shown = c.marquee ? std::string(WaitMessage.busy, 46) : "";
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  EXPECT_EQ(fake::result(14), shown);
  int column, row;
  bool visible;
  screen_cursor(&column, &row, &visible);
  EXPECT_EQ(row, 14);
  EXPECT_EQ(column, c.at_mark ? 32 : 79);
  port_bus_attach(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PacketFailure,
    testing::Values(
        FailureCase{"EscWhileBusy", [](fake::Drive& d) { d.busy_before_command = 1 << 30; },
                    "ESC@0.01", 0, true, true},
        FailureCase{"ErrAfterPacket", [](fake::Drive& d) { d.err_after_packet = true; }, "", 0,
                    false, false},
        FailureCase{"NoDrqAfterBusy", [](fake::Drive& d) { d.no_drq_after_packet = true; }, "", 0,
                    false, false},
        FailureCase{"ErrInPhaseWait",
                    [](fake::Drive& d) {
                      d.answer = [](const fake::Packet&) {
                        fake::Response r;
                        r.err_in_phase = true;
                        return r;
                      };
                    },
                    "", 1, false, true},
        FailureCase{"EscInPhaseWait",
                    [](fake::Drive& d) {
                      d.answer = [](const fake::Packet&) {
                        fake::Response r;
                        r.never_phase = true;
                        return r;
                      };
                    },
                    "ESC@0.01", 1, false, true},
        FailureCase{"CheckAtCompletion",
                    [](fake::Drive& d) {
                      d.answer = [](const fake::Packet&) {
                        fake::Response r;
                        r.check = true;
                        return r;
                      };
                    },
                    "", 1, false, true},
        // Without the ESC test this would hold the program for good; the drive gives up
        // long after the ESC, so a missing test fails here instead of hanging.
        FailureCase{"StuckBusyAfterPacket", [](fake::Drive& d) { d.busy_after_packet = 2000000; },
                    "ESC@0.01", 0, false, true}),
    [](const testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST_F(Packet, StatusPhaseNeedsBsyAndDrqClearAndReasonThree) {
  drive.answer = [](const fake::Packet&) {
    fake::Response r;
    r.drq_at_complete = 40;  // reason 3 shown while DRQ is still set
    return r;
  };
  ASSERT_EQ(run_no_data(), 0);
  EXPECT_GE(drive.alt_reads, 40);
}

TEST_F(Packet, MarqueeRotationContinuesAcrossCommands) {
  const std::string before = WaitMessage.busy;
  drive.busy_before_command = 5;
  ASSERT_EQ(run_no_data(), 0);
  drive.busy_before_command = 3;
  ASSERT_EQ(run_no_data(), 0);
  EXPECT_EQ(std::string(WaitMessage.busy), before.substr(8) + before.substr(0, 8));
  EXPECT_EQ(fake::result(14), "");  // blanked once BSY cleared
}

TEST_F(Packet, EscInBusyWaitLeavesTheRotatedText) {
  drive.busy_before_command = 1 << 30;
  fake::press_keys("ESC@0.005");
  EXPECT_EQ(issue_packet_command(), 255);
  std::string shown(WaitMessage.busy, 46);
  while (shown.back() == ' ') shown.pop_back();
  EXPECT_EQ(fake::result(14), shown);
}

TEST_F(Packet, NoTextShowsElapsedSecondsAndBlanksOnArrival) {
  drive.answer = [](const fake::Packet&) {
    fake::Response r;
    r.phase_after_ns = clock_now_ns() + 70500000000ull;
    return r;
  };
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.test_unit_ready), 0);
  std::string last;
  drive.on_busy_poll = [&] { last = fake::result(14); };
  ASSERT_EQ(wait_phase(0x00, 3, NO_TEXT), 0);
  EXPECT_EQ(last, " 70 sec");
  EXPECT_EQ(fake::result(14), "");
}

TEST_F(Packet, WaitsStaySilentWhileReadbackMismatchIsShown) {
  readback_mismatch = 1;
  drive.answer = [](const fake::Packet&) {
    fake::Response r;
    r.phase_after_ns = clock_now_ns() + 3000000000ull;
    return r;
  };
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.test_unit_ready), 0);
  return_to_mark();
  plain_out("Mismatch report");
  EXPECT_EQ(wait_command_complete(NO_TEXT), 0);
  EXPECT_EQ(fake::result(14), "Mismatch report");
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
