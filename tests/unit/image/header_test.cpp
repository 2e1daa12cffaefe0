// The image header: download header rows, the 0xFF header, SOFT ID, option -P, the inquiry
// file and the -D dump.
#include "image_fixture.h"

namespace {

// Copies the text without its terminator and leaves every other byte at 0x5A, so with an empty
// text the whole file is filler. The copy ends at the first zero byte of the text, and `size` must
// be at least its length.
std::vector<uint8_t> with_header(const char* text, uint32_t size = 2048) {
  std::vector<uint8_t> bytes(size, 0x5A);
  std::memcpy(bytes.data(), text, std::strlen(text));
  return bytes;
}

// Builds the expected dump text for `count` consecutive byte values. The mask wraps the value
// after FFh, so a cell stays at two digits and a space, which with the terminator just fills the
// four chars. The last space stays before the newline.
std::string hex_line(const std::string& label, int first, int count) {
  std::string line = label;
  char cell[4];
  for (int i = 0; i < count; ++i) {
    std::snprintf(cell, sizeof cell, "%02X ", (first + i) & 0xFF);
    line += cell;
  }
  return line + "\n";
}

TEST_F(ImageTest, EachHeaderRowSelectsItsDiagTable) {
  // Diag table offsets D, indexed by row - 1. The largest is 24610 for row 16, so the 30000-byte
  // file holds every table.
  const uint32_t expected[17] = {144, 160, 144, 160, 144, 144,   160,   96, 149,
                                 149, 149, 197, 197, 197, 16409, 24610, 42};
  for (int row = 1; row <= 17; ++row) {
    SCOPED_TRACE(row);
    std::vector<uint8_t> bytes = with_header(DownloadHeaderTable[row - 1], 30000);
    // The hex ID is read from D + 1. As 0x33 differs from the 0x5A filler, a wrong D would give
    // another ID: row 1 has D = 144 and its ID at 145.
    bytes[expected[row - 1] + 1] = 0x33;
    // The four characters after the 24-byte row text belong to the identity, which makes the
    // expected length 24 + 4 = 28.
    std::memcpy(bytes.data() + 24, "2.50", 4);
    ASSERT_EQ(prepare_bytes(bytes, {}, false).header, 0);
    EXPECT_EQ(ImageInfo.diag_table_offset, expected[row - 1]);
    EXPECT_EQ(ImageInfo.hex_id, 0x33);
    EXPECT_EQ(std::memcmp(ImageInfo.header, bytes.data(), 32), 0);
    EXPECT_EQ(ImageInfo.header[32], 0);
    EXPECT_EQ(ExpectedIdentity.length, 28);
  }
}

// Texts that match no row fall back to D = 160. The cut text differs from row 9 in its last
// character alone; had it matched, D would be 149.
TEST_F(ImageTest, UnknownHeadersTakeTheDefaultTable) {
  std::string cut = DownloadHeaderTable[8];
  cut[23] = '\0';  // a zero byte never matches
  for (const std::string& text : {std::string("SOMEBODY ELSE'S FIRMWARE"), cut}) {
    std::vector<uint8_t> bytes = with_header("");
    // Copies a fixed 24 bytes because with_header stops at a zero byte and would leave out the one
    // this case depends on.
    std::memcpy(bytes.data(), text.data(), 24);
    bytes[161] = 0x12;
    ASSERT_EQ(prepare_bytes(bytes, {}, false).header, 0);
    EXPECT_EQ(ImageInfo.diag_table_offset, 160u);
    EXPECT_EQ(ImageInfo.hex_id, 0x12);
  }
}

// The file has no header text, so a 28-character ID code takes its place in the record. Its
// terminator falls on byte 28, which is why the comparison with the file's own bytes starts at 29.
TEST_F(ImageTest, FileWithoutHeaderGetsTheFh44k2IdCode) {
  std::vector<uint8_t> bytes = make(0x8E, HEADER_NONE);
  ASSERT_EQ(prepare_bytes(bytes, {"-D"}, false).header, 0);
  EXPECT_EQ(ImageInfo.diag_table_offset, 131067u);
  EXPECT_EQ(ImageInfo.hex_id, 0x8E);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ImageInfo.header)), "VANTOREX FH44K2 DOWNLOAD1.00");
  EXPECT_EQ(std::memcmp(ImageInfo.header + 29, bytes.data() + 29, 3), 0);
  EXPECT_EQ(ImageInfo.soft_id_supported, 1);
  EXPECT_EQ(ImageInfo.soft_id_address, 131037u);
}

