// Program time, the real-time clock and the timer tick.
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/port_bus.h"
#include "platform/recording.h"
#include "platform/screen.h"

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

// ---- Polling loops ----

// A loop is taken to be steady when its latest three rounds were the same: two are not
// enough where a loop changes into another with the same first round (a delay of less than
// one tick starts its final phase one read after the boundary).
constexpr int kMaxRoundPolls = 4;  // polls in one round of a loop
constexpr int kSameRounds = 3;
constexpr int kPollSamples = kSameRounds * kMaxRoundPolls + 1;  // the rounds and the poll before
// Virtual time never goes past this (some 146 years), so that sums cannot overflow.
constexpr uint64_t kFarFuture = uint64_t{1} << 62;
// A running text changes the screen every round; the screen is compared again only after so
// many polls (doubling up to the last), so that such a loop pays little for the comparison.
constexpr uint64_t kScreenRetryFirst = 16;
constexpr uint64_t kScreenRetryMost = 1024;

struct PollSample {
  uint64_t at_ns;
  uint64_t seen;
  uint64_t words;   // data words moved on the port bus so far
  uint64_t screen;  // screen generation
};

// What a poll loop shows: it writes at its mark and leaves the cursor behind what it wrote,
// so the cursor's row and the row above it (for a text that wrapped) hold all of it.
constexpr int kShownRows = 2;
struct ScreenCopy {
  ScreenCell cells[kShownRows][SCREEN_COLUMNS];
  int column;
  int row;
};

struct PollHistory {
  PollSample samples[kPollSamples];  // [0] the latest
  int count;
  uint64_t polls;  // polls recorded so far
  // What the screen showed at one poll, to tell a loop that leaves it alone from one that
  // changes it.
  ScreenCopy screen;
  uint64_t screen_poll;  // the poll it was taken at; 0: none
  uint64_t screen_next;  // no copy before this poll
  uint64_t screen_retry = kScreenRetryFirst;
};

PollHistory g_polls[CLOCK_POLLERS];

// The last read of the real-time clock: when, and the last time that reading still holds. A
// loop that shows the seconds must not be skipped past the next second.
uint64_t g_rtc_read_ns = 0;
uint64_t g_rtc_same_until_ns = 0;
bool g_rtc_read = false;

void copy_screen(ScreenCopy* copy) {
  screen_cursor(&copy->column, &copy->row, nullptr);
  for (int k = 0; k < kShownRows; ++k)
    for (int column = 0; column < SCREEN_COLUMNS; ++column)
      copy->cells[k][column] = screen_cell(column, copy->row - k);  // row -1 reads as a blank
}

bool same_screen(const ScreenCopy& a, const ScreenCopy& b) {
  return a.column == b.column && a.row == b.row &&
         std::memcmp(a.cells, b.cells, sizeof a.cells) == 0;
}

void forget_polls(PollHistory* h) {
  h->count = 0;
  h->screen_poll = 0;
  h->screen_next = 0;
  h->screen_retry = kScreenRetryFirst;
}

void forget_all_polls() {
  for (PollHistory& h : g_polls) forget_polls(&h);
}

// The number of polls p in a round when the latest polls are kSameRounds equal rounds of p:
// the same values seen and the same time between polls, round after round.
int round_polls(const PollHistory& h) {
  const PollSample* s = h.samples;
  for (int p = 1; p <= kMaxRoundPolls && kSameRounds * p < h.count; ++p) {
    const int span = (kSameRounds - 1) * p;  // polls compared with the one a round earlier
    bool same = s[0].words == s[span + p].words && s[0].at_ns > s[p].at_ns;
    for (int k = 0; same && k <= span; ++k) same = s[k].seen == s[k + p].seen;
    for (int k = 0; same && k < span; ++k)
      same = s[k].at_ns - s[k + 1].at_ns == s[k + p].at_ns - s[k + p + 1].at_ns;
    if (same) return p;
  }
  return 0;
}

