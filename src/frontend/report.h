// The run record (--report=FILE): JSON lines, appended. A pass that goes on to change the drive
// writes a begin line (synced to the disk) before the first command that changes it, and every
// pass writes its end line when it ends, so a power cut or a kill loses at most the end of the
// pass that was running, and never leaves half a line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/report_sink.h"

// Opens the record for appending (created 0644 where it does not exist, never truncated).
// Call it before any drive command; false with a message when the file cannot be opened.
bool report_open(const std::string& path, std::string* error);
bool report_active();
// The transport the run uses, set by the front end with the backend: kind "simulated",
// "raw ports" or "pass-through", detail the model or device.
void report_set_transport(const std::string& kind, const std::string& detail);
// Append one line (one write) and, for a regular file, sync it to the disk. Do nothing (and
// return true) without an open record. On a failure, false with the system's error text
// ("No space left on device"); a line written only in part is cut off again.
// (report_write_begin and report_write_pass of platform/report_sink.h reach this writer while
// the record is open.)
// The lines those write, without the line break (time of now).
std::string report_begin_line(const PassReport& report);
std::string report_line(const PassReport& report);
void report_close();

// What every line of this program run carries: its run id (shared by its passes) and the
// command line as typed, front-end options included.
void report_set_run(const std::string& run_id, const std::string& command_line);
// A new run id: 16 hex digits.
std::string report_run_id();
// The words of argv joined by spaces, each word that a shell would split or expand quoted.
std::string report_command_line(int argc, char** argv);

// Text for JSON: valid UTF-8 as it is, otherwise each byte as the character of that code
// (Latin-1), so that any file name or drive identity gives a valid line.
std::string report_text(const std::string& bytes);
