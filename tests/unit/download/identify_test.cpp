// Drive identification: the table rules, compatibility with the file, the mismatch and
// disagreement reports, and step 2 on screen against the simulated drive.
#include <gtest/gtest.h>

#include "unit/sim/core_rig.h"

namespace {

// The secondary master, the 28 identity characters of a run without -I.
void use_secondary_master() {
  AtaPorts = {0x170, 0x370, 0xE0};
  // An INQUIRY identity is 8 characters of vendor, 16 of product and 4 of revision, 28 in all.
  ExpectedIdentity.length = 28;
}

void set_identity(const std::string& text) {
  // Clearing the whole field keeps the tail of a longer earlier identity from surviving. memcpy
  // adds no terminator, so the text must be shorter than the field to be read as a string.
  std::memset(DriveIdentity.identity_text, 0, sizeof DriveIdentity.identity_text);
  std::memcpy(DriveIdentity.identity_text, text.data(), text.size());
}

void set_header(const std::string& text) {
  std::memset(ImageInfo.header, 0, sizeof ImageInfo.header);
  std::memcpy(ImageInfo.header, text.data(), text.size());
}

// One identity with the results identify_drive must leave for it. The write method is checked in
// RunOptions, the other two in DriveIdentity.
struct IdentityCase {
  const char* identity;  // 28 characters as INQUIRY gives them
  int family_code;       // -1: not supported
  uint16_t download_mode;
  int16_t write_method;
};

class IdentifyDrive : public testing::TestWithParam<IdentityCase> {
 protected:
  rig::Rig rig;
};

TEST_P(IdentifyDrive, RulesGiveTheModelCode) {
  const IdentityCase& c = GetParam();
  goto_xy(32, 10);
  set_identity(c.identity);
  set_header(c.identity);  // a file that fits, header included
  // A drive that should be refused still gets a valid file code, so the refusal comes from its
  // identity and not from the file.
  ImageInfo.hex_id = c.family_code < 0 ? 0x80 : uint16_t(c.family_code);
  const int result = identify_drive();
  // Checked before the branch because the mode is recorded even for a refused drive: the HALCYRON
  // loader below is unsupported and still gives 1.
  EXPECT_EQ(DriveIdentity.download_mode, c.download_mode);
  if (c.family_code < 0) {
    EXPECT_EQ(result, 255);
    EXPECT_EQ(rig::result(10), "NG: This drive is not supported.");
    EXPECT_EQ(screen_cell(32, 10).attribute, ATTR_RED);
    EXPECT_EQ(rig::row(11), std::string(11, ' ') + "\"" + c.identity + "\"");
    EXPECT_EQ(screen_cell(11, 11).attribute, ATTR_RED);
    // A refused drive must leave no model code behind that a later step could take for a supported
    // one.
    EXPECT_EQ(DriveIdentity.family_code, 0);
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(DriveIdentity.family_code, c.family_code);
  }
  EXPECT_EQ(RunOptions.write_method, c.write_method);
}

// The number of characters compared decides the near matches. The product has 16, so "DVD-ROM
// QV-6240Z" passes as a QV-6240 when 15 are compared, while "DVD-ROM QV-6220Z" differs in the
// sixteenth and is refused. The revision counts for the BN42K4 loader, where 1.10 gives 0x11 and
// 1.00 gives 0x12.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentifyDrive,
    testing::Values(IdentityCase{"VANTOREXCD-ROM LM-310   1.00", 0x08, 0, 0},
                    IdentityCase{"VANTOREXCD-ROM LM-310J  1.00", 0x08, 0, 0},
                    // DriveTable rows are found by their product alone.
                    IdentityCase{"HALCYRONCD-ROM LM-310   1.00", 0x08, 0, 0},
                    IdentityCase{"HALCYRON DVDROM OPT7300K1.00", 0x8B, 0, 0},
                    IdentityCase{"VANTOREXDVD-ROM QV-6240 1.00", 0x8B, 0, 0},
                    IdentityCase{"VANTOREXDVD-ROM QV-6240Z1.00", 0x8B, 0, 0},  // 15 compared
                    IdentityCase{"VANTOREXDVD-ROM QV-6250X1.00", 0x8C, 0, 0},
                    IdentityCase{"VANTOREXDVD-ROM QV-6220Z1.00", -1, 0, 0},  // 16 compared
                    IdentityCase{"VANTOREXCD-ROM LM-3300  1.00", -1, 0, 0},  // never compared
                    IdentityCase{"VANTOREXCD-ROM LM-4300  1.00", 0x14, 0, 0},
                    IdentityCase{"VANTOREXCD-RW  HT-7820  1.00", 0x41, 0, 1},
                    IdentityCase{"VANTOREXCD-RW  HT-7840  1.00", 0x42, 0, 1},
                    IdentityCase{"VANTOREXCD-RW   HT-7810 1.00", 0x40, 0, 0},
                    // Loader identities: vendor and product compared.
                    IdentityCase{"VANTOREX QV6210 DOWNLOAD1.00", 0x80, 1, 0},
                    IdentityCase{"HALCYRON QV6210 DOWNLOAD1.00", -1, 1, 0},
                    IdentityCase{"VANTOREX BN42K4 DOWNLOAD1.10", 0x11, 1, 0},
                    IdentityCase{"VANTOREX BN42K4 DOWNLOAD1.00", 0x12, 1, 0},
                    IdentityCase{"VANTOREX LM-320 DOWNLOAD1.00", -1, 1, 0},  // row 2 unused
                    IdentityCase{"VANTOREXCD-RW   HT-7810N1.00", 0x40, 1, 0},
                    IdentityCase{"VANTOREXCD-RW  HT-7830N 1.00", 0x41, 1, 1},
                    IdentityCase{"VANTOREXCD-RW  HT-7840N 1.00", 0x42, 1, 1}));

