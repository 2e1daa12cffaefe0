// Firmware files of any bytes and any size through loading, the download header, the
// inquiry file, every checksum method and fwimage info.
//
// Input: byte 0 options, byte 1 the inquiry file's length, that many inquiry bytes, then the
// firmware file. With option bit 0x80 two more bytes stretch the file to a size of up to
// 655,360 bytes by repeating its bytes, so long and split files are reached from small inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "fwimage.h"

namespace {

int run_check(int method) {
  switch (method) {
    case 0:
      return check_byte_sum();
    case 1:
      return check_word_sum();
    case 2:
      return check_word_sum_window();
    case 3:
      return check_word_sum_fixed_table();
    case 4:
      return check_word_sum_sized();
    case 5:
      return check_boot_and_range_sums();
    case 6:
      return check_split_block_sums();
    case 7:
      return check_whole_image_sum();
    default:
      return check_xor_fold_sum();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  size_t inquiry_length = data[1];
  data += 2;
  size -= 2;
  if (inquiry_length > size) inquiry_length = size;
  const uint8_t* inquiry = data;
  data += inquiry_length;
  size -= inquiry_length;

  std::vector<uint8_t> file(data, data + size);
  if ((flags & 0x80) && file.size() >= 2) {
    const uint32_t target = (static_cast<uint32_t>(file[0]) << 8 | file[1]) * 10u;
    std::vector<uint8_t> body(file.begin() + 2, file.end());
    file.clear();
    while (!body.empty() && file.size() < target) {
      size_t take = std::min(body.size(), static_cast<size_t>(target) - file.size());
      file.insert(file.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(take));
    }
  }

  fuzz::reset_run_state();
  const std::string image_path = fuzz::write_file("image.bin", file.data(), file.size());
  const std::string inquiry_path = fuzz::write_file("inquiry.txt", inquiry, inquiry_length);

  std::vector<std::string> args = {"fwdl", "2", image_path};
  if (flags & 0x01) args.push_back("-I" + inquiry_path);
  if (flags & 0x02) args.push_back("-B");
  if (flags & 0x04) args.push_back("-D");
  if (flags & 0x08) {
    static const char* const kSoftId[] = {"-P+", "-P-", "-P0", "-PM", "-PS", "-P", "-Px", "-PM"};
    args.push_back(kSoftId[(flags >> 4) & 7]);
  }
  std::vector<char*> argv = fuzz::argv_of(args);
  const int argc = static_cast<int>(args.size());

  if (parse_interface(argc, argv.data()) == 0 && load_image_file(argc, argv.data()) == 0 &&
      !RunOptions.option_error && read_image_header() == 0) {
    show_image_header();
    verify_image_checksums();
    // Every method on every file: a method must stay inside the image whatever it is given.
    run_check(flags & 0x0F);
  }
  release_image();

  std::vector<std::string> info = {"fwimage", "info", image_path};
  if (flags & 0x40) info.push_back("--json");
  std::vector<char*> info_argv = fuzz::argv_of(info);
  fwimage_main(static_cast<int>(info.size()), info_argv.data());
  fuzz::reset_run_state();
  return 0;
}
