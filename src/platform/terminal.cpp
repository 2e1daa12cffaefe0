// The terminal renderer: the screen model drawn with ncurses, started by the first mode set.
//
// ncurses runs on the alternate screen while the tool runs. At the end the final screen is
// printed below the shell's earlier lines as 25 lines with ANSI colours, so it stays in the
// scrollback with the cursor under it, whatever the terminal does with its alternate screen.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cp437.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/recording.h"
#include "platform/screen.h"
#include "platform/text.h"

namespace {

constexpr auto kRefreshInterval = std::chrono::milliseconds(15);

// Colour index of the PC attribute (blue = 1, red = 4) to the ANSI/curses one (red = 1).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Renderer {
  bool enabled = false;
  int fd = STDOUT_FILENO;  // the terminal drawn on
  FILE* stream = nullptr;  // for ncurses, when that is not standard output
  int top = 0;             // the screen row shown on the terminal's first line
  bool active = false;
  bool failed = false;
  SCREEN* screen = nullptr;
  bool utf8 = false;
  bool bright_colours = false;  // 16 colours; otherwise bright is bold
  bool backgrounds = false;     // a pair for every background
  bool colours = false;
  uint64_t drawn_generation = 0;
  std::chrono::steady_clock::time_point last_draw{};
  ScreenCell shown[SCREEN_ROWS][SCREEN_COLUMNS];
  bool shown_valid = false;
  bool have_output_modes = false;
  struct termios output_modes;
  // Terminal strings for the way out from a signal handler.
  char restore[256];
  size_t restore_length = 0;
};

Renderer g_renderer;

void append_capability(const char* name) {
  char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return;
  size_t length = std::strlen(value);
  if (g_renderer.restore_length + length >= sizeof g_renderer.restore) return;
  std::memcpy(g_renderer.restore + g_renderer.restore_length, value, length);
  g_renderer.restore_length += length;
}

short pair_of(uint8_t attribute) {
  int fg = attribute & 0x0F;
  int bg = (attribute >> 4) & 0x07;
  if (!g_renderer.colours) return 0;
  if (!g_renderer.bright_colours) fg &= 7;
  int per_bg = g_renderer.bright_colours ? 16 : 8;
  if (!g_renderer.backgrounds) bg = 0;
  return static_cast<short>(1 + bg * per_bg + fg);
}

void init_colours() {
  g_renderer.colours = has_colors() && start_color() == OK;
  if (!g_renderer.colours) return;
  g_renderer.bright_colours = COLORS >= 16;
  int per_bg = g_renderer.bright_colours ? 16 : 8;
  if (COLOR_PAIRS <= per_bg) {
    g_renderer.colours = false;
    return;
  }
  g_renderer.backgrounds = COLOR_PAIRS > 8 * per_bg;
  int backgrounds = g_renderer.backgrounds ? 8 : 1;
  for (int bg = 0; bg < backgrounds; ++bg) {
    for (int fg = 0; fg < per_bg; ++fg) {
      short curses_fg = static_cast<short>(kPcToAnsi[fg & 7] + (fg & 8));
      init_pair(static_cast<short>(1 + bg * per_bg + fg), curses_fg,
                static_cast<short>(kPcToAnsi[bg]));
    }
  }
}

wchar_t glyph_of(uint8_t character) {
  uint32_t cp = cp437_code_point(character);
  if (cp < 0x80) return static_cast<wchar_t>(cp);
  if (!g_renderer.utf8) return cp == 0xA0 ? L' ' : L'?';
  return static_cast<wchar_t>(cp);
}

// The first screen row shown: 0, or 1 on a terminal of 24 rows while plain output stands on
// row 24 (the cursor, or a text it left there).
int view_top() {
  if (LINES >= SCREEN_ROWS) return 0;
  int column, row;
  screen_cursor(&column, &row, nullptr);
  if (row >= SCREEN_ROWS - 1) return 1;
  for (int c = 0; c < SCREEN_COLUMNS; ++c) {
    ScreenCell cell = screen_cell(c, SCREEN_ROWS - 1);
    if ((cell.character != ' ' && cell.character != 0) || (cell.attribute & 0x70) != 0) return 1;
  }
  return 0;
}

void draw() {
  const int top = view_top();
  if (top != g_renderer.top) {
    g_renderer.top = top;
    g_renderer.shown_valid = false;
  }
  const int last = std::min(SCREEN_ROWS, top + LINES);
  for (int row = top; row < last; ++row) {
    for (int column = 0; column < SCREEN_COLUMNS && column < COLS; ++column) {
      ScreenCell cell = screen_cell(column, row);
      ScreenCell& shown = g_renderer.shown[row][column];
      if (g_renderer.shown_valid && shown.character == cell.character &&
          shown.attribute == cell.attribute)
        continue;
      shown = cell;
      attr_t attrs = A_NORMAL;
      if ((cell.attribute & 0x08) && !g_renderer.bright_colours) attrs |= A_BOLD;
      wchar_t text[2] = {glyph_of(cell.character), L'\0'};
      cchar_t cc;
      setcchar(&cc, text, attrs, pair_of(cell.attribute), nullptr);
      mvadd_wch(row - top, column, &cc);
    }
  }
  g_renderer.shown_valid = true;
  int column, row;
  bool visible;
  screen_cursor(&column, &row, &visible);
  curs_set(visible ? 1 : 0);
  move(std::max(row - top, 0), column);
  wnoutrefresh(stdscr);
  doupdate();
  g_renderer.drawn_generation = screen_generation();
  g_renderer.last_draw = std::chrono::steady_clock::now();
}

