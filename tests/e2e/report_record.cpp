// The run record and the packet trace of real runs against the simulated drive.
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;

class RecordTest : public e2e::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    e2e::Outcome help = run({"--help"}, NoDump());
    if (help.out.find("--report=") == std::string::npos ||
        help.out.find("--trace=") == std::string::npos)
      GTEST_SKIP() << "this fwdl has no --report and --trace yet";
  }
  static e2e::RunSpec NoDump() {
    e2e::RunSpec setup;
    setup.screen_dump = false;
    return setup;
  }
  std::vector<json> records(const std::string& name) const {
    std::vector<json> lines;
    std::istringstream in(read_file(name));
    for (std::string line; std::getline(in, line);) {
      json parsed = json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
      lines.push_back(parsed);
    }
    return lines;
  }
  std::string sha256(const std::string& name) {
    e2e::Outcome sum = run_program("/usr/bin/sha256sum", {path(name)});
    return sum.out.substr(0, 64);
  }
};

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
       "Y,N",
       0,
       {{"OK", "", "", "begin"}, {"OK", "", "", "begin"}}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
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
    size_t at = 0;
    for (size_t i = 0; i < c.passes.size(); ++i) {
      ASSERT_LT(at, all.size()) << read_file(record);
      if (c.passes[i][3] == "begin") {
        EXPECT_EQ(all[at]["record"], "begin") << all[at];
        EXPECT_EQ(all[at]["pass"], i + 1) << all[at];
        EXPECT_EQ(all[at]["drive_before"], all.at(at + 1)["drive_before"]) << all[at];
        EXPECT_EQ(all[at]["firmware"], all.at(at + 1)["firmware"]) << all[at];
        ++at;
        ASSERT_LT(at, all.size()) << read_file(record);
      }
      EXPECT_EQ(all[at]["record"], "end") << all[at];
      lines.push_back(all[at++]);
    }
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

}  // namespace
