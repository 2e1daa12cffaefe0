// The recording of a run (--record=FILE): what the screen shows, as an asciicast v2 file
// (asciinema's format), each change with its program time, with or without a terminal.
#pragma once

#include <cstddef>
#include <string>

// Changes closer together than this in program time share one frame, unless a frame is forced.
constexpr unsigned long long RECORDING_FRAME_NS = 10000000ull;

// Creates (or truncates) the file and writes the header. False with a message.
bool recording_start(const std::string& path, std::string* error);
bool recording_active();
// A frame with what changed on the screen since the last one, stamped with the program time.
// Called where the renderer refreshes; force: even within RECORDING_FRAME_NS of the last one.
void recording_frame(bool force);
// A console line written before the screen exists, as the terminal shows it.
void recording_plain(const char* bytes, size_t length);
// The last frame, then the file is closed. The first write error (errno), 0 when none.
int recording_stop();
