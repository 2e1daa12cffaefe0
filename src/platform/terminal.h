// The terminal renderer: the screen model drawn on the terminal with ncurses.
#pragma once

// The smallest terminal the step screen fits: its 80 columns and rows 0-23; a pass reaches
// row 24 only with plain output, and the view then moves down one row to follow it.
constexpr int RENDERER_MIN_COLUMNS = 80;
constexpr int RENDERER_MIN_ROWS = 24;

// Whether the first mode set starts the renderer, and the terminal it draws on (the front end
// decides: standard output, or the controlling terminal when standard output is piped).
void renderer_enable(bool on, int fd = 1);
// The controlling terminal (/dev/tty) opened for reading and writing, -1 when there is none.
int renderer_open_controlling_terminal();
// The size of the terminal on fd; false when it is no terminal or does not say.
bool renderer_terminal_size(int fd, int* width, int* height);
// True when the renderer draws on standard output itself.
bool renderer_on_stdout();
bool renderer_active();
// Called at every mode set; starts the renderer the first time when it is enabled.
void renderer_on_mode_set();
// Draws the model when it changed, at most every ~15 ms of real time unless forced.
void renderer_refresh(bool force);
// Ends the renderer and leaves the final screen visible below the shell's lines (on a
// controlling terminal only when standard output does not go to a pipe, which shows it).
void renderer_finish();
// Async-signal-safe: puts the terminal back (no final screen).
void renderer_emergency_restore();
