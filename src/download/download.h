// Drive identification and download: the table of supported drives and the identity check,
// and the vendor command sequences of the download itself.
#pragma once

#include <cstdint>

// ---- Supported drive table and identification -------------------------------------------

struct DriveIdentity {
  char identity_text[54];
  uint16_t family_code;
  uint16_t download_mode;
};
extern struct DriveIdentity DriveIdentity;

struct DriveTableRow {
  char identity[26];  // 8 vendor + 16 product characters
  uint8_t compared;   // product characters compared: 16, 15, or 0 (never compared)
  uint8_t family_code;
  uint8_t forces_write_method_1;
};
extern const struct DriveTableRow DriveTable[39];

// Model and loader names of a model code; nullptr where the code has none.
const char* model_name(uint16_t code);
const char* loader_name(uint16_t code);
// Copies text (up to its zero byte) for the screen with every control byte (below 32, and
// 127) replaced by '?', so that a drive's or a file's bytes cannot move the cursor.
void make_printable(char* out, uint32_t out_size, const char* text);

// identify_drive's decisions without its effects: nothing is drawn, no record changes.
struct IdentityMatch {
  uint16_t family_code;
  uint16_t download_mode;
  uint16_t forces_write_method_1;
};
// The first rule that the identity (at least 28 characters) matches: 0 with *match filled,
// 255 for a drive that is not supported.
int match_drive_identity(const char* text, struct IdentityMatch* match);
enum FileFit { FIT_OK = 0, FIT_WRONG_MODEL, FIT_HEADER_DISAGREEMENT };
// Whether the loaded file (ImageInfo) fits the matched drive: a FileFit.
int check_file_fit(const char* text, const struct IdentityMatch* match);
// show_drive_mismatch's text after the "NG": " Drive=... FW=...".
void drive_mismatch_text(char* out, uint32_t out_size, uint16_t family_code,
                         uint16_t download_mode);

int send_inquiry();
int identify_drive();
// The identity (at least 24 characters) is a loader's, by identify_drive's rule, whatever the
// options; nothing is drawn.
int identity_is_loader(const char* text);
void show_drive_mismatch();
int step_check_vendor(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                      uint16_t result_row);

// The drive's serial number, read in step 2 with its identity: printable, without the spaces
// around it; known is 0 where the drive gives none.
struct DriveSerial {
  char text[41];
  uint16_t known;
};
extern struct DriveSerial DriveSerial;
// IDENTIFY PACKET DEVICE, or the unit serial number page where the port bus carries packet
// commands only. 0 with DriveSerial filled (or empty: none given), 255 when a wait was given
// up (ESC, the time limit, a stop request).
int read_drive_serial();

// ---- Download-mode entry ----------------------------------------------------------------

extern uint8_t port_value;

int test_unit_ready();
int send_program_change();
int step_program_change(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                        uint16_t result_row);
int step_confirm_download_mode(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                               uint16_t result_row);
int step_read_port_value();
int read_port_value();

// ---- ROM code transfer and verification -------------------------------------------------

extern uint32_t transfer_count;
extern uint32_t buffer_position;

// The size of a command of -B, and the most of a data block that shows no percentage.
constexpr uint32_t CHUNK_SIZE = 32768;
constexpr uint32_t PROGRESS_WORDS = 1000;

// The running buffer command: what it may move (never past the image block), what its data
// phases moved, and what the drive asked for when it asked for more than the limit. A drive
// whose data phases do not add up to the command's length is refused rather than followed,
// so that no byte goes out at the wrong offset or is compared at the wrong address.
struct ChunkRecord {
  uint32_t limit;
  uint32_t moved;
  uint32_t asked;  // 0 unless the drive asked for more than the limit
};
extern struct ChunkRecord ChunkRecord;

// The two directions of run_image_commands.
constexpr uint8_t IMAGE_SEND = 0;
constexpr uint8_t IMAGE_CHECK = 1;

// The commands of step 4 (IMAGE_SEND, with WRITE BUFFER from transfer_count 0) or of the
// check step (IMAGE_CHECK, with READ BUFFER from 32), the first of `length` bytes and at
// most max_commands of them: the part reloads, the read errors, the length checks, the
// failure reports and the final OK. 0 or 255.
int run_image_commands(uint8_t direction, uint16_t column, uint16_t row, uint32_t length,
                       uint32_t max_commands);

int step_send_rom_code(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                       uint16_t result_row);
// One WRITE BUFFER with its data and, unless the family leaves it, its completion wait.
int write_rom_chunk(uint16_t column, uint16_t row, uint8_t write_flag, uint32_t offset,
                    uint32_t length);
// The data phase of one WRITE BUFFER; "OK" after its last block.
int send_chunk_data(uint16_t column, uint16_t row);
// The 24-bit big-endian offset or length field of a READ or WRITE BUFFER packet.
void put_buffer_field(uint8_t* bytes, uint32_t value);
// The most a buffer command of `length` bytes may move from buffer_position on: an odd length
// is served with one more whole word, and nothing goes past the image block.
uint32_t command_data_limit(uint32_t length);
// Shared by the transfer and the read-back: a drive whose data phases do not add up to the
// command's length (bytes the drive moved or asked for, bytes the command carries).
void show_data_length_error(uint32_t moved, uint32_t asked);
void show_total_length_error();
// "Sending now ... " or "Checking now ... " with the share of the image reached, after a
// block of more than PROGRESS_WORDS words.
void show_progress(uint16_t column, uint16_t row, const char* label, uint32_t words);

// The check step: the ROM code read back and compared with the image.
int step_check_rom_code(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                        uint16_t result_row);
// One READ BUFFER with its comparison and its completion wait; 0 also after a difference
// (readback_mismatch says so).
int read_back_chunk(uint16_t column, uint16_t row, uint8_t buffer_number, uint32_t offset,
                    uint32_t length);
// The data phase of one READ BUFFER; 255 only for ESC, a failed wait or a broken protocol.
int compare_chunk(uint16_t column, uint16_t row);
// The family-8 loader's erase command after a difference.
int send_erase_password();

// ---- Flash write and write counter ------------------------------------------------------

extern uint16_t write_count;
// Set when a wait for the drive's flash write was broken off (ESC or Ctrl-C): the drive may
// still be writing. The run control repeats FLASH_INTERRUPTED_NOTE on standard error at the end.
extern uint16_t flash_write_interrupted;
extern const char FLASH_INTERRUPTED_NOTE[];
// NG and the warning lines below the row; sets flash_write_interrupted.
void show_flash_interrupted(uint16_t column, uint16_t row);

int check_write_count();
int family8_command();
int step_write_rom_code(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                        uint16_t result_row);
int write_flash(uint16_t column, uint16_t row);

// ---- Restart and device ID --------------------------------------------------------------

int step_set_device_id(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                       uint16_t result_row);

// ---- Records at program start -----------------------------------------------------------

// Puts DriveIdentity and the run-wide values (port_value, transfer_count, buffer_position,
// ChunkRecord, write_count, flash_write_interrupted) back to their state at program start.
void reset_download_records();
