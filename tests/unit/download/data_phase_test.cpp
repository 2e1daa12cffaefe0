// The data phase of the buffer commands: a block is checked before a word moves, and what
// ended a failed command is kept where it failed, for the run record.
#include <string>

#include "run/run_record.h"
#include "unit/download/download_rig.h"

namespace {

TEST(DataPhase, FailedCommandKeepsItsCause) {
  struct Case {
    const char* name;
    bool check;  // the read-back, else the transfer
    const char* drive;
    const char* keys;
    uint8_t failure;
    const char* reason;
    uint32_t moved;  // bytes the failed command moved before it stopped
  };
  // Blocks of 2,002 bytes; the second one is the fault's.
  const Case cases[] = {
      {"block of the other direction, transfer", false,
       "QV-6210,loader,fault=block:3B:2002,fault=ioflip:3B/1", "", FAILURE_PROTOCOL,
       REASON_NO_ANSWER, 2002},
      {"block of the other direction, read-back", true,
       "QV-6210,loader,fault=block:3C:2002,fault=ioflip:3C/1", "", FAILURE_PROTOCOL,
       REASON_NO_ANSWER, 2002},
      {"ESC between blocks, read-back", true, "QV-6210,loader,fault=block:3C:2", "ESC@0.05",
       FAILURE_ESCAPE, REASON_INTERRUPTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Download d;
    d.start(c.drive);
    d.use_image(100000);
    if (c.check) d.drive_holds_image();
    rig::press_keys(c.keys);
    // The command alone: the transfer's step would send REQUEST SENSE after it.
    const int result = c.check ? step_check_rom_code(8, 18, 32, 18)
                               : write_rom_chunk(32, 14, 1, 0, d.rig.file.size());
    EXPECT_EQ(result, 255);
    EXPECT_EQ(CommandRecord.failure, c.failure);
    EXPECT_STREQ(command_failure_reason(), c.reason);
    EXPECT_EQ(ChunkRecord.moved, c.moved);
    EXPECT_EQ(transfer_count, (c.check ? 32 : 0) + c.moved);
  }
}

}  // namespace
