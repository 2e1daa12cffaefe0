// The run record and the packet trace of real runs against the simulated drive.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;

// Runs the tool on simulated drives and checks the two logs it can leave: a JSON record, with a
// begin line before a pass changes the drive and an end line after the pass, and a trace of the
// commands sent. The tests cover the fields of ordinary passes, targets that cannot be opened or
// written, devices and FIFOs as targets, and runs killed midway. A record that fails before the
// drive is changed must stop the pass, while a failing trace is only reported. The kill tests
// build on the same fixture but start the tool in the background and watch its files grow.
class RecordTest : public e2e::E2ETest {
 protected:
  // Asks the tool's own help text for both options. GTEST_SKIP in SetUp keeps the test body from
  // running, and RecordKill inherits this check.
  void SetUp() override {
    E2ETest::SetUp();
    e2e::Outcome help = run({"--help"}, NoDump());
    if (help.out.find("--report=") == std::string::npos ||
        help.out.find("--trace=") == std::string::npos)
      GTEST_SKIP() << "this fwdl has no --report and --trace yet";
  }
  // For tests that look only at streams, exit codes and files. Those that read o.screen use a
  // plain RunSpec instead.
  static e2e::RunSpec NoDump() {
    e2e::RunSpec setup;
    setup.screen_dump = false;
    return setup;
  }
  std::vector<json> records(const std::string& name) const {
    std::vector<json> lines;
    std::istringstream in(read_file(name));
    for (std::string line; std::getline(in, line);) {
      // With exceptions off, a bad line gives a discarded value. It fails the expectation but is
      // still added, so the number of entries stays equal to the number of lines.
      json parsed = json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
      lines.push_back(parsed);
    }
    return lines;
  }
  std::string sha256(const std::string& name) {
    e2e::Outcome sum = run_program("/usr/bin/sha256sum", {path(name)});
    // sha256sum prints 64 hex digits and then the file name; the cut keeps the digits. The hash
    // thus comes from a program other than the tool under test.
    return sum.out.substr(0, 64);
  }
};

// Each entry of passes must hold all four strings, since the test reads indices 0 to 3 without a
// bounds check.
struct RecordCase {
  const char* name;
  std::string sim;
  std::vector<std::string> options;
  std::string keys;
  int exit_code;
  // One entry per pass: result, failed step ("" none), sense ("" none), and "begin" when the
  // pass went on to change the drive (its begin line comes before its end line).
  std::vector<std::vector<std::string>> passes;
};

