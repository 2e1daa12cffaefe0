// The pass-through adapter under the core's own protocol code, against a scripted
// pass-through: the commands that reach the kernel, the phases the core sees, sense kept for
// REQUEST SENSE, refused operation codes, and commands that run in the background.
#include "backends/sg_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "atapi/atapi.h"
#include "backends/backend.h"
#include "backends/trace.h"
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

// Runs the core's packet-command code against an adapter that turns port accesses into calls on a
// scripted transport, and checks both ends: what the core concluded and what the transport
// recorded. The fixture attaches the adapter to the port bus, so core functions such as
// test_unit_ready reach it through ordinary port reads and writes. Tests queue replies before
// issuing commands, because each executed command takes the front one; with none left, the answer
// is GOOD without data. Trace tests put a TraceBackend between bus and adapter and attach the
// adapter again before the trace goes away.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Builds 36 bytes of standard INQUIRY data: the type in byte 0 and up to 28 identity characters
// (vendor 8, product 16, revision 4) from byte 8. A shorter identity leaves zeros behind it.
std::vector<uint8_t> inquiry_data(uint8_t type, const char* identity) {
  std::vector<uint8_t> data(36, 0);
  data[0] = type;
  // The additional length counts the bytes after byte 4, so 31 + 5 gives the full 36.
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
    // ImageBuffer borrows block's storage. Tests fill block in place; resizing it would leave the
    // data pointer dangling.
    ImageBuffer = {};
    ImageBuffer.data = block.data();
    adapter = new SgAdapter(&fake);
    port_bus_attach(adapter);
    set_cursor(32, 14);
  }
  void TearDown() override {
    // Detached before the delete, so the bus does not keep a pointer to a destroyed adapter.
    port_bus_attach(nullptr);
    delete adapter;
  }

  // The first part of a command as the core sends it.
  int start(const uint8_t (&packet)[12]) {
    // Returns once the packet has been sent; waiting for the data phase or the completion is left
    // to the test.
    PacketCommand command;
    std::memcpy(command.bytes, packet, 12);
    if (issue_packet_command() != 0) return 255;
    return send_packet(&command);
  }
  // Reading the alternate status leaves a pending interrupt alone, which a read of the status
  // register would clear.
  uint8_t alt_status() { return port_in8(AtaPorts.control_base + REG_ALT_STATUS); }
  // The two low bits name the phase: 1 expects the packet, 0 is data to the drive, 2 data from the
  // drive, 3 command complete.
  uint8_t reason() { return port_in8(AtaPorts.command_base + REG_INTERRUPT_REASON) & 3; }
};

