// The front end's start: its options, the console it runs on, the keys, the clock and the
// backend, in this order, before the tool's own command line is read.
#include "frontend/frontend.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backends/backend.h"
#include "backends/backends.h"
#include "backends/trace_data.h"
#include "frontend/options.h"
#include "frontend/report.h"
#include "frontend/scan.h"
#include "frontend/signals.h"
#include "frontend/trace_file.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/recording.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "run/run.h"

#ifndef FWDL_VERSION
#define FWDL_VERSION "unknown"
#endif

namespace {

FrontendSettings g_settings;
// The controlling terminal, opened once when standard output is piped.
int g_terminal_fd = -1;

// The raw ports started at the first port access and refused the channel.
void deferred_start_failed(const std::string& error) {
  std::fprintf(stderr, "atapi-fwdl: %s\n", printable_text(error).c_str());
  std::exit(frontend_finish(1));
}

// Which backend the options choose. Without --sim or --sg the tool drives the channel's ports
// itself, as it always has; without an interface its own command line shows the usage and
// no port is touched. A backend attached already (a test's) stays.
BackendChoice backend_choice(int argc, char** argv) {
  BackendChoice choice;
  if (g_settings.sim_given) {
    choice.kind = BackendKind::kSimulated;
    choice.sim = g_settings.sim;
  } else if (g_settings.sg_given) {
    choice.kind = BackendKind::kPassThrough;
    choice.sg_device = g_settings.sg;
  } else if (port_bus_backend() == nullptr && interface_named(argc, argv) >= 0) {
    choice.kind = BackendKind::kRawPorts;
    choice.raw_interface = interface_named(argc, argv);
    choice.allow_claimed = g_settings.allow_claimed;
  }
  return choice;
}

}  // namespace

const FrontendSettings& frontend_settings() { return g_settings; }

