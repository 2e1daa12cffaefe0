// Shared pieces of the fuzz targets: the run-wide records put back to their start, a private
// folder for the files a target feeds the tool, and firmware images made by fwimage's library.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "atapi/atapi.h"
#include "backends/backend.h"
#include "backends/sim_adapter.h"
#include "download/download.h"
#include "fwimage_make.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/port_bus.h"
#include "platform/screen.h"
#include "run/run.h"

namespace fuzz {

// Every record a run fills, as at program start, with virtual time and no keys.
inline void reset_run_state() {
  sim_backend_stop();
  port_bus_attach(nullptr);
  reset_core_records();
  clock_reset();
  clock_use_virtual(true);
  keys_reset();
  screen_reset();
}

// A folder of our own under /dev/shm (or /tmp), made once per process and removed with all
// it holds when the process ends normally (a crash leaves it; its files are made anew).
inline const std::string& work_dir() {
  static std::string dir = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/fwdl-fuzz-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return std::string(buf.data());
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] {
             std::error_code ignored;
             std::filesystem::remove_all(dir, ignored);
           }) == 0;
  }();
  (void)removed_at_exit;
  return dir;
}

inline std::string write_file(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = work_dir() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::abort();
  }
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

inline std::vector<uint8_t> make_valid_image(int hex_id, uint32_t size, int soft_id = -1) {
  MakeImageSpec setup;
  setup.hex_id = hex_id;
  setup.size = size;
  setup.soft_id = soft_id;
  std::vector<uint8_t> image;
  std::string error;
  if (!make_image(setup, &image, &error)) {
    std::fprintf(stderr, "fuzz: cannot make image %02X/%u: %s\n", hex_id, size, error.c_str());
    std::abort();
  }
  return image;
}

// argv for the tool from strings that live as long as the vector.
inline std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace fuzz
