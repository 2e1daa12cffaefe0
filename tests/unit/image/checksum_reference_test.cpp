// The sums of every method on random images of random sizes, short and long, against a
// plain sum over the file's bytes written from each method's ranges: the block's fast
// paths must give exactly what a byte-at-a-time walk at file offsets gives.
#include <random>
#include <set>

#include "image_fixture.h"

namespace {

// The file as the sums see it: the loader's pad byte, and 0xFF past the end.
struct Reference {
  std::vector<uint8_t> file;
  uint64_t size;  // after the pad byte of an odd-sized short file

  uint8_t byte(uint64_t at) const { return at < file.size() ? file[at] : 0xFF; }
  uint16_t le(uint64_t at) const { return byte(at) | (byte(at + 1) << 8); }
  uint16_t be(uint64_t at) const { return (byte(at) << 8) | byte(at + 1); }
  uint32_t le32(uint64_t at) const { return le(at) | (uint32_t{le(at + 2)} << 16); }
  uint32_t be32(uint64_t at) const { return (uint32_t{be(at)} << 16) | be(at + 2); }

  // Units from `from` below `below`; those wholly past the file are 0xFF or 0xFFFF each.
  uint16_t sum(uint64_t from, uint64_t below, int step, bool big_endian = false) const {
    uint64_t total = 0;
    uint64_t i = from;
    for (; i < below && i < file.size() + 2; i += step)
      total += step == 1 ? byte(i) : big_endian ? be(i) : le(i);
    if (i < below) total += (below - i + step - 1) / step * (step == 1 ? 0xFFu : 0xFFFFu);
    return static_cast<uint16_t>(total);
  }
};

uint32_t draw_size(std::mt19937& rng, uint32_t minimum) {
  // Short files, files around the block's end, and long files, odd sizes included.
  const uint32_t picks[][2] = {{minimum, 131072},
                               {minimum, IMAGE_BLOCK_SIZE},
                               {IMAGE_BLOCK_SIZE - 3, IMAGE_BLOCK_SIZE},
                               {IMAGE_BLOCK_SIZE + 1024, IMAGE_BLOCK_SIZE + 1100},
                               {IMAGE_BLOCK_SIZE + 1024, IMAGE_MAX_SIZE},
                               {IMAGE_MAX_SIZE - 3, IMAGE_MAX_SIZE}};
  const auto& p = picks[rng() % 6];
  const uint32_t low = std::max(p[0], minimum);
  return low >= p[1] ? low : low + rng() % (p[1] - low + 1);
}

TEST_F(ImageTest, SumsMatchAPlainWalkOverTheFile) {
  std::mt19937 rng(20240607);
  const std::vector<int>& codes = fwimage_model_codes();
  std::set<std::string> methods_seen;
  for (int round = 0; round < 80; ++round) {
    MakeImageSpec setup;
    setup.hex_id = codes[rng() % codes.size()];
    if (rng() % 2) setup.header_row = 1 + static_cast<int>(rng() % 17);
    setup.seed = rng();
    const uint32_t minimum = fwimage_minimum_size(setup.hex_id, setup.header_row, false);
    setup.size = draw_size(rng, minimum);
    std::vector<uint8_t> image;
    std::string error;
    if (!make_image(setup, &image, &error)) continue;  // a layout that does not fit the draw

    Reference ref{image, image.size()};
    const uint32_t d = fwimage_diag_offset(setup.header_row == HEADER_DEFAULT
                                               ? fwimage_default_header_row(setup.hex_id)
                                               : setup.header_row);
    // Random bytes everywhere but the download header and the diag table's first 16 bytes,
    // so the method's choice stays and every sum and check word differs from round to round.
    for (uint32_t i = 32; i < image.size(); ++i)
      if (i < d || i >= d + 16 || (i > d + 2 && rng() % 2)) image[i] = static_cast<uint8_t>(rng());
    if (setup.hex_id == 0x40) {  // Sum_2's addresses inside the file most of the time
      const uint32_t rom = static_cast<uint32_t>(image.size()) - 32;
      const uint32_t start = rng() % rom, end = start + rng() % (rom - start + 40);
      for (int k = 0; k < 4; ++k) {
        image[16400 + k] = static_cast<uint8_t>(start >> (24 - 8 * k));
        image[16404 + k] = static_cast<uint8_t>(end >> (24 - 8 * k));
      }
    }
    ref.file = image;
    ref.size = image.size() + (image.size() % 2 == 1 && image.size() <= IMAGE_BLOCK_SIZE);

    Prepared p = prepare_bytes(image);
    ASSERT_EQ(p.header, 0) << p.err;
    ASSERT_NE(ChecksumReport.method, nullptr);
    const std::string method = ChecksumReport.method;
    SCOPED_TRACE(method + " size " + std::to_string(image.size()) + " round " +
                 std::to_string(round));
    methods_seen.insert(method);
    const uint64_t dt = ImageInfo.diag_table_offset;
    const uint16_t hex = ImageInfo.hex_id;
    const struct ChecksumReport& r = ChecksumReport;
    if (method == "check_byte_sum") {
      EXPECT_EQ(r.stored, ref.le(dt + 14));
      const uint64_t resume = hex == 8 || hex == 9 ? 288 : dt + 32;
      EXPECT_EQ(r.computed,
                static_cast<uint16_t>(ref.sum(32, dt + 14, 1) + ref.sum(resume, ref.size, 1)));
    } else if (method == "check_word_sum") {
      const uint64_t at = hex == 0x0C || hex == 0x0F ? dt + 6 : dt + 14;
      EXPECT_EQ(r.stored, ref.le(at));
      EXPECT_EQ(r.computed,
                static_cast<uint16_t>(ref.sum(32, at, 2) + ref.sum(dt + 32, ref.size, 2)));
    } else if (method == "check_word_sum_window") {
      EXPECT_EQ(r.computed, ref.sum(160, 24608, 2));
    } else if (method == "check_word_sum_fixed_table") {
      EXPECT_EQ(r.stored, ref.le(156));
      EXPECT_EQ(r.computed, static_cast<uint16_t>(ref.sum(32, 156, 2) + ref.sum(160, ref.size, 2)));
    } else if (method == "check_word_sum_sized") {
      const uint32_t l = ref.le32(dt + 3);
      EXPECT_EQ(r.binary_size, l);
      EXPECT_EQ(r.stored, ref.le(dt + 7));
      EXPECT_EQ(r.computed, static_cast<uint16_t>(ref.sum(32, dt + 7, 2) +
                                                  ref.sum(dt + 11, uint64_t{l} + 32, 2)));
    } else if (method == "check_boot_and_range_sums") {
      EXPECT_EQ(r.sum_1, ref.sum(32, 16416, 2, true));
      const uint32_t start = ref.be32(16400), end = ref.be32(16404);
      if (start <= ref.size && end <= ref.size) {
        EXPECT_EQ(r.sum_2, ref.sum(uint64_t{start} + 32, uint64_t{end} + 33, 2, true));
      }
    } else if (method == "check_split_block_sums") {
      EXPECT_EQ(r.sum_1, ref.sum(20512, 24608, 2, true));
      EXPECT_EQ(r.sum_2, ref.sum(24608, ref.size, 2, true));
    } else if (method == "check_whole_image_sum") {
      EXPECT_EQ(r.sum_1, ref.sum(32, ref.size, 2, true));
    } else if (method == "check_xor_fold_sum") {
      uint32_t x = 0;
      for (uint64_t i = 16384; i < 131056; i += 4) x ^= ref.be32(i);
      EXPECT_EQ(r.xor_value, x);
      EXPECT_EQ(r.stored, ref.be(131070));
    } else {
      ADD_FAILURE() << "unknown method";
    }
  }
  // The draws must have reached every method, or a fast path went unchecked.
  EXPECT_EQ(methods_seen.size(), 9u);
}

}  // namespace
