// Fills the run record of a pass from the run's records, and keeps the advice of every pass
// that left its drive in need of another run.
#include "run/run_record.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "platform/platform.h"
#include "platform/report_sink.h"
#include "platform/text.h"
#include "run/run.h"

namespace {

constexpr uint16_t SCREEN_ROW_COUNT = 25;

struct PassTrack {
  PassReport report;
  const char* labels[SCREEN_ROW_COUNT] = {};
  const char* step = nullptr;  // the step running
  uint16_t failure_row = 0;
  const char* reason = nullptr;
  const char* drive_state = DRIVE_UNCHANGED;
  uint64_t started_ms = 0;
};

// What the tally tells of a pass: its result and its drive.
struct PassSummary {
  int pass;
  std::string result;
  std::string drive;  // "serial X", the identity in quotes, or empty: no drive found
};

// The drive the last updated pass left, for telling the next one from it.
struct UpdatedDrive {
  bool any = false;
  std::string serial;  // empty: it gave none
  std::string identity;
};

PassTrack g_pass;
// The texts above are compared by their characters: a constant's address may differ between
// translation units.
bool same(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

int g_passes = 0;
bool g_line_failed = false;
bool g_begin_failure_noted = false;
char g_error_text[73] = "";
// The firmware file's size and hash as read (from the image buffer once loading keeps them).
std::vector<std::pair<int, std::string>> g_advice;
std::vector<PassSummary> g_summaries;
UpdatedDrive g_last_updated;

// A fixed-size text record up to its zero byte, never past its end.
std::string bounded_text(const char* text, size_t size) {
  size_t length = 0;
  while (length < size && text[length] != '\0') ++length;
  return std::string(text, length);
}

// The interface word as the user typed it: a digit or the named form.
std::string interface_text() {
  static const char* const kNamed[4] = {"-pm", "-ps", "-sm", "-ss"};
  unsigned position = RunOptions.interface & 3;
  return RunOptions.named_form ? kNamed[position] : std::to_string(position);
}

// Options separated by one space.
void add(std::string& text, const std::string& option) {
  if (!text.empty()) text += ' ';
  text += option;
}

// The tool options in force, in the order of the usage.
std::string options_text() {
  std::string text;
  if (RunOptions.split_send) add(text, "-B");
  if (RunOptions.write_count_check) add(text, "-C" + std::to_string(RunOptions.write_count_max));
  if (RunOptions.detail_display) add(text, "-D");
  if (RunOptions.emergency) add(text, "-E");
  if (RunOptions.inquiry_check)
    add(text, "-I" + bounded_text(RunOptions.inquiry_file, sizeof RunOptions.inquiry_file));
  if (RunOptions.other_drive_prompt) add(text, "-L");
  if (RunOptions.no_checksum) add(text, "-N");
  if (RunOptions.soft_id_option) {
    std::string option = "-P";
    if (RunOptions.soft_id_letter) option += static_cast<char>(RunOptions.soft_id_letter);
    add(text, option);
  }
  if (RunOptions.skip_confirm) add(text, "-S");
  if (RunOptions.test_mode) add(text, "-T" + std::to_string(RunOptions.test_runs));
  if (RunOptions.write_method) add(text, "-W" + std::to_string(RunOptions.write_method));
  return text;
}

// The download-header row the file carries, 1-17; 0 for none.
int header_row() {
  for (int row = 0; row < 17; ++row)
    if (std::memcmp(ImageInfo.header, DownloadHeaderTable[row], 24) == 0) return row + 1;
  return 0;
}

// What both lines carry from the run's records.
void fill_run_fields(PassReport& report) {
  report.interface = interface_text();
  // The bytes the pass checked and sent, as read once: a file replaced since does not count.
  if (ImageBuffer.file_sha256[0] != '\0') {
    report.firmware_size = ImageBuffer.file_size;
    report.firmware_sha256 = bounded_text(ImageBuffer.file_sha256, 64);
  }
  report.header_row = header_row();
  report.header = bounded_text(reinterpret_cast<const char*>(ImageInfo.header), 24);
  report.hex_id = ImageInfo.hex_id;
  report.checksum = RunOptions.no_checksum ? "skipped" : "OK";
  report.options = options_text();
}

// What to do next, in lines that leave room for a "Pass 65535: " before the first and fit
// an 80-column terminal.
std::string advice_for(const char* state, const char* reason, const char* step) {
  if (same(state, DRIVE_WRITING)) return FLASH_INTERRUPTED_NOTE;
  if (!same(state, DRIVE_LOADER)) return "";
  const std::string again = "Running the tool again with the same image will finish the update.";
  if (same(reason, REASON_WRITE_COUNT)) {
    char count[96];
    std::snprintf(count, sizeof count, "Its flash write count is %u and the limit of -C is %u:\n",
                  static_cast<unsigned>(write_count),
                  static_cast<unsigned>(RunOptions.write_count_max));
    return std::string("The drive is left in its loader (download mode).\n") + count +
           "running the tool again with the same image and a higher -C<n>, or\n"
           "without -C, will finish the update, at the cost of one more flash write.";
  }
  const bool restart = same(step, RECORD_STEP_RESTART);
  if (restart && same(reason, REASON_NO_ANSWER))
    return "No answer after the restart: the drive may still run its loader.\n" + again;
  if (restart && same(reason, REASON_STILL_IN_LOADER))
    return "The drive still runs its loader (download mode) after the restart.\n" + again;
  // Its loader did not take this file: the same image would fail the same way.
  if (same(reason, REASON_WRONG_FIRMWARE) || same(reason, REASON_NOT_SUPPORTED)) {
    return "The drive is left in its loader (download mode).\n"
           "Running the tool again with a firmware file for it will finish the update.";
  }
  return "The drive is left in its loader (download mode).\n" + again;
}

}  // namespace

// Opens the run: no pass yet, no line failed, no advice kept.
void record_run_start() {
  g_passes = 0;
  g_line_failed = false;
  g_begin_failure_noted = false;
  g_advice.clear();
  g_summaries.clear();
  g_last_updated = UpdatedDrive{};
}

// A new pass forgets the last one's steps, failure and drive state.
void record_pass_begin(const char* file_name) {
  g_pass = PassTrack{};
  g_pass.report.pass = ++g_passes;
  g_pass.report.firmware_path = file_name ? file_name : "";
  g_pass.report.check = RunMode.check_only != 0;
  char started[21];
  utc_time_text(started);
  g_pass.report.started = started;
  g_pass.started_ms = program_time_ms();
}

// The label is kept per row, so a failure shown on a row names its step.
void record_step(uint16_t row, const char* label) {
  if (row < SCREEN_ROW_COUNT) g_pass.labels[row] = label;
  g_pass.step = label;
}

// The identity as step 2 read it, before anything changed the drive.
void record_identity_before() {
  g_pass.report.identity_before =
      bounded_text(DriveIdentity.identity_text, sizeof DriveIdentity.identity_text);
  g_pass.report.serial =
      DriveSerial.known ? bounded_text(DriveSerial.text, sizeof DriveSerial.text) : "";
}

bool record_same_as_last_updated() {
  if (!g_last_updated.any) return false;
  const std::string& serial = g_pass.report.serial;
  if (!serial.empty() || !g_last_updated.serial.empty()) return serial == g_last_updated.serial;
  return !g_pass.report.identity_before.empty() &&
         g_pass.report.identity_before == g_last_updated.identity;
}

// Written before the first command that changes the drive: on 255 the pass stops.
int record_begin_line() {
  fill_run_fields(g_pass.report);
  std::string error;
  if (report_write_begin(g_pass.report, &error)) return 0;
  g_line_failed = true;
  std::snprintf(g_error_text, sizeof g_error_text, "NG: The run record cannot be written (%s).",
                error.c_str());
  if (!g_begin_failure_noted) platform_note_at_exit(g_error_text);
  g_begin_failure_noted = true;
  record_failure(12, REASON_RECORD);
  return 255;
}

// The text of the last begin line that failed.
const char* record_error_text() { return g_error_text; }

// The count as read, also when -C refused it.
void record_write_count() { g_pass.report.write_count = write_count; }

// The sense explains an error without sense already told.
void record_sense() {
  g_pass.report.sense_read = true;
  g_pass.report.sense_key = SenseCode.key;
  g_pass.report.sense_asc = SenseCode.asc;
  g_pass.report.sense_ascq = SenseCode.ascq;
  // The error the failure point saw is explained by this sense.
  if (same(g_pass.reason, REASON_REFUSED)) g_pass.reason = REASON_DRIVE_ERROR;
}

// The first failure of a pass stands.
void record_failure(uint16_t row, const char* reason) {
  if (g_pass.reason != nullptr) return;
  g_pass.failure_row = row;
  g_pass.reason = reason;
}

// Only the transport's record decides: the cause is kept where the command failed.
const char* command_failure_reason() {
  switch (CommandRecord.failure) {
    case FAILURE_ESCAPE:
    case FAILURE_STOPPED:
      return REASON_INTERRUPTED;
    case FAILURE_DRIVE_ERROR:
      return REASON_REFUSED;
    case FAILURE_TIME_LIMIT:
    case FAILURE_PROTOCOL:
      return REASON_NO_ANSWER;
    default:
      // Every failed command leaves its cause; a step ended without one was stopped.
      return REASON_INTERRUPTED;
  }
}

// A failed command at the row that shows it.
void record_command_failure(uint16_t row) { record_failure(row, command_failure_reason()); }

// The last state told stands at the end of the pass.
void record_drive_state(const char* state) { g_pass.drive_state = state; }

// A line that cannot be written is said on row 24 and at the end of the run.
void record_pass_end(const char* result) {
  PassReport& report = g_pass.report;
  fill_run_fields(report);
  report.result = result ? result : "";
  const bool ok = same(result, RECORD_OK);
  const bool ng = same(result, RECORD_NG);
  if (ok) {
    report.identity_after =
        bounded_text(DriveIdentity.identity_text, sizeof DriveIdentity.identity_text);
  }
  if (same(result, RECORD_DECLINED)) g_pass.reason = REASON_DECLINED;
  if (same(result, RECORD_SKIPPED)) g_pass.reason = REASON_SAME_DRIVE;
  if (ng) {
    const char* label = g_pass.reason && g_pass.failure_row < SCREEN_ROW_COUNT
                            ? g_pass.labels[g_pass.failure_row]
                            : nullptr;
    report.failed_step = label ? label : g_pass.step ? g_pass.step : "";
  }
  if (!ok && g_pass.reason) report.reason = g_pass.reason;
  report.drive_state = g_pass.drive_state;
  if (!ok) report.advice = advice_for(g_pass.drive_state, g_pass.reason, g_pass.step);
  if (!report.advice.empty()) g_advice.emplace_back(report.pass, report.advice);
  const bool updated = ok && same(g_pass.drive_state, DRIVE_UPDATED);
  if (updated) g_last_updated = UpdatedDrive{true, report.serial, report.identity_after};
  report.duration_ms = static_cast<int64_t>(program_time_ms() - g_pass.started_ms);
  std::string drive;
  if (!report.serial.empty())
    drive = "serial " + report.serial;
  else if (!report.identity_before.empty())
    drive.append("\"").append(printable_text(report.identity_before)).append("\"");
  g_summaries.push_back(PassSummary{report.pass, updated ? "updated" : report.result, drive});

  std::string error;
  if (!report_write_pass(report, &error)) {
    g_line_failed = true;
    char words[80];
    std::snprintf(words, sizeof words, "Pass %d is not in the run record (%s).", report.pass,
                  error.c_str());
    // The screen's last row, below the pass's steps; 79 characters never scroll it.
    goto_xy(0, 24);
    plain_out("%.79s", words);
    platform_note_at_exit(words);
  }
}

// The advice of each pass that left its drive in need of another run.
int record_run_end() {
  for (const auto& [pass, advice] : g_advice) {
    std::string text = advice;
    if (g_passes > 1) text = "Pass " + std::to_string(pass) + ": " + text;
    platform_note_at_exit(text.c_str());
  }
  if (g_summaries.size() > 1) {
    // Updated, NG and skipped are always counted; the other results where a pass had one.
    std::vector<std::pair<std::string, int>> counts = {{"updated", 0}, {"NG", 0}, {"skipped", 0}};
    for (const PassSummary& summary : g_summaries) {
      auto found = counts.begin();
      while (found != counts.end() && found->first != summary.result) ++found;
      if (found == counts.end())
        counts.emplace_back(summary.result, 1);
      else
        ++found->second;
    }
    std::string line = std::to_string(g_summaries.size()) + " passes: ";
    for (size_t k = 0; k < counts.size(); ++k)
      line += (k ? ", " : "") + std::to_string(counts[k].second) + " " + counts[k].first;
    platform_note_at_exit((line + ".").c_str());
    for (const PassSummary& summary : g_summaries) {
      char head[40];
      std::snprintf(head, sizeof head, "  Pass %d: %-13s", summary.pass, summary.result.c_str());
      const std::string text = head + (summary.drive.empty() ? "no drive" : summary.drive);
      platform_note_at_exit(text.c_str());
    }
  }
  return g_line_failed ? 1 : 0;
}
