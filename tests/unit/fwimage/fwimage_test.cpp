// fwimage: images of every family and header row pass the preparation; the make options;
// the command line and info's report.
#include "fwimage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "download/download.h"
#include "fwimage_make.h"
#include "image/image.h"
#include "platform/keys.h"
#include "platform/screen.h"
#include "run/run.h"

namespace {

class FwimageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_core_records();
    screen_reset();
    keys_reset();
    char pattern[] = "/tmp/fwimage-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    release_image();
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }

  std::string path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }

  std::string write(const std::vector<uint8_t>& bytes) {
    std::string p = path("image.bin");
    FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return p;
  }

  // The preparation of fwdl: load, header, checksums.
  int prepare(const std::string& file, std::string* err) {
    char program[] = "fwdl", iface[] = "2";
    std::string name = file;
    char* argv[] = {program, iface, name.data(), nullptr};
    release_image();
    ImageBuffer.file = std::fopen(file.c_str(), "rb");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int result = load_image_file(3, argv);
    if (result == 0) result = read_image_header();
    if (result == 0) result = verify_image_checksums();
    testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    return result;
  }

  struct Run {
    int code;
    std::string out, err;
  };
  Run run(std::vector<std::string> args) {
    args.insert(args.begin(), "fwimage");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Run r;
    r.code = fwimage_main(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
  }

  std::string dir_;

 private:
  std::vector<std::string> files_;
};

std::vector<uint8_t> make(int hex, int row = HEADER_DEFAULT, uint32_t size = 0) {
  MakeImageSpec setup;
  setup.hex_id = hex;
  setup.header_row = row;
  setup.size = size;
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(make_image(setup, &image, &error)) << error;
  return image;
}

TEST_F(FwimageTest, EveryCodeWithEveryHeaderPassesThePreparation) {
  for (int hex : fwimage_model_codes()) {
    for (int row = 0; row <= 17; ++row) {
      SCOPED_TRACE(testing::Message() << "hex " << std::hex << hex << " row " << std::dec << row);
      std::vector<uint8_t> image = make(hex, row);
      std::string err;
      ASSERT_EQ(prepare(write(image), &err), 0) << err;
      EXPECT_EQ(ImageInfo.hex_id, hex);
      EXPECT_EQ(ImageInfo.diag_table_offset, fwimage_diag_offset(row));
      if (row != HEADER_NONE) {
        const uint32_t length =
            (image[28] << 24) | (image[29] << 16) | (image[30] << 8) | image[31];
        EXPECT_EQ(length, image.size() - 32);
      }
    }
  }
}

TEST_F(FwimageTest, SizesAcrossTheBlockAndOddSizesPass) {
  struct Case {
    int hex;
    uint32_t size;
  } cases[] = {{0x08, 1025},   {0x80, 1024},   {0x81, 294911}, {0x85, 295936}, {0x40, 400001},
               {0x41, 589824}, {0x42, 295937}, {0x19, 589823}, {0x0C, 300000}, {0x8E, 589824}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.hex << " " << std::dec << c.size);
    std::vector<uint8_t> image = make(c.hex, HEADER_DEFAULT, c.size);
    ASSERT_EQ(image.size(), c.size);
    std::string err;
    EXPECT_EQ(prepare(write(image), &err), 0) << err;
  }
}

TEST_F(FwimageTest, DefaultHeaderIsTheLoaderTheFirmwareFits) {
  for (int hex : fwimage_model_codes()) {
    if (hex == 0x00) continue;  // "No ID" fits no drive
    SCOPED_TRACE(testing::Message() << std::hex << hex);
    const char* core_name = model_name(static_cast<uint16_t>(hex));
    const char* tool_name = fwimage_model_name(hex);
    EXPECT_STREQ(core_name != nullptr ? core_name : "", tool_name != nullptr ? tool_name : "");
    std::string err;
    ASSERT_EQ(prepare(write(make(hex)), &err), 0) << err;
    const int row = fwimage_default_header_row(hex);
    // Loader BN42K4 tells its two families by the revision.
    const bool bn42k4_110 = hex == 0x11 || hex == 0x13 || hex == 0x14;
    reset_download_records();
    std::memcpy(DriveIdentity.identity_text, DownloadHeaderTable[row - 1], 24);
    std::memcpy(DriveIdentity.identity_text + 24, bn42k4_110 ? "1.10" : "1.00", 4);
    testing::internal::CaptureStdout();
    const int fits = identify_drive();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fits, 0) << "row " << row;
    EXPECT_EQ(DriveIdentity.download_mode, 1);
  }
  EXPECT_EQ(fwimage_default_header_row(0x8D), 14);
  EXPECT_EQ(fwimage_model_code("qv-6530"), 0x8D);
  EXPECT_EQ(fwimage_model_code("No ID"), -1);
}

