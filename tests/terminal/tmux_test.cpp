// The real terminal renderer under tmux: the pane captured while the program waits for its
// last key must show what the program's own screen dump says (text, colours, cursor), and the
// screen printed after the program ends must show it again.
//
// By default the program is the tool itself against the simulated drive, with an image made
// by fwimage, waiting at its other-drive prompt; a small demo adds every colour and code page
// 437 glyphs. FWDL_TERMINAL_COMMAND runs another program instead: FWDL_TERMINAL_READY is a
// text that shows it is waiting, FWDL_TERMINAL_KEYS the tmux keys that end it, and
// FWDL_TERMINAL_CURSOR=1 compares the cursor with the dump (for a program that does not move
// it after that key).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef FWDL_TERMINAL_PROGRAM
#define FWDL_TERMINAL_PROGRAM ""
#endif
#ifndef FWDL_TERMINAL_TOOL
#define FWDL_TERMINAL_TOOL ""
#endif
#ifndef FWDL_TERMINAL_FWIMAGE
#define FWDL_TERMINAL_FWIMAGE ""
#endif

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  std::stringstream in(s);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct Cell {
  std::string glyph;
  int fg;
};

// One line of `capture-pane -e`: glyphs with their foreground colours (SGR state carried over
// from the lines before; default colour counts as grey, bold lifts colours 0-7).
std::vector<Cell> parse_sgr_line(const std::string& line, int* fg, bool* bold) {
  std::vector<Cell> cells;
  size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
      size_t end = line.find_first_of("ABCDEFGHJKSTfmnsu", i + 2);
      if (end == std::string::npos) break;
      if (line[end] == 'm') {
        std::vector<int> params;
        std::stringstream p(line.substr(i + 2, end - i - 2));
        std::string item;
        while (std::getline(p, item, ';'))
          params.push_back(item.empty() ? 0 : std::atoi(item.c_str()));
        if (params.empty()) params.push_back(0);
        for (size_t k = 0; k < params.size(); ++k) {
          int v = params[k];
          if (v == 0)
            *fg = 7, *bold = false;
          else if (v == 1)
            *bold = true;
          else if (v == 22)
            *bold = false;
          else if (v >= 30 && v <= 37)
            *fg = v - 30;
          else if (v >= 90 && v <= 97)
            *fg = v - 90 + 8;
          else if (v == 39)
            *fg = 7;
          else if ((v == 38 || v == 48) && k + 2 < params.size() && params[k + 1] == 5) {
            if (v == 38) *fg = params[k + 2];
            k += 2;
          }
        }
      }
      i = end + 1;
      continue;
    }
    size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    int ansi = *fg;
    if (*bold && ansi < 8) ansi += 8;
    // ANSI colour index back to the PC one (red 1 <-> blue 4, yellow 3 <-> cyan 6).
    static const int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int pc = ansi < 16 ? kAnsiToPc[ansi & 7] + (ansi & 8) : ansi;
    cells.push_back(Cell{line.substr(i, length), pc});
    i += length;
  }
  return cells;
}

struct Dump {
  std::vector<std::string> text;
  std::vector<std::string> colours;
  std::string cursor;
};

bool parse_dump(const std::string& content, Dump* dump) {
  std::vector<std::string> lines = lines_of(content);
  if (lines.size() != 53 || lines[25] != "--" || lines[51] != "--") return false;
  dump->text.assign(lines.begin(), lines.begin() + 25);
  dump->colours.assign(lines.begin() + 26, lines.begin() + 51);
  dump->cursor = lines[52];
  return true;
}

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// Compares captured rows (from `first` on) with the dump's rows from `dump_first` on, `rows` of
// them: text and every non-blank colour.
void expect_matches_dump(const std::vector<std::string>& captured, size_t first, const Dump& dump,
                         const char* what, size_t rows = 25, size_t dump_first = 0) {
  ASSERT_GE(captured.size(), first + rows) << what;
  int fg = 7;
  bool bold = false;
  for (size_t row = dump_first; row < dump_first + rows; ++row) {
    std::vector<Cell> cells = parse_sgr_line(captured[first + row - dump_first], &fg, &bold);
    std::string text;
    for (size_t column = 0; column < cells.size() && column < 80; ++column)
      text += cells[column].glyph;
    EXPECT_EQ(rtrim(text), dump.text[row]) << what << ", row " << row;
    for (size_t column = 0; column < cells.size() && column < 80; ++column) {
      if (cells[column].glyph == " ") continue;
      EXPECT_EQ(cells[column].fg, hex_value(dump.colours[row][column]))
          << what << ", row " << row << " column " << column;
    }
  }
}

