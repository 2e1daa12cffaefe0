// fwimage: images of every family and header row pass the preparation; the make options;
// the command line and info's report; its model names against fwdl's simulated drives.
#include "fwimage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "download/download.h"
#include "fwimage_make.h"
#include "image/image.h"
#include "platform/keys.h"
#include "platform/screen.h"
#include "run/run.h"

namespace {

// Gives each test its own temporary directory and freshly reset core records, since the
// preparation keeps its results in globals such as ImageBuffer, ImageInfo and DriveIdentity. Tests
// reach the code in two ways: prepare() calls the core's functions directly, and run() calls
// fwimage_main() inside this process.
class FwimageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_core_records();
    screen_reset();
    keys_reset();
    // mkdtemp() overwrites the six X's in place, so the pattern has to be a writable array and not
    // a string literal.
    char pattern[] = "/tmp/fwimage-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // rmdir() removes only an empty directory, so a file created in dir_ must have had its name from
  // path() or the directory is left behind. Names that were never created, or were handed out
  // twice, merely make remove() fail, which is ignored.
  void TearDown() override {
    release_image();
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }

  // Books the name for removal but creates nothing, so a test can also use it for a file that has
  // to be missing.
  std::string path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }

  // Returns the full path so that the call can be nested in prepare(). Loops reuse the default
  // name: "wb" cuts the file to zero first, so a shorter image keeps no tail of the longer one
  // before it.
  std::string write(const std::vector<uint8_t>& bytes, const std::string& name = "image.bin") {
    std::string p = path(name);
    FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return p;
  }

  // The preparation of fwdl: load, header, checksums.
  int prepare(const std::string& file, std::string* err) {
    // load_image_file() takes main()'s kind of argument vector, whose elements are char*, so the
    // strings are writable local copies that live until the calls are over. The count of 3 leaves
    // out the closing null pointer.
    char program[] = "fwdl", iface[] = "2";
    std::string name = file;
    char* argv[] = {program, iface, name.data(), nullptr};
    // Tests call prepare() many times, so the previous image is released before the new file
    // handle goes into the record.
    release_image();
    ImageBuffer.file = std::fopen(file.c_str(), "rb");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The first step with a nonzero result ends the chain, and that result is returned: the header
    // is read only after a load that worked, and the checksums only after a header that was
    // accepted.
    int result = load_image_file(3, argv);
    if (result == 0) result = read_image_header();
    if (result == 0) result = verify_image_checksums();
    // Both captures must be ended before the next one starts, because GoogleTest allows one
    // capturer per stream. The stdout text is dropped; stderr goes to the caller for its failure
    // message.
    testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    return result;
  }

  // What one fwimage call gave back. The tests expect code 0 for success, 1 when a file given to
  // info is not intact, and 2 for a usage error.
  struct Run {
    int code;
    std::string out, err;
  };
  // Takes the arguments by value because argv points into these strings. The program name is
  // inserted before any pointer is taken, since the insertion moves the strings. argv ends with a
  // null pointer that argc doesn't count, as in a real main().
  Run run(std::vector<std::string> args) {
    args.insert(args.begin(), "fwimage");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Run r;
    r.code = fwimage_main(static_cast<int>(args.size()), argv.data());
    // The capture redirects the file descriptor, so text still held in stdio's buffer is pushed
    // out before the capture is read.
    std::fflush(stdout);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
  }

  // Has no trailing slash; callers add "/" themselves.
  std::string dir_;

 private:
  // Paths handed out by path(), for TearDown(). It may hold repeated names and names of files that
  // were never created.
  std::vector<std::string> files_;
};

// A file that cannot be opened gives "(missing)" and not an empty string, so a comparison can tell
// it from an empty file.
std::string read_all(const std::string& file) {
  std::string bytes;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return "(missing)";
  char chunk[4096];
  // Appends just the n bytes read, so a short last chunk adds no stale data: 65536 bytes take
  // sixteen full chunks and then a read of 0 that ends the loop.
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

// A final newline adds no extra line: "a\n" gives one line, "a\n\n" gives two and empty text gives
// none. The tests that count output lines depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds an image in memory through the library call, without the command line. Size 0 leaves the
// size to make_image(). A failure is recorded with EXPECT, as ASSERT cannot be used in a function
// that returns a value, so the caller still gets whatever is in the vector.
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
      // std::hex stays in force on the stream, so std::dec has to come before the row or row 17
      // would be shown as 11.
      SCOPED_TRACE(testing::Message() << "hex " << std::hex << hex << " row " << std::dec << row);
      std::vector<uint8_t> image = make(hex, row);
      std::string err;
      ASSERT_EQ(prepare(write(image), &err), 0) << err;
      EXPECT_EQ(ImageInfo.hex_id, hex);
      EXPECT_EQ(ImageInfo.diag_table_offset, fwimage_diag_offset(row));
      if (row != HEADER_NONE) {
        // The length is stored high byte first and leaves out the 32-byte header itself: an image
        // of 131072 bytes holds 131040, which is 00 01 FF E0.
        const uint32_t length =
            (image[28] << 24) | (image[29] << 16) | (image[30] << 8) | image[31];
        EXPECT_EQ(length, image.size() - 32);
      }
    }
  }
}

