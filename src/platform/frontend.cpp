// The front end: its "--" options, the console it runs on, the keys, the clock and the port
// backend; and the end of the program (screen dump, final screen, terminal, notes).
#include "platform/frontend.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/port_bus.h"
#include "platform/raw_port_backend.h"
#include "platform/report.h"
#include "platform/screen.h"
#include "platform/sg_backend.h"
#include "platform/sim_backend.h"
#include "platform/trace.h"

#ifndef FWDL_VERSION
// Fallback for a build that sets no version: --version then prints "atapi-fwdl unknown".
#define FWDL_VERSION "unknown"
#endif

namespace {

// Filled by the option handlers and acted on by frontend_start after the whole command line has
// been read, so the order of the options does not matter. An option with an empty value is
// refused, so an empty string here means "not given".
struct FrontendSettings {
  bool help = false;
  bool version = false;
  bool sim_list = false;
  bool keys_given = false;
  std::string keys;
  bool time_limit_given = false;
  double time_limit = 0;
  // Seconds since midnight; -1 means not given, because 0 is a valid time (midnight).
  int start_time_of_day = -1;
  std::string screen_dump;
  bool sim_given = false;
  std::string sim;
  std::string report;
  std::string trace;
  std::string sim_report;
  bool sg_given = false;
  std::string sg;
  bool allow_claimed = false;
  // Negative while no interface is known. frontend_start sets it and start_raw_ports reads it
  // later, so it must keep its value in between.
  int raw_interface = -1;
};

FrontendSettings g_settings;

// ---- Option handlers: take the value, false with a message ----

bool take_help(const char*, std::string*) { return g_settings.help = true; }
// The assignment yields true, which doubles as the handler's success result.
bool take_version(const char*, std::string*) { return g_settings.version = true; }
bool take_sim_list(const char*, std::string*) { return g_settings.sim_list = true; }

// Parsing the script here reports a bad key before anything starts. It also installs the script,
// but keys_use_terminal may switch the source afterwards, so the text is kept and frontend_start
// installs it again.
bool take_keys(const char* value, std::string* error) {
  std::string check;
  if (!keys_set_script(value, &check)) {
    *error = check;
    return false;
  }
  g_settings.keys_given = true;
  g_settings.keys = value;
  return true;
}

bool take_time_limit(const char* value, std::string* error) {
  char* end = nullptr;
  double seconds = std::strtod(value, &end);
  // Refuses text without a number (end == value) and trailing characters such as "5s". Writing
  // !(seconds >= 0) instead of seconds < 0 also catches NaN, and the upper bound catches infinity.
  if (end == value || *end != '\0' || !(seconds >= 0) || seconds > 1e9) {
    *error = "the time limit must be a number of seconds, 0 or more";
    return false;
  }
  g_settings.time_limit_given = true;
  g_settings.time_limit = seconds;
  return true;
}

// Reads three fields of one or two digits. "7:05:09" passes and gives 7 * 3600 + 5 * 60 + 9 =
// 25509; "123:00:00" fails because the third digit stands where the colon must be.
bool take_clock(const char* value, std::string* error) {
  int field[3] = {0, 0, 0};
  const char* p = value;
  for (int i = 0; i < 3; ++i) {
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 2) field[i] = field[i] * 10 + (*p++ - '0'), ++digits;
    bool separator_ok = i < 2 ? *p == ':' : *p == '\0';
    if (digits == 0 || !separator_ok) {
      *error = "the clock must be given as HH:MM:SS";
      return false;
    }
    // Steps over the colon; after the last field p already stands on the terminating NUL and must
    // not move past it.
    if (i < 2) ++p;
  }
  if (field[0] > 23 || field[1] > 59 || field[2] > 59) {
    *error = "the clock must be a time of day from 00:00:00 to 23:59:59";
    return false;
  }
  g_settings.start_time_of_day = field[0] * 3600 + field[1] * 60 + field[2];
  return true;
}

// Only the path is stored. The file is opened in frontend_finish, so a path that cannot be written
// is reported at the end of the run and does not stop it.
bool take_screen_dump(const char* value, std::string*) {
  g_settings.screen_dump = value;
  return true;
}

bool take_report(const char* value, std::string*) {
  g_settings.report = value;
  return true;
}

