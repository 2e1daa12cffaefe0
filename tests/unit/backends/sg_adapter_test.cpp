// The pass-through adapter under the core's own protocol code, against a scripted
// pass-through: the commands that reach the kernel, the phases the core sees, sense kept for
// REQUEST SENSE, refused operation codes, and commands that run in the background.
#include "backends/sg_adapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atapi/atapi.h"
#include "backends/backend.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/port_bus.h"
#include "platform/screen.h"
#include "unit/backends/fake_transport.h"

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> inquiry_data(uint8_t type, const char* identity) {
  std::vector<uint8_t> data(36, 0);
  data[0] = type;
  data[4] = 31;
  for (int i = 0; i < 28 && identity[i]; ++i) data[8 + i] = static_cast<uint8_t>(identity[i]);
  return data;
}

class SgAdapterTest : public ::testing::Test {
 protected:
  FakeTransport fake;
  SgAdapter* adapter = nullptr;
  std::vector<uint8_t> block;

  void SetUp() override {
    screen_reset();
    bios_set_mode(3);  // console output to the screen model
    keys_reset();
    clock_use_virtual(false);
    clock_use_virtual(true);
    keys_set_time_limit(3000);
    AtaPorts = {0x170, 0x370, 0xE0};
    readback_mismatch = 0;
    SenseCode = {};
    DriveIdentity = {};
    DriveIdentity.family_code = 0x80;
    ExpectedIdentity = {};
    ExpectedIdentity.length = 28;
    block.assign(IMAGE_BLOCK_SIZE, 0);
    ImageBuffer = {};
    ImageBuffer.data = block.data();
    adapter = new SgAdapter(&fake);
    port_bus_attach(adapter);
    set_cursor(32, 14);
  }
  void TearDown() override {
    port_bus_attach(nullptr);
    delete adapter;
  }

  // The first part of a command as the core sends it.
  int start(const uint8_t (&packet)[12]) {
    PacketCommand command;
    std::memcpy(command.bytes, packet, 12);
    if (issue_packet_command() != 0) return 255;
    return send_packet(&command);
  }
  uint8_t alt_status() { return port_in8(AtaPorts.control_base + REG_ALT_STATUS); }
  uint8_t reason() { return port_in8(AtaPorts.command_base + REG_INTERRUPT_REASON) & 3; }
};

TEST_F(SgAdapterTest, NoDataCommandRunsAsItsSixByteCdb) {
  ASSERT_EQ(test_unit_ready(), 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cdb, bytes({0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(calls[0].direction, SgDirection::kNone);
  EXPECT_EQ(calls[0].timeout_ms, SG_TIMEOUT_SHORT_MS);
}

TEST_F(SgAdapterTest, InquiryLengthComesFromTheDataNotTheResidual) {
  // libata can report a residual of 0 although the drive sent 36 of the 96 bytes.
  FakeReply reply;
  reply.data_in = inquiry_data(5, "QEMU    QEMU DVD-ROM    2.5+");
  reply.transferred = 0;
  fake.replies.push_back(reply);
  fake.replies.push_back(reply);
  ASSERT_EQ(start({0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0}), 0);
  ASSERT_EQ(wait_phase(0x08, 2, WaitMessage.data_in), 0);
  port_in8(AtaPorts.command_base + REG_STATUS);
  EXPECT_EQ(read_byte_count(), 36);
  uint8_t data[96];
  read_data_words(data, sizeof data, 36);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 8), 28), "QEMU    QEMU DVD-ROM    2.5+");
  EXPECT_EQ(wait_command_complete(WaitMessage.complete), 0);
  EXPECT_EQ(fake.calls()[0].cdb, bytes({0x12, 0, 0, 0, 0x60, 0}));
  EXPECT_EQ(fake.calls()[0].length, 96u);

  ASSERT_EQ(send_inquiry(), 0);
  EXPECT_EQ(std::string(DriveIdentity.identity_text).substr(0, 28), "QEMU    QEMU DVD-ROM    2.5+");
}

