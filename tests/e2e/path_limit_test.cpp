// A path that carries less than the longest command of a pass (a USB bridge's host limit,
// here the simulated path's maxxfer) is refused before any drive command, with a message
// that names -B; a pass whose commands fit runs as always.
#include <string>

#include "harness.h"

namespace {

using e2e::E2ETest;
using e2e::RunSpec;

struct LimitCase {
  const char* name;
  const char* limit;
  const char* option;  // "" or "-B"
  bool runs;
  const char* message;  // on standard error when refused
};

class PathLimit : public E2ETest, public ::testing::WithParamInterface<LimitCase> {};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

TEST_P(PathLimit, ALongerCommandIsRefusedBeforeTheDriveSeesOne) {
  const LimitCase& c = GetParam();
  ASSERT_FALSE(make_image("fw.bin", {"--model", "QV-6210"}).empty());  // 131,072 bytes
  RunSpec setup;
  setup.sim = std::string("QV-6210,maxxfer=") + c.limit;
  std::vector<std::string> args = {"--trace=" + path("trace.txt"),
                                   "--sim-report=" + path("sim.txt"), "2", "fw.bin", "-S"};
  if (*c.option) args.push_back(c.option);
  e2e::Outcome o = run(args, setup);
  const std::string report = read_file("sim.txt");
  if (c.runs) {
    EXPECT_EQ(o.exit_code, 0) << o.err << o.screen.text;
    EXPECT_TEXT_AT(o.screen, 1, 22, e2e::COMPLETED);
    EXPECT_NE(report.find("sim flash writes: 1\n"), std::string::npos) << report;
    return;
  }
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  // Not one command, not even the presence test: the trace holds its header alone, and the
  // drive was never selected.
  const std::string trace = read_file("trace.txt");
  EXPECT_EQ(trace.find("\n", trace.find("# time(s)")) + 1, trace.size()) << trace;
  EXPECT_NE(report.find("sim drive: not on the bus\n"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PathLimit,
    ::testing::Values(
        LimitCase{"WholeImageTooLong", "122880", "", false,
                  "The path to the drive carries at most 122880 bytes in one command;\n"
                  "this image goes out in one command of 131072 bytes.\n"
                  "Run again with option -B to send it in commands of 32 KB.\n"},
        LimitCase{"WithB", "122880", "-B", true, ""}, LimitCase{"ExactFit", "131072", "", true, ""},
        LimitCase{"NarrowerThanB", "16384", "-B", false,
                  "The path to the drive carries at most 16384 bytes in one command,\n"
                  "fewer than the 32768 of option -B: it cannot take the image.\n"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
