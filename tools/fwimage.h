// fwimage's command line, callable from tests.
#pragma once

// The whole tool: "make", "info" or "--help". Returns the exit code (0, 1, or 2 for usage).
int fwimage_main(int argc, char** argv);
// "info [--json] FILE" (argv[1] is "info").
int fwimage_info_main(int argc, char** argv);
