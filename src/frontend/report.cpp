// The run record writer: JSON lines through nlohmann-json, the firmware hash through
// libcrypto.
#include "frontend/report.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#ifndef FWDL_VERSION
#define FWDL_VERSION "unknown"
#endif

namespace {

// The one record of the process. A negative fd means that none is open; the transport, run id and
// command line do not depend on the file and outlast report_close.
struct ReportState {
  int fd = -1;
  // Only a regular file can be synced or cut back; a device or a FIFO takes the line as it is.
  bool regular = false;
  // Stays "unknown" until report_set_transport is called, which frontend_start does only when the
  // options chose a backend.
  std::string transport_kind = "unknown";
  std::string transport_detail;
  std::string run_id;
  std::string command_line;
};

// Built at the first call, so its use does not depend on the order in which static objects are
// initialised.
ReportState& state() {
  static ReportState s;
  return s;
}

// A strict check: stray or missing continuation bytes, overlong forms, surrogates and codes above
// 0x10FFFF all fail. An empty text is valid.
bool valid_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes that the lead byte announces, or -1 for a byte that cannot
    // lead: 0xC3 >> 5 is 6, so one follows.
    int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // 0xC0 and 0xC1 could only begin overlong forms. The last test catches a sequence cut off by
    // the end of the text, so the loop below stays within it.
    if (more < 0 || (more == 1 && c < 0xC2) || i + more >= text.size()) return false;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three followers.
    // E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
    uint32_t code = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  char text[32] = "";
  if (gmtime_r(&now, &utc)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// An empty string stands for a value that is not known and becomes null, so the key is present in
// either case.
nlohmann::ordered_json text_or_null(const std::string& text) {
  if (text.empty()) return nullptr;
  return report_text(text);
}

// One write per line: with O_APPEND a line is never interleaved with another writer's, and a
// kill between two lines leaves whole lines only.
bool write_line(const std::string& bytes, std::string* error) {
  ReportState& s = state();
  // The end of the file before the write, to which a partial line is cut back. It is -1 where
  // cutting back is impossible.
  const off_t start = s.regular ? ::lseek(s.fd, 0, SEEK_END) : -1;
  size_t done = 0;
  int failure = 0;
  // A short write is continued from where it stopped.
  while (done < bytes.size()) {
    ssize_t n = ::write(s.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      failure = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Success for a regular file means that the line has been synced, not merely handed to the
  // kernel.
  if (failure == 0 && s.regular && ::fsync(s.fd) != 0) failure = errno;
  // When only the sync failed, done equals the full size: the line stays in the file although
  // false is returned.
  if (failure != 0) {
    // Half a line would spoil the line after it for every reader.
    if (done > 0 && done < bytes.size() && start >= 0) (void)::ftruncate(s.fd, start);
    if (error) *error = std::strerror(failure);
    return false;
  }
  return true;
}

// Negative stands for "not known"; 0 is a real value and is written as a number.
nlohmann::ordered_json number_or_null(int64_t value) {
  if (value < 0) return nullptr;
  return value;
}

// The fields both lines carry, in their order.
nlohmann::ordered_json common_fields(const char* kind, const PassReport& report) {
  ReportState& s = state();
  // ordered_json keeps the order of insertion, so the order of these statements is the order of
  // the keys in the file.
  nlohmann::ordered_json line;
  line["record"] = kind;
  line["time"] = utc_now();
  line["version"] = FWDL_VERSION;
  line["run_id"] = text_or_null(s.run_id);
  line["transport"] = {{"kind", report_text(s.transport_kind)},
                       {"detail", text_or_null(s.transport_detail)}};
  line["interface"] = report_text(report.interface);
  line["pass"] = report.pass;
  line["started"] = text_or_null(report.started);
  line["drive_before"] = text_or_null(report.identity_before);
  line["drive_serial"] = text_or_null(report.serial);
  return line;
}

nlohmann::ordered_json firmware_fields(const PassReport& report) {
  nlohmann::ordered_json firmware;
  firmware["name"] = report_text(report.firmware_path);
  firmware["size"] = number_or_null(report.firmware_size);
  firmware["sha256"] = text_or_null(report.firmware_sha256);
  firmware["header_row"] = number_or_null(report.header_row);
  firmware["header"] = text_or_null(report.header);
  if (report.hex_id >= 0) {
    char hex[8];
    // The mask limits the number to four digits, so at most "0x", four digits and the terminator
    // go into the 8 bytes. An id of 7 gives "0x07".
    std::snprintf(hex, sizeof hex, "0x%02X", report.hex_id & 0xFFFF);
    firmware["hex_id"] = hex;
  } else {
    firmware["hex_id"] = nullptr;
  }
  firmware["checksum"] = text_or_null(report.checksum);
  return firmware;
}

// An indent of -1 puts the whole object on one line, with line breaks inside strings escaped. With
// the replace handler, invalid UTF-8 becomes a replacement character instead of an exception.
std::string dump(const nlohmann::ordered_json& line) {
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Without an open record this succeeds and writes nothing.
bool write_report_line(const std::string& line, std::string* error) {
  if (state().fd < 0) return true;
  return write_line(line + "\n", error);
}

bool write_begin(const PassReport& report, std::string* error) {
  return write_report_line(report_begin_line(report), error);
}

bool write_end(const PassReport& report, std::string* error) {
  return write_report_line(report_line(report), error);
}

// Needs static lifetime, as report_open hands out its address.
const ReportWriter kWriter = {write_begin, write_end};

}  // namespace

// Text that is not valid UTF-8 is taken byte by byte as Latin-1, so that no byte is lost: 0xE9
// becomes C3 A9. One bad byte converts the whole string, including any valid sequences in it.
std::string report_text(const std::string& bytes) {
  if (valid_utf8(bytes)) return bytes;
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Closes the previous record first, so after a failed open no record is active. Lines already in
// the file are kept and new ones go after them.
bool report_open(const std::string& path, std::string* error) {
  report_close();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = "cannot open the run record \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  state().fd = fd;
  // If fstat fails, the file is treated as not regular and is neither synced nor cut back.
  state().regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  report_attach_writer(&kWriter);
  return true;
}

bool report_active() { return state().fd >= 0; }

void report_set_transport(const std::string& kind, const std::string& detail) {
  state().transport_kind = kind;
  state().transport_detail = detail;
}

// Holds what is known before the pass runs. It shares run_id and pass with the end line, which
// lets a reader pair the two.
std::string report_begin_line(const PassReport& report) {
  nlohmann::ordered_json line = common_fields("begin", report);
  line["firmware"] = firmware_fields(report);
  line["options"] = report_text(report.options);
  line["command_line"] = text_or_null(state().command_line);
  return dump(line);
}

std::string report_line(const PassReport& report) {
  nlohmann::ordered_json line = common_fields("end", report);
  line["drive_after"] = text_or_null(report.identity_after);
  line["firmware"] = firmware_fields(report);
  line["options"] = report_text(report.options);
  line["write_count"] = number_or_null(report.write_count);
  line["check"] = report.check;
  line["result"] = report_text(report.result);
  // Milliseconds become seconds with a fraction: 83250 gives 83.25. A negative duration means none
  // was measured.
  if (report.duration_ms >= 0)
    line["duration_s"] = static_cast<double>(report.duration_ms) / 1000.0;
  else
    line["duration_s"] = nullptr;
  line["failed_step"] = text_or_null(report.failed_step);
  line["reason"] = text_or_null(report.reason);
  line["drive_state"] = text_or_null(report.drive_state);
  line["advice"] = text_or_null(report.advice);
  // Without this flag the three sense bytes have no meaning, so null is written rather than
  // "00-00-00".
  if (report.sense_read) {
    char sense[16];
    std::snprintf(sense, sizeof sense, "%02X-%02X-%02X", report.sense_key, report.sense_asc,
                  report.sense_ascq);
    line["sense"] = sense;
  } else {
    line["sense"] = nullptr;
  }
  line["command_line"] = text_or_null(state().command_line);
  return dump(line);
}

void report_set_run(const std::string& run_id, const std::string& command_line) {
  state().run_id = run_id;
  state().command_line = command_line;
}

// Sixteen hex digits from eight random bytes, or from the time and process id if those cannot be
// read.
std::string report_run_id() {
  unsigned char bytes[8] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // A short read counts as a failure, and the fallback then overwrites all eight bytes.
  bool random = fd >= 0 && ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  if (fd >= 0) ::close(fd);
  if (!random) {
    // Time and process: enough to tell the runs of one machine apart.
    uint64_t mix =
        static_cast<uint64_t>(std::time(nullptr)) << 20 ^ static_cast<uint64_t>(::getpid());
    // Takes the lowest byte first, so the id begins with the process id's low bits; the time
    // starts at bit 20.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(mix), mix >>= 8;
  }
  char text[17];
  // Each call writes two digits and a terminator, which the next call overwrites; the last
  // terminator fills the 17th byte.
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// frontend_start calls this before it takes its options out of argv, so the line holds them too.
std::string report_command_line(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    const std::string word = argv[i];
    if (i > 0) line += ' ';
    // An empty word is not plain: it has to appear as '' or it would vanish from the line.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./:=,+@%-") == std::string::npos;
    if (plain) {
      line += word;
      continue;
    }
    // Quoted as a shell would take it back.
    line += '\'';
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: don't becomes 'don'\''t'.
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

// Detaches the writer before the descriptor goes away. It may be called with no record open, as
// report_open does.
void report_close() {
  report_attach_writer(nullptr);
  ReportState& s = state();
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.regular = false;
}
