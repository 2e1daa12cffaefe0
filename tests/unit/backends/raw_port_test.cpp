// The raw-port backend's start: privilege, the channel check, the ports it asks for, and the
// interface it reads from the command line. No port is touched: ioperm is a stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "backends/raw_ports.h"
#include "run/run.h"

namespace {

// Checks how the raw-port backend starts and stops, and which interface number is read from the
// command line. The functions in kFake take the place of the system: fake_ioperm logs its calls in
// g_calls and can refuse a grant with g_ioperm_errno, and fake_read hands back g_ioports as the
// port listing. Plain functions have no object to keep state in, so it lives in globals that SetUp
// resets before each fixture test; a test changes them before it calls the start function.
struct IopermCall {
  unsigned long from, count;
  int on;
};
std::vector<IopermCall> g_calls;
int g_ioperm_errno = 0;
const char* g_ioports = "";

int fake_ioperm(unsigned long from, unsigned long count, int on) {
  g_calls.push_back({from, count, on});
  // A refusal applies to grants alone; giving ports back (on is 0) still succeeds and is logged.
  if (on && g_ioperm_errno) {
    errno = g_ioperm_errno;
    return -1;
  }
  return 0;
}
bool fake_read(std::string* text) {
  *text = g_ioports;
  return true;
}
const RawPortSystem kFake = {fake_ioperm, fake_read};

class RawPortStart : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_ioperm_errno = 0;
    // The default listing has the PCI function owning both ranges with no driver nested below it,
    // which counts as a free channel.
    g_ioports = "  0170-0177 : 0000:00:01.1\n  0376-0376 : 0000:00:01.1\n";
  }
  // Runs after failed starts and after tests that already stopped the backend, so stopping has to
  // work when nothing is running.
  void TearDown() override { raw_port_backend_stop(); }
};

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))

TEST_F(RawPortStart, AsksForExactlyTheChannelsPortsAndAttaches) {
  std::string error;
  ASSERT_TRUE(raw_port_backend_start_with(2, false, kFake, &error)) << error;
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].from, 0x170u);
  // Eight command ports, 0x170 to 0x177, and then the single control port 0x376: nothing else of
  // the control block is requested.
  EXPECT_EQ(g_calls[0].count, 8u);
  EXPECT_EQ(g_calls[1].from, 0x376u);
  EXPECT_EQ(g_calls[1].count, 1u);
  EXPECT_NE(port_bus_backend(), nullptr);
  raw_port_backend_stop();
  EXPECT_EQ(port_bus_backend(), nullptr);
  EXPECT_EQ(g_calls.back().on, 0);  // given back
}

TEST_F(RawPortStart, PrimaryInterfacesUseThePrimaryPorts) {
  std::string error;
  ASSERT_TRUE(raw_port_backend_start_with(1, false, kFake, &error)) << error;
  EXPECT_EQ(g_calls[0].from, 0x1F0u);
  EXPECT_EQ(g_calls[1].from, 0x3F6u);
}

TEST_F(RawPortStart, WithoutPrivilegeSaysWhatIsNeeded) {
  g_ioperm_errno = EPERM;
  std::string error;
  ASSERT_FALSE(raw_port_backend_start_with(2, false, kFake, &error));
  EXPECT_NE(error.find("needs root or the CAP_SYS_RAWIO capability"), std::string::npos) << error;
  EXPECT_NE(error.find("--sg=DEVICE"), std::string::npos) << error;
  EXPECT_EQ(port_bus_backend(), nullptr);
}

TEST_F(RawPortStart, RefusesAClaimedChannelAndGivesThePortsBack) {
  // The deeper indented line is the driver's claim inside the PCI function's range, and it is what
  // turns the free channel into a claimed one.
  g_ioports = "  0170-0177 : 0000:00:01.1\n    0170-0177 : ata_piix\n";
  std::string error;
  ASSERT_FALSE(raw_port_backend_start_with(2, false, kFake, &error));
  EXPECT_NE(error.find("\"ata_piix\""), std::string::npos) << error;
  EXPECT_EQ(port_bus_backend(), nullptr);
  // back() needs an element, and a logged call shows that ports had been asked for before the
  // claim led to the refusal.
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ(g_calls.back().on, 0);
  for (const IopermCall& c : g_calls) EXPECT_NE(c.from, 0x376u);  // never granted
}

TEST_F(RawPortStart, TheOverrideTakesAClaimedChannel) {
  g_ioports = "  0170-0177 : 0000:00:01.1\n    0170-0177 : ata_piix\n";
  std::string error;
  EXPECT_TRUE(raw_port_backend_start_with(2, true, kFake, &error)) << error;
}

TEST_F(RawPortStart, AnotherChannelsClaimDoesNotMatter) {
  g_ioports = "  01f0-01f7 : 0000:00:01.1\n    01f0-01f7 : ata_piix\n";
  std::string error;
  // Interface 3 is the secondary slave, on 0x170, so a driver on 0x1F0 is no obstacle.
  EXPECT_TRUE(raw_port_backend_start_with(3, false, kFake, &error)) << error;
}

#else

TEST_F(RawPortStart, SaysItIsNotAvailableHere) {
  std::string error;
  ASSERT_FALSE(raw_port_backend_start_with(2, false, kFake, &error));
  EXPECT_NE(error.find("only on x86 Linux"), std::string::npos) << error;
  // The start has to fail before it calls ioperm at all on such a platform.
  EXPECT_TRUE(g_calls.empty());
}

#endif

struct PeekCase {
  const char* program;
  const char* word;
  int interface;
};

class PeekInterface : public ::testing::TestWithParam<PeekCase> {};

TEST_P(PeekInterface, ReadsArgv1AsTheToolDoes) {
  const PeekCase& c = GetParam();
  char* argv[] = {const_cast<char*>(c.program), const_cast<char*>(c.word),
                  const_cast<char*>("image.bin"), nullptr};
  EXPECT_EQ(interface_named(3, argv), c.interface) << c.program << " " << c.word;
}

// The program name selects the form. Under fwdl a number from 0 to 3 counts, with trailing text
// allowed ("2x" is 2) but not a leading space, and "30" is out of range. Names beginning with xdl,
// in either case, take the letter options instead.
INSTANTIATE_TEST_SUITE_P(Forms, PeekInterface,
                         ::testing::Values(PeekCase{"fwdl", "0", 0}, PeekCase{"fwdl", "3", 3},
                                           PeekCase{"/usr/bin/fwdl", "2x", 2},
                                           PeekCase{"fwdl", "4", -1}, PeekCase{"fwdl", "30", -1},
                                           PeekCase{"fwdl", "-sm", -1}, PeekCase{"fwdl", " 2", -1},
                                           PeekCase{"xdl", "-sm", 2}, PeekCase{"XDL200", "-PS", 1},
                                           PeekCase{"xdl", "2", -1}));

// With argc 2 the image file is absent, so even a valid "2" names no interface.
TEST(PeekInterface, NoFirmwareFileNamesNoInterface) {
  char* argv[] = {const_cast<char*>("fwdl"), const_cast<char*>("2"), nullptr};
  EXPECT_EQ(interface_named(2, argv), -1);
}

}  // namespace