// The core sends twelve packet bytes, but operation code 00h belongs to the six-byte group, so the
// kernel is given six.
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
  // The same reply serves twice: first for the phases walked by hand, then for send_inquiry.
  fake.replies.push_back(reply);
  ASSERT_EQ(start({0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0}), 0);
  ASSERT_EQ(wait_phase(0x08, 2, WaitMessage.data_in), 0);
  port_in8(AtaPorts.command_base + REG_STATUS);
  // 36 is byte 4 of the data plus 5 (31 + 5), neither the 96 bytes requested nor the reported
  // count of 0.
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
  reply.data_in.assign(252, 0);
  // Byte 3 is 28h, 40 characters after the 4-byte header, 44 bytes in all. Taking byte 4 (20h) as
  // an INQUIRY length would give 32 + 5 = 37 bytes and lose the last 7 characters.
  const uint8_t header[4] = {0x05, 0x80, 0x00, 0x28};
  std::copy(header, header + 4, reply.data_in.begin());
  std::copy(serial.begin(), serial.end(), reply.data_in.begin() + 4);
  reply.transferred = 0;
  fake.replies.push_back(reply);
  ASSERT_EQ(read_drive_serial(), 0);
  EXPECT_EQ(std::string(DriveSerial.text), "SN-00000000000000000000000000042");
  auto calls = fake.calls();
  // A single command shows that the page was enough and that no second way to get the serial was
  // tried.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cdb, bytes({0x12, 0x01, 0x80, 0x00, 0xFC, 0x00}));

  // A drive without the page: no serial, and the next command runs as usual.
  FakeReply refused;
  refused.status = 0x02;
  refused.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
  fake.replies.push_back(refused);
  // A drive that refuses the page is no error for the caller: the result stays 0 and known tells
  // that there is no serial.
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
  // i * 7 alone repeats every 256 bytes; adding i >> 9 shifts the pattern by one every 512, so
  // bytes 0 and 512 differ (0 and 1) and data from a wrong offset is noticed.
  for (uint32_t i = 0; i < c.size; ++i) block[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  ImageBuffer.size = c.size;
  transfer_count = 0;
  buffer_position = 0;
  ASSERT_EQ(write_rom_chunk(32, 14, c.flag, c.offset, c.size), 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Offset and length are three bytes each, high byte first: a size of 100000 is 0186A0h and goes
  // out as 01 86 A0.
  EXPECT_EQ(calls[0].cdb,
            bytes({0x3B, 5, c.flag, static_cast<int>(c.offset >> 16),
                   static_cast<int>((c.offset >> 8) & 0xFF), static_cast<int>(c.offset & 0xFF),
                   static_cast<int>(c.size >> 16), static_cast<int>((c.size >> 8) & 0xFF),
                   static_cast<int>(c.size & 0xFF), 0}));
  EXPECT_EQ(calls[0].direction, SgDirection::kOut);
  ASSERT_EQ(calls[0].data_out.size(), c.size);
  // Compared in image order, so the exchange of bytes on the data register has to be undone before
  // the kernel gets them.
  EXPECT_TRUE(std::equal(calls[0].data_out.begin(), calls[0].data_out.end(), block.begin()));
  EXPECT_EQ(calls[0].timeout_ms, c.timeout);
  // At least, not exactly: the core moves whole words, and 6785 bytes need 3393 of them, which is
  // 6786 bytes.
  EXPECT_GE(transfer_count, c.size);
}

// 100000 bytes make two blocks, 65534 and 34466, which must still arrive as one command. The write
// flag also decides the time limit expected: 1 gets the flash-write limit, 0 the shorter buffer
// one.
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
  // On a read this register address gives the error register, whose upper four bits carry the
  // sense key.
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

// Fixed sense has key, ASC and ASCQ in bytes 2, 12 and 13, descriptor sense in bytes 1, 2 and 3.
// Both must come out as 05-24-00, because the core looks at the fixed positions alone.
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
  // The refused command, the good one, and a REQUEST SENSE that went to the drive because the good
  // command had dropped the kept 06-29-00.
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
  // Sending the packet succeeds; the refusal shows afterwards as an error status, the way a drive
  // reports a bad command.
  ASSERT_EQ(start(c.packet), 0);
  EXPECT_EQ(wait_phase(0x08, 0, WaitMessage.data_out), 255);  // ERR instead of a data phase
  EXPECT_EQ(request_sense(), 0);
  EXPECT_EQ(SenseCode.key, 0x05);
  EXPECT_EQ(SenseCode.asc, c.asc);
  EXPECT_TRUE(fake.calls().empty());
}

// An operation code that is not let through gives ASC 20h. WRITE BUFFER and READ BUFFER are let
// through in other tests with modes 5 and 1, so here it is the mode field that is refused, with
// 24h.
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
  // Makes sure the background thread is inside the transport before the busy state is examined.
  fake.wait_held();
  // The mask keeps BSY (80h) and DRQ (08h): the drive must look busy and offer no data.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(alt_status() & 0x88, 0x80);
  port_out8(AtaPorts.command_base + REG_COMMAND, ATA_PACKET, 0);  // ignored while busy
  EXPECT_TRUE(adapter->background_running());
  fake.release();
  // Has to follow release(): the held command cannot end before it, and this waits for that end.
  adapter->wait_background();
  // 50h is ready with BSY, DRQ and ERR clear.
  EXPECT_EQ(alt_status(), 0x50);
  EXPECT_EQ(reason(), 3);
  EXPECT_EQ(wait_command_complete(NO_TEXT), 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // CFh is a vendor code and keeps all twelve bytes, unlike the shortened CDBs of the standard
  // groups.
  EXPECT_EQ(calls[0].cdb, bytes({0xCF, 0, 0x46, 0x4C, 0x41, 0x53, 0x48, 0, 0, 0, 0, 0}));
  EXPECT_EQ(calls[0].timeout_ms, SG_TIMEOUT_PREPARE_MS);
}

