// Image building. The sums here are written from the file format on their own (not by
// calling the loader's checksum code), so that the unit tests cross-check the two.
//
// Bytes past the file's data count as 0xFF, the fill of the loader's block: an image is
// its file bytes followed by 0xFF without end. The loader's pad byte of an odd-sized file
// is 0xFF as well, so the one rule covers it.
#include "fwimage_make.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include "image/image.h"

namespace {

// name is null for a code that has none. header_row counts from 1 and is used when the caller asks
// for the default header.
struct ModelRow {
  int code;
  const char* name;
  int header_row;  // loader family the firmware goes to
};

// Loader rows: the row whose loader identity gives the code, else the compatible loader's.
// 0x00 ("No ID") fits no loader; it gets row 1, the first CD-ROM loader. 0x0E and 0x14
// have no model name but appear in the compatibility rules, so they are listed too.
const ModelRow kModels[] = {
    {0x00, "No ID", 1},       {0x08, "LM-310", 1},   {0x09, "LM-3100", 1},   {0x0B, "LM-320", 3},
    {0x0C, "LM-410", 5},      {0x0D, "LM-330", 3},   {0x0E, nullptr, 3},     {0x0F, "LM-420", 5},
    {0x10, "LM-340", 6},      {0x11, "LM-430", 7},   {0x12, "LM-350", 7},    {0x13, "LM-470", 7},
    {0x14, nullptr, 7},       {0x15, "LM-370", 7},   {0x16, "LM-360", 7},    {0x17, "LM-440", 7},
    {0x18, "LM-4400", 7},     {0x19, "LM-380", 8},   {0x1A, "LM-450", 8},    {0x40, "HT-7810", 15},
    {0x41, "HT-7830", 16},    {0x42, "HT-7840", 17}, {0x80, "QV-6210", 9},   {0x81, "QV-6220", 10},
    {0x82, "QV-6410", 11},    {0x83, "QV-6510", 11}, {0x84, "QV-6420", 11},  {0x85, "QV-6230", 12},
    {0x86, "QV-6520", 12},    {0x87, "QV-6430", 12}, {0x88, "QV-6220R", 11}, {0x89, "QV-6440", 12},
    {0x8A, "QV-6220S", 13},   {0x8B, "QV-6240", 14}, {0x8C, "QV-6250", 13},  {0x8D, "QV-6530", 14},
    {0x8E, "QV-6530QON", 14},
};

// Drives whose own name is not their code's name in the table above: another maker's
// name, or a variant of a listed drive.
const NamedModel kOtherNames[] = {
    {"LM-310J", 0x08},  {"LM-3300", 0x0D},  {"LM-4300", 0x14},
    {"OPT7100K", 0x81}, {"OPT7200K", 0x85}, {"OPT7300K", 0x8B},
};

// Without a header the hex ID sits at byte 131068 and the capability byte at 131114, so such an
// image needs at least 131115 bytes, except for hex IDs 8D and 8E.
constexpr uint32_t kNoHeaderDiag = 131067;
constexpr int kUnitByte = 0, kUnitLe = 1, kUnitBe = 2;

// Covers from up to but not including below. Words start at from and step by two, so with an odd
// span the last word also takes the byte at below: 32 to 163 ends with the word at 162-163. Where
// balance gets these as regions, unit is ignored.
struct SumRange {
  uint64_t from;
  uint64_t below;
  int unit;
};

struct Image {
  std::vector<uint8_t> bytes;
  std::vector<bool> fixed;  // bytes the compensation must not touch
};

uint8_t byte_at(const Image& img, uint64_t i) { return i < img.bytes.size() ? img.bytes[i] : 0xFF; }

// Writes without a bounds check: make_image first refuses sizes below fwimage_minimum_size, which
// allows for the fields. Marking the byte as fixed keeps balance from overwriting it later.
void put(Image* img, uint64_t i, uint8_t v) {
  img->bytes[i] = v;
  img->fixed[i] = true;
}

void put_le16(Image* img, uint64_t i, uint16_t v) {
  put(img, i, v & 0xFF);
  put(img, i + 1, v >> 8);
}

uint16_t range_sum(const Image& img, const std::vector<SumRange>& ranges) {
  // May wrap freely: 65536 divides the range of uint32_t, so the low 16 bits stay right.
  uint32_t sum = 0;
  for (const SumRange& r : ranges) {
    uint64_t step = r.unit == kUnitByte ? 1 : 2;
    for (uint64_t i = r.from; i < r.below; i += step) {
      if (r.unit == kUnitByte)
        sum += byte_at(img, i);
      else if (r.unit == kUnitLe)
        sum += byte_at(img, i) + 256u * byte_at(img, i + 1);
      else
        sum += 256u * byte_at(img, i) + byte_at(img, i + 1);
    }
  }
  return static_cast<uint16_t>(sum);
}

// How much one unit of byte i adds to the sum of the ranges.
uint32_t weight(uint64_t i, const std::vector<SumRange>& ranges) {
  // Must mirror range_sum, as balance relies on it to predict how the sum moves. A byte in two
  // ranges gets both shares; 0 means that changing it has no effect.
  uint32_t w = 0;
  for (const SumRange& r : ranges) {
    if (i < r.from) continue;
    if (r.unit == kUnitByte) {
      if (i < r.below) w += 1;
      continue;
    }
    // A byte counts when its word starts inside the range, even if the byte itself is at below. In
    // a little-endian range from 32 to 163, byte 163 is the second half of the word at 162 and
    // weighs 256.
    bool first_of_word = (i - r.from) % 2 == 0;
    uint64_t start = first_of_word ? i : i - 1;
    if (start >= r.below) continue;
    bool low = (r.unit == kUnitLe) == first_of_word;
    w += low ? 1 : 256;
  }
  return w & 0xFFFF;
}

// Sets free bytes of the regions so that the ranges' sum becomes `target`.
bool balance(Image* img, const std::vector<SumRange>& ranges, uint16_t target,
             const std::vector<SumRange>& regions, std::string* error) {
  struct Candidate {
    uint64_t at;
    uint32_t w;
  };
  // The candidates are cleared before the sum is taken, so that need is what has to be added back.
  // Fixed bytes and bytes with no weight are left alone.
  std::vector<Candidate> candidates;
  for (const SumRange& region : regions) {
    for (uint64_t i = region.from; i < region.below && i < img->bytes.size(); ++i) {
      if (img->fixed[i]) continue;
      uint32_t w = weight(i, ranges);
      if (w == 0) continue;
      img->bytes[i] = 0;
      candidates.push_back({i, w});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.w > b.w; });
  // The gap modulo 65536, filled from the heaviest bytes down. For target 0 and sum 1234h need is
  // EDCCh: the first byte of weight 256 takes EDh (237), the others of that weight 0, and the
  // first of weight 1 takes CCh (204).
  uint32_t need = static_cast<uint16_t>(target - range_sum(*img, ranges));
  for (const Candidate& c : candidates) {
    uint32_t v = std::min<uint32_t>(255, need / c.w);
    img->bytes[c.at] = static_cast<uint8_t>(v);
    // Fixed even when it gets 0, so a later call for another range cannot disturb this sum.
    img->fixed[c.at] = true;
    need -= v * c.w;
  }
  // A remainder is left when the regions hold too few free bytes of the right weight.
  if (need != 0 || range_sum(*img, ranges) != target) {
    *error = "cannot balance the checksum of this layout";
    return false;
  }
  return true;
}

// A stored check word that the sum must equal. When the word lies inside the summed
// ranges the value is kept and other bytes are balanced instead.
bool make_check_word(Image* img, const std::vector<SumRange>& ranges, uint64_t at,
                     std::string* error) {
  const std::vector<SumRange> regions = {{256, 288, 0}, {512, 1024, 0}};
  put_le16(img, at, 0);
  if (weight(at, ranges) == 0 && weight(at + 1, ranges) == 0) {
    put_le16(img, at, range_sum(*img, ranges));
    return true;
  }
  // Here the check word changes the sum it must equal. With hex ID 80 and header row 9 the word is
  // at 163, and the first range also takes byte 163, which counts 256 times. The sum taken with a
  // zero word is stored, and balance then brings the real sum back to that value.
  uint16_t value = range_sum(*img, ranges);
  put_le16(img, at, value);
  return balance(img, ranges, value, regions, error);
}

bool is_capability_row(int header_row) { return header_row == 8 || header_row == HEADER_NONE; }

// ROM address plus the 32-byte header: 207, 131069 or 142.
uint32_t soft_id_file_offset(int hex_id) {
  if (hex_id == 0x8D) return 175 + 32;
  if (hex_id == 0x8E) return 131037 + 32;
  return 110 + 32;
}

}  // namespace

