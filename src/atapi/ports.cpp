// Port access to the IDE task file, device selection and the presence test.
#include "atapi/atapi.h"
#include "console/console.h"
#include "platform/platform.h"
#include "run/run.h"

struct AtaPorts AtaPorts = {0x1F0, 0x3F0, 0xE0};

uint8_t port_in8(uint16_t port) { return bus_in8(port); }

uint16_t port_in16(uint16_t port, int invert) {
  uint16_t value = bus_in16(port);
  return invert ? static_cast<uint16_t>(~value) : value;
}

void port_out8(uint16_t port, uint8_t value, int invert) {
  bus_out8(port, invert ? static_cast<uint8_t>(~value) : value);
}

// Callers pass (first byte << 8 | second byte); the exchange puts the first byte on data
// lines 0-7, so byte streams reach the drive in their order.
void port_out16(uint16_t port, uint16_t value, int invert) {
  if (invert) value = static_cast<uint16_t>(~value);
  bus_out16(port, static_cast<uint16_t>((value << 8) | (value >> 8)));
}

int drive_present() {
  port_out8(AtaPorts.command_base + REG_DEVICE, AtaPorts.device_select, 0);
  if (port_in8(AtaPorts.command_base + REG_DEVICE) == AtaPorts.device_select) return 0;
  plain_out("ERROR : Drive is not present ");
  return 255;
}

int step_set_device(uint16_t label_column, uint16_t label_row, uint16_t result_column,
                    uint16_t result_row) {
  static const char* const kLabels[4] = {"Set Primary Master", "Set Primary Slave",
                                         "Set Secondary Master", "Set Secondary Slave"};
  goto_xy(label_column, label_row);
  plain_out("1. %s", kLabels[RunOptions.interface & 3]);
  goto_xy(result_column, result_row);
  if (drive_present() != 0) return 255;
  mark_ok();
  return 0;
}
