// Program time. Under the simulated drive time is virtual: polls, port accesses and key
// tests advance it instead of sleeping, so long waits cost nothing. Otherwise it is the
// monotonic wall clock.
#pragma once

#include <cstdint>

void clock_use_virtual(bool on);
bool clock_is_virtual();
// Nanoseconds since the program started.
uint64_t clock_now_ns();
// Virtual time: moves it on. Real time: does nothing.
void clock_advance_ns(uint64_t ns);
// Local time of day at program start, seconds since midnight, for the real-time clock
// (settable so that tests can start the clock just before the hour).
void clock_set_start_time_of_day(uint32_t seconds);
