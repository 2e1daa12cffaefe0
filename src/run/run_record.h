// The run record of a pass (--report=FILE): what the run sequence tells at the
// pass's milestones, written as one line when the pass ends. Without a record
// nothing is kept.
#pragma once

// Result texts of record_pass_end.
constexpr const char* RECORD_OK = "OK";
constexpr const char* RECORD_NG = "NG";
constexpr const char* RECORD_DECLINED = "declined";
constexpr const char* RECORD_NOTHING_TO_DO = "nothing to do";

// At the start of every pass, with the firmware file's name as typed.
void record_pass_begin(const char* file_name);
// Right after step 2 has read the drive's identity (whatever its result).
void record_identity_before();
// Right after check_write_count has read the drive's flash write count.
void record_write_count();
// Right after a step has requested the drive's sense data (whatever the
// request's result).
void record_sense();
// When the pass ends: one of the result texts above, and for NG the failing
// step's label as on the screen ("4. Send  Rom Code"), else nullptr. Writes the
// line; the identity after the update is taken from the last INQUIRY when the
// pass completed.
void record_pass_end(const char* result, const char* failed_step);
