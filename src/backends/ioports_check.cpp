// Reading /proc/ioports: each line is "<indent>SSSS-EEEE : name", two spaces per level of
// nesting. PCI functions and bus windows own resources without driving them; a driver's
// request_region shows as an entry of its own, usually a child of its PCI function.
#include "backends/ioports_check.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace {

// Finds out from the text of /proc/ioports whether a driver holds an IDE channel's ports, and
// words the refusal. Each line is parsed into an Entry, and a stack of enclosing entries follows
// the nesting. The deepest overlapping entry that is not a mere container becomes the claim, which
// ioports_claim_message then turns into advice. The claim is filled in only when the search
// returns true.
struct Entry {
  int depth;
  unsigned long start;
  unsigned long end;
  std::string name;
  std::string range;
};

bool parse_line(const std::string& line, Entry* entry) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  entry->depth = static_cast<int>(i / 2);
  size_t range_start = i;
  auto hex_digits = [&](unsigned long* value) {
    size_t first = i;
    *value = 0;
    // Eight digits at most keep the value within 32 bits; a ninth is left unread and fails the
    // separator test that follows.
    while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) && i - first < 8) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
      *value = *value * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++i;
    }
    return i > first;
  };
  if (!hex_digits(&entry->start)) return false;
  if (i >= line.size() || line[i] != '-') return false;
  ++i;
  if (!hex_digits(&entry->end)) return false;
  entry->range = line.substr(range_start, i - range_start);
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != ':') return false;
  ++i;
  while (i < line.size() && line[i] == ' ') ++i;
  size_t name_end = line.size();
  while (name_end > i && (line[name_end - 1] == ' ' || line[name_end - 1] == '\r')) --name_end;
  entry->name = line.substr(i, name_end - i);
  // A reversed range is refused like a malformed line.
  return entry->start <= entry->end;
}

// "0000:00:01.1": a PCI function, which owns the resource but drives nothing by itself.
bool is_pci_function(const std::string& name) {
  const char* pattern = "hhhh:hh:hh.h";
  // The length is settled first, so the loop can index all twelve characters.
  if (name.size() != 12) return false;
  for (size_t k = 0; k < 12; ++k) {
    char p = pattern[k];
    unsigned char c = static_cast<unsigned char>(name[k]);
    if (p == 'h' ? !std::isxdigit(c) : name[k] != p) return false;
  }
  return true;
}

// Entries named here are skipped as claimants but still serve as parents.
bool is_container(const std::string& name) {
  return is_pci_function(name) || name.rfind("PCI Bus", 0) == 0 || name == "PCI conf1";
}

}  // namespace

// With 01f0-01f7 under "0000:00:01.1" and again one level deeper under a driver's name, the driver
// becomes the claimant and the PCI function its parent.
bool ioports_find_claim(const std::string& ioports_text, uint16_t command_base,
                        uint16_t control_port, IoportsClaim* claim) {
  std::vector<Entry> path;  // the chain of entries above the current line
  bool found = false;
  int found_depth = -1;
  size_t pos = 0;
  while (pos < ioports_text.size()) {
    size_t eol = ioports_text.find('\n', pos);
    if (eol == std::string::npos) eol = ioports_text.size();
    Entry entry;
    // Popping entries of the same or greater depth leaves only the ancestors: after depths 0, 1,
    // 2, a line of depth 1 keeps just the first.
    if (parse_line(ioports_text.substr(pos, eol - pos), &entry)) {
      while (!path.empty() && path.back().depth >= entry.depth) path.pop_back();
      // A partial overlap is enough: for base 0x1F0, any range touching 0x1F0-0x1F7 counts, as
      // does one containing the control port.
      bool covers = (entry.start <= command_base + 7u && entry.end >= command_base) ||
                    (entry.start <= control_port && entry.end >= control_port);
      // The strict comparison keeps the first of several equally deep matches.
      if (covers && !is_container(entry.name) && entry.depth > found_depth) {
        found = true;
        found_depth = entry.depth;
        claim->claimant = entry.name;
        claim->range = entry.range;
        // A shallower match may have set a parent that does not belong to this one.
        claim->parent.clear();
        // Searched from the innermost ancestor outwards; the entry itself is not on the path yet.
        for (auto it = path.rbegin(); it != path.rend(); ++it)
          if (is_pci_function(it->name)) {
            claim->parent = it->name;
            break;
          }
      }
      path.push_back(entry);
    }
    // Without a final newline this steps past the end, which also ends the loop.
    pos = eol + 1;
  }
  return found;
}

std::string ioports_claim_message(uint16_t command_base, uint16_t control_port,
                                  const IoportsClaim& claim) {
  char ports[64];
  std::snprintf(ports, sizeof ports, "%04X-%04X and %04X", command_base, command_base + 7,
                control_port);
  std::string message = std::string("the IDE channel at ports ") + ports +
                        " is held by the kernel driver \"" + claim.claimant + "\" (ports " +
                        claim.range +
                        " in /proc/ioports); the kernel and this tool would drive the same task "
                        "file at once and could corrupt a disk on this channel. Free the "
                        "channel first: ";
  // The unbind command needs a PCI address, so it is offered only when an enclosing function was
  // found.
  if (!claim.parent.empty())
    message += "unbind the controller from its driver (echo " + claim.parent +
               " > /sys/bus/pci/devices/" + claim.parent +
               "/driver/unbind; this frees both of "
               "its channels) or ";
  message +=
      "boot without the driver for this controller; or reach a drive that the kernel drives "
      "through --sg=DEVICE. --allow-claimed-channel overrides this check at your own risk.";
  return message;
}
