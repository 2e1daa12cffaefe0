// Text from outside (a file, a drive, the command line) made safe for a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from a file, a drive or the command line as it may reach a terminal: every control
// byte (C0 but LF and TAB, DEL, C1 as a raw byte or as UTF-8) and every byte of an invalid
// UTF-8 sequence becomes '?'; valid printable UTF-8 stays as it is.
std::string printable_text(std::string_view text);
// write(2) until all is written or the file refuses more; EINTR is retried.
// Async-signal-safe.
void write_fully(int fd, const char* bytes, size_t length);
// write(2) that never waits: after SIGHUP the terminal may be gone or never drain.
void write_without_blocking(int fd, const char* bytes, size_t length);
