// Fault names and their arguments.
#include <cstdlib>

#include "sim_drive.h"

namespace sim {

namespace {

// Turns the text form of a fault into a Fault record and produces the help lines for the faults. A
// constant table ties a name to its kind and says whether a command filter and an argument may
// follow. parse_fault splits the text, looks the name up, and lets those two flags decide what the
// words between the colons mean before the small parsers check them. Those parsers only return
// false on bad input; parse_fault words the message, quoting the usage from the same table that
// fault_help prints.
enum Arg { ARG_NONE, ARG_OPTIONAL, ARG_REQUIRED };

// filter and arg together fix the accepted forms: two words after the name need both, while a
// single word is the argument if the kind takes one and the filter otherwise. A kind that takes an
// argument also needs a case in parse_arg, whose default refuses it.
struct KindInfo {
  FaultKind kind;
  const char* name;
  bool filter;  // may be limited to one command
  Arg arg;
  const char* usage;
  const char* help;
};

// Rows are found by name, so their order only sets the order of the help lines. A new FaultKind
// cannot be given as text until it has a row here.
const KindInfo kKinds[] = {
    {F_ABSENT, "absent", false, ARG_NONE, "absent", "no drive on the bus at all"},
    {F_PACKET_ERR, "packeterr", false, ARG_NONE, "packeterr",
     "ERR right after the PACKET command, before any packet (sense 0B-4E-00)"},
    {F_DATA_ERR, "dataerr", true, ARG_NONE, "dataerr[:OP]",
     "ERR instead of the data phase (sense 04-44-00)"},
    {F_CHECK, "check", true, ARG_REQUIRED, "check:[OP:]KK-AA-QQ",
     "CHECK CONDITION at completion with this sense (any command but REQUEST SENSE)"},
    {F_NO_PHASE, "nophase", true, ARG_NONE, "nophase[:OP]",
     "after the packet the phase never comes (not busy, no DRQ)"},
    {F_BUSY, "busy", true, ARG_NONE, "busy[:OP]", "after the packet BSY never clears"},
    {F_DELAY, "delay", true, ARG_REQUIRED, "delay:[OP:]SECONDS",
     "BSY for this long after the packet before the command goes on"},
    {F_SHORT, "short", true, ARG_OPTIONAL, "short[:OP:BYTES|:BYTES]",
     "fewer data bytes than asked, in or out (default half)"},
    {F_LONG_INQ, "longinq", false, ARG_NONE, "longinq",
     "INQUIRY data of 128 bytes, whatever the allocation length"},
    {F_ODD, "odd", true, ARG_NONE, "odd[:OP]", "data-in replies one byte short: an odd byte count"},
    {F_ODD_LIMIT, "oddlimit", true, ARG_NONE, "oddlimit[:OP]",
     "takes the byte count limit 0xFFFF literally: odd blocks of 65535 bytes"},
    {F_SHORT_SENSE, "shortsense", false, ARG_OPTIONAL, "shortsense[:BYTES]",
     "sense data shorter than 14 bytes (default 8)"},
    {F_READBACK, "readback", false, ARG_REQUIRED, "readback:ADDR",
     "read-back of the received code differs at this file offset (hex)"},
    {F_FLASH_FAIL, "flashfail", true, ARG_NONE, "flashfail[:OP|:start]",
     "flash write fails, sense 04-D0-02 (at completion, or after BSY of the start command)"},
    {F_PC_REFUSE, "pcrefuse", false, ARG_OPTIONAL, "pcrefuse[:enter|:leave]",
     "program change refused with sense 05-26-00"},
    {F_PC_IGNORE, "pcignore", false, ARG_OPTIONAL, "pcignore[:enter|:leave]",
     "program change completes but the drive does not switch"},
    {F_REFUSE, "refuse", true, ARG_NONE, "refuse[:OP|:start]",
     "the loader refuses the image: sense 04-44-50 instead of writing the flash"},
    {F_ATTENTION, "attention", false, ARG_NONE, "attention",
     "UNIT ATTENTION 06-29-00 on the first command after power-on and each restart"},
    {F_BLOCK, "block", true, ARG_REQUIRED, "block:[OP:]BYTES",
     "data blocks of at most this many bytes, below the host's byte count limit"},
    {F_LONG, "long", true, ARG_REQUIRED, "long:[OP:]BYTES",
     "this many data bytes more than the command asks for, in or out"},
    {F_STATUS_DRQ, "statusdrq", true, ARG_REQUIRED, "statusdrq:[OP:]READS",
     "the status phase (reason 3) shows DRQ still set to this many status reads"},
    {F_SELECT_BUSY, "busypolls", false, ARG_REQUIRED, "busypolls:READS",
     "BSY to this many status reads after each selection of the drive"},
    {F_PACKET_BUSY, "packetbusy", false, ARG_OPTIONAL, "packetbusy[:SECONDS]",
     "BSY after the PACKET command before the packet is asked for (default: for good)"},
    {F_NO_DRQ, "nodrq", false, ARG_NONE, "nodrq",
     "after the PACKET command BSY clears without DRQ or ERR: the packet is never asked for"},
    {F_DEVICE_REG, "devreg", false, ARG_REQUIRED, "devreg:HH",
     "the device register reads this value, whatever was written to it"},
    {F_SENSE_FLAGS, "senseflags", false, ARG_OPTIONAL, "senseflags[:HH]",
     "sense byte 2 carries these flag bits above the key (default 80h, FILEMARK)"},
    {F_EMPTY_BLOCK, "emptyblock", true, ARG_NONE, "emptyblock[:OP]",
     "a data phase whose byte count is 0; reading the status ends it"},
    {F_PC_ERROR, "pcerror", false, ARG_OPTIONAL, "pcerror[:enter|:leave]",
     "program change ends with sense 05-26-00, but the drive switches all the same"},
    {F_NO_SERIAL, "noserial", false, ARG_NONE, "noserial",
     "no serial number: blank in IDENTIFY PACKET DEVICE, no unit serial number page (80h)"},
    {F_IO_FLIP, "ioflip", true, ARG_NONE, "ioflip[:OP]",
     "data blocks whose interrupt reason names the other direction (IO bit turned)"},
};

// The match is exact and case-sensitive. The result points into the constant table, so callers
// neither own nor free it; an unknown name gives nullptr.
const KindInfo* find_kind(const std::string& name) {
  for (const KindInfo& k : kKinds)
    if (name == k.name) return &k;
  return nullptr;
}

bool parse_hex(const std::string& s, uint32_t max, uint32_t* out) {
  std::string t = s;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  // Eight digits are the most that fit 32 bits, so the cast below loses nothing whatever the width
  // of unsigned long.
  if (t.empty() || t.size() > 8) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(t.c_str(), &end, 16);
  // A stop before the end of the string means a character that is not a hex digit: "1G" stops at
  // the G and is refused.
  if (*end != '\0' || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_decimal(const std::string& s, uint32_t max, uint32_t* out) {
  // Nine digits stay below 2^32, so the value can neither overflow strtoul nor be cut by the cast.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The words map to values above FFh, so they cannot collide with an operation code.
bool parse_filter(const std::string& s, int* out) {
  if (s == "start") return *out = FILTER_START, true;
  if (s == "erase") return *out = FILTER_ERASE, true;
  uint32_t op = 0;
  // Exactly two digits are required: "12" gives 12h, while "5" and "0x12" are refused.
  if (s.size() != 2 || !parse_hex(s, 0xFF, &op)) return false;
  *out = static_cast<int>(op);
  return true;
}

// Fixed form KK-AA-QQ in hex: "05-24-00" gives key 5, ASC 24h, ASCQ 0. The key may not exceed 0Fh
// because it has only four bits in the sense data. The fault is changed only after all three
// fields have parsed.
bool parse_sense(const std::string& s, Fault* f) {
  uint32_t k = 0, a = 0, q = 0;
  if (s.size() != 8 || s[2] != '-' || s[5] != '-') return false;
  if (!parse_hex(s.substr(0, 2), 0x0F, &k) || !parse_hex(s.substr(3, 2), 0xFF, &a) ||
      !parse_hex(s.substr(6, 2), 0xFF, &q))
    return false;
  f->key = static_cast<uint8_t>(k), f->asc = static_cast<uint8_t>(a),
  f->ascq = static_cast<uint8_t>(q);
  return true;
}

// Seconds with up to three decimals, as milliseconds.
bool parse_seconds(const std::string& s, uint32_t* ms) {
  // Without a dot the whole string is the seconds part, as substr takes npos to mean the rest.
  size_t dot = s.find('.');
  std::string whole = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  uint32_t w = 0, f = 0;
  if (!parse_decimal(whole, 100000, &w)) return false;
  if (dot != std::string::npos) {
    // The digits are scaled by their place, not read as a count of milliseconds: "1.5" has f = 5,
    // padded twice to 500, giving 1500 ms, and "1.05" gives 1050 ms. A dot with no digits after it
    // is refused.
    if (frac.empty() || frac.size() > 3 || !parse_decimal(frac, 999, &f)) return false;
    while (frac.size() < 3) frac += '0', f *= 10;
  }
  *ms = w * 1000 + f;
  return true;
}

// Checks the argument by kind and stores it in the one number field, whose unit and base therefore
// depend on the kind: BYTES is decimal, the read-back address hex, SECONDS becomes milliseconds.
// Only F_CHECK fills the sense fields instead.
bool parse_arg(FaultKind kind, const std::string& s, Fault* f) {
  switch (kind) {
    case F_CHECK:
      return parse_sense(s, f);
    case F_DELAY:
      return parse_seconds(s, &f->number);
    case F_SHORT:
    case F_SHORT_SENSE:
      return parse_decimal(s, 0xFFFFFF, &f->number);
    case F_LONG:
      return parse_decimal(s, 0xFFFFFF, &f->number) && f->number > 0;
    case F_BLOCK:
      return parse_decimal(s, 0xFFFF, &f->number) && f->number > 0;
    case F_STATUS_DRQ:
    case F_SELECT_BUSY:
      return parse_decimal(s, 999999999, &f->number) && f->number > 0;
    case F_PACKET_BUSY:
      // Zero is refused here because a number left at 0 is what the form without an argument
      // yields, and that form stands for BSY for good.
      return parse_seconds(s, &f->number) && f->number > 0;
    case F_DEVICE_REG:
      return s.size() == 2 && parse_hex(s, 0xFF, &f->number);
    case F_SENSE_FLAGS:
      // Only the upper four bits may be set, since the lower four of sense byte 2 hold the key:
      // "80" passes, "88" and "00" do not.
      return s.size() == 2 && parse_hex(s, 0xF0, &f->number) && f->number && !(f->number & 0x0F);
    case F_READBACK:
      return parse_hex(s, 0xFFFFFF, &f->number) && f->number >= 32;
    case F_PC_REFUSE:
    case F_PC_IGNORE:
    case F_PC_ERROR:
      // The directions are bits, 1 for entering the loader and 2 for leaving it, so 3 covers both.
      if (s == "enter") return f->number = 1, true;
      if (s == "leave") return f->number = 2, true;
      return false;
    default:
      return false;
  }
}

}  // namespace

// Fills a local Fault and copies it to out only at the end, so a refused text leaves out
// untouched. error is written only on failure.
bool parse_fault(const std::string& text, Fault* out, std::string* error) {
  Fault f{};
  f.text = text;
  std::string base = text;
  // The counts come off first, so the colon split below sees only name, filter and argument.
  // "dataerr:12/1" leaves "dataerr:12" and a skip of 1, with times at 0 for no limit.
  size_t slash = base.find('/');
  if (slash != std::string::npos) {
    std::string counts = base.substr(slash + 1);
    base = base.substr(0, slash);
    size_t slash2 = counts.find('/');
    std::string skip = counts.substr(0, slash2);
    std::string times = slash2 == std::string::npos ? "" : counts.substr(slash2 + 1);
    // An explicit times of 0 is refused because 0 is the stored value for no limit; leaving the
    // second count out asks for that.
    if (!parse_decimal(skip, 1000000, &f.skip) ||
        (slash2 != std::string::npos && (!parse_decimal(times, 1000000, &f.times) || !f.times))) {
      *error = "bad count in fault '" + text + "' (NAME/SKIP or NAME/SKIP/TIMES)";
      return false;
    }
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = base.find(':', start);
    // For the last word colon is npos and the length is huge, which substr cuts at the end of the
    // string. At least one word is always stored, so parts[0] exists even for empty text.
    parts.push_back(base.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const KindInfo* k = find_kind(parts[0]);
  if (!k) {
    *error = "unknown fault '" + parts[0] + "' (see --sim-list)";
    return false;
  }
  f.kind = k->kind;
  // Defaults go in before the argument is parsed, so that "enter" or "leave" can replace the 3
  // that means both directions.
  if (k->kind == F_PC_REFUSE || k->kind == F_PC_IGNORE || k->kind == F_PC_ERROR) f.number = 3;
  if (k->kind == F_SENSE_FLAGS) f.number = 0x80;
  std::string filter, arg;
  bool ok = true;
  if (parts.size() > 3) {
    ok = false;
  } else if (parts.size() == 3) {
    ok = k->filter && k->arg != ARG_NONE;
    filter = parts[1], arg = parts[2];
  } else if (parts.size() == 2) {
    // The argument wins over the filter when a kind takes both: "delay:12" is 12 seconds for any
    // command, and "delay:12:3" is needed for 3 seconds on operation 12h.
    if (k->arg != ARG_NONE)
      arg = parts[1];
    else if (k->filter)
      filter = parts[1];
    else
      ok = false;
  } else {
    ok = k->arg != ARG_REQUIRED;
  }
  // With no filter word, f.filter keeps FILTER_ANY.
  if (ok && !filter.empty()) ok = parse_filter(filter, &f.filter);
  if (ok && !arg.empty()) ok = parse_arg(k->kind, arg, &f);
  if (!ok) {
    *error = "bad fault '" + text + "': use " + k->usage;
    return false;
  }
  *out = f;
  return true;
}

std::vector<std::string> fault_help() {
  std::vector<std::string> lines;
  for (const KindInfo& k : kKinds) {
    std::string usage = k.usage;
    // Pads the usage to 26 columns so that the help texts line up; a longer usage would be kept
    // whole, not cut.
    usage.resize(usage.size() < 26 ? 26 : usage.size(), ' ');
    lines.push_back(usage + " " + k.help);
  }
  lines.push_back(
      "(OP: two hex digits of an operation code, start or erase; any fault takes /SKIP or "
      "/SKIP/TIMES: let SKIP matches pass, then fire TIMES times)");
  return lines;
}

}  // namespace sim
