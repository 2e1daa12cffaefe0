// The run options put back to their state at program start, and the reset of the whole core.
#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "run/run.h"

// For tests and a second run in one process.
struct RunMode RunMode = {0};

void reset_run_records() {
  RunOptions = RunOptionsAtStart;
  RunMode = {0};
}

// Every global record of the core at once.
void reset_core_records() {
  reset_run_records();
  reset_console_records();
  reset_atapi_records();
  reset_image_records();
  reset_download_records();
}