TEST_F(SgAdapterTest, EscapeEndsTheWaitWhileTheCommandRunsOn) {
  std::string error;
  // The key press is due at 0.2 seconds of the virtual clock, the 200,000,000 ns checked below.
  ASSERT_TRUE(keys_set_script("ESC@0.2", &error)) << error;
  FakeReply slow;
  slow.hold = true;
  fake.replies.push_back(slow);
  ASSERT_EQ(start({0xCF, 0, 0x46, 0x4C, 0x41, 0x53, 0x48, 0, 0, 0, 0, 0}), 0);
  fake.wait_held();
  EXPECT_EQ(wait_command_complete(NO_TEXT), 255);
  EXPECT_GE(clock_now_ns(), 200'000'000u);  // the seconds ran while the drive was busy
  EXPECT_TRUE(adapter->background_running());
  // The wait was given up but the command was not cancelled, so it has to be let go before the
  // next one can start.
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
  // No sense came from a drive here, so the adapter supplies key 0Bh itself; the single call shows
  // that REQUEST SENSE was answered without the transport.
  EXPECT_EQ(SenseCode.key, 0x0B);
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST_F(SgAdapterTest, SeparateFlashWriteIsFollowedUntilTheDriveAnswers) {
  FakeReply start_write, busy;
  busy.delivered = false;
  // The write is accepted, two TEST UNIT READY commands are lost while the drive is occupied, and
  // the third gets through. Lost commands must not end the wait.
  fake.replies = {start_write, busy, busy, FakeReply{}};
  ASSERT_EQ(write_flash(32, 18), 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].cdb, bytes({0x3B, 5, 1, 0, 0, 0x80, 0, 0, 0, 0}));
  // The parameter length in the CDB is 0, so this WRITE BUFFER has no data phase.
  EXPECT_EQ(calls[0].direction, SgDirection::kNone);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(calls[i].cdb, bytes({0, 0, 0, 0, 0, 0})) << i;
  // One pause for each TEST UNIT READY sent.
  EXPECT_EQ(fake.pauses, 3);
}

struct DeviceCase {
  const char* name;
  FakeReply reply;
  bool accepted;
  const char* words;
};

// Byte 0 holds the peripheral qualifier in its upper three bits and the device type in the lower
// five: 25h is qualifier 1 with type 05h, a CD/DVD type that is not connected.
FakeReply inquiry_reply(uint8_t byte0) {
  FakeReply r;
  r.data_in = inquiry_data(byte0, "QEMU    QEMU HARDDISK   2.5+");
  return r;
}
// Status and sense are filled in either way; delivered alone decides whether the check speaks of a
// refusal or of a failed INQUIRY.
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
  // A device that turns out to be the wrong kind has received an INQUIRY and nothing else.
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
  // /dev/null opens, so this gets past the first error and fails at the pass-through test instead.
  EXPECT_FALSE(sg_backend_start("/dev/null", &error));
  EXPECT_NE(error.find("does not take SCSI pass-through commands"), std::string::npos) << error;
  EXPECT_EQ(port_bus_backend(), nullptr);
}

// ---- What reached the drive ----------------------------------------------------------------

