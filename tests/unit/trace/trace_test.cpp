// The packet trace against the simulated drive, driven by a host that follows the task-file
// protocol the way the transport does.
#include "backends/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "backends/sim_adapter.h"
#include "frontend/trace_file.h"
#include "platform/clock.h"
#include "platform/port_bus.h"

namespace {

// Polls of one wait before the host gives up: far more than any drive here needs.
constexpr int kPolls = 10000000;

// The host side of one command, as the transport runs it. host_words >= 0: the words the
// host moves in each data block whatever the byte count says (a fixed-length writer).
// blocks: each data block in one block access instead of word by word.
void run_command(PortBackend& bus, uint16_t base, uint8_t device,
                 const std::vector<uint8_t>& packet, int host_words = -1, bool blocks = false) {
  // The alternate status port has to belong to the same channel as base.
  uint16_t alt = base == 0x1F0 ? 0x3F6 : 0x376;
  bus.out8(base + 6, device);
  // Not reset between the loops, so kPolls bounds the whole command.
  int polls = 0;
  while ((bus.in8(base + 7) & 0x88) && ++polls < kPolls) {
  }
  bus.out8(base + 4, 0xFF);
  bus.out8(base + 5, 0xFF);
  bus.out8(base + 1, 0);
  bus.out8(base + 7, 0xA0);
  while ((bus.in8(base + 7) & 0x80) && ++polls < kPolls) {
  }
  // The drive refused before asking for the packet. No packet word has been sent, and the trace is
  // left with an unfinished command.
  if (bus.in8(base + 7) & 0x01) return;
  if (!(bus.in8(base + 7) & 0x08)) return;
  // Low byte first. packet must hold 12 bytes, which the packet() helper sees to.
  for (int k = 0; k < 6; ++k) bus.out16(base, packet[2 * k] | packet[2 * k + 1] << 8);
  while (++polls < kPolls) {
    uint8_t st = bus.in8(alt);
    if ((st & 0x88) == 0x08) {
      uint8_t reason = bus.in8(base + 2) & 3;
      if (reason == 2 || reason == 0) {
        // The status read ends the block's interrupt before the data moves.
        bus.in8(base + 7);
        uint16_t bc = bus.in8(base + 5) << 8;
        bc |= bus.in8(base + 4);
        // An odd byte count takes a whole last word. A fixed host_words ignores the count, which
        // is how a mismatch gets into the trace.
        int words = host_words >= 0 ? host_words : (bc + 1) / 2;
        if (blocks) {
          // The same 0x1234 as in the word loop, so both ways of writing send the bytes 34 12 and
          // must trace alike.
          std::vector<uint16_t> block(static_cast<size_t>(words), 0x1234);
          if (reason == 2)
            bus.in16_block(base, block.data(), static_cast<uint32_t>(words));
          else
            bus.out16_block(base, block.data(), static_cast<uint32_t>(words));
          continue;
        }
        for (int w = 0; w < words; ++w) {
          if (reason == 2)
            bus.in16(base);
          else
            bus.out16(base, 0x1234);
        }
        continue;
      }
    }
    // Status phase: the read of the status register gives the trace its final status and ends the
    // command.
    if ((st & 0x88) == 0 && (bus.in8(base + 2) & 3) == 3) {
      bus.in8(base + 7);
      return;
    }
    if (st & 0x01) {
      bus.in8(base + 7);
      return;
    }
  }
  // Reached only when the polls run out. It marks the test failed but lets it go on.
  ADD_FAILURE() << "the command did not end";
}

// Pads with zeros to the 12 bytes that run_command() indexes without a check.
std::vector<uint8_t> packet(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> p(bytes);
  p.resize(12, 0);
  return p;
}

// A simulated drive of its own, and the trace in front of it writing to a temporary file.
class TraceTest : public ::testing::Test {
 protected:
  // The trace uses both out_ and the port backend, so it goes first. Either pointer may still be
  // null if start() failed early.
  void TearDown() override {
    delete trace_;
    if (out_) std::fclose(out_);
    sim_backend_stop();
  }
  void start(const std::string& drive) {
    std::string error;
    ASSERT_TRUE(sim_backend_start(drive, &error)) << error;
    clock_use_virtual(false);  // program time starts at 0 again
    clock_use_virtual(true);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    // The trace is not attached to the bus: only accesses made through trace_ are traced, while
    // those through its inner() reach the drive unseen.
    trace_ = new TraceBackend(port_bus_backend(), out_);
  }
  // Writes out a command still pending, then reads the file from its start. The flush has to come
  // first, or the last command could be missing.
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
    // Skips the padding before the time stamp, then the stamp itself, and cuts at the last two
    // spaces and bracket, where the duration begins. The bracket in "packet not taken (0/12)" has
    // one space before it and does not match.
    size_t start = line.find_first_not_of(' ');
    start = line.find(' ', start);
    size_t end = line.rfind("  (");
    return line.substr(start + 1, end - start - 1);
  }

