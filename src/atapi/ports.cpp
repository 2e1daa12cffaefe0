// Port access to the IDE task file, device selection and the presence test.
#include "atapi/atapi.h"
#include "console/console.h"
#include "platform/platform.h"
#include "run/run.h"

constexpr struct AtaPorts AtaPortsAtStart = {0x1F0, 0x3F0, 0xE0};
struct AtaPorts AtaPorts = AtaPortsAtStart;

// 0 and 1 on the primary channel, 2 and 3 on the secondary; odd numbers are the slaves.
void select_interface(uint16_t interface) {
  AtaPorts.command_base = interface < 2 ? 0x1F0 : 0x170;
  AtaPorts.control_base = interface < 2 ? 0x3F0 : 0x370;
  AtaPorts.device_select = (interface & 1) ? 0xF0 : 0xE0;
}

// The presence test without its message: an empty position does not read back its select.
int device_answers() {
  port_out8(AtaPorts.command_base + REG_DEVICE, AtaPorts.device_select, 0);
  return port_in8(AtaPorts.command_base + REG_DEVICE) == AtaPorts.device_select ? 0 : 255;
}

// 0 when the position answers; else 255 with the error where the cursor stands.
int drive_present() {
  if (device_answers() == 0) return 0;
  plain_out("ERROR : Drive is not present ");
  return 255;
}

// Step 1 on row 8.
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
