// The text screen model behind the BIOS video services: read access for the renderer, the
// screen dump and tests.
#pragma once

#include <cstdint>
#include <string>

struct ScreenCell {
  uint8_t character;
  uint8_t attribute;
};

ScreenCell screen_cell(int column, int row);
// The row's characters as stored (code page 437 bytes), trailing blanks removed.
std::string screen_row_bytes(int row);
// The row as UTF-8 (code page 437 glyphs), trailing blanks removed.
std::string screen_row_text(int row);
void screen_cursor(int* column, int* row, bool* visible);
// True from the first mode set on; before it plain output goes to the process's streams.
bool screen_active();
// The --screen-dump format: 25 rows, "--", 25 rows of foreground colours, "--", the cursor.
std::string screen_dump();
// Back to the state at program start (inactive, blank), for tests.
void screen_reset();

// For the renderer and the keys (not for the core).
// Changes with every change of a cell, the cursor or its shape (the renderer redraws then).
uint64_t screen_generation();
// Writes text into the cells from a position on, cut at the row's end; the cursor stays.
void screen_put_text(int column, int row, uint8_t attribute, const char* text);