// What the pane's cursor must show while the program waits.
enum class CursorCheck { kNone, kAsInTheDump, kHidden };

struct Program {
  std::string command;  // without --screen-dump
  std::string ready;    // shown while it waits for its last key
  std::string keys;     // tmux keys that end it
  CursorCheck cursor;
};

class Tmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    dir_ = testing::TempDir() + "/fwdl_tmux_" + std::to_string(getpid());
    run("mkdir -p " + quote(dir_));
    socket_ = "fwdl-test-" + std::to_string(getpid());
    std::ofstream config(dir_ + "/tmux.conf");
    config << "set -g remain-on-exit on\nset -g default-terminal tmux-256color\n"
           << "set -g history-limit 200\nset -g status off\n";
  }
  // The tool at its other-drive prompt after a whole download (steps hide the cursor until the
  // end), or the program named by the environment.
  Program tool() {
    Program program;
    const char* command = std::getenv("FWDL_TERMINAL_COMMAND");
    if (command != nullptr && *command != '\0') {
      program.command = command;
      program.ready = env_or("FWDL_TERMINAL_READY", "Download other drive?");
      program.keys = env_or("FWDL_TERMINAL_KEYS", "n");
      program.cursor = env_or("FWDL_TERMINAL_CURSOR", "0") == "0" ? CursorCheck::kNone
                                                                  : CursorCheck::kAsInTheDump;
      return program;
    }
    if (std::string(FWDL_TERMINAL_FWIMAGE).empty()) {
      ADD_FAILURE() << "fwimage was not built";
      return program;
    }
    const std::string image = path("fw.bin");
    const std::string made = run(quote(FWDL_TERMINAL_FWIMAGE) + " make --model QV-6210 -o " +
                                 quote(image) + " 2>&1 && echo made");
    EXPECT_NE(made.find("made"), std::string::npos) << made;
    program.command = quote(FWDL_TERMINAL_TOOL) + " --sim=QV-6210 2 " + quote(image) + " -L";
    program.ready = "Download other drive?";
    program.keys = "n";
    program.cursor = CursorCheck::kHidden;
    return program;
  }
  static Program demo() {
    return Program{quote(FWDL_TERMINAL_PROGRAM), "Press a key to end", "y",
                   CursorCheck::kAsInTheDump};
  }
  void TearDown() override {
    if (!socket_.empty()) run(tmux("kill-server") + " 2>/dev/null");
    if (!dir_.empty()) run("rm -rf " + quote(dir_));
  }
  std::string tmux(const std::string& args) const {
    return "tmux -L " + socket_ + " -f " + quote(dir_ + "/tmux.conf") + " " + args;
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // Polls (bounded) until the condition holds; false after about 10 s.
  template <typename Condition>
  bool poll(Condition condition) {
    for (int attempt = 0; attempt < 400; ++attempt) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Starts the program in an 80x30 pane (or one of `height` rows) under a shell that records
  // the program's process id, its exit code, its standard error and the terminal modes it
  // leaves behind. `after` follows the program's arguments (a pipe into tee).
  void start(const Program& program_to_run, int height = 30, const std::string& after = "") {
    ASSERT_FALSE(program_to_run.command.empty());
    ready_ = program_to_run.ready;
    std::string program = "echo $$ >" + quote(path("pid.txt")) +
                          "; exec env LANG=C.UTF-8 LC_ALL=C.UTF-8 " + program_to_run.command +
                          " --screen-dump=" + quote(path("screen.dump"));
    if (!after.empty()) {
      // The program's own exit code, not that of the pipe's last command.
      program = "{ " + program.substr(program.find("exec ") + 5) + "; echo $? >" +
                quote(path("program_status.txt")) + "; } " + after + "; exit $(cat " +
                quote(path("program_status.txt")) + ")";
      program = "echo $$ >" + quote(path("pid.txt")) + "; " + program;
    }
    // The recording shell ignores Ctrl-C and Ctrl-\, which reach the whole foreground group.
    std::string shell = "trap '' INT QUIT; sh -c " + quote(program) + " 2>" +
                        quote(path("stderr.txt")) + "; echo $? >" + quote(path("status.txt")) +
                        "; stty -a >" + quote(path("stty.txt"));
    run("rm -f " + quote(path("status.txt")) + " " + quote(path("pid.txt")));
    run(tmux("new-session -d -s t -x 80 -y " + std::to_string(height) + " " +
             quote("sh -c " + quote(shell))));
  }
  std::string wait_ready() {
    std::string live;
    EXPECT_TRUE(poll([&] {
      live = run(tmux("capture-pane -p -e -t t"));
      return live.find(ready_) != std::string::npos;
    })) << "the program never showed \""
        << ready_ << "\":\n"
        << live;
    return live;
  }
  // Waits for the shell to finish; the program's exit code.
  int wait_end() {
    std::string status;
    bool ended = poll([&] {
      std::string dead = run(tmux("display-message -p -t t '#{pane_dead}'"));
      if (dead != "1\n") return false;
      status = read_file(path("status.txt"));
      return !status.empty();
    });
    EXPECT_TRUE(ended) << "the program did not end";
    return status.empty() ? -1 : std::atoi(status.c_str());
  }
  static std::string read_file(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }
  // The terminal is back in line mode with echo.
  void expect_terminal_restored() {
    std::string modes = " " + read_file(path("stty.txt"));
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_NE(modes.find(" icrnl"), std::string::npos) << modes;
  }
  int program_pid() const { return std::atoi(read_file(path("pid.txt")).c_str()); }

  // Runs the program to its last key and back out: the pane while it waits and the screen
  // printed after it ends both match its screen dump. Returns the dump.
  // On a pane of 24 rows the pane shows rows 0-23 of the screen.
  Dump expect_pane_is_the_dump(const Program& program, int height = 30) {
    Dump dump;
    start(program, height);
    std::string live = wait_ready();
    std::string cursor =
        run(tmux("display-message -p -t t '#{cursor_x} #{cursor_y} #{cursor_flag}'"));
    run(tmux("send-keys -t t " + program.keys));
    EXPECT_EQ(wait_end(), 0) << read_file(path("stderr.txt"));
    expect_terminal_restored();

    std::string content = read_file(path("screen.dump"));
    EXPECT_TRUE(parse_dump(content, &dump)) << content;
    if (dump.text.empty()) return dump;

    const size_t shown = height < 25 ? static_cast<size_t>(height) : 25;
    expect_matches_dump(lines_of(live), 0, dump, "live pane", shown);
    int column = -1, row = -1;
    char state[16] = "";
    EXPECT_EQ(std::sscanf(dump.cursor.c_str(), "cursor %d %d %15s", &column, &row, state), 3);
    if (program.cursor == CursorCheck::kAsInTheDump && std::string(state) == "visible") {
      EXPECT_EQ(cursor, std::to_string(column) + " " + std::to_string(row) + " 1\n");
    } else if (program.cursor != CursorCheck::kNone) {
      EXPECT_EQ(cursor.substr(cursor.size() - 2), "0\n") << cursor;
    }

    // After the end: the alternate screen is gone and the final screen was printed below.
    std::vector<std::string> after = lines_of(run(tmux("capture-pane -p -e -S - -t t")));
    size_t first = 0;
    int fg = 7;
    bool bold = false;
    while (first < after.size()) {
      std::vector<Cell> cells = parse_sgr_line(after[first], &fg, &bold);
      std::string text;
      for (const Cell& cell : cells) text += cell.glyph;
      if (rtrim(text) == dump.text[0]) break;
      ++first;
    }
    expect_matches_dump(after, first, dump, "final screen");
    return dump;
  }

  std::string dir_, socket_, ready_;
};

TEST_F(Tmux, ToolPaneShowsTheScreenDumpAndTheFinalScreenStays) {
  Program program = tool();
  Dump dump = expect_pane_is_the_dump(program);
  if (program.cursor == CursorCheck::kHidden && !dump.text.empty()) {
    // A whole download was drawn, and the end put the cursor back and made it visible.
    std::string row22 = " All Step Completed. -- OK --";
    row22.resize(46, ' ');
    EXPECT_EQ(dump.text[22], row22 + "   Download other drive? (Y/N)");
    EXPECT_EQ(dump.cursor, "cursor 0 23 visible");
  }
}

// Every colour the steps use and code page 437 glyphs beside the plain characters.
TEST_F(Tmux, DemoGlyphsAndColoursReachThePane) { expect_pane_is_the_dump(demo()); }

TEST_F(Tmux, FirstCtrlCIsEscTermAndQuitRestoreTheTerminal) {
  // The first Ctrl-C answers the waiting prompt as ESC: the normal way out.
  Program program = tool();
  start(program);
  wait_ready();
  run(tmux("send-keys -t t C-c"));
  int status = wait_end();
  expect_terminal_restored();
  EXPECT_TRUE(status == 0 || status == 1) << status;
  EXPECT_NE(read_file(path("screen.dump")).find(ready_), std::string::npos)
      << "the run ended through its normal path and wrote its dump";
  run(tmux("kill-server"));

  // SIGTERM: terminal restored, a line on stderr, exit code 1.
  start(program);
  wait_ready();
  int pid = program_pid();
  ASSERT_GT(pid, 1);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_end(), 1);
  expect_terminal_restored();
  EXPECT_NE(read_file(path("stderr.txt")).find("terminated"), std::string::npos);
  run(tmux("kill-server"));

  // Ctrl-\ (SIGQUIT) from the keyboard: the same way out, no core dump left behind.
  start(program);
  wait_ready();
  run(tmux("send-keys -t t 'C-\\'"));
  EXPECT_EQ(wait_end(), 1);
  expect_terminal_restored();
  EXPECT_NE(read_file(path("stderr.txt")).find("terminated"), std::string::npos);
}

