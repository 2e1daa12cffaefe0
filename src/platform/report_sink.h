// The run record as the core sees it: what a pass did, handed line by line to the writer the
// front end attached for --report=FILE. Without a writer the lines go nowhere.
#pragma once

#include <cstdint>
#include <string>

// What one pass did. The run control fills it during the pass; fields left at their initial
// values are written as null.
struct PassReport {
  std::string interface;        // as given on the command line: "2", "-sm", ...
  int pass = 1;                 // the pass's number in this run (1, 2, ...)
  std::string started;          // UTC, ISO 8601, when the pass began
  int64_t duration_ms = -1;     // program time the pass took, -1: not ended
  std::string identity_before;  // the drive's identity read in step 2
  std::string serial;           // the drive's serial number, empty: it gave none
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
  bool check = false;           // --check: steps 1 and 2 only, the drive never changed
  std::string result;           // "OK", "NG", "declined", "nothing to do", "skipped", "fits"
  std::string failed_step;      // the step whose row shows the failure, e.g. "5. Write Rom Code"
  std::string reason;           // a short fixed text: "interrupted", "drive error", ...
  std::string drive_state;      // "unchanged", "loader", "writing", "updated"
  std::string advice;           // what to do next, lines separated by "\n"
  bool sense_read = false;      // a REQUEST SENSE answered in the failing step
  uint8_t sense_key = 0;
  uint8_t sense_asc = 0;
  uint8_t sense_ascq = 0;
};

// The writer: appends one line (one write) and, for a regular file, syncs it to the disk.
// False with the system's error text ("No space left on device"); a line written only in
// part is cut off again.
struct ReportWriter {
  bool (*begin)(const PassReport& report, std::string* error);
  bool (*end)(const PassReport& report, std::string* error);
};
// The writer from now on (not owned); nullptr: none.
void report_attach_writer(const ReportWriter* writer);

// A pass's begin line (before the first command that changes the drive) and its end line.
// True without a writer.
bool report_write_begin(const PassReport& report, std::string* error);
bool report_write_pass(const PassReport& report, std::string* error = nullptr);
