/*
 * Runs the command-line tools as child processes and turns what they leave behind into values a
 * test can check. The fixture gives each test a temporary directory; run builds the command line
 * from a RunSpec, run_program starts the child in that directory, waits for it and collects exit
 * code and output, and parse_dump turns the screen dump file into a Screen. The assertion helpers
 * then compare cells or colours of that Screen and show what was found on failure. SetUp has to
 * run first, because the file paths are built on dir_. Runs within a test share fixed file names
 * there, so they must follow one another.
 */
#include "harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef FWDL_BIN
#error "FWDL_BIN must name the fwdl binary"
#endif
#ifndef XDL_BIN
#error "XDL_BIN must name the xdl link"
#endif
#ifndef FWIMAGE_BIN
// An empty path stands for a tool that was not built: compilation goes on and make_image reports
// the failure, while the other two paths are required.
#define FWIMAGE_BIN ""
#endif

namespace e2e {

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. Tests use this to
// show that a report was not written.
std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One cell per UTF-8 sequence.
std::vector<std::string> split_glyphs(const std::string& line) {
  std::vector<std::string> glyphs;
  for (size_t i = 0; i < line.size();) {
    const unsigned char lead = static_cast<unsigned char>(line[i]);
    // The lead byte gives the length, so E2h starts a glyph of three bytes. A stray continuation
    // byte (80h to BFh) counts as one, which keeps the loop moving forward.
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > line.size()) length = line.size() - i;
    glyphs.push_back(line.substr(i, length));
    i += length;
  }
  return glyphs;
}

// The dump is 25 text rows, a "--" line, 25 colour rows, another "--" and the cursor line, at
// least 53 lines in all. The raw text is stored first so that failure messages can show even a
// malformed dump; valid is set only after the cursor line has been read.
Screen parse_dump(const std::string& dump) {
  Screen screen;
  screen.text = dump;
  std::vector<std::string> lines;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() < 53 || lines[25] != "--" || lines[51] != "--") return screen;
  for (int r = 0; r < 25; ++r) {
    std::vector<std::string> cells = split_glyphs(lines[static_cast<size_t>(r)]);
    // Each row is brought to exactly 80 cells, so at() and colour() can index it once they have
    // checked the column.
    cells.resize(80, " ");
    screen.cells.push_back(cells);
    std::string colours = lines[static_cast<size_t>(26 + r)];
    colours.resize(80, '0');
    screen.colours.push_back(colours);
  }
  char visible[16] = {0};
  // The width 15 leaves room for the terminating null in the 16-byte buffer.
  if (std::sscanf(lines[52].c_str(), "cursor %d %d %15s", &screen.cursor_column, &screen.cursor_row,
                  visible) != 3) {
    return screen;
  }
  screen.cursor_visible = std::string(visible) == "visible";
  screen.valid = true;
  return screen;
}

