// The run record (--report=FILE): one JSON object per line for every pass, appended and
// flushed to the disk when the pass ends, so that a power cut loses at most the pass that was
// running.
#pragma once

#include <cstdint>
#include <string>

// What one pass did. The run sequence fills it at the end of each pass; fields left at their
// initial values are written as null (numbers) or left out of the verdict (strings).
struct PassReport {
  std::string interface;        // as given on the command line: "2", "-sm", ...
  int pass = 1;                 // the pass's number in this run (1, 2, ...)
  std::string identity_before;  // the drive's identity read in step 2
  std::string identity_after;   // the identity read after the restart
  std::string firmware_path;    // as given on the command line
  int64_t firmware_size = -1;   // -1: measured by the writer from firmware_path
  std::string firmware_sha256;  // empty: computed by the writer from firmware_path
  int header_row = -1;          // 1-17, 0: no known download header, -1: not read
  std::string header;           // the header characters as in the file
  int hex_id = -1;              // the firmware's model code, -1: not known
  std::string checksum;         // "OK", "NG", "skipped"
  std::string options;          // the option letters in force, e.g. "-S -T3"
  long write_count = -1;        // the flash write count read, -1: not read
  std::string result;           // "OK", "NG", "declined", "nothing to do"
  std::string failed_step;      // the step that ended the pass NG, e.g. "4. Send  Rom Code"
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
// Appends one line and syncs it to the disk. Does nothing (and returns true) without an open
// record. On a write error a note is kept for the end of the run and false returned.
bool report_write_pass(const PassReport& report);
// The line report_write_pass writes for report, without its line break (time of now).
std::string report_line(const PassReport& report);
void report_close();

// SHA-256 of a file's contents as 64 lower-case hex digits, and its size.
bool report_sha256_file(const std::string& path, std::string* hex, uint64_t* size,
                        std::string* error);
// Text for JSON: valid UTF-8 as it is, otherwise each byte as the character of that code
// (Latin-1), so that any file name or drive identity gives a valid line.
std::string report_text(const std::string& bytes);