TEST_F(RecordTest, OneLinePerPassWithItsFields) {
  std::string image = make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"});
  ASSERT_FALSE(image.empty());
  // Names the identity the drive already has. With -I this ends in "nothing to do" although the
  // image holds version 1.10.
  write_file("same.txt", "\"VANTOREXDVD-ROM QV-6210G1.00\"\n");
  const std::string hash = sha256("qv.bin");
  const std::vector<RecordCase> cases = {
      {"ok", "QV-6210", {"-S"}, "", 0, {{"OK", "", "", "begin"}}},
      {"ng through a failed flash write, shown on row 16",
       "QV-6210,fault=flashfail",
       {"-S"},
       "",
       1,
       {{"NG", "5. Write Rom Code", "04-D0-02", "begin"}}},
      {"declined", "QV-6210", {}, "N", 1, {{"declined", "", "", ""}}},
      {"nothing to do", "QV-6210", {"-Isame.txt"}, "Y", 0, {{"nothing to do", "", "", ""}}},
      {"three test passes",
       "QV-6210",
       {"-T3"},
       "",
       0,
       {{"OK", "", "", "begin"}, {"OK", "", "", "begin"}, {"OK", "", "", "begin"}}},
      {"two drives",
       "QV-6210",
       {"-L"},
       "SWAP,N",
       0,
       {{"OK", "", "", "begin"}, {"OK", "", "", "begin"}}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, so c must stay a reference into cases; a copy
    // would break the subtraction. The third case writes r-2.jsonl. Separate names keep the
    // appended records of the cases apart.
    std::string record = std::string("r-") + std::to_string(&c - cases.data()) + ".jsonl";
    std::vector<std::string> args = {"--report=" + record, "2", "qv.bin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    e2e::RunSpec setup = NoDump();
    setup.sim = c.sim;
    setup.keys = c.keys;
    e2e::Outcome outcome = run(args, setup);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.out << outcome.err;
    std::vector<json> all = records(record);
    std::vector<json> lines;
    // Walks the record in file order, one or two lines per pass. For "three test passes" it goes
    // from 0 to 6, and lines receives the three end lines, so that lines[i] matches passes[i].
    size_t at = 0;
    for (size_t i = 0; i < c.passes.size(); ++i) {
      ASSERT_LT(at, all.size()) << read_file(record);
      if (c.passes[i][3] == "begin") {
        EXPECT_EQ(all[at]["record"], "begin") << all[at];
        EXPECT_EQ(all[at]["pass"], i + 1) << all[at];
        // The begin line must agree with the end line right after it. all.at throws if the run
        // left no such line.
        EXPECT_EQ(all[at]["drive_before"], all.at(at + 1)["drive_before"]) << all[at];
        EXPECT_EQ(all[at]["firmware"], all.at(at + 1)["firmware"]) << all[at];
        ++at;
        ASSERT_LT(at, all.size()) << read_file(record);
      }
      EXPECT_EQ(all[at]["record"], "end") << all[at];
      lines.push_back(all[at++]);
    }
    // A surplus line, such as a begin line for a declined pass, would leave at short of the end.
    EXPECT_EQ(at, all.size()) << read_file(record);
    for (size_t i = 0; i < lines.size(); ++i) {
      const json& line = lines[i];
      const std::vector<std::string>& expected = c.passes[i];
      EXPECT_EQ(line["result"], expected[0]) << line;
      EXPECT_EQ(line["pass"], i + 1) << line;
      EXPECT_EQ(line["version"].get<std::string>().empty(), false);
      EXPECT_EQ(line["transport"]["kind"], "simulated") << line;
      EXPECT_EQ(line["interface"], "2");
      EXPECT_EQ(line["firmware"]["name"], "qv.bin");
      EXPECT_EQ(line["firmware"]["size"], 131072);
      EXPECT_EQ(line["firmware"]["sha256"], hash);
      EXPECT_EQ(line["firmware"]["header_row"], 9);
      EXPECT_EQ(line["firmware"]["header"], "VANTOREX QV6210 DOWNLOAD");
      EXPECT_EQ(line["firmware"]["hex_id"], "0x80");
      EXPECT_EQ(line["firmware"]["checksum"], "OK");
      EXPECT_EQ(line["drive_before"].is_string(), true) << line;
      if (expected[0] == "OK") {
        // The simulated drive runs the flashed firmware after the restart.
        EXPECT_EQ(line["drive_after"], "VANTOREXDVD-ROM QV-6210G1.10") << line;
      } else {
        EXPECT_TRUE(line["drive_after"].is_null()) << line;
      }
      if (expected[1].empty())
        EXPECT_TRUE(line["failed_step"].is_null()) << line;
      else
        EXPECT_EQ(line["failed_step"], expected[1]) << line;
      // The same three-part code that the trace shows after the sense command of the failed write.
      if (expected[2].empty())
        EXPECT_TRUE(line["sense"].is_null()) << line;
      else
        EXPECT_EQ(line["sense"], expected[2]) << line;
    }
  }
}

TEST_F(RecordTest, WriteCountAndOptionsInForce) {
  ASSERT_FALSE(make_image("qv.bin", {"--model", "QV-6210"}).empty());
  e2e::RunSpec setup = NoDump();
  setup.sim = "QV-6210,writes=4";
  // The options are given as -S -C5 -B but recorded as -B -C5 -S, so the record does not keep the
  // order of the command line. A count of 4 is below the limit of 5, so the pass runs, and the
  // record keeps the 4 the drive started with.
  e2e::Outcome outcome = run({"--report=r.jsonl", "2", "qv.bin", "-S", "-C5", "-B"}, setup);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  std::vector<json> lines = records("r.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["options"], "-B -C5 -S") << lines[0];
  EXPECT_EQ(lines[1]["write_count"], 4) << lines[1];
  EXPECT_EQ(lines[1]["options"], "-B -C5 -S") << lines[1];
}

TEST_F(RecordTest, RecordIsAppendedAndAnUnopenableOneStopsBeforeTheDrive) {
  ASSERT_FALSE(make_image("qv.bin", {"--model", "QV-6210"}).empty());
  write_file("r.jsonl", "{\"earlier\":true}\n");
  e2e::RunSpec setup = NoDump();
  setup.sim = "QV-6210";
  EXPECT_EQ(run({"--report=r.jsonl", "2", "qv.bin", "-S"}, setup).exit_code, 0);
  std::vector<json> lines = records("r.jsonl");
  ASSERT_EQ(lines.size(), 3u);  // the earlier line, then the pass's begin and end lines
  EXPECT_EQ(lines[0], json({{"earlier", true}}));

  // The trace is requested as well, so that the absence of the INQUIRY can show that the record is
  // opened before any drive command.
  e2e::Outcome refused =
      run({"--report=no/such/dir/r.jsonl", "--trace=t.log", "2", "qv.bin", "-S"}, setup);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("no/such/dir/r.jsonl"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out.find("Check Vendor"), std::string::npos) << "the screen was drawn";
  EXPECT_EQ(read_file("t.log").find(" 12 00 00 00 60"), std::string::npos)
      << "a drive command was sent";
}

TEST_F(RecordTest, TraceShowsEveryCommandOfAFailedPass) {
  ASSERT_FALSE(make_image("qv.bin", {"--model", "QV-6210"}).empty());
  e2e::RunSpec setup = NoDump();
  setup.sim = "QV-6210,fault=flashfail";
  e2e::Outcome outcome = run({"--trace=t.log", "2", "qv.bin", "-S"}, setup);
  EXPECT_EQ(outcome.exit_code, 1);
  std::string trace = read_file("t.log");
  // The lengths can be checked against the command bytes: 60h is 96 bytes in, 1Ch is 28 out, and
  // 02 00 00h is 131072, sent as 2 x 65534 + 4. The sense command allows FFh bytes but gets 18.
  // The pieces stop at the parenthesis, so what stands inside it is not compared.
  for (const char* expected : {
           " sm  probe E0 -> E0\n",
           " sm  12 00 00 00 60 00 00 00 00 00 00 00  in 96  st 50  (",
           " sm  CC 00 00 00 00 00 00 00 1C 00 00 00  out 28  st 50  (",
           " sm  3B 05 01 00 00 00 02 00 00 00 00 00  out 65534 x2, out 4  st 51 CHECK  (",
           " sm  03 00 00 00 FF 00 00 00 00 00 00 00  in 18  st 50  sense 04-D0-02  (",
       })
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
  EXPECT_EQ(trace.find(" 3C 01 01"), std::string::npos) << "read back after a failed write";
}

TEST_F(RecordTest, ARecordThatCannotBeWrittenStopsThePassBeforeTheDriveIsChanged) {
  ASSERT_FALSE(make_image("qv.bin", {"--model", "QV-6210"}).empty());
  e2e::RunSpec setup;
  setup.sim = "QV-6210";
  // /dev/full opens normally, but each write to it fails with ENOSPC, so the failure comes at the
  // begin line and not at the open. -T3 shows that the series ends there: the screen still says
  // 1/3 and the trace holds the commands of one pass.
  const e2e::Outcome o = run({"--report=/dev/full", "--trace=t.log", "2", "qv.bin", "-T3"}, setup);
  EXPECT_EQ(o.exit_code, 1);
  const std::string words = "NG: The run record cannot be written (No space left on device).";
  EXPECT_EQ(o.screen.from(8, 12), words) << o.screen.text;
  EXPECT_COLOUR(o.screen, 8, 12, static_cast<int>(words.size()), 0x0C);
  EXPECT_EQ(o.screen.from(1, 22), e2e::NG_BANNER);
  EXPECT_TEXT_AT(o.screen, 50, 7, "Test Writing Mode: 1/3,");
  // The end line of the pass cannot be written either.
  const std::string missing = "Pass 1 is not in the run record (No space left on device).";
  EXPECT_ROW(o.screen, 24, missing);
  EXPECT_EQ(o.err, words + "\n" + missing + "\n");
  // Steps 1 and 2 only: the probe, one INQUIRY and the serial number's IDENTIFY.
  std::istringstream trace(read_file("t.log"));
  std::vector<std::string> commands;
  for (std::string line; std::getline(trace, line);)
    if (line[0] != '#') commands.push_back(line);
  ASSERT_EQ(commands.size(), 3u) << read_file("t.log");
  EXPECT_NE(commands[1].find(" 12 00 00 00 60"), std::string::npos) << commands[1];
  EXPECT_NE(commands[2].find("ATA command A1h"), std::string::npos) << commands[2];
}

TEST_F(RecordTest, AnEndLineThatCannotBeWrittenFailsACompletedRun) {
  // Nothing to do: the pass writes only its end line.
  ASSERT_FALSE(make_image("qv.bin", {"--model", "QV-6210", "--version", "1.00"}).empty());
  write_file("same.txt", "\"VANTOREXDVD-ROM QV-6210G1.00\"\n");
  e2e::RunSpec setup;
  setup.sim = "QV-6210";
  // Nothing is flashed and the screen reports completion, yet the exit code must be 1 because the
  // pass is absent from the record.
  const e2e::Outcome o = run({"--report=/dev/full", "2", "qv.bin", "-S", "-Isame.txt"}, setup);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.screen.from(1, 22), e2e::COMPLETED) << o.screen.text;
  const std::string missing = "Pass 1 is not in the run record (No space left on device).";
  EXPECT_ROW(o.screen, 24, missing);
  EXPECT_EQ(o.err, missing + "\n");
}

TEST_F(RecordTest, DevicesAndFifosTakeTheRecordAndTheTrace) {
  ASSERT_FALSE(make_image("qv.bin", {"--model", "QV-6210"}).empty());
  e2e::RunSpec setup = NoDump();
  setup.sim = "QV-6210";
  e2e::Outcome o = run({"--report=/dev/null", "--trace=/dev/null", "2", "qv.bin", "-S"}, setup);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");

  ASSERT_EQ(mkfifo(path("r.fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path("t.fifo").c_str(), 0600), 0);
  std::string record, trace;
  auto drain = [](const std::string& fifo, std::string* into) {
    std::ifstream in(fifo);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *into = bytes.str();
  };
  // Opening a FIFO blocks until its other end is opened too, so both readers must be running
  // before the tool starts. Each reads until the tool closes its end. The strings belong to the
  // threads until the joins below and may be read only after them.
  std::thread record_reader(drain, path("r.fifo"), &record);
  std::thread trace_reader(drain, path("t.fifo"), &trace);
  o = run({"--report=r.fifo", "--trace=t.fifo", "2", "qv.bin", "-S"}, setup);
  record_reader.join();
  trace_reader.join();
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  std::istringstream lines(record);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);)
    kinds.push_back(json::parse(line)["record"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"begin", "end"})) << record;
  EXPECT_NE(trace.find(" CC 00 00 00"), std::string::npos) << trace;
}

TEST_F(RecordTest, ATraceThatCannotBeWrittenIsSaid) {
  ASSERT_FALSE(make_image("qv.bin", {"--model", "QV-6210"}).empty());
  e2e::RunSpec setup = NoDump();
  setup.sim = "QV-6210";
  // Unlike a failed record, a failed trace leaves the exit code at 0 and only adds a message.
  const e2e::Outcome o = run({"--trace=/dev/full", "2", "qv.bin", "-S"}, setup);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err,
            "The packet trace could not be written (No space left on device):\n"
            "\"/dev/full\"\n");
}

// kill -9 at several moments of a run: the record holds whole JSON lines only.
class RecordKill : public RecordTest {
 protected:
  // Starts fwdl with args in the test's directory, its streams on /dev/null.
  pid_t start(const std::vector<std::string>& args) {
    return start_program(e2e::fwdl_path(), args, "/dev/null", "/dev/null");
  }
  // Waits (on the file's changes, never on the clock) until ready(contents) holds, then kills
  // the child. False when the child ended first or nothing changed for a minute.
  bool kill_when(pid_t child, const std::string& name,
                 const std::function<bool(const std::string&)>& ready) {
    // The watch is set up before the first look at the file. A write that falls between read_file
    // and poll is then queued and wakes poll at once; with the order reversed it could be missed.
    // The file must already exist for the watch to attach.
    const int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, path(name).c_str(), IN_MODIFY);
    bool hit = false;
    for (;;) {
      if (ready(read_file(name))) {
        hit = true;
        break;
      }
      int status = 0;
      // A successful waitpid has already reaped the child, so its pid must not be signalled any
      // more.
      if (waitpid(child, &status, WNOHANG) == child) {
        close(watch);
        return false;
      }
      struct pollfd event = {watch, POLLIN, 0};
      // Both a timeout (0) and an error (-1) leave the loop with hit false; the child is still
      // killed and reaped below.
      if (poll(&event, 1, 60000) <= 0) break;
      // Reading takes the pending events off the queue; otherwise poll would return at once each
      // time and the loop would spin.
      char buffer[4096];
      (void)!read(watch, buffer, sizeof buffer);
    }
    close(watch);
    kill(child, SIGKILL);
    int status = 0;
    // Once this returns the child is gone, so the caller reads files that it can no longer change.
    waitpid(child, &status, 0);
    return hit;
  }
  void expect_whole_lines(const std::string& name) {
    const std::string bytes = read_file(name);
    // getline also returns a last line without a newline, so a record cut just before its newline
    // would still parse. This check catches that. An empty record is allowed.
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "a line cut short:\n" << bytes;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
      const json parsed = json::parse(line, nullptr, false);
      ASSERT_TRUE(parsed.is_object()) << "not a whole JSON line: " << line;
      EXPECT_TRUE(parsed["record"] == "begin" || parsed["record"] == "end") << line;
    }
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(RecordKill, EveryLineIsWholeWheneverTheRunIsKilled) {
  ASSERT_FALSE(make_image("qv.bin", {"--model", "QV-6210"}).empty());
  // Twelve zero bytes are the whole TEST UNIT READY packet; the spaces at both ends keep it from
  // matching inside a longer number.
  const std::string tur = " 00 00 00 00 00 00 00 00 00 00 00 00 ";
  struct Moment {
    const char* name;
    std::string sim;
    std::string options;
    std::string watched;
    std::function<bool(const std::string&)> ready;
    std::string unfinished;  // a command the trace must not show as ended at the kill
  };
  const std::vector<Moment> moments = {
      {"the begin line has appeared", "QV-6210,flash=50000", "-S", "r.jsonl",
       [](const std::string& record) { return record.find("\"begin\"") != std::string::npos; }, ""},
      // The fourth TEST UNIT READY comes right before the transfer and its long flash write,
      // in real time: virtual time would take the whole wait at once.
      {"during the flash write", "QV-6210,realtime,flash=600", "-S", "t.log",
       [&](const std::string& trace) { return count(trace, tur) >= 4; }, " 3B 05 01 "},
      {"between the passes of a test series", "QV-6210", "-T50", "r.jsonl",
       [](const std::string& record) { return count(record, "\"end\"") >= 3; }, ""},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    // Emptying both files removes the previous moment's lines, which could make ready true too
    // early, and makes sure the watched file exists before kill_when attaches to it.
    write_file("r.jsonl", "");
    write_file("t.log", "");
    const pid_t child = start({"--sim=" + m.sim, "--time-limit=100000", "--report=r.jsonl",
                               "--trace=t.log", "2", "qv.bin", m.options});
    ASSERT_GT(child, 0);
    EXPECT_TRUE(kill_when(child, m.watched, m.ready)) << "the run ended before the moment";
    expect_whole_lines("r.jsonl");
    // The transfer is under way at the kill, so its line must still be absent: a command enters
    // the trace when it ends, not when it starts.
    if (!m.unfinished.empty()) {
      EXPECT_EQ(read_file("t.log").find(m.unfinished), std::string::npos) << read_file("t.log");
    }
  }
}

}  // namespace
