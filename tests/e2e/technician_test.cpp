// What a technician trips over at the terminal: a directory given as the firmware file, and
// the notes left on standard error, which must read whole in an 80-column terminal.
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "harness.h"

namespace {

using e2e::E2ETest;
using e2e::RunSpec;

class Technician : public E2ETest {};

TEST_F(Technician, ADirectoryIsNoFirmwareFile) {
  // A completed path that ends in a folder ("fw/" for "fw/qv.bin") is no regular file: it
  // is refused as one that cannot be opened.
  ASSERT_EQ(::mkdir(path("fw").c_str(), 0755), 0);
  RunSpec setup;
  setup.sim = "QV-6210";
  setup.screen_dump = false;
  auto outcome = run({"2", "fw", "-S"}, setup);
  EXPECT_EQ(outcome.out, "Cannot Open File \"fw\"!");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_code, 1);

  if (e2e::fwimage_path().empty()) return;
  auto info = run_program(e2e::fwimage_path(), {"info", "fw"});
  EXPECT_EQ(info.err.find("too big"), std::string::npos) << info.err;
  EXPECT_NE(info.out.find("Verdict: unreadable"), std::string::npos) << info.out;
  EXPECT_EQ(info.exit_code, 1);
}

TEST_F(Technician, InterruptedFlashWriteNoteFitsTheTerminal) {
  make_image("qv.bin", {"--model", "QV-6210", "--version", "1.10"});
  auto outcome = run({"2", "qv.bin", "-S"}, e2e::sim("QV-6210", "ESC@9"));
  ASSERT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.err.find("the flash write was interrupted"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("do not power it off"), std::string::npos) << outcome.err;
  std::istringstream lines(outcome.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 79u) << "runs past the terminal's last column: " << line;
}

}  // namespace
