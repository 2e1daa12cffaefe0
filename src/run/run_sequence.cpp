// The whole run: preparation once, then the passes of the download steps, then clean-up.
#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "platform/platform.h"
#include "platform/port_bus.h"
#include "run/run.h"
#include "run/run_record.h"

namespace {

// Label and result columns of every step.
constexpr uint16_t LABEL = 8;
constexpr uint16_t RESULT = 32;

// After a download the -P and -C additions follow. When the drive had nothing to do they are
// left out: nothing was written, so "Write Count 0 -> 1" and the power-off advice would mislead.
void show_completion(bool downloaded) {
  goto_xy(1, 22);
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  goto_xy(1, 22);
  show_text(ATTR_BLUE, "All Step Completed. -- OK --");
  if (!downloaded) return;
  if (RunOptions.soft_id_option) plain_out(":         Once, It had better POWER OFF.");
  if (RunOptions.write_count_check) {
    plain_out("   F/W Write Count %u -> %u", static_cast<unsigned>(write_count),
              static_cast<unsigned>(static_cast<uint16_t>(write_count + 1)));
  }
}

// The longest command of a pass must fit the path to the drive: without -B the whole image
// goes out, and comes back, in one command. A longer one fails with the drive already in its
// loader, so the run is refused before any drive command; -B is the operator's choice.
int check_transfer_limit() {
  const uint32_t limit = port_bus_max_transfer();
  const uint32_t longest = RunOptions.split_send ? CHUNK_SIZE : ImageBuffer.size;
  if (limit == 0 || longest <= limit) return 0;
  if (RunOptions.split_send) {
    plain_err(
        "The path to the drive carries at most %lu bytes in one command,\n"
        "fewer than the %lu of option -B: it cannot take the image.\n",
        static_cast<unsigned long>(limit), static_cast<unsigned long>(CHUNK_SIZE));
  } else {
    plain_err(
        "The path to the drive carries at most %lu bytes in one command;\n"
        "this image goes out in one command of %lu bytes.\n"
        "Run again with option -B to send it in commands of 32 KB.\n",
        static_cast<unsigned long>(limit), static_cast<unsigned long>(longest));
  }
  return 255;
}

constexpr const char* SAME_DRIVE_NOTE = "   This looks like the drive just updated.";

// --check: steps 1 and 2 found nothing against the file.
void show_check_verdict() {
  goto_xy(1, 22);
  show_text(ATTR_GREY, "%s", STATUS_BLANK);
  goto_xy(1, 22);
  show_text(ATTR_BLUE, "This file fits this drive.");
}

// One pass over the drive: 0 when it completed (or had nothing to do), 1 when it ended NG,
// the operator declined or the pass was skipped. next_drive: -L's question brought this
// drive, which may be the one just updated.
uint16_t run_pass(const char* file_name, bool next_drive) {
  static const char* const kSetLabels[4] = {"1. Set Primary Master", "1. Set Primary Slave",
                                            "1. Set Secondary Master", "1. Set Secondary Slave"};
  readback_mismatch = 0;
  record_pass_begin(file_name);
  show_banner();

  // Any result other than OK counts as NG: a step must never pass by an unexpected value.
  record_step(8, kSetLabels[RunOptions.interface & 3]);
  if (step_set_device(LABEL, 8, RESULT, 8) != RESULT_OK) {
    record_failure(8, REASON_NOT_PRESENT);
    goto failed;
  }
  {
    record_step(10, "2. Check Vendor");
    const int vendor = step_check_vendor(LABEL, 10, RESULT, 10);
    record_identity_before();
    if (vendor != RESULT_OK && vendor != RESULT_NOTHING_TO_DO) goto failed;
    if (RunMode.check_only) {
      show_check_verdict();
      record_pass_end(RECORD_FITS);
      return 0;
    }
    if (vendor == RESULT_NOTHING_TO_DO) {
      show_completion(false);
      record_pass_end(RECORD_NOTHING_TO_DO);
      return 0;
    }
  }

  {
    // A drive that was not swapped would be flashed once more: said before anything is sent.
    const bool same_drive = next_drive && record_same_as_last_updated();
    if (same_drive && RunOptions.skip_confirm) {
      goto_xy(LABEL, 12);
      show_text(ATTR_YELLOW, "%s", SAME_DRIVE_NOTE);
      goto_xy(LABEL, 13);
      plain_out("   Skipped: nothing is sent to this drive.");
      record_pass_end(RECORD_SKIPPED);
      return 1;
    }
    if (same_drive) {
      goto_xy(LABEL, 13);
      show_text(ATTR_YELLOW, "%s", SAME_DRIVE_NOTE);
    }
    if (same_drive ||
        (!RunOptions.skip_confirm && !RunOptions.other_drive_prompt && !RunOptions.test_mode)) {
      if (confirm_download(file_name) != 0) {
        record_pass_end(RECORD_DECLINED);
        return 1;
      }
      if (same_drive) {
        goto_xy(LABEL, 13);
        show_text(ATTR_GREY, "%s", STATUS_BLANK);
      }
    }
  }

  record_step(12, "3. Program Change");
  // Nothing has changed the drive yet. From here on, a pass the record cannot tell of is not
  // run.
  if (record_begin_line() != 0) {
    goto_xy(LABEL, 12);
    show_text(ATTR_RED, "%s", record_error_text());
    goto failed;
  }
  if (step_program_change(LABEL, 12, RESULT, 12) != RESULT_OK) goto failed;
  if (step_confirm_download_mode(LABEL, 12, RESULT, 12) != RESULT_OK) goto failed;
  if (ImageInfo.soft_id_supported) {
    if (step_read_port_value() != RESULT_OK) goto failed;
    // The image sent carries the drive's own setting unless -P chose one.
    const uint32_t offset = ImageInfo.soft_id_address + 32;
    if (!RunOptions.soft_id_option && offset < IMAGE_BLOCK_SIZE) {
      set_image_file_byte(offset, port_value);
    }
  }

  {
    const bool separate_write = RunOptions.write_method == 1;
    goto_xy(LABEL, 14);
    plain_out("4. %s", "Send  Rom Code");
    if (!separate_write) {
      goto_xy(LABEL, 16);
      plain_out("5. %s", "Write Rom Code");
      record_step(16, "5. Write Rom Code");
    }
    record_step(14, "4. Send  Rom Code");
    goto_xy(RESULT, 14);

    test_unit_ready();
    test_unit_ready();

    if (RunOptions.write_count_check) {
      const int count_result = check_write_count();
      record_write_count();
      if (count_result != 0) goto failed;
    }
    if (DriveIdentity.family_code == 8 && family8_command() != 0) goto failed;
    if (step_send_rom_code(LABEL, 14, RESULT, 14) != RESULT_OK) goto failed;
    const uint16_t check_row = separate_write ? 16 : 18;
    record_step(check_row, separate_write ? "5. Check Rom Code" : "6. Check Rom Code");
    if (step_check_rom_code(LABEL, check_row, RESULT, check_row) != RESULT_OK) goto failed;
    if (separate_write) {
      record_step(18, "6. Write Rom Code");
      if (step_write_rom_code(LABEL, 18, RESULT, 18) != RESULT_OK) goto failed;
      mark_ok();
    }
    record_step(18, RECORD_STEP_RESTART);
    if (step_set_device_id(LABEL, 18, RESULT, 18) != RESULT_OK) goto failed;
  }

  show_completion(true);
  record_pass_end(RECORD_OK);
  return 0;

failed:
  show_ng_banner();
  record_pass_end(RECORD_NG);
  return 1;
}

}  // namespace

