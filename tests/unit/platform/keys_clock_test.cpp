// Key sources (--keys script, timed keys, time limit, Ctrl-C), the clock, the tick and the RTC.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/port_bus.h"
#include "unit/platform/key_fixture.h"

namespace {

class Keys : public VirtualKeysTest {
 protected:
  static void advance_to(double seconds) {
    uint64_t at = static_cast<uint64_t>(seconds * 1e9);
    if (clock_now_ns() < at) clock_advance_ns(at - clock_now_ns());
  }
};

TEST_F(Keys, ScriptSyntax) {
  const char* good[] = {
      "",         "Y",       "y,N,ESC,ENTER,COMMA", "esc,Enter",          "@,E",
      "ESC@12.5", "A@0,B@3", "SIGTERM@1",           "S,sighup@0.5,ESC@2", "SIGQUIT@0,SIGINT@3"};
  for (const char* s : good) {
    std::string error;
    EXPECT_TRUE(keys_set_script(s, &error)) << s << ": " << error;
  }
  const char* bad[] = {"YES",     "Y,,N", "Y,",      ",Y",        "ESC@",      "ESC@-1",   "ESC@1s",
                       "ESC@nan", "@@",   "SIGTERM", "SIGKILL@1", "SIGUSR1@2", "SIGTERM@x"};
  for (const char* s : bad) {
    std::string error;
    EXPECT_FALSE(keys_set_script(s, &error)) << s;
    EXPECT_FALSE(error.empty()) << s;
  }
}

TEST_F(Keys, PlainEntriesAnswerBlockingReadsInOrderThenEscForever) {
  script("Y,n,ENTER,COMMA,ESC,E");
  EXPECT_EQ(key_available(), 0) << "plain entries are not seen by key tests";
  int expected[] = {'Y', 'n', 13, ',', 27, 'E', 27, 27};
  for (int code : expected) EXPECT_EQ(read_key(), code);
}

TEST_F(Keys, EmptyScriptDeclinesEveryRead) {
  EXPECT_EQ(key_available(), 0);
  EXPECT_EQ(read_key(), 27);
  EXPECT_EQ(read_key(), 27);
}

TEST_F(Keys, TimedKeysWaitInTheBufferFromTheirTime) {
  script("Y,A@1.5,ESC@2");
  advance_to(1.4);
  EXPECT_EQ(key_available(), 0);
  advance_to(1.5);
  EXPECT_EQ(key_available(), 1);
  EXPECT_EQ(key_available(), 1) << "a key test does not take the key";
  advance_to(3);
  EXPECT_EQ(read_key(), 'A') << "due timed keys come before plain ones";
  EXPECT_EQ(read_key(), 27);
  EXPECT_EQ(read_key(), 'Y');
  EXPECT_EQ(key_available(), 0);
}

TEST_F(Keys, ABlockingReadWaitsForTheNextTimedKey) {
  script("X@7");
  EXPECT_EQ(read_key(), 'X');
  EXPECT_GE(clock_now_ns(), 7000000000u);
  EXPECT_LT(clock_now_ns(), 7001000000u);
  EXPECT_EQ(read_key(), 27);
}

TEST_F(Keys, TimedKeysOfTheSameTimeKeepTheirOrder) {
  script("B@2,A@1,C@2");
  advance_to(2);
  EXPECT_EQ(read_key(), 'A');
  EXPECT_EQ(read_key(), 'B');
  EXPECT_EQ(read_key(), 'C');
}

TEST_F(Keys, TimeLimitMakesEveryKeyTestSeeEsc) {
  script("Y,Y");
  keys_set_time_limit(10);
  advance_to(9.9);
  EXPECT_EQ(key_available(), 0);
  EXPECT_EQ(read_key(), 'Y');
  advance_to(10);
  EXPECT_EQ(key_available(), 1);
  EXPECT_EQ(read_key(), 27);
  EXPECT_EQ(key_available(), 1);
}

TEST_F(Keys, InterruptIsEscForTestsAndReads) {
  script("Y");
  keys_interrupt();
  EXPECT_EQ(key_available(), 1);
  EXPECT_EQ(read_key(), 27);
  EXPECT_EQ(read_key(), 27);
  keys_reset();
  EXPECT_EQ(key_available(), 0);
}

TEST_F(Keys, KeyTestsMoveVirtualTime) {
  uint64_t before = clock_now_ns();
  for (int i = 0; i < 1000; ++i) key_available();
  EXPECT_EQ(clock_now_ns() - before, 1000 * CLOCK_KEY_TEST_NS);
}

// Terminal bytes as keys: escape sequences become extended keys (0, code), never a lone ESC;
// the bytes come through a pipe put in place of standard input, closed after them.
TEST_F(Keys, TerminalBytesAndEscapeSequences) {
  // A NUL is Ctrl-@, the extended key 3 (so the key after it stays a key of its own).
  const std::string nul(1, '\0');
  const std::string bytes = std::string("\x1b[A")  // up
                            + "\x1bOP"             // F1
                            + "\x1b[3~"            // Delete
                            + "\x1b[1;5C"          // Ctrl+Right
                            + "\x1b[200~"          // unknown: dropped whole
                            + "y\r\x7f"            // a key, Enter, Backspace
                            + nul + "n"            // Ctrl-@, a key
                            + "\x1b" + nul         // Alt+Ctrl-@: no key, and never ESC
                            +
                            "\x1b"
                            "a"        // Alt+A
                            + "\x1b";  // ESC on its own
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fds[1]);
  int saved_stdin = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  keys_use_terminal();
  std::vector<int> keys;
  for (int i = 0; i < 18; ++i) keys.push_back(read_key());
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  keys_reset();
  EXPECT_EQ(keys,
            (std::vector<int>{0, 72, 0, 59, 0, 83, 0, 77, 'y', 13, 8, 0, 3, 'n', 0, 30, 27, 27}));
}

