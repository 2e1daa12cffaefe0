// The supported drive table, the drive's INQUIRY identity and the check against the file.
#include <cstdio>
#include <cstring>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "run/run.h"
#include "run/run_record.h"

// Reads the drive's INQUIRY identity, turns it into a family code and a download mode, and decides
// whether the loaded image suits that drive. Step 2 calls send_inquiry first, which fills
// DriveIdentity.identity_text, and then identify_drive, which matches that text against the loader
// rows and the drive table and stores the result back in DriveIdentity. The confirmation after a
// program change runs the same pair again, because the drive may then answer with its loader's
// identity. ImageInfo must describe the image before any fit check. The matching and fit functions
// leave DriveIdentity alone and report through their result and arguments.
struct DriveIdentity DriveIdentity = {{0}, 0, 0};

// The third value is the family code; the second counts the characters compared from offset 8, so
// the vendor in the first 8 is not checked. With 16 the whole product field must agree. With 15
// its last character is free: "DVD-ROM QV-6240" plus any character gives 0x8B. With 0 the row is
// skipped.
const struct DriveTableRow DriveTable[39] = {
    {"VANTOREXCD-ROM LM-310   ", 16, 0x08, 0}, {"VANTOREXCD-ROM LM-3100  ", 16, 0x09, 0},
    {"VANTOREXCD-ROM LM-310J  ", 16, 0x08, 0}, {"VANTOREXCD-ROM LM-320   ", 16, 0x0B, 0},
    {"VANTOREXCD-ROM LM-330   ", 16, 0x0D, 0}, {"VANTOREXCD-ROM LM-3300  ", 0, 0x00, 0},
    {"VANTOREXCD-ROM LM-340   ", 16, 0x10, 0}, {"VANTOREXCD-ROM LM-350   ", 16, 0x12, 0},
    {"VANTOREXCD-ROM LM-360   ", 16, 0x16, 0}, {"VANTOREXCD-ROM LM-370   ", 16, 0x15, 0},
    {"VANTOREXCD-ROM LM-380   ", 16, 0x19, 0}, {"VANTOREXCD-ROM LM-410   ", 16, 0x0C, 0},
    {"VANTOREXCD-ROM LM-420   ", 16, 0x0F, 0}, {"VANTOREXCD-ROM LM-430   ", 16, 0x11, 0},
    {"VANTOREXCD-ROM LM-4300  ", 16, 0x14, 0}, {"VANTOREXCD-ROM LM-470   ", 16, 0x13, 0},
    {"VANTOREXCD-ROM LM-440   ", 16, 0x17, 0}, {"VANTOREXCD-ROM LM-4400  ", 16, 0x18, 0},
    {"VANTOREXCD-ROM LM-450   ", 16, 0x1A, 0}, {"VANTOREXDVD-ROM QV-6210G", 16, 0x80, 0},
    {"VANTOREXDVD-ROM QV-6220 ", 16, 0x81, 0}, {"HALCYRONOPT7100K        ", 16, 0x81, 0},
    {"VANTOREXDVD-ROM QV-6220R", 16, 0x88, 0}, {"VANTOREXDVD-ROM QV-6220S", 16, 0x8A, 0},
    {"VANTOREXDVD-ROM QV-6230 ", 16, 0x85, 0}, {"HALCYRONOPT7200K        ", 16, 0x85, 0},
    {"VANTOREXDVD-ROM QV-6240 ", 15, 0x8B, 0}, {"HALCYRON DVDROM OPT7300K", 16, 0x8B, 0},
    {"VANTOREXDVD-ROM QV-6250 ", 15, 0x8C, 0}, {"VANTOREXDVD-ROM QV-6410 ", 16, 0x82, 0},
    {"VANTOREXDVD-ROM QV-6420 ", 16, 0x84, 0}, {"VANTOREXDVD-ROM QV-6430 ", 16, 0x87, 0},
    {"VANTOREXDVD-ROM QV-6440 ", 16, 0x89, 0}, {"VANTOREXDVD-ROM QV-6510 ", 16, 0x83, 0},
    {"VANTOREXDVD-ROM QV-6520 ", 16, 0x86, 0}, {"VANTOREXDVD-ROM QV-6530 ", 16, 0x8D, 0},
    {"VANTOREXCD-RW   HT-7810 ", 16, 0x40, 0}, {"VANTOREXCD-RW  HT-7820  ", 16, 0x41, 1},
    {"VANTOREXCD-RW  HT-7840  ", 16, 0x42, 1},
};

