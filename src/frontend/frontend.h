// The front end: options that begin with "--" belong to it, not to the tool's own command
// line. It sets up the terminal or batch console, the keys, the clock and the port backend.
#pragma once

// frontend_start's result for --help: the caller prints the tool's usage text, then
// frontend_print_options.
constexpr int FRONTEND_HELP = -2;
constexpr int FRONTEND_CONTINUE = -1;

// Takes the front-end options out of argc/argv (a lone "--" ends them and is taken out too),
// so that argv[1] is the interface and argv[2] the firmware file. Returns FRONTEND_CONTINUE
// to go on with the tool's command line, FRONTEND_HELP, or the exit code to end with at once
// (--version, --sim-list, an unknown or bad front-end option).
int frontend_start(int* argc, char*** argv);

// The front-end options with one line of explanation each, on standard output.
void frontend_print_options();

// Writes the screen dump and the final screen, restores the terminal, prints the notes kept
// for the end, and returns the exit code to end the process with.
int frontend_finish(int exit_code);
