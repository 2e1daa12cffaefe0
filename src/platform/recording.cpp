// The asciicast v2 recording: a JSON header line, then one [time, "o", text] line per frame,
// the text being what a terminal needs to go from the last frame to this one.
#include "platform/recording.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/platform.h"
#include "platform/screen.h"

namespace {

// Colour index of the PC attribute (blue = 1, red = 4) to the ANSI one (red = 1).
constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
// Unchanged cells up to this many between two changed ones are written again.
constexpr int kShortGap = 6;

struct Recording {
  FILE* file = nullptr;
  int error = 0;
  bool screen_drawn = false;  // the first frame of the screen clears the terminal's lines
  uint64_t generation = 0;
  uint64_t last_frame_ns = 0;
  ScreenCell shown[SCREEN_ROWS][SCREEN_COLUMNS];
  int cursor_column = 0;
  int cursor_row = 0;
  bool cursor_visible = true;
};

Recording g_recording;

// Glyphs are UTF-8 already; a stray byte would be replaced, never make the line invalid.
template <typename Json>
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_line(const std::string& line) {
  if (g_recording.file == nullptr) return;
  errno = 0;
  if ((std::fputs(line.c_str(), g_recording.file) < 0 ||
       std::fputc('\n', g_recording.file) == EOF) &&
      g_recording.error == 0)
    g_recording.error = errno != 0 ? errno : EIO;
}

void write_event(const std::string& text) {
  if (text.empty()) return;
  const uint64_t now = clock_now_ns();
  // Microseconds, as the trace shows them.
  const double seconds = static_cast<double>(now / 1000) / 1e6;
  write_line(dump(nlohmann::json::array({seconds, "o", text})));
  // Each frame reaches the file at once: a run that is killed keeps its recording so far.
  if (std::fflush(g_recording.file) != 0 && g_recording.error == 0)
    g_recording.error = errno != 0 ? errno : EIO;
  g_recording.last_frame_ns = now;
}

void append_sgr(std::string* out, uint8_t attribute) {
  const int fg = attribute & 0x0F;
  const int bg = (attribute >> 4) & 0x07;
  char sgr[32];
  const int fg_code = (fg & 8 ? 90 : 30) + kPcToAnsi[fg & 7];
  if (bg != 0)
    std::snprintf(sgr, sizeof sgr, "\x1b[0;%d;%dm", fg_code, 40 + kPcToAnsi[bg]);
  else
    std::snprintf(sgr, sizeof sgr, "\x1b[0;%dm", fg_code);
  *out += sgr;
}

void append_position(std::string* out, int column, int row) {
  char cup[32];
  std::snprintf(cup, sizeof cup, "\x1b[%d;%dH", row + 1, column + 1);
  *out += cup;
}

// What a terminal showing the last frame needs to show the screen as it is now.
std::string screen_changes() {
  std::string out;
  if (!g_recording.screen_drawn) {
    out = "\x1b[0m\x1b[H\x1b[2J";
    for (auto& row : g_recording.shown)
      for (auto& cell : row) cell = ScreenCell{' ', 0x07};
    g_recording.screen_drawn = true;
  }
  int attribute = -1;
  int next_column = -1, next_row = -1;  // where the terminal's cursor stands after a glyph
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    for (int column = 0; column < SCREEN_COLUMNS; ++column) {
      ScreenCell cell = screen_cell(column, row);
      if (cell.character == 0) cell.character = ' ';
      ScreenCell& shown = g_recording.shown[row][column];
      if (shown.character == cell.character && shown.attribute == cell.attribute) continue;
      shown = cell;
      if (row == next_row && column > next_column && column - next_column <= kShortGap) {
        // A few cells as they are cost less than a move, and keep the words of a text whole.
        for (int k = next_column; k < column; ++k) {
          ScreenCell same = g_recording.shown[row][k];
          if (same.attribute != attribute) {
            attribute = same.attribute;
            append_sgr(&out, same.attribute);
          }
          cp437_append_utf8(&out, same.character);
        }
      } else if (column != next_column || row != next_row) {
        append_position(&out, column, row);
      }
      if (cell.attribute != attribute) {
        attribute = cell.attribute;
        append_sgr(&out, cell.attribute);
      }
      cp437_append_utf8(&out, cell.character);
      // The last column leaves a terminal's cursor there: position again after it.
      next_column = column + 1 < SCREEN_COLUMNS ? column + 1 : -1;
      next_row = row;
    }
  }
  int column, row;
  bool visible;
  screen_cursor(&column, &row, &visible);
  if (!out.empty() || column != g_recording.cursor_column || row != g_recording.cursor_row) {
    if (attribute != -1) out += "\x1b[0m";
    append_position(&out, column, row);
    g_recording.cursor_column = column;
    g_recording.cursor_row = row;
  }
  if (visible != g_recording.cursor_visible) {
    out += visible ? "\x1b[?25h" : "\x1b[?25l";
    g_recording.cursor_visible = visible;
  }
  return out;
}

}  // namespace

bool recording_start(const std::string& path, std::string* error) {
  if (g_recording.file != nullptr) recording_stop();
  FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) {
    if (error) *error = "cannot create \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  g_recording = Recording{};
  g_recording.file = file;
  g_recording.generation = screen_generation();
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["version"] = 2;
  header["width"] = SCREEN_COLUMNS;
  header["height"] = SCREEN_ROWS;
  header["timestamp"] = static_cast<long long>(std::time(nullptr));
  write_line(dump(header));
  return true;
}

bool recording_active() { return g_recording.file != nullptr; }

void recording_frame(bool force) {
  if (g_recording.file == nullptr || !screen_active()) return;
  if (screen_generation() == g_recording.generation) return;
  if (!force && g_recording.screen_drawn &&
      clock_now_ns() - g_recording.last_frame_ns < RECORDING_FRAME_NS)
    return;
  g_recording.generation = screen_generation();
  write_event(screen_changes());
}

void recording_plain(const char* bytes, size_t length) {
  if (g_recording.file == nullptr || screen_active()) return;
  // A terminal's line feed also returns the carriage; asciinema replays the text raw.
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] == '\n') text += '\r';
    text += bytes[i];
  }
  write_event(text);
}

int recording_stop() {
  if (g_recording.file == nullptr) return 0;
  recording_frame(true);
  int error = g_recording.error;
  errno = 0;
  if (std::fclose(g_recording.file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  g_recording.file = nullptr;
  return error;
}