bool take_trace(const char* value, std::string*) {
  g_settings.trace = value;
  return true;
}

bool take_sim_report(const char* value, std::string*) {
  g_settings.sim_report = value;
  return true;
}

// frontend_start looks at sim_given first: with both --sim and --sg the simulated drive is the one
// that runs.
bool take_sg(const char* value, std::string*) {
  g_settings.sg_given = true;
  g_settings.sg = value;
  return true;
}

bool take_allow_claimed(const char*, std::string*) { return g_settings.allow_claimed = true; }

bool take_sim(const char* value, std::string*) {
  g_settings.sim_given = true;
  g_settings.sim = value;
  return true;
}

// One row drives the parser, the --help listing and the check for single-dash spellings, so a new
// option needs its row and handler but no change in those three. A null value_name makes the
// parser refuse "=VALUE"; any other makes it demand one.
struct OptionRow {
  const char* name;        // without the leading "--"
  const char* value_name;  // nullptr: the option takes no value
  const char* help;
  bool (*take)(const char* value, std::string* error);
};

const OptionRow kOptions[] = {
    {"help", nullptr, "the usage text and these options", take_help},
    {"version", nullptr, "the program's version", take_version},
    {"sim", "MODEL[,KEY=VALUE...]", "run against the simulated drive", take_sim},
    {"sim-list", nullptr, "the simulated drive's models, keys and faults", take_sim_list},
    {"sim-report", "FILE", "the simulated drive's state at the end, to FILE", take_sim_report},
    {"keys", "KEYS", "scripted keys, e.g. Y,N,ESC,ENTER,COMMA,ESC@12.5", take_keys},
    {"time-limit", "SECONDS", "from this program time on every key test sees ESC", take_time_limit},
    {"clock", "HH:MM:SS", "the time of day the real-time clock starts at", take_clock},
    {"screen-dump", "FILE", "write the final screen (text, colours, cursor) to FILE",
     take_screen_dump},
    {"sg", "DEVICE", "reach the drive through the kernel's SCSI pass-through", take_sg},
    {"allow-claimed-channel", nullptr, "DANGER: raw ports on a channel a driver holds",
     take_allow_claimed},
    {"report", "FILE", "append one JSON line per pass to FILE", take_report},
    {"trace", "FILE", "append one line per drive command to FILE", take_trace},
};

// The match is exact, including case. The pointer leads into the static table and stays valid for
// the whole run.
const OptionRow* find_option(const std::string& name) {
  for (const OptionRow& row : kOptions)
    if (name == row.name) return &row;
  return nullptr;
}