TEST_F(FwimageTest, MakeOptions) {
  MakeImageSpec setup;
  setup.hex_id = 0x19;
  setup.soft_id = 0x3C;
  setup.version = "2.07";
  setup.seed = 7;
  std::vector<uint8_t> a, b;
  std::string error;
  ASSERT_TRUE(make_image(setup, &a, &error)) << error;
  EXPECT_EQ(std::string(a.begin() + 24, a.begin() + 28), "2.07");
  EXPECT_EQ(a[142], 0x3C);
  EXPECT_EQ(a[96 + 47], 3);
  ASSERT_TRUE(make_image(setup, &b, &error));
  EXPECT_EQ(a, b);  // the seed decides the ROM bytes

  setup.no_soft_id = true;
  ASSERT_TRUE(make_image(setup, &b, &error));
  EXPECT_NE(b[96 + 47], 3);
  EXPECT_EQ(b[142], 0x3C);

  setup.no_soft_id = false;
  setup.corrupt = {5000, 70000};
  ASSERT_TRUE(make_image(setup, &b, &error));
  for (size_t i = 0; i < a.size(); ++i)
    if (i == 5000 || i == 70000)
      EXPECT_EQ(b[i], static_cast<uint8_t>(~a[i]));
    else
      ASSERT_EQ(b[i], a[i]) << i;
  std::string err;
  EXPECT_EQ(prepare(write(b), &err), 255);
}

TEST_F(FwimageTest, LayoutsThatDoNotFitAreRefused) {
  struct Case {
    int hex, row;
    uint32_t size;
    const char* needs;
  } cases[] = {
      {0x8E, HEADER_NONE, 131071, "131072"},
      {0x40, 15, 17000, "17440"},
      {0x41, 16, 25000, "25632"},
      {0x19, HEADER_NONE, 131072, "131115"},
      {0x80, 15, 16000, "16425"},
      {0x80, 9, 295935, "295935"},
  };
  for (const Case& c : cases) {
    MakeImageSpec setup;
    setup.hex_id = c.hex;
    setup.header_row = c.row;
    setup.size = c.size;
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_FALSE(make_image(setup, &image, &error));
    EXPECT_NE(error.find(c.needs), std::string::npos) << error;
  }
  MakeImageSpec setup;
  setup.hex_id = 0x80;
  setup.corrupt = {131072};
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_FALSE(make_image(setup, &image, &error));
}

TEST_F(FwimageTest, CommandLine) {
  Run r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("Usage: fwimage make", 0), 0u);
  const char* bad[][6] = {
      {"make", "-o", "x.bin"},  // no model
      {"make", "--model", "QV-9999", "-o", "x.bin"},
      {"make", "--model", "QV-6210", "--size", "1023", "-o"},
      {
          "make",
          "--model",
          "QV-6210",
          "--size",
          "1023",
          "-o",
      },
      {"make", "--hex-id", "1FF", "-o", "x.bin"},
      {"frobnicate"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> v;
    for (const char* a : args)
      if (a != nullptr) v.push_back(a);
    r = run(v);
    EXPECT_EQ(r.code, 2) << v[0] << " " << (v.size() > 1 ? v[1] : "");
    EXPECT_NE(r.err.find("fwimage: "), std::string::npos);
  }
  EXPECT_EQ(run({}).code, 2);
  EXPECT_EQ(run({"make", "--model", "QV-6210", "--size", "1023", "-o", path("x.bin")}).code, 2);
  EXPECT_EQ(
      run({"make", "--hex-id", "8E", "--header", "none", "--size", "4096", "-o", path("x.bin")})
          .code,
      2);
}

