// The signals a run takes: Ctrl-C, SIGTERM, SIGHUP and SIGQUIT end it through its own path,
// never from a handler; and what puts the terminal back if the program leaves another way.
#pragma once

#include <cstddef>

void install_signal_handlers();
// The line that says why the run stopped (SIGINT, SIGTERM, ...), on standard error.
void write_stop_line(int signal_number);
// Once the end of the run has put the terminal back, the exit hook leaves it alone.
void set_run_finished(bool finished);
bool run_finished();
// write(2) of all bytes, without blocking once the terminal is gone (SIGHUP).
void write_all(int fd, const char* bytes, size_t length);
