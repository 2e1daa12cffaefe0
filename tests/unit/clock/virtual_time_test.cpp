// Virtual time that costs nothing: polls of the timer tick and of a busy simulated drive take
// whole rounds at once, and the delay and the waits still end at the very program time, with
// the same ticks, keys and screen, as when every poll of theirs ran.
#include <gtest/gtest.h>

#include <string>

#include "backends/sim_adapter.h"
#include "unit/sim/core_rig.h"

namespace {

// Counts the status reads on their way to the simulated drive.
class CountingBus : public PortBackend {
 public:
  explicit CountingBus(PortBackend* inner) : inner_(inner) {}
  uint8_t in8(uint16_t port) override {
    if ((port & 7) == 7 || port == 0x3F6 || port == 0x376) ++status_reads;
    return inner_->in8(port);
  }
  uint16_t in16(uint16_t port) override { return inner_->in16(port); }
  void out8(uint16_t port, uint8_t value) override { inner_->out8(port, value); }
  void out16(uint16_t port, uint16_t value) override { inner_->out16(port, value); }
  int status_reads = 0;

 private:
  PortBackend* inner_;
};

// A fresh program at virtual time 0, the screen drawn, no drive attached.
void fresh_program() {
  port_bus_attach(nullptr);
  reset_core_records();
  clock_use_virtual(false);  // restarts virtual time at 0
  clock_use_virtual(true);
  keys_reset();
  screen_reset();
  reset_text_mode();
  AtaPorts = {0x170, 0x370, 0xE0};
  goto_xy(32, 14);
}

std::string rotated(const char* text, size_t by) {
  const std::string s = text;
  return s.substr(by) + s.substr(0, by);
}

class VirtualTime : public testing::Test {
 protected:
  void SetUp() override { saved_ = WaitMessage; }
  void TearDown() override {
    WaitMessage = saved_;
    port_bus_attach(nullptr);
    sim_backend_stop();
    keys_reset();
    clock_reset();
  }
  struct WaitMessage saved_;
};

// Reads of the tick 10 us apart, with or without a key test (1 us) between them, see the next
// tick at the first read past its start (54,925 us) and the key at the first test past its time.
TEST_F(VirtualTime, PolledTickChangesAtTheReadItWouldChangeAt) {
  struct Case {
    bool key_tests;
    const char* keys;
    uint64_t seen_at_ns;  // the read that sees tick 1, or the key test that sees the key
    bool key;
  };
  const Case cases[] = {
      {false, "", 54930000, false},
      {true, "", 54933000, false},
      {true, "A@0.02", 20019000, true},
  };
  for (const Case& c : cases) {
    fresh_program();
    rig::press_keys(c.keys);
    int reads = 0;
    bool key = false;
    while (timer_ticks() == 0 && !key) {
      ++reads;
      if (c.key_tests) key = key_available() != 0;
    }
    EXPECT_EQ(key, c.key) << c.keys;
    EXPECT_EQ(clock_now_ns(), c.seen_at_ns) << c.keys;
    EXPECT_LT(reads, 10) << "the reads of one tick are taken at once";
  }
}

// delay_ms lasts whole + 1 ticks from the boundary; ESC during the whole ticks returns -1 at
// once, in the final tick it ends the wait with 0; other keys are read and do not shorten it.
// Each ends at the program time the delay had when it read the tick some 5,000 times a tick.
TEST_F(VirtualTime, DelayEndsAtTheSameTimeWithTheSameTicks) {
  struct Case {
    uint16_t ms;
    uint64_t start_ns;  // where in the first tick the delay begins
    const char* keys;
    int result;
    uint32_t ticks;  // after the boundary the delay started on
    uint64_t end_ns;
  };
  const Case cases[] = {
      {0, 20000000, "", 0, 1, 109851000},
      {54, 20000000, "", 0, 1, 109851000},
      {55, 20000000, "", 0, 2, 164785000},
      {800, 20000000, "", 0, 15, 878817000},
      {3000, 20000000, "", 0, 55, 3075825000},
      {800, 54924000, "", 0, 15, 933741000},
      {3000, 1000, "", 0, 55, 3075826000},
      {3000, 20000000, "ESC@1", -1, 17, 1000007000},
      {3000, 20000000, "ESC@0.07", -1, 0, 70001000},
      {3000, 20000000, "A@0.5,B@1", 0, 55, 3075827000},
      {800, 0, "A@0.3,ESC@0.3000055", -1, 4, 300023000},
      {54, 20000000, "ESC@0.07", 0, 0, 70011000},
  };
  for (const Case& c : cases) {
    fresh_program();
    rig::press_keys(c.keys);
    clock_advance_ns(c.start_ns);
    const uint32_t boundary = timer_ticks() + 1;
    EXPECT_EQ(delay_ms(c.ms), c.result) << c.ms << " " << c.keys;
    EXPECT_EQ(clock_now_ns(), c.end_ns) << c.ms << " " << c.keys;
    EXPECT_EQ(timer_ticks() - boundary, c.ticks) << c.ms << " " << c.keys;
    EXPECT_EQ(key_available(), 0) << "the keys were read: " << c.keys;
  }
}

// Waits on a drive that is slow or never answers reach their phase, their ERR, ESC or the time
// limit at the same program time as with a status read every 1 ms of drive time, with the
// same seconds and running texts on the screen. A wait that shows only the seconds takes the
// polls of each second at once, so that every second is shown; a running text turns at every
// poll, so its polls all run.
TEST_F(VirtualTime, WaitsOnASlowDriveEndAtTheSameTime) {
  struct Case {
    const char* drive;
    const char* keys;
    double limit;
    int (*command)();
    int result;
    uint64_t end_ns;
    const char* shown;  // row 12 from column 32
    size_t turned;      // the running text's turn, for its period
    int most_reads;     // status reads at most; 0: all (a running text)
    // A few rounds of polls for each second shown.
  };
  const Case cases[] = {
      {"QV-6530,loader,fault=delay:3C:70", "", 600, read_port_value, 0, 70000121000, "", 0,
       50 + 12 * 70},
      {"QV-6530,loader,fault=delay:3C:70,fault=dataerr:3C", "", 600, read_port_value, 255,
       70000091000, " 70 sec", 0, 50 + 12 * 70},
      {"QV-6530,loader,fault=delay:3C:70", "A@30", 600, read_port_value, 0, 70000121000, "", 0,
       50 + 12 * 70},
      {"QV-6530,loader,fault=delay:3C:70", "ESC@30", 600, read_port_value, 255, 30000972000, "", 0,
       50 + 12 * 30},
      {"QV-6530,loader,fault=nophase:3C", "", 9.5, read_port_value, 255, 9500267000, "", 0,
       50 + 12 * 10},
      {"QV-6210,fault=delay:12:5", "", 600, send_inquiry, 0, 5000169000, "", 3, 0},
      {"QV-6210,fault=busy:00", "", 7.25, test_unit_ready, 255, 7251902000,
       "<< Wait for BUSY clear <<< Wait for BUSY clear", 1, 0},
  };
  for (const Case& c : cases) {
    fresh_program();
    WaitMessage = saved_;
    rig::press_keys(c.keys);
    keys_set_time_limit(c.limit);
    ImageInfo.soft_id_address = 0xAF;
    AtaPorts = {0x1F0, 0x3F0, 0xE0};
    std::string error;
    ASSERT_TRUE(sim_backend_start(std::string(c.drive) + ",slot=pm", &error)) << error;
    CountingBus bus(port_bus_backend());
    port_bus_attach(&bus);
    goto_xy(32, 12);
    int result = c.command();
    // A second command after the busy one: its BUSY text runs until the time limit.
    if (c.command == test_unit_ready) result = test_unit_ready();
    EXPECT_EQ(result, c.result) << c.drive << " " << c.keys;
    EXPECT_EQ(clock_now_ns(), c.end_ns) << c.drive << " " << c.keys;
    EXPECT_EQ(rig::result(12), c.shown) << c.drive << " " << c.keys;
    EXPECT_EQ(std::string(WaitMessage.data_in),
              rotated(saved_.data_in, c.command == send_inquiry ? c.turned : 0))
        << c.drive;
    EXPECT_EQ(std::string(WaitMessage.busy),
              rotated(saved_.busy, c.command == test_unit_ready ? c.turned : 0))
        << c.drive;
    if (c.most_reads > 0) {
      EXPECT_LE(bus.status_reads, c.most_reads) << c.drive << " " << c.keys;
    }
    port_bus_attach(nullptr);
  }
}

}  // namespace
