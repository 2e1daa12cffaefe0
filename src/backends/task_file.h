// The ports of the two IDE channels as every backend reads them: one map from a port number
// to its channel and task-file register, with the ATA and the ATAPI name of each register.
#pragma once

#include <cstdint>

enum TaskRegister : int {
  TF_DATA = 0,
  TF_ERROR_FEATURES = 1,       // error when read, features when written
  TF_SECTOR_COUNT_REASON = 2,  // ATA sector count = ATAPI interrupt reason
  TF_LBA_LOW = 3,              // unused by ATAPI
  TF_LBA_MID_COUNT_LOW = 4,    // ATA LBA mid = ATAPI byte count low
  TF_LBA_HIGH_COUNT_HIGH = 5,  // ATA LBA high = ATAPI byte count high
  TF_DEVICE = 6,
  TF_STATUS_COMMAND = 7,      // status when read, command when written
  TF_ALT_STATUS_CONTROL = 8,  // control block + 6: alternate status / device control
  TF_NONE = -1,               // no register of an IDE channel
};

constexpr int CHANNEL_PRIMARY = 0;
constexpr int CHANNEL_SECONDARY = 1;

struct TaskFilePort {
  int channel;  // CHANNEL_PRIMARY or CHANNEL_SECONDARY; -1 with TF_NONE
  TaskRegister reg;
};

// 0x1F0-0x1F7 and 0x3F6 are the primary channel's, 0x170-0x177 and 0x376 the secondary's.
TaskFilePort task_file_port(uint16_t port);
// The command-block base of a channel (0x1F0, 0x170).
uint16_t task_file_command_base(int channel);
