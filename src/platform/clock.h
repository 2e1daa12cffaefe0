// Program time. Under the simulated drive time is virtual: polls, port accesses and key
// tests advance it instead of sleeping, so long waits cost nothing. Otherwise it is the
// monotonic wall clock.
#pragma once

#include <cstdint>

// What a poll costs under virtual time, so that polling loops move time on: a key test
// (key_available, and a read that finds its key waiting) and a read of timer_ticks.
// With these an 800 ms delay costs some tens of thousands of polls, a few ms of real time.
constexpr uint64_t CLOCK_KEY_TEST_NS = 1000;
constexpr uint64_t CLOCK_TICK_READ_NS = 10000;

// Switching virtual time on starts it at 0 (program start); switching it on again while it
// is on changes nothing.
void clock_use_virtual(bool on);
bool clock_is_virtual();
// Nanoseconds since the program started.
uint64_t clock_now_ns();
// Virtual time: moves it on. Real time: does nothing.
void clock_advance_ns(uint64_t ns);
// Local time of day at program start, seconds since midnight, for the real-time clock
// (settable so that tests can start the clock just before the hour).
void clock_set_start_time_of_day(uint32_t seconds);
// Back to the state at program start (real time from now, the local time of day), for tests.
void clock_reset();

// Whether time is virtual, as clock.cpp keeps it (clock_virtual_ns is in platform.h).
extern bool clock_virtual_on;
