// Notes kept for the end of the run.
#include "platform/notes.h"

#include "platform/platform.h"

namespace {
std::string g_notes;
}  // namespace

void platform_note_at_exit(const char* line) {
  g_notes += line;
  g_notes += '\n';
}

const std::string& notes_at_exit() { return g_notes; }

void notes_clear() { g_notes.clear(); }
