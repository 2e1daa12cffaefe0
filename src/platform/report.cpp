// The run record writer: JSON lines through nlohmann-json, the firmware hash through
// libcrypto.
#include "platform/report.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/platform.h"

#ifndef FWDL_VERSION
// Used only when the build does not define FWDL_VERSION.
#define FWDL_VERSION "unknown"
#endif

namespace {

struct ReportState {
  // Negative means no record is open; report_active and report_write_pass go by this alone.
  int fd = -1;
  std::string path;
  // The transport fields are not touched by opening or closing, so they may be set before or after
  // report_open.
  std::string transport_kind = "unknown";
  std::string transport_detail;
  // Limits the exit note to one for each opened record, however many lines fail.
  bool write_failed = false;
  // The firmware file stays the same for the whole run: hash it once.
  std::map<std::string, std::pair<std::string, uint64_t>> hashes;
};

ReportState& state() {
  static ReportState s;
  return s;
}

// Strict check of the whole string: one bad sequence makes it false, and report_text then converts
// every byte above 0x7F.
bool valid_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the number of continuation bytes: 0xE2 >> 4 is 0xE, so two
    // follow. A stray continuation byte such as 0x80 matches no pattern and gives -1.
    int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // 0xC0 and 0xC1 could only encode values below 0x80, which need one byte. The length test
    // keeps the loop below from reading past the end of a cut-off sequence.
    if (more < 0 || (more == 1 && c < 0xC2) || i + more >= text.size()) return false;
    // Keeps the lead byte's payload bits: with two bytes to follow the mask is 0x0F, so 0xE2 gives
    // 2.
    uint32_t code = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Six bits from each continuation byte: E2 82 AC goes from 2 to 0x82 to 0x20AC.
      code = code << 6 | (next & 0x3F);
    }
    // Rejects values written longer than needed (E0 80 80 gives 0), values above 0x10FFFF and the
    // surrogate range, none of which is valid UTF-8.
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
  // If the conversion fails, the text stays empty.
  if (gmtime_r(&now, &utc)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// An empty string stands for "not known" in PassReport, so it becomes null and not "".
nlohmann::ordered_json text_or_null(const std::string& text) {
  if (text.empty()) return nullptr;
  return report_text(text);
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal that arrives before anything was written is no failure; a short count just
    // continues from the new offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string report_text(const std::string& bytes) {
  if (valid_utf8(bytes)) return bytes;
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Codes 0x80-0xFF take two bytes in UTF-8: 0xE9 becomes C3 A9, from 0xC0 | 3 and 0x80 |
      // 0x29.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// hex is required, while size and error may be nullptr. hex and size are set only on success, so a
// failure leaves the caller's values alone.
bool report_sha256_file(const std::string& path, std::string* hex, uint64_t* size,
                        std::string* error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (error) *error = "cannot open \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // If the context could not be created, ok is false and the read loop is skipped; EVP_MD_CTX_free
  // accepts a null pointer.
  bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  uint64_t total = 0;
  unsigned char buffer[65536];
  while (ok) {
    size_t n = std::fread(buffer, 1, sizeof buffer, file);
    if (n > 0) {
      ok = EVP_DigestUpdate(context, buffer, n) == 1;
      total += n;
    }
    // A short count means end of file or a read error, told apart by ferror below. A file of
    // exactly 65536 bytes takes a second read that returns 0.
    if (n < sizeof buffer) break;
  }
  // Has to be asked before fclose, after which the stream may not be used.
  bool read_error = std::ferror(file) != 0;
  std::fclose(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // A read error skips the final step, so the hash of a partly read file is never returned.
  ok = ok && !read_error && EVP_DigestFinal_ex(context, digest, &digest_length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) {
    if (error) *error = "cannot read \"" + path + "\"";
    return false;
  }
  static const char kDigits[] = "0123456789abcdef";
  hex->clear();
  // Two lowercase digits for each byte, high half first: 0x3F gives "3f", and a SHA-256 digest
  // gives 64 characters.
  for (unsigned int i = 0; i < digest_length; ++i) {
    *hex += kDigits[digest[i] >> 4];
    *hex += kDigits[digest[i] & 15];
  }
  if (size) *size = total;
  return true;
}

bool report_open(const std::string& path, std::string* error) {
  // The earlier record is closed first, so a failed open leaves no record active.
  report_close();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = "cannot open the run record \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  state().fd = fd;
  state().path = path;
  state().write_failed = false;
  return true;
}

bool report_active() { return state().fd >= 0; }

void report_set_transport(const std::string& kind, const std::string& detail) {
  state().transport_kind = kind;
  state().transport_detail = detail;
}

// Builds the line from the report and the stored transport. It needs no open record, but may read
// the firmware file to fill in a missing hash or size.
std::string report_line(const PassReport& report) {
  ReportState& s = state();
  std::string sha = report.firmware_sha256;
  int64_t size = report.firmware_size;
  if ((sha.empty() || size < 0) && !report.firmware_path.empty()) {
    auto known = s.hashes.find(report.firmware_path);
    if (known == s.hashes.end()) {
      std::string hex;
      uint64_t measured = 0;
      // Only a successful hash is stored. After a failure both values stay unknown, and the next
      // line tries the file again.
      if (report_sha256_file(report.firmware_path, &hex, &measured, nullptr))
        known = s.hashes.emplace(report.firmware_path, std::make_pair(hex, measured)).first;
    }
    if (known != s.hashes.end()) {
      // Each value is filled in only where the report lacks it; what the pass itself supplied
      // wins.
      if (sha.empty()) sha = known->second.first;
      if (size < 0) size = static_cast<int64_t>(known->second.second);
    }
  }

  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // fields in the line.
  nlohmann::ordered_json line;
  line["time"] = utc_now();
  line["version"] = FWDL_VERSION;
  line["transport"] = {{"kind", report_text(s.transport_kind)},
                       {"detail", text_or_null(s.transport_detail)}};
  line["interface"] = report_text(report.interface);
  line["pass"] = report.pass;
  line["drive_before"] = text_or_null(report.identity_before);
  line["drive_after"] = text_or_null(report.identity_after);
  nlohmann::ordered_json firmware;
  firmware["name"] = report_text(report.firmware_path);
  // Both branches are wrapped because a number and nullptr have no common type for the conditional
  // operator.
  firmware["size"] = size >= 0 ? nlohmann::ordered_json(size) : nlohmann::ordered_json(nullptr);
  firmware["sha256"] = text_or_null(sha);
  firmware["header_row"] = report.header_row >= 0 ? nlohmann::ordered_json(report.header_row)
                                                  : nlohmann::ordered_json(nullptr);
  firmware["header"] = text_or_null(report.header);
  if (report.hex_id >= 0) {
    char hex[8];
    // At least two digits, so 5 gives "0x05". The mask limits the text to "0xFFFF", seven bytes
    // with its terminator, which fits hex[8].
    std::snprintf(hex, sizeof hex, "0x%02X", report.hex_id & 0xFFFF);
    firmware["hex_id"] = hex;
  } else {
    firmware["hex_id"] = nullptr;
  }
  firmware["checksum"] = text_or_null(report.checksum);
  line["firmware"] = firmware;
  line["options"] = report_text(report.options);
  line["write_count"] = report.write_count >= 0 ? nlohmann::ordered_json(report.write_count)
                                                : nlohmann::ordered_json(nullptr);
  line["result"] = report_text(report.result);
  line["failed_step"] = text_or_null(report.failed_step);
  // The flag decides, not the values: 00-00-00 can be a real answer, and null means that no sense
  // was read.
  if (report.sense_read) {
    char sense[16];
    std::snprintf(sense, sizeof sense, "%02X-%02X-%02X", report.sense_key, report.sense_asc,
                  report.sense_ascq);
    line["sense"] = sense;
  } else {
    line["sense"] = nullptr;
  }
  // Indent -1 keeps the object on one line, and line breaks inside strings are escaped. Invalid
  // UTF-8 would be replaced instead of throwing.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool report_write_pass(const PassReport& report) {
  ReportState& s = state();
  // Without an open record there is nothing to write, which counts as success.
  if (s.fd < 0) return true;
  std::string text = report_line(report) + "\n";
  // One write per line: with O_APPEND a line is never interleaved with another writer's.
  bool ok = write_all(s.fd, text) && ::fsync(s.fd) == 0;
  if (!ok && !s.write_failed) {
    s.write_failed = true;
    std::string note = "atapi-fwdl: the run record \"" + s.path +
                       "\" could not be written: " + std::strerror(errno);
    platform_note_at_exit(note.c_str());
  }
  return ok;
}

// Can be called with no record open. Dropping the hashes makes the next record measure its
// firmware files anew.
void report_close() {
  ReportState& s = state();
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.path.clear();
  s.hashes.clear();
}
