// REQUEST SENSE: the fields taken from short, full and oversized sense data, and the report.
#include <gtest/gtest.h>

#include "unit/atapi/fake_drive.h"

namespace {

struct SenseCase {
  const char* name;
  std::vector<uint8_t> data;
  int byte_count;  // -1: the data's size
  uint8_t key, asc, ascq;
  const char* message;  // row 15 from column 35, "" for none
};

class RequestSense : public testing::TestWithParam<SenseCase> {};

TEST_P(RequestSense, KeepsFieldsAndReports) {
  const SenseCase& c = GetParam();
  fake::Drive drive;
  fake::reset_globals(&drive);
  keys_set_time_limit(600);
  SenseCode = {0x01, 0x5A, 0x5B};  // from an earlier REQUEST SENSE
  drive.answer = [&](const fake::Packet&) {
    fake::Response r = fake::data_in(c.data);
    r.byte_count = c.byte_count;
    return r;
  };
  ASSERT_EQ(request_sense(), 0);
  ASSERT_EQ(drive.packets.size(), 1u);
  EXPECT_EQ(drive.packets[0], (fake::Packet{0x03, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SenseCode.key, c.key);
  EXPECT_EQ(SenseCode.asc, c.asc);
  EXPECT_EQ(SenseCode.ascq, c.ascq);
  char line[40];
  snprintf(line, sizeof line, "ERROR : Sense=%02X-%02X-%02X", c.key, c.asc, c.ascq);
  EXPECT_EQ(fake::result(14), line);
  const std::string below = fake::row(15);
  EXPECT_EQ(below.size() > 35 ? below.substr(35) : "", c.message);
  if (*c.message) {
    EXPECT_EQ(below.substr(0, 35), std::string(35, ' '));
  }
  port_bus_attach(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestSense,
    testing::Values(
        SenseCase{"InvalidField", fake::sense_data(0x05, 0x24, 0x00), -1, 0x05, 0x24, 0x00,
                  "\"INVALID FIELD IN COMMAND PACKET\""},
        SenseCase{"KeyUpperBitsDropped", fake::sense_data(0x85, 0x26, 0x00), -1, 0x05, 0x26, 0x00,
                  "\"INVALID FIELD IN PARAMETER LIST\""},
        SenseCase{"UnitAttention", fake::sense_data(0x06, 0x29, 0x00), -1, 0x06, 0x29, 0x00,
                  "\"POWER ON,RESET OR BUS DEBICE RESET OCCURRED\""},
        SenseCase{"FlashWriteError", fake::sense_data(0x04, 0xD0, 0x02), -1, 0x04, 0xD0, 0x02,
                  "\"INTERNAL FAILURE, FLASH WRITE ERROR\""},
        SenseCase{"UnknownConditionLineOnly", fake::sense_data(0x03, 0x11, 0x00), -1, 0x03, 0x11,
                  0x00, ""},
        // 12 bytes: the key arrives, ASC and ASCQ keep their earlier values.
        SenseCase{"ShortKeepsAscAscq", fake::sense_data(0x0B, 0x4E, 0x00, 12), -1, 0x0B, 0x5A, 0x5B,
                  ""},
        // 13 bytes are 7 words: word 6 is read, so ASC and ASCQ (0) arrive.
        SenseCase{"OddCountRoundsUp", fake::sense_data(0x04, 0x44, 0x50, 13), -1, 0x04, 0x44, 0x00,
                  "\"INTERNAL ATAPI CD-ROM DRIVE FAILURE\""},
        SenseCase{"TwoBytesKeepEverything", fake::sense_data(0x05, 0x20, 0x00, 2), -1, 0x01, 0x5A,
                  0x5B, ""},
        // The largest byte count: 32,768 words are read, nothing is stored beyond the fields.
        SenseCase{"HugeByteCount", fake::sense_data(0x05, 0x20, 0x00), 0xFFFF, 0x05, 0x20, 0x00,
                  "\"INVALID COMMAND OPERATION CODE\""}),
    [](const testing::TestParamInfo<SenseCase>& p) { return std::string(p.param.name); });

TEST(RequestSense, ReadsEveryOfferedWordAndCompletes) {
  fake::Drive drive;
  fake::reset_globals(&drive);
  drive.answer = [](const fake::Packet&) { return fake::data_in(fake::sense_data(5, 0x24, 0)); };
  ASSERT_EQ(request_sense(), 0);
  EXPECT_EQ(drive.words_read, 9);
  port_bus_attach(nullptr);
}

TEST(RequestSense, FailureWritesNothingAndTheKeptValuesAreReported) {
  fake::Drive drive;
  fake::reset_globals(&drive);
  SenseCode = {0x04, 0xD0, 0x01};
  drive.answer = [](const fake::Packet&) {
    fake::Response r = fake::data_in(fake::sense_data(5, 0x24, 0));
    r.err_in_phase = true;
    return r;
  };
  EXPECT_EQ(request_sense(), 255);
  EXPECT_EQ(fake::result(14), "");
  show_sense_report();  // what the callers do next
  EXPECT_EQ(fake::result(14), "ERROR : Sense=04-D0-01");
  EXPECT_EQ(fake::row(15).substr(35), "\"INTERNAL FAILURE, FLASH ERASE ERROR\"");
  port_bus_attach(nullptr);
}

}  // namespace
