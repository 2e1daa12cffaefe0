// The drive at the register level: command shapes, blocks, sense, presence.
#include <gtest/gtest.h>

#include "sim_drive.h"
#include "unit/sim/sim_host.h"

using simtest::Host;
using simtest::Result;

namespace {

// Each test starts its own drive from a description and talks to it through host, which finds it
// on the port bus. TearDown() also runs after a failed assertion, so no drive is left for the next
// test.
class SimProtocol : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from start() only; the test body goes on. The select() also
  // places a drive described without a slot on the primary master, the position the tests then
  // use.
  void start(const std::string& desc) {
    std::string error;
    ASSERT_TRUE(sim_backend_start(desc, &error)) << error;
    ASSERT_EQ(host.select(), 0xE0);
  }
  void TearDown() override { sim_backend_stop(); }
  Host host;
};

TEST_F(SimProtocol, NoDataCommandEndsInStatusPhaseAndStatusReadEndsInterrupt) {
  start("QV-6210,slot=pm");
  Result r = host.command({0x00});
  ASSERT_TRUE(r.ok) << r.failed_at;
  EXPECT_TRUE(r.blocks.empty());
  // 0x50 has BSY, DRQ and ERR all clear.
  EXPECT_EQ(r.status, 0x50);
  EXPECT_EQ(host.in8(2), 3);
  // The last in8(7) in command() is what drops the interrupt; polling the alternate status would
  // leave it raised.
  EXPECT_FALSE(sim_backend_drive()->intrq());
}

// Sends the command by hand because command() would run past the states checked here: busy, ready
// for the packet, busy again.
TEST_F(SimProtocol, PacketPhaseTakesSixWordsAfterBusy) {
  start("QV-6210");
  host.out8(7, 0xA0);
  EXPECT_EQ(host.alt_status() & 0x80, 0x80);
  ASSERT_TRUE(host.wait([&] { return (host.alt_status() & 0x80) == 0; }));
  // 0x58 is the idle 0x50 plus DRQ.
  EXPECT_EQ(host.alt_status(), 0x58);
  EXPECT_EQ(host.in8(2), 1);
  for (int k = 0; k < 6; ++k) host.bus()->out16(0x1F0, 0);
  // The sixth word must clear DRQ and set BSY at once, before any further poll.
  EXPECT_EQ(host.alt_status() & 0x88, 0x80);  // processing the packet
}

TEST_F(SimProtocol, InquiryGivesStandardDataAndHonoursAllocationLength) {
  start("QV-6210");
  Result r = host.command({0x12, 0, 0, 0, 0x60});
  ASSERT_TRUE(r.ok) << r.failed_at;
  ASSERT_EQ(r.in.size(), 96u);
  EXPECT_EQ(r.blocks, std::vector<uint32_t>{96});
  EXPECT_EQ(r.in[0], 0x05);
  EXPECT_EQ(r.in[1] & 0x80, 0x80);
  // The additional length counts the bytes after byte 4: 96 - 5 = 91.
  EXPECT_EQ(r.in[4], 91);
  EXPECT_EQ(std::string(r.in.begin() + 8, r.in.begin() + 36), "VANTOREXDVD-ROM QV-6210G1.00");
  // A shorter allocation length cuts the reply, here to 36 bytes, and is not an error.
  EXPECT_EQ(host.command({0x12, 0, 0, 0, 36}).in.size(), 36u);
}

TEST_F(SimProtocol, IdentityKeysChangeWhatInquiryReports) {
  start("opt7300k,vendor=ACME,rev=2.5");
  // Fields keep their widths: "ACME" is padded to 8, the product takes 16 with a leading space of
  // its own, and "2.5" is padded to 4.
  EXPECT_EQ(host.identity(), "ACME     DVDROM OPT7300K2.5 ");
}

