// Run control: the run from the command line to the exit code, the command line and its
// option letters, and the step screen with its banner and result reports.
#pragma once

#include <cstdint>

// Results of the step operations.
constexpr uint16_t RESULT_OK = 0;
constexpr uint16_t RESULT_NG = 255;
constexpr uint16_t RESULT_NOTHING_TO_DO = 128;

struct RunOptions {
  char program_name[9];
  uint16_t named_form;
  uint16_t interface;
  uint16_t split_send;          // -B (also set for files longer than the image block)
  uint16_t write_count_check;   // -C
  uint16_t write_count_max;     // -C<n>
  uint16_t detail_display;      // -D
  uint16_t emergency;           // -E
  uint16_t inquiry_check;       // -I
  char inquiry_file[4096];      // -I<path>, kept whole
  uint16_t other_drive_prompt;  // -L
  uint16_t no_checksum;         // -N
  uint8_t soft_id_option;       // -P
  uint8_t soft_id_letter;       // -P<letter>, upper-cased
  uint16_t skip_confirm;        // -S
  uint16_t test_mode;           // -T
  uint16_t test_runs;           // -T<n>
  uint16_t run_number;
  int16_t write_method;   // -W<n>; 1: the flash is written by a separate step
  uint16_t option_error;  // an option that cannot be taken as given (message already shown)
};
extern struct RunOptions RunOptions;

// How the front end has the passes run. check_only (--check): each pass runs steps 1 and 2
// and stops with a verdict, before the confirmation and before any command that changes the
// drive.
struct RunMode {
  uint16_t check_only;
};
extern struct RunMode RunMode;

// Command line.
// Steps 1 and 2 of parse_interface: program_name and named_form from argv[0].
void set_program_name(const char* argv0);
int parse_interface(int argc, char** argv);
// The interface (0-3) that the command line names by parse_interface's rules, or -1 when it
// names none (parse_interface then shows the usage). Changes nothing.
int interface_named(int argc, char** argv);
void parse_options(int argc, char** argv);
void show_usage();

// Step screen.
void show_banner();
void mark_ok();
// The NG mark of a failing step: its result area erased, then "NG" in red at the mark; the
// step's reason follows.
void show_ng_mark();
void show_ng_banner();

// Run sequence.
int confirm_download(const char* file_name);
int ask_other_drive();
// The whole run: preparation, passes, clean-up. Returns the exit code (0 or 1).
int run_main(int argc, char** argv);

// ---- Records at program start -----------------------------------------------------------

extern const struct RunOptions RunOptionsAtStart;

// Puts RunOptions and RunMode back to their state at program start.
void reset_run_records();
// Every record of the core as at program start, through the reset of each subsystem; the
// image block is freed and the firmware file closed. For tests and tools that run the core
// more than once in one process.
void reset_core_records();