// The screen printed after the program ended holds this text.
bool final_screen_shows(const std::string& pane, const std::string& text) {
  return pane.find(text) != std::string::npos;
}

TEST_F(Tmux, HangUpAtThePromptEndsThroughThePath) {
  Program program = tool();
  start(program);
  wait_ready();
  int pid = program_pid();
  ASSERT_GT(pid, 1);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  EXPECT_EQ(wait_end(), 1);
  expect_terminal_restored();
  EXPECT_NE(read_file(path("stderr.txt")).find("terminated by SIGHUP"), std::string::npos)
      << read_file(path("stderr.txt"));
  EXPECT_NE(read_file(path("screen.dump")).find(ready_), std::string::npos);
  EXPECT_TRUE(final_screen_shows(run(tmux("capture-pane -p -S - -t t")), ready_));
}

// SIGTERM, SIGQUIT and Ctrl-C while the drive does not answer: the program keeps waiting,
// says so once, and ends through its path when ESC breaks the wait off.
TEST_F(Tmux, StopSignalsWaitForTheDriveAndSaySo) {
  if (std::string(FWDL_TERMINAL_FWIMAGE).empty()) GTEST_SKIP() << "fwimage was not built";
  const std::string image = path("fw.bin");
  run(quote(FWDL_TERMINAL_FWIMAGE) + " make --model QV-6210 -o " + quote(image));
  // BSY never clears after the INQUIRY packet of step 2.
  start(
      Program{quote(FWDL_TERMINAL_TOOL) + " --sim=QV-6210,fault=busy:12 2 " + quote(image) + " -S",
              "Wait for Data In Phase", "", CursorCheck::kNone});
  wait_ready();
  int pid = program_pid();
  ASSERT_GT(pid, 1);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  run(tmux("send-keys -t t 'C-\\'"));
  run(tmux("send-keys -t t C-c"));
  const std::string note = "Waiting for the drive to answer, then stopping.";
  std::string live;
  EXPECT_TRUE(poll([&] {
    live = run(tmux("capture-pane -p -t t"));
    return live.find(note) != std::string::npos;
  })) << live;
  std::vector<std::string> rows = lines_of(live);
  ASSERT_GT(rows.size(), 22u);
  EXPECT_EQ(rows[22].find(note), 28u) << rows[22];
  EXPECT_EQ(run(tmux("display-message -p -t t '#{pane_dead}'")), "0\n") << "still waiting";
  run(tmux("send-keys -t t Escape"));
  EXPECT_EQ(wait_end(), 1);
  expect_terminal_restored();
  EXPECT_EQ(read_file(path("stderr.txt")), "atapi-fwdl: terminated by SIGTERM\n");
  const std::string banner = " ****** NG ** NG **";
  EXPECT_NE(read_file(path("screen.dump")).find(banner), std::string::npos);
  EXPECT_TRUE(final_screen_shows(run(tmux("capture-pane -p -S - -t t")), banner));
}

