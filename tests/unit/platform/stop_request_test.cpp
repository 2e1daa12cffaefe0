// Stop requests (SIGTERM, SIGHUP, SIGQUIT, a Ctrl-C after the first) against the holds of a
// drive command and a flash write: held requests wait for the end of the hold, ESC, the first
// Ctrl-C and the time limit do not; timed signals of the key script; the note of a Ctrl-C
// that waits; the end of the run.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "frontend/frontend.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/port_bus.h"
#include "platform/screen.h"
#include "platform/terminal.h"

namespace {

constexpr int ESC = 27;

struct QuietBackend : PortBackend {
  uint8_t in8(uint16_t) override { return 0; }
  uint16_t in16(uint16_t) override { return 0; }
  void out8(uint16_t, uint8_t) override {}
  void out16(uint16_t, uint16_t) override {}
};

// The front end with a key script (it installs the signal handlers), under virtual time.
class StopRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_reset();
    clock_reset();
    keys_reset();
    port_bus_attach(&backend_);
  }
  void TearDown() override {
    keys_restore_terminal();
    port_bus_attach(nullptr);
    keys_reset();
    clock_reset();
    screen_reset();
  }
  // An empty script is given as a key long after every test's end.
  void start(const std::string& keys, const std::string& extra = "") {
    storage_ = {"fwdl", "--keys=" + (keys.empty() ? std::string("Z@99999") : keys)};
    if (!extra.empty()) storage_.push_back(extra);
    std::vector<char*> pointers;
    for (auto& s : storage_) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    int argc = static_cast<int>(storage_.size());
    char** argv = pointers.data();
    ASSERT_EQ(frontend_start(&argc, &argv), FRONTEND_CONTINUE);
    renderer_enable(false);
    clock_use_virtual(true);
  }
  // Key tests until one sees something; the number of tests, -1 after at_most.
  static long tests_until_key(long at_most) {
    for (long n = 1; n <= at_most; ++n)
      if (key_available()) return n;
    return -1;
  }
  QuietBackend backend_;
  std::vector<std::string> storage_;
};

TEST_F(StopRequest, OutsideAHoldTheNextKeyTestSeesEsc) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SetUp();
    start("");
    EXPECT_EQ(tests_until_key(100), -1);  // the fast path is open now
    std::raise(sig);
    EXPECT_EQ(tests_until_key(100), 1) << sig;
    EXPECT_EQ(read_key(), ESC);
    EXPECT_EQ(keys_stop_signal(), sig);
    EXPECT_NE(stop_hold_begin(STOP_HOLD_COMMAND), 0) << "no new command once stopping";
  }
}

TEST_F(StopRequest, AHoldKeepsItUntilItsEndThenTheNextTestSeesEsc) {
  for (StopHold hold : {STOP_HOLD_COMMAND, STOP_HOLD_FLASH_WRITE}) {
    SetUp();
    start("");
    ASSERT_EQ(stop_hold_begin(hold), 0);
    std::raise(SIGTERM);
    std::raise(SIGQUIT);  // a second signal does not end the program either
    EXPECT_EQ(tests_until_key(100000), -1) << "the drive is not abandoned";
    EXPECT_EQ(stop_hold_begin(STOP_HOLD_COMMAND), 0) << "a command inside the flash write";
    stop_hold_end(STOP_HOLD_COMMAND);
    if (hold == STOP_HOLD_FLASH_WRITE) {
      EXPECT_EQ(tests_until_key(100000), -1) << "the flash write still holds";
      stop_hold_end(hold);
    }
    EXPECT_EQ(tests_until_key(100000), 1) << "the fast path was taken away";
    EXPECT_EQ(read_key(), ESC);
    EXPECT_EQ(keys_stop_signal(), SIGTERM);
  }
}

TEST_F(StopRequest, EscFirstCtrlCAndTimeLimitStillReachAHold) {
  start("ESC@0.5", "--time-limit=2");
  ASSERT_EQ(stop_hold_begin(STOP_HOLD_COMMAND), 0);
  std::raise(SIGTERM);
  EXPECT_GT(tests_until_key(2000000), 0);
  EXPECT_EQ(clock_now_ns() / 1000000, 500u) << "the scripted ESC at its time";
  EXPECT_EQ(read_key(), ESC);
  EXPECT_GT(tests_until_key(4000000), 0);
  EXPECT_EQ(clock_now_ns() / 1000000, 2000u) << "the time limit";

  SetUp();
  start("");
  ASSERT_EQ(stop_hold_begin(STOP_HOLD_COMMAND), 0);
  std::raise(SIGINT);
  EXPECT_EQ(tests_until_key(10), 1) << "the first Ctrl-C is ESC at once, hold or not";
  EXPECT_EQ(keys_stop_signal(), 0);
  std::raise(SIGINT);
  EXPECT_EQ(keys_stop_signal(), SIGINT) << "the second asks to stop";
}