const char* fwimage_model_name(int code) {
  for (const ModelRow& m : kModels)
    if (m.code == code) return m.name;
  return nullptr;
}

const std::vector<NamedModel>& fwimage_named_models() {
  static const std::vector<NamedModel> names = [] {
    std::vector<NamedModel> v;
    for (const ModelRow& m : kModels)
      if (m.name != nullptr && m.code != 0) v.push_back({m.name, m.code});
    for (const NamedModel& m : kOtherNames) v.push_back(m);
    // The stable sort keeps a drive's own name ahead of the other names with its code, as LM-310
    // before LM-310J.
    std::stable_sort(v.begin(), v.end(),
                     [](const NamedModel& a, const NamedModel& b) { return a.code < b.code; });
    return v;
  }();
  return names;
}

int fwimage_model_code(const std::string& name) {
  for (const NamedModel& m : fwimage_named_models()) {
    const std::string a = m.name;
    // Whole names are compared without regard to case. toupper is undefined for negative values
    // other than EOF, hence the unsigned char below.
    if (a.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(a[i])) !=
          std::toupper(static_cast<unsigned char>(name[i])))
        same = false;
    if (same) return m.code;
  }
  return -1;
}

const std::vector<int>& fwimage_model_codes() {
  static const std::vector<int> codes = [] {
    std::vector<int> v;
    for (const ModelRow& m : kModels) v.push_back(m.code);
    return v;
  }();
  return codes;
}