// The whole program after the front end: 0 after a completed last pass, else 1.
int run_main(int argc, char** argv) {
  if (parse_interface(argc, argv) != 0) return 1;
  if (load_image_file(argc, argv) != 0 || RunOptions.option_error || read_image_header() != 0 ||
      (!RunOptions.no_checksum && verify_image_checksums() != 0) || check_transfer_limit() != 0) {
    release_image();
    return 1;
  }

  record_run_start();
  uint16_t failed = 0;
  bool next_drive = false;
  for (;;) {
    failed = run_pass(argv[2], next_drive);
    if (RunOptions.other_drive_prompt) {
      next_drive = true;
      if (ask_other_drive() == 0) continue;
      break;
    }
    // A check changes nothing: repeating it on the same drive would tell nothing new.
    if (RunOptions.test_mode && !RunMode.check_only) {
      if (failed || RunOptions.run_number >= RunOptions.test_runs) break;
      ++RunOptions.run_number;
      continue;
    }
    break;
  }

  release_image();
  goto_xy(0, 23);
  restore_cursor_shape(CursorShape.start_line, CursorShape.end_line);
  // Every pass that left its drive in need of another run says so, the last one or not. A
  // record that misses a line fails the run: what was done cannot be shown afterwards.
  const int record_failed = record_run_end();
  return failed || record_failed ? 1 : 0;
}