TEST_F(FwimageTest, InfoReportsTheSharedPreparation) {
  const std::string good = path("good.bin");
  ASSERT_EQ(run({"make", "--model", "LM-380", "--soft-id", "3F", "-o", good}).code, 0);
  Run r = run({"info", good});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Download header: row 8 \"VANTOREX BN44K2 DOWNLOAD\"\n"), std::string::npos);
  EXPECT_NE(r.out.find("Hex ID: 19h LM-380\n"), std::string::npos);
  EXPECT_NE(r.out.find("Checksum method: check_word_sum_window\n"), std::string::npos);
  EXPECT_NE(r.out.find("Verdict: intact\n"), std::string::npos);
  EXPECT_NE(r.out.find("SOFT ID: supported, address 0000006Eh (file offset 142), byte 3Fh\n"),
            std::string::npos)
      << r.out;

  const std::string bad = path("bad.bin");
  ASSERT_EQ(
      run({"make", "--model", "HT-7840", "--size", "400000", "--corrupt", "350000", "-o", bad})
          .code,
      0);
  r = run({"info", "--json", bad});
  EXPECT_EQ(r.code, 1);
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["verdict"], "damaged");
  EXPECT_EQ(j["method"], "check_whole_image_sum");
  EXPECT_EQ(j["header_row"], 17);
  EXPECT_EQ(j["hex_id"], "42");
  EXPECT_EQ(j["model"], "HT-7840");
  EXPECT_EQ(j["split"], true);
  EXPECT_EQ(j["size"], 400000);
  EXPECT_NE(j["sum_1"], "0000");
  // The core's own error line goes where fwdl writes it.
  EXPECT_EQ(r.err.rfind(" Word Check Sum_1 Error!!", 0), 0u) << r.err;

  const std::string none = path("none.bin");
  ASSERT_EQ(run({"make", "--model", "QV-6530QON", "--header", "none", "-o", none}).code, 0);
  j = nlohmann::json::parse(run({"info", "--json", none}).out);
  EXPECT_TRUE(j["header_row"].is_null());
  EXPECT_EQ(j["header"], "none");
  EXPECT_EQ(j["id_code"], "VANTOREX FH44K2 DOWNLOAD1.00");
  EXPECT_EQ(j["soft_id"]["file_offset"], 131069);

  r = run({"info", path("missing.bin")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Verdict: unreadable"), std::string::npos);
  EXPECT_EQ(run({"info"}).code, 2);
}

TEST_F(FwimageTest, NumbersAreDecimalOrHexNeverOctal) {
  const std::string a = path("a.bin"), b = path("b.bin");
  ASSERT_EQ(run({"make", "--model", "QV-6210", "--size", "0x20000", "-o", a}).code, 0);
  ASSERT_EQ(
      run({"make", "--model", "QV-6210", "--size", "0131072", "--corrupt", "0400", "-o", b}).code,
      0);
  std::vector<uint8_t> x(131072), y(131072);
  for (auto [file, bytes] : {std::pair{a, &x}, std::pair{b, &y}}) {
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(bytes->data(), 1, bytes->size(), f), bytes->size());
    EXPECT_EQ(std::fgetc(f), EOF);
    std::fclose(f);
  }
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(y[i], i == 400 ? static_cast<uint8_t>(~x[i]) : x[i]) << i;
  EXPECT_EQ(run({"make", "--model", "QV-6210", "--size", "0x", "-o", a}).code, 2);
}

TEST_F(FwimageTest, InfoJsonNamesAFileWhoseNameIsNotUtf8) {
  const std::string odd = path("qv\xff.bin");
  ASSERT_EQ(run({"make", "--model", "QV-6210", "-o", odd}).code, 0);
  for (const char* name : {"qv", "gone"}) {
    const std::string file = dir_ + "/" + name + (name[0] == 'q' ? "\xff.bin" : "\xfe.bin");
    Run r = run({"info", "--json", file});
    ASSERT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["verdict"], file == odd ? "intact" : "unreadable");
    EXPECT_EQ(j["file"], dir_ + "/" + name + "\xef\xbf\xbd.bin");  // U+FFFD
  }
}

}  // namespace