struct RefusalCase {
  const char* name;
  FakeReply reply;
  const char* row14;
  const char* note;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of a dump of
// the struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

FakeReply check_reply(uint8_t key, uint8_t asc) {
  FakeReply r;
  r.status = 0x02;
  r.sense = fixed_sense(key, asc, 0);
  return r;
}
// Neither issued nor delivered, unlike a command that was issued and then lost.
FakeReply kernel_refusal() {
  FakeReply r;
  r.delivered = false;
  r.issued = false;
  return r;
}

class SgRefusal : public SgAdapterTest, public ::testing::WithParamInterface<RefusalCase> {};

// The adapter takes the whole image before the kernel sees the command; a command refused
// at its CDB or by the kernel still fails on row 14, as on a drive that refuses it before
// the data, and row 16 (the flash write) stays untouched.
TEST_P(SgRefusal, ShowsOnTheStepThatIssuedTheCommand) {
  const RefusalCase& c = GetParam();
  ImageBuffer.size = 100000;
  fake.replies = {c.reply, FakeReply{}};  // the second answers REQUEST SENSE if it goes out
  // If REQUEST SENSE did go out, these zeros would appear on row 14 in place of the expected
  // sense, and the call count would be 2.
  fake.replies.back().data_in = fixed_sense(0, 0, 0);
  FILE* out = tmpfile();
  TraceBackend trace(adapter, out);
  // Port accesses now pass through the trace to the adapter and from there to the fake.
  port_bus_attach(&trace);
  EXPECT_EQ(step_send_rom_code(8, 14, 32, 14), 255);
  // Writes out the line of the last command before the file is read back.
  trace.flush_pending();
  EXPECT_EQ(screen_row_text(14).substr(32, std::strlen(c.row14)), c.row14);
  EXPECT_EQ(screen_row_text(16).find_first_not_of(' '), std::string::npos) << screen_row_text(16);
  EXPECT_EQ(fake.calls().size(), 1u);  // the sense came with the refusal

  std::rewind(out);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  std::string text = line;
  EXPECT_NE(text.find(" 3B 05 01 "), std::string::npos) << text;
  EXPECT_NE(text.find("st 51 CHECK"), std::string::npos) << text;
  EXPECT_NE(text.find(c.note), std::string::npos) << text;
  std::fclose(out);
  // The trace is a local object, so the adapter goes back on the bus before it is destroyed.
  port_bus_attach(adapter);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SgRefusal,
    ::testing::Values(RefusalCase{"InvalidOpcode", check_reply(5, 0x20), "ERROR : Sense=05-20-00",
                                  "[refused at its CDB: the data did not reach the drive]"},
                      RefusalCase{"InvalidField", check_reply(5, 0x24), "ERROR : Sense=05-24-00",
                                  "[refused at its CDB"},
                      RefusalCase{
                          "KernelRefusal", kernel_refusal(), "ERROR : Sense=0B-00-00",
                          "[refused by the kernel (SG_IO: Invalid argument): nothing reached"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SgAdapterTest, AFlashWriteThatFailsAfterItsDataStaysOnItsOwnRow) {
  // A medium error is the drive's verdict on data it took: the flash write's row shows it.
  ImageBuffer.size = 4096;
  // The same GOOD-or-CHECK reply as in the refusals, but with key 3: row 14 stays OK because the
  // data was taken, and the error moves to row 16.
  fake.replies = {check_reply(3, 0x0C)};
  EXPECT_EQ(step_send_rom_code(8, 14, 32, 14), 255);
  EXPECT_EQ(screen_row_text(14).substr(32, 2), "OK");
  EXPECT_EQ(screen_row_text(16).substr(32, 22), "ERROR : Sense=03-0C-00");
}

TEST_F(SgAdapterTest, TheTraceShowsTheAdaptersOwnInquiry) {
  fake.replies.push_back(inquiry_reply(0x05));
  std::string error;
  // Runs before the trace exists, so the adapter has to remember this INQUIRY for the trace to
  // print it ahead of the first traced command.
  ASSERT_TRUE(adapter->check_device("/dev/sg1", &error)) << error;
  FILE* out = tmpfile();
  TraceBackend trace(adapter, out);
  port_bus_attach(&trace);
  ASSERT_EQ(test_unit_ready(), 0);
  trace.flush_pending();
  std::rewind(out);
  char first[256] = {}, second[256] = {};
  ASSERT_NE(std::fgets(first, sizeof first, out), nullptr);
  ASSERT_NE(std::fgets(second, sizeof second, out), nullptr);
  EXPECT_NE(std::string(first).find(
                "sg  12 00 00 00 24 00  in 36  scsi status 00  (the adapter's own: the device "
                "type check)"),
            std::string::npos)
      << first;
  // The packet is shown with its twelve bytes as the core sent it, although the kernel gets six.
  EXPECT_NE(std::string(second).find(" 00 00 00 00 00 00 00 00 00 00 00 00  no data  st 50"),
            std::string::npos)
      << second;
  std::fclose(out);
  port_bus_attach(adapter);
}

TEST_F(SgAdapterTest, DataInNeverShowsBytesOfAnEarlierCommand) {
  // A WRITE BUFFER fills the reused buffer; the READ BUFFER after it gets 10 bytes with a
  // residual of 0 (libata), so the block is the whole length: the rest must read as zeros.
  std::fill(block.begin(), block.begin() + 1000, uint8_t{0xAA});
  ImageBuffer.size = 1000;
  transfer_count = buffer_position = 0;
  ASSERT_EQ(write_rom_chunk(32, 14, 0, 0, 1000), 0);
  FakeReply read;
  read.data_in.assign(10, 0x55);
  read.transferred = 0;
  fake.replies.push_back(read);
  // The length field 0003E8h asks for 1000 bytes, the same amount the write above left in the
  // buffer.
  ASSERT_EQ(start({0x3C, 1, 1, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0}), 0);
  ASSERT_EQ(wait_phase(0x08, 2, WaitMessage.data_in), 0);
  ASSERT_EQ(read_byte_count(), 1000);
  // 600 words are 1200 bytes against a block of 500 words. The FFFFh fill exposes words that the
  // read did not set; the first 5 words carry the 10 bytes of 55h.
  std::vector<uint16_t> words(600, 0xFFFF);  // more than the block: the rest reads 0
  bus_in16_block(AtaPorts.command_base + REG_DATA, words.data(), 600);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(words[i], 0x5555) << i;
  for (int i = 5; i < 600; ++i) ASSERT_EQ(words[i], 0) << i;
  EXPECT_EQ(wait_command_complete(WaitMessage.complete), 0);
}

TEST_F(SgAdapterTest, ABlockWriteTakesItsBlockAndDropsWhatLiesBeyond) {
  ASSERT_EQ(start({0x3B, 5, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0}), 0);
  ASSERT_EQ(wait_phase(0x08, 0, WaitMessage.data_out), 0);
  ASSERT_EQ(read_byte_count(), 10);
  // Five words fill the ten-byte block, low byte first (0201h is 1, 2); the three EEEEh words must
  // not appear in the data sent.
  const uint16_t words[8] = {0x0201, 0x0403, 0x0605, 0x0807, 0x0A09, 0xEEEE, 0xEEEE, 0xEEEE};
  bus_out16_block(AtaPorts.command_base + REG_DATA, words, 8);
  EXPECT_EQ(wait_command_complete(WaitMessage.complete), 0);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data_out, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// A drive that ends its command between the two status reads of one poll round: BSY at the
// phase test, CHECK at the error test, the interrupt reason never read.
class EndsBetweenReads : public PortBackend {
 public:
  uint8_t in8(uint16_t port) override {
    // The low digit is enough to tell the registers used here apart: 0x177 ends in 7, 0x376 in 6,
    // 0x172 in 2.
    switch (port & 0x0F) {
      case 0x07:  // status
        // phase_ 0 is idle (50h), 1 waits for the packet with DRQ set (58h), 2 has ended with ERR
        // set (51h).
        return phase_ == 2 ? 0x51 : phase_ == 1 ? 0x58 : 0x50;
      case 0x06:  // alternate status (0x376)
        if (phase_ != 2) return phase_ == 1 ? 0x58 : 0x50;
        // The first alternate status read after the packet still shows BSY (D0h), and later ones
        // show the error, which places the end of the command between two reads.
        return alt_reads_++ == 0 ? 0xD0 : 0x51;
      case 0x02:
        return phase_ == 1 ? 1 : 3;
      default:
        return 0;
    }
  }
  uint16_t in16(uint16_t) override { return 0; }
  void out8(uint16_t port, uint8_t value) override {
    // A0h is the PACKET command. The counters restart with it, so each command goes through the
    // same sequence.
    if ((port & 0x0F) == 0x07 && value == 0xA0) phase_ = 1, words_ = 0, alt_reads_ = 0;
  }
  void out16(uint16_t, uint16_t) override {
    // Six words are the twelve packet bytes; the command ends as soon as the last one arrives.
    if (phase_ == 1 && ++words_ == 6) phase_ = 2;
  }

 private:
  int phase_ = 0, words_ = 0, alt_reads_ = 0;
};

TEST_F(SgAdapterTest, TheTraceGivesOneStatusFormHoweverThePollsFall) {
  EndsBetweenReads drive;
  FILE* out = tmpfile();
  TraceBackend trace(&drive, out);
  port_bus_attach(&trace);
  EXPECT_EQ(test_unit_ready(), 255);
  trace.flush_pending();
  std::rewind(out);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  EXPECT_NE(std::string(line).find("no data  st 51 CHECK"), std::string::npos) << line;
  std::fclose(out);
  // Both the trace and the drive are locals, so the bus is given the adapter again before they go
  // out of scope.
  port_bus_attach(adapter);
}

}  // namespace
