// The platform layer as the core sees it: the PC services the tool was designed on
// (BIOS video, DOS console, keyboard, real-time clock, timer tick, I/O ports), provided on
// today's machines. Nothing else in the core knows the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/port_bus.h"

// ---- BIOS video (interrupt 10h, page 0) on the 80x25 text screen model ----------------

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;

// Mode set: clears all cells to blanks in attribute 0x07, cursor to (0,0). From the first
// mode set on, plain console output goes to the screen instead of the process's streams.
void bios_set_mode(uint8_t mode);
// AH=01h: CH bit 5 set hides the cursor.
void bios_set_cursor_shape(uint8_t start_line, uint8_t end_line);
// AH=02h: positions are clipped to the screen.
void bios_set_cursor_position(uint8_t column, uint8_t row);
// AH=03h
void bios_get_cursor(uint8_t* column, uint8_t* row, uint8_t* start_line, uint8_t* end_line);
// AH=09h with CX=1: writes at the cursor and does not move it.
void bios_write_char_attr(uint8_t character, uint8_t attribute);

// ---- DOS console: plain output ----------------------------------------------------------

enum ConsoleStream { CONSOLE_STDOUT = 1, CONSOLE_STDERR = 2 };
// Plain output of raw bytes. Before the first mode set: to the process's standard output or
// standard error. Afterwards: to the screen at the cursor with DOS console semantics (keeps
// the cell's attribute, wraps at column 80, scrolls, LF is CR LF, CR, BS, TAB, BEL).
void console_write(ConsoleStream stream, const char* bytes, size_t length);

// ---- DOS console: keyboard --------------------------------------------------------------

// The key test's fast path, set up by the full test: a test that would find nothing only
// moves the clock on by step_ns, as long as that stays before horizon_ns. Under virtual time
// the step is CLOCK_KEY_TEST_NS and the horizon comes before the next timed key and the time
// limit; under real time the virtual clock is free and the fast path just counts its tests
// there. Either way the full test runs again soon, so keys, Ctrl-C and the renderer are
// still seen at their pace.
struct KeyTestFastPath {
  uint64_t step_ns;
  uint64_t horizon_ns;  // 0: every test is a full one
};
extern struct KeyTestFastPath KeyTestFastPath;
// Virtual program time as the clock keeps it.
extern uint64_t clock_virtual_ns;

// A key test taken by the fast path: true when nothing is waiting and the test is counted.
inline bool key_test_quiet() {
  const uint64_t now = clock_virtual_ns + KeyTestFastPath.step_ns;
  if (now >= KeyTestFastPath.horizon_ns) return false;
  clock_virtual_ns = now;
  return true;
}
// The whole key test (the input, timed keys, the time limit, Ctrl-C, the renderer).
int key_available_full();
// Key test: non-zero when a key is waiting. Never blocks.
inline int key_available() { return key_test_quiet() ? 0 : key_available_full(); }
// Non-zero once the time limit (--time-limit) has come: from then on every key test sees ESC,
// and a wait it ends is a drive that did not answer in time.
int key_time_limit_reached();
// Read without echo; blocks until a key comes. An extended key reads as 0 followed by its
// code. At the end of scripted or piped input every read returns 27 (ESC).
int read_key();

// ---- Stop requests ----------------------------------------------------------------------

// SIGTERM, SIGHUP, SIGQUIT and a Ctrl-C after the first ask the run to stop: the next key
// test sees ESC, unless a hold is on. A hold keeps the request from the key tests, so that
// the drive is never abandoned in the middle of a command or of its flash write; ESC, the
// first Ctrl-C and the time limit still reach them.
enum StopHold { STOP_HOLD_COMMAND = 1, STOP_HOLD_FLASH_WRITE = 2 };
// Non-zero when a stop request is already in force (no hold is on): the caller then starts
// nothing. A request that comes during the hold waits for its end.
int stop_hold_begin(enum StopHold hold);
// When the last hold ends, a request held meanwhile reaches the next key test.
void stop_hold_end(enum StopHold hold);

// ---- Clock ------------------------------------------------------------------------------

// BIOS interrupt 1Ah AH=02h: local time, BCD.
void bios_read_rtc(uint8_t* hours, uint8_t* minutes, uint8_t* seconds, uint8_t* daylight);
// Timer ticks (65536/1193182 s each) since the program started. The delay of the console
// services counts these instead of hooking interrupt 08h.
uint32_t timer_ticks();
// Program time in milliseconds, virtual under the simulated drive (the seconds the screen
// shows); reading it moves no clock.
uint64_t program_time_ms();
// The wall clock in UTC, ISO 8601 ("2026-12-22T07:34:14Z"); empty when it cannot be read.
void utc_time_text(char out[21]);

// ---- I/O ports of the IDE channels ------------------------------------------------------

// bus_in8, bus_in16 (data lines 0-7 in the low byte), bus_out8, bus_out16 (low byte on data
// lines 0-7): inline over the attached backend.

// ---- Digest -----------------------------------------------------------------------------

// SHA-256 of `length` bytes as 64 lower-case hex digits and a zero; an empty text when the
// digest cannot be made.
void platform_sha256_hex(const uint8_t* bytes, size_t length, char out[65]);

// ---- Run end ----------------------------------------------------------------------------

// A line written to standard error after the terminal is restored, when the program ends
// (for warnings that must outlive the step screen, such as an interrupted flash write).
void platform_note_at_exit(const char* line);

// ---- Files ------------------------------------------------------------------------------

// Opens a regular file for binary reading, or nullptr: a FIFO, a device or a directory is
// refused at once instead of blocking the open or reading as no file does.
FILE* platform_open_regular(const char* path);
