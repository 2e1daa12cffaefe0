// Port operations, the data-register byte order and the presence test of step 1, against the
// simulated drive.
#include <gtest/gtest.h>

#include "unit/sim/core_rig.h"

namespace {

TEST(PortOperations, WordWritesExchangeBytesAndReadsDoNot) {
  rig::Rig rig;
  AtaPorts = {0x170, 0x370, 0xE0};
  rig.start("QV-6210");
  port_out16(0x170, 0x1200, 0);
  port_out16(0x170, 0x1200, 1);
  port_out8(0x176, 0xE0, 0);
  port_out8(0x176, 0xE0, 1);
  ASSERT_EQ(rig.tap.writes.size(), 4u);
  EXPECT_EQ(rig.tap.writes[0].value, 0x0012);  // first byte on data lines 0-7
  EXPECT_EQ(rig.tap.writes[1].value, 0xFFED);  // complemented, then exchanged
  EXPECT_EQ(rig.tap.writes[2].value, 0xE0);
  EXPECT_EQ(rig.tap.writes[3].value, 0x1F);
  // INQUIRY data 05 80 00 21: the first byte received is the low half, as the drive sent it.
  port_out8(0x176, 0xE0, 0);
  ASSERT_EQ(port_in8(0x176), 0xE0);
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.inquiry), 0);
  ASSERT_EQ(wait_phase(0x08, 2, WaitMessage.data_in), 0);
  port_in8(0x177);
  EXPECT_EQ(port_in16(0x170, 0), 0x8005);
  EXPECT_EQ(port_in16(0x170, 1), 0xDEFF);  // 0x2100 complemented
}

TEST(PortOperations, PacketGoesOutInItsByteOrder) {
  rig::Rig rig;
  AtaPorts = {0x170, 0x370, 0xE0};
  rig.start("QV-6210");
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.inquiry), 0);
  std::vector<uint16_t> words;
  for (const rig::Access& w : rig.tap.writes) {
    if (w.word) words.push_back(w.value);
  }
  EXPECT_EQ(words, (std::vector<uint16_t>{0x0012, 0x0000, 0x0060, 0x0000, 0x0000, 0x0000}));
  ASSERT_EQ(rig.tap.commands.size(), 1u);
  EXPECT_EQ(rig.tap.commands[0].bytes(),
            (std::vector<uint8_t>{0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0}));
}

struct PresenceCase {
  uint16_t interface;
  uint8_t device_select;
  const char* drive;  // where it sits, and what its device register reads
  const char* label;
  int result;
};

class StepSetDevice : public testing::TestWithParam<PresenceCase> {
 protected:
  rig::Rig rig;
};

TEST_P(StepSetDevice, LabelAndPresence) {
  const PresenceCase& c = GetParam();
  const uint16_t command = c.interface < 2 ? 0x1F0 : 0x170;
  AtaPorts = {command, static_cast<uint16_t>(command + 0x200), c.device_select};
  RunOptions.interface = c.interface;
  rig.start(c.drive);
  EXPECT_EQ(step_set_device(8, 8, 32, 8), c.result);
  EXPECT_EQ(rig::row(8).substr(8, 24).find(c.label), 0u) << rig::row(8);
  EXPECT_EQ(rig::result(8), c.result == 0 ? "OK" : "ERROR : Drive is not present");
  ASSERT_FALSE(rig.tap.writes.empty());
  EXPECT_EQ(rig.tap.writes[0].port, command + 6);
  EXPECT_EQ(rig.tap.writes[0].value, c.device_select);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepSetDevice,
    testing::Values(
        PresenceCase{0, 0xE0, "QV-6210,slot=pm", "1. Set Primary Master", 0},
        PresenceCase{1, 0xF0, "QV-6210,slot=ps", "1. Set Primary Slave", 0},
        PresenceCase{2, 0xE0, "QV-6210,slot=sm", "1. Set Secondary Master", 0},
        PresenceCase{3, 0xF0, "QV-6210,slot=ss", "1. Set Secondary Slave", 0},
        PresenceCase{3, 0xF0, "QV-6210,slot=ss,fault=devreg:E0", "1. Set Secondary Slave", 255},
        PresenceCase{1, 0xF0, "QV-6210,slot=ps,fault=devreg:FF", "1. Set Primary Slave", 255},
        // The whole byte is compared, not only the device bit.
        PresenceCase{2, 0xE0, "QV-6210,slot=sm,fault=devreg:A0", "1. Set Secondary Master", 255}));

TEST(StepSetDevice, EmptyChannelIsNotPresent) {
  rig::Rig rig;  // nothing on the port bus: reads float to 0xFF
  AtaPorts = {0x170, 0x370, 0xE0};
  EXPECT_EQ(step_set_device(8, 8, 32, 8), 255);
  EXPECT_EQ(rig::result(8), "ERROR : Drive is not present");
}

}  // namespace
