// fwimage's command line, callable from tests.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <string>

// The whole tool: "make", "info", "models", "--help" or "--version". Returns the exit code
// (0, 1, or 2 for usage).
int fwimage_main(int argc, char** argv);
// "info [--json] FILE..." (argv[1] is "info").
int fwimage_info_main(int argc, char** argv);

// ---- Shared by the commands -------------------------------------------------------------

constexpr int FWIMAGE_EXIT_USAGE = 2;

// The usage text of every command.
void fwimage_print_help(FILE* to);

// "fwimage: MESSAGE" and the pointer to --help on standard error; returns the usage code.
int fwimage_usage_error(const std::string& message);
// A file name or argument as it may go to a terminal: printable ASCII and UTF-8 text stay,
// every other byte (controls, escape sequences, broken UTF-8) is shown as \xNN.
std::string fwimage_shown(const char* text);
// The one-line message for getopt_long's '?' or ':' (optstring starts with ':'), from the
// state getopt_long left; argv and longopts are the ones it was given.
std::string fwimage_option_error(int result, char** argv, const option* longopts);
