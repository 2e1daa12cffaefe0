// The notes kept for the end of the run (platform_note_at_exit), for the front end that
// prints them once the terminal is restored.
#pragma once

#include <string>

// The notes so far, each ending in a line break.
const std::string& notes_at_exit();
void notes_clear();
