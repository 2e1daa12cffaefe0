// Console and machine services: colour text at fixed screen positions, plain output, the
// cursor, the marquee, the ESC test, the seconds counter and the millisecond delay.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// ---- Screen output ----------------------------------------------------------------------

constexpr uint8_t ATTR_GREY = 0x07;
constexpr uint8_t ATTR_BLUE = 0x09;
constexpr uint8_t ATTR_RED = 0x0C;
constexpr uint8_t ATTR_YELLOW = 0x0E;
constexpr uint8_t ATTR_WHITE = 0x0F;

// 53 spaces: erases a step's result area from column 32 to the right edge.
extern const char STATUS_BLANK[];

struct CursorMark {
  uint8_t column;
  uint8_t row;
};
extern struct CursorMark CursorMark;

struct CursorShape {
  uint8_t start_line;
  uint8_t end_line;
};
extern struct CursorShape CursorShape;

void goto_xy(uint16_t column, uint16_t row);
void return_to_mark();
void set_cursor(uint16_t column, uint16_t row);
void get_cursor(uint16_t* column, uint16_t* row, uint16_t* start_line, uint16_t* end_line);
void hide_cursor();
void restore_cursor_shape(uint16_t start_line, uint16_t end_line);
void reset_text_mode();
void advance_cursor(int16_t n);
int show_text(uint8_t attribute, const char* format, ...) __attribute__((format(printf, 2, 3)));
void show_marquee(char* text);

// Plain output (the DOS console): standard output and standard error, which reach the
// screen once it is drawn.
void plain_out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void plain_err(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Keyboard, clock and delay ----------------------------------------------------------

// The ESC test of the waits and the data loops: a waiting key is read; 1 when it was ESC.
// Inline, since a transfer tests at every data word and almost every test finds nothing.
int escape_pressed_full();
inline int escape_pressed() { return key_test_quiet() ? 0 : escape_pressed_full(); }
// Waits for one key, read without echo; returns its code (an extended key: 0x00 is followed
// by a second read, returned with its high byte set).
int wait_key();
void start_seconds_counter();
uint16_t show_elapsed_seconds();
void read_rtc_time(uint8_t* hours, uint8_t* minutes, uint8_t* seconds, uint8_t* daylight);
int delay_ms(uint16_t ms);

// ---- Records at program start -----------------------------------------------------------

// Puts CursorMark and CursorShape back to their state at program start.
void reset_console_records();
