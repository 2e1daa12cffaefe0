// The backends a run can use, and the one place that starts and stops them: the simulated
// drive (--sim), the SCSI pass-through (--sg) and, by default, the channel's raw ports.
#pragma once

#include <cstdio>
#include <string>

enum class BackendKind { kNone, kSimulated, kPassThrough, kRawPorts };

struct BackendChoice {
  BackendKind kind = BackendKind::kNone;
  std::string sim;         // kSimulated: MODEL[,KEY=VALUE...]
  std::string sg_device;   // kPassThrough: /dev/sgN, /dev/srN
  int raw_interface = -1;  // kRawPorts: the interface 0-3 the command line names
  bool allow_claimed = false;
};

// Starts the chosen backend and attaches it to the port bus: the simulated drive and the
// pass-through at once (false with "--sim: ..." or "--sg: ..." in *error), the raw ports at
// the first port access, after the firmware file's checks; a refusal then goes to
// on_deferred_failure, which ends the program.
bool backends_start(const BackendChoice& choice, void (*on_deferred_failure)(const std::string&),
                    std::string* error);
// The trace (--trace) around the backend, now or when the deferred backend starts; out stays
// the caller's.
void backends_trace(FILE* out);
// Ends the trace around the backend (its last line written) and returns the first write
// error it met (errno), 0 when none.
int backends_untrace();
// Waits for a pass-through command still running, saying so on standard error.
void backends_stop();
// The run record's words for the transport: "simulated", "pass-through", "raw ports", and the
// detail (the model or the device).
const char* backend_kind_text(BackendKind kind);
std::string backend_detail_text(const BackendChoice& choice);

// The simulated drive's models and faults (--sim-list), and its state for --sim-report.
void backends_list_simulated(FILE* out);
std::string backends_simulated_summary();
// Another simulated drive of the model in the position (the key script's SWAP).
void backends_swap_simulated();
