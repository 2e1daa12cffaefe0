// The front end's options: the table, the value handlers and the parsing.
#include "frontend/options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/text.h"

namespace {

// The settings the handlers fill.
FrontendSettings* g_into = nullptr;

// ---- Option handlers: take the value, false with a message ----

bool take_help(const char*, std::string*) { return g_into->help = true; }
// The assignment is also the return value, so a flag handler sets its setting and reports success
// in one expression. Its value argument is unused.
bool take_version(const char*, std::string*) { return g_into->version = true; }
bool take_sim_list(const char*, std::string*) { return g_into->sim_list = true; }

// Parses the script at once, so a malformed one ends the option parsing with the parser's own
// message. The text is kept as well, because frontend_start sets the script again once the
// keyboard source has been chosen.
bool take_keys(const char* value, std::string* error) {
  std::string check;
  if (!keys_set_script(value, &check)) {
    *error = check;
    return false;
  }
  g_into->keys_given = true;
  g_into->keys = value;
  return true;
}

bool take_time_limit(const char* value, std::string* error) {
  char* end = nullptr;
  double seconds = std::strtod(value, &end);
  // No digits leave end at value, and trailing text such as the "x" of "12x" leaves it short of
  // the terminator. The negated test also refuses NaN, for which each comparison is false, and the
  // upper bound refuses infinity.
  if (end == value || *end != '\0' || !(seconds >= 0) || seconds > 1e9) {
    *error = "the time limit must be a number of seconds, 0 or more";
    return false;
  }
  g_into->time_limit_given = true;
  g_into->time_limit = seconds;
  return true;
}

// Each field takes one or two digits, so "7:05:09" is accepted and gives 7 * 3600 + 5 * 60 + 9 =
// 25509.
bool take_clock(const char* value, std::string* error) {
  int field[3] = {0, 0, 0};
  const char* p = value;
  for (int i = 0; i < 3; ++i) {
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 2) field[i] = field[i] * 10 + (*p++ - '0'), ++digits;
    // A third digit is left unread and fails here: "123:00:00" stops at the "3", where a colon is
    // due. After the last field only the end of the string will do.
    bool separator_ok = i < 2 ? *p == ':' : *p == '\0';
    if (digits == 0 || !separator_ok) {
      *error = "the clock must be given as HH:MM:SS";
      return false;
    }
    // Steps over the colon; after the seconds p must stay on the terminator.
    if (i < 2) ++p;
  }
  if (field[0] > 23 || field[1] > 59 || field[2] > 59) {
    *error = "the clock must be a time of day from 00:00:00 to 23:59:59";
    return false;
  }
  // The result lies between 0 and 86399. Midnight is 0 and still counts as given, since the
  // default is -1 and frontend_start tests for 0 or more.
  g_into->start_time_of_day = field[0] * 3600 + field[1] * 60 + field[2];
  return true;
}

// The parser refuses an empty value before it calls a handler, so an empty path in the settings
// can stand for "not given". A repeated option overwrites the earlier value.
bool take_screen_dump(const char* value, std::string*) {
  g_into->screen_dump = value;
  return true;
}

bool take_report(const char* value, std::string*) {
  g_into->report = value;
  return true;
}

bool take_trace(const char* value, std::string*) {
  g_into->trace = value;
  return true;
}

bool take_trace_data(const char*, std::string*) { return g_into->trace_data = true; }

bool take_record(const char* value, std::string*) {
  g_into->record = value;
  return true;
}

bool take_sim_report(const char* value, std::string*) {
  g_into->sim_report = value;
  return true;
}

// Sets its own flag, as --sim does. With both given, backend_choice tests sim_given first and the
// simulated drive is taken.
bool take_sg(const char* value, std::string*) {
  g_into->sg_given = true;
  g_into->sg = value;
  return true;
}

bool take_allow_claimed(const char*, std::string*) { return g_into->allow_claimed = true; }
bool take_check(const char*, std::string*) { return g_into->check = true; }

bool take_scan(const char*, std::string*) { return g_into->scan = true; }
bool take_json(const char*, std::string*) { return g_into->json = true; }

bool take_sim(const char* value, std::string*) {
  g_into->sim_given = true;
  g_into->sim = value;
  return true;
}

// One row drives the parsing, the single-dash check and the help text. A row with a value_name has
// its handler called with a non-empty value, a row without one with "".
struct OptionRow {
  const char* name;        // without the leading "--"
  const char* value_name;  // nullptr: the option takes no value
  const char* help;
  bool (*take)(const char* value, std::string* error);
};

