// The packet trace against a small scripted drive, driven by a host that follows the
// task-file protocol the way the transport does.
#include "platform/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/port_bus.h"

namespace {

struct Block {
  bool in;
  uint16_t byte_count;
  int host_words = -1;  // words the host moves; -1: (byte_count + 1) / 2
};

struct Answer {
  bool take_packet = true;  // false: ERR right after PACKET
  std::vector<Block> blocks;
  std::vector<uint16_t> data;  // words of the data-in blocks, in order
  uint8_t final_status = 0x50;
};

// Just enough of a drive to walk the phases; it answers the commands queued in answers.
class ScriptedDrive : public PortBackend {
 public:
  std::deque<Answer> answers;
  int device_readback = -1;  // -1: the byte written

  uint8_t in8(uint16_t port) override {
    int reg = port & 7;
    bool alt = (port & 0xFFF8) == 0x3F0 || (port & 0xFFF8) == 0x370;
    if (alt || reg == 7) return status();
    if (reg == 6) return device_readback < 0 ? device_ : static_cast<uint8_t>(device_readback);
    if (reg == 2) return reason();
    if (reg == 4 || reg == 5) {
      uint16_t bc = state_ == DATA ? current_.blocks[block_].byte_count : 0;
      return reg == 4 ? bc & 0xFF : bc >> 8;
    }
    return 0xFF;
  }
  uint16_t in16(uint16_t) override {
    uint16_t word = data_at_ < current_.data.size() ? current_.data[data_at_] : 0;
    ++data_at_;
    word_moved();
    return word;
  }
  void out8(uint16_t port, uint8_t value) override {
    int reg = port & 7;
    if (reg == 6) device_ = value;
    if (reg == 7 && value == 0xA0) {
      current_ = answers.empty() ? Answer{} : answers.front();
      if (!answers.empty()) answers.pop_front();
      state_ = current_.take_packet ? PACKET : REFUSED;
      words_ = 0;
      block_ = 0;
      data_at_ = 0;
    }
  }
  void out16(uint16_t, uint16_t) override {
    if (state_ == PACKET) {
      if (++words_ == 6) next_block(true);
      return;
    }
    word_moved();
  }

  const Block& block() const { return current_.blocks[block_]; }
  bool in_data() const { return state_ == DATA; }

 private:
  enum State { IDLE, PACKET, DATA, STATUS, REFUSED };
  uint8_t status() const {
    switch (state_) {
      case PACKET:
      case DATA:
        return 0x58;
      case STATUS:
        return current_.final_status;
      case REFUSED:
        return 0x51;
      default:
        return 0x50;
    }
  }
  uint8_t reason() const {
    if (state_ == PACKET) return 1;
    if (state_ == DATA) return block().in ? 2 : 0;
    return 3;
  }
  void next_block(bool first) {
    if (!first) ++block_;
    words_ = 0;
    state_ = block_ < current_.blocks.size() ? DATA : STATUS;
  }
  void word_moved() {
    if (state_ != DATA) return;
    int limit = block().host_words >= 0 ? block().host_words : (block().byte_count + 1) / 2;
    if (++words_ >= static_cast<uint32_t>(limit)) next_block(false);
  }

