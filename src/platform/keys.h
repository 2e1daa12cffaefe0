// Where keys come from: a terminal, a script (--keys) or standard input.
#pragma once

#include <string>

// Loads a key script in the --keys format (comma-separated: a character, ESC, ENTER, COMMA,
// SWAP, or KEY@SECONDS pressed at that program time). False with a message on a bad script.
// SWAP is read as Y after the swap hook has run: the operator put another drive in.
bool keys_set_script(const std::string& script, std::string* error);
// From this program time on every key test sees ESC (bounds a wait that never ends).
void keys_set_time_limit(double seconds);
// What SWAP does before it answers Y (the front end swaps the simulated drive); nullptr: none.
void keys_on_swap(void (*hook)());
// Back to the state at program start with an empty script (every read gets ESC), for tests.
void keys_reset();

// For the front end: the terminal and the signals.
// Raw keys from a terminal: standard input, or the controlling terminal when standard output
// is piped (the screen is drawn where the keys come from).
void keys_use_terminal(int fd = 0);
void keys_use_stdin();  // the bytes of standard input
// Ctrl-C: from now on every key test and read sees ESC. Async-signal-safe.
void keys_interrupt();
// The signal handler's part (SIGINT, SIGTERM, SIGHUP, SIGQUIT). Async-signal-safe. The first
// Ctrl-C is keys_interrupt; every other signal is a stop request, held while a StopHold is on.
// A Ctrl-C while a request is held has a note shown on row 22 by the next key test.
void keys_on_signal(int signal_number);
// The signal of the first stop request, 0 when none came.
int keys_stop_signal();
// SIGHUP came: no more keys from the terminal, no more drawing on it.
bool keys_terminal_gone();
// For tests: how the terminal is waited on, so that the gaps between bytes need no real
// time. The wait says whether a byte of fd can be read within timeout_ms (-1: no limit).
// nullptr puts poll(2) back.
using KeysTerminalWait = bool (*)(int fd, int timeout_ms);
void keys_set_terminal_wait(KeysTerminalWait wait);
// Puts the terminal back into the mode it had before keys_use_terminal. Async-signal-safe.
void keys_restore_terminal();
