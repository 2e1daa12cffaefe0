// The firmware file and the inquiry file must be regular files: a FIFO, a directory or a
// device is refused at once with the message for a file that cannot be opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "harness.h"

namespace {

using e2e::E2ETest;
using e2e::RunSpec;

class RegularFiles : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
    // Bounds a run that would wait in the open of the FIFO: a writer comes and goes, so that
    // such a run reads an empty file and fails its expectations instead of hanging.
    writer_ = std::thread([this] {
      const int fd = ::open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
  }
  void TearDown() override {
    // A reader that never blocks lets the writer's open return if no run opened the FIFO.
    const int fd = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0) ::close(fd);
    E2ETest::TearDown();
  }
  std::thread writer_;
};

TEST_F(RegularFiles, FirmwareFileThatIsNoRegularFileCannotBeOpened) {
  RunSpec setup;
  setup.sim = "QV-6210";
  setup.screen_dump = false;
  for (const char* name : {"fifo", "dir", "/dev/null"}) {
    const e2e::Outcome outcome = run({"2", name, "-S"}, setup);
    EXPECT_EQ(outcome.out, std::string("Cannot Open File \"") + name + "\"!") << name;
    EXPECT_EQ(outcome.err, "") << name;
    EXPECT_EQ(outcome.exit_code, 1) << name;
  }
}

TEST_F(RegularFiles, InquiryFileThatIsNoRegularFileCannotBeOpened) {
  make_image("qv.bin", {"--model", "QV-6210"});
  RunSpec setup;
  setup.sim = "QV-6210";
  for (const char* name : {"fifo", "dir", "/dev/null"}) {
    const e2e::Outcome outcome = run({"2", "qv.bin", "-S", std::string("-I") + name}, setup);
    EXPECT_EQ(outcome.out, std::string("Cannot Open Inquiry File \"") + name + "\"!") << name;
    EXPECT_EQ(outcome.exit_code, 1) << name;
    EXPECT_EQ(outcome.screen.row(1), "") << "no step screen: " << outcome.screen.text;
  }
}

}  // namespace
