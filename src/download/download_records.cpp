// The download records put back to their state at program start.
#include "download/download.h"

// For tests and a second run in one process.
void reset_download_records() {
  DriveIdentity = {};
  DriveSerial = {};
  port_value = 0;
  transfer_count = 0;
  buffer_position = 0;
  ChunkRecord = {0, 0, 0};
  write_count = 0;
  flash_write_interrupted = 0;
}