TEST(DriveTable, RowsAreTwentyFourCharacters) {
  // A row holds the 8 vendor and 16 product characters padded with spaces. A shorter string would
  // shift the product or let a comparison run past its end.
  for (const DriveTableRow& row : DriveTable) EXPECT_EQ(strlen(row.identity), 24u) << row.identity;
  // A length of zero has to mean that the row is skipped. Taken as a match of no characters, it
  // would accept the identities that the cases above expect to be refused.
  EXPECT_EQ(DriveTable[5].compared, 0);
}

// The screen text also gives the expected result: an empty one stands for 0, any other for 255.
struct FitCase {
  const char* identity;
  uint16_t file_code;
  const char* screen;  // "" when it fits
};

class Compatibility : public testing::TestWithParam<FitCase> {
 protected:
  rig::Rig rig;
};

TEST_P(Compatibility, FileFitsDriveOrMismatchIsNamed) {
  const FitCase& c = GetParam();
  goto_xy(32, 10);
  set_identity(c.identity);
  // With the header equal to the identity, the loader and header cannot disagree, so a failure
  // here comes from the two codes alone.
  set_header(c.identity);
  ImageInfo.hex_id = c.file_code;
  EXPECT_EQ(identify_drive(), *c.screen ? 255 : 0);
  EXPECT_EQ(rig::result(10), c.screen);
  if (*c.screen) {
    EXPECT_EQ(screen_cell(32, 10).attribute, ATTR_RED);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Compatibility,
    testing::Values(FitCase{"VANTOREXDVD-ROM QV-6530 1.00", 0x8E, ""},  // the one normal-mode pair
                    FitCase{"VANTOREX FH44K2 DOWNLOAD1.00", 0x8E, ""},
                    FitCase{"VANTOREX FH44K2 DOWNLOAD1.00", 0x8D, ""},
                    FitCase{"VANTOREXDVD-ROM QV-6240 1.00", 0x8D, "NG Drive=QV-6240 FW=QV-6530"},
                    FitCase{"VANTOREX QV6410 DOWNLOAD1.00", 0x88, ""},
                    FitCase{"VANTOREXDVD-ROM QV-6410 1.00", 0x88, "NG Drive=QV-6410 FW=QV-6220R"},
                    FitCase{"VANTOREX BN42K4 DOWNLOAD1.00", 0x18, ""},
                    FitCase{"VANTOREX BN42K4 DOWNLOAD1.10", 0x18,
                            "NG Drive=BN42K4 1.10 FW=LM-4400"},
                    FitCase{"VANTOREX QV6210 DOWNLOAD1.00", 0x81, "NG Drive=Ldr6210 FW=QV-6220"},
                    FitCase{"VANTOREXCD-ROM LM-4300  1.00", 0x08, "NG Drive=14 FW=LM-310"},
                    FitCase{"VANTOREXCD-ROM LM-310   1.00", 0x00, "NG Drive=LM-310 FW=No ID"},
                    FitCase{"VANTOREXCD-ROM LM-310   1.00", 0x0E, "NG Drive=LM-310 FW=???"},
                    FitCase{"VANTOREXCD-ROM LM-310   1.00", 0x14, "NG Drive=LM-310 FW=???"}));

TEST(IdentifyDrive, LoaderRevisionMustAgreeWithTheFileVersion) {
  rig::Rig rig;
  goto_xy(32, 10);
  set_identity("VANTOREX QV6210 DOWNLOAD1.10");
  // "VANTOREX QV6210 DOWNLOAD" is 24 characters, so the 25th is the first digit of the version.
  // 1.10 against 2.10 differs there, while 1.10 against 1.99 does not.
  set_header("VANTOREX QV6210 DOWNLOAD2.10");
  ImageInfo.hex_id = 0x80;
  EXPECT_EQ(identify_drive(), 255);
  EXPECT_EQ(rig::result(10), "NG  \"Header disagreement!\"");
  // Plain output wraps at column 80.
  EXPECT_EQ(
      rig::row(11) + rig::row(12),
      std::string(11, ' ') +
          "Loader = \"VANTOREX QV6210 DOWNLOAD1.10\"Header = \"VANTOREX QV6210 DOWNLOAD2.10\"");
  // Only 25 bytes count: a later difference is no disagreement.
  set_header("VANTOREX QV6210 DOWNLOAD1.99");
  EXPECT_EQ(identify_drive(), 0);
}

TEST(IdentifyDrive, EmergencyAcceptsAnythingAndKeepsTheCode) {
  rig::Rig rig;
  RunOptions.emergency = 1;
  // A value other than 0 is needed here to tell a code left alone from one that was cleared.
  DriveIdentity.family_code = 0x85;  // from an earlier pass
  set_identity("SOMEBODYUNKNOWN DOWNLOAD1.00");
  EXPECT_EQ(identify_drive(), 0);
  EXPECT_EQ(DriveIdentity.family_code, 0x85);
  // The mode still comes from the identity text, although the table rules are passed over.
  EXPECT_EQ(DriveIdentity.download_mode, 1);
}

// Step 2 against a QV-6210 in its normal firmware 1.20 (unless a test says otherwise).
class CheckVendor : public testing::Test {
 protected:
  void SetUp() override {
    use_secondary_master();
    // This is the code of the QV-6210, so the file fits the drive unless a test changes one of
    // them.
    ImageInfo.hex_id = 0x80;
    rig.start("QV-6210,rev=1.20");
  }

  rig::Rig rig;
};

TEST_F(CheckVendor, ShowsOkAndTheIdentity) {
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 0);
  EXPECT_EQ(rig::row(10), "        2. Check Vendor" + std::string(9, ' ') + "OK");
  EXPECT_EQ(rig::row(11), "           \"VANTOREXDVD-ROM QV-6210G1.20\"");
  EXPECT_EQ(screen_cell(12, 11).attribute, ATTR_WHITE);
  // The serial number is read by an ATA command and not by a packet, so INQUIRY is the only entry.
  // Its fifth byte, 0x60, asks for 96 bytes.
  ASSERT_EQ(rig.tap.commands.size(), 1u);
  EXPECT_EQ(rig.tap.commands[0].bytes(),
            (std::vector<uint8_t>{0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CheckVendor, InquiryFailureIsNg) {
  rig.start("QV-6210,fault=packeterr");
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 255);
  EXPECT_EQ(rig::result(10), "NG");
  EXPECT_EQ(screen_cell(32, 10).attribute, ATTR_RED);
}

TEST_F(CheckVendor, EmergencyShowsSkippedForAnyDrive) {
  RunOptions.emergency = 1;
  rig.start("LM-3300,vendor=NOBODY,rev=0.01");  // a drive no table row knows
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 0);
  EXPECT_EQ(rig::result(10), "Skipped");
}

TEST_F(CheckVendor, InquiryCheckWithEmptyIdentityHasNothingToDo) {
  RunOptions.inquiry_check = 1;
  ExpectedIdentity.length = 0;
  // The comparison finds them equal, but no rule identifies an empty identity first.
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 255);
  RunOptions.emergency = 1;
  // 128 is a third result beside 0 and 255: the drive already has the expected identity. Emergency
  // mode gets past identification, and comparing zero characters then finds no difference.
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 128);
  EXPECT_EQ(rig::row(12), "        This F/W version needs not update.");
  EXPECT_EQ(screen_cell(8, 12).attribute, ATTR_YELLOW);
}

