// Shared set-up of the image tests: fresh globals, image files in a temporary folder, and
// the preparation run with its two streams captured.
#pragma once

#include <gtest/gtest.h>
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
#include "platform/screen.h"
#include "run/run.h"

// Results of one run in stage order. A stage that returns nonzero keeps the later ones at -1, and
// `verify` also stays at -1 when the caller did not ask for the checksums.
struct Prepared {
  int load = -1;    // load_image_file
  int header = -1;  // read_image_header (-1: not reached)
  int verify = -1;  // verify_image_checksums (-1: not reached)
  std::string out;
  std::string err;
};

// The code under test keeps its state in globals, which are reset here once per test. A test that
// prepares several images calls reset_run_records itself where old records would matter.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_core_records();
    screen_reset();
    keys_reset();
    clock_use_virtual(true);
    // mkdtemp writes the final name into this array, so it must be writable and is copied to
    // `dir_` only afterwards.
    char pattern[] = "/tmp/fwdl-image-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    release_image();
    // The files go first, since rmdir removes only an empty folder.
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
    screen_reset();
    keys_reset();
  }

  // Writing the same name again replaces the earlier content. The checks are EXPECT ones because
  // ASSERT cannot be used in a function that returns a value.
  std::string write_file(const std::vector<uint8_t>& bytes, const std::string& name = "fw.bin") {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!bytes.empty()) {
      EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
    files_.push_back(path);
    return path;
  }
  std::string write_text(const std::string& text, const std::string& name) {
    return write_file(std::vector<uint8_t>(text.begin(), text.end()), name);
  }

  static std::vector<uint8_t> make(int hex_id, int header_row = HEADER_DEFAULT, uint32_t size = 0,
                                   int soft_id = -1) {
    MakeImageSpec setup;
    setup.hex_id = hex_id;
    setup.header_row = header_row;
    setup.size = size;
    setup.soft_id = soft_id;
    std::vector<uint8_t> image;
    std::string error;
    if (!make_image(setup, &image, &error)) {
      ADD_FAILURE() << error;
      image.assign(131072, 0);  // keeps the caller's indexing inside the vector
    }
    return image;
  }

  // The preparation as the run sequence does it: open, load (with the option letters),
  // header, and the checksums when `verify` is set.
  Prepared prepare(const std::string& path, const std::vector<std::string>& options = {},
                   bool verify = true) {
    Prepared p;
    args_ = {"fwdl", "2", path};
    args_.insert(args_.end(), options.begin(), options.end());
    // The pointers are taken only once `args_` is complete, as a later insertion could move the
    // strings. Both vectors are members, so the argument array outlives this call, until the next
    // one rebuilds it.
    pointers_.clear();
    for (std::string& a : args_) pointers_.push_back(a.data());
    // Ends the array with a null as argv does; the count passed below leaves it out.
    pointers_.push_back(nullptr);
    // Must come before the next line, which overwrites the handle of the previous image.
    release_image();
    ImageBuffer.file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(ImageBuffer.file, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.load = load_image_file(static_cast<int>(args_.size()), pointers_.data());
    if (p.load == 0) p.header = read_image_header();
    if (p.header == 0 && verify) p.verify = verify_image_checksums();
    p.err = testing::internal::GetCapturedStderr();
    p.out = testing::internal::GetCapturedStdout();
    return p;
  }

  // Uses the default name, so each call overwrites the file of the one before.
  Prepared prepare_bytes(const std::vector<uint8_t>& bytes,
                         const std::vector<std::string>& options = {}, bool verify = true) {
    return prepare(write_file(bytes), options, verify);
  }

  std::string dir_;

 private:
  std::vector<std::string> files_;
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};
