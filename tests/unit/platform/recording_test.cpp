// The recording's frames: what changed since the last frame, when, and never a byte of the
// screen as a control of the terminal that replays it.
#include "platform/recording.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/screen.h"

namespace {

struct Event {
  double time;
  std::string text;
};

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_reset();
    clock_use_virtual(true);
    screen_reset();
    path_ = testing::TempDir() + "/recording_" + std::to_string(getpid()) + ".cast";
    std::string error;
    ASSERT_TRUE(recording_start(path_, &error)) << error;
  }
  void TearDown() override {
    recording_stop();
    screen_reset();
    clock_reset();
    std::remove(path_.c_str());
  }
  std::vector<Event> stop_and_read() {
    EXPECT_EQ(recording_stop(), 0);
    std::ifstream in(path_);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("{\"version\":2,\"width\":80,\"height\":25,\"timestamp\":", 0), 0u)
        << line;
    std::vector<Event> events;
    while (std::getline(in, line)) {
      const auto event = nlohmann::json::parse(line);
      events.push_back(Event{event[0].get<double>(), event[2].get<std::string>()});
    }
    return events;
  }
  static void advance_ms(int ms) { clock_advance_ns(uint64_t{1000000} * ms); }
  std::string path_;
};

TEST_F(Recording, ChangesWithinTenMillisecondsShareAFrameUnlessForced) {
  const std::string line = "Error: x\n";
  console_write(CONSOLE_STDERR, line.data(), line.size());  // before the screen: as a terminal
  bios_set_mode(3);
  recording_frame(false);  // the first frame of the screen
  screen_put_text(32, 14, 0x07, "Sending now ...   1 %");
  advance_ms(4);
  recording_frame(false);  // too soon: held back
  screen_put_text(32, 14, 0x07, "Sending now ...   2 %");
  advance_ms(6);
  recording_frame(false);  // 10 ms on: one frame with the latest text
  screen_put_text(50, 14, 0x07, "3");
  advance_ms(1);
  recording_frame(true);  // a key read: at once
  advance_ms(1);
  recording_frame(true);  // nothing changed: no frame
  const std::vector<Event> events = stop_and_read();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].text, "Error: x\r\n");
  EXPECT_EQ(events[1].text.rfind("\x1b[0m\x1b[H\x1b[2J", 0), 0u);
  EXPECT_DOUBLE_EQ(events[2].time, 0.010);
  EXPECT_EQ(events[2].text, "\x1b[15;33H\x1b[0;37mSending now ...   2 %\x1b[0m\x1b[1;1H");
  EXPECT_EQ(events[3].text, "\x1b[15;51H\x1b[0;37m3\x1b[0m\x1b[1;1H");
  EXPECT_DOUBLE_EQ(events[3].time, 0.011);
}

// A screen byte that is a control character shows as its code page 437 glyph; a change in the
// last column is followed by a move, wherever the replaying terminal left its cursor.
TEST_F(Recording, ScreenBytesAreGlyphsAndTheLastColumnIsNoWrap) {
  bios_set_mode(3);
  recording_frame(true);
  screen_put_text(0, 11, 0x0F,
                  "\x1b[2J\x9b"
                  "1m\a");
  screen_put_text(79, 3, 0x07, "X");
  screen_put_text(0, 4, 0x07, "Y");
  recording_frame(true);
  const std::vector<Event> events = stop_and_read();
  ASSERT_EQ(events.size(), 2u);
  const std::string& text = events[1].text;
  EXPECT_NE(text.find("X\x1b[5;1HY"), std::string::npos) << text;
  EXPECT_NE(text.find("\xE2\x86\x90[2J\xC2\xA2"
                      "1m\xE2\x80\xA2"),
            std::string::npos)
      << text;
  // Every ESC is one of the recording's own sequences: a move, a colour, or the cursor.
  for (size_t at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at + 1)) {
    const size_t end = text.find_first_of("Hml", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(text.substr(at, end - at + 1), "\x1b[2J") << text;
  }
}

}  // namespace