// SOFT ID support depends on the hex ID and, for 0x19, on the capability byte at D + 47: 3 enables
// it, while 2 and 0 do not. 0x80 stays unsupported even with 3, and 0x8D and 0x8E are supported
// with 0. The address is filled in either way.
TEST_F(ImageTest, SoftIdSupportAndAddress) {
  struct Case {
    int hex, row, capability;
    uint16_t supported;
    uint32_t address;
  } cases[] = {
      {0x19, 8, 3, 1, 110},           {0x19, 8, 2, 0, 110}, {0x19, HEADER_NONE, 3, 1, 110},
      {0x19, HEADER_NONE, 0, 0, 110}, {0x80, 9, 3, 0, 110}, {0x8D, 14, 0, 1, 175},
      {0x8E, 14, 0, 1, 131037},       {0x8D, 8, 0, 1, 175},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.hex << " row " << std::dec << c.row);
    std::vector<uint8_t> bytes = make(c.hex, c.row, 140000);
    bytes[fwimage_diag_offset(c.row) + 47] = static_cast<uint8_t>(c.capability);
    ASSERT_EQ(prepare_bytes(bytes, {}, false).header, 0);
    EXPECT_EQ(ImageInfo.soft_id_supported, c.supported);
    EXPECT_EQ(ImageInfo.soft_id_address, c.address);
  }
}

// The SOFT ID address does not count the 32-byte header, so address 110 means file offset 110 + 32
// = 142. The cases also cover both option signs and both letter cases.
TEST_F(ImageTest, OptionPMapsItsLetterAndPatchesTheImage) {
  const std::vector<uint8_t> bytes = make(0x19, 8, 0, 0xFF);
  struct Case {
    const char* option;
    uint8_t value;
  } cases[] = {{"-P+", 0xFF}, {"-P0", 0xFF}, {"-P-", 0xFC}, {"/Pm", 0x3F}, {"-PS", 0x3C}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    reset_run_records();
    Prepared p = prepare_bytes(bytes, {c.option});
    EXPECT_EQ(p.header, 0);
    EXPECT_EQ(ImageInfo.soft_id_value, c.value);
    EXPECT_EQ(ImageBuffer.data[142], c.value);
    // The window sum of this family leaves the SOFT ID byte out.
    EXPECT_EQ(p.verify, 0) << p.err;
  }
}

// An image without SOFT ID support, a missing letter and an unknown letter each stop at the header
// stage. The last two print the usage text after the message, so only the start of the output is
// compared.
TEST_F(ImageTest, OptionPErrors) {
  Prepared p = prepare_bytes(make(0x80), {"-P+"});
  EXPECT_EQ(p.header, 255);
  EXPECT_EQ(p.out, "/P: This F/W file doesn't supprot SOFT ID function.");

  for (const char* option : {"-P", "-Px"}) {
    reset_run_records();
    p = prepare_bytes(make(0x19, 8, 0, 0xFF), {option});
    EXPECT_EQ(p.header, 255);
    EXPECT_EQ(p.out.rfind("/P: paramaeter error\nF/W Download Utility for ATAPI Drive\n", 0), 0u)
        << p.out;
  }
}

TEST_F(ImageTest, OptionPBytesInsideTheSumMakeTheCheckFail) {
  // For 0x8D with row 8 the SOFT ID byte (offset 207) lies inside the window sum.
  const std::vector<uint8_t> bytes = make(0x8D, 8, 0, 0xFF);
  // The byte is already 0xFF, so `-P+` changes nothing and the sum holds. `-PM` writes 0x3F, which
  // is C0h less; offset 207 is the high byte of its word, so the sum drops by C000h.
  EXPECT_EQ(prepare_bytes(bytes, {"-P+"}).verify, 0);
  reset_run_records();
  Prepared p = prepare_bytes(bytes, {"-PM"});
  EXPECT_EQ(p.verify, 255);
  EXPECT_NE(p.err.find(" Word Check Sum Error!!"), std::string::npos);
}

