// The run record of a pass (--report=FILE) and the advice left after it: what the run
// sequence and the steps tell at the pass's milestones and at their failure points. The
// record's lines are written only with a record; the drive's state and the advice are kept
// in every run, for the notes at its end.
#pragma once

#include <cstdint>

// Result texts of record_pass_end.
constexpr const char* RECORD_OK = "OK";
constexpr const char* RECORD_NG = "NG";
constexpr const char* RECORD_DECLINED = "declined";
constexpr const char* RECORD_NOTHING_TO_DO = "nothing to do";
constexpr const char* RECORD_SKIPPED = "skipped";  // -L -S: the drive just updated, again
constexpr const char* RECORD_FITS = "fits";        // --check: the file fits the drive

// The label of the restart's row in the record (the row keeps the last numbered step's).
constexpr const char* RECORD_STEP_RESTART = "Restart and Device ID";

// Why a pass ended NG: short fixed texts.
constexpr const char* REASON_INTERRUPTED = "interrupted";       // ESC, Ctrl-C, a signal, time limit
constexpr const char* REASON_DRIVE_ERROR = "drive error";       // with the drive's sense
constexpr const char* REASON_REFUSED = "refused by the drive";  // an error without sense
constexpr const char* REASON_NO_ANSWER = "no answer";
constexpr const char* REASON_NOT_PRESENT = "not present";
constexpr const char* REASON_NOT_SUPPORTED = "not supported";
constexpr const char* REASON_WRONG_FIRMWARE = "not for this drive";  // file and drive differ
constexpr const char* REASON_NO_DOWNLOAD_MODE = "no download mode";
constexpr const char* REASON_FILE = "file";      // the firmware file could not be read again
constexpr const char* REASON_LENGTH = "length";  // data or total length error
constexpr const char* REASON_MISMATCH = "mismatch";
constexpr const char* REASON_WRITE_COUNT = "write count";
constexpr const char* REASON_IDENTITY = "identity";  // -I: not the expected identity
constexpr const char* REASON_STILL_IN_LOADER = "still in loader";
constexpr const char* REASON_RECORD = "record";  // the begin line could not be written
constexpr const char* REASON_DECLINED = "declined";
constexpr const char* REASON_SAME_DRIVE = "the drive just updated";  // skipped under -L -S

// The drive's state when the pass ends.
constexpr const char* DRIVE_UNCHANGED = "unchanged";  // it runs the firmware it came with
constexpr const char* DRIVE_LOADER = "loader";        // left in its loader (download mode)
constexpr const char* DRIVE_WRITING = "writing";      // its flash write was broken off
constexpr const char* DRIVE_UPDATED = "updated";      // written, checked and restarted

// After the preparation, before the first pass.
void record_run_start();
// At the start of every pass, with the firmware file's name as typed.
void record_pass_begin(const char* file_name);
// The label a step row shows ("5. Write Rom Code"), told by the run sequence before the step
// runs; the last one told is the step that runs.
void record_step(uint16_t row, const char* label);
// Right after step 2 has read the drive's identity and serial number (whatever its result).
void record_identity_before();
// The drive step 2 found looks like the one the last updated pass of this run left: the
// same serial number, or, where neither gave one, the same identity as after its restart.
// (Its flash write count cannot tell: it is read only in the loader, after the confirmation.)
bool record_same_as_last_updated();
// Before the first command that changes the drive: writes the begin line. 0, or 255 when it
// cannot be written (record_error_text says why).
int record_begin_line();
// "NG: The run record cannot be written (...).", for the screen (at most 72 characters).
const char* record_error_text();
// Right after check_write_count has read the drive's flash write count.
void record_write_count();
// Right after a step has requested the drive's sense data (whatever the request's result).
void record_sense();
// A step's failure: the row that shows it and one of the reasons above. The first one told
// in a pass stands, so an inner failure point keeps its reason over its caller's.
void record_failure(uint16_t row, const char* reason);
// A command failed: the reason by what ended it (ESC, the drive's error, the protocol).
const char* command_failure_reason();
void record_command_failure(uint16_t row);
void record_drive_state(const char* state);
// When the pass ends: one of the result texts above. Writes the end line and keeps the
// pass's advice for the end of the run.
void record_pass_end(const char* result);
// At the end of the run: the advice of every pass that left one and, after several passes,
// the tally of their results with each pass's drive, on standard error after the terminal
// is restored. Non-zero when a line of the record could not be written.
int record_run_end();
