// What the run control puts into the record: the firmware file as it was read, and the step
// and the reason the failure points tell.
#include "run/run_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/report.h"
#include "image/image.h"

namespace {

using nlohmann::json;

// Calls the run control's recording functions in the order a run would and reads the lines they
// leave in a record file. SetUp opens the record and then starts the run; after that each
// record_pass_begin is matched by a record_pass_end, which adds one line. ImageBuffer is a global
// that the recorder takes the firmware's size and hash from, so it is cleared before and after
// each test.
class RunRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/run_record_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    ImageBuffer = {};
    std::string error;
    ASSERT_TRUE(report_open(dir_ + "/r.jsonl", &error)) << error;
    record_run_start();
  }
  void TearDown() override {
    report_close();
    ImageBuffer = {};
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // Tests call this while the record is still open, so a finished pass must already be in the
  // file.
  std::vector<json> lines() const {
    std::ifstream in(dir_ + "/r.jsonl");
    std::vector<json> parsed;
    for (std::string line; std::getline(in, line);) parsed.push_back(json::parse(line));
    return parsed;
  }

  std::string dir_;
};

TEST_F(RunRecordTest, FirmwareSizeAndHashAreThoseOfTheFileAsRead) {
  // The file on disk now holds other bytes: the record must not look at it again.
  const std::string firmware = dir_ + "/qv.bin";
  // The temporary stream closes at the end of the statement, so the 23 bytes are on disk before
  // the pass begins; a fresh look at the file would give 23, not 3.
  std::ofstream(firmware) << "replaced after the read";
  ImageBuffer.file_size = 3;
  std::snprintf(ImageBuffer.file_sha256, sizeof ImageBuffer.file_sha256, "%s",
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  record_pass_begin(firmware.c_str());
  record_pass_end(RECORD_DECLINED);

  // Without them the record says it does not know.
  ImageBuffer.file_size = 0;
  ImageBuffer.file_sha256[0] = '\0';
  record_pass_begin(firmware.c_str());
  record_pass_end(RECORD_DECLINED);

  std::vector<json> written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["firmware"]["size"], 3);
  EXPECT_EQ(written[0]["firmware"]["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(written[1]["firmware"]["size"].is_null()) << written[1];
  EXPECT_TRUE(written[1]["firmware"]["sha256"].is_null()) << written[1];
}

TEST_F(RunRecordTest, TheFirstFailureToldNamesTheStepAndTheReason) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, const char*>> failures;  // in the order told
    bool sense;
    const char* failed_step;
    const char* reason;
  };
  // The last two cases differ only in the sense flag: recorded sense turns "refused by the drive"
  // into "drive error".
  const std::vector<Case> cases = {
      {"the write flag's wait, shown on row 16",
       {{16, REASON_INTERRUPTED}, {14, REASON_DRIVE_ERROR}},
       false,
       "5. Write Rom Code",
       "interrupted"},
      {"an error explained by the sense",
       {{14, REASON_REFUSED}},
       true,
       "4. Send  Rom Code",
       "drive error"},
      {"an error without sense",
       {{14, REASON_REFUSED}},
       false,
       "4. Send  Rom Code",
       "refused by the drive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Beginning a pass has to forget the failure and sense of the case before, or the first case's
    // step would stick.
    record_pass_begin("qv.bin");
    // Row 14 is named last on purpose: the first case still expects row 16's step, so the name is
    // found by the row of the failure, not by the latest step.
    record_step(16, "5. Write Rom Code");
    record_step(14, "4. Send  Rom Code");
    for (const auto& [row, reason] : c.failures) record_failure(row, reason);
    if (c.sense) record_sense();
    record_pass_end(RECORD_NG);
    // The file grows by a line per case, so the last one belongs to this case.
    const json line = lines().back();
    EXPECT_EQ(line["failed_step"], c.failed_step) << line;
    EXPECT_EQ(line["reason"], c.reason) << line;
  }
}

}  // namespace
