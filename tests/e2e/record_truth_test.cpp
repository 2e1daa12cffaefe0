// What the run record and standard error say after an NG pass: the step whose row shows the
// failure, the reason, the drive's state, and the advice for the next step, in lines that fit
// an 80-column terminal.
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::E2ETest;
using nlohmann::json;

// Runs the tool against a simulated drive that is made to fail, or is interrupted by a key at a
// chosen virtual time, and checks that the accounts of the same run agree: exit code, screen, JSON
// record, packet trace and standard error. Each test builds an image, starts the run, then reads
// back the files it left behind. The fixture's parser reads r.jsonl, so a test that uses it must
// pass --report=r.jsonl first. The record is appended to, so the test that makes several runs
// removes it before each one.
class RecordTruth : public E2ETest {
 protected:
  // The record's lines of the last run.
  std::vector<json> records() const {
    std::vector<json> lines;
    std::istringstream in(read_file("r.jsonl"));
    // json::parse throws on a malformed line, which ends the test at once. An empty file gives an
    // empty vector.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // 79 bytes pass and 80 fail, which keeps the last column free. size() counts bytes, so the limit
  // equals columns only for ASCII text.
  static void expect_lines_fit(const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
      EXPECT_LE(line.size(), 79u) << "runs past the terminal's last column: " << line;
  }
};

// Has no final newline: the record holds exactly this text, while standard error ends it with one.
constexpr const char* LOADER_ADVICE =
    "The drive is left in its loader (download mode).\n"
    "Running the tool again with the same image will finish the update.";

TEST_F(RecordTruth, EveryNgPassTellsItsStepReasonStateAndAdvice) {
  struct Case {
    const char* name;
    const char* model;
    std::string sim;
    std::vector<std::string> options;  // after the file
    std::string keys;
    const char* failed_step;
    const char* reason;
    const char* state;
    std::string advice;  // "" for null; also the whole of standard error
  };
  // The image is built as version 1.10, so even a completed update cannot match the 1.20 that -I
  // asks for. The pass is then NG although the state is "updated".
  write_file("other.txt", "\"VANTOREXDVD-ROM QV-6210G1.20\"\n");
  // -C without a number sets a limit of 10, and writes=10 has already reached it, so the pass
  // stops in the loader before the flash write.
  const std::string write_count_advice =
      "The drive is left in its loader (download mode).\n"
      "Its flash write count is 10 and the limit of -C is 10:\n"
      "running the tool again with the same image and a higher -C<n>, or\n"
      "without -C, will finish the update, at the cost of one more flash write.";
  const std::string writing_advice =
      "Warning: the flash write was interrupted.\n"
      "The drive may still be writing its flash:\n"
      "do not power it off until it answers again.\n"
      "Running the tool again updates a drive left in its loader.";
  // The program change ends at 0.20 s and its pause at 1.04 s; the transfer with the flash
  // write runs from 1.04 s to 9.18 s, the read-back from 9.18 s to 9.31 s (virtual time).
  const std::vector<Case> cases = {
      {"ESC in the pause after the program change",
       "QV-6210",
       "QV-6210",
       {"-S"},
       "ESC@0.6",
       "3. Program Change",
       "interrupted",
       "loader",
       LOADER_ADVICE},
      // The drive stays busy after the PACKET command of the change (the fourth command).
      {"ESC while the program change waits for the drive",
       "QV-6210",
       "QV-6210,fault=packetbusy/3",
       {"-S"},
       "ESC@1",
       "3. Program Change",
       "interrupted",
       "unchanged",
       ""},
      {"write count at its limit",
       "QV-6210",
       "QV-6210,writes=10",
       {"-S", "-C"},
       "",
       "4. Send  Rom Code",
       "write count",
       "loader",
       write_count_advice},
      {"failed flash write, shown on row 16",
       "QV-6210",
       "QV-6210,fault=flashfail",
       {"-S"},
       "",
       "5. Write Rom Code",
       "drive error",
       "loader",
       LOADER_ADVICE},
      {"failed separate flash write",
       "HT-7830",
       "HT-7830,fault=flashfail",
       {"-S"},
       "",
       "6. Write Rom Code",
       "drive error",
       "loader",
       LOADER_ADVICE},
      {"ESC in the flash write",
       "QV-6210",
       "QV-6210",
       {"-S"},
       "ESC@5",
       "5. Write Rom Code",
       "interrupted",
       "writing",
       writing_advice},
      {"ESC in the read-back",
       "QV-6210",
       "QV-6210",
       {"-S"},
       "ESC@9.2",
       "6. Check Rom Code",
       "interrupted",
       "loader",
       LOADER_ADVICE},
      {"read-back difference",
       "QV-6210",
       "QV-6210,fault=readback:40",
       {"-S"},
       "",
       "6. Check Rom Code",
       "mismatch",
       "loader",
       LOADER_ADVICE},
      {"not the identity of -I after the restart",
       "QV-6210",
       "QV-6210",
       {"-S", "-Iother.txt"},
       "",
       "Restart and Device ID",
       "identity",
       "updated",
       ""},
      // Its loader does not take the file: the same image would fail again.
      {"the loader's header disagrees with the file",
       "QV-6210",
       "QV-6210,loaderrev=2.00",
       {"-S"},
       "",
       "3. Program Change",
       "not for this drive",
       "loader",
       "The drive is left in its loader (download mode).\n"
       "Running the tool again with a firmware file for it will finish the update."},
      {"drive does not switch to its loader",
       "QV-6210",
       "QV-6210,fault=pcignore:enter",
       {"-S"},
       "",
       "3. Program Change",
       "no download mode",
       "unchanged",
       ""},
      {"no drive",
       "QV-6210",
       "QV-6210,fault=absent",
       {"-S"},
       "",
       "1. Set Secondary Master",
       "not present",
       "unchanged",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(make_image("f.bin", {"--model", c.model, "--version", "1.10"}).empty());
    // The report is appended to. Without the removal, a run that wrote nothing would leave the
    // previous case's end line as the last one, and the checks below would judge that.
    std::remove(path("r.jsonl").c_str());
    std::vector<std::string> args = {"--report=r.jsonl", "2", "f.bin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const e2e::Outcome o = run(args, e2e::sim(c.sim, c.keys));
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.screen.from(1, 22), e2e::NG_BANNER) << o.screen.text;
    const std::vector<json> lines = records();
    ASSERT_FALSE(lines.empty());
    // A begin line may come before this one. operator[] on a const json needs the key to exist, so
    // a field without a value must be written as null, not left out.
    const json& end = lines.back();
    EXPECT_EQ(end["record"], "end");
    EXPECT_EQ(end["result"], "NG");
    EXPECT_EQ(end["failed_step"], c.failed_step) << end;
    EXPECT_EQ(end["reason"], c.reason) << end;
    EXPECT_EQ(end["drive_state"], c.state) << end;
    // No advice means null in the record and nothing at all on standard error; an empty string in
    // the record would fail.
    if (c.advice.empty()) {
      EXPECT_TRUE(end["advice"].is_null()) << end;
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(end["advice"], c.advice) << end;
      EXPECT_EQ(o.err, c.advice + "\n");
    }
    expect_lines_fit(o.err);
  }
}

TEST_F(RecordTruth, AnEscInThePauseAfterTheProgramChangeSendsNothingMore) {
  ASSERT_FALSE(make_image("f.bin", {"--model", "QV-6210"}).empty());
  // 0.6 s lies in the pause between the end of the change at 0.20 s and the transfer at 1.04 s, so
  // the change must be in the trace and be its last command.
  const e2e::Outcome o = run({"--trace=t.log", "2", "f.bin", "-S"}, e2e::sim("QV-6210", "ESC@0.6"));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.screen.from(32, 12), "NG") << o.screen.text;
  const std::string trace = read_file("t.log");
  const size_t change = trace.find(" CC 00 00 00");
  ASSERT_NE(change, std::string::npos) << trace;
  // The change's own " sm " stands before the match on its line, so a hit from here on belongs to
  // a later command.
  EXPECT_EQ(trace.find(" sm ", change + 1), std::string::npos)
      << "a command after the program change:\n"
      << trace;
}

TEST_F(RecordTruth, OneNotePerPassWithItsNumberWhenThereWereSeveral) {
  // The drive stays in its loader after the first failed write; the second pass takes it
  // from there and fails the same way.
  ASSERT_FALSE(make_image("f.bin", {"--model", "QV-6210", "--version", "1.10"}).empty());
  // -L repeats passes within one run; with the keys Y and N there are two.
  const e2e::Outcome o =
      run({"--report=r.jsonl", "2", "f.bin", "-L"}, e2e::sim("QV-6210,fault=flashfail", "Y,N"));
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, std::string("Pass 1: ") + LOADER_ADVICE + "\nPass 2: " + LOADER_ADVICE +
                       "\n2 passes: 0 updated, 2 NG, 0 skipped.\n"
                       "  Pass 1: NG           serial QV-6210-0001\n"
                       "  Pass 2: NG           serial QV-6210-0001\n");
  expect_lines_fit(o.err);
  std::vector<json> ends;
  // The filter drops the begin lines. The vector returned by records() lives until the loop is
  // over, and the end lines are copied out of it.
  for (const json& line : records())
    if (line["record"] == "end") ends.push_back(line);
  ASSERT_EQ(ends.size(), 2u);
  // The second pass meets the loader's identity because the first left the drive in download mode.
  EXPECT_EQ(ends[1]["drive_before"], "VANTOREX QV6210 DOWNLOAD1.00");
  EXPECT_EQ(ends[1]["advice"], LOADER_ADVICE) << "the record's advice has no pass number";
}

}  // namespace
