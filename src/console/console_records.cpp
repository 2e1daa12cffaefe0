// The console's records put back to their state at program start.
#include "console/console.h"

// For tests and a second run in one process.
void reset_console_records() {
  CursorMark = {0, 0};
  CursorShape = {0, 0};
}