int fwimage_default_header_row(int code) {
  for (const ModelRow& m : kModels)
    if (m.code == code) return m.header_row;
  // Codes outside the table follow their range: CD-ROM, CD-RW, DVD-ROM loaders.
  if (code >= 0x80) return 14;
  if (code >= 0x40) return 15;
  return 1;
}

// Other positions are counted from this offset: the hex ID at +1, the capability byte at +47 and,
// in some methods, the check word at +6, +7 or +14. For row 8 the hex ID is at 97, the capability
// byte at 143.
uint32_t fwimage_diag_offset(int header_row) {
  switch (header_row) {
    case 1:
    case 3:
    case 5:
    case 6:
      return 144;
    case 8:
      return 96;
    case 9:
    case 10:
    case 11:
      return 149;
    case 12:
    case 13:
    case 14:
      return 197;
    case 15:
      return 16409;
    case 16:
      return 24610;
    case 17:
      return 42;
    case HEADER_NONE:
      return kNoHeaderDiag;
    default:
      return 160;  // rows 2, 4, 7 are not recognised by the loader
  }
}

// The order of the tests decides: four hex IDs fix the method whatever the offset, then offsets 96
// and 197 do, then the range of the ID. Hex ID 85 on row 12 (197) gets check_word_sum_sized, on
// row 9 (149) check_word_sum_fixed_table. make_image compares these strings and takes any name it
// does not test for as check_xor_fold_sum.
const char* fwimage_method_name(int hex_id, uint32_t d) {
  if (hex_id == 0x40) return "check_boot_and_range_sums";
  if (hex_id == 0x41) return "check_split_block_sums";
  if (hex_id == 0x42) return "check_whole_image_sum";
  if (hex_id == 0x8E) return "check_xor_fold_sum";
  if (d == 96) return "check_word_sum_window";
  if (d == 197) return "check_word_sum_sized";
  if (hex_id >= 0x81) return "check_word_sum_fixed_table";
  if (hex_id == 0x0C || hex_id == 0x0F || hex_id >= 0x11) return "check_word_sum";
  return "check_byte_sum";
}

uint32_t fwimage_minimum_size(int hex_id, int header_row, bool soft_id_byte_written) {
  uint32_t d = fwimage_diag_offset(header_row);
  // One loader record, and room for the hex ID at d + 1. The rules below raise this for further
  // fields and for the regions that balance uses.
  uint32_t need = std::max<uint32_t>(1024, d + 2);
  bool supported_by_code = hex_id == 0x8D || hex_id == 0x8E;
  if (is_capability_row(header_row) && !supported_by_code) need = std::max(need, d + 48);
  if (soft_id_byte_written || supported_by_code)
    need = std::max(need, soft_id_file_offset(hex_id) + 1);
  std::string method = fwimage_method_name(hex_id, d);
  if (method == "check_boot_and_range_sums") need = std::max<uint32_t>(need, 16416 + 1024);
  if (method == "check_split_block_sums") need = std::max<uint32_t>(need, 24608 + 1024);
  if (method == "check_xor_fold_sum") need = std::max<uint32_t>(need, 131072);
  if (method == "check_word_sum_window" || method == "check_byte_sum" || method == "check_word_sum")
    need = std::max(need, d + 16);
  if (method == "check_word_sum_sized") need = std::max(need, d + 11);
  if (method == "check_word_sum_fixed_table") need = std::max<uint32_t>(need, 160);
  return need;
}