bool same_ignoring_case(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A front-end option written with one dash ("-sim=LM-310") would reach the option letters
// as -S, and without --sim the drive on the raw ports: refused with the right spelling.
bool refuse_single_dash_option(const char* arg) {
  // Arguments with two dashes can still arrive here when they followed a lone "--"; they are left
  // alone. An empty argument ends at the first test, before arg[1] is read.
  if (arg[0] != '-' || arg[1] == '-') return false;
  const std::string body = arg + 1;
  const std::string name = body.substr(0, body.find('='));
  for (const OptionRow& row : kOptions) {
    if (!same_ignoring_case(name, row.name)) continue;
    // Takes the name from the table and the rest from the user: "-SIM=LM-310" has the name "SIM"
    // and the rest "=LM-310", so the message suggests "--sim=LM-310".
    const std::string written = std::string("--") + row.name + body.substr(name.size());
    std::fprintf(stderr,
                 "atapi-fwdl: \"%s\" is not an option letter; the front-end option is written "
                 "%s\n",
                 printable_text(arg).c_str(), printable_text(written).c_str());
    return true;
  }
  return false;
}

// ---- Notes for the end and the ways out ----

char g_notes[8192];
// Bytes in use in g_notes; the text carries no terminating NUL, so it must be written by length.
size_t g_notes_length = 0;
// Set at the end of frontend_finish. It turns a second call and the atexit handler into no-ops
// until frontend_start clears it.
bool g_finished = false;

// Writes the whole text despite short writes. Any error but EINTR drops the rest, since this is
// already the last way to tell the user something. Once the terminal is gone the non-blocking path
// is used, so that the end of the run cannot hang on it.
void write_all(int fd, const char* bytes, size_t length) {
  if (keys_terminal_gone()) {
    write_without_blocking(fd, bytes, length);
    return;
  }
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    // The signal handlers are installed without SA_RESTART, so a signal during the write can end
    // it early.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

void write_notes() { write_all(STDERR_FILENO, g_notes, g_notes_length); }

// Every signal ends the run through its own path, never from here: the first Ctrl-C is ESC,
// the others ask it to stop once the drive has answered (keys.cpp holds them until then).
void on_signal(int sig) { keys_on_signal(sig); }

// The line that says why the run stopped, written after the final screen.
void write_stop_line(int sig) {
  // A first Ctrl-C alone never gets here: keys_on_signal records it as ESC, not as a stop signal.
  // "interrupted" therefore takes a further Ctrl-C.
  const char* line = sig == SIGINT    ? "atapi-fwdl: interrupted\n"
                     : sig == SIGHUP  ? "atapi-fwdl: terminated by SIGHUP (the terminal is gone)\n"
                     : sig == SIGQUIT ? "atapi-fwdl: terminated by SIGQUIT\n"
                                      : "atapi-fwdl: terminated by SIGTERM\n";
  write_all(STDERR_FILENO, line, std::strlen(line));
}

// Covers an exit that did not pass through frontend_finish, which would otherwise leave the shell
// with a terminal in raw mode.
void restore_at_exit() {
  if (g_finished) return;
  renderer_emergency_restore();
  keys_restore_terminal();
}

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
  // atexit adds another call at each registration, so a second frontend_start in the same process
  // must not register again.
  static bool registered = false;
  if (!registered) {
    std::atexit(restore_at_exit);
    registered = true;
  }
}

void print_plain_screen() {
  std::string text;
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    text += screen_row_text(row);
    text += '\n';
  }
  // The branch below may write to the descriptor directly; text still in the stdio buffer would
  // then come out after the screen.
  std::fflush(stdout);
  if (keys_terminal_gone() && isatty(STDOUT_FILENO) == 1)
    write_without_blocking(STDOUT_FILENO, text.data(), text.size());
  else
    std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Keeps the line for write_notes, after the final screen. A line that does not fit together with
// its newline is dropped whole: with 8190 bytes used, one character still fits (8192) and two do
// not.
void platform_note_at_exit(const char* line) {
  size_t length = std::strlen(line);
  if (g_notes_length + length + 1 > sizeof g_notes) return;
  std::memcpy(g_notes + g_notes_length, line, length);
  g_notes_length += length;
  g_notes[g_notes_length++] = '\n';
}

namespace {

// Deferred until the firmware file has been checked: its messages come first, and a refusal
// here still comes before the screen and before any port is touched.
void start_raw_ports() {
  std::string error;
  if (!raw_port_backend_start(g_settings.raw_interface, g_settings.allow_claimed, &error)) {
    std::fprintf(stderr, "atapi-fwdl: %s\n", printable_text(error).c_str());
    // There is no caller here to return a code to, so the normal ending runs first and restores
    // the terminal and closes the report; the atexit handler then finds nothing left to do.
    std::exit(frontend_finish(1));
  }
  if (!g_settings.trace.empty() && !trace_start(g_settings.trace, &error)) {
    std::fprintf(stderr, "atapi-fwdl: --trace: %s\n", printable_text(error).c_str());
    std::exit(frontend_finish(1));
  }
}

}  // namespace

// Takes the front-end options out of argv in place and starts what they ask for: {prog, --sim=M,
// a, --, --b} becomes {prog, a, --b} with *argc 3. FRONTEND_CONTINUE means go on and FRONTEND_HELP
// asks for the usage text; the other results, 0 and 1, are returned when the run is to end here.
int frontend_start(int* argc, char*** argv) {
  g_settings = FrontendSettings{};
  g_finished = false;
  keys_reset();
  char** args = *argv;
  int kept = 1;
  int i = 1;
  for (; i < *argc; ++i) {
    const char* arg = args[i];
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    if (std::strncmp(arg, "--", 2) != 0) {
      args[kept++] = args[i];
      continue;
    }
    std::string body = arg + 2;
    // Only the first '=' separates name and value, so a value such as "M,KEY=VALUE" keeps its own.
    size_t equals = body.find('=');
    std::string name = body.substr(0, equals);
    const OptionRow* row = find_option(name);
    if (row == nullptr) {
      std::fprintf(stderr, "atapi-fwdl: unknown option \"%s\" (see --help)\n",
                   printable_text(arg).c_str());
      return 1;
    }
    std::string error;
    if (row->value_name != nullptr) {
      if (equals == std::string::npos || equals + 1 == body.size()) {
        std::fprintf(stderr, "atapi-fwdl: option --%s needs a value: --%s=%s\n", row->name,
                     row->name, row->value_name);
        return 1;
      }
    } else if (equals != std::string::npos) {
      std::fprintf(stderr, "atapi-fwdl: option --%s takes no value\n", row->name);
      return 1;
    }
    // Points into the argument itself: in "--clock=23:59:50" equals is 5, so the value starts at
    // arg + 8.
    const char* value = equals == std::string::npos ? "" : arg + 2 + equals + 1;
    if (!row->take(value, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --%s: %s\n", row->name, printable_text(error).c_str());
      return 1;
    }
  }
  for (; i < *argc; ++i) args[kept++] = args[i];
  // kept never exceeds the old *argc, so this stays within the array, whose slot at argc already
  // held the null pointer.
  args[kept] = nullptr;
  *argc = kept;
  // Before any backend starts, so that no drive sees a command of a mistyped run.
  for (int k = 1; k < kept; ++k)
    if (refuse_single_dash_option(args[k])) return 1;

  if (g_settings.help) return FRONTEND_HELP;
  if (g_settings.version) {
    std::printf("atapi-fwdl %s\n", FWDL_VERSION);
    return 0;
  }
  if (g_settings.sim_list) {
    sim_backend_list(stdout);
    return 0;
  }

  if (!g_settings.sim_report.empty() && !g_settings.sim_given) {
    std::fprintf(stderr, "atapi-fwdl: --sim-report needs --sim=MODEL\n");
    return 1;
  }

  if (g_settings.start_time_of_day >= 0)
    clock_set_start_time_of_day(static_cast<uint32_t>(g_settings.start_time_of_day));
  bool stdin_tty = isatty(STDIN_FILENO) == 1;
  bool stdout_tty = isatty(STDOUT_FILENO) == 1;
  bool reaches_drive = *argc >= 3;

  if (stdout_tty && reaches_drive) {
    struct winsize size;
    // A terminal that reports no width, or a failed query, is let through: an unknown size is no
    // reason to refuse.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 &&
        (size.ws_col < SCREEN_COLUMNS || size.ws_row < SCREEN_ROWS)) {
      std::fprintf(stderr,
                   "atapi-fwdl: the terminal is %dx%d; the step screen needs at least %dx%d\n",
                   size.ws_col, size.ws_row, SCREEN_COLUMNS, SCREEN_ROWS);
      return 1;
    }
  }

  if (!g_settings.report.empty()) {
    std::string error;
    if (!report_open(g_settings.report, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --report: %s\n", printable_text(error).c_str());
      return 1;
    }
  }

  if (g_settings.sim_given) {
    std::string error;
    if (!sim_backend_start(g_settings.sim, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --sim: %s\n", printable_text(error).c_str());
      return 1;
    }
    // Records the model without its settings: "LM-310,KEY=VALUE" gives "LM-310". Without a comma,
    // find returns npos and substr takes everything.
    report_set_transport("simulated", g_settings.sim.substr(0, g_settings.sim.find(',')));
  } else if (g_settings.sg_given) {
    std::string error;
    if (!sg_backend_start(g_settings.sg, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --sg: %s\n", printable_text(error).c_str());
      return 1;
    }
    report_set_transport("pass-through", g_settings.sg);
  } else if (reaches_drive && port_bus_backend() == nullptr) {
    // Raw ports, as the tool has always talked to the drive. Without an interface the
    // tool's own command line shows its usage and no port is touched.
    g_settings.raw_interface = raw_port_peek_interface(*argc, *argv);
    if (g_settings.raw_interface >= 0) {
      report_set_transport("raw ports", "");
      port_bus_defer_start(start_raw_ports);
    }
  }

  // For deferred raw ports there is no backend to trace yet; start_raw_ports starts the trace once
  // they are up.
  if (port_bus_backend() != nullptr && !g_settings.trace.empty()) {
    std::string error;
    if (!trace_start(g_settings.trace, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --trace: %s\n", printable_text(error).c_str());
      return 1;
    }
  }

  // Nothing below refuses the run any more. Raw mode and the renderer come this late so that the
  // error returns above leave the terminal as they found it.
  install_signal_handlers();
  if (stdin_tty) keys_use_terminal();  // raw mode also under a key script: no echo
  if (g_settings.keys_given) {
    // Must follow keys_use_terminal, which makes the terminal the key source; the script takes
    // that role back while raw mode stays on. The text already passed in take_keys, so no error is
    // collected.
    keys_set_script(g_settings.keys, nullptr);
  } else if (!stdin_tty) {
    keys_use_stdin();
  }
  if (g_settings.time_limit_given)
    keys_set_time_limit(g_settings.time_limit);
  else if (g_settings.sim_given && !stdin_tty)
    keys_set_time_limit(3600);
  renderer_enable(stdout_tty);
  return FRONTEND_CONTINUE;
}

void frontend_print_options() {
  std::printf("\nFront-end options (before a lone \"--\"):\n");
  for (const OptionRow& row : kOptions) {
    std::string left = std::string("  --") + row.name;
    if (row.value_name) left += std::string("=") + row.value_name;
    // A left part longer than 29 characters is not cut; it pushes its help text out of the column.
    std::printf("%-29s %s\n", left.c_str(), row.help);
  }
  std::printf(
      "\nWithout --sim or --sg the drive is reached through the channel's I/O ports (root or\n"
      "CAP_SYS_RAWIO). A channel that a kernel driver holds is refused: with\n"
      "--allow-claimed-channel the driver and the tool drive the same task file at once, and\n"
      "a disk on that channel can be corrupted. Free the channel instead (see fwdl(1)).\n");
  std::fflush(stdout);
}

// Ends the run once; later calls hand back their code unchanged. Callers must exit with the
// returned value, because a stop signal turns 0 into 1 while other codes are kept. A dump or
// report that cannot be written gives a message but does not alter the code.
int frontend_finish(int exit_code) {
  if (g_finished) return exit_code;
  // A run that was told to stop has not completed, whatever its last pass did.
  const int stop_signal = keys_stop_signal();
  if (stop_signal != 0 && exit_code == 0) exit_code = 1;
  renderer_refresh(true);
  if (!g_settings.screen_dump.empty()) {
    std::string dump = screen_dump();
    FILE* file = std::fopen(g_settings.screen_dump.c_str(), "wb");
    bool ok = file != nullptr && std::fwrite(dump.data(), 1, dump.size(), file) == dump.size();
    // Buffered data may reach the disk only at fclose, so a full disk can show up here after a
    // successful fwrite.
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    if (!ok)
      std::fprintf(stderr, "atapi-fwdl: cannot write the screen dump \"%s\"\n",
                   printable_text(g_settings.screen_dump).c_str());
  }
  if (!g_settings.sim_report.empty() && g_settings.sim_given) {
    std::string summary = sim_backend_summary();
    FILE* file = std::fopen(g_settings.sim_report.c_str(), "wb");
    bool ok =
        file != nullptr && std::fwrite(summary.data(), 1, summary.size(), file) == summary.size();
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    if (!ok)
      std::fprintf(stderr, "atapi-fwdl: cannot write the simulated drive's report \"%s\"\n",
                   printable_text(g_settings.sim_report).c_str());
  }
  if (renderer_active())
    renderer_finish();
  else if (screen_active())
    print_plain_screen();
  // Comes before the backend stops, since that can wait on the drive; meanwhile the terminal is
  // already back in its normal mode.
  keys_restore_terminal();
  sg_backend_stop();  // waits for a command still running in the drive
  trace_stop();
  report_close();
  g_finished = true;
  // Pushes the screen text out before the lines on standard error, which keeps their order when
  // both go to the same place.
  std::fflush(stdout);
  if (stop_signal != 0) write_stop_line(stop_signal);
  write_notes();
  // A second run in the same process must not repeat these notes; frontend_start does not clear
  // them.
  g_notes_length = 0;
  return exit_code;
}
