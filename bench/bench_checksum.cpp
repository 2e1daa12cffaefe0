// Checksum speed: verify_image_checksums on a 589,824-byte image of each method, and memcpy
// of the same number of bytes in the same run for scale.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fwimage_make.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "run/run.h"

namespace {

constexpr uint32_t kSize = IMAGE_MAX_SIZE;

struct Method {
  const char* name;
  int hex_id;
};
// A model code of each method.
constexpr Method kMethods[] = {
    {"check_byte_sum", 0x08},         {"check_word_sum", 0x0C},
    {"check_word_sum_window", 0x19},  {"check_word_sum_fixed_table", 0x81},
    {"check_word_sum_sized", 0x85},   {"check_boot_and_range_sums", 0x40},
    {"check_split_block_sums", 0x41}, {"check_whole_image_sum", 0x42},
    {"check_xor_fold_sum", 0x8E},
};

std::string g_dir;

void BM_memcpy(benchmark::State& state) {
  std::vector<uint8_t> from(kSize, 0x5A), to(kSize);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kSize);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// Loads the image as the tool does before the screen is drawn, then checks it again and again.
void BM_checksum(benchmark::State& state, Method method) {
  MakeImageSpec setup;
  setup.hex_id = method.hex_id;
  setup.size = kSize;
  std::vector<uint8_t> image;
  std::string error;
  if (!make_image(setup, &image, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string path = g_dir + "/" + method.name + ".bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);

  reset_run_records();
  std::string interface = "2";
  char* argv[] = {const_cast<char*>("fwdl"), interface.data(), path.data(), nullptr};
  if (parse_interface(3, argv) != 0 || load_image_file(3, argv) != 0 || read_image_header() != 0) {
    state.SkipWithError("image not loaded");
    release_image();
    return;
  }
  const char* chosen = nullptr;
  for (auto _ : state) {
    // A long file's check reads its second part into the block: start from the first again.
    state.PauseTiming();
    if (read_image_header() != 0) state.SkipWithError("image not read");
    state.ResumeTiming();
    int result = verify_image_checksums();
    if (result != 0) {
      state.SkipWithError("checksum failed");
      break;
    }
    chosen = ChecksumReport.method;
  }
  if (chosen == nullptr || std::strcmp(chosen, method.name) != 0)
    state.SkipWithError("another method ran");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  release_image();
  std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  clock_use_virtual(true);
  keys_reset();
  char pattern[] = "/tmp/fwdl-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  g_dir = pattern;
  benchmark::RegisterBenchmark("memcpy", BM_memcpy);
  for (const Method& m : kMethods) benchmark::RegisterBenchmark(m.name, BM_checksum, m);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rmdir(g_dir.c_str());
  return 0;
}
