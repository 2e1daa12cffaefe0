// Where keys come from: a terminal, a script (--keys) or standard input.
#pragma once

#include <string>

// Loads a key script in the --keys format (comma-separated: a character, ESC, ENTER, COMMA,
// or KEY@SECONDS pressed at that program time). False with a message on a bad script.
bool keys_set_script(const std::string& script, std::string* error);
// From this program time on every key test sees ESC (bounds a wait that never ends).
void keys_set_time_limit(double seconds);
// Back to the state at program start with an empty script (every read gets ESC), for tests.
void keys_reset();