// A terminal whose bytes arrive at given milliseconds: the key layer's waits on it move a
// clock of its own, so gaps between bytes cost no real time.
struct TimedTerminal {
  int write_fd = -1;
  std::vector<std::pair<int, std::string>> chunks;  // arrival (ms), bytes
  size_t next = 0;
  int now_ms = 0;
};
TimedTerminal g_timed;

bool timed_wait(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) > 0) return true;
  if (g_timed.next == g_timed.chunks.size()) {
    // Nothing more will come: the end of input.
    if (g_timed.write_fd >= 0) close(g_timed.write_fd);
    g_timed.write_fd = -1;
    return true;
  }
  const auto& [at, bytes] = g_timed.chunks[g_timed.next];
  if (timeout_ms >= 0 && at > g_timed.now_ms + timeout_ms) {
    g_timed.now_ms += timeout_ms;
    return false;
  }
  g_timed.now_ms = std::max(g_timed.now_ms, at);
  EXPECT_EQ(write(g_timed.write_fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  ++g_timed.next;
  return true;
}

// An ESC is ESC only when nothing follows it within 25 ms: an arrow key or Alt+key that a
// slow link splits by 20 ms is that key; a gap of 30 ms makes the ESC a key of its own.
TEST_F(Keys, EscapeSequencesSplitByTheLink) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> chunks;
    std::vector<int> keys;  // up to the ESC the end of input gives
  } cases[] = {
      {"up, 20 ms after its ESC", {{0, "\x1b"}, {20, "[A"}}, {0, 72}},
      {"up, split inside the sequence", {{0, "\x1b["}, {20, "A"}}, {0, 72}},
      {"F1, 20 ms after its ESC", {{0, "\x1b"}, {20, "OP"}}, {0, 59}},
      {"Alt+X, 20 ms after its ESC", {{0, "\x1b"}, {20, "x"}}, {0, 45}},
      {"ESC, then 30 ms later a key", {{0, "\x1b"}, {30, "y"}}, {27, 'y'}},
      {"ESC, then 30 ms later '[A'", {{0, "\x1b"}, {30, "[A"}}, {27, '[', 'A'}},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    g_timed = TimedTerminal{fds[1], c.chunks, 0, 0};
    keys_set_terminal_wait(timed_wait);
    keys_use_terminal(fds[0]);
    std::vector<int> keys;
    for (size_t i = 0; i < c.keys.size(); ++i) keys.push_back(read_key());
    EXPECT_EQ(keys, c.keys) << c.what;
    EXPECT_EQ(read_key(), 27) << c.what << ": the end of input";
    keys_set_terminal_wait(nullptr);
    keys_reset();
    if (g_timed.write_fd >= 0) close(g_timed.write_fd);
    close(fds[0]);
  }
}