std::string rstrip(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// Columns count glyphs, not bytes, so the result can be longer than length in bytes. Reading stops
// at the screen's edge: 20 cells from column 70 give 10, and a row outside the screen gives an
// empty string.
std::string Screen::at(int column, int r, int length) const {
  std::string text_out;
  for (int c = column; c < column + length; ++c) {
    if (r < 0 || r >= static_cast<int>(cells.size()) || c < 0 || c >= 80) break;
    text_out += cells[static_cast<size_t>(r)][static_cast<size_t>(c)];
  }
  return text_out;
}

// Trailing blanks are dropped, so expected text must not end in a blank, and a blank row reads as
// empty.
std::string Screen::from(int column, int r) const { return rstrip(at(column, r, 80 - column)); }

std::string Screen::row(int r) const { return from(0, r); }

// Returns 0 to 15 from the cell's hex digit, or -1 outside the screen or for another character.
int Screen::colour(int column, int r) const {
  if (r < 0 || r >= static_cast<int>(colours.size()) || column < 0 || column >= 80) return -1;
  const char digit = colours[static_cast<size_t>(r)][static_cast<size_t>(column)];
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

const std::string& fwdl_path() {
  static const std::string path = FWDL_BIN;
  return path;
}
const std::string& xdl_path() {
  static const std::string path = XDL_BIN;
  return path;
}
const std::string& fwimage_path() {
  static const std::string path = FWIMAGE_BIN;
  return path;
}

void E2ETest::SetUp() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/fwdl-e2e-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  ASSERT_NE(mkdtemp(buffer.data()), nullptr) << "cannot make a temporary directory";
  dir_ = buffer.data();
}

void E2ETest::TearDown() {
  // dir_ stays empty if the directory could not be made. The error_code overload keeps a failed
  // removal from throwing out of TearDown.
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string E2ETest::path(const std::string& name) const { return dir_ + "/" + name; }

void E2ETest::write_file(const std::string& name, const std::string& bytes) const {
  std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string E2ETest::read_file(const std::string& name) const { return slurp(path(name)); }

// Returns the full path of the new image, or an empty string after recording a failure.
// ADD_FAILURE does not stop the test, so a caller that cannot go on has to check for the empty
// string.
std::string E2ETest::make_image(const std::string& name, const std::vector<std::string>& args) {
  if (fwimage_path().empty()) {
    ADD_FAILURE() << "fwimage was not built";
    return "";
  }
  std::vector<std::string> full = {"make"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back("-o");
  full.push_back(path(name));
  Outcome made = run_program(fwimage_path(), full);
  if (made.exit_code != 0) {
    ADD_FAILURE() << "fwimage make failed (" << made.exit_code << "): " << made.err << made.out;
    return "";
  }
  return path(name);
}

pid_t E2ETest::start_program(const std::string& program, const std::vector<std::string>& args,
                             const std::string& out_file, const std::string& err_file) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must be complete before this loop and stay unchanged
  // until execv, as a reallocation would leave them dangling.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (chdir(dir_.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers that the child inherited from the test
    // process.
    _exit(127);
  }
  return child;
}

Outcome E2ETest::run_program(const std::string& program, const std::vector<std::string>& args) {
  Outcome result;
  const std::string out_file = path(".stdout");
  const std::string err_file = path(".stderr");
  const pid_t child = start_program(program, args, out_file, err_file);
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  int status = 0;
  // A wait interrupted by a signal returns -1 and is repeated; status is filled in only when the
  // wait succeeds.
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A signal is reported the way a shell does it: signal 11 gives 139, so a crash cannot pass
    // for an expected exit code of 0 or 1.
    result.exit_code = 128 + WTERMSIG(status);
  }
  result.out = slurp(out_file);
  result.err = slurp(err_file);
  std::remove(out_file.c_str());
  std::remove(err_file.c_str());
  return result;
}

Outcome E2ETest::run(const std::vector<std::string>& args, const RunSpec& setup) {
  std::vector<std::string> full;
  const std::string dump_file = path(".screen");
  // An old dump is removed first, or a run that writes none would be judged by the screen of the
  // run before it.
  std::remove(dump_file.c_str());
  if (setup.screen_dump) full.push_back("--screen-dump=" + dump_file);
  if (!setup.keys.empty()) full.push_back("--keys=" + setup.keys);
  if (!setup.sim.empty()) full.push_back("--sim=" + setup.sim);
  if (setup.time_limit > 0) {
    std::ostringstream limit;
    limit << "--time-limit=" << setup.time_limit;
    full.push_back(limit.str());
  }
  full.insert(full.end(), args.begin(), args.end());
  Outcome result = run_program(setup.named ? xdl_path() : fwdl_path(), full);
  if (setup.screen_dump && std::filesystem::exists(dump_file)) {
    result.screen = parse_dump(slurp(dump_file));
  }
  return result;
}

::testing::AssertionResult TextAt(const Screen& screen, int column, int row,
                                  const std::string& text) {
  if (!screen.valid) return ::testing::AssertionFailure() << "no screen dump";
  // Only as many cells as the text has glyphs are compared, so this is a match at a position;
  // RowIs compares the whole row.
  const int length = static_cast<int>(split_glyphs(text).size());
  const std::string found = screen.at(column, row, length);
  if (found == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "at (" << column << "," << row << ") expected \"" << text << "\", found \"" << found
         << "\"\nrow " << row << ": \"" << screen.row(row) << "\"\nscreen:\n"
         << screen.text;
}

::testing::AssertionResult RowIs(const Screen& screen, int row, const std::string& text) {
  if (!screen.valid) return ::testing::AssertionFailure() << "no screen dump";
  if (screen.row(row) == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "row " << row << " expected \"" << text << "\"\n          found \"" << screen.row(row)
         << "\"\nscreen:\n"
         << screen.text;
}

::testing::AssertionResult ColourAt(const Screen& screen, int column, int row, int length,
                                    int colour) {
  if (!screen.valid) return ::testing::AssertionFailure() << "no screen dump";
  // Stops at the first wrong cell. Column 11 with length 30 covers columns 11 to 40; a range past
  // the edge fails, since colour gives -1 there.
  for (int c = column; c < column + length; ++c) {
    if (screen.colour(c, row) != colour) {
      return ::testing::AssertionFailure()
             << "colour at (" << c << "," << row << ") is " << screen.colour(c, row)
             << ", expected " << colour << " for columns " << column << "-" << (column + length - 1)
             << "\nrow " << row << ": \"" << screen.row(row) << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace e2e

namespace e2e {

// The name is used as given, not looked up under dir_. A missing file takes the path of a
// malformed dump, so valid is not set.
Screen read_screen_dump(const std::string& file) { return parse_dump(slurp(file)); }

}  // namespace e2e