// The unit serial number page carries its length in byte 3, not byte 4 as INQUIRY's data: a
// residual of 0 must not cut the serial to the value of its first character.
TEST_F(SgAdapterTest, SerialPageLengthComesFromThePageAndNoIdentifyIsTried) {
  // Right-aligned in 40 characters, as many drives give it: byte 4 is a space (20h).
  const std::string serial = std::string(8, ' ') + "SN-00000000000000000000000000042";
  FakeReply reply;
  reply.data_in = {0x05, 0x80, 0x00, 0x28};
  reply.data_in.insert(reply.data_in.end(), serial.begin(), serial.end());
  reply.data_in.resize(252, 0);
  reply.transferred = 0;
  fake.replies.push_back(reply);
  ASSERT_EQ(read_drive_serial(), 0);
  EXPECT_EQ(std::string(DriveSerial.text), "SN-00000000000000000000000000042");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cdb, bytes({0x12, 0x01, 0x80, 0x00, 0xFC, 0x00}));

  // A drive without the page: no serial, and the next command runs as usual.
  FakeReply refused;
  refused.status = 0x02;
  refused.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
  fake.replies.push_back(refused);
  ASSERT_EQ(read_drive_serial(), 0);
  EXPECT_EQ(DriveSerial.known, 0);
  EXPECT_EQ(test_unit_ready(), 0);
}

struct WriteCase {
  const char* name;
  uint32_t size;
  uint32_t offset;
  uint8_t flag;
  uint32_t timeout;
};

