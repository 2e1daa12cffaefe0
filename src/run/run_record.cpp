// Fills the run record of a pass from the run's records.
#include "run/run_record.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "atapi/atapi.h"
#include "download/download.h"
#include "image/image.h"
#include "platform/report.h"
#include "run/run.h"

namespace {

PassReport g_pass;
int g_passes = 0;

// A fixed-size text record up to its zero byte, never past its end.
std::string bounded_text(const char* text, size_t size) {
  size_t length = 0;
  while (length < size && text[length] != '\0') ++length;
  return std::string(text, length);
}

std::string interface_text() {
  static const char* const kNamed[4] = {"-pm", "-ps", "-sm", "-ss"};
  unsigned position = RunOptions.interface & 3;
  return RunOptions.named_form ? kNamed[position] : std::to_string(position);
}

void add(std::string& text, const std::string& option) {
  if (!text.empty()) text += ' ';
  text += option;
}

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

int header_row() {
  for (int row = 0; row < 17; ++row)
    if (std::memcmp(ImageInfo.header, DownloadHeaderTable[row], 24) == 0) return row + 1;
  return 0;
}

}  // namespace

void record_pass_begin(const char* file_name) {
  if (!report_active()) return;
  g_pass = PassReport{};
  g_pass.pass = ++g_passes;
  g_pass.firmware_path = file_name ? file_name : "";
}

void record_identity_before() {
  if (!report_active()) return;
  g_pass.identity_before =
      bounded_text(DriveIdentity.identity_text, sizeof DriveIdentity.identity_text);
}

void record_write_count() {
  if (!report_active()) return;
  g_pass.write_count = write_count;
}

void record_sense() {
  if (!report_active()) return;
  g_pass.sense_read = true;
  g_pass.sense_key = SenseCode.key;
  g_pass.sense_asc = SenseCode.asc;
  g_pass.sense_ascq = SenseCode.ascq;
}

void record_pass_end(const char* result, const char* failed_step) {
  if (!report_active()) return;
  g_pass.interface = interface_text();
  g_pass.header_row = header_row();
  g_pass.header = bounded_text(reinterpret_cast<const char*>(ImageInfo.header), 24);
  g_pass.hex_id = ImageInfo.hex_id;
  g_pass.checksum = RunOptions.no_checksum ? "skipped" : "OK";
  g_pass.options = options_text();
  g_pass.result = result ? result : "";
  if (result && std::strcmp(result, RECORD_OK) == 0)
    g_pass.identity_after =
        bounded_text(DriveIdentity.identity_text, sizeof DriveIdentity.identity_text);
  if (failed_step) g_pass.failed_step = failed_step;
  report_write_pass(g_pass);
}
