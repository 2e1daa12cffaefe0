// REQUEST SENSE against the simulated drive: the fields taken from short, full and oversized
// sense data, and the report.
#include <gtest/gtest.h>

#include "unit/sim/core_rig.h"

namespace {

// The secondary master after a TEST UNIT READY that the drive failed: the sense it keeps is
// the one the drive's faults give.
class Sense : public testing::Test {
 protected:
  void start(const std::string& drive) {
    AtaPorts = {0x170, 0x370, 0xE0};
    goto_xy(32, 14);
    rig.start(drive);
    EXPECT_FALSE(rig.host().command({0x00}).ok);
    rig.tap.clear();
  }
  rig::Rig rig;
};

struct SenseCase {
  const char* name;
  const char* drive;
  uint8_t key, asc, ascq;
  const char* message;  // row 15 from column 35, "" for none
};

class RequestSense : public Sense, public testing::WithParamInterface<SenseCase> {};

TEST_P(RequestSense, KeepsFieldsAndReports) {
  const SenseCase& c = GetParam();
  start(c.drive);
  SenseCode = {0x01, 0x5A, 0x5B};  // from an earlier REQUEST SENSE
  ASSERT_EQ(request_sense(), 0);
  ASSERT_EQ(rig.tap.commands.size(), 1u);
  EXPECT_EQ(rig.tap.commands[0].bytes(),
            (std::vector<uint8_t>{0x03, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SenseCode.key, c.key);
  EXPECT_EQ(SenseCode.asc, c.asc);
  EXPECT_EQ(SenseCode.ascq, c.ascq);
  char line[40];
  snprintf(line, sizeof line, "ERROR : Sense=%02X-%02X-%02X", c.key, c.asc, c.ascq);
  EXPECT_EQ(rig::result(14), line);
  const std::string below = rig::row(15);
  EXPECT_EQ(below.size() > 35 ? below.substr(35) : "", c.message);
  if (*c.message) {
    EXPECT_EQ(below.substr(0, 35), std::string(35, ' '));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestSense,
    testing::Values(
        SenseCase{"InvalidField", "QV-6210,fault=check:00:05-24-00", 0x05, 0x24, 0x00,
                  "\"INVALID FIELD IN COMMAND PACKET\""},
        SenseCase{"KeyUpperBitsDropped", "QV-6210,fault=check:00:05-26-00,fault=senseflags:80",
                  0x05, 0x26, 0x00, "\"INVALID FIELD IN PARAMETER LIST\""},
        SenseCase{"UnitAttention", "QV-6210,fault=attention", 0x06, 0x29, 0x00,
                  "\"POWER ON,RESET OR BUS DEBICE RESET OCCURRED\""},
        SenseCase{"FlashWriteError", "QV-6210,fault=check:00:04-D0-02", 0x04, 0xD0, 0x02,
                  "\"INTERNAL FAILURE, FLASH WRITE ERROR\""},
        SenseCase{"UnknownConditionLineOnly", "QV-6210,fault=check:00:03-11-00", 0x03, 0x11, 0x00,
                  ""},
        // 12 bytes: the key arrives, ASC and ASCQ keep their earlier values.
        SenseCase{"ShortKeepsAscAscq", "QV-6210,fault=check:00:0B-4E-00,fault=shortsense:12", 0x0B,
                  0x5A, 0x5B, ""},
        // 13 bytes are 7 words: word 6 is read, so ASC and ASCQ (0) arrive.
        SenseCase{"OddCountRoundsUp", "QV-6210,fault=check:00:04-44-50,fault=shortsense:13", 0x04,
                  0x44, 0x00, "\"INTERNAL ATAPI CD-ROM DRIVE FAILURE\""},
        SenseCase{"TwoBytesKeepEverything", "QV-6210,fault=check:00:05-20-00,fault=shortsense:2",
                  0x01, 0x5A, 0x5B, ""},
        // The largest byte count, 0xFFFF: 32,768 words are read, nothing is stored beyond the
        // fields.
        SenseCase{"HugeByteCount",
                  "QV-6210,fault=check:00:05-20-00,fault=long:03:65517,fault=oddlimit:03", 0x05,
                  0x20, 0x00, "\"INVALID COMMAND OPERATION CODE\""}),
    [](const testing::TestParamInfo<SenseCase>& p) { return std::string(p.param.name); });

TEST_F(Sense, ReadsEveryOfferedWordAndCompletes) {
  start("QV-6210,fault=check:00:05-24-00");
  ASSERT_EQ(request_sense(), 0);
  EXPECT_EQ(rig.tap.words_read, 9);
}

TEST_F(Sense, FailureWritesNothingAndTheKeptValuesAreReported) {
  start("QV-6210,fault=check:00:05-24-00,fault=dataerr:03");
  SenseCode = {0x04, 0xD0, 0x01};
  EXPECT_EQ(request_sense(), 255);
  EXPECT_EQ(rig::result(14), "");
  show_sense_report();  // what the callers do next
  EXPECT_EQ(rig::result(14), "ERROR : Sense=04-D0-01");
  EXPECT_EQ(rig::row(15).substr(35), "\"INTERNAL FAILURE, FLASH ERASE ERROR\"");
}

}  // namespace
