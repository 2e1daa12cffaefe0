// Loading: size limits, the pad byte, the two parts of a long file, the record rule, and the
// one read of the file.
#include <unistd.h>

#include <fstream>

#include "image_fixture.h"
#include "platform/platform.h"

namespace {

std::vector<uint8_t> pattern(uint32_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0x7F);
  return bytes;
}

struct SizeCase {
  uint32_t size;
  int load;
  int header;
  uint32_t size_after;
  int split;
  const char* err;  // "{}" stands for the file name
  int next_part;    // load_next_part after a good load (-1: not tried)
};

class SizeLimits : public ImageTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeLimits, ChecksAndMessages) {
  const SizeCase& c = GetParam();
  std::string path = write_file(pattern(c.size));
  Prepared p = prepare(path, {"-S"}, false);
  std::string err = c.err;
  if (size_t at = err.find("{}"); at != std::string::npos) err.replace(at, 2, path);
  EXPECT_EQ(p.load, c.load);
  EXPECT_EQ(p.header, c.header);
  EXPECT_EQ(p.err, err);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(ImageBuffer.split, c.split);
  EXPECT_EQ(RunOptions.split_send, c.split);
  // The option letters are read only once the size checks have passed.
  EXPECT_EQ(RunOptions.skip_confirm, c.load == 0 ? 1 : 0);
  if (c.header == 0) {
    EXPECT_EQ(ImageBuffer.size, c.size_after);
    EXPECT_EQ(load_next_part(), c.next_part);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Image, SizeLimits,
    ::testing::Values(
        SizeCase{143, 255, -1, 0, 0, "Error: {} is too small( min 144Byte)\nFile Size = 8Fh\n", -1},
        SizeCase{144, 0, 255, 0, 0, "File Read Error!!\n", -1},
        SizeCase{1023, 0, 255, 0, 0, "File Read Error!!\n", -1},
        SizeCase{1024, 0, 0, 1024, 0, "", 255}, SizeCase{294911, 0, 0, 294912, 0, "", 255},
        SizeCase{294912, 0, 0, 294912, 0, "", 255}, SizeCase{294913, 0, 0, 294913, 1, "", 255},
        SizeCase{295935, 0, 0, 295935, 1, "", 255}, SizeCase{295936, 0, 0, 295936, 1, "", 0},
        SizeCase{589824, 0, 0, 589824, 1, "", 0},
        SizeCase{589825, 255, -1, 0, 1, "Error: {} is too big ( max 576KB )\nFile Size = 90001h\n",
                 -1}));

TEST_F(ImageTest, OddShortFileGetsPadByteAndTheBlockIsFilled) {
  std::vector<uint8_t> bytes = pattern(1025);
  ASSERT_EQ(prepare_bytes(bytes, {}, false).header, 0);
  EXPECT_EQ(ImageBuffer.size, 1026u);
  EXPECT_EQ(ImageBuffer.data[1024], bytes[1024]);
  EXPECT_EQ(ImageBuffer.data[1025], 0xFF);
  EXPECT_EQ(ImageBuffer.data[IMAGE_BLOCK_SIZE - 1], 0xFF);
}

TEST_F(ImageTest, LongFileAlternatesItsPartsInTheBlock) {
  std::vector<uint8_t> bytes = pattern(300001);
  bytes[0] = 0x11;
  bytes[IMAGE_BLOCK_SIZE] = 0x22;
  ASSERT_EQ(prepare_bytes(bytes, {}, false).header, 0);
  EXPECT_EQ(ImageBuffer.size, 300001u);  // a long file is never padded
  EXPECT_EQ(ImageBuffer.data[0], 0x11);
  ASSERT_EQ(load_next_part(), 0);
  EXPECT_EQ(ImageBuffer.data[0], 0x22);
  EXPECT_EQ(ImageBuffer.data[300000 - IMAGE_BLOCK_SIZE], bytes[300000]);
  // What the first part left behind is gone: past the next part's data the block is fill.
  EXPECT_EQ(ImageBuffer.data[300001 - IMAGE_BLOCK_SIZE], 0xFF);
  EXPECT_EQ(ImageBuffer.data[IMAGE_BLOCK_SIZE - 1], 0xFF);
  ASSERT_EQ(load_first_part(), 0);
  EXPECT_EQ(ImageBuffer.data[0], 0x11);
  EXPECT_EQ(ImageBuffer.data[IMAGE_BLOCK_SIZE - 1], bytes[IMAGE_BLOCK_SIZE - 1]);
}

// What the file held when read_image read it is what both views show, whatever happens to
// the file on disk afterwards.
TEST_F(ImageTest, TheViewsKeepTheBytesReadWhenTheFileChangesOnDisk) {
  struct Case {
    const char* name;
    uint32_t size_on_disk;  // the file cut to this size
    bool rewrite;           // bytes from offset 32 on replaced
  };
  for (const Case& c : {Case{"truncated", 296960, false}, Case{"rewritten", 400000, true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = pattern(400000);
    const std::string path = write_file(bytes);
    ASSERT_EQ(prepare(path, {}, false).header, 0);
    std::vector<uint8_t> changed(bytes.begin(), bytes.begin() + c.size_on_disk);
    if (c.rewrite) {
      for (size_t i = 32; i < changed.size(); ++i) changed[i] = static_cast<uint8_t>(~changed[i]);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(changed.data()),
               static_cast<std::streamsize>(changed.size()));

    ASSERT_EQ(load_next_part(), 0);
    EXPECT_EQ(
        std::memcmp(ImageBuffer.data, bytes.data() + IMAGE_BLOCK_SIZE, 400000 - IMAGE_BLOCK_SIZE),
        0);
    EXPECT_EQ(ImageBuffer.data[400000 - IMAGE_BLOCK_SIZE], IMAGE_FILL_BYTE);
    ASSERT_EQ(load_first_part(), 0);
    EXPECT_EQ(std::memcmp(ImageBuffer.data, bytes.data(), IMAGE_BLOCK_SIZE), 0);
    EXPECT_EQ(ImageBuffer.file_size, 400000u);
  }
}

// The record's size and digest are the file's own bytes: not the pad byte, not the SOFT ID
// byte that -P puts into the image.
TEST_F(ImageTest, FileSizeAndDigestAreThoseOfTheBytesRead) {
  // sha256 of pattern(1025), as sha256sum gives it.
  const char* const file_digest =
      "19198105c58336774e69b95f4a36dd921559e0f57ebe5ce8d851d793e9450abc";
  ASSERT_EQ(prepare_bytes(pattern(1025), {}, false).header, 0);
  EXPECT_EQ(ImageBuffer.size, 1026u);
  EXPECT_EQ(ImageBuffer.file_size, 1025u);
  EXPECT_STREQ(ImageBuffer.file_sha256, file_digest);

  // 0x8D keeps its SOFT ID byte at offset 207; the image carries FFh, -PS puts in 3Ch.
  const std::vector<uint8_t> soft = make(0x8D, 14, 400000, 0xFF);
  char soft_digest[65];
  platform_sha256_hex(soft.data(), soft.size(), soft_digest);
  ASSERT_EQ(prepare_bytes(soft, {"-PS"}, false).header, 0);
  EXPECT_EQ(ImageBuffer.file_size, 400000u);
  EXPECT_STREQ(ImageBuffer.file_sha256, soft_digest);
  // The patch stays in the image across the view moves.
  ASSERT_EQ(load_next_part(), 0);
  ASSERT_EQ(load_first_part(), 0);
  EXPECT_EQ(ImageBuffer.data[207], 0x3C);
  EXPECT_EQ(image_file_byte(207), 0x3C);
}

TEST_F(ImageTest, SizeThatCannotBeFoundIsReported) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ImageBuffer.file = fdopen(fds[0], "rb");
  char name[] = "fwdl", iface[] = "2", file[] = "pipe";
  char* argv[] = {name, iface, file, nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_image_file(3, argv), 255);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot Get File Information!\n");
  close(fds[1]);
}

TEST_F(ImageTest, ReleaseIsSafeTwice) {
  ASSERT_EQ(prepare_bytes(pattern(2048), {}, false).header, 0);
  release_image();
  EXPECT_EQ(ImageBuffer.file, nullptr);
  EXPECT_EQ(ImageBuffer.data, nullptr);
  release_image();
}

}  // namespace
