// The drive through a whole download: program change, buffer views, flash, restart.
#include <gtest/gtest.h>

#include "sim_drive.h"
#include "unit/sim/sim_host.h"

using simtest::Host;
using simtest::make_image;
using simtest::Result;

namespace {

// Holds the host side of one simulated drive. A test may call start again for another drive. An
// ASSERT inside start leaves start alone, not the calling test, and TearDown stops the drive even
// when a test ends early.
class SimDownload : public ::testing::Test {
 protected:
  void start(const std::string& desc) {
    std::string error;
    ASSERT_TRUE(sim_backend_start(desc, &error)) << error;
    // The select has to read back the device value it wrote before commands make sense.
    ASSERT_EQ(host.select(), host.device);
  }
  void TearDown() override { sim_backend_stop(); }
  // Into the loader the way the tool does it, and what INQUIRY says there.
  std::string enter_loader() {
    // The program change carries the identity the drive has just reported, so it is read first.
    // The same request sent from the loader leads back out, which the tests use later. The second
    // read is needed because the loader reports another identity.
    std::string id = host.identity();
    EXPECT_TRUE(host.program_change(id).ok);
    return host.identity();
  }
  // The count lies at buffer offset 0x8E, low byte first: bytes 09 00 give 9. A failed read
  // returns 0xDEAD, which none of the expected counts equals, so the comparison fails visibly.
  uint16_t counter() {
    Result r = host.read_buffer(0x8E, 2);
    return r.ok ? static_cast<uint16_t>(r.in[0] | r.in[1] << 8) : 0xDEAD;
  }
  Host host;
};

// Follows one update from the old firmware to the new. The order matters: the counter and SOFT ID
// byte are read before the image goes out, because afterwards the buffer shows the received data
// instead.
TEST_F(SimDownload, WholeImageWithWriteFlagRunsAsNewFirmwareAfterProgramChange) {
  start("QV-6210,writes=9,softid=3F");
  EXPECT_EQ(host.identity(), "VANTOREXDVD-ROM QV-6210G1.00");
  EXPECT_EQ(enter_loader(), "VANTOREX QV6210 DOWNLOAD1.00");
  EXPECT_TRUE(sim_backend_drive()->loader_mode());

  // Before any data the buffer shows the flash: counter and SOFT ID byte of the drive.
  EXPECT_EQ(counter(), 9);
  Result port = host.read_buffer(0x6E, 2);
  ASSERT_TRUE(port.ok);
  EXPECT_EQ(port.in[0], 0x3F);

  std::vector<uint8_t> image = make_image("VANTOREX QV6210 DOWNLOAD", "1.20", 200000);
  uint64_t before = clock_now_ns();
  Result w = host.write_buffer(0, image, true);
  ASSERT_TRUE(w.ok) << w.failed_at;
  EXPECT_EQ(w.sent, image.size());
  EXPECT_GE(clock_now_ns() - before, 8ull * 1000000000ull);  // the flash write takes its time
  EXPECT_EQ(sim_backend_drive()->flash_writes(), 1u);

  // Afterwards it reads back exactly what was received, from file byte 32 on.
  Result back = host.read_buffer(0, static_cast<uint32_t>(image.size() - 32));
  ASSERT_TRUE(back.ok);
  EXPECT_TRUE(std::equal(back.in.begin(), back.in.end(), image.begin() + 32));

  // Leaving the loader starts the flashed code, so the revision goes from 1.00 to 1.20. The single
  // flash write has raised the counter from 9 to 10.
  EXPECT_TRUE(host.program_change(host.identity()).ok);
  EXPECT_EQ(host.identity(), "VANTOREXDVD-ROM QV-6210G1.20");
  EXPECT_FALSE(sim_backend_drive()->loader_mode());
  EXPECT_EQ(sim_backend_drive()->write_counter(), 10);
  std::string summary = sim_backend_summary();
  for (const char* line : {"sim identity: \"VANTOREXDVD-ROM QV-6210G1.20\"\n", "sim mode: normal\n",
                           "sim position: primary master\n", "sim flash writes: 1\n"})
    EXPECT_NE(summary.find(line), std::string::npos) << line << summary;
  // The new firmware's ROM is what the next loader session shows, counter on top.
  enter_loader();
  Result rom = host.read_buffer(0x100, 16);
  // The view leaves out the 32 header bytes, so buffer offset 0x100 is file byte 0x120.
  EXPECT_TRUE(std::equal(rom.in.begin(), rom.in.end(), image.begin() + 0x120));
  EXPECT_EQ(counter(), 10);
}

TEST_F(SimDownload, ChunkedTransferWithoutFlagOnlyStoresUntilTheLastChunk) {
  start("QV-6220,loader");
  std::vector<uint8_t> image = make_image("VANTOREX QV6220 DOWNLOAD", "2.00", 100000);
  // 100000 bytes go out as three chunks of 32768 and a last one of 1696 at offset 98304. That last
  // chunk alone carries the write flag, and the flash count must stay 0 until then.
  for (uint32_t off = 0; off < image.size(); off += 32768) {
    uint32_t len = std::min<uint32_t>(32768, static_cast<uint32_t>(image.size()) - off);
    std::vector<uint8_t> part(image.begin() + off, image.begin() + off + len);
    bool last = off + len >= image.size();
    ASSERT_TRUE(host.write_buffer(off, part, last).ok);
    EXPECT_EQ(sim_backend_drive()->flash_writes(), last ? 1u : 0u);
  }
  // Offset 0x7FE0 plus the 32 header bytes is file byte 0x8000, so this reads back exactly the
  // second chunk and shows that it was stored at its own offset.
  Result back = host.read_buffer(0x7FE0, 32768);
  ASSERT_TRUE(back.ok);
  EXPECT_TRUE(std::equal(back.in.begin(), back.in.end(), image.begin() + 0x8000));
}

// This loader stores the image whatever the flag says and writes its flash on a separate command
// with length 0. That command completes at once, without a data phase, so its success says nothing
// yet about the flash write.
TEST_F(SimDownload, SeparateWriteLoaderFlashesOnlyOnTheStartCommandAndStaysBusy) {
  start("HT-7830");
  EXPECT_EQ(enter_loader(), "VANTOREXCD-RW  HT-7830N 1.00");
  std::vector<uint8_t> image = make_image("VANTOREXCD-RW  HT-7830N ", "1.10", 65536);
  ASSERT_TRUE(host.write_buffer(0, image, true).ok);  // the flag does not write here
  EXPECT_EQ(sim_backend_drive()->flash_writes(), 0u);

  Result start_cmd = host.command(Host::be24_cdb(0x3B, 5, 1, 0x80, 0));
  ASSERT_TRUE(start_cmd.ok) << start_cmd.failed_at;
  EXPECT_TRUE(start_cmd.blocks.empty());
  EXPECT_EQ(host.in8(7) & 0x80, 0x80);  // writing the flash now
  uint64_t t0 = clock_now_ns();
  // Waits until both busy (0x80) and data request (0x08) are clear; leaving the loader comes after
  // that.
  ASSERT_TRUE(host.wait([&] { return (host.in8(7) & 0x88) == 0; }));
  EXPECT_GE(clock_now_ns() - t0, 11ull * 1000000000ull);
  EXPECT_EQ(sim_backend_drive()->flash_writes(), 1u);
  ASSERT_TRUE(host.program_change(host.identity()).ok);
  EXPECT_EQ(host.identity(), "VANTOREXCD-RW  HT-7820  1.10");
}

// Several models share a loader, so its identity need not name the model: QV-6420 reports QV6410.
// The loaderrev option sets the revision at the end, as 0.90 does in the last row.
TEST_F(SimDownload, LoaderIdentitiesFollowTheFamilies) {
  struct Case {
    const char* desc;
    const char* loader;
  } cases[] = {
      {"LM-3100", "VANTOREX LM-310 DOWNLOAD1.00"},
      {"LM-430", "VANTOREX BN42K4 DOWNLOAD1.10"},
      {"LM-370,rev=1.10", "VANTOREX BN42K4 DOWNLOAD1.00"},
      {"LM-4300", "VANTOREX BN42K4 DOWNLOAD1.10"},
      {"QV-6530", "VANTOREX FH44K2 DOWNLOAD1.00"},
      {"QV-6420", "VANTOREX QV6410 DOWNLOAD1.00"},
      {"HT-7810,rev=2.00", "VANTOREXCD-RW   HT-7810N2.00"},
      {"QV-6250,loaderrev=0.90", "VANTOREX FH44K0 DOWNLOAD0.90"},
  };
  for (const Case& c : cases) {
    // Nothing stops the previous drive between rows, so starting has to replace it.
    start(c.desc);
    EXPECT_EQ(enter_loader(), c.loader) << c.desc;
    ASSERT_TRUE(host.program_change(host.identity()).ok);
    EXPECT_FALSE(sim_backend_drive()->loader_mode()) << c.desc;  // nothing flashed: old code
  }
}

TEST_F(SimDownload, EraseCommandLeavesTheDriveInItsLoader) {
  start("LM-310,loader");
  // The data is the loader's 28-character identity followed by ERASE08, 35 bytes in all, the
  // length given in the command.
  std::vector<uint8_t> pw(35, 0);
  std::string code = "VANTOREX LM-310 DOWNLOAD1.00ERASE08";
  std::copy(code.begin(), code.end(), pw.begin());
  Result r = host.command(Host::be24_cdb(0x3B, 5, 1, 0x80, 35), pw, 0xFFFF, 0);
  ASSERT_TRUE(r.ok) << r.failed_at;
  EXPECT_EQ(r.blocks, std::vector<uint32_t>{35});
  EXPECT_TRUE(sim_backend_drive()->erased());
  // The program change is still accepted, but after the erase it leads back to the loader.
  ASSERT_TRUE(host.program_change(host.identity()).ok);
  EXPECT_EQ(host.identity(), "VANTOREX LM-310 DOWNLOAD1.00");
}

// Both device fields are positions on the channel, 0 or 1; the drive must answer at device_before
// for the download to begin.
struct SoftIdCase {
  const char* desc;
  int device_before;
  uint8_t new_byte;
  int device_after;
};

class SimSoftId : public ::testing::TestWithParam<SoftIdCase> {
  void TearDown() override { sim_backend_stop(); }
};

// The flashed SOFT ID byte moves the drive to the position it names.
TEST_P(SimSoftId, NewSettingMovesTheDrive) {
  const SoftIdCase& c = GetParam();
  std::string error;
  ASSERT_TRUE(sim_backend_start(c.desc, &error)) << error;
  Host host;
  host.use(0, c.device_before);
  host.select();
  host.program_change(host.identity());
  std::vector<uint8_t> image = make_image("VANTOREX FH44K2 DOWNLOAD", "1.30", 4096);
  // The view offset 0xAF plus the 32 header bytes gives file byte 207, where this family keeps the
  // setting.
  image[0xAF + 32] = c.new_byte;
  image[198] = 0x8D;
  ASSERT_TRUE(host.write_buffer(0, image, true).ok);
  ASSERT_TRUE(host.program_change(host.identity()).ok);
  EXPECT_EQ(sim_backend_drive()->device(), c.device_after);
  // 0x12 is no known setting, and the drive then reports 0xFF.
  EXPECT_EQ(sim_backend_drive()->soft_id(), c.new_byte == 0x12 ? 0xFF : c.new_byte);
  host.use(0, c.device_after);
  EXPECT_EQ(host.identity(), "VANTOREXDVD-ROM QV-6530 1.30");
  host.use(0, 1 - c.device_after);
  EXPECT_EQ(host.identity(), "");  // nobody answers at the old place
}

// 0x3F leads to position 0 and 0x3C to position 1. 0xFF gives 0, but 1 when the drive is started
// with csel=1.
INSTANTIATE_TEST_SUITE_P(Settings, SimSoftId,
                         ::testing::Values(SoftIdCase{"QV-6530,softid=3F", 0, 0x3C, 1},
                                           SoftIdCase{"QV-6530,softid=3C,slot=ps", 1, 0x3F, 0},
                                           SoftIdCase{"QV-6530,softid=FF", 0, 0xFC, 1},
                                           SoftIdCase{"QV-6530,softid=FC,slot=ps", 1, 0xFF, 0},
                                           SoftIdCase{"QV-6530,softid=3F,csel=1", 0, 0xFF, 1},
                                           SoftIdCase{"QV-6530,softid=FF", 0, 0x12, 0}));

}  // namespace
