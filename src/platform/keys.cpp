// The keyboard: a scripted key list, the terminal in raw mode, or the bytes of standard input.
#include "platform/keys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/port_bus.h"
#include "platform/screen.h"
#include "platform/terminal.h"

namespace {

constexpr int KEY_ESC = 27;
constexpr int KEY_ENTER = 13;
// SWAP in a key script: the operator puts another drive in, then answers Y.
constexpr int KEY_SWAP = 0x10000 | 'Y';
constexpr uint64_t kNoLimit = UINT64_MAX;
// How long the rest of an escape sequence may lag behind its ESC: an arrow key or Alt+key
// that a slow ssh link splits must not read as ESC, which breaks off the flash wait.
constexpr int kEscapeDelayMs = 25;
// Key tests on the terminal look at the input at most this often (real time).
constexpr auto kTerminalPollInterval = std::chrono::milliseconds(1);
// A transfer tests for ESC at every data word, far more often than once a microsecond, so
// most tests take the inline fast path. Under real time, or on the terminal, the full test
// (the clock, the input) runs every this many tests.
constexpr uint64_t kTestsPerClockLook = 16;
// Under virtual time with scripted keys the fast path also watches the time of the next timed
// key, so the full test is needed only for Ctrl-C and the renderer: every this much virtual
// time (a couple of thousand data words, well under a millisecond of real time).
constexpr uint64_t kFullTestEveryVirtualNs = 4000000;

enum class Source { kScript, kTerminal, kStdin };

struct TimedKey {
  uint64_t at_ns;
  int code;
  int signal_number;  // non-zero: raise this signal instead of pressing a key
};

struct KeyState {
  Source source = Source::kScript;
  std::deque<int> plain;        // answers blocking reads, in order
  std::vector<TimedKey> timed;  // in the order of their times
  size_t next_timed = 0;
  std::deque<int> buffer;  // keys pressed and not yet read
  uint64_t time_limit_ns = kNoLimit;
  bool stdin_ended = false;
  // Terminal polling.
  std::chrono::steady_clock::time_point last_poll{};
  std::chrono::steady_clock::time_point idle_since{};
  bool idle = false;
  uint64_t words_at_last_poll = 0;
  // No timed key and no time limit is due before this program time (0: not known).
  uint64_t quiet_until_ns = 0;
};

KeyState g_keys;
void (*g_swap_hook)() = nullptr;
volatile std::sig_atomic_t g_interrupted = 0;

// ---- Stop requests: written by the signal handler, read by the main flow ----
// The first signal that asked the run to stop (0: none).
volatile std::sig_atomic_t g_stop_signal = 0;
// The StopHold bits on (written by the main flow only).
volatile std::sig_atomic_t g_holds = 0;
// A Ctrl-C came while a stop request was held: 1 to show the note, 2 shown.
volatile std::sig_atomic_t g_waiting_note = 0;
// SIGHUP: the terminal is gone.
volatile std::sig_atomic_t g_hung_up = 0;
bool g_left_terminal = false;

constexpr char kWaitingNote[] = "Waiting for the drive to answer, then stopping.";
constexpr int kWaitingNoteColumn = 28;
constexpr int kWaitingNoteRow = 22;
constexpr uint8_t kWaitingNoteAttribute = 0x0E;  // yellow

bool g_raw_mode = false;
struct termios g_saved_termios;
// The terminal the keys come from: standard input, or the controlling terminal when standard
// output is piped.
int g_terminal_fd = STDIN_FILENO;

// Whatever changes the keys' state takes the fast path away until the next full test.
void stop_fast_path() { KeyTestFastPath.horizon_ns = 0; }

// After a full test that found nothing: the next tests may take the fast path.
void open_fast_path() {
  if (clock_virtual_on) {
    const uint64_t run = g_keys.source == Source::kTerminal ? kTestsPerClockLook * CLOCK_KEY_TEST_NS
                                                            : kFullTestEveryVirtualNs;
    KeyTestFastPath.step_ns = CLOCK_KEY_TEST_NS;
    KeyTestFastPath.horizon_ns = std::min(g_keys.quiet_until_ns, clock_virtual_ns + run);
  } else {
    KeyTestFastPath.step_ns = 1;
    KeyTestFastPath.horizon_ns = clock_virtual_ns + kTestsPerClockLook;
  }
}

// From a signal handler: a volatile store, so that the next test is a full one.
void stop_fast_path_from_handler() {
  *static_cast<volatile uint64_t*>(&KeyTestFastPath.horizon_ns) = 0;
}

bool stop_in_force() { return g_stop_signal != 0 && g_holds == 0; }

bool time_limit_reached() {
  return g_keys.time_limit_ns != kNoLimit && clock_now_ns() >= g_keys.time_limit_ns;
}

bool forced_escape() { return g_interrupted != 0 || stop_in_force() || time_limit_reached(); }

// What the signal handler leaves for the main flow: the note of a Ctrl-C that waits, and a
// terminal that is gone (no more keys from it; the renderer stops drawing on its own).
void take_signal_news() {
  if (g_waiting_note == 1) {
    g_waiting_note = 2;
    if (screen_active())
      screen_put_text(kWaitingNoteColumn, kWaitingNoteRow, kWaitingNoteAttribute, kWaitingNote);
  }
  if (g_hung_up != 0 && !g_left_terminal) {
    g_left_terminal = true;
    if (g_keys.source != Source::kScript) g_keys.stdin_ended = true;
  }
}

void update_quiet_until() {
  uint64_t until = g_keys.time_limit_ns;
  if (g_keys.next_timed < g_keys.timed.size() && g_keys.timed[g_keys.next_timed].at_ns < until)
    until = g_keys.timed[g_keys.next_timed].at_ns;
  g_keys.quiet_until_ns = until;
}

void collect_due_keys() {
  // A clock read can be a system call: none when no timed key is left.
  if (g_keys.next_timed >= g_keys.timed.size()) {
    take_signal_news();
    return;
  }
  uint64_t now = clock_now_ns();
  while (g_keys.next_timed < g_keys.timed.size() && g_keys.timed[g_keys.next_timed].at_ns <= now) {
    const TimedKey key = g_keys.timed[g_keys.next_timed++];
    if (key.signal_number != 0)
      std::raise(key.signal_number);
    else
      g_keys.buffer.push_back(key.code);
  }
  take_signal_news();
}

bool parse_signal_name(const std::string& upper, int* signal_number) {
  static const struct {
    const char* name;
    int number;
  } kSignals[] = {
      {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}, {"SIGINT", SIGINT}};
  for (const auto& known : kSignals) {
    if (upper == known.name) {
      *signal_number = known.number;
      return true;
    }
  }
  return false;
}

bool parse_key_name(const std::string& name, int* code) {
  if (name.size() == 1) {
    *code = static_cast<unsigned char>(name[0]);
    return true;
  }
  std::string upper;
  for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (upper == "ESC")
    *code = KEY_ESC;
  else if (upper == "ENTER")
    *code = KEY_ENTER;
  else if (upper == "COMMA")
    *code = ',';
  else if (upper == "SWAP")
    *code = KEY_SWAP;
  else
    return false;
  return true;
}

// A key as the reader gets it: SWAP swaps the drive first.
int delivered(int code) {
  if (code != KEY_SWAP) return code;
  if (g_swap_hook) g_swap_hook();
  return 'Y';
}

// ---- Terminal input ----

bool poll_readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

KeysTerminalWait g_terminal_wait = poll_readable;

bool fd_readable(int timeout_ms) { return g_terminal_wait(g_terminal_fd, timeout_ms); }

// Reads one byte of the terminal, waiting at most timeout_ms; -1 when none came.
int terminal_byte(int timeout_ms) {
  if (!fd_readable(timeout_ms)) return -1;
  unsigned char byte;
  ssize_t n = read(g_terminal_fd, &byte, 1);
  if (n == 1) return byte;
  if (n == 0) g_keys.stdin_ended = true;
  return -1;
}

int extended_from_tilde(int param) {
  switch (param) {
    case 1:
    case 7:
      return 71;  // Home
    case 2:
      return 82;  // Insert
    case 3:
      return 83;  // Delete
    case 4:
    case 8:
      return 79;  // End
    case 5:
      return 73;  // Page Up
    case 6:
      return 81;  // Page Down
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return 59 + (param - 11);  // F1-F5
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return 64 + (param - 17);  // F6-F10
    case 23:
      return 133;  // F11
    case 24:
      return 134;  // F12
    default:
      return -1;
  }
}

int extended_from_final(int final_byte) {
  switch (final_byte) {
    case 'A':
      return 72;
    case 'B':
      return 80;
    case 'C':
      return 77;
    case 'D':
      return 75;
    case 'H':
      return 71;
    case 'F':
      return 79;
    case 'P':
      return 59;
    case 'Q':
      return 60;
    case 'R':
      return 61;
    case 'S':
      return 62;
    default:
      return -1;
  }
}

// A byte of the terminal that is no escape sequence.
void push_terminal_key(int byte) {
  if (byte == 0) {
    // Ctrl-@ (Ctrl-Space): the PC keyboard gives it as the extended key 3. A bare 0 would
    // make the key wait take the next key pressed as its extended code.
    g_keys.buffer.push_back(0);
    g_keys.buffer.push_back(3);
    return;
  }
  g_keys.buffer.push_back(byte == 0x7F ? '\b' : byte);
}

// The PC keyboard's extended code of Alt with a letter or a digit; -1 for any other key.
int alt_key_code(int byte) {
  // Scan codes of the letter keys A-Z.
  static const unsigned char kLetters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                             49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  if (byte >= 'a' && byte <= 'z') return kLetters[byte - 'a'];
  if (byte >= 'A' && byte <= 'Z') return kLetters[byte - 'A'];
  if (byte >= '1' && byte <= '9') return 120 + (byte - '1');
  if (byte == '0') return 129;
  return -1;
}

// After an ESC: a lone ESC only when nothing follows within kEscapeDelayMs; otherwise an
// escape sequence or Alt+key, turned into an extended key (0, code). A sequence or Alt+key
// we do not know is dropped whole: neither ever reads as ESC.
void decode_escape() {
  int next = terminal_byte(kEscapeDelayMs);
  while (next == KEY_ESC) {
    // ESC ESC: the first was a key of its own.
    g_keys.buffer.push_back(KEY_ESC);
    next = terminal_byte(kEscapeDelayMs);
  }
  if (next < 0) {
    g_keys.buffer.push_back(KEY_ESC);
    return;
  }
  int code = -1;
  if (next == 'O') {
    int final_byte = terminal_byte(kEscapeDelayMs);
    if (final_byte < 0) return;
    code = extended_from_final(final_byte);
  } else if (next == '[') {
    int param = 0;
    bool first_param = true;
    int final_byte = -1;
    for (int count = 0; count < 32; ++count) {
      int b = terminal_byte(kEscapeDelayMs);
      if (b < 0) return;
      if (b >= 0x40 && b <= 0x7E) {
        final_byte = b;
        break;
      }
      if (b == ';') first_param = false;
      if (b >= '0' && b <= '9' && first_param && param < 1000) param = param * 10 + (b - '0');
    }
    if (final_byte == '~')
      code = extended_from_tilde(param);
    else if (final_byte >= 0)
      code = extended_from_final(final_byte);
  } else {
    code = alt_key_code(next);  // many terminals send Alt+key as ESC and the key
  }
  if (code >= 0) {
    g_keys.buffer.push_back(0);
    g_keys.buffer.push_back(code);
  }
}

// Takes every byte waiting on the terminal into the key buffer; waits up to timeout_ms for
// the first one.
void terminal_collect(int timeout_ms) {
  int b = terminal_byte(timeout_ms);
  while (b >= 0) {
    if (b == KEY_ESC)
      decode_escape();
    else
      push_terminal_key(b);
    b = terminal_byte(0);
  }
}

// A key test that found no key waiting. Looks at the terminal at most once per millisecond;
// under real time a wait that has polled in vain for a while (no data words moving) sleeps
// briefly at each look, so a long wait does not hold a core while ESC still gets through
// within a few milliseconds.
void idle_key_test() {
  if (g_keys.source != Source::kTerminal && clock_is_virtual()) return;
  auto now = std::chrono::steady_clock::now();
  if (now - g_keys.last_poll < kTerminalPollInterval) return;
  g_keys.last_poll = now;
  if (g_keys.source == Source::kTerminal && !g_left_terminal) terminal_collect(0);
  uint64_t words = port_bus_word_accesses();
  bool transferring = words != g_keys.words_at_last_poll;
  g_keys.words_at_last_poll = words;
  if (!g_keys.buffer.empty() || transferring || clock_is_virtual()) {
    g_keys.idle = false;
    return;
  }
  if (!g_keys.idle) {
    g_keys.idle = true;
    g_keys.idle_since = now;
    return;
  }
  auto idle_for = now - g_keys.idle_since;
  if (idle_for >= std::chrono::seconds(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  else if (idle_for >= std::chrono::milliseconds(50))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Blocking reads from a script wait for the next timed key, if one is left.
bool wait_for_timed_key() {
  if (g_keys.next_timed >= g_keys.timed.size()) return false;
  uint64_t at = g_keys.timed[g_keys.next_timed].at_ns;
  if (g_keys.time_limit_ns != kNoLimit && g_keys.time_limit_ns < at) at = g_keys.time_limit_ns;
  uint64_t now = clock_now_ns();
  if (at <= now) return true;
  if (clock_is_virtual()) {
    clock_advance_ns(at - now);
  } else {
    uint64_t wait_ns = at - now;
    if (wait_ns > 10000000) wait_ns = 10000000;  // stay responsive to Ctrl-C
    std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
  }
  return true;
}

}  // namespace

bool keys_set_script(const std::string& script, std::string* error) {
  std::deque<int> plain;
  std::vector<TimedKey> timed;
  size_t start = 0;
  while (!script.empty() && start <= script.size()) {
    size_t comma = script.find(',', start);
    if (comma == std::string::npos) comma = script.size();
    std::string entry = script.substr(start, comma - start);
    start = comma + 1;
    std::string name = entry;
    double seconds = -1;
    size_t at = entry.rfind('@');
    if (at != std::string::npos && at > 0) {
      name = entry.substr(0, at);
      std::string number = entry.substr(at + 1);
      char* end = nullptr;
      seconds = number.empty() ? -1 : std::strtod(number.c_str(), &end);
      if (number.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
          seconds > 1e9) {
        if (error) *error = "bad time in key \"" + entry + "\" (KEY@SECONDS, seconds >= 0)";
        return false;
      }
    }
    std::string upper;
    for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    int code = 0;
    int signal_number = 0;
    if (parse_signal_name(upper, &signal_number)) {
      if (seconds < 0) {
        if (error) *error = "a signal needs its time: \"" + entry + "@SECONDS\"";
        return false;
      }
    } else if (!parse_key_name(name, &code)) {
      if (error)
        *error = "bad key \"" + entry +
                 "\" (a single character, ESC, ENTER, COMMA, SWAP, KEY@SECONDS, or SIGTERM, "
                 "SIGHUP, SIGQUIT, SIGINT@SECONDS)";
      return false;
    }
    if (seconds < 0)
      plain.push_back(code);
    else
      timed.push_back(
          TimedKey{static_cast<uint64_t>(std::llround(seconds * 1e9)), code, signal_number});
    if (comma == script.size()) break;
  }
  // Keys due at the same time keep the order they were given in.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const TimedKey& a, const TimedKey& b) { return a.at_ns < b.at_ns; });
  g_keys.source = Source::kScript;
  g_keys.plain = std::move(plain);
  g_keys.timed = std::move(timed);
  g_keys.next_timed = 0;
  g_keys.buffer.clear();
  g_keys.quiet_until_ns = 0;
  stop_fast_path();
  return true;
}

void keys_set_time_limit(double seconds) {
  g_keys.quiet_until_ns = 0;
  stop_fast_path();
  if (!(seconds >= 0) || seconds > 1e9) {
    g_keys.time_limit_ns = kNoLimit;
    return;
  }
  g_keys.time_limit_ns = static_cast<uint64_t>(std::llround(seconds * 1e9));
}

void keys_reset() {
  g_keys = KeyState{};
  g_interrupted = 0;
  g_stop_signal = 0;
  g_holds = 0;
  g_waiting_note = 0;
  g_hung_up = 0;
  g_left_terminal = false;
  if (!g_raw_mode) g_terminal_fd = STDIN_FILENO;
  stop_fast_path();
}

void keys_use_terminal(int fd) {
  g_keys.source = Source::kTerminal;
  stop_fast_path();
  if (g_raw_mode) return;
  g_terminal_fd = fd;
  if (tcgetattr(fd, &g_saved_termios) != 0) return;
  struct termios raw = g_saved_termios;
  // No echo, no line editing, Enter reads as CR; Ctrl-C still raises SIGINT.
  raw.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) == 0) g_raw_mode = true;
}

void keys_set_terminal_wait(KeysTerminalWait wait) {
  g_terminal_wait = wait != nullptr ? wait : poll_readable;
}

void keys_restore_terminal() {
  if (!g_raw_mode) return;
  tcsetattr(g_terminal_fd, TCSANOW, &g_saved_termios);
  g_raw_mode = false;
}

void keys_use_stdin() {
  g_keys.source = Source::kStdin;
  stop_fast_path();
}

void keys_interrupt() { g_interrupted = 1; }

void keys_on_swap(void (*hook)()) { g_swap_hook = hook; }

void keys_on_signal(int signal_number) {
  if (signal_number == SIGHUP) g_hung_up = 1;
  if (signal_number == SIGINT && g_interrupted == 0 && g_stop_signal == 0) {
    // The first Ctrl-C is ESC at once, also during a hold: the operator's own break.
    g_interrupted = 1;
  } else {
    if (signal_number == SIGINT && g_stop_signal != 0 && g_holds != 0 && g_waiting_note == 0)
      g_waiting_note = 1;
    if (g_stop_signal == 0) g_stop_signal = signal_number;
  }
  stop_fast_path_from_handler();
}

int keys_stop_signal() { return g_stop_signal; }

bool keys_terminal_gone() { return g_hung_up != 0; }

int stop_hold_begin(enum StopHold hold) {
  if (stop_in_force()) return 1;
  g_holds = g_holds | hold;
  return 0;
}

void stop_hold_end(enum StopHold hold) {
  g_holds = g_holds & ~hold;
  if (stop_in_force()) stop_fast_path();
}

struct KeyTestFastPath KeyTestFastPath = {0, 0};

int key_available_full() {
  stop_fast_path();
  clock_advance_ns(CLOCK_KEY_TEST_NS);
  collect_due_keys();
  if (forced_escape()) return 1;
  update_quiet_until();
  if (g_keys.buffer.empty()) idle_key_test();
  renderer_refresh(false);
  if (!g_keys.buffer.empty()) return 1;
  open_fast_path();
  return 0;
}

int read_key() {
  // A read may leave keys in the buffer (the rest of an escape sequence, typed-ahead keys).
  stop_fast_path();
  clock_advance_ns(CLOCK_KEY_TEST_NS);
  for (;;) {
    collect_due_keys();
    if (forced_escape()) return KEY_ESC;
    if (!g_keys.buffer.empty()) {
      int code = g_keys.buffer.front();
      g_keys.buffer.pop_front();
      renderer_refresh(false);
      return delivered(code);
    }
    // A prompt leaves no command half done, so a held stop request answers it too.
    if (g_stop_signal != 0) return KEY_ESC;
    renderer_refresh(true);
    switch (g_keys.source) {
      case Source::kScript:
        if (!g_keys.plain.empty()) {
          int code = g_keys.plain.front();
          g_keys.plain.pop_front();
          return delivered(code);
        }
        if (!wait_for_timed_key()) return KEY_ESC;
        break;
      case Source::kStdin: {
        if (g_keys.stdin_ended) return KEY_ESC;
        unsigned char byte;
        ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n == 1) return byte;
        if (n == 0 || errno != EINTR) g_keys.stdin_ended = true;
        break;
      }
      case Source::kTerminal:
        if (g_keys.stdin_ended) return KEY_ESC;
        terminal_collect(50);
        break;
    }
  }
}

int key_time_limit_reached() { return time_limit_reached() ? 1 : 0; }

uint64_t keys_next_event_ns() {
  // A person at the terminal may press a key at any moment.
  if (g_keys.source == Source::kTerminal || g_interrupted != 0 || g_stop_signal != 0 ||
      !g_keys.buffer.empty())
    return 0;
  uint64_t until = g_keys.time_limit_ns;
  if (g_keys.next_timed < g_keys.timed.size() && g_keys.timed[g_keys.next_timed].at_ns < until)
    until = g_keys.timed[g_keys.next_timed].at_ns;
  return until;
}
