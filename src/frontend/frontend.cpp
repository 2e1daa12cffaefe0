// The front end's start: its options, the console it runs on, the keys, the clock and the
// backend, in this order, before the tool's own command line is read.
#include "frontend/frontend.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backends/backend.h"
#include "backends/backends.h"
#include "frontend/options.h"
#include "frontend/report.h"
#include "frontend/signals.h"
#include "frontend/trace_file.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "run/run.h"

#ifndef FWDL_VERSION
#define FWDL_VERSION "unknown"
#endif

namespace {

FrontendSettings g_settings;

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
    std::printf("atapi-fwdl %s\n", FWDL_VERSION);
    return 0;
  }
  if (g_settings.sim_list) {
    backends_list_simulated(stdout);
    return 0;
  }

  if (!g_settings.sim_report.empty() && !g_settings.sim_given) {
    std::fprintf(stderr, "atapi-fwdl: --sim-report needs --sim=MODEL\n");
    return 1;
  }

  if (g_settings.start_time_of_day >= 0)
    clock_set_start_time_of_day(static_cast<uint32_t>(g_settings.start_time_of_day));
  const bool stdin_tty = isatty(STDIN_FILENO) == 1;
  const bool stdout_tty = isatty(STDOUT_FILENO) == 1;
  const bool reaches_drive = *argc >= 3;

  if (stdout_tty && reaches_drive) {
    struct winsize size;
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
    if (!trace_file_start(g_settings.trace, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --trace: %s\n", printable_text(error).c_str());
      return 1;
    }
  }

  install_signal_handlers();
  if (stdin_tty) keys_use_terminal();  // raw mode also under a key script: no echo
  if (g_settings.keys_given) {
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

void frontend_print_options() { print_frontend_options(); }
