// The ESC test, the key wait, the seconds counter on the real-time clock and the delay on
// the timer tick.
#include "console/console.h"
#include "platform/platform.h"

namespace {

constexpr int KEY_ESC = 27;
constexpr uint16_t kMsPerTick = 55;

uint16_t g_seconds_start = 0;

// The real-time clock counts in BCD.
unsigned from_bcd(uint8_t value) { return (value >> 4) * 10u + (value & 0x0Fu); }

// Seconds within the hour: the counter only has to span one wait.
uint16_t rtc_minute_seconds() {
  uint8_t hours, minutes, seconds, daylight;
  read_rtc_time(&hours, &minutes, &seconds, &daylight);
  return static_cast<uint16_t>(from_bcd(minutes) * 60 + from_bcd(seconds));
}

// A waiting key is read; true when it was ESC.
bool escape_read() { return key_available() && read_key() == KEY_ESC; }

}  // namespace

// A waiting key other than ESC is read and dropped.
int escape_pressed_full() { return key_available_full() && read_key() == KEY_ESC ? 1 : 0; }

// An extended key comes as 0 and its code: returned as one value.
int wait_key() {
  // The busy test and the read of the DOS console are one blocking read here: a scripted
  // answer is given to blocking reads only.
  int key = read_key();
  if (key == 0) return read_key() | 0xFF00;
  return key;
}

// show_elapsed_seconds counts from here.
void start_seconds_counter() { g_seconds_start = rtc_minute_seconds(); }

// Written at the cursor, which the caller has put at the mark.
uint16_t show_elapsed_seconds() {
  uint16_t now = rtc_minute_seconds();
  int elapsed = g_seconds_start > now ? now - g_seconds_start + 3600 : now - g_seconds_start;
  // "%3d sec" by hand: the waits show it at every poll. Both readings lie within the hour.
  char text[16];
  char* digits = text + 8;
  char* p = digits;
  do {
    *--p = static_cast<char>('0' + elapsed % 10);
    elapsed /= 10;
  } while (elapsed != 0 && p > text);
  while (digits - p < 3) *--p = ' ';
  const char suffix[] = " sec";
  for (size_t i = 0; i < sizeof suffix - 1; ++i) digits[i] = suffix[i];
  console_write(CONSOLE_STDOUT, p, static_cast<size_t>(digits + sizeof suffix - 1 - p));
  return now;
}

// BCD, as the BIOS gives it.
void read_rtc_time(uint8_t* hours, uint8_t* minutes, uint8_t* seconds, uint8_t* daylight) {
  bios_read_rtc(hours, minutes, seconds, daylight);
}

// In whole ticks of 55 ms from a tick boundary: -1 when ESC ended it before the last tick.
int delay_ms(uint16_t ms) {
  uint32_t whole = ms / kMsPerTick;
  // Start on a tick boundary.
  uint32_t before = timer_ticks();
  uint32_t boundary;
  while ((boundary = timer_ticks()) == before) {
  }
  while (timer_ticks() - boundary < whole) {
    if (escape_read()) return -1;
  }
  // The final tick; ESC ends it early without changing the result.
  while (timer_ticks() - boundary <= whole) {
    if (escape_read()) break;
  }
  return 0;
}