// SIGHUP in the middle of a drive command: nothing more is drawn or read, the command is
// waited for, and the way back (terminal modes, final screen) never waits on the terminal.
TEST_F(Tmux, HangUpDuringACommandWaitsForItThenEnds) {
  if (std::string(FWDL_TERMINAL_FWIMAGE).empty()) GTEST_SKIP() << "fwimage was not built";
  const std::string image = path("fw.bin");
  run(quote(FWDL_TERMINAL_FWIMAGE) + " make --model QV-6210 -o " + quote(image));
  start(Program{quote(FWDL_TERMINAL_TOOL) + " --keys=SIGHUP@1 --sim=QV-6210,fault=delay:12:5 2 " +
                    quote(image) + " -S",
                "", "", CursorCheck::kNone});
  EXPECT_EQ(wait_end(), 1);
  expect_terminal_restored();
  EXPECT_NE(read_file(path("stderr.txt")).find("terminated by SIGHUP"), std::string::npos)
      << read_file(path("stderr.txt"));
  const std::string dump = read_file(path("screen.dump"));
  EXPECT_NE(dump.find("2. Check Vendor         OK"), std::string::npos) << dump;
  EXPECT_TRUE(final_screen_shows(run(tmux("capture-pane -p -S - -t t")), " ****** NG ** NG **"));
}

