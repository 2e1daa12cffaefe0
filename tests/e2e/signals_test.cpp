// SIGTERM, SIGHUP, SIGQUIT and further Ctrl-Cs end the run through its own path, but only
// once the drive has answered: during a drive command and during the whole flash write they
// wait. The signals come from the key script at a program time, so each lands at its point.
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::E2ETest;
using e2e::NG_BANNER;
using e2e::Outcome;
using e2e::sim;

class Signals : public E2ETest {
 protected:
  std::string sim_report() { return read_file("sim.txt"); }
  Outcome run_until(const std::string& image, const std::string& drive, const std::string& keys,
                    double time_limit = 36000) {
    e2e::RunSpec setup = sim(drive, keys);
    setup.time_limit = time_limit;
    return run({"--sim-report=" + path("sim.txt"), "2", image, "-S"}, setup);
  }
};

std::string at(double seconds) {
  std::string text = std::to_string(seconds);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

struct Point {
  const char* what;
  const char* model;
  const char* drive;
  double signal_at;  // inside the point
  int last_ok_row;   // the last step that shows OK
  bool next_blank;   // the step after it shows no result (write method 1's row 18 is shared
                     // with the restart, whose refused command shows its sense report there)
  const char* mode;  // the simulated drive's at the end
  int flash_writes;
  bool in_loader;  // the pass left the drive in its loader: the advice follows the stop line
};

// Where the drive is when the signal comes. QV-6210 writes its flash before the WRITE BUFFER
// with the write flag completes (1.04 s to 31.2 s with flash=30); HT-7840 writes it after
// write method 1's start command (1.34 s), its 3 s pause and a busy poll to 31.3 s.
const Point kPoints[] = {
    {"INQUIRY of step 2, busy for 5 s", "QV-6210", "QV-6210,fault=delay:12:5", 1, 10, true,
     "normal", 0, false},
    // The break in the pause ends step 3 with its NG mark: nothing more is sent.
    {"the 800 ms pause after the program change, no command", "QV-6210", "QV-6210", 0.6, 10, false,
     "loader", 0, true},
    {"completion of the WRITE BUFFER with the write flag", "QV-6210", "QV-6210,flash=30", 15, 16,
     true, "loader", 1, true},
    {"start command of write method 1, busy for 5 s", "HT-7840",
     "HT-7840,flash=30,fault=delay:start:5", 3, 16, false, "loader", 1, true},
    {"the 3 s pause of write method 1", "HT-7840", "HT-7840,flash=30", 2.5, 16, false, "loader", 1,
     true},
    {"the busy poll of write method 1", "HT-7840", "HT-7840,flash=30", 15, 16, false, "loader", 1,
     true},
};

TEST_F(Signals, EachStopSignalWaitsForTheDriveThenEndsThePass) {
  struct Script {
    const char* first;  // the signal whose name the stop line gives
    std::vector<double> more;
    const char* line;
  };
  const Script scripts[] = {
      {"SIGTERM", {}, "atapi-fwdl: terminated by SIGTERM\n"},
      {"SIGHUP", {}, "atapi-fwdl: terminated by SIGHUP (the terminal is gone)\n"},
      {"SIGQUIT", {}, "atapi-fwdl: terminated by SIGQUIT\n"},
      // Further signals while the request is held neither kill nor break in: Ctrl-Cs too.
      {"SIGTERM", {1, 2, 3}, "atapi-fwdl: terminated by SIGTERM\n"},
  };
  for (const Point& point : kPoints) {
    const std::string image =
        make_image(std::string(point.model) + ".bin", {"--model", point.model});
    for (const Script& script : scripts) {
      std::string keys = std::string(script.first) + "@" + at(point.signal_at);
      const char* more[] = {"SIGINT", "SIGQUIT", "SIGINT"};
      for (size_t i = 0; i < script.more.size(); ++i)
        keys += std::string(",") + more[i] + "@" + at(point.signal_at + script.more[i]);
      const std::string what = std::string(point.what) + ", " + keys;
      const Outcome o = run_until(image, point.drive, keys);
      EXPECT_EQ(o.exit_code, 1) << what;
      const std::string advice = point.in_loader
                                     ? "The drive is left in its loader (download mode).\n"
                                       "Running the tool again with the same image will "
                                       "finish the update.\n"
                                     : "";
      EXPECT_EQ(o.err, script.line + advice) << what << ": no interrupted-flash note";
      EXPECT_EQ(o.screen.from(1, 22), NG_BANNER) << what << "\n" << o.screen.text;
      EXPECT_EQ(o.screen.at(32, point.last_ok_row, 2), "OK") << what << "\n" << o.screen.text;
      if (point.next_blank) {
        EXPECT_EQ(o.screen.from(32, point.last_ok_row + 2), "") << what << "\n" << o.screen.text;
      }
      const std::string report = sim_report();
      EXPECT_NE(report.find(std::string("sim mode: ") + point.mode + "\n"), std::string::npos)
          << what << "\n"
          << report;
      EXPECT_NE(report.find("sim flash writes: " + std::to_string(point.flash_writes) + "\n"),
                std::string::npos)
          << what << ": the whole flash write finished before the end\n"
          << report;
    }
  }
}

// The first Ctrl-C is ESC at once, hold or not: the operator's own break.
TEST_F(Signals, TheFirstCtrlCStillBreaksInAtOnce) {
  const std::string image = make_image("qv.bin", {"--model", "QV-6210"});
  const Outcome inquiry = run_until(image, "QV-6210,fault=delay:12:5", "SIGINT@1");
  EXPECT_EQ(inquiry.exit_code, 1);
  EXPECT_EQ(inquiry.screen.from(32, 10), "NG") << inquiry.screen.text;
  EXPECT_EQ(inquiry.err, "");

  const Outcome flash = run_until(image, "QV-6210,flash=30", "SIGINT@15");
  EXPECT_EQ(flash.exit_code, 1);
  EXPECT_EQ(flash.screen.from(32, 16), "NG: Interrupted during the flash write!")
      << flash.screen.text;
  EXPECT_NE(sim_report().find("sim flash writes: 0\n"), std::string::npos) << sim_report();
}

// The wait's own limit still ends a held flash write: then the drive may still be writing,
// and the screen, standard error and the run record say so.
TEST_F(Signals, TheTimeLimitEndsAHeldFlashWriteWithTheInterruptedNote) {
  const struct {
    const char* model;
    const char* drive;
    int note_row;
    const char* step;
  } cases[] = {{"QV-6210", "QV-6210,flash=600", 16, "5. Write Rom Code"},
               {"HT-7840", "HT-7840,flash=600", 18, "6. Write Rom Code"}};
  const struct {
    const char* signal;
    const char* line;
  } signals[] = {{"SIGTERM", "atapi-fwdl: terminated by SIGTERM\n"},
                 {"SIGHUP", "atapi-fwdl: terminated by SIGHUP (the terminal is gone)\n"}};
  for (const auto& c : cases) {
    const std::string image = make_image(std::string(c.model) + ".bin", {"--model", c.model});
    for (const auto& sig : signals) {
      const std::string what = std::string(c.model) + ", " + sig.signal;
      std::remove(path("record.jsonl").c_str());
      e2e::RunSpec setup = sim(c.drive, std::string(sig.signal) + "@100");
      setup.time_limit = 200;
      const Outcome o = run({"--sim-report=" + path("sim.txt"), "--report=" + path("record.jsonl"),
                             "2", image, "-S"},
                            setup);
      EXPECT_EQ(o.exit_code, 1) << what;
      EXPECT_EQ(o.screen.from(32, c.note_row), "NG: Interrupted during the flash write!")
          << what << "\n"
          << o.screen.text;
      EXPECT_NE(o.screen.row(c.note_row + 2).find("Do not power it off"), std::string::npos)
          << o.screen.text;
      EXPECT_EQ(o.err.rfind(std::string(sig.line) + "Warning: the flash write was interrupted.\n",
                            0),
                0u)
          << what << ": " << o.err;
      EXPECT_NE(sim_report().find("sim flash writes: 0\n"), std::string::npos) << sim_report();
      const std::string record = read_file("record.jsonl");
      const std::string end_line = record.substr(record.rfind("{\"record\":\"end\""));
      EXPECT_NE(end_line.find("\"drive_state\":\"writing\""), std::string::npos) << end_line;
      EXPECT_NE(end_line.find(std::string("\"failed_step\":\"") + c.step + "\""),
                std::string::npos)
          << end_line;
    }
  }
}

}  // namespace
