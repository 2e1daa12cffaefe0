// Port operations, the data-register byte order and the presence test of step 1.
#include <gtest/gtest.h>

#include "unit/atapi/fake_drive.h"

namespace {

// Records the raw bus and answers reads with fixed values.
struct Recorder : PortBackend {
  std::vector<fake::Write> writes;
  uint8_t byte = 0x5A;
  uint16_t word = 0x1234;
  uint8_t in8(uint16_t) override { return byte; }
  uint16_t in16(uint16_t) override { return word; }
  void out8(uint16_t port, uint8_t value) override { writes.push_back({port, value, false}); }
  void out16(uint16_t port, uint16_t value) override { writes.push_back({port, value, true}); }
};

TEST(PortOperations, WordWritesExchangeBytesAndReadsDoNot) {
  Recorder bus;
  port_bus_attach(&bus);
  port_out16(0x170, 0x1200, 0);
  port_out16(0x170, 0x1200, 1);
  port_out8(0x176, 0xE0, 0);
  port_out8(0x176, 0xE0, 1);
  ASSERT_EQ(bus.writes.size(), 4u);
  EXPECT_EQ(bus.writes[0].value, 0x0012);  // first byte on data lines 0-7
  EXPECT_EQ(bus.writes[1].value, 0xFFED);  // complemented, then exchanged
  EXPECT_EQ(bus.writes[2].value, 0xE0);
  EXPECT_EQ(bus.writes[3].value, 0x1F);
  EXPECT_EQ(port_in16(0x170, 0), 0x1234);
  EXPECT_EQ(port_in16(0x170, 1), 0xEDCB);
  EXPECT_EQ(port_in8(0x177), 0x5A);
  port_bus_attach(nullptr);
}

TEST(PortOperations, PacketGoesOutInItsByteOrder) {
  fake::Drive drive;
  fake::reset_globals(&drive);
  ASSERT_EQ(issue_packet_command(), 0);
  ASSERT_EQ(send_packet(&PacketTable.inquiry), 0);
  std::vector<uint16_t> words;
  for (const fake::Write& w : drive.writes) {
    if (w.word) words.push_back(w.value);
  }
  EXPECT_EQ(words, (std::vector<uint16_t>{0x0012, 0x0000, 0x0060, 0x0000, 0x0000, 0x0000}));
  port_bus_attach(nullptr);
}

struct PresenceCase {
  uint16_t interface;
  uint8_t device_select;
  int device_reads;  // -1: the register echoes what was written
  const char* label;
  int result;
};

class StepSetDevice : public testing::TestWithParam<PresenceCase> {};

TEST_P(StepSetDevice, LabelAndPresence) {
  const PresenceCase& c = GetParam();
  fake::Drive drive;
  fake::reset_globals(&drive);
  drive.cmd = c.interface < 2 ? 0x1F0 : 0x170;
  drive.ctl = c.interface < 2 ? 0x3F0 : 0x370;
  AtaPorts = {drive.cmd, drive.ctl, c.device_select};
  RunOptions.interface = c.interface;
  drive.device_fixed = c.device_reads;
  EXPECT_EQ(step_set_device(8, 8, 32, 8), c.result);
  EXPECT_EQ(fake::row(8).substr(8, 24).find(c.label), 0u) << fake::row(8);
  EXPECT_EQ(fake::result(8), c.result == 0 ? "OK" : "ERROR : Drive is not present");
  ASSERT_FALSE(drive.writes.empty());
  EXPECT_EQ(drive.writes[0].port, drive.cmd + 6);
  EXPECT_EQ(drive.writes[0].value, c.device_select);
  port_bus_attach(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, StepSetDevice,
                         testing::Values(PresenceCase{0, 0xE0, -1, "1. Set Primary Master", 0},
                                         PresenceCase{1, 0xF0, -1, "1. Set Primary Slave", 0},
                                         PresenceCase{2, 0xE0, -1, "1. Set Secondary Master", 0},
                                         PresenceCase{3, 0xF0, -1, "1. Set Secondary Slave", 0},
                                         PresenceCase{3, 0xF0, 0xE0, "1. Set Secondary Slave", 255},
                                         PresenceCase{1, 0xF0, 0xFF, "1. Set Primary Slave", 255},
                                         // The whole byte is compared, not only the device bit.
                                         PresenceCase{2, 0xE0, 0xA0, "1. Set Secondary Master",
                                                      255}));

TEST(StepSetDevice, EmptyChannelIsNotPresent) {
  fake::Drive drive;
  fake::reset_globals(&drive);
  port_bus_attach(nullptr);  // reads float to 0xFF
  EXPECT_EQ(step_set_device(8, 8, 32, 8), 255);
  EXPECT_EQ(fake::result(8), "ERROR : Drive is not present");
}

}  // namespace