TEST_F(FwimageTest, SizesAcrossTheBlockAndOddSizesPass) {
  // The sizes lie around the limits. 1024 is the smallest, as the command line tests refuse 1023.
  // 294911 is one byte less than the 294912 of a full part, 295936 is a part plus 1024, and 589824
  // is exactly two parts, with 589825 refused as too big. The odd sizes show that an image need
  // not end on a whole word.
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
    // Either lookup may give a null pointer. Both are turned into "" first, because EXPECT_STREQ
    // treats null and an empty string as different.
    const char* core_name = model_name(static_cast<uint16_t>(hex));
    const char* tool_name = fwimage_model_name(hex);
    EXPECT_STREQ(core_name != nullptr ? core_name : "", tool_name != nullptr ? tool_name : "");
    std::string err;
    ASSERT_EQ(prepare(write(make(hex)), &err), 0) << err;
    const int row = fwimage_default_header_row(hex);
    // Loader BN42K4 tells its two families by the revision.
    const bool bn42k4_110 = hex == 0x11 || hex == 0x13 || hex == 0x14;
    reset_download_records();
    // Builds by hand the 28 bytes a matching drive would report: 24 of loader name, then a
    // revision of four characters. Rows count from 1, so row 1 is table entry 0. prepare() has run
    // before this, so identify_drive() has an image to match the drive with.
    std::memcpy(DriveIdentity.identity_text, DownloadHeaderTable[row - 1], 24);
    std::memcpy(DriveIdentity.identity_text + 24, bn42k4_110 ? "1.10" : "1.00", 4);
    testing::internal::CaptureStdout();
    const int fits = identify_drive();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fits, 0) << "row " << row;
    EXPECT_EQ(DriveIdentity.download_mode, 1);
  }
  EXPECT_EQ(fwimage_default_header_row(0x8D), 14);
  // The name lookup ignores letter case. The text shown for code 0x00 is not a model name, so
  // asking for it gives -1.
  EXPECT_EQ(fwimage_model_code("qv-6530"), 0x8D);
  EXPECT_EQ(fwimage_model_code("No ID"), -1);
}

// One spec is changed step by step, and each result is compared with the first image, a. An option
// switched on for one step therefore has to be switched off again before the next.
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

  // Byte 143 (96 + 47) is 3 only when the SOFT ID is supported. Switching support off changes that
  // mark, while the chosen byte at 142 is still written.
  setup.no_soft_id = true;
  ASSERT_TRUE(make_image(setup, &b, &error));
  EXPECT_NE(b[96 + 47], 3);
  EXPECT_EQ(b[142], 0x3C);

  setup.no_soft_id = false;
  setup.corrupt = {5000, 70000};
  ASSERT_TRUE(make_image(setup, &b, &error));
  // The listed offsets are inverted and the rest must be untouched. The cast is needed because ~
  // works on int: ~0x3C is -61, and only the cast makes it 0xC3. ASSERT on the untouched bytes
  // stops at the first difference instead of reporting thousands.
  for (size_t i = 0; i < a.size(); ++i)
    if (i == 5000 || i == 70000)
      EXPECT_EQ(b[i], static_cast<uint8_t>(~a[i]));
    else
      ASSERT_EQ(b[i], a[i]) << i;
  std::string err;
  EXPECT_EQ(prepare(write(b), &err), 255);
}

TEST_F(FwimageTest, LayoutsThatDoNotFitAreRefused) {
  // needs is a number the error text must contain. In the first five rows it is the smallest size
  // that would fit, above the one asked for. The last row is refused at 295935, which is 294912 +
  // 1023, and there the message has to quote that size itself.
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
  // An offset beyond the image is an error and is not skipped silently; the size is left at its
  // default here.
  setup.corrupt = {131072};
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_FALSE(make_image(setup, &image, &error));
}

