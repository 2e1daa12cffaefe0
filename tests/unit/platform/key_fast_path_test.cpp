// The key test's fast path against the full test: timed keys and the time limit at their
// microsecond while data words move the clock too, Ctrl-C and changed keys seen within a few
// tests, and the empty channel that starts a deferred backend.
#include <gtest/gtest.h>

#include <string>

#include "backends/backend.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/port_bus.h"
#include "unit/platform/key_fixture.h"

namespace {

class KeyFastPath : public VirtualKeysTest {
 protected:
  // Key tests until one finds a key, each followed by a port access's worth of time; the
  // number of tests, or -1 when none found one.
  static long tests_until_key(uint64_t between_ns, long at_most) {
    for (long n = 1; n <= at_most; ++n) {
      if (key_available()) return n;
      clock_advance_ns(between_ns);
    }
    return -1;
  }
};

TEST_F(KeyFastPath, TimedKeyAndTimeLimitAreSeenAtTheirMicrosecond) {
  struct Case {
    bool limit;  // else a timed ESC
    double at_s;
    uint64_t between_ns;
  };
  const Case cases[] = {
      {false, 0.0123456, 0}, {false, 0.0123456, 1000}, {false, 2.5, 3000},
      {true, 0.0123456, 0},  {true, 0.7, 1000},        {true, 2.5, 3000},
  };
  for (const Case& c : cases) {
    SetUp();
    script(c.limit ? "" : "ESC@" + std::to_string(c.at_s));
    if (c.limit) keys_set_time_limit(c.at_s);
    const uint64_t at = static_cast<uint64_t>(c.at_s * 1e9 + 0.5);
    ASSERT_GT(tests_until_key(c.between_ns, 10000000), 0) << c.at_s;
    EXPECT_GE(clock_now_ns(), at) << c.limit << " " << c.at_s;
    EXPECT_LT(clock_now_ns(), at + CLOCK_KEY_TEST_NS + c.between_ns) << c.limit << " " << c.at_s;
  }
}

TEST_F(KeyFastPath, CtrlCReachesTheTestWithinAFewTests) {
  // Under virtual time with scripted keys the full test runs every 4 ms of program time, under
  // real time every 16 tests.
  for (bool virtual_time : {true, false}) {
    SetUp();
    clock_use_virtual(virtual_time);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(key_available(), 0);
    keys_interrupt();
    const long n = tests_until_key(0, 100000);
    EXPECT_GT(n, 0) << virtual_time;
    EXPECT_LE(n, virtual_time ? 4001 : 16) << virtual_time;
  }
}

TEST_F(KeyFastPath, ChangedKeysAndClockCountFromTheNextTest) {
  EXPECT_EQ(key_available(), 0);
  keys_set_time_limit(0);
  EXPECT_EQ(key_available(), 1) << "a new time limit";
  keys_reset();
  EXPECT_EQ(key_available(), 0);
  script("ESC@0");
  EXPECT_EQ(key_available(), 1) << "a new script";
  EXPECT_EQ(read_key(), 27);
  EXPECT_EQ(key_available(), 0);
  // Time starts again at 0 with virtual time switched on anew; each test still moves it.
  clock_use_virtual(false);
  clock_use_virtual(true);
  for (int i = 0; i < 50; ++i) key_available();
  EXPECT_EQ(clock_now_ns(), 50 * CLOCK_KEY_TEST_NS);
}

PortBackend* g_started = nullptr;
int g_starts = 0;

struct WordBackend : PortBackend {
  uint8_t in8(uint16_t) override { return 0x5A; }
  uint16_t in16(uint16_t) override { return 0x1234; }
  void out8(uint16_t, uint8_t) override {}
  void out16(uint16_t, uint16_t value) override { last = value; }
  uint16_t last = 0;
};

TEST(PortBusDeferred, FirstAccessOfAnyKindStartsTheBackendOnce) {
  WordBackend backend;
  g_started = &backend;
  for (int kind = 0; kind < 4; ++kind) {
    port_bus_attach(nullptr);
    EXPECT_EQ(port_bus_backend(), nullptr);
    g_starts = 0;
    port_bus_defer_start([] {
      ++g_starts;
      port_bus_attach(g_started);
    });
    const uint64_t words = port_bus_word_accesses();
    switch (kind) {
      case 0:
        EXPECT_EQ(bus_in8(0x1F7), 0x5A);
        break;
      case 1:
        EXPECT_EQ(bus_in16(0x1F0), 0x1234);
        break;
      case 2:
        bus_out8(0x1F6, 0xE0);
        break;
      case 3:
        bus_out16(0x1F0, 0xBEEF);
        EXPECT_EQ(backend.last, 0xBEEF);
        break;
    }
    EXPECT_EQ(port_bus_word_accesses() - words, kind % 2 == 1 ? 1u : 0u) << kind;
    EXPECT_EQ(port_bus_backend(), &backend) << kind;
    EXPECT_EQ(bus_in16(0x1F0), 0x1234);
    EXPECT_EQ(g_starts, 1) << kind;
  }
  // A start that attaches nothing leaves the channel empty.
  port_bus_attach(nullptr);
  port_bus_defer_start([] {});
  EXPECT_EQ(bus_in16(0x1F0), 0xFFFF);
  EXPECT_EQ(port_bus_backend(), nullptr);
}

}  // namespace
