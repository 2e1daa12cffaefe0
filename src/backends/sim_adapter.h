// The simulated drive as a port backend: --sim=MODEL[,KEY=VALUE...] and --sim-list.
#pragma once

#include <cstdio>
#include <string>

namespace sim {
class Drive;
}

// Builds the simulated drive from its description and attaches it to the port bus, with the
// clock made virtual (unless the key realtime is given). False with a message on a bad model,
// key or fault.
bool sim_backend_start(const std::string& description, std::string* error);
// The models and the faults, one per line.
void sim_backend_list(FILE* out);
// Lines about the simulated drive's state for the end of the run (flash writes, faults that
// fired), for tests; empty when no simulated drive runs.
std::string sim_backend_summary();

// For tests: the drive (null until the host has selected a position, or with fault absent),
// and detaching the simulation from the port bus.
sim::Drive* sim_backend_drive();
// The operator puts another drive of the model into the position (--keys=SWAP).
void sim_backend_swap();
void sim_backend_stop();
