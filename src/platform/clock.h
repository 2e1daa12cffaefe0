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

// ---- Polling loops under virtual time ----
// A loop that polls something which cannot change before a known time (the timer tick, a busy
// simulated drive) need not run all its rounds. When the last polls repeat one round exactly
// (the same costs, the same values seen, the same screen, no data moved), the clock takes the
// rounds that would follow at once, as if they had run, up to the time at which the polled
// thing can change and the keys' next event. Every later poll and key test then comes at the
// very time it would have come, with the same result.
enum ClockPoller { CLOCK_POLL_TICKS, CLOCK_POLL_DRIVE, CLOCK_POLLERS };
// A poll that saw `seen` at the present time, and would see the same at every time up to
// `same_until_ns` (inclusive). Nothing happens under real time.
void clock_poll(ClockPoller poller, uint64_t seen, uint64_t same_until_ns);
// A poll that is no round of a steady loop (what it polls is about to change).
void clock_poll_break(ClockPoller poller);
// The first program time at which a key test can find a key; 0 while one may be waiting now
// or may come at any moment (a terminal). From keys.cpp.
uint64_t keys_next_event_ns();