class SgWriteBuffer : public SgAdapterTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SgWriteBuffer, TheWholeChunkReachesTheKernelInOneCommand) {
  const WriteCase& c = GetParam();
  for (uint32_t i = 0; i < c.size; ++i) block[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  ImageBuffer.size = c.size;
  transfer_count = 0;
  buffer_position = 0;
  ASSERT_EQ(write_rom_chunk(32, 14, c.flag, c.offset, c.size), 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cdb,
            bytes({0x3B, 5, c.flag, static_cast<int>(c.offset >> 16),
                   static_cast<int>((c.offset >> 8) & 0xFF), static_cast<int>(c.offset & 0xFF),
                   static_cast<int>(c.size >> 16), static_cast<int>((c.size >> 8) & 0xFF),
                   static_cast<int>(c.size & 0xFF), 0}));
  EXPECT_EQ(calls[0].direction, SgDirection::kOut);
  ASSERT_EQ(calls[0].data_out.size(), c.size);
  EXPECT_TRUE(std::equal(calls[0].data_out.begin(), calls[0].data_out.end(), block.begin()));
  EXPECT_EQ(calls[0].timeout_ms, c.timeout);
  EXPECT_GE(transfer_count, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, SgWriteBuffer,
    ::testing::Values(
        // Several DRQ blocks of 0xFFFE bytes, then the rest; the flash is written inside.
        WriteCase{"WholeImageWithWriteFlag", 100000, 0, 1, SG_TIMEOUT_FLASH_WRITE_MS},
        // The odd end of a split image: the pad byte of the last word is not sent.
        WriteCase{"OddLastChunk", 6785, 0x60000, 0, SG_TIMEOUT_BUFFER_MS}),
    [](const auto& p) { return std::string(p.param.name); });

struct SenseCase {
  const char* name;
  std::vector<uint8_t> sense;
};

class SgSense : public SgAdapterTest, public ::testing::WithParamInterface<SenseCase> {};

TEST_P(SgSense, CheckConditionSenseAnswersTheNextRequestSense) {
  FakeReply refused;
  refused.status = 0x02;
  refused.sense = GetParam().sense;
  fake.replies.push_back(refused);
  EXPECT_EQ(test_unit_ready(), 255);
  EXPECT_EQ(port_in8(AtaPorts.command_base + REG_FEATURES) >> 4, 5);  // error register

  ASSERT_EQ(request_sense(), 0);
  EXPECT_EQ(SenseCode.key, 0x05);
  EXPECT_EQ(SenseCode.asc, 0x24);
  EXPECT_EQ(SenseCode.ascq, 0x00);
  EXPECT_EQ(fake.calls().size(), 1u);  // answered from the kept sense

  // Once reported, the sense is gone: the next REQUEST SENSE goes to the drive.
  FakeReply none;
  none.data_in = fixed_sense(0, 0, 0);
  fake.replies.push_back(none);
  ASSERT_EQ(request_sense(), 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].cdb, bytes({0x03, 0, 0, 0, 0xFF, 0}));
  EXPECT_EQ(SenseCode.key, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, SgSense,
                         ::testing::Values(SenseCase{"Fixed", fixed_sense(0x05, 0x24, 0x00)},
                                           SenseCase{"Descriptor",
                                                     bytes({0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0})}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SgAdapterTest, ANewCommandClearsKeptSense) {
  FakeReply refused;
  refused.status = 0x02;
  refused.sense = fixed_sense(0x06, 0x29, 0x00);
  fake.replies.push_back(refused);
  EXPECT_EQ(test_unit_ready(), 255);
  EXPECT_EQ(test_unit_ready(), 0);
  FakeReply none;
  none.data_in = fixed_sense(0, 0, 0);
  fake.replies.push_back(none);
  ASSERT_EQ(request_sense(), 0);
  EXPECT_EQ(fake.calls().size(), 3u);
  EXPECT_EQ(SenseCode.key, 0);
}

struct RefusedCase {
  const char* name;
  uint8_t packet[12];
  uint8_t asc;
};

class SgRefused : public SgAdapterTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SgRefused, NeverReachesTheKernelAndReportsIllegalRequest) {
  const RefusedCase& c = GetParam();
  ASSERT_EQ(start(c.packet), 0);
  EXPECT_EQ(wait_phase(0x08, 0, WaitMessage.data_out), 255);  // ERR instead of a data phase
  EXPECT_EQ(request_sense(), 0);
  EXPECT_EQ(SenseCode.key, 0x05);
  EXPECT_EQ(SenseCode.asc, c.asc);
  EXPECT_TRUE(fake.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Packets, SgRefused,
    ::testing::Values(
        RefusedCase{"Write10", {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 0x20},
        RefusedCase{"FormatUnit", {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x20},
        RefusedCase{"StartStop", {0x1B, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 0x20},
        RefusedCase{"WriteBufferMicrocodeMode", {0x3B, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 0x24},
        RefusedCase{"ReadBufferDataMode", {0x3C, 2, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, 0x24}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SgAdapterTest, ALongCommandShowsBusyUntilItEnds) {
  FakeReply slow;
  slow.hold = true;
  fake.replies.push_back(slow);
  ASSERT_EQ(start({0xCF, 0, 0x46, 0x4C, 0x41, 0x53, 0x48, 0, 0, 0, 0, 0}), 0);
  fake.wait_held();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(alt_status() & 0x88, 0x80);
  port_out8(AtaPorts.command_base + REG_COMMAND, ATA_PACKET, 0);  // ignored while busy
  EXPECT_TRUE(adapter->background_running());
  fake.release();
  adapter->wait_background();
  EXPECT_EQ(alt_status(), 0x50);
  EXPECT_EQ(reason(), 3);
  EXPECT_EQ(wait_command_complete(NO_TEXT), 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cdb, bytes({0xCF, 0, 0x46, 0x4C, 0x41, 0x53, 0x48, 0, 0, 0, 0, 0}));
  EXPECT_EQ(calls[0].timeout_ms, SG_TIMEOUT_PREPARE_MS);
}

TEST_F(SgAdapterTest, EscapeEndsTheWaitWhileTheCommandRunsOn) {
  std::string error;
  ASSERT_TRUE(keys_set_script("ESC@0.2", &error)) << error;
  FakeReply slow;
  slow.hold = true;
  fake.replies.push_back(slow);
  ASSERT_EQ(start({0xCF, 0, 0x46, 0x4C, 0x41, 0x53, 0x48, 0, 0, 0, 0, 0}), 0);
  fake.wait_held();
  EXPECT_EQ(wait_command_complete(NO_TEXT), 255);
  EXPECT_GE(clock_now_ns(), 200'000'000u);  // the seconds ran while the drive was busy
  EXPECT_TRUE(adapter->background_running());
  fake.release();
  adapter->wait_background();
  EXPECT_EQ(test_unit_ready(), 0);  // the next command starts cleanly
}

TEST_F(SgAdapterTest, AFailureBelowTheDriveReadsAsAbortedCommand) {
  FakeReply lost;
  lost.delivered = false;
  fake.replies.push_back(lost);
  EXPECT_EQ(test_unit_ready(), 255);
  EXPECT_EQ(adapter->last_transport_error(), "SG_IO: Input/output error");
  ASSERT_EQ(request_sense(), 0);
  EXPECT_EQ(SenseCode.key, 0x0B);
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST_F(SgAdapterTest, SeparateFlashWriteIsFollowedUntilTheDriveAnswers) {
  FakeReply start_write, busy;
  busy.delivered = false;
  fake.replies = {start_write, busy, busy, FakeReply{}};
  ASSERT_EQ(write_flash(32, 18), 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].cdb, bytes({0x3B, 5, 1, 0, 0, 0x80, 0, 0, 0, 0}));
  EXPECT_EQ(calls[0].direction, SgDirection::kNone);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(calls[i].cdb, bytes({0, 0, 0, 0, 0, 0})) << i;
  EXPECT_EQ(fake.pauses, 3);
}

struct DeviceCase {
  const char* name;
  FakeReply reply;
  bool accepted;
  const char* words;
};

FakeReply inquiry_reply(uint8_t byte0) {
  FakeReply r;
  r.data_in = inquiry_data(byte0, "QEMU    QEMU HARDDISK   2.5+");
  return r;
}
FakeReply failed_reply(bool delivered) {
  FakeReply r;
  r.delivered = delivered;
  r.status = 0x02;
  r.sense = fixed_sense(5, 0x20, 0);
  return r;
}

class SgDeviceCheck : public SgAdapterTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(SgDeviceCheck, OnlyACdDvdDeviceIsTaken) {
  const DeviceCase& c = GetParam();
  fake.replies.push_back(c.reply);
  std::string error;
  EXPECT_EQ(adapter->check_device("/dev/sg1", &error), c.accepted);
  EXPECT_NE(error.find(c.words), std::string::npos) << error;
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cdb[0], 0x12);
}

INSTANTIATE_TEST_SUITE_P(
    Types, SgDeviceCheck,
    ::testing::Values(
        DeviceCase{"CdDvd", inquiry_reply(0x05), true, ""},
        DeviceCase{"Disk", inquiry_reply(0x00), false,
                   "/dev/sg1 is a disk (peripheral qualifier 0, device type 00h)"},
        DeviceCase{"OpticalMemory", inquiry_reply(0x07), false, "device type 07h"},
        DeviceCase{"NotConnected", inquiry_reply(0x25), false, "not a connected device"},
        DeviceCase{"InquiryRefused", failed_reply(true), false, "refused INQUIRY"},
        DeviceCase{"InquiryLost", failed_reply(false), false, "INQUIRY through /dev/sg1 failed"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SgBackendStart, AMissingNodeIsNamed) {
  std::string error;
  EXPECT_FALSE(sg_backend_start("/nonexistent/sg9", &error));
  EXPECT_NE(error.find("cannot open /nonexistent/sg9"), std::string::npos) << error;
  EXPECT_FALSE(sg_backend_start("/dev/null", &error));
  EXPECT_NE(error.find("does not take SCSI pass-through commands"), std::string::npos) << error;
  EXPECT_EQ(port_bus_backend(), nullptr);
}

}  // namespace