TEST_F(SimProtocol, RequestSenseReportsOnceThenClears) {
  start("QV-6210");
  // An unknown operation code: the command ends with ERR set, 0x51 instead of 0x50, and leaves
  // sense data behind.
  Result r = host.command({0x55});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0x51);
  Result s = host.command({0x03, 0, 0, 0, 0xFF});
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.in.size(), 18u);
  EXPECT_EQ(s.in[0], 0x70);
  // The REQUEST SENSE above has already taken the sense data, so a second one reports no error.
  EXPECT_EQ(host.sense(), "00-00-00");
  // The normal firmware has no download commands; bad fields in the loader are refused.
  EXPECT_FALSE(host.read_buffer(0x6E, 2).ok);
  EXPECT_EQ(host.sense(), "05-20-00");
}

// 05-24-00 means a bad field in the packet, 05-20-00 an unknown command and 05-26-00 bad parameter
// data. sense() must directly follow each refused command, as it reads and clears what that
// command left.
TEST_F(SimProtocol, LoaderRefusesBadFieldsAndBadParameterData) {
  start("LM-310,loader");
  struct Case {
    std::vector<uint8_t> cdb;
    std::string sense;
  } cases[] = {
      {Host::be24_cdb(0x3C, 2, 1, 0, 2), "05-24-00"},        // read mode 2
      {Host::be24_cdb(0x3C, 1, 0, 0, 2), "05-24-00"},        // buffer 0
      {Host::be24_cdb(0x3B, 4, 0, 0, 2), "05-24-00"},        // write mode 4
      {Host::be24_cdb(0x3B, 5, 0, 0x8FFFF, 2), "05-24-00"},  // past the buffer
      {{0xCF, 0, 'F', 'L', 'A', 'S', 'X'}, "05-24-00"},      // wrong preparation
      {{0xCC, 0, 0, 0, 0, 0, 0, 0, 0x10}, "05-24-00"},       // program change of 16 bytes
      {{0xA8}, "05-20-00"},
  };
  for (const Case& c : cases) {
    // The four zero bytes are sent only if the drive opens a data-out phase.
    EXPECT_FALSE(host.command(c.cdb, std::vector<uint8_t>(4)).ok);
    EXPECT_EQ(host.sense(), c.sense) << int(c.cdb[0]);
  }
  // The same packet as the refused one but for its last letter, so the signature alone decides.
  EXPECT_TRUE(host.command({0xCF, 0, 'F', 'L', 'A', 'S', 'H'}).ok);
  EXPECT_TRUE(sim_backend_drive()->prepared());
  std::vector<uint8_t> erase(35, 'x');
  EXPECT_FALSE(host.write_buffer(0x80, erase, true).ok);
  // Here the packet's fields pass and the 35 bytes of data are refused, hence 26 and not 24.
  EXPECT_EQ(host.sense(), "05-26-00");
}

TEST_F(SimProtocol, LongReplyIsCutIntoBlocksByTheByteCountLimit) {
  start("QV-6210,loader");
  // An odd limit is rounded down to even, so 0xFFFF gives blocks of 0xFFFE and 0x0101 blocks of
  // 0x100. The last block carries the rest, which may be odd: 200000 - 3 * 65534 = 3398, and
  // 0x10001 - 2 * 0x8000 = 1.
  struct Case {
    uint16_t limit;
    uint32_t length;
    std::vector<uint32_t> blocks;
  } cases[] = {
      {0xFFFF, 200000, {0xFFFE, 0xFFFE, 0xFFFE, 200000 - 3 * 0xFFFE}},
      {0x8000, 0x10001, {0x8000, 0x8000, 1}},
      {0x0101, 0x200, {0x100, 0x100}},
  };
  for (const Case& c : cases) {
    Result r = host.read_buffer(0, c.length, c.limit);
    ASSERT_TRUE(r.ok) << r.failed_at;
    EXPECT_EQ(r.blocks, c.blocks) << c.limit;
    EXPECT_EQ(r.in.size(), c.length);
  }
}