  FILE* out_ = nullptr;
  TraceBackend* trace_ = nullptr;
};

// One traced command: the drive, an optional failing command before it, where and what to send,
// and the line expected once body() has trimmed it.
struct LineCase {
  const char* name;
  const char* drive;
  bool failed_command_first;  // a TEST UNIT READY the drive fails, past the trace
  uint16_t base;
  uint8_t device;
  std::vector<uint8_t> packet;
  int host_words;
  std::string expected;
};

// TraceTest is already a gtest Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class TraceLine : public TraceTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(TraceLine, OneLinePerCommandWithPacketPhasesStatusAndSense) {
  const LineCase& c = GetParam();
  start(c.drive);
  // Sent through inner(), so the drive has sense data to report but the trace still holds exactly
  // one line.
  if (c.failed_command_first) run_command(*trace_->inner(), c.base, c.device, packet({0x00}));
  run_command(*trace_, c.base, c.device, c.packet, c.host_words);
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body(got[0]), c.expected) << got[0];
}

// The transport moves each block in one access: the trace counts it as its words.
TEST_P(TraceLine, BlockAccessesTraceAsTheirWords) {
  const LineCase& c = GetParam();
  start(c.drive);
  if (c.failed_command_first) run_command(*trace_->inner(), c.base, c.device, packet({0x00}));
  // The same cases with whole-block accesses must give the same text, so the expected lines serve
  // both tests.
  run_command(*trace_, c.base, c.device, c.packet, c.host_words, true);
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body(got[0]), c.expected) << got[0];
}