void start() {
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  g_renderer.utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  std::fflush(stdout);
  std::fflush(stderr);
  g_renderer.have_output_modes = tcgetattr(g_renderer.fd, &g_renderer.output_modes) == 0;
  FILE* out = stdout;
  if (g_renderer.fd != STDOUT_FILENO) {
    const int own = dup(g_renderer.fd);
    g_renderer.stream = own < 0 ? nullptr : fdopen(own, "w");
    if (g_renderer.stream == nullptr && own >= 0) close(own);
    out = g_renderer.stream;
  }
  g_renderer.screen = out == nullptr ? nullptr : newterm(nullptr, out, out);
  if (g_renderer.screen == nullptr) {
    g_renderer.failed = true;
    std::fprintf(stderr,
                 "atapi-fwdl: cannot draw on this terminal (TERM is not known); the final "
                 "screen is printed at the end\n");
    return;
  }
  set_term(g_renderer.screen);
  init_colours();
  noecho();
  typeahead(-1);  // keys are read by the key layer; never cut a redraw short
  leaveok(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  g_renderer.restore_length = 0;
  append_capability("sgr0");
  append_capability("cnorm");
  append_capability("rmcup");
  g_renderer.shown_valid = false;
  g_renderer.top = 0;
  g_renderer.active = true;
  draw();
}

// The final screen as 25 lines with ANSI colours.
std::string coloured_screen() {
  std::string out;
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    int end = SCREEN_COLUMNS;
    while (end > 0) {
      ScreenCell cell = screen_cell(end - 1, row);
      if ((cell.character != ' ' && cell.character != 0) || (cell.attribute & 0x70) != 0) break;
      --end;
    }
    int current = -1;
    for (int column = 0; column < end; ++column) {
      ScreenCell cell = screen_cell(column, row);
      if (cell.attribute != current) {
        current = cell.attribute;
        int fg = current & 0x0F;
        int bg = (current >> 4) & 0x07;
        char sgr[32];
        int fg_code = (fg & 8 ? 90 : 30) + kPcToAnsi[fg & 7];
        if (bg != 0)
          std::snprintf(sgr, sizeof sgr, "\x1b[0;%d;%dm", fg_code, 40 + kPcToAnsi[bg]);
        else
          std::snprintf(sgr, sizeof sgr, "\x1b[0;%dm", fg_code);
        out += sgr;
      }
      uint32_t cp = cp437_code_point(cell.character);
      if (cp >= 0x80 && !g_renderer.utf8)
        out += cp == 0xA0 ? ' ' : '?';
      else
        cp437_append_utf8(&out, cell.character);
    }
    if (current != -1) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

// Whether standard output goes to a pipe or a socket: a reader there (tee) shows the final
// screen, so the controlling terminal need not show it twice.
bool stdout_is_piped() {
  struct stat st;
  return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void close_stream() {
  if (g_renderer.stream != nullptr) std::fclose(g_renderer.stream);
  g_renderer.stream = nullptr;
}

}  // namespace

void renderer_enable(bool on, int fd) {
  g_renderer.enabled = on;
  g_renderer.fd = fd;
}

int renderer_open_controlling_terminal() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (isatty(fd) != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

bool renderer_terminal_size(int fd, int* width, int* height) {
  struct winsize size;
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return false;
  *width = size.ws_col;
  *height = size.ws_row;
  return true;
}

bool renderer_on_stdout() { return g_renderer.fd == STDOUT_FILENO; }

bool renderer_active() { return g_renderer.active; }

void renderer_on_mode_set() {
  if (g_renderer.enabled && !g_renderer.active && !g_renderer.failed) start();
}

void renderer_refresh(bool force) {
  recording_frame(force);
  // After SIGHUP nothing more is drawn: the terminal may be gone, and a write to it could wait.
  if (!g_renderer.active || keys_terminal_gone()) return;
  if (screen_generation() == g_renderer.drawn_generation) return;
  if (!force && std::chrono::steady_clock::now() - g_renderer.last_draw < kRefreshInterval) return;
  draw();
}

void renderer_finish() {
  if (!g_renderer.active) return;
  const int fd = g_renderer.fd;
  // Standard output gets the final screen from the front end when it is not the terminal.
  const bool final_screen_here = fd == STDOUT_FILENO || !stdout_is_piped();
  if (keys_terminal_gone()) {
    // The way back without curses, none of it waiting: should the terminal still be there
    // (a SIGHUP sent by hand), it gets its modes and the final screen as usual.
    g_renderer.active = false;
    write_without_blocking(fd, g_renderer.restore, g_renderer.restore_length);
    if (g_renderer.have_output_modes) tcsetattr(fd, TCSANOW, &g_renderer.output_modes);
    if (final_screen_here) {
      const std::string screen = coloured_screen();
      write_without_blocking(fd, screen.data(), screen.size());
    }
    return;
  }
  draw();
  endwin();
  delscreen(g_renderer.screen);
  g_renderer.screen = nullptr;
  close_stream();
  g_renderer.active = false;
  if (g_renderer.have_output_modes) tcsetattr(fd, TCSANOW, &g_renderer.output_modes);
  if (!final_screen_here) return;
  const std::string screen = coloured_screen();
  if (fd == STDOUT_FILENO) {
    std::fwrite(screen.data(), 1, screen.size(), stdout);
    std::fflush(stdout);
    return;
  }
  write_fully(fd, screen.data(), screen.size());
}

void renderer_emergency_restore() {
  if (!g_renderer.active) return;
  g_renderer.active = false;
  ssize_t ignored = write(g_renderer.fd, g_renderer.restore, g_renderer.restore_length);
  (void)ignored;
  if (g_renderer.have_output_modes) tcsetattr(g_renderer.fd, TCSANOW, &g_renderer.output_modes);
}
