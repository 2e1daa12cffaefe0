// Links between the pieces of the platform layer; not for the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- Code page 437 ----
// Unicode code point of the glyph of a byte (0x00 and 0x20 a blank).
uint32_t cp437_code_point(uint8_t byte);
// The glyph as UTF-8: bytes 32-126 as themselves, 0x00 as a space.
void cp437_append_utf8(std::string* out, uint8_t byte);

// ---- Screen model ----
// Changes with every change of a cell, the cursor or its shape (the renderer redraws then).
uint64_t screen_generation();
// Writes text into the cells from a position on, cut at the row's end; the cursor stays.
void screen_put_text(int column, int row, uint8_t attribute, const char* text);

// ---- Text for the terminal ----
// Text from a file, a drive or the command line as it may reach a terminal: every control
// byte (C0 but LF and TAB, DEL, C1 as a raw byte or as UTF-8) and every byte of an invalid
// UTF-8 sequence becomes '?'; valid printable UTF-8 stays as it is.
std::string printable_text(std::string_view text);
// write(2) that never waits: after SIGHUP the terminal may be gone or never drain.
void write_without_blocking(int fd, const char* bytes, size_t length);

// ---- Terminal renderer ----
// Whether the first mode set starts the renderer (the front end decides: stdout is a tty).
void renderer_enable(bool on);
bool renderer_active();
// Called at every mode set; starts the renderer the first time when it is enabled.
void renderer_on_mode_set();
// Draws the model when it changed, at most every ~15 ms of real time unless forced.
void renderer_refresh(bool force);
// Ends the renderer and leaves the final screen visible below the shell's lines.
void renderer_finish();
// Async-signal-safe: puts the terminal back (no final screen).
void renderer_emergency_restore();

// ---- Keys ----
void keys_use_terminal();  // raw keys from the terminal on standard input
void keys_use_stdin();     // the bytes of standard input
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

// ---- Port bus ----
// A backend whose start waits for the first port access or the first mode set, so that the
// firmware file's messages come first and the backend's refusal still comes before the
// screen. The start function attaches the backend, or ends the program with its message.
void port_bus_defer_start(void (*start)());
void port_bus_start_deferred();
// 16-bit accesses so far (a transfer is running while these move).
uint64_t port_bus_word_accesses();
// Puts standard input back into the mode it had before keys_use_terminal. Async-signal-safe.
void keys_restore_terminal();

// ---- Clock ----
// Whether time is virtual, as clock.cpp keeps it (clock_virtual_ns is in platform.h).
extern bool clock_virtual_on;