// The order here is the order of the printed help. Names are matched whole, so "sim" does not
// catch "sim-list".
const OptionRow kOptions[] = {
    {"help", nullptr, "the usage text and these options", take_help},
    {"version", nullptr, "the program's version and the step screen's", take_version},
    {"sim", "MODEL[,KEY=VALUE...]", "run against the simulated drive", take_sim},
    {"sim-list", nullptr, "the simulated drive's models, keys and faults", take_sim_list},
    {"sim-report", "FILE", "the simulated drive's state at the end, to FILE", take_sim_report},
    {"keys", "KEYS", "scripted keys, e.g. Y,N,ESC,ENTER,COMMA,ESC@12.5", take_keys},
    {"time-limit", "SECONDS", "from this program time on every key test sees ESC", take_time_limit},
    {"clock", "HH:MM:SS", "the time of day the real-time clock starts at", take_clock},
    {"screen-dump", "FILE", "the final screen (text, colours, cursor) to FILE", take_screen_dump},
    {"sg", "DEVICE", "the drive through the kernel's SCSI pass-through", take_sg},
    {"allow-claimed-channel", nullptr, "DANGER: raw ports on a channel a driver holds",
     take_allow_claimed},
    {"report", "FILE", "append one JSON line per pass to FILE", take_report},
    {"trace", "FILE", "append one line per drive command to FILE", take_trace},
    {"trace-data", nullptr, "the trace also shows each data phase's bytes", take_trace_data},
    {"record", "FILE", "what the screen shows, as an asciicast v2 file", take_record},
    {"scan", nullptr, "list the drives (with FILE: whether it fits each)", take_scan},
    {"json", nullptr, "with --scan: one JSON line per drive", take_json},
    {"check", nullptr, "steps 1 and 2 only: does the file fit the drive? nothing is changed",
     take_check},
};

const OptionRow* find_option(const std::string& name) {
  for (const OptionRow& row : kOptions)
    if (name == row.name) return &row;
  return nullptr;
}

// The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7F can be.
bool same_ignoring_case(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A front-end option written with one dash ("-sim=LM-310") would reach the option letters
// as -S, and without --sim the drive on the raw ports: refused with the right spelling.
bool refuse_single_dash_option(const char* arg) {
  // Arguments with two dashes pass, because those still present here came after a lone "--" and
  // are meant literally.
  if (arg[0] != '-' || arg[1] == '-') return false;
  const std::string body = arg + 1;
  // Without "=" find returns npos and the name is the whole body. For "-SIM=LM-310" the name is
  // "SIM" and the rest "=LM-310", so the message suggests "--sim=LM-310".
  const std::string name = body.substr(0, body.find('='));
  for (const OptionRow& row : kOptions) {
    // No name in the table is a single letter, so plain option letters such as -D or -S do not
    // match.
    if (!same_ignoring_case(name, row.name)) continue;
    const std::string written = std::string("--") + row.name + body.substr(name.size());
    std::fprintf(stderr,
                 "atapi-fwdl: \"%s\" is not an option letter; the front-end option is written "
                 "%s\n",
                 printable_text(arg).c_str(), printable_text(written).c_str());
    return true;
  }
  return false;
}

}  // namespace

