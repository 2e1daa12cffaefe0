// The run record writer: the line's fields, the file's handling, and bytes from files and
// drives that must still give valid JSON lines.
#include "frontend/report.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

using nlohmann::json;

// Feeds hand-made PassReport values to the run record writer and reads the result back, either as
// a parsed JSON line or as the bytes left in a file. The writer keeps its open record and its
// transport between calls, outside the fixture. SetUp therefore closes any record and names the
// transport before a test runs, and TearDown closes the record before the temporary directory
// goes. Tests that need a file call report_open first, then write passes, then look at the file.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be an array of its own and
    // not a pointer to a literal.
    char dir_template[] = "/tmp/report_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    report_close();
    report_set_transport("simulated", "QV-6210");
  }
  void TearDown() override {
    report_close();
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out << bytes;
  }
  // A last line without its newline is returned as well, so leftovers of a partial write would
  // show up as an extra entry.
  std::vector<std::string> read_lines(const std::string& name) const {
    std::ifstream in(path(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
};

TEST_F(ReportTest, LineHoldsEveryFieldOfThePass) {
  PassReport pass;
  pass.interface = "2";
  pass.pass = 3;
  pass.identity_before = "VANTOREXDVD-ROM QV-6210G1.00";
  pass.identity_after = "VANTOREXDVD-ROM QV-6210G1.10";
  // Nothing is created at this path: size and hash in the line have to come from the fields set
  // here, not from a look at the file.
  pass.firmware_path = path("qv.bin");
  pass.firmware_size = 3;
  pass.firmware_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  pass.header_row = 9;
  pass.header = "VANTOREX QV6210 DOWNLOAD";
  pass.hex_id = 0x80;
  pass.checksum = "OK";
  pass.options = "-S -T3";
  pass.write_count = 7;
  pass.result = "NG";
  pass.failed_step = "4. Send  Rom Code";
  pass.sense_read = true;
  pass.sense_key = 0x04;
  pass.sense_asc = 0xD0;
  pass.sense_ascq = 0x02;
  pass.reason = "drive error";
  pass.drive_state = "loader";
  pass.advice = "The drive is left in its loader.\nRun the tool again.";

  json line = json::parse(report_line(pass));
  EXPECT_EQ(line["record"], "end");
  // Twenty characters is the length of YYYY-MM-DDThh:mm:ssZ: 10 for the date, the T, 8 for the
  // time and the Z.
  EXPECT_TRUE(line["time"].get<std::string>().size() == 20 &&
              line["time"].get<std::string>().back() == 'Z')
      << line["time"];
  EXPECT_FALSE(line["version"].get<std::string>().empty());
  EXPECT_EQ(line["transport"], json({{"kind", "simulated"}, {"detail", "QV-6210"}}));
  EXPECT_EQ(line["interface"], "2");
  EXPECT_EQ(line["pass"], 3);
  EXPECT_EQ(line["drive_before"], "VANTOREXDVD-ROM QV-6210G1.00");
  EXPECT_EQ(line["drive_after"], "VANTOREXDVD-ROM QV-6210G1.10");
  const json& firmware = line["firmware"];
  EXPECT_EQ(firmware["name"], path("qv.bin"));
  EXPECT_EQ(firmware["size"], 3);
  EXPECT_EQ(firmware["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(firmware["header_row"], 9);
  EXPECT_EQ(firmware["header"], "VANTOREX QV6210 DOWNLOAD");
  EXPECT_EQ(firmware["hex_id"], "0x80");
  EXPECT_EQ(firmware["checksum"], "OK");
  EXPECT_EQ(line["options"], "-S -T3");
  EXPECT_EQ(line["write_count"], 7);
  EXPECT_EQ(line["result"], "NG");
  EXPECT_EQ(line["failed_step"], "4. Send  Rom Code");
  // The three sense bytes 0x04, 0xD0 and 0x02 become one text, two upper-case hex digits each,
  // joined by dashes.
  EXPECT_EQ(line["sense"], "04-D0-02");
  EXPECT_EQ(line["reason"], "drive error");
  EXPECT_EQ(line["drive_state"], "loader");
  EXPECT_EQ(line["advice"], "The drive is left in its loader.\nRun the tool again.");

  // The begin line: what is known before the drive is changed, "record" first.
  nlohmann::ordered_json begin = nlohmann::ordered_json::parse(report_begin_line(pass));
  // Plain json sorts its keys by name; ordered_json keeps them as they stand in the text, which is
  // what lets the order be compared here.
  std::vector<std::string> keys;
  for (auto field = begin.begin(); field != begin.end(); ++field) keys.push_back(field.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"record", "time", "version", "run_id", "transport",
                                      "interface", "pass", "started", "drive_before",
                                      "drive_serial", "firmware", "options", "command_line"}));
  EXPECT_EQ(begin["record"], "begin");
  // Dumping and parsing again turns the ordered object into a plain one, so both sides have the
  // same type and key order plays no part.
  EXPECT_EQ(json::parse(begin["firmware"].dump()), line["firmware"]);
  EXPECT_EQ(nlohmann::ordered_json::parse(report_line(pass)).begin().key(), "record");
}

TEST_F(ReportTest, WhatThePassNeverReachedIsNull) {
  // Only three fields are set. The keys listed below have to read as null then, not as 0 or an
  // empty text that could pass for a real value.
  PassReport pass;
  pass.interface = "-sm";
  pass.firmware_path = path("missing.bin");
  pass.result = "declined";
  json line = json::parse(report_line(pass));
  for (const char* key : {"drive_before", "drive_after", "write_count", "failed_step", "sense",
                          "reason", "drive_state", "advice"})
    EXPECT_TRUE(line[key].is_null()) << key;
  for (const char* key : {"size", "sha256", "header_row", "header", "hex_id", "checksum"})
    EXPECT_TRUE(line["firmware"][key].is_null()) << key;
  EXPECT_EQ(line["result"], "declined");
}

TEST_F(ReportTest, BytesFromDrivesAndFileNamesGiveOneValidLine) {
  PassReport pass;
  // The 16 counts the bytes: 8 letters, 0x01, newline, ESC, the three characters "[2J", 0xFF and
  // 0x80.
  pass.identity_before = std::string("VANTOREX\x01\n\x1b[2J\xff\x80", 16);
  pass.firmware_path = "caf\xc3\xa9.bin";  // valid UTF-8 stays as it is
  std::string text = report_line(pass);
  // The cast matters where char is signed: 0xC3 would be negative there and fail the comparison. A
  // newline would fail too, so report_line returns its text without a line end.
  for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control byte";
  json line = json::parse(text);
  // A byte that is not valid UTF-8 is taken as the code point of the same number: 0xFF becomes
  // U+00FF, written C3 BF, and 0x80 becomes U+0080, written C2 80.
  EXPECT_EQ(line["drive_before"], "VANTOREX\x01\n\x1b[2J\xc3\xbf\xc2\x80");
  EXPECT_EQ(line["firmware"]["name"], "caf\xc3\xa9.bin");
}

// The command line reads back as the shell took it: a word it would split or expand is quoted.
TEST_F(ReportTest, CommandLineQuotesWhatAShellWouldSplit) {
  // Equals signs, commas and dashes stay bare. An apostrophe closes the quotes, follows escaped,
  // and opens them again. An empty word needs '' or it would vanish from the line.
  const std::pair<std::vector<const char*>, const char*> cases[] = {
      {{"fwdl", "--sim=QV-6210,fault=flashfail", "2", "qv.bin", "-S"},
       "fwdl --sim=QV-6210,fault=flashfail 2 qv.bin -S"},
      {{"fwdl", "2", "my file.bin"}, "fwdl 2 'my file.bin'"},
      {{"fwdl", "2", "it's.bin"}, "fwdl 2 'it'\\''s.bin'"},
      {{"fwdl", "--keys=Y;rm", "", "*"}, "fwdl '--keys=Y;rm' '' '*'"},
  };
  for (const auto& [words, expected] : cases) {
    std::vector<char*> argv;
    for (const char* word : words) argv.push_back(const_cast<char*>(word));
    // The list ends in a null pointer as main's argv does; the count passed below leaves it out.
    argv.push_back(nullptr);
    EXPECT_EQ(report_command_line(static_cast<int>(words.size()), argv.data()), expected);
  }
}

TEST_F(ReportTest, FileIsAppendedNeverTruncatedAndCreated0644) {
  write_file("old.jsonl", "{\"earlier\":1}\n");
  std::string error;
  ASSERT_TRUE(report_open(path("old.jsonl"), &error)) << error;
  PassReport pass;
  pass.result = "OK";
  ASSERT_TRUE(report_write_pass(pass));
  // The first line was written with the number untouched and is expected to say 1, so PassReport
  // starts at pass 1.
  pass.pass = 2;
  ASSERT_TRUE(report_write_pass(pass));
  report_close();
  std::vector<std::string> lines = read_lines("old.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"earlier\":1}");
  EXPECT_EQ(json::parse(lines[1])["pass"], 1);
  EXPECT_EQ(json::parse(lines[2])["pass"], 2);

  // The mask takes bits away from a new file's mode. It is fixed here because a stricter one, 077
  // say, would give 0600 and fail the check below.
  mode_t old_mask = umask(022);
  ASSERT_TRUE(report_open(path("new.jsonl"), &error)) << error;
  umask(old_mask);
  EXPECT_TRUE(report_active());
  report_close();
  struct stat info {};
  ASSERT_EQ(stat(path("new.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Opening a record writes nothing by itself.
  EXPECT_EQ(info.st_size, 0);
}

TEST_F(ReportTest, UnopenableFileIsAnErrorAndNothingIsWrittenWithoutARecord) {
  std::string error;
  EXPECT_FALSE(report_open(path("no/such/dir.jsonl"), &error));
  EXPECT_NE(error.find("no/such/dir.jsonl"), std::string::npos) << error;
  EXPECT_FALSE(report_open(dir_, &error));  // a directory
  EXPECT_FALSE(report_active());
  // With no record open, writing a pass counts as success: a run without a record is no error.
  EXPECT_TRUE(report_write_pass(PassReport{}));
}

TEST_F(ReportTest, DevicesTakeLinesWithoutASyncAndAFullOneIsAnError) {
  PassReport pass;
  std::string error;
  ASSERT_TRUE(report_open("/dev/null", &error)) << error;
  EXPECT_TRUE(report_write_begin(pass, &error)) << error;
  EXPECT_TRUE(report_write_pass(pass, &error)) << error;
  // This replaces the record still open on /dev/null; the failures below show that the lines now
  // go to the new device.
  ASSERT_TRUE(report_open("/dev/full", &error)) << error;
  EXPECT_FALSE(report_write_begin(pass, &error));
  // /dev/full opens normally and fails each write with ENOSPC, so the error appears only at the
  // first line.
  EXPECT_EQ(error, "No space left on device");
  EXPECT_FALSE(report_write_pass(pass, &error));
}

// A file that takes only part of a line (here: the file size limit) is cut back to where the
// line began, so the next reader still finds whole lines.
TEST_F(ReportTest, ALineWrittenInPartIsCutOff) {
  write_file("r.jsonl", "{\"earlier\":1}\n");
  std::string error;
  ASSERT_TRUE(report_open(path("r.jsonl"), &error)) << error;
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // The limit is 54 bytes. Only the soft limit is lowered, since an unprivileged process could not
  // raise the hard one again.
  limited.rlim_cur = 14 + 40;  // the earlier line and 40 bytes of the next
  // Writing at the limit raises SIGXFSZ, which would kill the test program by default; ignored,
  // the write fails with EFBIG instead.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool written = report_write_pass(PassReport{}, &error);
  // Limit and handler are put back before the first check, so a failing check cannot leave them in
  // force for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, "File too large");
  report_close();
  struct stat info {};
  ASSERT_EQ(stat(path("r.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 14);
  EXPECT_EQ(read_lines("r.jsonl"), std::vector<std::string>{"{\"earlier\":1}"});
}

TEST_F(ReportTest, Sha256OfMoreThanOneBlockOfBytes) {
  // 200000 bytes are exactly 3125 blocks of 64, so the padding takes a block of its own.
  const std::string bytes(200000, 'a');
  char hex[65];
  platform_sha256_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), hex);
  EXPECT_STREQ(hex, "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
  // A null pointer is accepted with length 0 and gives the hash of empty input.
  platform_sha256_hex(nullptr, 0, hex);
  EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
