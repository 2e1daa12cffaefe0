// The /proc/ioports check: which entries count as a driver's hold on a channel.
#include <gtest/gtest.h>

#include "backends/ioports_check.h"

namespace {

// A PIIX controller in legacy mode with its driver bound, as a Debian guest lists it.
const char kPiixBound[] =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  0000-001f : dma1\n"
    "  0170-0177 : 0000:00:01.1\n"
    "    0170-0177 : ata_piix\n"
    "  01f0-01f7 : 0000:00:01.1\n"
    "    01f0-01f7 : ata_piix\n"
    "  0376-0376 : 0000:00:01.1\n"
    "    0376-0376 : ata_piix\n"
    "  03c0-03df : vga+\n"
    "  03f2-03f2 : floppy\n"
    "  03f4-03f5 : floppy\n"
    "  03f6-03f6 : 0000:00:01.1\n"
    "    03f6-03f6 : ata_piix\n"
    "  03f7-03f7 : floppy DIR\n"
    "0cf8-0cff : PCI conf1\n";

// The same machine with no storage driver: the PCI function still owns the ranges.
const char kPiixFree[] =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  0170-0177 : 0000:00:01.1\n"
    "  01f0-01f7 : 0000:00:01.1\n"
    "  0376-0376 : 0000:00:01.1\n"
    "  03f2-03f2 : floppy\n"
    "  03f4-03f5 : floppy\n"
    "  03f6-03f6 : 0000:00:01.1\n"
    "  03f7-03f7 : floppy DIR\n"
    "0cf8-0cff : PCI conf1\n";

// Only the primary channel driven (a pata_ driver), the secondary free.
const char kPrimaryOnly[] =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  01f0-01f7 : 0000:00:1f.1\n"
    "    01f0-01f7 : pata_via\n"
    "  03f6-03f6 : 0000:00:1f.1\n"
    "    03f6-03f6 : pata_via\n";

// The old IDE layer claims without a PCI parent; a claim of the control port alone counts.
const char kOldIde[] = "0170-0177 : ide1\n";
const char kControlOnly[] = "0376-0376 : libata\n";
// Unprivileged readers see every address as zero.
const char kHidden[] = "0000-0000 : PCI Bus 0000:00\n  0000-0000 : ata_piix\n";

struct Case {
  const char* name;
  const char* text;
  uint16_t command_base;
  uint16_t control_port;
  bool claimed;
  const char* claimant;
  const char* parent;
};

class IoportsCase : public ::testing::TestWithParam<Case> {};

TEST_P(IoportsCase, FindsTheDriversHoldOnThisChannelOnly) {
  const Case& c = GetParam();
  IoportsClaim claim;
  ASSERT_EQ(ioports_find_claim(c.text, c.command_base, c.control_port, &claim), c.claimed);
  if (c.claimed) {
    EXPECT_EQ(claim.claimant, c.claimant);
    EXPECT_EQ(claim.parent, c.parent);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, IoportsCase,
    ::testing::Values(
        Case{"SecondaryClaimed", kPiixBound, 0x170, 0x376, true, "ata_piix", "0000:00:01.1"},
        Case{"PrimaryClaimedFloppyBeside", kPiixBound, 0x1F0, 0x3F6, true, "ata_piix",
             "0000:00:01.1"},
        Case{"FreePrimary", kPiixFree, 0x1F0, 0x3F6, false, "", ""},
        Case{"FreeSecondary", kPiixFree, 0x170, 0x376, false, "", ""},
        Case{"OtherChannelClaimed", kPrimaryOnly, 0x170, 0x376, false, "", ""},
        Case{"PataDriver", kPrimaryOnly, 0x1F0, 0x3F6, true, "pata_via", "0000:00:1f.1"},
        Case{"OldIdeLayer", kOldIde, 0x170, 0x376, true, "ide1", ""},
        Case{"ControlPortOnly", kControlOnly, 0x170, 0x376, true, "libata", ""},
        Case{"HiddenAddresses", kHidden, 0x170, 0x376, false, "", ""},
        Case{"Empty", "", 0x170, 0x376, false, "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(IoportsMessage, NamesTheClaimantAndTheWayToFreeTheChannel) {
  IoportsClaim claim;
  ASSERT_TRUE(ioports_find_claim(kPiixBound, 0x170, 0x376, &claim));
  std::string text = ioports_claim_message(0x170, 0x376, claim);
  EXPECT_NE(text.find("0170-0177 and 0376"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ata_piix\""), std::string::npos) << text;
  EXPECT_NE(text.find("echo 0000:00:01.1 > /sys/bus/pci/devices/0000:00:01.1/driver/unbind"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("--sg=DEVICE"), std::string::npos) << text;
  EXPECT_NE(text.find("--allow-claimed-channel"), std::string::npos) << text;
}

}  // namespace
