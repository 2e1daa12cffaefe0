// The data phases of the packet trace in hex.
#include "backends/trace_data.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

// Collects the bytes of a command's data phases and renders each phase as one line of text. This
// flag is shared by all TraceData objects and gates collecting only: lines() still renders phases
// stored before it was switched off.
bool g_enabled = false;

// The space goes before each byte but the first: 0x0A, 0xFF gives "0A FF".
void append_hex(std::string* out, const uint8_t* bytes, size_t length) {
  char hex[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", bytes[i]);
    *out += hex;
  }
}

}  // namespace

void trace_data_enable(bool on) { g_enabled = on; }
bool trace_data_enabled() { return g_enabled; }

std::string trace_data_line(const TraceDataPhase& phase) {
  const std::vector<uint8_t>& bytes = phase.bytes;
  std::string line =
      std::string("  data ") + (phase.in ? "in " : "out ") + std::to_string(bytes.size()) + ":";
  if (bytes.size() <= TRACE_DATA_WHOLE) {
    if (bytes.empty()) return line;
    line += ' ';
    append_hex(&line, bytes.data(), bytes.size());
    // The text beside the hex, as hexdump -C shows it; a drive's byte never reaches a
    // terminal that shows the trace as a control.
    line += "  |";
    for (uint8_t b : bytes) line += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
    line += '|';
    return line;
  }
  // More than 256 bytes are certain from here on, so the two ends of 32 exist and cannot overlap.
  line += " first 32: ";
  append_hex(&line, bytes.data(), TRACE_DATA_ENDS);
  line += "; last 32: ";
  // With 300 bytes the tail starts at offset 268.
  append_hex(&line, bytes.data() + bytes.size() - TRACE_DATA_ENDS, TRACE_DATA_ENDS);
  // 64 hex digits and the terminating zero.
  char digest[65];
  platform_sha256_hex(bytes.data(), bytes.size(), digest);
  line += std::string("; sha256 ") + digest;
  return line;
}

void TraceData::begin_phase(bool in) {
  if (g_enabled) phases_.push_back(TraceDataPhase{in, {}});
}

void TraceData::add_word(uint16_t word) {
  // Without an open phase the word is dropped: back() on an empty vector is undefined.
  if (!g_enabled || phases_.empty()) return;
  // 0x4156 is stored as 56 41.
  phases_.back().bytes.push_back(static_cast<uint8_t>(word & 0xFF));
  phases_.back().bytes.push_back(static_cast<uint8_t>(word >> 8));
}

void TraceData::add_words(const uint16_t* words, uint32_t count) {
  if (!g_enabled || phases_.empty()) return;
  for (uint32_t i = 0; i < count; ++i) add_word(words[i]);
}

std::vector<std::string> TraceData::lines() const {
  std::vector<std::string> lines;
  for (const TraceDataPhase& phase : phases_) lines.push_back(trace_data_line(phase));
  return lines;
}