TEST_F(StopRequest, APromptInAHoldIsAnsweredWithEscAKeyWaitingIsNot) {
  start("Y");
  ASSERT_EQ(stop_hold_begin(STOP_HOLD_COMMAND), 0);
  std::raise(SIGTERM);
  EXPECT_EQ(read_key(), ESC) << "a blocking read never waits for a stopping run";

  SetUp();
  start("A@0");
  ASSERT_EQ(stop_hold_begin(STOP_HOLD_COMMAND), 0);
  std::raise(SIGTERM);
  ASSERT_EQ(key_available(), 1);
  EXPECT_EQ(read_key(), 'A') << "a key test that found a key reads that key, not ESC";
}

TEST_F(StopRequest, ScriptedSignalsComeAtTheirProgramTime) {
  struct Case {
    const char* script;
    int sig;
  } cases[] = {{"SIGTERM@1.5", SIGTERM},
               {"SIGHUP@1.5", SIGHUP},
               {"SIGQUIT@1.5", SIGQUIT},
               {"SIGINT@1,SIGINT@1.5", SIGINT}};
  for (const Case& c : cases) {
    SetUp();
    start(c.script);
    ASSERT_EQ(stop_hold_begin(STOP_HOLD_COMMAND), 0);
    long seen = 0;
    while (clock_now_ns() < 1499000000u) seen += key_available();
    EXPECT_EQ(keys_stop_signal(), 0) << c.script;
    EXPECT_EQ(seen > 0, c.sig == SIGINT) << c.script << ": only the first Ctrl-C breaks in";
    while (clock_now_ns() < 1500000000u) key_available();
    EXPECT_EQ(keys_stop_signal(), c.sig) << c.script;
    EXPECT_EQ(clock_now_ns(), 1500000000u) << c.script;
    EXPECT_EQ(keys_terminal_gone(), c.sig == SIGHUP) << c.script;
  }
}

TEST_F(StopRequest, ACtrlCWhileHeldSaysOnceThatTheProgramWaitsForTheDrive) {
  start("");
  bios_set_mode(3);
  bios_set_cursor_position(32, 16);
  std::raise(SIGINT);  // no request held: this one is ESC
  EXPECT_EQ(read_key(), ESC);
  keys_reset();
  start("");
  ASSERT_EQ(stop_hold_begin(STOP_HOLD_FLASH_WRITE), 0);
  std::raise(SIGTERM);
  key_available();
  EXPECT_EQ(screen_row_text(22), "") << "SIGTERM alone shows nothing";
  std::raise(SIGINT);
  EXPECT_EQ(key_available(), 0) << "the request is still held";
  const std::string note = "Waiting for the drive to answer, then stopping.";
  EXPECT_EQ(screen_row_text(22), std::string(28, ' ') + note);
  for (int column = 28; column < 28 + static_cast<int>(note.size()); ++column)
    EXPECT_EQ(screen_cell(column, 22).attribute, 0x0E) << column;
  int column = 0, row = 0;
  screen_cursor(&column, &row, nullptr);
  EXPECT_EQ(column, 32);
  EXPECT_EQ(row, 16);
  // Once: a row 22 written over later stays as written.
  bios_set_mode(3);
  std::raise(SIGINT);
  key_available();
  EXPECT_EQ(screen_row_text(22), "");
}

TEST_F(StopRequest, SighupTakesNoMoreKeysAndTheRunEndsWithCodeOne) {
  start("Y,Y");
  bios_set_mode(3);
  platform_note_at_exit("flash write interrupted");
  std::raise(SIGHUP);
  EXPECT_TRUE(keys_terminal_gone());
  EXPECT_EQ(read_key(), ESC) << "the script's plain keys answer no prompt any more";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(frontend_finish(0), 1) << "a stopped run never ends with 0";
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "atapi-fwdl: terminated by SIGHUP (the terminal is gone)\nflash write interrupted\n");
}

}  // namespace