// Compacts argv in place: kept never passes i, so no unread argument is overwritten and the others
// keep their order. After a return of 1 the array may be partly shifted while *argc still has the
// old count, so the caller has to end the run.
int take_frontend_options(int* argc, char*** argv, FrontendSettings* settings) {
  *settings = FrontendSettings{};
  // Must come before the first handler call, since the handlers write through this pointer.
  g_into = settings;
  char** args = *argv;
  int kept = 1;
  int i = 1;
  for (; i < *argc; ++i) {
    const char* arg = args[i];
    // The marker itself is skipped, and the loop after this one copies what follows without
    // looking at it.
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    if (std::strncmp(arg, "--", 2) != 0) {
      args[kept++] = args[i];
      continue;
    }
    std::string body = arg + 2;
    // Only the first "=" separates, so a value may contain more of them, as in
    // --sim=MODEL,KEY=VALUE.
    size_t equals = body.find('=');
    std::string name = body.substr(0, equals);
    const OptionRow* row = find_option(name);
    if (row == nullptr) {
      std::fprintf(stderr, "atapi-fwdl: unknown option \"%s\" (see --help)\n",
                   printable_text(arg).c_str());
      return 1;
    }
    std::string error;
    if (row->value_name != nullptr) {
      // Refuses both "--keys" and "--keys=".
      if (equals == std::string::npos || equals + 1 == body.size()) {
        std::fprintf(stderr, "atapi-fwdl: option --%s needs a value: --%s=%s\n", row->name,
                     row->name, row->value_name);
        return 1;
      }
    } else if (equals != std::string::npos) {
      std::fprintf(stderr, "atapi-fwdl: option --%s takes no value\n", row->name);
      return 1;
    }
    // Points into the argument itself: for "--keys=Y" equals is 4, and arg + 7 is "Y".
    const char* value = equals == std::string::npos ? "" : arg + 2 + equals + 1;
    if (!row->take(value, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --%s: %s\n", row->name, printable_text(error).c_str());
      return 1;
    }
  }
  for (; i < *argc; ++i) args[kept++] = args[i];
  // Keeps argv null-terminated at its new length. kept is at most the old count, whose slot held
  // the terminator already, so the write stays inside the array.
  args[kept] = nullptr;
  *argc = kept;
  // Before any backend starts, so that no drive sees a command of a mistyped run.
  for (int k = 1; k < kept; ++k)
    if (refuse_single_dash_option(args[k])) return 1;

  // The same value as FRONTEND_CONTINUE; frontend_start ends the run on a result of 0 or more.
  return -1;
}

void print_frontend_options() {
  // This text is itself the format string, so a literal percent sign added to it has to be
  // doubled.
  std::printf(
      "Option letters (after the file; \"-\" or \"/\", either case):\n"
      "  -B         send and check the ROM code in 32 KB pieces (always over 288 KB)\n"
      "  -C, -C<n>  refuse a drive whose flash write count reached n (10); report it\n"
      "  -D         detail display: header dump, checksums, read-back, key waits\n"
      "  -E         emergency mode: skip the drive identification\n"
      "  -I<path>   the identity the drive must report after the update (a file\n"
      "             with one line \"IDENTITY\"); a drive with it needs no update\n"
      "  -L         ask for another drive after each pass\n"
      "  -N         skip the image checksum check\n"
      "  -P<x>      SOFT ID setting to put into the image: + CSEL+, - CSEL-,\n"
      "             0 CSEL+, M master only, S slave only\n"
      "  -S         do not ask for confirmation\n"
      "  -T, -T<n>  test writing mode: repeat the pass n times (65535), stop at NG\n"
      "  -W<n>      write method; 1 writes the flash in a separate step\n");
  // The 30 columns taken off are the 29 of the padded option name and the space after it. A longer
  // name would not be cut but would push its help text to the right.
  constexpr size_t kHelpWidth = 80 - 30;
  std::printf("\nFront-end options (before a lone \"--\"):\n");
  for (const OptionRow& row : kOptions) {
    std::string left = std::string("  --") + row.name;
    if (row.value_name) left += std::string("=") + row.value_name;
    // The help column wraps so that every line fits an 80-column terminal.
    const std::string help = row.help;
    size_t at = 0;
    do {
      // Each turn prints at most 50 characters. The search may find a space just behind the 50th,
      // so a word that exactly fills the line stays on it. If the only space found is not past at,
      // the text is cut at 50 characters, which keeps the loop moving forward.
      size_t end = help.size();
      if (end - at > kHelpWidth) {
        end = help.rfind(' ', at + kHelpWidth);
        if (end == std::string::npos || end <= at) end = at + kHelpWidth;
      }
      std::printf("%-29s %s\n", left.c_str(), help.substr(at, end - at).c_str());
      // Continuation lines print an empty name, padded to 29 blanks, which keeps the help column
      // aligned.
      left.clear();
      // Drops the space at the break, so that the next line does not begin with it.
      at = end < help.size() && help[end] == ' ' ? end + 1 : end;
    } while (at < help.size());
  }
  std::printf(
      "\nWithout --sim or --sg the drive is reached through the channel's I/O ports (root\n"
      "or CAP_SYS_RAWIO). A channel that a kernel driver holds is refused: with\n"
      "--allow-claimed-channel the driver and the tool drive the same task file at\n"
      "once, and a disk on that channel can be corrupted. Free the channel instead\n"
      "(see fwdl(1)).\n");
  std::fflush(stdout);
}
