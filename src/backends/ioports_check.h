// Whether a kernel driver holds the ports of an IDE channel, from the text of /proc/ioports.
#pragma once

#include <cstdint>
#include <string>

struct IoportsClaim {
  std::string claimant;  // the name of the claiming entry, such as "ata_piix"
  std::string range;     // its range as listed, such as "0170-0177"
  std::string parent;    // the PCI function the claim sits in ("0000:00:01.1"), or empty
};

// Looks for an entry that covers one of the command block's eight ports or the control
// port and is a driver's claim (not a PCI function's resource or a bus window). True with
// the deepest such entry in *claim.
bool ioports_find_claim(const std::string& ioports_text, uint16_t command_base,
                        uint16_t control_port, IoportsClaim* claim);

// The refusal for a claimed channel, with the way to free it.
std::string ioports_claim_message(uint16_t command_base, uint16_t control_port,
                                  const IoportsClaim& claim);
