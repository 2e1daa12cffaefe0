// The port map of the IDE channels.
#include "backends/task_file.h"

namespace {

constexpr uint16_t kCommandBase[2] = {0x1F0, 0x170};
constexpr uint16_t kControlBase[2] = {0x3F0, 0x370};
constexpr uint16_t kAltStatusOffset = 6;

}  // namespace

TaskFilePort task_file_port(uint16_t port) {
  for (int channel = 0; channel < 2; ++channel) {
    // TaskRegister values 0 to 7 equal the port offsets, which the cast relies on: 0x177 - 0x170 =
    // 7, TF_STATUS_COMMAND.
    if (port >= kCommandBase[channel] && port <= kCommandBase[channel] + 7)
      return {channel, static_cast<TaskRegister>(port - kCommandBase[channel])};
    if (port == kControlBase[channel] + kAltStatusOffset) return {channel, TF_ALT_STATUS_CONTROL};
  }
  return {-1, TF_NONE};
}

uint16_t task_file_command_base(int channel) {
  // Any other value, even the -1 of an unmapped port, yields the primary base 0x1F0.
  return kCommandBase[channel == CHANNEL_SECONDARY ? 1 : 0];
}
