// The firmware file is read once: what the checksums saw is what is flashed and what the
// read-back compares with, even when the file changes on disk while the pass runs. The
// simulated drive's report gives the digest of the code it stored.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using e2e::E2ETest;

constexpr uint32_t SPLIT_SIZE = 400000;

class ImageOnceTest : public E2ETest {
 protected:
  // sha256 of the bytes of `file` from offset 32 on: what a drive that flashed it holds.
  std::string code_sha256(const std::string& file) {
    write_file("code.bin", read_file(file).substr(32));
    e2e::Outcome sum = run_program("/usr/bin/sha256sum", {path("code.bin")});
    EXPECT_EQ(sum.exit_code, 0) << sum.err;
    return sum.out.substr(0, 64);
  }
  std::string flash_line() const {
    const std::string report = read_file("sim.txt");
    const size_t at = report.find("sim flash sha256: ");
    if (at == std::string::npos) return "(no line) " + report;
    return report.substr(at + 18, report.find('\n', at) - at - 18);
  }

  // fwdl in real time, started without waiting for it; its streams go to files.
  pid_t start(const std::vector<std::string>& args) {
    return start_program(e2e::fwdl_path(), args, path("out.txt"), path("err.txt"));
  }

  // Polls in short waits until `done` holds or `seconds` have passed.
  template <typename Done>
  static bool wait_for(double seconds, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The exit code, or -1 when the child had to be stopped.
  int finish(pid_t child) {
    int status = 0;
    const bool ended = wait_for(60, [&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// The trace line of the program change comes before the transfer reads the image: the file
// is changed there, while the loader is being entered.
TEST_F(ImageOnceTest, ChangingTheFileDuringThePassFlashesTheBytesChecked) {
  struct Case {
    const char* name;
    bool truncate_file;  // else bytes from offset 32 on are replaced, the size kept
  };
  for (const Case& c : {Case{"truncated", true}, Case{"rewritten", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(make_image("orig.bin", {"--model", "QV-6210", "--size", "400000"}).empty());
    const std::string original = read_file("orig.bin");
    ASSERT_EQ(original.size(), SPLIT_SIZE);
    const std::string expected = code_sha256("orig.bin");
    const std::string file_hash =
        run_program("/usr/bin/sha256sum", {path("orig.bin")}).out.substr(0, 64);
    write_file("race.bin", original);
    std::remove(path("trace.txt").c_str());
    std::remove(path("record.jsonl").c_str());

    const pid_t child =
        start({"--sim=QV-6210,realtime,flash=1", "--trace=" + path("trace.txt"),
               "--sim-report=" + path("sim.txt"), "--screen-dump=" + path("screen.txt"),
               "--report=" + path("record.jsonl"), "2", "race.bin", "-S"});
    ASSERT_GT(child, 0);
    const bool changed_loader =
        wait_for(10, [&] { return read_file("trace.txt").find(" sm  CC ") != std::string::npos; });
    EXPECT_TRUE(changed_loader) << read_file("trace.txt");
    if (c.truncate_file) {
      EXPECT_EQ(truncate(path("race.bin").c_str(), 296960), 0);
    } else {
      std::string other = original;
      for (size_t i = 32; i < other.size(); ++i) other[i] = static_cast<char>(~other[i]);
      write_file("race.bin", other);
    }
    const int exit_code = finish(child);

    EXPECT_EQ(exit_code, 0) << read_file("err.txt");
    e2e::Screen screen = e2e::read_screen_dump(path("screen.txt"));
    EXPECT_TEXT_AT(screen, 1, 22, e2e::COMPLETED);
    EXPECT_EQ(flash_line(), expected);
    // Both lines of the pass name the file as it was checked and sent.
    const std::string record = read_file("record.jsonl");
    const std::string hash_field = "\"sha256\":\"" + file_hash + "\"";
    const std::string size_field = "\"size\":" + std::to_string(SPLIT_SIZE);
    size_t lines = 0;
    for (size_t at = 0; (at = record.find('\n', at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u) << record;
    size_t hashes = 0;
    for (size_t at = 0; (at = record.find(hash_field, at)) != std::string::npos; ++at) ++hashes;
    EXPECT_EQ(hashes, 2u) << record;
    EXPECT_NE(record.find(size_field), std::string::npos) << record;
  }
}

// The report line itself: a drive that flashed a file holds its bytes from offset 32 on. Two
// passes of a split image with a SOFT ID byte: the drive's own byte (FFh, as in the file) is
// put into the image again in the second pass, while the first pass's read-back left the
// next part in view.
TEST_F(ImageOnceTest, TheFlashDigestIsThatOfTheFilesCode) {
  struct Case {
    const char* name;
    std::vector<std::string> image;
    std::string sim;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"short file", {"--model", "QV-6210"}, "QV-6210", {"-S"}},
      {"split file, two passes",
       {"--model", "QV-6530", "--size", "400000", "--soft-id", "FF"},
       "QV-6530",
       {"-T2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(make_image("fw.bin", c.image).empty());
    std::vector<std::string> args = {"--sim-report=" + path("sim.txt"), "2", "fw.bin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    e2e::Outcome outcome = run(args, e2e::sim(c.sim));
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err << outcome.screen.text;
    EXPECT_TEXT_AT(outcome.screen, 1, 22, e2e::COMPLETED);
    EXPECT_EQ(flash_line(), code_sha256("fw.bin"));
  }
}

TEST_F(ImageOnceTest, ADriveThatFlashedNothingHasNoDigest) {
  ASSERT_FALSE(make_image("fw.bin", {"--model", "QV-6210"}).empty());
  e2e::Outcome outcome = run({"--sim-report=" + path("sim.txt"), "2", "fw.bin", "-S"},
                             e2e::sim("QV-6210,fault=flashfail"));
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(flash_line(), "none");
}

}  // namespace