  State state_ = IDLE;
  Answer current_;
  uint8_t device_ = 0;
  uint32_t words_ = 0;
  size_t block_ = 0;
  size_t data_at_ = 0;
};

// The host side of one command, as the transport runs it.
void run_command(PortBackend& bus, ScriptedDrive& drive, uint16_t base, uint8_t device,
                 const std::vector<uint8_t>& packet) {
  uint16_t alt = base == 0x1F0 ? 0x3F6 : 0x376;
  bus.out8(base + 6, device);
  while (bus.in8(base + 7) & 0x88) {
  }
  bus.out8(base + 4, 0xFF);
  bus.out8(base + 5, 0xFF);
  bus.out8(base + 1, 0);
  bus.out8(base + 7, 0xA0);
  while (bus.in8(base + 7) & 0x80) {
  }
  if (bus.in8(base + 7) & 0x01) return;
  if (!(bus.in8(base + 7) & 0x08)) return;
  for (int k = 0; k < 6; ++k) bus.out16(base, packet[2 * k] | packet[2 * k + 1] << 8);
  for (;;) {
    uint8_t st = bus.in8(alt);
    if ((st & 0x88) == 0x08) {
      uint8_t reason = bus.in8(base + 2) & 3;
      if (reason == 2 || reason == 0) {
        int host_words = drive.block().host_words;
        bus.in8(base + 7);
        uint16_t bc = bus.in8(base + 5) << 8;
        bc |= bus.in8(base + 4);
        int words = host_words >= 0 ? host_words : (bc + 1) / 2;
        for (int w = 0; w < words; ++w) {
          if (reason == 2)
            bus.in16(base);
          else
            bus.out16(base, 0x1234);
        }
        continue;
      }
    }
    if ((st & 0x88) == 0 && (bus.in8(base + 2) & 3) == 3) {
      bus.in8(base + 7);
      return;
    }
    if (st & 0x01) {
      bus.in8(base + 7);
      return;
    }
  }
}

std::vector<uint8_t> packet(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> p(bytes);
  p.resize(12, 0);
  return p;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_use_virtual(true);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    trace_ = new TraceBackend(&drive_, out_);
  }
  void TearDown() override {
    delete trace_;
    std::fclose(out_);
  }
  std::vector<std::string> lines() {
    trace_->flush_pending();
    std::fflush(out_);
    std::rewind(out_);
    std::vector<std::string> result;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out_)) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      result.push_back(line);
    }
    return result;
  }
  // The line without its time stamp and duration.
  static std::string body(const std::string& line) {
    size_t start = line.find_first_not_of(' ');
    start = line.find(' ', start);
    size_t end = line.rfind("  (");
    return line.substr(start + 1, end - start - 1);
  }

  ScriptedDrive drive_;
  FILE* out_ = nullptr;
  TraceBackend* trace_ = nullptr;
};

TEST_F(TraceTest, OneLinePerCommandWithPacketPhasesStatusAndSense) {
  struct Case {
    const char* name;
    uint16_t base;
    uint8_t device;
    std::vector<uint8_t> packet;
    Answer answer;
    std::string expected;
  };
  std::vector<uint16_t> sense18(9, 0);
  sense18[1] = 0x0085;  // byte 2 with its upper bits set: key 05h
  sense18[6] = 0x0024;  // bytes 12 and 13
  std::vector<Case> cases = {
      {"inquiry",
       0x170,
       0xE0,
       packet({0x12, 0, 0, 0, 0x60}),
       {true, {{true, 96}}, {}, 0x50},
       "sm  12 00 00 00 60 00 00 00 00 00 00 00  in 96  st 50"},
      {"no data, primary slave",
       0x1F0,
       0xF0,
       packet({}),
       {true, {}, {}, 0x50},
       "ps  00 00 00 00 00 00 00 00 00 00 00 00  no data  st 50"},
      {"check condition",
       0x170,
       0xE0,
       packet({0x3B, 5, 1}),
       {true, {}, {}, 0x51},
       "sm  3B 05 01 00 00 00 00 00 00 00 00 00  no data  st 51 CHECK"},
      {"sense",
       0x170,
       0xE0,
       packet({0x03, 0, 0, 0, 0xFF}),
       {true, {{true, 18}}, sense18, 0x50},
       "sm  03 00 00 00 FF 00 00 00 00 00 00 00  in 18  st 50  sense 05-24-00"},
      {"short sense",
       0x170,
       0xE0,
       packet({0x03, 0, 0, 0, 0xFF}),
       {true, {{true, 8}}, {0, 0x0006}, 0x50},
       "sm  03 00 00 00 FF 00 00 00 00 00 00 00  in 8  st 50  sense 06-\?\?-\?\?"},
      {"blocks folded",
       0x170,
       0xE0,
       packet({0x3B, 5, 1, 0, 0, 0, 2, 0, 0x64}),
       {true, {{false, 65534}, {false, 65534}, {false, 100}}, {}, 0x50},
       "sm  3B 05 01 00 00 00 02 00 64 00 00 00  out 65534 x2, out 100  st 50"},
      {"write count read",
       0x170,
       0xE0,
       packet({0x3C, 1, 1, 0, 0, 0x8E, 0, 0, 2}),
       {true, {{true, 2}}, {0x0005}, 0x50},
       "sm  3C 01 01 00 00 8E 00 00 02 00 00 00  in 2  st 50"},
  };
  for (const Case& c : cases) {
    drive_.answers.push_back(c.answer);
    run_command(*trace_, drive_, c.base, c.device, c.packet);
  }
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(body(got[i]), cases[i].expected) << cases[i].name << "\n" << got[i];
}

