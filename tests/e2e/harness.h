// End-to-end harness: runs the real fwdl (or its xdl link) as a child process without a
// terminal, captures its streams, exit code and final screen, and makes firmware images with
// fwimage in a temporary directory per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

// The final screen as written by --screen-dump.
struct Screen {
  bool valid = false;
  std::vector<std::vector<std::string>> cells;  // [row][column]: one UTF-8 glyph per cell
  std::vector<std::string> colours;             // [row]: 80 hex digits, foreground colours
  int cursor_column = -1;
  int cursor_row = -1;
  bool cursor_visible = false;

  // The row's text, trailing blanks removed (as in the dump).
  std::string row(int r) const;
  // The row's text from a column to its end (trailing blanks removed).
  std::string from(int column, int r) const;
  // `length` cells from a column (blanks included).
  std::string at(int column, int r, int length) const;
  // Foreground colour of one cell (0-15), -1 outside the screen.
  int colour(int column, int r) const;
  // The whole dump as it was read, for failure messages.
  std::string text;
};

struct Outcome {
  int exit_code = -1;  // the child's exit status; 128 + signal when it was killed
  std::string out;     // standard output
  std::string err;     // standard error
  Screen screen;       // empty (valid == false) when no dump was asked for or written
};

struct RunSpec {
  bool named = false;       // run the xdl link instead of fwdl
  bool screen_dump = true;  // pass --screen-dump=FILE and read it back
  std::string keys;         // --keys=... when not empty
  std::string sim;          // --sim=... when not empty
  // Bounds every wait of a faulty run in virtual time (--time-limit); 0 leaves it out.
  double time_limit = 36000;
};

// Row 22 from column 1 after a completed pass, and after an NG pass.
inline constexpr const char* COMPLETED = "All Step Completed. -- OK --";
inline constexpr const char* NG_BANNER =
    "****** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ** NG ******";

// A run against the simulated drive `drive` (the --sim description), with a key script.
inline RunSpec sim(const std::string& drive, const std::string& keys = "") {
  RunSpec setup;
  setup.sim = drive;
  setup.keys = keys;
  return setup;
}

// Paths of the programs under test (empty when fwimage was not built).
const std::string& fwdl_path();
const std::string& xdl_path();
const std::string& fwimage_path();

// Every test gets its own temporary directory, removed afterwards.
class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A path in the test's directory.
  std::string path(const std::string& name) const;
  void write_file(const std::string& name, const std::string& bytes) const;
  std::string read_file(const std::string& name) const;

  // `fwimage make ARGS -o DIR/NAME`; fails the test (and returns "") when fwimage fails.
  // Skips the test when fwimage was not built.
  std::string make_image(const std::string& name, const std::vector<std::string>& args);

  // Runs the tool with the front-end options of `setup` first, then `args` as they are
  // (the interface, the file, the options). The working directory is the test's directory.
  Outcome run(const std::vector<std::string>& args, const RunSpec& setup = RunSpec());

  // Runs any program with arguments in the test's directory (no screen dump).
  Outcome run_program(const std::string& program, const std::vector<std::string>& args);

  // Starts a program in the test's directory without waiting for it: standard input from
  // /dev/null, standard output and error to the files named. The child's pid, -1 on failure.
  pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& out_file, const std::string& err_file);

  std::string dir_;
};

// Assertions with the whole screen in the failure message.
::testing::AssertionResult TextAt(const Screen& screen, int column, int row,
                                  const std::string& text);
::testing::AssertionResult RowIs(const Screen& screen, int row, const std::string& text);
::testing::AssertionResult ColourAt(const Screen& screen, int column, int row, int length,
                                    int colour);

}  // namespace e2e

// EXPECT_TEXT_AT(screen, 32, 8, "OK"): the text stands from that column of that row.
#define EXPECT_TEXT_AT(screen, column, row, text) \
  EXPECT_TRUE(::e2e::TextAt((screen), (column), (row), (text)))
#define EXPECT_ROW(screen, row, text) EXPECT_TRUE(::e2e::RowIs((screen), (row), (text)))
#define EXPECT_COLOUR(screen, column, row, length, colour) \
  EXPECT_TRUE(::e2e::ColourAt((screen), (column), (row), (length), (colour)))

namespace e2e {

// A --screen-dump file read back as run() reads it, for a child started another way.
Screen read_screen_dump(const std::string& file);

}  // namespace e2e