// The default size of most terminals: the step screen uses rows 0-23 of its 25.
TEST_F(Tmux, AnEightyByTwentyFourTerminalShowsTheWholePass) {
  Program program = tool();
  Dump dump = expect_pane_is_the_dump(program, 24);
  if (dump.text.empty()) return;
  EXPECT_EQ(dump.text[24], "") << "nothing of the pass is left below the view";
  EXPECT_EQ(dump.text[23], std::string(78, '='));
}

// Plain output that reaches row 24 (here the note that the run record cannot be written): the
// view moves down one row to show it.
TEST_F(Tmux, TheViewFollowsPlainOutputToRowTwentyFour) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Program program = tool();
  program.command += " --report=/dev/full";
  start(program, 24);
  std::string live = wait_ready();
  run(tmux("send-keys -t t n"));
  EXPECT_EQ(wait_end(), 1);
  Dump dump;
  ASSERT_TRUE(parse_dump(read_file(path("screen.dump")), &dump));
  EXPECT_EQ(dump.text[24].rfind("Pass 1 is not in the run record (", 0), 0u) << dump.text[24];
  expect_matches_dump(lines_of(live), 0, dump, "live pane", 24, 1);
}

// fwdl ... | tee log: the screen and the prompt are on the terminal, the key is read there, and
// the log gets the final screen as plain lines.
TEST_F(Tmux, PipedOutputDrawsOnTheTerminalAndLogsTheFinalScreen) {
  Program program = tool();
  start(program, 24, "| tee " + quote(path("log.txt")));
  std::string live = wait_ready();
  run(tmux("send-keys -t t n"));
  EXPECT_EQ(wait_end(), 0) << read_file(path("stderr.txt"));
  expect_terminal_restored();
  Dump dump;
  ASSERT_TRUE(parse_dump(read_file(path("screen.dump")), &dump)) << read_file(path("stderr.txt"));
  expect_matches_dump(lines_of(live), 0, dump, "live pane", 24);
  std::string lines;
  for (const std::string& row : dump.text) lines += row + "\n";
  EXPECT_EQ(read_file(path("log.txt")), lines) << "the final screen, plain, once";
}

