// The transport's records put back to their state at program start.
#include "atapi/atapi.h"

void reset_atapi_records() {
  AtaPorts = AtaPortsAtStart;
  PacketTable = PacketTableAtStart;
  WaitMessage = WaitMessageAtStart;
  EMPTY_TEXT[0] = '\0';
  readback_mismatch = 0;
  SenseCode = {0, 0, 0};
}