TEST_F(FwimageTest, CommandLine) {
  Run r = run({"--help"});
  EXPECT_EQ(r.code, 0);
  // rfind(text, 0) looks at position 0 only, so a result of 0 means "starts with". The tests below
  // use the same form.
  EXPECT_EQ(r.out.rfind("Usage: fwimage make", 0), 0u);
  // Each row has six places, and a shorter row is filled up with null pointers. The loop leaves
  // those out, so the last row runs with a single argument.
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
  // Here -o has its file name, so the size alone causes the refusal. The name comes from path() so
  // that a file written by mistake would still be cleaned up.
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
  // The address counts from the end of the 32-byte header: 6Eh is 110, and 110 + 32 is file offset
  // 142.
  EXPECT_NE(r.out.find("SOFT ID: supported, address 0000006Eh (file offset 142), byte 3Fh\n"),
            std::string::npos)
      << r.out;

  // The damaged byte at 350000 lies behind the first 294912 bytes, so it is found only if the
  // checksum goes on into the second part of the split file.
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
  // An image without a download header has null as its row and the word "none" as its header. The
  // ID text then still has its 28 characters, 24 of loader name and 4 of revision.
  EXPECT_TRUE(j["header_row"].is_null());
  EXPECT_EQ(j["header"], "none");
  EXPECT_EQ(j["id_code"], "VANTOREX FH44K2 DOWNLOAD1.00");
  EXPECT_EQ(j["soft_id"]["file_offset"], 131069);

  // An unreadable file is a verdict printed on stdout with code 1, whereas giving no file at all
  // is a usage error with code 2.
  r = run({"info", path("missing.bin")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Verdict: unreadable"), std::string::npos);
  EXPECT_EQ(run({"info"}).code, 2);
}

TEST_F(FwimageTest, NumbersAreDecimalOrHexNeverOctal) {
  const std::string a = path("a.bin"), b = path("b.bin");
  ASSERT_EQ(run({"make", "--model", "QV-6210", "--size", "0x20000", "-o", a}).code, 0);
  // Leading zeros must not select octal. Read as octal, 0131072 would be 45626 and 0400 would be
  // 256, so both the size and the place of the inverted byte would come out wrong.
  ASSERT_EQ(
      run({"make", "--model", "QV-6210", "--size", "0131072", "--corrupt", "0400", "-o", b}).code,
      0);
  std::vector<uint8_t> x(131072), y(131072);
  for (auto [file, bytes] : {std::pair{a, &x}, std::pair{b, &y}}) {
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(bytes->data(), 1, bytes->size(), f), bytes->size());
    // The read above shows that the file is not shorter than 131072 bytes, and end of file here
    // shows that it is not longer.
    EXPECT_EQ(std::fgetc(f), EOF);
    std::fclose(f);
  }
  for (size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(y[i], i == 400 ? static_cast<uint8_t>(~x[i]) : x[i]) << i;
  // A hex prefix without digits is refused and not taken as zero.
  EXPECT_EQ(run({"make", "--model", "QV-6210", "--size", "0x", "-o", a}).code, 2);
}

TEST_F(FwimageTest, InfoJsonNamesAFileWhoseNameIsNotUtf8) {
  const std::string odd = path("qv\xff.bin");
  ASSERT_EQ(run({"make", "--model", "QV-6210", "-o", odd}).code, 0);
  for (const char* name : {"qv", "gone"}) {
    // One name exists and one does not, so the replaced byte is checked in both an intact and an
    // unreadable report. The escapes end at the dot, which is no hex digit.
    const std::string file = dir_ + "/" + name + (name[0] == 'q' ? "\xff.bin" : "\xfe.bin");
    Run r = run({"info", "--json", file});
    // Checked before parse(), which would throw on invalid text and end the test without showing
    // the output.
    ASSERT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["verdict"], file == odd ? "intact" : "unreadable");
    EXPECT_EQ(j["file"], dir_ + "/" + name + "\xef\xbf\xbd.bin");  // U+FFFD
  }
}

TEST_F(FwimageTest, OptionFormsGiveTheSameImage) {
  const std::string reference = path("reference.bin");
  ASSERT_EQ(run({"make", "--model", "QV-6210", "--size", "0x10000", "--corrupt", "400", "--seed",
                 "3", "-o", reference})
                .code,
            0);
  const std::string made = path("made.bin");
  // Covers values joined with "=", a value attached to -o, another option order, a lower-case
  // model name and shortened option names. A shortened name must fit one option only: "--si" is
  // enough for --size, while "--s" is refused as ambiguous in the next test. The last form ends
  // with a "--" that has nothing after it.
  const std::vector<std::vector<std::string>> forms = {
      {"make", "--model=QV-6210", "--size=0x10000", "--corrupt=400", "--seed=3", "-o" + made},
      {"make", "-o", made, "--seed", "3", "--corrupt", "400", "--size", "65536", "--model",
       "qv-6210"},
      {"make", "--mod=QV-6210", "--si", "65536", "--corr=400", "--see=3", "-o", made, "--"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form[1]);
    // Without this, a form that wrote nothing would pass on the file left by the form before it.
    std::remove(made.c_str());
    Run r = run(form);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_all(made), read_all(reference));
  }
}