// The text must open with a quote and ends at the closing quote, at the line end or at a length
// limit. An empty pair of quotes is valid and gives length 0.
TEST_F(ImageTest, InquiryFiles) {
  struct Case {
    const char* name;
    std::string content;
    int result;
    const char* text;
    const char* out;
  } cases[] = {
      {"dos", "\"VANTOREXDVD-ROM QV-6210G1.00\"\r\nrest\r\n", 0, "VANTOREXDVD-ROM QV-6210G1.00",
       ""},
      {"no-close", "\"VANTOREX QV\r\n", 0, "VANTOREX QV", ""},
      {"long", "\"" + std::string(60, 'x'), 0, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       ""},
      {"quotes", "\"\"\n", 0, "", ""},
      {"empty", "", 255, "", "Inquiry File Format Error. Not started by \"\n"},
      {"no-open", "VANTOREX\"\n", 255, "", "Inquiry File Format Error. Not started by \"\n"},
  };
  const std::vector<uint8_t> bytes = make(0x80);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write_text(c.content, std::string(c.name) + ".txt");
    reset_run_records();
    Prepared p = prepare_bytes(bytes, {"-I" + path}, false);
    EXPECT_EQ(p.header, c.result);
    EXPECT_EQ(p.out, c.out);
    if (c.result == 0) {
      EXPECT_STREQ(ExpectedIdentity.text, c.text);
      EXPECT_EQ(ExpectedIdentity.length, static_cast<int16_t>(std::strlen(c.text)));
    }
  }
  reset_run_records();
  std::string missing = dir_ + "/missing.txt";
  Prepared p = prepare_bytes(bytes, {"-I" + missing}, false);
  EXPECT_EQ(p.header, 255);
  EXPECT_EQ(p.out, "Cannot Open Inquiry File \"" + missing + "\"!");
}

TEST_F(ImageTest, HeaderDump) {
  std::vector<uint8_t> bytes(1024, 0x5A);
  std::memcpy(bytes.data(), "VANTOREX QV6210 DOWNLOAD1.23", 28);
  // Big-endian length: 3E0h = 992, the 1024 bytes less the 32-byte header.
  const uint8_t length[4] = {0x00, 0x00, 0x03, 0xE0};
  std::memcpy(bytes.data() + 28, length, 4);
  for (int i = 0; i < 16; ++i) bytes[32 + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 32; ++i) bytes[149 + i] = static_cast<uint8_t>(0xA0 + i);
  // Numbers the tail so the dump's window shows. After the resize the values F1h to FEh sit at
  // 1009 to 1022, 99h at 1023 and 1024, and the pad byte at 1025. The last 16 bytes thus start at
  // 1010 with F2h.
  for (int i = 0; i < 15; ++i) bytes[1009 + i] = static_cast<uint8_t>(0xF1 + i);
  bytes.pop_back();  // 1,023 bytes: too short to read
  EXPECT_EQ(prepare_bytes(bytes, {"-D"}, false).header, 255);
  bytes.resize(1025, 0x99);  // odd: the dump's last byte is the pad byte
  Prepared p = prepare_bytes(bytes, {"-D"}, false);
  ASSERT_EQ(p.header, 0);
  EXPECT_EQ(p.out,
            "ID Code = VANTOREX QV6210 DOWNLOAD1.23\n"
            "ROM Code Length = 000003E0\n" +
                hex_line("START ROM  = ", 0, 16) + "DIAG TABLE = 0095\n" + hex_line("", 0xA0, 16) +
                hex_line("", 0xB0, 16) +
                "END ROM    = F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE 99 99 FF \n");
}

TEST_F(ImageTest, HeaderDumpShowsNoControlBytesAndTheEndOfALongFile) {
  // Longer than one block, so the END ROM bytes lie in the second part, and the escape and bell
  // characters must be shown as question marks.
  std::vector<uint8_t> bytes = with_header("\x1b[2J\x07", 300000);
  for (int i = 0; i < 16; ++i) bytes[300000 - 16 + i] = static_cast<uint8_t>(0x10 + i);
  // Marks the first byte of the second part, to prove below that showing the file's end did not
  // use up that part.
  bytes[IMAGE_BLOCK_SIZE] = 0x77;
  Prepared p = prepare_bytes(bytes, {"-D"}, false);
  ASSERT_EQ(p.header, 0);
  EXPECT_EQ(p.out.rfind("ID Code = ?[2J?ZZZZ", 0), 0u) << p.out;
  EXPECT_EQ(p.out.find('\x1b'), std::string::npos);
  EXPECT_NE(p.out.find(hex_line("END ROM    = ", 0x10, 16)), std::string::npos) << p.out;
  // The dump leaves the first part in view and the next part to load.
  ASSERT_EQ(load_next_part(), 0);
  EXPECT_EQ(ImageBuffer.data[0], 0x77);
}

}  // namespace