// Whether the screen is as it was one round (p polls) ago. Where nothing was drawn the
// generation says so; otherwise a copy taken one round earlier is compared, at a slowing pace
// while the screen keeps changing.
bool screen_unchanged(PollHistory* h, int p) {
  if (h->samples[0].screen == h->samples[p].screen) return true;
  if (h->screen_poll != 0 && h->polls < h->screen_poll + p) return false;  // its round runs
  if (h->screen_poll != 0 && h->polls == h->screen_poll + p) {
    ScreenCopy now;
    copy_screen(&now);
    h->screen_poll = 0;
    if (same_screen(now, h->screen)) return true;
    h->screen_next = h->polls + h->screen_retry;
    h->screen_retry = std::min(h->screen_retry * 2, kScreenRetryMost);
    return false;
  }
  if (h->polls >= h->screen_next) {
    copy_screen(&h->screen);
    h->screen_poll = h->polls;
  }
  return false;
}

}  // namespace

// Plain globals, so that the per-word key test reads them without a call.
bool clock_virtual_on = false;
uint64_t clock_virtual_ns = 0;

void clock_use_virtual(bool on) {
  KeyTestFastPath.horizon_ns = 0;  // its step and horizon were for the other clock
  forget_all_polls();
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
  forget_all_polls();
  clock_virtual_on = false;
  clock_virtual_ns = 0;
  g_rtc_read = false;
  s.real_start = SteadyClock::now();
  s.start_time_of_day = local_time_of_day();
}

void bios_read_rtc(uint8_t* hours, uint8_t* minutes, uint8_t* seconds, uint8_t* daylight) {
  uint64_t elapsed_s = clock_now_ns() / 1000000000u;
  g_rtc_read = true;
  g_rtc_read_ns = clock_now_ns();
  g_rtc_same_until_ns = (elapsed_s + 1) * 1000000000u - 1;
  unsigned of_day = static_cast<unsigned>((state().start_time_of_day + elapsed_s) % 86400);
  *hours = to_bcd(of_day / 3600);
  *minutes = to_bcd(of_day / 60 % 60);
  *seconds = to_bcd(of_day % 60);
  *daylight = 0;
}

void clock_poll(ClockPoller poller, uint64_t seen, uint64_t same_until_ns) {
  if (!clock_virtual_on) return;
  PollHistory& h = g_polls[poller];
  std::memmove(&h.samples[1], &h.samples[0], (kPollSamples - 1) * sizeof h.samples[0]);
  h.samples[0] = PollSample{clock_virtual_ns, seen, port_bus_word_accesses(), screen_generation()};
  ++h.polls;
  if (h.count < kPollSamples) ++h.count;
  const int p = round_polls(h);
  if (p == 0) return;
  const uint64_t now = clock_virtual_ns;
  const uint64_t round_ns = now - h.samples[p].at_ns;
  // Every poll and key test of the rounds taken at once comes before the last of them.
  uint64_t until = std::min({same_until_ns, keys_next_event_ns(), kFarFuture});
  // The rounds read the clock: they show something else from the next second on.
  if (g_rtc_read && g_rtc_read_ns >= h.samples[p].at_ns)
    until = std::min(until, g_rtc_same_until_ns);
  if (until < now || until - now < round_ns || !screen_unchanged(&h, p)) return;
  const uint64_t skipped = (until - now) / round_ns * round_ns;
  // A change the recording holds back would otherwise be stamped, or lost, after the jump.
  recording_frame(true);
  clock_virtual_ns += skipped;
  for (int k = 0; k < h.count; ++k) h.samples[k].at_ns += skipped;
  h.screen_retry = kScreenRetryFirst;
}

void clock_poll_break(ClockPoller poller) { forget_polls(&g_polls[poller]); }

namespace {

// 1193182 Hz / 65536 per tick; microseconds keep the product well inside 64 bits.
uint32_t ticks_at(uint64_t ns) {
  return static_cast<uint32_t>(ns / 1000u * 1193182u / 65536000000u);
}

// The first program time of a tick.
uint64_t tick_start_ns(uint64_t tick) {
  return (tick * 65536000000u + 1193181u) / 1193182u * 1000u;
}

}  // namespace

uint64_t program_time_ms() { return clock_now_ns() / 1000000u; }

void utc_time_text(char out[21]) {
  out[0] = '\0';
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(out, 21, "%Y-%m-%dT%H:%M:%SZ", &utc);
}

uint32_t timer_ticks() {
  clock_advance_ns(CLOCK_TICK_READ_NS);
  const uint32_t ticks = ticks_at(clock_now_ns());
  // A delay polls the tick: until the next one nothing it sees changes but the keys.
  if (clock_virtual_on && ticks < (1u << 28))
    clock_poll(CLOCK_POLL_TICKS, ticks, tick_start_ns(uint64_t{ticks} + 1) - 1);
  return ticks;
}
