// The transport's records put back to their state at program start.
#include "atapi/atapi.h"

// The data block's words are left: nothing reads them before a block has been moved.
void reset_atapi_records() {
  AtaPorts = AtaPortsAtStart;
  PacketTable = PacketTableAtStart;
  WaitMessage = WaitMessageAtStart;
  EMPTY_TEXT[0] = '\0';
  readback_mismatch = 0;
  SenseCode = {0, 0, 0};
  CommandRecord = {FAILURE_NONE, 0};
  DataBlock.byte_count = 0;
  DataBlock.words = 0;
}
