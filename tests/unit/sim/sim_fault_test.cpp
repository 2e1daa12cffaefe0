// Every named fault fires where it should, shows the way a drive would, and is counted.
#include <gtest/gtest.h>

#include <functional>

#include "sim_drive.h"
#include "unit/sim/sim_host.h"

using simtest::Host;
using simtest::make_image;
using simtest::Result;

namespace {

// One second in the nanoseconds of the program clock.
constexpr uint64_t S = 1000000000ull;

// One fault and how the host should see it. In desc a fault may end in /skip/times: /1/2 lets one
// matching occasion pass and fires on the next two. check gets a host whose drive is already
// selected.
struct FaultCase {
  const char* name;
  const char* desc;
  std::function<void(Host&)> check;
};

// googletest prints a failing parameter through this; without it the message would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

class SimFault : public ::testing::TestWithParam<FaultCase> {
  void TearDown() override { sim_backend_stop(); }
};

TEST_P(SimFault, FiresAndIsCounted) {
  const FaultCase& c = GetParam();
  std::string error;
  ASSERT_TRUE(sim_backend_start(c.desc, &error)) << error;
  Host host;
  // Longer than the 70 s of the delay case. Checks that expect a wait to run out lower it to 3 s.
  host.budget_ns = 100 * S;
  // This is the first selection, so faults that act on selecting skip it with /1.
  ASSERT_EQ(host.select(), 0xE0);
  c.check(host);
  ASSERT_NE(sim_backend_drive(), nullptr);
  ASSERT_FALSE(sim_backend_drive()->faults().empty());
  // A check that passes without its fault having fired still fails here. The count is that of the
  // first fault in the description, so the fault under test has to be named first.
  EXPECT_GE(sim_backend_drive()->faults()[0].fired, 1u);
  EXPECT_NE(sim_backend_summary().find("fired"), std::string::npos);
}

std::vector<uint8_t> qv_image() { return make_image("VANTOREX QV6210 DOWNLOAD", "1.20", 4096); }

// The last argument is the length: with 0 bytes there is no data phase. The HT loaders take this
// as the order to write their flash.
std::vector<uint8_t> start_cdb() { return Host::be24_cdb(0x3B, 5, 1, 0x80, 0); }

// failed_at names the step at which the host gave up, and sense() gives key, code and qualifier in
// hex as REQUEST SENSE returned them.
const FaultCase kCases[] = {
    {"packeterr", "QV-6210,fault=packeterr/0/1",
     [](Host& h) {
       // The limit /0/1 makes it fire once, so the REQUEST SENSE behind sense() gets through.
       EXPECT_EQ(h.command({0x00}).failed_at, "packet err");
       EXPECT_EQ(h.sense(), "0B-4E-00");
     }},
    {"dataerr", "QV-6210,fault=dataerr:12",
     [](Host& h) {
       // The error comes in place of the data phase, hence no blocks. The fault is tied to opcode
       // 12, so the command 00 at the end succeeds.
       Result r = h.command({0x12, 0, 0, 0, 0x60});
       EXPECT_EQ(r.failed_at, "check");
       EXPECT_TRUE(r.blocks.empty());
       EXPECT_EQ(h.sense(), "04-44-00");
       EXPECT_TRUE(h.command({0x00}).ok);
     }},
    {"check any", "QV-6210,fault=check:04-44-50",
     [](Host& h) {
       EXPECT_EQ(h.command({0x00}).failed_at, "check");
       EXPECT_EQ(h.sense(), "04-44-50");  // REQUEST SENSE itself is spared
     }},
    {"check one opcode after skipping", "QV-6210,loader,fault=check:3C:05-24-00/1",
     [](Host& h) {
       EXPECT_TRUE(h.read_buffer(0x8E, 2).ok);
       Result r = h.read_buffer(0x6E, 2);
       EXPECT_EQ(r.in.size(), 2u);  // the data came, the completion reports the error
       EXPECT_FALSE(r.ok);
       EXPECT_TRUE(h.command({0x00}).ok);
     }},
    {"check on the start command", "HT-7840,loader,fault=check:start:04-D0-02",
     [](Host& h) {
       // The image transfer and the start command share opcode 3B; "start" in the fault picks out
       // the second, so the transfer has to pass.
       EXPECT_TRUE(h.write_buffer(0, qv_image(), false).ok);
       EXPECT_FALSE(h.command(start_cdb()).ok);
       EXPECT_EQ(h.sense(), "04-D0-02");
     }},
    {"nophase", "QV-6210,fault=nophase:12",
     [](Host& h) {
       // The phase never comes, so the whole budget is spent waiting.
       h.budget_ns = 3 * S;
       EXPECT_EQ(h.command({0x12, 0, 0, 0, 0x60}).failed_at, "phase");
       EXPECT_TRUE(h.command({0x00}).ok);  // a new command is taken
     }},
    {"busy", "QV-6210,fault=busy:00",
     [](Host& h) {
       h.budget_ns = 3 * S;
       EXPECT_EQ(h.command({0x00}).failed_at, "phase");
       // Unlike nophase, the drive still shows busy after the host has given up.
       EXPECT_EQ(h.in8(7) & 0x80, 0x80);
     }},
    {"delay", "QV-6210,fault=delay:12:70",
     [](Host& h) {
       uint64_t t0 = clock_now_ns();
       EXPECT_NE(h.identity(), "");
       EXPECT_GE(clock_now_ns() - t0, 70 * S);
       // The upper bound shows that the delay is applied once and that the rest of the command
       // takes less than a second.
       EXPECT_LT(clock_now_ns() - t0, 71 * S);
     }},
    {"short in", "QV-6210,loader,fault=short:3C:10",
     [](Host& h) {
       // The command ends without an error, so the byte count is the one sign that 90 bytes are
       // missing.
       Result r = h.read_buffer(0, 100);
       EXPECT_TRUE(r.ok);
       EXPECT_EQ(r.in.size(), 10u);
     }},
    {"short out", "QV-6210,loader,fault=short:3B:1000",
     [](Host& h) {
       Result r = h.write_buffer(0, qv_image(), false);
       EXPECT_TRUE(r.ok);
       EXPECT_EQ(r.sent, 1000u);
     }},
    {"longinq", "QV-6210,fault=longinq",
     [](Host& h) {
       // The host allowed 0x60, or 96, bytes and is offered 128, so a reader must cope with more
       // than it asked for.
       EXPECT_EQ(h.command({0x12, 0, 0, 0, 0x60}).in.size(), 128u);
     }},
    {"odd", "QV-6210,fault=odd:12",
     [](Host& h) {
       Result r = h.command({0x12, 0, 0, 0, 0x60});
       EXPECT_TRUE(r.ok);
       // One byte fewer than the 96 requested, which makes the last data word half filled.
       EXPECT_EQ(r.blocks, std::vector<uint32_t>{95});
     }},
    {"oddlimit", "QV-6210,loader,fault=oddlimit",
     [](Host& h) {
       Result r = h.read_buffer(0, 140000);
       EXPECT_TRUE(r.ok);
       // Two blocks of the odd size 65535 leave 8930 of the 140000 bytes for the third.
       EXPECT_EQ(r.blocks, (std::vector<uint32_t>{0xFFFF, 0xFFFF, 140000 - 2 * 0xFFFF}));
     }},
    {"shortsense", "QV-6210,fault=shortsense:8",
     [](Host& h) {
       // The drive rejects opcode 0x55 and keeps sense key 5. Eight bytes still include the key at
       // byte 2, but not the additional code at byte 12.
       h.command({0x55});
       Result r = h.command({0x03, 0, 0, 0, 0xFF});
       EXPECT_TRUE(r.ok);
       EXPECT_EQ(r.in.size(), 8u);
       EXPECT_EQ(r.in[2], 0x05);
     }},
    {"readback", "QV-6210,loader,fault=readback:121",
     [](Host& h) {
       std::vector<uint8_t> image = qv_image();
       ASSERT_TRUE(h.write_buffer(0, image, true).ok);
       Result r = h.read_buffer(0, 4096 - 32);
       ASSERT_TRUE(r.ok);
       // Index i is file byte i + 32, so the one differing byte, 0x121, turns up at index 257. The
       // comparison demands a difference there and equality everywhere else.
       for (size_t i = 0; i < r.in.size(); ++i)
         EXPECT_EQ(r.in[i] != image[i + 32], i + 32 == 0x121) << i;
     }},
    {"flashfail on the write flag", "QV-6210,loader,writes=3,fault=flashfail",
     [](Host& h) {
       EXPECT_EQ(h.write_buffer(0, qv_image(), true).failed_at, "check");
       EXPECT_EQ(h.sense(), "04-D0-02");
       // The failed attempt counts too: the counter goes from 3 to 4.
       EXPECT_EQ(sim_backend_drive()->write_counter(), 4);
       EXPECT_TRUE(h.program_change(h.identity()).ok);
       EXPECT_EQ(h.identity(), "VANTOREXDVD-ROM QV-6210G1.00");  // old code still runs
     }},
    {"flashfail after the start command", "HT-7830,loader,fault=flashfail:start",
     [](Host& h) {
       // Read before the flash write, because an INQUIRY after it would be the next command and
       // could meet the deferred error first.
       std::string id = h.identity();
       EXPECT_TRUE(h.write_buffer(0, qv_image(), false).ok);
       EXPECT_TRUE(h.command(start_cdb()).ok);
       uint8_t s = 0;
       // The lambda keeps the status that ended the wait: 0x51 has busy and data request clear and
       // the error bit 0x01 set.
       EXPECT_TRUE(h.wait([&] { return ((s = h.in8(7)) & 0x88) == 0; }));
       EXPECT_EQ(s, 0x51);
       // Deferred: the next command reports it, and REQUEST SENSE after it tells why.
       EXPECT_FALSE(h.program_change(id).ok);
       EXPECT_EQ(h.sense(), "04-D0-02");
       EXPECT_TRUE(sim_backend_drive()->loader_mode());
     }},
    {"pcrefuse", "QV-6210,fault=pcrefuse:enter",
     [](Host& h) {
       EXPECT_FALSE(h.program_change(h.identity()).ok);
       EXPECT_EQ(h.sense(), "05-26-00");
       EXPECT_EQ(h.identity(), "VANTOREXDVD-ROM QV-6210G1.00");
     }},
    {"pcrefuse leaving", "QV-6210,fault=pcrefuse:leave",
     [](Host& h) {
       // The first program change enters the loader and passes; the second, out of it, is refused
       // and the loader stays.
       EXPECT_TRUE(h.program_change(h.identity()).ok);
       EXPECT_FALSE(h.program_change(h.identity()).ok);
       EXPECT_EQ(h.identity(), "VANTOREX QV6210 DOWNLOAD1.00");
     }},
    {"pcignore", "QV-6210,fault=pcignore",
     [](Host& h) {
       // The command reports success although nothing changed, so only the identity read
       // afterwards reveals it.
       EXPECT_TRUE(h.program_change(h.identity()).ok);
       EXPECT_EQ(h.identity(), "VANTOREXDVD-ROM QV-6210G1.00");
     }},
    {"refuse", "QV-6210,loader,fault=refuse",
     [](Host& h) {
       EXPECT_FALSE(h.write_buffer(0, qv_image(), true).ok);
       EXPECT_EQ(h.sense(), "04-44-50");
       EXPECT_EQ(sim_backend_drive()->flash_writes(), 0u);
     }},
    {"attention", "QV-6210,fault=attention",
     [](Host& h) {
       EXPECT_NE(h.identity(), "");  // INQUIRY is spared
       EXPECT_FALSE(h.command({0x00}).ok);
       EXPECT_EQ(h.sense(), "06-29-00");
       EXPECT_TRUE(h.command({0x00}).ok);
     }},
    {"block", "QV-6210,loader,fault=block:3C:1000",
     [](Host& h) {
       Result r = h.read_buffer(0, 2500);
       EXPECT_TRUE(r.ok);
       EXPECT_EQ(r.blocks, (std::vector<uint32_t>{1000, 1000, 500}));
       // The smaller limit wins: the host's 0x200 is 512, below the drive's 1000.
       EXPECT_EQ(h.read_buffer(0, 2500, 0x200).blocks.front(), 0x200u);  // the host's is lower
     }},
    {"long in", "QV-6210,loader,fault=long:3C:4",
     [](Host& h) {
       Result r = h.read_buffer(0, 100);
       EXPECT_TRUE(r.ok);
       // Four bytes more than the 100 requested arrive in the same block.
       EXPECT_EQ(r.blocks, std::vector<uint32_t>{104});
     }},
    {"long out", "QV-6210,loader,fault=long:3B:6",
     [](Host& h) {
       Result r = h.write_buffer(0, qv_image(), false);
       EXPECT_TRUE(r.ok);
       EXPECT_EQ(r.blocks, std::vector<uint32_t>{4102});
       // The drive asks for 4096 + 6 bytes and keeps them all, the extra ones included.
       EXPECT_EQ(sim_backend_drive()->received().size(), 4102u);
     }},
    {"statusdrq", "QV-6210,fault=statusdrq:00:5/0/1",
     [](Host& h) {
       // Reason 3 with DRQ: no data phase, and not yet the status phase.
       EXPECT_EQ(h.command({0x00}).failed_at, "reason");  // 2 status reads so far
       // Of the five status reads that show data request, the failed command used two, so three
       // remain. The cap of 100 ends the loop if the drive never lets go.
       int more = 0;
       while ((h.alt_status() & 0x88) == 0x08 && more < 100) ++more;
       EXPECT_EQ(more, 3);
       EXPECT_EQ(h.in8(2) & 3, 3);
       EXPECT_TRUE(h.command({0x00}).ok);
     }},
    {"busypolls", "QV-6210,fault=busypolls:7/1/1",
     [](Host& h) {
       // The test body made the first selection, which /1/1 skips; this write is the one that
       // makes the next seven status reads busy.
       h.out8(6, 0xE0);  // the second selection
       int busy = 0;
       while ((h.in8(7) & 0x80) && busy < 100) ++busy;
       EXPECT_EQ(busy, 7);
       EXPECT_TRUE(h.command({0x00}).ok);
     }},
    {"packetbusy for a while", "QV-6210,fault=packetbusy:2.5",
     [](Host& h) {
       uint64_t t0 = clock_now_ns();
       EXPECT_TRUE(h.command({0x00}).ok);
       // 2.5 s written as 2500 ms in nanoseconds.
       EXPECT_GE(clock_now_ns() - t0, 2500 * 1000000ull);
     }},
    {"packetbusy for good", "QV-6210,fault=packetbusy",
     [](Host& h) {
       h.budget_ns = 3 * S;
       // Without a duration the busy state outlasts the budget, which is cut to 3 s for that
       // reason.
       EXPECT_EQ(h.command({0x00}).failed_at, "packet busy");
     }},
    {"nodrq", "QV-6210,fault=nodrq/0/1",
     [](Host& h) {
       Result r = h.command({0x00});
       EXPECT_EQ(r.failed_at, "no drq");
       // 0x50 has neither busy nor the error bit set, so the missing data request is all the host
       // can go by.
       EXPECT_EQ(r.status, 0x50);
       EXPECT_TRUE(h.command({0x00}).ok);  // a new command is taken
     }},
    {"devreg", "QV-6210,fault=devreg:A0/1",
     [](Host& h) {
       // The register reads back A0 instead of E0, yet the drive goes on taking commands.
       EXPECT_EQ(h.select(), 0xA0);
       EXPECT_TRUE(h.command({0x00}).ok);
     }},
    {"senseflags", "QV-6210,fault=senseflags,fault=check:00:05-24-00",
     [](Host& h) {
       EXPECT_FALSE(h.command({0x00}).ok);
       Result r = h.command({0x03, 0, 0, 0, 0xFF});
       ASSERT_EQ(r.in.size(), 18u);
       // A flag bit stands above the sense key: 0x85 is 0x80 with key 5, so the key has to be
       // masked out.
       EXPECT_EQ(r.in[2], 0x85);
       EXPECT_EQ(r.in[12], 0x24);
     }},
    {"emptyblock", "QV-6210,loader,fault=emptyblock:3C/0/1",
     [](Host& h) {
       Result r = h.read_buffer(0x6E, 2);
       EXPECT_TRUE(r.ok);
       // A data phase did take place, with a byte count of 0; that differs from an empty list,
       // which means no data phase.
       EXPECT_EQ(r.blocks, std::vector<uint32_t>{0});
       EXPECT_TRUE(r.in.empty());
       EXPECT_EQ(h.read_buffer(0x6E, 2).in.size(), 2u);
     }},
    {"pcerror", "QV-6210,fault=pcerror:enter",
     [](Host& h) {
       // Result and sense are the same as for pcrefuse, so the host can tell the two apart only by
       // reading the identity.
       EXPECT_FALSE(h.program_change(h.identity()).ok);
       EXPECT_EQ(h.sense(), "05-26-00");
       EXPECT_EQ(h.identity(), "VANTOREX QV6210 DOWNLOAD1.00");  // switched all the same
     }},
};

// The tests are numbered, since case names with blanks are not valid in a test name.
INSTANTIATE_TEST_SUITE_P(All, SimFault, ::testing::ValuesIn(kCases));

TEST(SimFaultLimits, SkipAndTimesBoundWhenAFaultFires) {
  std::string error;
  ASSERT_TRUE(sim_backend_start("QV-6210,fault=check:00:02-3A-00/1/2", &error)) << error;
  Host host;
  host.select();
  std::vector<bool> ok;
  for (int i = 0; i < 5; ++i) ok.push_back(host.command({0x00}).ok);
  // /1/2 lets the first command pass, fails the second and third, and is used up for the last two.
  EXPECT_EQ(ok, (std::vector<bool>{true, false, false, true, true}));
  EXPECT_EQ(sim_backend_drive()->faults()[0].fired, 2u);
  EXPECT_NE(sim_backend_summary().find("check:00:02-3A-00/1/2: fired 2"), std::string::npos);
  sim_backend_stop();
}

// A host that stops reading in the middle of a reply (after a mismatch) is not kept waiting
// for ever: the drive gives the phase up and reports an aborted command.
TEST(SimTimeout, UnreadDataPhaseEndsInError) {
  std::string error;
  ASSERT_TRUE(sim_backend_start("QV-6210,loader", &error)) << error;
  Host host;
  host.select();
  // Registers 4 and 5 give the byte count limit 0xFFFF, and 0xA0 in register 7 starts a PACKET
  // command. It is done by hand because Host would read the reply to its end.
  host.out8(4, 0xFF), host.out8(5, 0xFF), host.out8(7, 0xA0);
  ASSERT_TRUE(host.wait([&] { return (host.alt_status() & 0x88) == 0x08; }));
  std::vector<uint8_t> cdb = Host::be24_cdb(0x3C, 1, 1, 0, 200000);
  // A packet is 12 bytes, sent as six words with the earlier byte in the low half.
  cdb.resize(12);
  for (int k = 0; k < 6; ++k)
    host.bus()->out16(0x1F0, static_cast<uint16_t>(cdb[2 * k] | cdb[2 * k + 1] << 8));
  ASSERT_TRUE(host.wait([&] { return (host.alt_status() & 0x88) == 0x08; }));
  // 100 words take 200 of the 200000 bytes, which leaves the drive in the middle of its data
  // phase.
  for (int w = 0; w < 100; ++w) host.bus()->in16(0x1F0);
  // Six seconds without a read are more than the drive waits. It then shows the error bit and the
  // status phase, with both reason bits set, and sense key 0B.
  clock_advance_ns(6 * S);
  EXPECT_EQ(host.alt_status(), 0x51);
  EXPECT_EQ(host.in8(2) & 3, 3);
  EXPECT_EQ(host.sense(), "0B-00-00");
  sim_backend_stop();
}

}  // namespace
