// Waits on a slow simulated drive: the seconds run at the step's result position.
#include <gtest/gtest.h>

#include <regex>

#include "unit/sim/core_rig.h"

namespace {

// The SOFT ID read waits for its data without a text: 70 seconds of BSY show as " 70 sec" at
// the mark, which a phase that never comes (ERR) leaves standing and an arriving phase clears.
TEST(SlowDrive, SecondsAtTheMarkWhileThePhaseIsLate) {
  struct Case {
    const char* drive;
    int result;
    bool seconds_left;
  };
  const Case cases[] = {
      {"QV-6530,loader,fault=delay:3C:70,fault=dataerr:3C", 255, true},
      {"QV-6530,loader,fault=delay:3C:70", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive);
    rig::Rig rig;
    AtaPorts = {0x170, 0x370, 0xE0};
    ImageInfo.soft_id_address = 0xAF;
    rig.start(c.drive);
    goto_xy(32, 12);
    EXPECT_EQ(read_port_value(), c.result);
    const std::string shown = rig::result(12);
    if (c.seconds_left) {
      EXPECT_TRUE(std::regex_match(shown, std::regex(" 7[01] sec"))) << "[" << shown << "]";
    } else {
      EXPECT_EQ(shown, "");
    }
  }
}

}  // namespace