TEST_F(SimProtocol, DataWordsCarryTheEarlierByteOnTheLowLines) {
  start("QV-6210,loader");
  std::vector<uint8_t> data = {0x11, 0x22, 0x33, 0x44};
  // Bytes written at offset 32 with the flag clear are expected back at offset 0 of the read.
  ASSERT_TRUE(host.write_buffer(32, data, false).ok);
  host.command(Host::be24_cdb(0x3C, 1, 1, 0, 4));
  host.out8(6, 0xE0);
  // Read the reply by hand: first word low byte is the first byte.
  host.out8(7, 0xA0);
  // Mask 0x88 takes BSY and DRQ together: only 0x08, not busy and ready to transfer, ends the
  // wait.
  ASSERT_TRUE(host.wait([&] { return (host.alt_status() & 0x88) == 0x08; }));
  std::vector<uint8_t> cdb = Host::be24_cdb(0x3C, 1, 1, 0, 4);
  cdb.resize(12);
  for (int k = 0; k < 6; ++k)
    host.bus()->out16(0x1F0, static_cast<uint16_t>(cdb[2 * k] | cdb[2 * k + 1] << 8));
  ASSERT_TRUE(host.wait([&] { return (host.alt_status() & 0x88) == 0x08; }));
  EXPECT_EQ(host.in8(2) & 3, 2);
  // 0x11 comes first and lies on the low lines, so the word reads 0x2211.
  EXPECT_EQ(host.bus()->in16(0x1F0), 0x2211);
  EXPECT_EQ(host.bus()->in16(0x1F0), 0x4433);
}

// A description, the position to select, and the values the device and status registers must then
// show.
struct PresenceCase {
  std::string desc;
  int channel, device;
  uint8_t reads;
  uint8_t status;
};

class SimPresence : public ::testing::TestWithParam<PresenceCase> {
  void TearDown() override { sim_backend_stop(); }
};

// The device byte is written before the status is read, since it decides which position answers.
TEST_P(SimPresence, DeviceRegisterReadsBackAsTheBusWould) {
  const PresenceCase& c = GetParam();
  std::string error;
  ASSERT_TRUE(sim_backend_start(c.desc, &error)) << error;
  Host host;
  host.use(c.channel, c.device);
  EXPECT_EQ(host.select(), c.reads);
  EXPECT_EQ(host.in8(7), c.status);
}

// An empty position beside a drive echoes the device byte but shows status 0x00, so the echo alone
// does not prove a drive. The empty= key changes what such a position reads, up to a floating
// 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Positions, SimPresence,
    ::testing::Values(PresenceCase{"QV-6210,slot=pm", 0, 0, 0xE0, 0x50},
                      PresenceCase{"QV-6210,slot=pm", 0, 1, 0xF0, 0x00},  // latched beside
                      PresenceCase{"QV-6210,slot=pm", 1, 0, 0xFF, 0xFF},  // other channel
                      PresenceCase{"QV-6210,slot=ss", 1, 1, 0xF0, 0x50},
                      PresenceCase{"QV-6210,slot=pm,empty=float", 0, 1, 0xFF, 0xFF},
                      PresenceCase{"QV-6210,slot=pm,empty=e0", 0, 1, 0xE0, 0x00},
                      PresenceCase{"QV-6210,slot=pm,empty=zero", 1, 0, 0x00, 0x00},
                      PresenceCase{"QV-6210,fault=absent", 0, 0, 0xFF, 0xFF},
                      PresenceCase{"QV-6210", 1, 1, 0xF0, 0x50}));  // placed where selected