namespace {

struct ModelNames {
  uint16_t code;
  const char* model;
  // nullptr where no loader name is known; the mismatch line then shows the code in hex.
  const char* loader;
};

// A code may be absent: 0x14 is in DriveTable but has no row here, so both name lookups give
// nullptr for it.
const ModelNames kModelNames[] = {
    {0x08, "LM-310", "LM310,3100"},  {0x09, "LM-3100", nullptr},
    {0x0B, "LM-320", "BN41K4"},      {0x0C, "LM-410", "WJ42K1"},
    {0x0D, "LM-330", nullptr},       {0x0F, "LM-420", nullptr},
    {0x10, "LM-340", "Ldr340"},      {0x11, "LM-430", "BN42K4 1.10"},
    {0x12, "LM-350", "BN42K4 1.00"}, {0x13, "LM-470", nullptr},
    {0x15, "LM-370", "Ldr370"},      {0x16, "LM-360", nullptr},
    {0x17, "LM-440", nullptr},       {0x18, "LM-4400", nullptr},
    {0x19, "LM-380", "BN44K2"},      {0x1A, "LM-450", nullptr},
    {0x40, "HT-7810", "LdrGPA45K2"}, {0x41, "HT-7830", "Ldr7830"},
    {0x42, "HT-7840", "Ldr7840"},    {0x80, "QV-6210", "Ldr6210"},
    {0x81, "QV-6220", "Ldr6220"},    {0x82, "QV-6410", "Ldr6410"},
    {0x83, "QV-6510", nullptr},      {0x84, "QV-6420", nullptr},
    {0x85, "QV-6230", "LdrFH43K3"},  {0x86, "QV-6520", nullptr},
    {0x87, "QV-6430", nullptr},      {0x88, "QV-6220R", nullptr},
    {0x89, "QV-6440", nullptr},      {0x8A, "QV-6220S", "LdrFH44K0"},
    {0x8B, "QV-6240", "LdrFH44K2"},  {0x8C, "QV-6250", nullptr},
    {0x8D, "QV-6530", nullptr},      {0x8E, "QV-6530QON", nullptr},
};

// Loader identities: DownloadHeaderTable row (1-based) and the model code it gives.
// Row 7 gives 0x11 or 0x12 by the revision; 0 marks it here.
struct LoaderRow {
  uint8_t row;
  uint8_t family_code;
  // Set for loaders that count as download mode even when their identity lacks the word DOWNLOAD.
  uint8_t sets_download_mode;
  uint8_t forces_write_method_1;
};

// Searched in order, and the first row whose 24 characters agree wins.
const LoaderRow kLoaderRows[] = {
    {1, 0x08, 0, 0},  {3, 0x0B, 0, 0},  {5, 0x0C, 0, 0},  {6, 0x10, 0, 0},  {7, 0x00, 0, 0},
    {8, 0x19, 0, 0},  {9, 0x80, 0, 0},  {10, 0x81, 0, 0}, {11, 0x82, 0, 0}, {12, 0x85, 0, 0},
    {13, 0x8A, 0, 0}, {14, 0x8B, 0, 0}, {15, 0x40, 1, 0}, {16, 0x41, 1, 1}, {17, 0x42, 1, 1},
};

// Loader codes and the file codes their loaders also accept (download mode only).
struct SharedLoader {
  uint8_t drive_code;
  // Unused places are zero, so 0 can't serve as a file code here.
  uint8_t file_codes[4];
};

// The sharing goes one way: loader 0x82 takes a file for 0x81, but 0x81 has no row and takes only
// its own files.
const SharedLoader kSharedLoaders[] = {
    {0x08, {0x09}},
    {0x0B, {0x0D, 0x0E}},
    {0x0C, {0x0F}},
    {0x11, {0x13, 0x14}},
    {0x12, {0x15, 0x16, 0x17, 0x18}},
    {0x19, {0x1A}},
    {0x82, {0x81, 0x83, 0x84, 0x88}},
    {0x85, {0x86, 0x87, 0x89}},
    {0x8A, {0x8C}},
    {0x8B, {0x8D, 0x8E}},
};

// nullptr for a code without names.
const ModelNames* find_names(uint16_t code) {
  for (const ModelNames& names : kModelNames) {
    if (names.code == code) return &names;
  }
  return nullptr;
}

// A loader may take the files of the models that share it.
bool firmware_fits(uint16_t file_code, uint16_t drive_code, uint16_t download_mode) {
  if (file_code == drive_code) return true;
  // Outside download mode the codes must be equal, with one exception: a file for 0x8E also fits a
  // drive of 0x8D.
  if (!download_mode) return file_code == 0x8E && drive_code == 0x8D;
  for (const SharedLoader& shared : kSharedLoaders) {
    if (shared.drive_code != drive_code) continue;
    for (uint8_t code : shared.file_codes) {
      // Without the zero test, a file with no ID (code 0) would match the padding, for example
      // that of the row for 0x0C.
      if (code != 0 && code == file_code) return true;
    }
  }
  return false;
}

void show_identity(uint8_t attribute) {
  char shown[sizeof DriveIdentity.identity_text];
  make_printable(shown, sizeof shown, DriveIdentity.identity_text);
  // The identity goes in as an argument, so a percent sign sent by the drive is not taken as a
  // format.
  show_text(attribute, "\"%s\"", shown);
}

}  // namespace

