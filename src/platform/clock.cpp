// Program time, the real-time clock and the timer tick.
#include "platform/clock.h"

#include <chrono>
#include <ctime>

#include "platform/platform.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct ClockState {
  SteadyClock::time_point real_start = SteadyClock::now();
  uint32_t start_time_of_day = 0;
};

uint32_t local_time_of_day() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

ClockState& state() {
  static ClockState s = [] {
    ClockState init;
    init.start_time_of_day = local_time_of_day();
    return init;
  }();
  return s;
}

uint8_t to_bcd(unsigned value) { return static_cast<uint8_t>((value / 10) << 4 | (value % 10)); }

}  // namespace

// Plain globals, so that the per-word key test reads them without a call.
bool clock_virtual_on = false;
uint64_t clock_virtual_ns = 0;

void clock_use_virtual(bool on) {
  KeyTestFastPath.horizon_ns = 0;  // its step and horizon were for the other clock
  if (on && !clock_virtual_on) clock_virtual_ns = 0;
  clock_virtual_on = on;
}

bool clock_is_virtual() { return clock_virtual_on; }

uint64_t clock_now_ns() {
  if (clock_virtual_on) return clock_virtual_ns;
  auto elapsed = SteadyClock::now() - state().real_start;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

void clock_advance_ns(uint64_t ns) {
  if (clock_virtual_on) clock_virtual_ns += ns;
}

void clock_set_start_time_of_day(uint32_t seconds) { state().start_time_of_day = seconds % 86400; }

void clock_reset() {
  ClockState& s = state();
  KeyTestFastPath.horizon_ns = 0;
  clock_virtual_on = false;
  clock_virtual_ns = 0;
  s.real_start = SteadyClock::now();
  s.start_time_of_day = local_time_of_day();
}

void bios_read_rtc(uint8_t* hours, uint8_t* minutes, uint8_t* seconds, uint8_t* daylight) {
  uint64_t elapsed_s = clock_now_ns() / 1000000000u;
  unsigned of_day = static_cast<unsigned>((state().start_time_of_day + elapsed_s) % 86400);
  *hours = to_bcd(of_day / 3600);
  *minutes = to_bcd(of_day / 60 % 60);
  *seconds = to_bcd(of_day % 60);
  *daylight = 0;
}

uint32_t timer_ticks() {
  clock_advance_ns(CLOCK_TICK_READ_NS);
  // 1193182 Hz / 65536 per tick; microseconds keep the product well inside 64 bits.
  uint64_t us = clock_now_ns() / 1000u;
  return static_cast<uint32_t>(us * 1193182u / 65536000000u);
}
