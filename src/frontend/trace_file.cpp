// The trace file.
#include "frontend/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "backends/backends.h"
#include "platform/platform.h"
#include "platform/text.h"

#ifndef FWDL_VERSION
// Used in the trace header when the build does not define a version.
#define FWDL_VERSION "unknown"
#endif

namespace {

// Not null exactly while a trace runs; start and stop both test it.
FILE* g_file = nullptr;
std::string g_path;
int g_error = 0;  // of the header lines
// Stays true after a stop, so a later start does not register the exit hook twice.
bool g_exit_hook = false;

// The error of a stream's last writes and flush, 0 when there was none.
int stream_error(FILE* file) {
  // Cleared first so that an old errno is not reported; a stream already marked bad without a new
  // errno gives EIO.
  errno = 0;
  if (std::fflush(file) != 0 || std::ferror(file)) return errno != 0 ? errno : EIO;
  return 0;
}

}  // namespace

bool trace_file_start(const std::string& path, std::string* error) {
  if (g_file) {
    if (error) *error = "the packet trace is already running";
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "a");
  if (!file) {
    if (error) *error = "cannot open trace file \"" + path + "\": " + std::strerror(errno);
    // When fdopen fails the descriptor is still ours to close, after the message has used errno.
    if (fd >= 0) ::close(fd);
    return false;
  }
  char when[64] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
  std::fprintf(file,
               "# atapi-fwdl %s packet trace, %s\n"
               "# time(s) position  packet bytes 0-11  data phases (dir bytes)  status  [sense]"
               "  (duration)\n",
               FWDL_VERSION, when);
  // A failed header does not refuse the trace; the error is kept and reported at the stop.
  g_error = stream_error(file);
  g_path = path;
  g_file = file;
  backends_trace(file);
  if (!g_exit_hook) {
    g_exit_hook = true;
    std::atexit(trace_file_stop);
  }
  return true;
}

// Runs from frontend_finish and again at exit, where the null file makes it do nothing.
void trace_file_stop() {
  if (!g_file) return;
  // The backends must let go of the stream before it is closed.
  const int written = backends_untrace();
  // The earliest error wins: header, then packet lines, then close.
  int error = g_error != 0 ? g_error : written;
  errno = 0;
  if (std::fclose(g_file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  g_file = nullptr;
  if (error != 0) {
    // The path is shown, never obeyed: its control bytes could move a terminal's cursor.
    const std::string note = std::string("The packet trace could not be written (") +
                             std::strerror(error) + "):\n\"" + printable_text(g_path) + "\"";
    platform_note_at_exit(note.c_str());
  }
  g_error = 0;
}
