// The recording of a run (--record=FILE): an asciicast v2 file whose frames, replayed as a
// terminal would, show what the screen showed at each moment, down to the final screen.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::COMPLETED;
using e2e::E2ETest;
using e2e::Outcome;
using e2e::sim;
using nlohmann::json;

// The text a terminal of 80x25 shows while it replays the frames: the cursor moves, clears
// and glyphs the recording uses, colours ignored.
class Replay {
 public:
  Replay() : rows_(25, std::vector<std::string>(80, " ")) {}
  void feed(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == 0x1b) {
        ASSERT_LT(i + 1, text.size());
        ASSERT_EQ(text[i + 1], '[') << "only CSI sequences";
        const size_t end = text.find_first_of("HJmhl", i + 2);
        ASSERT_NE(end, std::string::npos);
        csi(text.substr(i + 2, end - i - 2), text[end]);
        i = end + 1;
      } else if (c == '\r') {
        column_ = 0, ++i;
      } else if (c == '\n') {
        if (row_ < 24) ++row_;
        ++i;
      } else {
        ASSERT_GE(c, 0x20) << "no other control reaches the terminal";
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (column_ < 80) rows_[row_][column_++] = text.substr(i, length);
        i += length;
      }
    }
  }
  std::string row(int r) const {
    std::string text;
    for (const std::string& glyph : rows_[r]) text += glyph;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  bool cursor_visible() const { return cursor_visible_; }

 private:
  void csi(const std::string& params, char final_byte) {
    if (final_byte == 'H') {
      int r = 1, c = 1;
      if (!params.empty()) {
        ASSERT_EQ(std::sscanf(params.c_str(), "%d;%d", &r, &c), 2) << params;
      }
      ASSERT_TRUE(r >= 1 && r <= 25 && c >= 1 && c <= 80) << params;
      row_ = r - 1, column_ = c - 1;
    } else if (final_byte == 'J') {
      ASSERT_EQ(params, "2");
      for (auto& row : rows_) row.assign(80, " ");
    } else if (final_byte == 'h' || final_byte == 'l') {
      ASSERT_EQ(params, "?25");
      cursor_visible_ = final_byte == 'h';
    }
  }
  std::vector<std::vector<std::string>> rows_;
  int row_ = 0, column_ = 0;
  bool cursor_visible_ = true;
};

struct Frame {
  double time;
  std::vector<std::string> rows;  // the replayed screen after the frame
};

class Recording : public E2ETest {
 protected:
  // The recording's frames, each checked for the event form and the order of its time.
  std::vector<Frame> frames(const std::string& name, Replay* replay) {
    std::stringstream in(read_file(name));
    std::string line;
    std::vector<Frame> result;
    EXPECT_TRUE(std::getline(in, line));
    const json header = json::parse(line, nullptr, false);
    EXPECT_TRUE(header.is_object()) << line;
    if (!header.is_object()) return result;
    EXPECT_EQ(header.value("version", 0), 2);
    EXPECT_EQ(header.value("width", 0), 80);
    EXPECT_EQ(header.value("height", 0), 25);
    EXPECT_TRUE(header.contains("timestamp") && header["timestamp"].is_number_integer());
    double last = 0;
    while (std::getline(in, line)) {
      const json event = json::parse(line, nullptr, false);
      EXPECT_TRUE(event.is_array() && event.size() == 3 && event[0].is_number() &&
                  event[1] == "o" && event[2].is_string())
          << line;
      if (!event.is_array() || event.size() != 3 || !event[2].is_string()) continue;
      const double time = event[0].get<double>();
      EXPECT_GE(time, last) << line;
      last = time;
      replay->feed(event[2].get<std::string>());
      Frame frame{time, {}};
      for (int r = 0; r < 25; ++r) frame.rows.push_back(replay->row(r));
      result.push_back(frame);
    }
    return result;
  }
};

// Texts that never stay on the final screen are in the frames, each at its program time
// (virtual time: the ROM code is sent some 1 s in, the flash write takes 8 s); the last frame
// is the final screen.
TEST_F(Recording, FramesHoldTheRunningTextsAndEndOnTheFinalScreen) {
  const std::string image = make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"});
  if (image.empty()) return;
  const Outcome o = run({"--record=" + path("r.cast"), "2", image, "-S"}, sim("QV-6210"));
  ASSERT_EQ(o.exit_code, 0) << o.err << o.screen.text;
  Replay replay;
  const std::vector<Frame> got = frames("r.cast", &replay);
  ASSERT_FALSE(got.empty());

  std::vector<std::string> sending, writing, checking;
  double first_sending = -1;
  for (const Frame& frame : got) {
    const std::string row14 = frame.rows[14].size() > 32 ? frame.rows[14].substr(32) : "";
    const std::string row16 = frame.rows[16].size() > 32 ? frame.rows[16].substr(32) : "";
    const std::string row18 = frame.rows[18].size() > 32 ? frame.rows[18].substr(32) : "";
    if (row14.rfind("Sending now ... ", 0) == 0) {
      sending.push_back(row14);
      if (first_sending < 0) first_sending = frame.time;
    }
    if (row16.rfind("Writing now ... ", 0) == 0 && (writing.empty() || writing.back() != row16))
      writing.push_back(row16);
    if (row18.rfind("Checking now ... ", 0) == 0) checking.push_back(row18);
  }
  // The percentage moves once per data block (at most 65,534 bytes).
  ASSERT_GE(sending.size(), 2u);
  EXPECT_EQ(sending.front().size(), std::string("Sending now ...   0 %").size()) << sending.front();
  EXPECT_EQ(sending.front().back(), '%');
  EXPECT_GT(first_sending, 0.5);
  EXPECT_LT(first_sending, 2.0);
  EXPECT_GE(checking.size(), 2u);
  // Every second of the flash write, not only its first and last.
  std::string seconds;
  for (const std::string& text : writing) seconds += text.substr(16) + "|";
  EXPECT_NE(seconds.find("  1 sec|  2 sec|  3 sec|"), std::string::npos) << seconds;

  for (int r = 0; r < 25; ++r) EXPECT_EQ(got.back().rows[r], o.screen.row(r)) << "row " << r;
  EXPECT_EQ(got.back().rows[22].substr(1), COMPLETED);
  EXPECT_TRUE(replay.cursor_visible());
}

// Before the screen exists the recording holds the console lines the terminal shows.
TEST_F(Recording, MessagesBeforeTheScreen) {
  const Outcome o = run({"--record=" + path("r.cast"), "2", "missing.bin"}, sim("QV-6210"));
  EXPECT_EQ(o.exit_code, 1);
  Replay replay;
  const std::vector<Frame> got = frames("r.cast", &replay);
  ASSERT_FALSE(got.empty());
  const std::string shown = o.out + o.err;
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(got.back().rows[0], shown.substr(0, shown.find('\n')));
}

TEST_F(Recording, AFileThatCannotBeWrittenIsRefusedFirst) {
  const Outcome o = run({"--record=" + path("no/such/dir.cast"), "2", "qv.bin"}, sim("QV-6210"));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("atapi-fwdl: --record: cannot create "), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
}

}  // namespace
