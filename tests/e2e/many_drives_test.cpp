// A technician's row of drives: --check before flashing, the drive just updated met again
// under -L, the tally at the end, and what the record keeps of each pass.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "harness.h"

using nlohmann::json;

namespace {

constexpr const char* SAME_DRIVE = "   This looks like the drive just updated.";
constexpr const char* VERDICT = "This file fits this drive.";

class ManyDrives : public e2e::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_FALSE(make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"}).empty());
  }
  std::vector<json> records() const {
    std::vector<json> lines;
    std::istringstream in(read_file("r.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // Trace lines that hold this text.
  int traced(const std::string& text) const {
    std::istringstream in(read_file("t.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  std::string sim_report_line(const std::string& key) const {
    std::istringstream in(read_file("sim.txt"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return "";
  }
};

// --check: steps 1 and 2, then the verdict; no confirmation is asked (there are no keys to
// answer one) and nothing that changes the drive is sent.
TEST_F(ManyDrives, CheckStopsAfterStepTwoWithAVerdict) {
  ASSERT_FALSE(make_image("lm.bin", {"--model", "LM-310", "--version", "1.10"}).empty());
  write_file("same.txt", "\"VANTOREXDVD-ROM QV-6210G1.00\"\n");
  struct Case {
    const char* sim;
    std::vector<std::string> args;
    int exit_code;
    const char* row10;  // from column 32
    const char* result;
  };
  const Case cases[] = {
      {"QV-6210", {"qv.bin"}, 0, "OK", "fits"},
      {"QV-6210", {"qv.bin", "-T3"}, 0, "OK", "fits"},  // one pass: a check repeats nothing
      {"QV-6210,loader,loaderrev=1.00", {"qv.bin"}, 0, "OK", "fits"},
      {"QV-6210", {"qv.bin", "-Isame.txt"}, 0, "OK", "fits"},  // nothing to do: it fits too
      {"QV-6210", {"lm.bin"}, 1, "NG Drive=QV-6210 FW=LM-310", "NG"},
      {"LM-310,fault=absent", {"qv.bin"}, 1, "", "NG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sim) + " " + c.args[0]);
    std::remove(path("r.jsonl").c_str());
    std::remove(path("t.log").c_str());
    std::vector<std::string> args = {"--check", "--report=r.jsonl", "--trace=t.log",
                                     "--sim-report=sim.txt", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Outcome o = run(args, e2e::sim(c.sim));
    EXPECT_EQ(o.exit_code, c.exit_code) << o.screen.text << o.err;
    if (c.row10[0] != '\0') {
      EXPECT_EQ(o.screen.from(32, 10), c.row10) << o.screen.text;
    }
    if (c.exit_code == 0) {
      EXPECT_EQ(o.screen.from(1, 22), VERDICT);
      EXPECT_COLOUR(o.screen, 1, 22, 26, 0x9);
    } else {
      EXPECT_EQ(o.screen.from(1, 22), e2e::NG_BANNER);
    }
    const bool nothing_to_do = c.args.back() == "-Isame.txt";
    EXPECT_EQ(o.screen.from(8, 12), nothing_to_do ? "This F/W version needs not update." : "")
        << "no confirmation, no step 3";
    EXPECT_EQ(o.err, "");
    // Only identification reached the drive: no program change, no buffer command.
    EXPECT_EQ(traced(" CC 00"), 0);
    EXPECT_EQ(traced(" 3B 05"), 0);
    EXPECT_EQ(traced(" 3C 01"), 0);
    if (std::string(c.sim).find("absent") == std::string::npos) {
      EXPECT_EQ(sim_report_line("sim flash writes: "), "0");
    }
    // One end line per pass and no begin line: nothing was changed.
    const std::vector<json> lines = records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["record"], "end");
    EXPECT_EQ(lines[0]["check"], true);
    EXPECT_EQ(lines[0]["result"], c.result);
    EXPECT_EQ(lines[0]["drive_state"], "unchanged");
  }
}

// -L brings the next drive. One that was not swapped is the drive just updated: said before
// anything is sent, asked for under -L, skipped under -S. SWAP puts another drive in.
TEST_F(ManyDrives, TheDriveJustUpdatedIsNamedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* sim;
    std::vector<std::string> options;
    const char* keys;
    int exit_code;
    int program_changes;  // CC commands into the loader over the run
    const char* row12;    // from column 8 in the last pass
    const char* row13;
    const char* last_result;
  };
  const Case cases[] = {
      {"not swapped, declined",
       "QV-6210",
       {"-L"},
       "Y,N,N",
       1,
       2,
       "   Do you download F/W file \"qv.bin\"? (Y/N) - No",
       SAME_DRIVE,
       "declined"},
      {"not swapped, flashed again",
       "QV-6210",
       {"-L"},
       "Y,Y,N",
       0,
       4,
       "3. Program Change       OK",
       "",
       "OK"},
      {"swapped", "QV-6210", {"-L"}, "SWAP,N", 0, 4, "3. Program Change       OK", "", "OK"},
      {"not swapped, -S",
       "QV-6210",
       {"-L", "-S"},
       "Y,N",
       1,
       2,
       SAME_DRIVE,
       "   Skipped: nothing is sent to this drive.",
       "skipped"},
      {"swapped, -S",
       "QV-6210",
       {"-L", "-S"},
       "SWAP,N",
       0,
       4,
       "3. Program Change       OK",
       "",
       "OK"},
      // Without a serial number the updated drive's new identity tells it apart.
      {"no serial, not swapped",
       "QV-6210,fault=noserial",
       {"-L", "-S"},
       "Y,N",
       1,
       2,
       SAME_DRIVE,
       "   Skipped: nothing is sent to this drive.",
       "skipped"},
      {"no serial, swapped",
       "QV-6210,fault=noserial",
       {"-L", "-S"},
       "SWAP,N",
       0,
       4,
       "3. Program Change       OK",
       "",
       "OK"},
      // Through the pass-through the serial number comes from the unit serial number page.
      {"pass-through, not swapped",
       "QV-6210,passthrough",
       {"-L", "-S"},
       "Y,N",
       1,
       2,
       SAME_DRIVE,
       "   Skipped: nothing is sent to this drive.",
       "skipped"},
      // An NG pass updated nothing: the same drive again is no repeat.
      {"after an NG pass",
       "QV-6210,fault=flashfail/0/1",
       {"-L", "-S"},
       "Y,N",
       0,
       2,
       "3. Program Change       Skipped",
       "",
       "OK"},
      // -T repeats on one drive by design.
      {"-T3", "QV-6210", {"-T3"}, "", 0, 6, "3. Program Change       OK", "", "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path("r.jsonl").c_str());
    std::remove(path("t.log").c_str());
    std::vector<std::string> args = {"--report=r.jsonl", "--trace=t.log", "2", "qv.bin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const e2e::Outcome o = run(args, e2e::sim(c.sim, c.keys));
    EXPECT_EQ(o.exit_code, c.exit_code) << o.screen.text << o.err;
    EXPECT_EQ(traced(" CC 00"), c.program_changes) << read_file("t.log");
    EXPECT_EQ(o.screen.from(8, 12), c.row12) << o.screen.text;
    EXPECT_EQ(o.screen.from(8, 13), c.row13) << o.screen.text;
    const int note_row = std::string(c.row12) == SAME_DRIVE   ? 12
                         : std::string(c.row13) == SAME_DRIVE ? 13
                                                              : -1;
    if (note_row > 0) {
      EXPECT_COLOUR(o.screen, 11, note_row, 39, 0xE);
    }
    const std::vector<json> lines = records();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["result"], c.last_result);
    if (std::string(c.last_result) == "skipped") {
      EXPECT_EQ(lines.back()["reason"], "the drive just updated");
      EXPECT_EQ(lines.back()["drive_state"], "unchanged");
    }
  }
}

TEST_F(ManyDrives, SeveralPassesEndWithATallyOnStandardError) {
  const e2e::Outcome row =
      run({"--report=r.jsonl", "2", "qv.bin", "-L", "-S"}, e2e::sim("QV-6210", "SWAP,Y,SWAP,N"));
  EXPECT_EQ(row.exit_code, 0) << row.err;
  EXPECT_EQ(row.err,
            "4 passes: 3 updated, 0 NG, 1 skipped.\n"
            "  Pass 1: updated      serial QV-6210-0001\n"
            "  Pass 2: updated      serial QV-6210-0002\n"
            "  Pass 3: skipped      serial QV-6210-0002\n"
            "  Pass 4: updated      serial QV-6210-0003\n");

  // Without serial numbers the identity names the drive; other results are counted too.
  const e2e::Outcome mixed =
      run({"2", "qv.bin", "-L"}, e2e::sim("QV-6210,fault=noserial,fault=flashfail/0/1", "Y,Y,N,N"));
  EXPECT_EQ(mixed.exit_code, 1);
  const std::string tally = mixed.err.substr(mixed.err.find("3 passes"));
  EXPECT_EQ(tally,
            "3 passes: 1 updated, 1 NG, 0 skipped, 1 declined.\n"
            "  Pass 1: NG           \"VANTOREXDVD-ROM QV-6210G1.00\"\n"
            "  Pass 2: updated      \"VANTOREX QV6210 DOWNLOAD1.00\"\n"
            "  Pass 3: declined     \"VANTOREXDVD-ROM QV-6210G1.10\"\n");

  // One pass, no tally.
  EXPECT_EQ(run({"2", "qv.bin", "-S"}, e2e::sim("QV-6210")).err, "");
}

TEST_F(ManyDrives, TheRecordKeepsTheSerialTimesRunIdAndCommandLine) {
  const e2e::Outcome o = run({"--report=r.jsonl", "2", "qv.bin", "-L", "-S"},
                             e2e::sim("QV-6210,serial=%1B[31mA%07", "SWAP,N"));
  EXPECT_EQ(o.exit_code, 0) << o.err;
  // A drive's bytes never reach the terminal as control sequences.
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
  EXPECT_NE(o.err.find("  Pass 1: updated      serial ?[31mA?\n"), std::string::npos) << o.err;
  const std::vector<json> lines = records();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex iso("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
  const std::regex run_id("[0-9a-f]{16}");
  for (const json& line : lines) {
    EXPECT_EQ(line["run_id"], lines[0]["run_id"]);
    EXPECT_TRUE(std::regex_match(line["run_id"].get<std::string>(), run_id)) << line;
    EXPECT_TRUE(std::regex_match(line["started"].get<std::string>(), iso)) << line;
    const std::string command = line["command_line"];
    EXPECT_EQ(command.find(e2e::fwdl_path()), 0u) << command;
    EXPECT_NE(command.find(" '--sim=QV-6210,serial=%1B[31mA%07' --time-limit=36000 "
                           "--report=r.jsonl 2 qv.bin -L -S"),
              std::string::npos)
        << command;
  }
  EXPECT_EQ(lines[0]["drive_serial"], "?[31mA?");
  EXPECT_EQ(lines[3]["drive_serial"], "?[31mA?-2") << "the next drive in the row";
  // The pass's program time: the simulated QV-6210 writes its flash for about ten seconds.
  EXPECT_GT(lines[1]["duration_s"].get<double>(), 9.0) << lines[1];
  EXPECT_LT(lines[1]["duration_s"].get<double>(), 60.0) << lines[1];
  EXPECT_FALSE(lines[0].contains("duration_s")) << "the begin line has no duration";

  // A drive that gives no serial number: null.
  std::remove(path("r.jsonl").c_str());
  run({"--report=r.jsonl", "2", "qv.bin", "-S"}, e2e::sim("QV-6210,fault=noserial"));
  for (const json& line : records()) EXPECT_TRUE(line["drive_serial"].is_null()) << line;
}

}  // namespace
