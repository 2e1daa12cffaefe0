// The run record (--report=FILE): JSON lines, appended. A pass that goes on to change the drive
// writes a begin line (synced to the disk) before the first command that changes it, and every
// pass writes its end line when it ends, so a power cut or a kill loses at most the end of the
// pass that was running, and never leaves half a line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// What one pass did. The run control fills it during the pass; fields left at their initial
// values are written as null.
struct PassReport {
  std::string interface;        // as given on the command line: "2", "-sm", ...
  int pass = 1;                 // the pass's number in this run (1, 2, ...)
  std::string identity_before;  // the drive's identity read in step 2
  std::string identity_after;   // the identity read after the restart
  std::string firmware_path;    // as given on the command line
  int64_t firmware_size = -1;   // the file's size as read, -1: not known
  std::string firmware_sha256;  // of the file's bytes as read, empty: not known
  int header_row = -1;          // 1-17, 0: no known download header, -1: not read
  std::string header;           // the header characters as in the file
  int hex_id = -1;              // the firmware's model code, -1: not known
  std::string checksum;         // "OK", "NG", "skipped"
  std::string options;          // the option letters in force, e.g. "-S -T3"
  long write_count = -1;        // the flash write count read, -1: not read
  std::string result;           // "OK", "NG", "declined", "nothing to do"
  std::string failed_step;      // the step whose row shows the failure, e.g. "5. Write Rom Code"
  std::string reason;           // a short fixed text: "interrupted", "drive error", ...
  std::string drive_state;      // "unchanged", "loader", "writing", "updated"
  std::string advice;           // what to do next, lines separated by "\n"
  bool sense_read = false;      // a REQUEST SENSE answered in the failing step
  uint8_t sense_key = 0;
  uint8_t sense_asc = 0;
  uint8_t sense_ascq = 0;
};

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
bool report_write_begin(const PassReport& report, std::string* error);
bool report_write_pass(const PassReport& report, std::string* error = nullptr);
// The lines those write, without the line break (time of now).
std::string report_begin_line(const PassReport& report);
std::string report_line(const PassReport& report);
void report_close();

// Text for JSON: valid UTF-8 as it is, otherwise each byte as the character of that code
// (Latin-1), so that any file name or drive identity gives a valid line.
std::string report_text(const std::string& bytes);
