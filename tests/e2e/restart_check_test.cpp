// The restart at the end of a pass is checked in every pass: a drive that refused or ignored
// the program change back to its firmware still answers as its loader, and the pass must not
// end "All Step Completed". Rows 18 and 19 of the final screen.
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::E2ETest;
using e2e::RunSpec;

constexpr int RED = 0x0C;
constexpr int WHITE = 0x0F;

class RestartCheck : public E2ETest {};

TEST_F(RestartCheck, ADriveStillInItsLoaderFailsThePass) {
  struct Case {
    const char* name;
    const char* model;
    std::string sim;
    std::vector<std::string> options;
    int exit_code;
    std::string row_18;    // from column 32
    std::string identity;  // on row 19 from column 11, nothing after it
    int colour;
    const char* reason;  // in the record; nullptr for none
  };
  write_file("new.txt", "\"VANTOREXDVD-ROM QV-6210G1.10\"\n");
  const std::vector<Case> cases = {
      {"a normal pass is unchanged",
       "QV-6210",
       "QV-6210",
       {},
       0,
       "OK",
       "\"VANTOREXDVD-ROM QV-6210G1.10\"",
       WHITE,
       nullptr},
      // The refusal's sense message stood at (35,19): it must not trail the identity.
      {"program change refused",
       "QV-6210",
       "QV-6210,fault=pcrefuse:leave",
       {},
       1,
       "NG",
       "\"VANTOREX QV6210 DOWNLOAD1.00\"",
       RED,
       "still in loader"},
      {"program change ignored",
       "QV-6210",
       "QV-6210,fault=pcignore:leave",
       {},
       1,
       "NG",
       "\"VANTOREX QV6210 DOWNLOAD1.00\"",
       RED,
       "still in loader"},
      {"a CD-RW loader, whose identity has no DOWNLOAD",
       "HT-7810",
       "HT-7810,fault=pcignore:leave",
       {},
       1,
       "NG",
       "\"VANTOREXCD-RW   HT-7810N1.00\"",
       RED,
       "still in loader"},
      {"under -T",
       "QV-6210",
       "QV-6210,fault=pcrefuse:leave",
       {"-T2"},
       1,
       "NG",
       "\"VANTOREX QV6210 DOWNLOAD1.00\"",
       RED,
       "still in loader"},
      {"under -I the compare comes first",
       "QV-6210",
       "QV-6210,fault=pcrefuse:leave",
       {"-Inew.txt"},
       1,
       "NG",
       "\"VANTOREX QV6210 DOWNLOAD1.00\"",
       RED,
       "still in loader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(make_image("f.bin", {"--model", c.model, "--version", "1.10"}).empty());
    std::remove(path("r.jsonl").c_str());
    std::vector<std::string> args = {"--report=r.jsonl", "2", "f.bin", "-S"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const e2e::Outcome o = run(args, e2e::sim(c.sim));
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    EXPECT_EQ(o.screen.from(32, 18), c.row_18) << o.screen.text;
    EXPECT_ROW(o.screen, 19, std::string(11, ' ') + c.identity);
    EXPECT_COLOUR(o.screen, 11, 19, static_cast<int>(c.identity.size()), c.colour);
    EXPECT_EQ(o.screen.from(1, 22), c.exit_code == 0 ? e2e::COMPLETED : e2e::NG_BANNER);
    EXPECT_EQ(o.screen.text.find("not supported"), std::string::npos) << o.screen.text;

    std::istringstream lines(read_file("r.jsonl"));
    nlohmann::json end;
    for (std::string line; std::getline(lines, line);) end = nlohmann::json::parse(line);
    EXPECT_EQ(end["record"], "end");
    if (c.reason) {
      EXPECT_EQ(end["failed_step"], "Restart and Device ID") << end;
      EXPECT_EQ(end["reason"], c.reason) << end;
      EXPECT_EQ(end["drive_state"], "loader") << end;
      EXPECT_EQ(end["pass"], 1) << "-T stops at the first NG";
    } else {
      EXPECT_EQ(end["drive_state"], "updated") << end;
    }
  }
}

}  // namespace