int frontend_start(int* argc, char*** argv) {
  set_run_finished(false);
  keys_reset();
  const std::string command_line = report_command_line(*argc, *argv);
  const int taken = take_frontend_options(argc, argv, &g_settings);
  if (taken >= 0) return taken;

  if (g_settings.help) return FRONTEND_HELP;
  if (g_settings.version) {
    // The step screen and the usage text keep the version the tool has always shown.
    std::printf("atapi-fwdl %s\nstep screen: Ver 4.00 (named form xdl: Ver 01)\n", FWDL_VERSION);
    return 0;
  }
  if (g_settings.sim_list) {
    backends_list_simulated(stdout);
    return 0;
  }

  if (g_settings.json && !g_settings.scan) {
    std::fprintf(stderr, "atapi-fwdl: --json goes with --scan\n");
    return 1;
  }
  if (g_settings.scan) {
    if (*argc > 2) {
      std::fprintf(stderr, "atapi-fwdl: --scan takes at most one FILE: fwdl --scan [FILE]\n");
      return 1;
    }
    // A scan is no pass: a record or a trace asked for would silently stay empty.
    if (!g_settings.report.empty() || !g_settings.trace.empty()) {
      std::fprintf(stderr, "atapi-fwdl: --scan writes no run record and no trace\n");
      return 1;
    }
    ScanRequest request;
    request.program = (*argv)[0] != nullptr ? (*argv)[0] : "fwdl";
    if (*argc == 2) request.file = (*argv)[1];
    request.json = g_settings.json;
    if (g_settings.sim_given) request.sim = g_settings.sim;
    if (g_settings.sg_given) request.sg = g_settings.sg;
    request.allow_claimed = g_settings.allow_claimed;
    install_signal_handlers();
    return scan_main(request);
  }

  if (!g_settings.sim_report.empty() && !g_settings.sim_given) {
    std::fprintf(stderr, "atapi-fwdl: --sim-report needs --sim=MODEL\n");
    return 1;
  }

  if (g_settings.trace_data && g_settings.trace.empty()) {
    std::fprintf(stderr, "atapi-fwdl: --trace-data needs --trace=FILE\n");
    return 1;
  }

  if (g_settings.start_time_of_day >= 0)
    clock_set_start_time_of_day(static_cast<uint32_t>(g_settings.start_time_of_day));
  const bool stdin_tty = isatty(STDIN_FILENO) == 1;
  const bool stdout_tty = isatty(STDOUT_FILENO) == 1;
  const bool reaches_drive = *argc >= 3;
  // Where the screen is drawn: standard output, or, when that is piped (fwdl ... | tee log)
  // and the keys come from a terminal, the controlling terminal, so that no prompt waits
  // unseen. Standard output then still gets the final screen as lines.
  int screen_fd = stdout_tty ? STDOUT_FILENO : -1;
  if (!stdout_tty && stdin_tty && reaches_drive) {
    if (g_terminal_fd < 0) g_terminal_fd = renderer_open_controlling_terminal();
    screen_fd = g_terminal_fd;
  }

  int columns = 0, rows = 0;
  if (screen_fd >= 0 && reaches_drive && renderer_terminal_size(screen_fd, &columns, &rows) &&
      (columns < RENDERER_MIN_COLUMNS || rows < RENDERER_MIN_ROWS)) {
    std::fprintf(stderr,
                 "atapi-fwdl: the terminal is %dx%d; the step screen needs at least %dx%d (%d "
                 "columns, %d rows): make the window larger or the font smaller, then start "
                 "again\n",
                 columns, rows, RENDERER_MIN_COLUMNS, RENDERER_MIN_ROWS, RENDERER_MIN_COLUMNS,
                 RENDERER_MIN_ROWS);
    return 1;
  }

  if (!g_settings.record.empty()) {
    std::string error;
    if (!recording_start(g_settings.record, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --record: %s\n", printable_text(error).c_str());
      return 1;
    }
  }

  if (!g_settings.report.empty()) {
    std::string error;
    if (!report_open(g_settings.report, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --report: %s\n", printable_text(error).c_str());
      return 1;
    }
    report_set_run(report_run_id(), command_line);
  }
  RunMode.check_only = g_settings.check ? 1 : 0;
  // The operator's SWAP in a key script puts another simulated drive in.
  keys_on_swap(g_settings.sim_given ? backends_swap_simulated : nullptr);

  const BackendChoice choice = backend_choice(*argc, *argv);
  {
    std::string error;
    if (!backends_start(choice, deferred_start_failed, &error)) {
      std::fprintf(stderr, "atapi-fwdl: %s\n", printable_text(error).c_str());
      return 1;
    }
  }
  if (choice.kind != BackendKind::kNone)
    report_set_transport(backend_kind_text(choice.kind), backend_detail_text(choice));
  if ((choice.kind != BackendKind::kNone || port_bus_backend() != nullptr) &&
      !g_settings.trace.empty()) {
    std::string error;
    trace_data_enable(g_settings.trace_data);
    if (!trace_file_start(g_settings.trace, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --trace: %s\n", printable_text(error).c_str());
      return 1;
    }
  }

  install_signal_handlers();
  // Raw mode also under a key script: no echo.
  if (stdin_tty) keys_use_terminal(screen_fd >= 0 && !stdout_tty ? screen_fd : STDIN_FILENO);
  if (g_settings.keys_given) {
    keys_set_script(g_settings.keys, nullptr);
  } else if (!stdin_tty) {
    keys_use_stdin();
  }
  if (g_settings.time_limit_given)
    keys_set_time_limit(g_settings.time_limit);
  else if (g_settings.sim_given && !stdin_tty)
    keys_set_time_limit(3600);
  renderer_enable(screen_fd >= 0, screen_fd >= 0 ? screen_fd : STDOUT_FILENO);
  return FRONTEND_CONTINUE;
}

void frontend_print_options() { print_frontend_options(); }