TEST(Clock, TimerTicksFollowProgramTime) {
  clock_reset();
  clock_use_virtual(true);
  struct {
    double seconds;
    uint32_t ticks;
  } cases[] = {{0, 0}, {0.0549, 0}, {0.05494, 1}, {1, 18}, {10, 182}, {3600, 65543}};
  for (const auto& c : cases) {
    clock_use_virtual(false);
    clock_use_virtual(true);  // back to 0
    clock_advance_ns(static_cast<uint64_t>(c.seconds * 1e9));
    EXPECT_EQ(timer_ticks(), c.ticks) << c.seconds;
  }
  clock_reset();
}

TEST(Clock, VirtualTimeStartsAtZeroAndOnlyMovesWhenAdvanced) {
  clock_reset();
  clock_use_virtual(true);
  EXPECT_EQ(clock_now_ns(), 0u);
  clock_advance_ns(500);
  clock_use_virtual(true);
  EXPECT_EQ(clock_now_ns(), 500u);
  clock_reset();
  uint64_t a = clock_now_ns();
  clock_advance_ns(1000000000000u);  // real time: no effect
  EXPECT_LT(clock_now_ns() - a, 1000000000u);
}

TEST(Clock, RealTimeClockIsStartTimePlusProgramTimeInBcd) {
  clock_reset();
  clock_use_virtual(true);
  clock_set_start_time_of_day(23 * 3600 + 59 * 60 + 58);
  uint8_t h, m, s, d;
  bios_read_rtc(&h, &m, &s, &d);
  EXPECT_EQ(h, 0x23);
  EXPECT_EQ(m, 0x59);
  EXPECT_EQ(s, 0x58);
  clock_advance_ns(3500000000u);
  bios_read_rtc(&h, &m, &s, &d);
  EXPECT_EQ(h, 0x00);
  EXPECT_EQ(m, 0x00);
  EXPECT_EQ(s, 0x01);
  EXPECT_EQ(d, 0);
  clock_reset();
}

struct RecordingBackend : PortBackend {
  std::string log;
  uint8_t in8(uint16_t port) override {
    log += "in8 " + std::to_string(port) + ";";
    return 0x12;
  }
  uint16_t in16(uint16_t port) override {
    log += "in16 " + std::to_string(port) + ";";
    return 0x3456;
  }
  void out8(uint16_t port, uint8_t value) override {
    log += "out8 " + std::to_string(port) + "=" + std::to_string(value) + ";";
  }
  void out16(uint16_t port, uint16_t value) override {
    log += "out16 " + std::to_string(port) + "=" + std::to_string(value) + ";";
  }
};

TEST(PortBus, EmptyChannelFloatsHighAndDispatchGoesToTheBackend) {
  port_bus_attach(nullptr);
  EXPECT_EQ(bus_in8(0x1F7), 0xFF);
  EXPECT_EQ(bus_in16(0x1F0), 0xFFFF);
  bus_out8(0x1F6, 0xA0);
  bus_out16(0x1F0, 0x1234);
  RecordingBackend backend;
  port_bus_attach(&backend);
  EXPECT_EQ(port_bus_backend(), &backend);
  EXPECT_EQ(bus_in8(0x177), 0x12);
  EXPECT_EQ(bus_in16(0x170), 0x3456);
  bus_out8(0x176, 0xE0);
  bus_out16(0x170, 0xBEEF);
  EXPECT_EQ(backend.log, "in8 375;in16 368;out8 374=224;out16 368=48879;");
  port_bus_attach(nullptr);
}

}  // namespace