// The model a code names, for the mismatch line.
const char* model_name(uint16_t code) {
  const ModelNames* names = find_names(code);
  return names ? names->model : nullptr;
}

// The loader a code names, for the mismatch line.
const char* loader_name(uint16_t code) {
  const ModelNames* names = find_names(code);
  return names ? names->loader : nullptr;
}

// Always ends the text within out_size.
void make_printable(char* out, uint32_t out_size, const char* text) {
  // With no room at all, even the closing zero would be written outside the buffer.
  if (out_size == 0) return;
  uint32_t i = 0;
  for (; i + 1 < out_size && text[i] != '\0'; ++i) {
    // Where char is signed, bytes from 128 up would be negative and count as below 32; the cast
    // keeps them as they are.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = (c < 32 || c == 127) ? '?' : text[i];
  }
  out[i] = '\0';
}

// The first loader row or drive-table row that names the identity; 255 when none does.
int match_drive_identity(const char* text, struct IdentityMatch* match) {
  // Offset 16 is the second half of the 16-character product field. This flag is set even when
  // nothing matches, but family_code is then left unset, so callers must test the result first.
  match->download_mode = std::memcmp(text + 16, "DOWNLOAD", 8) == 0 ? 1 : 0;
  match->forces_write_method_1 = 0;
  for (const LoaderRow& loader : kLoaderRows) {
    if (std::memcmp(text, DownloadHeaderTable[loader.row - 1], 24) != 0) continue;
    if (loader.row == 7) {
      // The revision starts at offset 24, so offset 26 is its first decimal: "1.10" gives 0x11 and
      // "1.00" gives 0x12.
      match->family_code = text[26] == '1' ? 0x11 : 0x12;
    } else {
      match->family_code = loader.family_code;
    }
    if (loader.sets_download_mode) match->download_mode = 1;
    match->forces_write_method_1 = loader.forces_write_method_1;
    return 0;
  }
  for (const DriveTableRow& row : DriveTable) {
    if (row.compared == 0) continue;
    if (std::memcmp(text + 8, row.identity + 8, row.compared) != 0) continue;
    match->family_code = row.family_code;
    match->forces_write_method_1 = row.forces_write_method_1;
    return 0;
  }
  return 255;
}