// The label follows the position: 0x170 with 0xE0 is sm, 0x1F0 with 0xF0 is ps. In BlocksFolded
// the length 0x20060 is 131168 = 2 * 65534 + 100, and equal blocks fold into "x2". A sense reply
// of 8 bytes ends before bytes 12 and 13, so these show as question marks, escaped because two of
// them and a dash form a trigraph. The fixed writer moves 14 words, 28 bytes, where the drive
// asked for 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceLine,
    ::testing::Values(
        LineCase{"Inquiry", "QV-6210", false, 0x170, 0xE0, packet({0x12, 0, 0, 0, 0x60}), -1,
                 "sm  12 00 00 00 60 00 00 00 00 00 00 00  in 96  st 50"},
        LineCase{"NoDataPrimarySlave", "QV-6210", false, 0x1F0, 0xF0, packet({}), -1,
                 "ps  00 00 00 00 00 00 00 00 00 00 00 00  no data  st 50"},
        LineCase{"CheckCondition", "QV-6210,loader,fault=check:3B:05-24-00", false, 0x170, 0xE0,
                 packet({0x3B, 5, 1}), -1,
                 "sm  3B 05 01 00 00 00 00 00 00 00 00 00  no data  st 51 CHECK"},
        // Sense byte 2 with its upper bits set: key 05h.
        LineCase{"Sense", "QV-6210,fault=check:00:05-24-00,fault=senseflags:80", true, 0x170, 0xE0,
                 packet({0x03, 0, 0, 0, 0xFF}), -1,
                 "sm  03 00 00 00 FF 00 00 00 00 00 00 00  in 18  st 50  sense 05-24-00"},
        LineCase{"ShortSense", "QV-6210,fault=check:00:06-29-00,fault=shortsense:8", true, 0x170,
                 0xE0, packet({0x03, 0, 0, 0, 0xFF}), -1,
                 "sm  03 00 00 00 FF 00 00 00 00 00 00 00  in 8  st 50  sense 06-\?\?-\?\?"},
        LineCase{"BlocksFolded", "QV-6210,loader", false, 0x170, 0xE0,
                 packet({0x3B, 5, 0, 0, 0, 0, 2, 0, 0x60}), -1,
                 "sm  3B 05 00 00 00 00 02 00 60 00 00 00  out 65534 x2, out 100  st 50"},
        LineCase{"WriteCountRead", "QV-6210,loader", false, 0x170, 0xE0,
                 packet({0x3C, 1, 1, 0, 0, 0x8E, 0, 0, 2}), -1,
                 "sm  3C 01 01 00 00 8E 00 00 02 00 00 00  in 2  st 50"},
        // A fixed-length writer sends its 14 words whatever the drive asked for.
        LineCase{"WordsNotMatchingTheCount", "QV-6210,fault=short:CC:20", false, 0x170, 0xE0,
                 packet({0xCC, 0, 0, 0, 0, 0, 0, 0, 0x1C}), 14,
                 "sm  CC 00 00 00 00 00 00 00 1C 00 00 00  out 20 moved 28  st 50"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With the data traced, each phase follows its command's line: whole up to 256 bytes, the
// earlier byte of each word first; a longer one by its ends and its SHA-256.
TEST_F(TraceTest, DataPhasesUnderTheCommandLine) {
  start("QV-6210,loader");
  // The switch is a free function, not part of trace_, so it would stay on for later tests if it
  // were not turned off again.
  trace_data_enable(true);
  // Length 0x10060 is 65632 bytes: a block of 65534, shown by its ends, and one of 98, shown
  // whole.
  run_command(*trace_, 0x170, 0xE0, packet({0x3B, 5, 0, 0, 0, 0, 1, 0, 0x60}));
  trace_data_enable(false);
  run_command(*trace_, 0x170, 0xE0, packet({0x3B, 5, 0, 0, 0, 0, 0, 0, 0x04}));
  std::vector<std::string> got = lines();
  // The host sends 0x1234 throughout, so the bytes alternate 34 12. The last 32 bytes start at the
  // even offset 65502, also with 34, so one string serves for both ends.
  std::string ends = "34";
  for (int i = 1; i < 32; ++i) ends += i % 2 ? " 12" : " 34";
  std::string rest = "34";
  for (int i = 1; i < 98; ++i) rest += i % 2 ? " 12" : " 34";
  // The text column: 0x34 prints as 4, and 0x12 is not printable and becomes a dot.
  std::string text(98, '4');
  for (size_t i = 1; i < text.size(); i += 2) text[i] = '.';
  // Two command lines and two data lines, the latter from the first command alone.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(body(got[0]), "sm  3B 05 00 00 00 00 01 00 60 00 00 00  out 65534, out 98  st 50");
  EXPECT_EQ(got[1],
            "  data out 65534: first 32: " + ends + "; last 32: " + ends +
                "; sha256 1544009737a97c1187f7a6968a1d1cfbd569b09bdca833b3e10661c28af3c3f7");
  EXPECT_EQ(got[2], "  data out 98: " + rest + "  |" + text + "|");
  EXPECT_EQ(body(got[3]), "sm  3B 05 00 00 00 00 00 00 04 00 00 00  out 4  st 50")
      << "no data lines once it is off";
}

TEST(TraceDataLine, WholeUpTo256BytesThenTheEnds) {
  std::vector<uint8_t> all(256);
  // Each byte equals its index, so an offset in the text column is also the byte value shown
  // there.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const std::string whole = trace_data_line(TraceDataPhase{true, all});
  EXPECT_EQ(whole.substr(0, 30), "  data in 256: 00 01 02 03 04 ");
  // Only printable ASCII beside the hex: no byte of a drive acts on a terminal.
  const size_t bar = whole.find("  |");
  ASSERT_NE(bar, std::string::npos);
  // The 32 control codes become dots; 0x20 and 0x21 follow as a space and an exclamation mark.
  EXPECT_EQ(whole.substr(bar + 3, 34), std::string(32, '.') + " !");
  // Offset 0x7B is the opening brace. 0x7E is the last printable code, so 0x7F shows as a dot.
  EXPECT_EQ(whole.substr(bar + 3 + 0x7B, 5), "{|}~.");
  EXPECT_EQ(whole.back(), '|');
  EXPECT_EQ(whole.find_first_of("\x1b\x7f\x9b"), std::string::npos);

  // One byte past the limit switches to the short form. The last 32 of 257 bytes start at index
  // 225, 0xE1, and end with the zero added here.
  all.push_back(0);
  const std::string ends = trace_data_line(TraceDataPhase{false, all});
  EXPECT_EQ(ends.substr(0, 44), "  data out 257: first 32: 00 01 02 03 04 05 ");
  EXPECT_NE(ends.find("; last 32: E1 E2 E3 "), std::string::npos) << ends;
  EXPECT_NE(ends.find(" FD FE FF 00; sha256 "
                      "54acfbfedc4d8da40f76f275e1a98f10af8ef1fb9fb39e5a67a00aabcbe6597c"),
            std::string::npos)
      << ends;
  EXPECT_EQ(trace_data_line(TraceDataPhase{true, {}}), "  data in 0:");
}

TEST_F(TraceTest, CommandThatNeverCompletesIsWrittenWhenTheNextOneStarts) {
  start("QV-6210,fault=packeterr/0/1");
  // The drive answers with ERR instead of taking the packet, so run_command() returns with 0 of 12
  // bytes sent and no status phase. The trace closes this line when the second command begins,
  // keeping 51 as the last status seen.
  run_command(*trace_, 0x170, 0xE0, packet({0x12}));
  run_command(*trace_, 0x170, 0xE0, packet({}));
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(body(got[0]), "sm  packet not taken (0/12)  no data  no status phase (last 51)");
  EXPECT_EQ(body(got[1]), "sm  00 00 00 00 00 00 00 00 00 00 00 00  no data  st 50");
}

TEST_F(TraceTest, PresenceProbeAndTimeStamps) {
  start("QV-6210,slot=sm,empty=float");  // nothing on the secondary slave: it floats
  // Moves to half past the next full second. start() has set the clock to 0, so that is 1.5 s,
  // which the last check confirms in milliseconds.
  clock_advance_ns(1500000000ull - clock_now_ns() % 1000000000ull);  // some time in
  // A device byte written and read back with no command after it is traced as a probe.
  trace_->out8(0x176, 0xF0);
  EXPECT_EQ(trace_->in8(0x176), 0xFF);
  // Taken right after the read, before anything else can move the clock, so it can be compared
  // with the stamp to the microsecond.
  const uint64_t now = clock_now_ns();
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%6llu.%06llu ss  probe F0 -> FF  no drive",
                static_cast<unsigned long long>(now / 1000000000u),
                static_cast<unsigned long long>(now % 1000000000u / 1000u));
  EXPECT_EQ(got[0], stamp);
  EXPECT_EQ(now / 1000000u, 1500u);
}

TEST_F(TraceTest, EmptyChannelFloatsHigh) {
  // With no backend behind it the trace must answer like an undriven bus, all ones, and must do
  // without a file.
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

// Goes through the attached backend: the trace is put in front of the drive, refuses a second
// start, and gives the drive back when stopped.
TEST(TraceStart, AppendsToTheFileAndWrapsTheAttachedBackend) {
  clock_use_virtual(true);
  // mkdtemp() writes the name into this array, so it cannot be a string literal.
  char dir_template[] = "/tmp/trace_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/t.log";
  {
    // The inner scope closes the stream, so this line is in the file before the trace opens it.
    std::ofstream old(path);
    old << "earlier run\n";
  }
  std::string error;
  ASSERT_TRUE(sim_backend_start("QV-6210", &error)) << error;
  // Kept to check that the trace takes the drive's place on the bus and that stopping restores the
  // same pointer.
  PortBackend* drive = port_bus_backend();
  ASSERT_TRUE(trace_file_start(path, &error)) << error;
  EXPECT_NE(port_bus_backend(), drive);
  EXPECT_FALSE(trace_file_start(path, &error));
  run_command(*port_bus_backend(), 0x170, 0xE0, packet({0x12, 0, 0, 0, 0x60}));
  trace_file_stop();
  EXPECT_EQ(port_bus_backend(), drive);
  std::string text = read_file(path);
  // rfind() from position 0 tests for a prefix: the earlier line must come first, with the trace's
  // own header straight after it.
  EXPECT_EQ(text.rfind("earlier run\n# atapi-fwdl ", 0), 0u) << text;
  EXPECT_NE(text.find(" sm  12 00 00 00 60 00 00 00 00 00 00 00  in 96  st 50"), std::string::npos)
      << text;
  port_bus_attach(nullptr);
  sim_backend_stop();
  // Removes the file so that the next start has to create it. That start also runs with no backend
  // attached.
  unlink(path.c_str());

  // A new file is created 0644 (the umask of the test run permitting).
  mode_t old_mask = umask(022);
  ASSERT_TRUE(trace_file_start(path, &error)) << error;
  trace_file_stop();
  umask(old_mask);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  unlink(path.c_str());
  // rmdir() needs an empty directory, so the log is unlinked first.
  rmdir(dir_template);

  // A file that cannot be opened gives an error naming the path, and the bus must stay empty.
  EXPECT_FALSE(trace_file_start("/nonexistent-dir/t.log", &error));
  EXPECT_NE(error.find("/nonexistent-dir/t.log"), std::string::npos) << error;
  EXPECT_EQ(port_bus_backend(), nullptr);
}

}  // namespace
