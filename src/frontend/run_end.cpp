// The end of the run: frontend_finish writes the screen dump and the simulated drive's report,
// prints the final screen, restores the terminal, ends the backend, the trace and the record,
// and prints the notes kept for the end.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "backends/backends.h"
#include "frontend/frontend.h"
#include "frontend/options.h"
#include "frontend/report.h"
#include "frontend/signals.h"
#include "frontend/trace_file.h"
#include "platform/keys.h"
#include "platform/notes.h"
#include "platform/platform.h"
#include "platform/recording.h"
#include "platform/screen.h"
#include "platform/terminal.h"
#include "platform/text.h"

namespace {

void print_plain_screen() {
  std::string text;
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    text += screen_row_text(row);
    text += '\n';
  }
  std::fflush(stdout);
  if (keys_terminal_gone() && isatty(STDOUT_FILENO) == 1)
    write_without_blocking(STDOUT_FILENO, text.data(), text.size());
  else
    std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int frontend_finish(int exit_code) {
  if (run_finished()) return exit_code;
  const FrontendSettings& settings = frontend_settings();
  // A run that was told to stop has not completed, whatever its last pass did.
  const int stop_signal = keys_stop_signal();
  if (stop_signal != 0 && exit_code == 0) exit_code = 1;
  renderer_refresh(true);
  if (const int error = recording_stop(); error != 0) {
    const std::string note = std::string("The recording could not be written (") +
                             std::strerror(error) + "):\n\"" + printable_text(settings.record) +
                             "\"";
    platform_note_at_exit(note.c_str());
  }
  if (!settings.screen_dump.empty()) {
    std::string dump = screen_dump();
    FILE* file = std::fopen(settings.screen_dump.c_str(), "wb");
    bool ok = file != nullptr && std::fwrite(dump.data(), 1, dump.size(), file) == dump.size();
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    if (!ok)
      std::fprintf(stderr, "atapi-fwdl: cannot write the screen dump \"%s\"\n",
                   printable_text(settings.screen_dump).c_str());
  }
  if (!settings.sim_report.empty() && settings.sim_given) {
    std::string summary = backends_simulated_summary();
    FILE* file = std::fopen(settings.sim_report.c_str(), "wb");
    bool ok =
        file != nullptr && std::fwrite(summary.data(), 1, summary.size(), file) == summary.size();
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    if (!ok)
      std::fprintf(stderr, "atapi-fwdl: cannot write the simulated drive's report \"%s\"\n",
                   printable_text(settings.sim_report).c_str());
  }
  if (renderer_active()) {
    const bool on_stdout = renderer_on_stdout();
    renderer_finish();
    if (!on_stdout) print_plain_screen();  // the screen was on the controlling terminal
  } else if (screen_active()) {
    print_plain_screen();
  }
  keys_restore_terminal();
  backends_stop();  // waits for a command still running in the drive
  trace_file_stop();
  report_close();
  set_run_finished(true);
  std::fflush(stdout);
  if (stop_signal != 0) write_stop_line(stop_signal);
  const std::string& notes = notes_at_exit();
  write_all(STDERR_FILENO, notes.data(), notes.size());
  notes_clear();
  return exit_code;
}