// Step 2's fit rules without a word on the screen, so --scan can ask them too.
int check_file_fit(const char* text, const struct IdentityMatch* match) {
  // The model is checked first, so a file that fails both tests is reported as the wrong model.
  if (!firmware_fits(ImageInfo.hex_id, match->family_code, match->download_mode))
    return FIT_WRONG_MODEL;
  // The 25 characters are vendor, product and the first character of the revision; strncmp stops
  // early if both texts end before that.
  if (match->download_mode &&
      std::strncmp(reinterpret_cast<const char*>(ImageInfo.header), text, 25) != 0)
    return FIT_HEADER_DISAGREEMENT;
  return FIT_OK;
}

// The mismatch as step 2 shows it: " Drive=... FW=...".
void drive_mismatch_text(char* out, uint32_t out_size, uint16_t family_code,
                         uint16_t download_mode) {
  char drive[8];
  const char* drive_name = download_mode ? loader_name(family_code) : model_name(family_code);
  if (!drive_name) {
    std::snprintf(drive, sizeof drive, "%02X", family_code);
    drive_name = drive;
  }
  const uint16_t file = ImageInfo.hex_id;
  const char* file_name = file == 0 ? "No ID" : model_name(file);
  std::snprintf(out, out_size, " Drive=%s FW=%s", drive_name, file_name ? file_name : "???");
}

// Keeps ExpectedIdentity.length characters of the identity (at most 48).
int send_inquiry() {
  uint8_t data[98];
  // A short answer leaves zeros instead of stack contents in the part copied below.
  std::memset(data, 0, sizeof data);
  if (issue_packet_command() != 0) return 255;
  if (send_packet(&PacketTable.inquiry) != 0) return 255;
  if (wait_data_in(WaitMessage.data_in) != 0) return 255;
  // The value is not needed; reading the status register clears the drive's pending interrupt.
  port_in8(AtaPorts.command_base + REG_STATUS);
  if (read_data_block(0) == 255) return 255;
  copy_data_block(data, sizeof data);
  int length = ExpectedIdentity.length;
  if (length < 0) length = 0;
  // Offset 8 plus 48 ends at byte 56, well inside data.
  if (length > 48) length = 48;
  // Clearing first keeps the tail of an earlier, longer identity from surviving. The text is
  // replaced before the command completes, so a failure at completion still leaves the new
  // identity here.
  std::memset(DriveIdentity.identity_text, 0, sizeof DriveIdentity.identity_text);
  std::memcpy(DriveIdentity.identity_text, data + 8, static_cast<size_t>(length));
  if (wait_command_complete(WaitMessage.complete) != 0) return 255;
  return 0;
}

