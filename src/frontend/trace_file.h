// The trace file of --trace=FILE: opened with its header lines before the first command,
// closed at the end of the run with a note when it could not be written.
#pragma once

#include <string>

// Opens FILE for appending (created 0644) and puts the trace around the backend. False with a
// message when it cannot be opened.
bool trace_file_start(const std::string& path, std::string* error);
// Ends the trace and closes the file. Safe to call when no trace runs; also run at exit.
void trace_file_stop();
