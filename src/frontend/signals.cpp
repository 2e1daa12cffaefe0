// Signal handlers and the exit hook.
#include "frontend/signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/keys.h"
#include "platform/terminal.h"
#include "platform/text.h"

namespace {

bool g_finished = false;

// Every signal ends the run through its own path, never from here: the first Ctrl-C is ESC,
// the others ask it to stop once the drive has answered (keys.cpp holds them until then).
void on_signal(int sig) { keys_on_signal(sig); }

void restore_at_exit() {
  if (g_finished) return;
  renderer_emergency_restore();
  keys_restore_terminal();
}

}  // namespace

void write_all(int fd, const char* bytes, size_t length) {
  if (keys_terminal_gone()) {
    write_without_blocking(fd, bytes, length);
    return;
  }
  write_fully(fd, bytes, length);
}

void write_stop_line(int sig) {
  const char* line = sig == SIGINT    ? "atapi-fwdl: interrupted\n"
                     : sig == SIGHUP  ? "atapi-fwdl: terminated by SIGHUP (the terminal is gone)\n"
                     : sig == SIGQUIT ? "atapi-fwdl: terminated by SIGQUIT\n"
                                      : "atapi-fwdl: terminated by SIGTERM\n";
  write_all(STDERR_FILENO, line, std::strlen(line));
}

void set_run_finished(bool finished) { g_finished = finished; }
bool run_finished() { return g_finished; }

void install_signal_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking key read wakes up and sees ESC
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // Ctrl-\ raises it from the keyboard: its default would leave the terminal raw.
  sigaction(SIGQUIT, &action, nullptr);
  static bool registered = false;
  if (!registered) {
    std::atexit(restore_at_exit);
    registered = true;
  }
}