bool make_image(const MakeImageSpec& setup, std::vector<uint8_t>* out, std::string* error) {
  // The checks of the arguments come before the image is built, and *out is set only at the end,
  // so a failure leaves it as it was and a text in *error.
  if (setup.hex_id < 0 || setup.hex_id > 255) {
    *error = "a model (--model) or hex ID (--hex-id) is needed";
    return false;
  }
  int row = setup.header_row == HEADER_DEFAULT ? fwimage_default_header_row(setup.hex_id)
                                               : setup.header_row;
  if (row < 0 || row > 17) {
    *error = "header row must be 1-17 or none";
    return false;
  }
  if (setup.version.size() != 4) {
    *error = "version text must be exactly 4 characters";
    return false;
  }
  if (setup.soft_id > 255) {
    *error = "SOFT ID byte must be 00-FF";
    return false;
  }
  const int hex = setup.hex_id;
  const uint32_t d = fwimage_diag_offset(row);
  // Hex IDs 8D and 8E get the SOFT ID byte in any case, as FF when no value is given.
  const bool soft_written = setup.soft_id >= 0 || hex == 0x8D || hex == 0x8E;
  const uint32_t minimum = fwimage_minimum_size(hex, row, soft_written);
  uint32_t size = setup.size;
  // The layout's minimum is rounded up to whole records: hex ID 08 without a header needs 131115
  // bytes and gets 132096.
  if (size == 0) size = std::max<uint32_t>(131072, (minimum + 1023) / 1024 * 1024);
  if (size < minimum) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "size %u is too small for hex ID %02Xh with %s: at least %u bytes are needed",
                  size, hex, row == HEADER_NONE ? "no header" : "this header", minimum);
    *error = text;
    return false;
  }
  if (size > IMAGE_MAX_SIZE) {
    *error = "size must be at most 589824 bytes";
    return false;
  }
  if (size > IMAGE_BLOCK_SIZE && size - IMAGE_BLOCK_SIZE < 1024) {
    // The loader reads a part only when it holds one whole record of 1,024 bytes.
    *error = "sizes 294913 to 295935 cannot be loaded: the second part needs 1024 bytes";
    return false;
  }
  for (uint32_t at : setup.corrupt) {
    if (at >= size) {
      *error = "corrupt offset " + std::to_string(at) + " lies past the end of the file";
      return false;
    }
  }

  Image img;
  img.bytes.resize(size);
  img.fixed.assign(size, false);
  // The standard fixes mt19937's output, so a seed gives the same bytes on every platform. They
  // fill the whole file first; the fields are then written over them.
  std::mt19937 rng(setup.seed);
  for (uint8_t& b : img.bytes) b = static_cast<uint8_t>(rng() >> 24);

  if (row == HEADER_NONE) {
    put(&img, 0, 0xFF);
  } else {
    for (int i = 0; i < 24; ++i)
      put(&img, i, static_cast<uint8_t>(DownloadHeaderTable[row - 1][i]));
    for (int i = 0; i < 4; ++i) put(&img, 24 + i, static_cast<uint8_t>(setup.version[i]));
    // Big-endian length without the 32-byte header: a file of 131072 bytes stores 00 01 FF E0.
    uint32_t rom_length = size - 32;
    for (int i = 0; i < 4; ++i) put(&img, 28 + i, static_cast<uint8_t>(rom_length >> (24 - 8 * i)));
  }
  // The fields from here on must be in place before the sums below, which may cover them.
  put(&img, d + 1, static_cast<uint8_t>(hex));
  if (is_capability_row(row) && hex != 0x8D && hex != 0x8E)
    put(&img, d + 47, setup.soft_id >= 0 && !setup.no_soft_id ? 3 : 0);
  if (soft_written) {
    uint32_t at = soft_id_file_offset(hex);
    put(&img, at, setup.soft_id >= 0 ? static_cast<uint8_t>(setup.soft_id) : 0xFF);
  }

  // The loader pads a short odd-sized file, so its sums run one byte further.
  const uint64_t s = (size % 2 == 1 && size <= IMAGE_BLOCK_SIZE) ? size + 1ull : size;
  const std::string method = fwimage_method_name(hex, d);
  bool ok = true;
  if (method == "check_byte_sum") {
    std::vector<SumRange> r = {{32, d + 14ull, kUnitByte},
                               {hex == 8 || hex == 9 ? 288ull : d + 32ull, s, kUnitByte}};
    ok = make_check_word(&img, r, d + 14, error);
  } else if (method == "check_word_sum") {
    uint64_t at = (hex == 0x0C || hex == 0x0F) ? d + 6 : d + 14;
    std::vector<SumRange> r = {{32, at, kUnitLe}, {d + 32ull, s, kUnitLe}};
    ok = make_check_word(&img, r, at, error);
  } else if (method == "check_word_sum_window") {
    ok = make_check_word(&img, {{160, 24608, kUnitLe}}, d + 14, error);
  } else if (method == "check_word_sum_fixed_table") {
    ok = make_check_word(&img, {{32, 156, kUnitLe}, {160, s, kUnitLe}}, 156, error);
  } else if (method == "check_word_sum_sized") {
    // Little-endian here, unlike the length in the header. l + 32 is the file size, so the second
    // range ends with the file.
    uint32_t l = size - 32;
    for (int i = 0; i < 4; ++i) put(&img, d + 3 + i, static_cast<uint8_t>(l >> (8 * i)));
    ok = make_check_word(&img, {{32, d + 7ull, kUnitLe}, {d + 11ull, l + 32ull, kUnitLe}}, d + 7,
                         error);
  } else if (method == "check_boot_and_range_sums") {
    // ROM address plus 32 is the file offset, so start stands for byte 16416 and, in a file of
    // 131072 bytes, end (1FFDFh) for the last byte. Both are stored inside the first range and so
    // are written before it is balanced.
    const uint32_t start = 0x4000, end = size - 33;  // ROM addresses, end inclusive
    for (int i = 0; i < 4; ++i) {
      put(&img, 16400 + i, static_cast<uint8_t>(start >> (24 - 8 * i)));
      put(&img, 16404 + i, static_cast<uint8_t>(end >> (24 - 8 * i)));
    }
    // The two ranges do not overlap, so the second balance leaves the first sum alone.
    ok =
        balance(&img, {{32, 16416, kUnitBe}}, 0, {{512, 1024, 0}}, error) &&
        balance(&img, {{start + 32ull, end + 33ull, kUnitBe}}, 0, {{16416, 16416 + 512, 0}}, error);
  } else if (method == "check_split_block_sums") {
    ok = balance(&img, {{20512, 24608, kUnitBe}}, 0, {{20512, 20512 + 512, 0}}, error) &&
         balance(&img, {{24608, s, kUnitBe}}, 0, {{24608, 24608 + 512, 0}}, error);
  } else if (method == "check_whole_image_sum") {
    ok = balance(&img, {{32, s, kUnitBe}}, 0, {{512, 1024, 0}}, error);
  } else {  // check_xor_fold_sum
    uint32_t x = 0;
    for (uint32_t i = 16384; i < 131056; i += 4)
      x ^= (uint32_t{byte_at(img, i)} << 24) | (uint32_t{byte_at(img, i + 1)} << 16) |
           (uint32_t{byte_at(img, i + 2)} << 8) | byte_at(img, i + 3);
    // For x = 12345678h the fold is 1234h ^ 5678h = 444Ch. It is stored at 131070, past the last
    // word read, so no balancing is needed.
    uint16_t fold = static_cast<uint16_t>((x >> 16) ^ (x & 0xFFFF));
    put(&img, 131070, fold >> 8);
    put(&img, 131071, fold & 0xFF);
  }
  if (!ok) return false;
  // Done after the sums, so that they keep the values of the undamaged image. Inverting a byte
  // outside the summed ranges does not upset them.
  for (uint32_t at : setup.corrupt) img.bytes[at] ^= 0xFF;
  *out = std::move(img.bytes);
  return true;
}