TEST_F(FwimageTest, BadCommandLinesAreOneLineUsageErrors) {
  const std::string out = path("out.bin");
  // says is a part of the expected message. The arguments after "--" count as operands, which is
  // why "-o" is reported as one in that row.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"make", "--model", "QV-6210", "--bogus", "-o", out}, "unknown option '--bogus'"},
      {{"make", "--model", "QV-6210", "-x", "-o", out}, "unknown option '-x'"},
      {{"make", "--model", "QV-6210", "--s", "1", "-o", out}, "'--s' is ambiguous"},
      {{"make", "--model", "QV-6210", "--no-soft-id=1", "-o", out}, "--no-soft-id takes no value"},
      {{"make", "-o", out, "--model"}, "option --model needs a value"},
      {{"make", "--model", "QV-6210", "-o"}, "option -o needs a value"},
      {{"make", "--model", "QV-6210", "-o", out, "extra"}, "no operand 'extra'"},
      {{"make", "--model", "QV-6210", "--", "-o", out}, "no operand '-o'"},
      {{"make", "--model", "QV-6210", "--size", "1023", "-o", out}, "1023 is too small"},
      {{"make", "--hex-id", "8E", "--header", "none", "--size", "4096", "-o", out}, "too small"},
      {{"make", "--model", "QV-6210", "--size", "589825", "-o", out}, "too big"},
      {{"info", "--jsn", out}, "unknown option '--jsn'"},
      {{"info", "--json=yes", out}, "--json takes no value"},
      {{"info", "--json"}, "info needs a FILE"},
      {{"models", "QV-6210"}, "models takes no argument"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.args[0] << " ... " << c.args.back());
    Run r = run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = lines_of(r.err);
    // The message is one line and the hint is the second. This must be an ASSERT, as both lines
    // are indexed below.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0].rfind("fwimage: ", 0), 0u) << r.err;
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(lines[1], "Try 'fwimage --help'.");
  }
  // Checked once after the loop, as the rows that name an output file share this path: no refused
  // command may have created it.
  EXPECT_FALSE(std::filesystem::exists(out));
  // After "--" an option's name is a file name.
  Run r = run({"info", "--", "--json"});
  // Code 1 and not 2 shows that the command line was accepted and only the file could not be read.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "File: --json\nVerdict: unreadable\n");
}

TEST_F(FwimageTest, VersionIsTheProjectsLine) {
  Run r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
  EXPECT_EQ(r.out.rfind("atapi-fwdl ", 0), 0u) << r.out;
  EXPECT_NE(r.out, "atapi-fwdl unknown\n");
}

