// The terminal renderer: the screen model drawn on the terminal with ncurses.
#pragma once

// Whether the first mode set starts the renderer (the front end decides: stdout is a tty).
void renderer_enable(bool on);
bool renderer_active();
// Called at every mode set; starts the renderer the first time when it is enabled.
void renderer_on_mode_set();
// Draws the model when it changed, at most every ~15 ms of real time unless forced.
void renderer_refresh(bool force);
// Ends the renderer and leaves the final screen visible below the shell's lines.
void renderer_finish();
// Async-signal-safe: puts the terminal back (no final screen).
void renderer_emergency_restore();
