// The reset of the core's records: whatever a run has left in them, the next one starts from
// the state of a fresh program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "platform/screen.h"
#include "run/run.h"

namespace {

template <class Record>
bool same(const Record& a, const Record& b) {
  return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

template <class Record>
bool zero(const Record& r) {
  static const Record kZero{};
  return same(r, kZero);
}

TEST(CoreRecords, ResetPutsBackWhatARunLeft) {
  screen_reset();
  // A pass as the commands and waits leave it: templates written into, texts rotated, the
  // image block and file owned by ImageBuffer, every run-wide value set.
  RunOptions.split_send = 1;
  RunOptions.run_number = 7;
  RunOptions.write_method = 1;
  CursorMark = {32, 14};
  CursorShape = {6, 7};
  AtaPorts = {0x170, 0x370, 0xF0};
  PacketTable.write_buffer.bytes[2] = 0;
  PacketTable.write_buffer.bytes[8] = 0x20;
  PacketTable.read_buffer.bytes[5] = 0x44;
  PacketTable.read_port_value.bytes[4] = 0xFF;
  show_marquee(WaitMessage.busy);
  show_marquee(WaitMessage.complete);
  readback_mismatch = 1;
  SenseCode = {0x04, 0xD0, 0x02};
  ImageBuffer.file = std::tmpfile();
  ASSERT_NE(ImageBuffer.file, nullptr);
  const std::string bytes(400000, '\x5A');
  std::fwrite(bytes.data(), 1, bytes.size(), ImageBuffer.file);
  ImageBuffer.size = 400000;
  ImageBuffer.split = 1;
  ASSERT_EQ(read_image(), 0);
  ASSERT_EQ(load_next_part(), 0);
  ImageInfo.hex_id = 0x80;
  ImageInfo.soft_id_supported = 1;
  ExpectedIdentity.length = 28;
  ChecksumReport.method = "word sum";
  DriveIdentity.family_code = 0x41;
  DriveIdentity.download_mode = 1;
  port_value = 0x3C;
  transfer_count = 12345;
  buffer_position = 678;
  write_count = 9;
  flash_write_interrupted = 1;

  reset_core_records();

  EXPECT_TRUE(same(RunOptions, RunOptionsAtStart));
  EXPECT_EQ(RunOptions.run_number, 1);
  EXPECT_TRUE(zero(CursorMark));
  EXPECT_TRUE(zero(CursorShape));
  EXPECT_TRUE(same(AtaPorts, AtaPortsAtStart));
  EXPECT_EQ(AtaPorts.command_base, 0x1F0);
  EXPECT_TRUE(same(PacketTable, PacketTableAtStart));
  EXPECT_EQ(PacketTable.write_buffer.bytes[2], 0x01);
  EXPECT_TRUE(same(WaitMessage, WaitMessageAtStart));
  EXPECT_EQ(std::string(WaitMessage.busy, 10), "<<< Wait f");
  EXPECT_EQ(readback_mismatch, 0);
  EXPECT_TRUE(zero(SenseCode));
  EXPECT_EQ(ImageBuffer.data, nullptr);  // freed: the sanitizer build reports a leak otherwise
  EXPECT_EQ(ImageBuffer.file, nullptr);
  EXPECT_TRUE(zero(ImageBuffer));
  EXPECT_TRUE(zero(ImageInfo));
  EXPECT_TRUE(zero(ExpectedIdentity));
  EXPECT_TRUE(zero(ChecksumReport));
  EXPECT_TRUE(zero(DriveIdentity));
  EXPECT_EQ(port_value, 0);
  EXPECT_EQ(transfer_count, 0u);
  EXPECT_EQ(buffer_position, 0u);
  EXPECT_EQ(write_count, 0);
  EXPECT_EQ(flash_write_interrupted, 0);
  screen_reset();
}

}  // namespace
