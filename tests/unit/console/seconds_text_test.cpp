// The seconds counter's text at every width it can take within the hour.
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/screen.h"

namespace {

// Gives each row a fresh screen and clock, starts the counter at 7:30:00, advances the clock and
// reads the printed text. Starting 1800 seconds into the hour makes the longer rows cross an hour
// boundary: 3599 seconds end at 1799, and 1799 + 3600 - 1800 is 3599 again.
TEST(SecondsText, RightAlignedInThreeColumnsThenFour) {
  const struct {
    uint32_t elapsed;
    const char* shown;
  } cases[] = {{0, "  0 sec"},     {9, "  9 sec"},     {59, " 59 sec"},  {999, "999 sec"},
               {1000, "1000 sec"}, {3599, "3599 sec"}, {3600, "  0 sec"}};
  for (const auto& c : cases) {
    screen_reset();
    clock_reset();
    clock_use_virtual(true);
    bios_set_mode(3);
    clock_set_start_time_of_day(7 * 3600 + 30 * 60);
    start_seconds_counter();
    clock_advance_ns(uint64_t{c.elapsed} * 1000000000u);
    goto_xy(32, 16);
    show_elapsed_seconds();
    EXPECT_EQ(screen_row_text(16), std::string(32, ' ') + c.shown) << c.elapsed;
  }
  clock_reset();
  screen_reset();
}

}  // namespace
