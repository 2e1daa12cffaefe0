// Starting and stopping the backends.
#include "backends/backends.h"

#include "backends/backend.h"
#include "backends/raw_ports.h"
#include "backends/sg_adapter.h"
#include "backends/sim_adapter.h"
#include "backends/trace.h"
#include "platform/port_bus.h"

namespace {

BackendChoice g_deferred;
void (*g_on_deferred_failure)(const std::string&) = nullptr;
FILE* g_trace_out = nullptr;
bool g_waiting_for_start = false;

// Deferred until the firmware file has been checked: its messages come first, and a refusal
// here still comes before the screen and before any port is touched.
void start_raw_ports() {
  g_waiting_for_start = false;
  std::string error;
  if (!raw_port_backend_start(g_deferred.raw_interface, g_deferred.allow_claimed, &error)) {
    if (g_on_deferred_failure) g_on_deferred_failure(error);
    return;
  }
  if (g_trace_out) trace_wrap(g_trace_out);
}

}  // namespace

bool backends_start(const BackendChoice& choice, void (*on_deferred_failure)(const std::string&),
                    std::string* error) {
  switch (choice.kind) {
    case BackendKind::kSimulated:
      if (!sim_backend_start(choice.sim, error)) {
        *error = "--sim: " + *error;
        return false;
      }
      return true;
    case BackendKind::kPassThrough:
      if (!sg_backend_start(choice.sg_device, error)) {
        *error = "--sg: " + *error;
        return false;
      }
      return true;
    case BackendKind::kRawPorts:
      g_deferred = choice;
      g_on_deferred_failure = on_deferred_failure;
      g_waiting_for_start = true;
      port_bus_defer_start(start_raw_ports);
      return true;
    case BackendKind::kNone:
      break;
  }
  return true;
}

void backends_trace(FILE* out) {
  g_trace_out = out;
  if (!g_waiting_for_start) trace_wrap(out);
}

int backends_untrace() {
  g_trace_out = nullptr;
  return trace_unwrap();
}

void backends_stop() {
  // The trace outlives the backend: it must not ask a backend that is gone for its lines.
  trace_release_inner();
  sg_backend_stop();
}

const char* backend_kind_text(BackendKind kind) {
  switch (kind) {
    case BackendKind::kSimulated:
      return "simulated";
    case BackendKind::kPassThrough:
      return "pass-through";
    case BackendKind::kRawPorts:
      return "raw ports";
    case BackendKind::kNone:
      break;
  }
  return "unknown";
}

std::string backend_detail_text(const BackendChoice& choice) {
  switch (choice.kind) {
    case BackendKind::kSimulated:
      return choice.sim.substr(0, choice.sim.find(','));
    case BackendKind::kPassThrough:
      return choice.sg_device;
    default:
      return "";
  }
}

void backends_list_simulated(FILE* out) { sim_backend_list(out); }

std::string backends_simulated_summary() { return sim_backend_summary(); }
void backends_swap_simulated() { sim_backend_swap(); }