TEST(SimDescription, BadDescriptionsAreRefusedWithAReason) {
  const char* bad[] = {"",
                       "QV-9999",
                       "QV-6210,colour=red",
                       "QV-6210,rev=12345",
                       "QV-6210,softid=XYZ",
                       "QV-6210,writes=70000",
                       "QV-6210,slot=tm",
                       "QV-6210,fault=melt",
                       "QV-6210,fault=check",
                       "QV-6210,fault=check:3B:04-D0",
                       "QV-6210,fault=long",
                       "QV-6210,fault=block:3B:0",
                       "QV-6210,fault=devreg:E",
                       "QV-6210,fault=senseflags:85",
                       "QV-6210,fault=busypolls",
                       "QV-6210,loader=1"};
  for (const char* desc : bad) {
    // A fresh string each time, so that a reason left by an earlier description cannot pass for
    // this one's.
    std::string error;
    EXPECT_FALSE(sim_backend_start(desc, &error)) << desc;
    EXPECT_FALSE(error.empty()) << desc;
  }
  std::string error;
  // The counterpart: a lower-case model with two well-formed faults is accepted.
  EXPECT_TRUE(sim_backend_start("qv-6210,fault=check:3B:04-D0-02/1/2,fault=short:3C:10", &error))
      << error;
  sim_backend_stop();
}

}  // namespace

namespace {

// IDENTIFY PACKET DEVICE as ATA gives it: 256 words, a string's first character in the high
// byte of its word, the serial number in words 10-19.
TEST_F(SimProtocol, IdentifyPacketDeviceGivesTheSerialNumberInAtaOrder) {
  struct Case {
    const char* sim;
    const char* serial_field;  // 20 characters
  };
  const Case cases[] = {
      {"QV-6210,slot=pm", "QV-6210-0001        "},
      {"QV-6210,slot=pm,serial=A1", "A1                  "},
      {"QV-6210,slot=pm,fault=noserial", "                    "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim);
    start(c.sim);
    // 0xA1 has no packet phase: the drive goes from busy straight to its data.
    host.out8(7, 0xA1);
    ASSERT_TRUE(host.wait([&] { return (host.alt_status() & 0x88) == 0x08; }));
    std::vector<uint16_t> words;
    for (int k = 0; k < 256; ++k) words.push_back(host.bus()->in16(host.cmd));
    // With all 256 words taken, BSY, DRQ and ERR must all be clear.
    ASSERT_TRUE(host.wait([&] { return (host.alt_status() & 0x89) == 0; }));
    EXPECT_EQ(words[0], 0x85C0);
    std::string serial;
    // High byte first, the reverse of packet data: "QV" arrives as 0x5156. Ten words give the 20
    // characters.
    for (int k = 10; k < 20; ++k) serial += {char(words[k] >> 8), char(words[k] & 0xFF)};
    EXPECT_EQ(serial, c.serial_field);
    EXPECT_EQ(words[27], 'V' << 8 | 'A');  // "VANTOREX..."
    // The command counts for no fault: the next PACKET command is the first they see.
    EXPECT_TRUE(host.command({0x00}).ok);
    // Stops the drive before the next case starts one. TearDown() stops again after the last case,
    // so a repeated stop has to be harmless.
    sim_backend_stop();
  }
}

TEST_F(SimProtocol, SerialPageAndTheNextDriveInARow) {
  start("QV-6210,slot=pm,serial=SN-0099");
  Result page = host.command({0x12, 0x01, 0x80, 0x00, 0xFC});
  ASSERT_TRUE(page.ok) << page.failed_at;
  // Type, page code, a zero and the length 7, then the serial. The explicit 11 is needed because
  // the zero byte would end the string early.
  EXPECT_EQ(std::string(page.in.begin(), page.in.end()),
            std::string("\x05\x80\x00\x07SN-0099", 11));
  EXPECT_FALSE(host.command({0x12, 0x01, 0x83, 0x00, 0xFC}).ok);  // no other page
  sim_backend_swap();
  // The carry keeps the width: 0099 becomes 0100.
  EXPECT_EQ(sim_backend_drive()->serial(), "SN-0100");

  // The trailing digits count up and grow when they must, as X9 to X10; a serial without any gets
  // "-2".
  const std::pair<const char*, const char*> next[] = {
      {"QV-6210-0001", "QV-6210-0002"}, {"X9", "X10"}, {"ABC", "ABC-2"}, {"99", "100"}};
  for (const auto& [serial, following] : next) EXPECT_EQ(sim::next_serial(serial), following);
}

}  // namespace