TEST_F(CheckVendor, InquiryCheckComparesTheExpectedLength) {
  RunOptions.inquiry_check = 1;
  std::strcpy(ExpectedIdentity.text, "VANTOREXDVD-ROM QV-6210G1.20");
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 128);
  std::strcpy(ExpectedIdentity.text, "VANTOREXDVD-ROM QV-6210G1.30");
  // The texts differ in the revision alone, 1.20 against 1.30, which is enough for the update to
  // go on.
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 0);
  // 20 characters kept: the table rules cannot match any more.
  ExpectedIdentity.length = 20;
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 255);
  EXPECT_EQ(std::string(DriveIdentity.identity_text), "VANTOREXDVD-ROM QV-6");
  EXPECT_EQ(rig::result(10), "NG: This drive is not supported.");
  RunOptions.emergency = 1;
  // Without the table rules only the comparison is left. It covers 20 characters, so the 1.30
  // still in the expected text is not reached and the identities count as equal.
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 128);
}

TEST_F(CheckVendor, InquiryBufferHoldsWhateverTheDriveSends) {
  // More than 98 bytes, in one block of byte count 0xFFFF: the rest is read and dropped.
  rig.start("QV-6210,rev=1.20,fault=long:12:65439,fault=oddlimit:12");
  EXPECT_EQ(send_inquiry(), 0);
  // The 96 bytes asked for and 65439 more make 65535, an odd count that takes (65535 + 1) / 2 =
  // 32768 words. All of them must be read to finish the transfer, although few are kept.
  EXPECT_EQ(rig.tap.words_read, 32768);
  EXPECT_EQ(std::string(DriveIdentity.identity_text), "VANTOREXDVD-ROM QV-6210G1.20");
  // Fewer bytes than the identity: the rest is zero, not the earlier drive's bytes.
  rig.start("QV-6210,fault=short:12:16");
  EXPECT_EQ(send_inquiry(), 0);
  // The vendor field begins at byte 8 of the INQUIRY data, so 16 bytes end right after its 8
  // characters.
  EXPECT_EQ(std::string(DriveIdentity.identity_text), "VANTOREX");
}

TEST_F(CheckVendor, ControlBytesFromTheDriveCannotMoveTheCursor) {
  // Firmware whose version field (the revision INQUIRY reports) holds control bytes.
  rig.start("QV-6210,loader");
  rig.drive_flashes(rig::image_bytes(4096, 1, "VANTOREX QV6210 DOWNLOAD\r\n\x1B["));
  simtest::Host host = rig.host();
  // Leaving the loader makes the drive run the firmware just written, so the next INQUIRY reports
  // the control bytes as its revision.
  ASSERT_TRUE(host.program_change(host.identity()).ok);
  rig.tap.clear();
  EXPECT_EQ(step_check_vendor(8, 10, 32, 10), 0);
  // CR, LF and ESC each become a question mark, while the bracket is printable and stays. A line
  // feed passed on would have put the rest of the text on row 12.
  EXPECT_EQ(rig::row(11), std::string(11, ' ') + "\"VANTOREXDVD-ROM QV-6210G???[\"");
  EXPECT_EQ(rig::row(12), "");
  // The identity itself is kept as the drive sent it.
  EXPECT_EQ(DriveIdentity.identity_text[24], '\r');
}

}  // namespace