// Sets the family and the download mode from the identity; 255 with the NG shown.
int identify_drive() {
  DriveIdentity.download_mode =
      std::memcmp(DriveIdentity.identity_text + 16, "DOWNLOAD", 8) == 0 ? 1 : 0;
  // Emergency mode accepts any drive: family_code keeps its earlier value, and the download mode
  // rests on the word DOWNLOAD alone.
  if (RunOptions.emergency) return 0;
  struct IdentityMatch match;
  if (match_drive_identity(DriveIdentity.identity_text, &match) != 0) {
    record_failure(CursorMark.row, REASON_NOT_SUPPORTED);
    blank_result_area();
    return_to_mark();
    show_text(ATTR_RED, "NG: This drive is not supported.\n");
    set_cursor(11, CursorMark.row + 1);
    show_identity(ATTR_RED);
    return 255;
  }
  // Stored before the fit check because show_drive_mismatch reads both values from DriveIdentity.
  DriveIdentity.family_code = match.family_code;
  DriveIdentity.download_mode = match.download_mode;
  // Overrides the chosen method. With method 1 the last transfer command carries no write flag,
  // and the flash is written by step_write_rom_code. Nothing here sets the option back.
  if (match.forces_write_method_1) RunOptions.write_method = 1;
  const int fit = check_file_fit(DriveIdentity.identity_text, &match);
  if (fit == FIT_WRONG_MODEL) {
    record_failure(CursorMark.row, REASON_WRONG_FIRMWARE);
    show_drive_mismatch();
    return 255;
  }
  if (fit == FIT_HEADER_DISAGREEMENT) {
    record_failure(CursorMark.row, REASON_WRONG_FIRMWARE);
    blank_result_area();
    return_to_mark();
    show_text(ATTR_RED, "NG  \"Header disagreement!\"");
    set_cursor(11, CursorMark.row + 1);
    char loader[sizeof DriveIdentity.identity_text];
    char header[sizeof ImageInfo.header];
    make_printable(loader, sizeof loader, DriveIdentity.identity_text);
    make_printable(header, sizeof header, reinterpret_cast<const char*>(ImageInfo.header));
    plain_out("Loader = \"%s\"", loader);
    plain_out("Header = \"%s\"", header);
    return 255;
  }
  return 0;
}

// Draws nothing: for the restart, which reads the identity again.
int identity_is_loader(const char* text) {
  if (std::memcmp(text + 16, "DOWNLOAD", 8) == 0) return 1;
  // Only rows that set the download mode count; the other loaders are recognised by the word
  // DOWNLOAD above.
  for (const LoaderRow& loader : kLoaderRows) {
    if (loader.sets_download_mode &&
        std::memcmp(text, DownloadHeaderTable[loader.row - 1], 24) == 0)
      return 1;
  }
  return 0;
}

// Names both sides so the technician sees which file the drive needs.
void show_drive_mismatch() {
  show_ng_mark();
  char text[64];
  drive_mismatch_text(text, sizeof text, DriveIdentity.family_code, DriveIdentity.download_mode);
  plain_out("%s", text);
}

// Step 2; 128 when -I finds the drive already up to date.
int step_check_vendor(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                      uint16_t result_row) {
  goto_xy(label_column, label_row);
  plain_out("2. %s", "Check Vendor");
  goto_xy(result_column, result_row);
  // Cleared so that a failed or skipped read can't leave the serial of an earlier drive.
  DriveSerial = {};
  // Emergency mode asks the drive for nothing beyond its identity.
  if (send_inquiry() != 0 || (!RunOptions.emergency && read_drive_serial() != 0)) {
    record_command_failure(result_row);
    show_ng_mark();
    return 255;
  }
  // identify_drive has already recorded the failure and drawn it, so nothing is added here.
  if (identify_drive() != 0) return 255;
  mark_ok();
  set_cursor(11, result_row + 1);
  show_identity(ATTR_WHITE);
  if (RunOptions.inquiry_check) {
    int length = ExpectedIdentity.length;
    if (length < 0) length = 0;
    if (std::strncmp(ExpectedIdentity.text, DriveIdentity.identity_text,
                     static_cast<size_t>(length)) == 0) {
      set_cursor(label_column, result_row + 2);
      show_text(ATTR_YELLOW, "This F/W version needs not update.");
      // Neither success nor failure: the caller must tell 128 from 255 to end the run without an
      // error.
      return 128;
    }
    return 0;
  }
  // Replaces the OK drawn above, since no match was made. With the inquiry check also on, the
  // function has returned before this and the OK stays.
  if (RunOptions.emergency) {
    blank_result_area();
    return_to_mark();
    plain_out("Skipped");
  }
  return 0;
}