TEST_F(TraceTest, BlockWhoseWordsDoNotMatchItsCountShowsTheBytesMoved) {
  // A fixed-length writer sends its 14 words whatever the drive asked for.
  Answer answer{true, {{false, 96, 14}}, {}, 0x50};
  drive_.answers.push_back(answer);
  run_command(*trace_, drive_, 0x170, 0xE0, packet({0xCC, 0, 0, 0, 0, 0, 0, 0, 0x1C}));
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body(got[0]), "sm  CC 00 00 00 00 00 00 00 1C 00 00 00  out 96 moved 28  st 50");
}

TEST_F(TraceTest, CommandThatNeverCompletesIsWrittenWhenTheNextOneStarts) {
  drive_.answers.push_back(Answer{false, {}, {}, 0x50});
  run_command(*trace_, drive_, 0x170, 0xE0, packet({0x12}));
  drive_.answers.push_back(Answer{});
  run_command(*trace_, drive_, 0x170, 0xE0, packet({}));
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(body(got[0]), "sm  packet not taken (0/12)  no data  no status phase (last 51)");
  EXPECT_EQ(body(got[1]), "sm  00 00 00 00 00 00 00 00 00 00 00 00  no data  st 50");
}

TEST_F(TraceTest, PresenceProbeAndTimeStamps) {
  clock_advance_ns(1500000000ull - clock_now_ns() % 1000000000ull);  // some time in
  uint64_t now = clock_now_ns();
  drive_.device_readback = 0xFF;
  trace_->out8(0x176, 0xF0);
  EXPECT_EQ(trace_->in8(0x176), 0xFF);
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%6llu.%06llu ss  probe F0 -> FF  no drive",
                static_cast<unsigned long long>(now / 1000000000u),
                static_cast<unsigned long long>(now % 1000000000u / 1000u));
  EXPECT_EQ(got[0], stamp);
}

TEST_F(TraceTest, EmptyChannelFloatsHigh) {
  TraceBackend empty(nullptr, nullptr);
  EXPECT_EQ(empty.in8(0x177), 0xFF);
  EXPECT_EQ(empty.in16(0x170), 0xFFFF);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TraceStart, AppendsToTheFileAndWrapsTheAttachedBackend) {
  clock_use_virtual(true);
  char dir_template[] = "/tmp/trace_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/t.log";
  {
    std::ofstream old(path);
    old << "earlier run\n";
  }
  ScriptedDrive drive;
  port_bus_attach(&drive);
  std::string error;
  ASSERT_TRUE(trace_start(path, &error)) << error;
  EXPECT_NE(port_bus_backend(), &drive);
  EXPECT_FALSE(trace_start(path, &error));
  drive.answers.push_back(Answer{true, {{true, 96}}, {}, 0x50});
  run_command(*port_bus_backend(), drive, 0x170, 0xE0, packet({0x12, 0, 0, 0, 0x60}));
  trace_stop();
  EXPECT_EQ(port_bus_backend(), &drive);
  std::string text = read_file(path);
  EXPECT_EQ(text.rfind("earlier run\n# atapi-fwdl ", 0), 0u) << text;
  EXPECT_NE(text.find(" sm  12 00 00 00 60 00 00 00 00 00 00 00  in 96  st 50"), std::string::npos)
      << text;
  port_bus_attach(nullptr);
  unlink(path.c_str());

  // A new file is created 0644 (the umask of the test run permitting).
  mode_t old_mask = umask(022);
  ASSERT_TRUE(trace_start(path, &error)) << error;
  trace_stop();
  umask(old_mask);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  unlink(path.c_str());
  rmdir(dir_template);

  EXPECT_FALSE(trace_start("/nonexistent-dir/t.log", &error));
  EXPECT_NE(error.find("/nonexistent-dir/t.log"), std::string::npos) << error;
  EXPECT_EQ(port_bus_backend(), nullptr);
}

}  // namespace