// Every listed name makes an image that fwdl's preparation takes, with the listed code and
// the listed loader's header.
TEST_F(FwimageTest, EveryListedModelMakesItsImage) {
  Run r = run({"models"});
  ASSERT_EQ(r.code, 0);
  std::set<std::string> names;
  for (const std::string& line : lines_of(r.out)) {
    SCOPED_TRACE(line);
    char name[32] = {}, header[32] = {};
    unsigned code = 0;
    int row = 0;
    // The widths keep the text inside the 32-byte buffers with room for the terminator. The
    // bracket conversion reads up to the closing quote, so a loader name may contain spaces.
    ASSERT_EQ(std::sscanf(line.c_str(), "%31s %x row %d \"%24[^\"]\"", name, &code, &row, header),
              4);
    EXPECT_TRUE(names.insert(name).second) << "listed twice";
    // The row is checked before it is used as an index, since row - 1 would leave the table for a
    // row outside 1 to 17.
    ASSERT_GE(row, 1);
    ASSERT_LE(row, 17);
    EXPECT_STREQ(header, DownloadHeaderTable[row - 1]);
    const std::string image = path(std::string(name) + ".bin");
    ASSERT_EQ(run({"make", "--model", name, "-o", image}).code, 0);
    std::string err;
    ASSERT_EQ(prepare(image, &err), 0) << err;
    EXPECT_EQ(ImageInfo.hex_id, code);
    // Compares the 24 bytes of loader name only; the revision follows directly after them without
    // a terminator.
    EXPECT_EQ(std::memcmp(ImageInfo.header, DownloadHeaderTable[row - 1], 24), 0);
  }
  EXPECT_EQ(names.count("OPT7100K"), 1u);
  // info's model names are among them.
  for (int code : fwimage_model_codes()) {
    const char* name = fwimage_model_name(code);
    if (name == nullptr || code == 0) continue;
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

TEST_F(FwimageTest, InfoTakesSeveralFiles) {
  const std::string good = path("good.bin"), bad = path("bad.bin");
  ASSERT_EQ(run({"make", "--model", "QV-6210", "-o", good}).code, 0);
  ASSERT_EQ(run({"make", "--model", "LM-310", "--corrupt", "5000", "-o", bad}).code, 0);
  const std::vector<uint8_t> image = make(0x80);
  // 143 bytes is one under fwdl's minimum of 144. The 1023 bytes below pass that limit but are one
  // short of a whole record, so each file reaches a different refusal.
  const std::string small = write({image.begin(), image.begin() + 143}, "small.bin");
  const std::string short_read = write({image.begin(), image.begin() + 1023}, "short.bin");
  const std::string missing = path("missing.bin");

  Run r = run({"info", good, good});
  EXPECT_EQ(r.code, 0);
  // With more than one file, each report gets a "==>" heading and a blank line separates the
  // reports. Naming the same file twice gives two full reports.
  EXPECT_EQ(r.out.rfind("==> " + good + " <==\nFile: " + good + "\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("SOFT ID: not supported\n\n==> " + good + " <==\nFile: "), std::string::npos)
      << r.out;

  r = run({"info", good, small, bad, short_read, missing});
  // One file that is not intact is enough for code 1, but the files after it are still reported,
  // in the order given.
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> order;
  // Keeps only headings and verdicts, so the comparison covers their order and pairing and not the
  // details between them.
  for (const std::string& line : lines_of(r.out))
    if (line.rfind("==> ", 0) == 0 || line.rfind("Verdict: ", 0) == 0) order.push_back(line);
  const std::vector<std::string> expected = {
      "==> " + good + " <==",
      "Verdict: intact",
      "==> " + small + " <==",
      "Verdict: too small (under 144 bytes)",
      "==> " + bad + " <==",
      "Verdict: damaged",
      "==> " + short_read + " <==",
      "Verdict: too small (under 1024 bytes: fwdl reads whole records of 1024)",
      "==> " + missing + " <==",
      "Verdict: unreadable",
  };
  EXPECT_EQ(order, expected) << r.out;
  // fwdl's own lines, as its preparation writes them.
  EXPECT_NE(r.err.find("Error: " + small + " is too small( min 144Byte)\nFile Size = 8Fh\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("File Read Error!!\n"), std::string::npos) << r.err;

  // Options may stand between the file names and be repeated. The output is one JSON object per
  // line, without headings, so each line is parsed by itself.
  r = run({"info", "--json", good, small, "--json", bad, missing});
  EXPECT_EQ(r.code, 1);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const char* verdicts[] = {"intact", "too small", "damaged", "unreadable"};
  for (size_t i = 0; i < lines.size(); ++i) {
    nlohmann::json j = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(j["verdict"], verdicts[i]) << lines[i];
  }
  EXPECT_EQ(nlohmann::json::parse(lines[1])["size"], 143);
}

// A file name is shown, never obeyed: no escape sequence from it reaches the terminal.
TEST_F(FwimageTest, FileNamesReachTheTerminalAsText) {
  const std::vector<uint8_t> image = make(0x80);
  const std::string intact = write(image, "qv\x1b]0;title\x07.bin");
  // At 100 bytes this file is refused as too small, so the name also passes through the core's own
  // error lines on stderr.
  const std::string small = write({image.begin(), image.begin() + 100}, "\x1b[2Jsmall\x9b.bin");
  const std::string missing = path("gone\x1b[31m.bin");
  const std::string out = path("made\x1b[1m.bin");
  // Each command line has to fail, so that the name, model or option it was given has a reason to
  // appear in a message.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", intact, small, missing},
        std::vector<std::string>{"info", "--json", intact, small, missing},
        std::vector<std::string>{"make", "--model", "QV\x1b[5m", "-o", out},
        std::vector<std::string>{"make", "--model", "QV-6210", "-o", dir_ + "/no\x1b[1m/x.bin"},
        std::vector<std::string>{"make", "--\x1b[1m"}}) {
    SCOPED_TRACE(args[1]);
    Run r = run(args);
    EXPECT_NE(r.code, 0);
    EXPECT_EQ((r.out + r.err).find_first_of("\x1b\x07\x9b"), std::string::npos) << r.out << r.err;
  }
  Run r = run({"info", small});
  EXPECT_NE(r.out.find("File: " + dir_ + "/\\x1B[2Jsmall\\x9B.bin\n"), std::string::npos) << r.out;
  // Valid UTF-8 text such as C3 A9 is kept. C2 85 is valid too but encodes a control character, so
  // both of its bytes are written out, as is FF, which is never valid.
  EXPECT_EQ(fwimage_shown("QV-6210 \xc3\xa9 \xc2\x85 \xff"), "QV-6210 \xc3\xa9 \\xC2\\x85 \\xFF");
}

// fwimage keeps its own name list (it includes nothing of the simulated drive), so the two
// programs are run and their lists compared: name, model code and loader header.
TEST_F(FwimageTest, ModelsAreTheSimulatedDrivesOfFwdl) {
  // Expects both programs in the directory of the running test; /proc/self/exe is a Linux path.
  const std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // Runs a program through the shell and returns its stdout and stderr together, so a failing run
  // shows its own message. If the pipe cannot be opened the text is empty, and the size check on
  // the simulated models then fails.
  auto output_of = [](const std::filesystem::path& program, const char* args) {
    std::string quoted = "'";
    // The path stands in single quotes, so a quote inside it has to close the string, add an
    // escaped quote and open it again: a'b becomes 'a'\''b'. args is added unquoted.
    for (char ch : program.string())
      quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "' ";
    FILE* pipe = popen((quoted + args + " 2>&1").c_str(), "r");
    std::string text;
    if (pipe == nullptr) return text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << program << " " << args << ": " << text;
    return text;
  };
  const std::string sim_list = output_of(bin / "fwdl", "--sim-list");
  const std::string models = output_of(bin / "fwimage", "models");

  std::map<std::string, std::string> simulated, listed;  // name -> "CODE LOADER"
  bool in_models = false;
  for (const std::string& line : lines_of(sim_list)) {
    if (line.rfind("Simulated models", 0) == 0) {
      in_models = true;
      continue;
    }
    // The section ends at the first line not indented by two spaces, so indented lines of other
    // sections are not taken for models.
    if (!in_models || line.rfind("  ", 0) != 0) {
      in_models = false;
      continue;
    }
    char name[32] = {}, loader[32] = {};
    unsigned code = 0;
    // The starred conversion skips the quoted text before the loader without storing or counting
    // it, so a full match gives 3.
    ASSERT_EQ(
        std::sscanf(line.c_str(), " %31s %x \"%*[^\"]\" loader \"%24[^\"]\"", name, &code, loader),
        3)
        << line;
    simulated[name] = std::to_string(code) + " " + loader;
  }
  for (const std::string& line : lines_of(models)) {
    char name[32] = {}, header[32] = {};
    unsigned code = 0;
    int row = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%31s %x row %d \"%24[^\"]\"", name, &code, &row, header),
              4)
        << line;
    listed[name] = std::to_string(code) + " " + header;
  }
  // Two empty maps would be equal, so this makes sure that the parser found the section at all.
  EXPECT_GE(simulated.size(), 40u) << sim_list;
  EXPECT_EQ(listed, simulated);

  const std::string fwdl_version = output_of(bin / "fwdl", "--version");
  // fwimage must print exactly fwdl's first line with its newline; further lines from fwdl are cut
  // off.
  EXPECT_EQ(output_of(bin / "fwimage", "--version"),
            fwdl_version.substr(0, fwdl_version.find('\n') + 1));
}

}  // namespace
