// Sense retrieval with REQUEST SENSE and its report on the step screen.
#include "atapi/atapi.h"
#include "console/console.h"

// Asks the drive for the reason of a failed command and prints it. request_sense runs a whole
// packet command and stores three codes in SenseCode. Only after that command has completed does
// show_sense_report read them back and look up a text.
struct SenseCode SenseCode = {0, 0, 0};

namespace {

struct KnownSense {
  uint8_t key;
  uint8_t asc;
  uint8_t ascq;
  const char* message;
};

const KnownSense kKnownSense[] = {
    {0x06, 0x29, 0x00, "\"POWER ON,RESET OR BUS DEBICE RESET OCCURRED\""},
    {0x04, 0x44, 0x00, "\"INTERNAL ATAPI CD-ROM DRIVE FAILURE\""},
    {0x04, 0x44, 0x50, "\"INTERNAL FAILURE, LOADER CHECKSUM ERROR\""},
    {0x0B, 0x4E, 0x00, "\"OVERLAPPED COMMANDS ATTEMPTED\""},
    {0x04, 0xD0, 0x01, "\"INTERNAL FAILURE, FLASH ERASE ERROR\""},
    {0x04, 0xD0, 0x02, "\"INTERNAL FAILURE, FLASH WRITE ERROR\""},
    {0x05, 0x20, 0x00, "\"INVALID COMMAND OPERATION CODE\""},
    {0x05, 0x24, 0x00, "\"INVALID FIELD IN COMMAND PACKET\""},
    {0x05, 0x26, 0x00, "\"INVALID FIELD IN PARAMETER LIST\""},
};

}  // namespace

// Only the three fields are kept, whatever the drive's block holds.
int request_sense() {
  if (issue_packet_command() != 0) return 255;
  if (send_packet(&PacketTable.request_sense) != 0) return 255;
  if (wait_data_in(WaitMessage.data_in) != 0) return 255;
  // wait_data_in polls the alternate status, which leaves the interrupt request pending; this read
  // ends it.
  port_in8(AtaPorts.command_base + REG_STATUS);
  if (read_data_block(0) == 255) return 255;
  const uint32_t words = DataBlock.words;
  // Word k holds bytes 2k (low half) and 2k+1, so this is the low nibble of byte 2. A shorter
  // block leaves the field unchanged.
  if (words > 1) SenseCode.key = static_cast<uint8_t>(DataBlock.data[1] & 0x0F);
  if (words > 6) {
    SenseCode.asc = static_cast<uint8_t>(DataBlock.data[6] & 0xFF);
    SenseCode.ascq = static_cast<uint8_t>(DataBlock.data[6] >> 8);
  }
  if (wait_command_complete(WaitMessage.complete) != 0) return 255;
  show_sense_report();
  return 0;
}

// Drawn from the mark: the caller has put it on the failed step's row.
void show_sense_report() {
  blank_result_area();
  return_to_mark();
  plain_out("ERROR : Sense=%02X-%02X-%02X", SenseCode.key, SenseCode.asc, SenseCode.ascq);
  set_cursor(CursorMark.column + 3, CursorMark.row + 1);
  // 04-44-00 and 04-44-50 differ only in the last code, so all three are compared; without a match
  // only the codes are shown.
  for (const KnownSense& known : kKnownSense) {
    if (known.key == SenseCode.key && known.asc == SenseCode.asc && known.ascq == SenseCode.ascq) {
      plain_out("%s", known.message);
      break;
    }
  }
}
