// The IDE channel's own ports on x86 Linux (the default backend): ioperm for exactly the
// eight command-block ports and the control port of the chosen interface.
#pragma once

#include <string>

// What the backend asks of the system; replaceable for tests.
struct RawPortSystem {
  // ioperm(2): 0, or -1 with errno.
  int (*ioperm)(unsigned long from, unsigned long count, int turn_on);
  // The text of /proc/ioports; false when it cannot be read.
  bool (*read_ioports)(std::string* text);
};
const RawPortSystem& raw_port_linux_system();

// Checks that no kernel driver holds the channel (unless allow_claimed), obtains the ports
// and attaches the backend to the port bus. False with a message for standard error when the
// process lacks the privilege, the channel is claimed, or this is not x86 Linux.
bool raw_port_backend_start(int interface, bool allow_claimed, std::string* error);
bool raw_port_backend_start_with(int interface, bool allow_claimed, const RawPortSystem& system,
                                 std::string* error);
// Detaches the backend and gives the ports back.
void raw_port_backend_stop();
