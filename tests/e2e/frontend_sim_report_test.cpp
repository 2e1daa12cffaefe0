// --sim-report: what the simulated drive holds at the end of the run, here the SOFT ID byte
// that step 11 puts into the image before it is sent.
#include <string>

#include "harness.h"

namespace {

using e2e::E2ETest;
using e2e::RunSpec;

struct SoftIdCase {
  const char* option;  // "" for none
  const char* soft_id;
  const char* position;
};

class SimReportSoftId : public E2ETest, public ::testing::WithParamInterface<SoftIdCase> {};

// The image carries FFh (CSEL+); the drive is set to SLAVE ONLY. Without -P the drive's own
// byte must reach the flash, with -PM the chosen one, which moves the drive to device 0.
TEST_P(SimReportSoftId, TheFlashedImageCarriesTheSoftIdByte) {
  const std::string image = make_image("fw.bin", {"--model", "QV-6530", "--soft-id", "FF"});
  ASSERT_FALSE(image.empty());
  RunSpec setup;
  setup.sim = "QV-6530,softid=3C";
  std::vector<std::string> args = {"--sim-report=" + path("sim.txt"), "3", "fw.bin", "-S"};
  if (*GetParam().option) args.push_back(GetParam().option);
  e2e::Outcome outcome = run(args, setup);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err << outcome.screen.text;
  EXPECT_TEXT_AT(outcome.screen, 1, 22, "All Step Completed. -- OK --");
  const std::string report = read_file("sim.txt");
  EXPECT_NE(report.find("sim flash writes: 1\n"), std::string::npos) << report;
  EXPECT_NE(report.find(std::string("sim soft id: ") + GetParam().soft_id + "\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(std::string("sim position: ") + GetParam().position + "\n"),
            std::string::npos)
      << report;
}

INSTANTIATE_TEST_SUITE_P(Options, SimReportSoftId,
                         ::testing::Values(SoftIdCase{"", "3C", "secondary slave"},
                                           SoftIdCase{"-PM", "3F", "secondary master"}));

TEST_F(E2ETest, SimReportWithoutTheSimulatedDriveIsRefused) {
  RunSpec setup;
  setup.screen_dump = false;
  e2e::Outcome outcome = run({"--sim-report=" + path("sim.txt"), "2", "fw.bin"}, setup);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.err.find("--sim-report needs --sim=MODEL"), std::string::npos) << outcome.err;
  EXPECT_EQ(read_file("sim.txt"), "");
}

}  // namespace