TEST_F(Tmux, ATerminalSmallerThanTheScreenIsRefused) {
  const struct {
    int width, height;
    const char* pipe;
  } cases[] = {{60, 20, ""}, {80, 23, ""}, {79, 24, " | cat"}};
  for (const auto& c : cases) {
    std::string shell = "env LANG=C.UTF-8 " + quote(FWDL_TERMINAL_TOOL) + " 2 a.bin 2>" +
                        quote(path("stderr.txt")) + std::string(c.pipe) + "; echo $? >" +
                        quote(path("status.txt"));
    if (*c.pipe != '\0')
      shell = "{ " + quote(FWDL_TERMINAL_TOOL) + " 2 a.bin 2>" + quote(path("stderr.txt")) +
              "; echo $? >" + quote(path("status.txt")) + "; } | cat";
    run("rm -f " + quote(path("status.txt")));
    run(tmux("new-session -d -s t -x " + std::to_string(c.width) + " -y " +
             std::to_string(c.height) + " " + quote("sh -c " + quote(shell))));
    EXPECT_EQ(wait_end(), 1) << c.width << "x" << c.height << c.pipe;
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_NE(read_file(path("stderr.txt"))
                  .find("is " + size +
                        "; the step screen needs at least 80x24 (80 columns, 24 rows): make the "
                        "window larger"),
              std::string::npos)
        << read_file(path("stderr.txt"));
    run(tmux("kill-server"));
  }
}

// An arrow key whose bytes a slow link splits by 20 ms at the confirmation prompt: it is an
// arrow key (ignored there), not ESC (which would decline), so the Y after it downloads. The
// program runs on a pseudo-terminal of its own, so that the gap is the test's to time.
TEST_F(Tmux, AnEscapeSequenceSplitBy20MsIsNoEsc) {
  if (std::string(FWDL_TERMINAL_FWIMAGE).empty()) GTEST_SKIP() << "fwimage was not built";
  const std::string image = path("fw.bin");
  run(quote(FWDL_TERMINAL_FWIMAGE) + " make --model QV-6210 -o " + quote(image));
  const std::string dump_file = path("screen.dump");
  const std::string dump_option = "--screen-dump=" + dump_file;
  // A trial whose gap came out longer than the 25 ms the program waits says nothing.
  for (int trial = 0; trial < 3; ++trial) {
    struct winsize size = {30, 80, 0, 0};
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("TERM", "xterm", 1);
      setenv("LANG", "C.UTF-8", 1);
      execl(FWDL_TERMINAL_TOOL, FWDL_TERMINAL_TOOL, "--sim=QV-6210", "2", image.c_str(),
            dump_option.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string shown;
    // Reads what the program writes, up to `timeout_ms` (bounded); false at its end.
    auto read_some = [&](int timeout_ms) {
      struct pollfd p = {master, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return true;
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      shown.append(buffer, static_cast<size_t>(n));
      return true;
    };
    bool open = true;
    for (int k = 0; k < 400 && open && shown.find("Do you download") == std::string::npos; ++k)
      open = read_some(25);
    ASSERT_NE(shown.find("Do you download"), std::string::npos) << shown;

    const auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(write(master, "\x1b", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(write(master, "[A", 2), 2);
    const auto gap = std::chrono::steady_clock::now() - first;
    ASSERT_EQ(write(master, "y", 1), 1);
    for (int k = 0; k < 400 && open; ++k) open = read_some(25);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(master);
    if (gap >= std::chrono::milliseconds(24)) continue;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the split arrow key declined as ESC would";
    Dump dump;
    ASSERT_TRUE(parse_dump(read_file(dump_file), &dump));
    EXPECT_EQ(dump.text[22], " All Step Completed. -- OK --");
    return;
  }
  GTEST_SKIP() << "the machine never wrote the two parts within 24 ms";
}

}  // namespace
