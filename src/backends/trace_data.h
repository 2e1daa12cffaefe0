// The data bytes in the packet trace (--trace-data): each data phase of a command in hex, on
// lines of its own under the command's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Off unless --trace-data asks for it: a trace normally counts the data, it does not hold it.
void trace_data_enable(bool on);
bool trace_data_enabled();

// A phase up to this size is shown whole; a longer one by its ends and its SHA-256.
constexpr size_t TRACE_DATA_WHOLE = 256;
constexpr size_t TRACE_DATA_ENDS = 32;

struct TraceDataPhase {
  bool in = false;
  std::vector<uint8_t> bytes;
};

// The line of one phase: "  data in 36: 56 41 ... |VA..|" for at most 256 bytes, otherwise
// "  data out 65534: first 32: ..; last 32: ..; sha256 ...".
std::string trace_data_line(const TraceDataPhase& phase);

// The data phases of the command under way, as the host moved them. Collects nothing while
// the data is not traced.
class TraceData {
 public:
  void clear() { phases_.clear(); }
  void begin_phase(bool in);
  // A data word: its low byte is the earlier one on the wire.
  void add_word(uint16_t word);
  void add_words(const uint16_t* words, uint32_t count);
  std::vector<std::string> lines() const;

 private:
  std::vector<TraceDataPhase> phases_;
};
