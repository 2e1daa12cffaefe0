// The scan: for each place a drive can sit, the presence test and one INQUIRY through the
// core's own functions, then the core's identification and fit rules, quietly.
#include "frontend/scan.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "atapi/atapi.h"
#include "backends/backends.h"
#include "backends/ioports_check.h"
#include "backends/raw_ports.h"
#include "backends/sg_adapter.h"
#include "backends/sg_sysfs.h"
#include "backends/sim_adapter.h"
#include "download/download.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/keys.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "platform/text.h"
#include "run/run.h"

namespace {

// A position that passes the presence test but never answers (an empty position on a bus
// that latches the last byte) is given up after this much program time.
constexpr double ANSWER_SECONDS = 5;

// Indexed by interface number 0 to 3: the channel is interface / 2 and an odd number is the slave,
// so 2 is the secondary master.
const char* const kPositionNames[4] = {"primary master", "primary slave", "secondary master",
                                       "secondary slave"};
// Same index as kPositionNames; flash_command uses these words instead of the digits when the run
// has the named form.
const char* const kNamedWords[4] = {"-pm", "-ps", "-sm", "-ss"};

// One line of the listing: a position, an sg node, or a whole raw channel that could not be
// started. The status decides what else holds: identity, supported and fit have a meaning for
// "drive", the other states carry a note instead.
struct Entry {
  std::string status;  // "drive", "empty", "no answer", "not probed"
  std::string place;   // "raw ports", "pass-through", "simulated"
  // Stays -1 for pass-through, so code that indexes kPositionNames with it must first branch on
  // the place.
  int interface = -1;  // raw ports and the simulated channel
  std::string sg, sr, host, transport;
  uint32_t max_transfer = 0;  // bytes; 0: not known or no limit of the path
  std::string note;           // why nothing is listed, or what failed
  bool supported = false;
  std::string identity;  // printable
  IdentityMatch match{};
  std::string fit;  // empty without a file
  bool fits = false;
  // Filled for a supported drive, whether or not the file fits; otherwise empty, which prints as
  // no line in text and null in JSON.
  std::string command;
};

// State handed through one scan. The request is borrowed from scan_main's caller and must outlive
// it. Once interrupted is set, the loops over positions, channels and nodes stop, and what was
// gathered is still printed.
struct Scan {
  const ScanRequest* request = nullptr;
  bool named = false;
  std::string program;
  bool interrupted = false;
  std::vector<Entry> entries;
};

// A word for the shell: quoted when it holds anything but plain path characters.
std::string shell_word(const std::string& word) {
  // An empty word starts as not plain, so it comes out as '' instead of vanishing from the
  // command.
  bool plain = !word.empty();
  // The test for zero is needed because strchr also finds the terminator of its list, which would
  // let a NUL byte pass as plain.
  for (unsigned char c : word)
    if (!(std::isalnum(c) || (c != 0 && std::strchr("._/+-=,:@%", c)))) plain = false;
  if (plain) return word;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, the quote escaped
  // and the quoting opened again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The part after the last slash: "/dev/sr0" gives "sr0", a name without a slash comes back whole,
// and a path that ends in a slash gives an empty string.
std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds program, front-end option, position and file in that order. With program fwdl, option
// --sg=/dev/sg1, interface 2 and file fw.bin it gives "fwdl --sg=/dev/sg1 2 fw.bin", or -sm in
// place of 2 in the named form. Without a file the word FILE stands in.
std::string flash_command(const Scan& scan, const std::string& frontend, int interface) {
  std::string command = scan.program;
  if (!frontend.empty()) command += " " + shell_word(frontend);
  command += " ";
  command += scan.named ? kNamedWords[interface] : std::to_string(interface);
  command += " ";
  command += scan.request->file.empty() ? std::string("FILE") : shell_word(scan.request->file);
  return printable_text(command);
}

// The time limit in inquire is a point on this clock, not a duration, so it is formed by adding to
// this value.
double now_seconds() { return static_cast<double>(clock_now_ns()) / 1e9; }

// One INQUIRY and the decisions on its identity. False when no identity came back.
bool inquire(Scan* scan, Entry* entry) {
  // The limit covers this one INQUIRY and is taken off right after it, before the result is looked
  // at, so that no return path leaves it set for later commands.
  keys_set_time_limit(now_seconds() + ANSWER_SECONDS);
  const int result = send_inquiry();
  keys_set_time_limit(-1);
  if (result != 0) {
    // The failure kind tells a position without an ATAPI device from a scan that was stopped. The
    // three listed kinds let the scan go on to the next position.
    switch (CommandRecord.failure) {
      case FAILURE_TIME_LIMIT:
        entry->status = "no answer";
        entry->note = "no answer to INQUIRY";
        break;
      case FAILURE_DRIVE_ERROR:
        entry->status = "no answer";
        entry->note = "INQUIRY refused (no ATAPI device)";
        break;
      case FAILURE_PROTOCOL:
        entry->status = "no answer";
        entry->note = "no ATAPI device (no packet phase)";
        break;
      // A failure of another kind counts as an interruption: this entry is still listed, but
      // nothing after it is probed and scan_main returns 1.
      default:
        entry->status = "no answer";
        entry->note = "interrupted";
        scan->interrupted = true;
        break;
    }
    return false;
  }
  // The printable copy is for display. Matching and the fit check below take the raw identity
  // text, since a replaced character could change their result.
  char shown[sizeof DriveIdentity.identity_text];
  make_printable(shown, sizeof shown, DriveIdentity.identity_text);
  entry->status = "drive";
  entry->identity = printable_text(shown);
  // A result of 0 means the identity was recognised; the match it fills is then used for the
  // model, the loader state and the write method.
  entry->supported = match_drive_identity(DriveIdentity.identity_text, &entry->match) == 0;
  // The fit check needs the image that load_file left loaded, so scan_main must not release it
  // before the last probe.
  if (!scan->request->file.empty()) {
    if (!entry->supported) {
      entry->fit = "NG: This drive is not supported.";
    } else {
      switch (check_file_fit(DriveIdentity.identity_text, &entry->match)) {
        case FIT_OK:
          entry->fit = "fits";
          entry->fits = true;
          break;
        case FIT_WRONG_MODEL: {
          char text[64];
          drive_mismatch_text(text, sizeof text, entry->match.family_code,
                              entry->match.download_mode);
          entry->fit = std::string("NG") + text;
          break;
        }
        // Results other than FIT_OK and FIT_WRONG_MODEL end here, so a new result code would show
        // as a header disagreement until it gets its own case.
        default:
          entry->fit = "NG  \"Header disagreement!\"";
          break;
      }
    }
  }
  return true;
}

// The positions first to last on the channels that the port bus reaches now.
void scan_positions(Scan* scan, const std::string& place, const std::string& frontend, int first,
                    int last) {
  // The flag is tested before each position, so the one during which the stop came is still added
  // to the entries.
  for (int interface = first; interface <= last && !scan->interrupted; ++interface) {
    Entry entry;
    entry.place = place;
    entry.interface = interface;
    // The presence test and INQUIRY take no position argument; they act on the interface selected
    // here, so this must come first.
    select_interface(static_cast<uint16_t>(interface));
    // Nonzero means nothing is there. Skipping INQUIRY then keeps an empty position from using up
    // the answer time.
    if (device_answers() != 0) {
      entry.status = "empty";
      entry.note = "nothing answers";
    } else if (inquire(scan, &entry) && entry.supported) {
      entry.command = flash_command(*scan, frontend, interface);
    }
    scan->entries.push_back(entry);
  }
}

// A claimed channel in one line: the run's refusal tells the whole way to free it.
std::optional<std::string> claim_note(int channel) {
  // Looks for a claim on the channel's command ports at 0x1F0 or 0x170 and its control port at
  // 0x3F6 or 0x376. Without a readable list or a matching claim it returns nothing, and the caller
  // shows the backend's own error. For channel 1 the advice names interface 2.
  std::string ioports;
  IoportsClaim claim;
  const uint16_t command_base = channel == 0 ? 0x1F0 : 0x170;
  const uint16_t control_port = channel == 0 ? 0x3F6 : 0x376;
  if (!raw_port_linux_system().read_ioports(&ioports) ||
      !ioports_find_claim(ioports, command_base, control_port, &claim))
    return std::nullopt;
  return "held by the kernel driver \"" + claim.claimant + "\"; fwdl " +
         std::to_string(channel * 2) + " FILE says how to free it";
}

// Takes the two channels in turn, starting and stopping the backend around each one. Channel 1
// starts with interface 2 and covers positions 2 and 3.
void scan_raw_ports(Scan* scan) {
  for (int channel = 0; channel < 2 && !scan->interrupted; ++channel) {
    std::string error;
    // A channel that cannot be started gives one entry under its master's number, not one for each
    // position, and the other channel is still tried.
    if (!raw_port_backend_start(channel * 2, scan->request->allow_claimed, &error)) {
      Entry entry;
      entry.status = "not probed";
      entry.place = "raw ports";
      entry.interface = channel * 2;
      entry.note = printable_text(claim_note(channel).value_or(error));
      scan->entries.push_back(entry);
      continue;
    }
    scan_positions(scan, "raw ports", "", channel * 2, channel * 2 + 1);
    // Also reached after an interruption, because scan_positions returns normally then.
    raw_port_backend_stop();
  }
}

// The bus the node hangs on, from its device's place in sysfs (.../usb2/2-1/..., .../ata3/...),
// else from the host adapter's driver; empty when neither tells.
std::string transport_of(const std::string& sysfs_root, const std::string& sg,
                         const std::string& host) {
  char resolved[PATH_MAX];
  const std::string link = sysfs_root + "/class/scsi_generic/" + sg + "/device";
  // The device entry is a symbolic link; its resolved path runs through the parent devices and so
  // names the bus.
  if (realpath(link.c_str(), resolved) != nullptr) {
    const std::string path = resolved;
    for (const char* bus : {"usb", "ata", "virtio"})
      if (path.find(std::string("/") + bus) != std::string::npos) return bus;
  }
  // Here rfind with position 0 is a prefix test: "ata_piix" matches "ata_", while a name that
  // merely contains it does not.
  if (host == "ahci" || host.rfind("ata_", 0) == 0 || host.rfind("pata_", 0) == 0 ||
      host.rfind("sata_", 0) == 0)
    return "ata";
  if (host == "usb-storage" || host == "uas") return "usb";
  if (host.rfind("virtio", 0) == 0) return "virtio";
  return "";
}

// One sg node: INQUIRY through the adapter, which has checked the device type already.
void scan_sg_node(Scan* scan, const std::string& device, const SysfsScsiNode* node) {
  // A null node means sysfs knows nothing of the device: it is still probed, and listed under the
  // path as given without host, transport or transfer size.
  Entry entry;
  entry.place = "pass-through";
  entry.sg = device;
  if (node != nullptr) {
    // The listing shows the sg node even when the user named the sr device, while the flash
    // command below keeps the path as given.
    entry.sg = "/dev/" + node->sg;
    if (!node->block.empty()) entry.sr = "/dev/" + node->block;
    // A host template without a name (uas) reads as "(null)".
    if (node->host != "(null)") entry.host = node->host;
    entry.transport = transport_of(scan->request->sysfs_root, node->sg, entry.host);
    if (!node->block.empty())
      entry.max_transfer = sysfs_max_transfer_bytes(scan->request->sysfs_root, node->block);
  }
  std::string error;
  // A node that cannot be opened or is refused by the adapter becomes a "not probed" entry with
  // the reason, and the scan goes on.
  if (!sg_backend_start(device, &error)) {
    entry.status = "not probed";
    entry.note = printable_text(error);
    scan->entries.push_back(entry);
    return;
  }
  // A pass-through drive is addressed as interface 2, and the flash command is built with the same
  // number; the two must stay equal.
  select_interface(2);
  if (inquire(scan, &entry) && entry.supported)
    entry.command = flash_command(*scan, "--sg=" + device, 2);
  sg_backend_stop();
  scan->entries.push_back(entry);
}

void scan_sg_nodes(Scan* scan) {
  const std::string& root = scan->request->sysfs_root;
  for (const std::string& name : sysfs_sg_names(root)) {
    if (scan->interrupted) break;
    SysfsScsiNode node;
    // Type 5 is SCSI's CD/DVD device type; other nodes are passed over without an entry and
    // without being opened.
    if (!sysfs_scsi_node(root, name, &node) || node.device_type != 5) continue;
    scan_sg_node(scan, "/dev/" + name, &node);
  }
}

// ---- Output ----

std::string code_text(uint16_t code) {
  // At least two hex digits, so 5 gives "05"; a 16-bit code needs at most four, which fits the
  // buffer.
  char text[8];
  std::snprintf(text, sizeof text, "%02X", code);
  return text;
}

// A pass-through entry might read "/dev/sg1 (/dev/sr0), pass-through, usb (usb-storage), transfers
// up to 120 KB" for a limit of 122880 bytes; parts that are not known are left out. Other entries
// read like "2 secondary master, raw ports".
std::string place_text(const Entry& entry) {
  if (entry.place == "pass-through") {
    std::string text = entry.sg;
    if (!entry.sr.empty()) text += " (" + entry.sr + ")";
    text += ", pass-through";
    if (!entry.transport.empty()) text += ", " + entry.transport;
    if (!entry.host.empty() && entry.host != entry.transport) text += " (" + entry.host + ")";
    if (entry.max_transfer != 0)
      text += ", transfers up to " + std::to_string(entry.max_transfer / 1024) + " KB";
    return text;
  }
  return std::to_string(entry.interface) + " " + kPositionNames[entry.interface] + ", " +
         entry.place;
}

void print_text(const Entry& entry, bool with_file) {
  // This entry stands for a whole channel, so place_text, which would name its master position, is
  // not used.
  if (entry.status == "not probed" && entry.place == "raw ports") {
    std::printf("%s channel, raw ports: not probed: %s\n",
                entry.interface < 2 ? "primary" : "secondary", entry.note.c_str());
    return;
  }
  if (entry.status != "drive") {
    std::printf("%s: %s\n", place_text(entry).c_str(), entry.note.c_str());
    return;
  }
  std::printf("%s\n", place_text(entry).c_str());
  std::printf("    identity \"%s\"\n", entry.identity.c_str());
  if (entry.supported) {
    const IdentityMatch& m = entry.match;
    const char* model = model_name(m.family_code);
    // The name may be null, and a std::string must not be built from a null pointer.
    std::string text = model != nullptr ? model : "no model name";
    text += " (code " + code_text(m.family_code) + "h), ";
    if (m.download_mode) {
      const char* loader = loader_name(m.family_code);
      text += "in its loader";
      if (loader != nullptr) text += std::string(" (") + loader + ")";
    } else {
      text += "normal firmware";
    }
    text +=
        m.forces_write_method_1 ? ", write method 1 (separate flash write)" : ", write method 0";
    std::printf("    model    %s\n", text.c_str());
  } else {
    std::printf("    model    not a supported drive\n");
  }
  if (with_file) std::printf("    file     %s\n", entry.fit.c_str());
  if (!entry.command.empty()) std::printf("    flash    %s\n", entry.command.c_str());
}

// Writes one object on one line. For a drive or a pass-through node, facts that are not known
// appear as null, so a reader can tell them from a missing key; the file keys are there only when
// a file was given.
void print_json(const Entry& entry, const std::string& file) {
  nlohmann::json out;
  out["status"] = entry.status;
  out["path"] = entry.place;
  if (entry.place == "pass-through") {
    out["sg"] = entry.sg;
    out["sr"] = entry.sr.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.sr);
    out["host"] = entry.host.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.host);
    out["transport"] =
        entry.transport.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.transport);
    out["max_transfer"] =
        entry.max_transfer != 0 ? nlohmann::json(entry.max_transfer) : nlohmann::json(nullptr);
  } else if (entry.status == "not probed") {
    // An unprobed channel gets the key "channel" instead of "interface" and "position", as its
    // number stands for both drives.
    out["channel"] = entry.interface < 2 ? "primary" : "secondary";
  } else {
    out["interface"] = entry.interface;
    out["position"] = kPositionNames[entry.interface];
  }
  if (!entry.note.empty()) out["note"] = entry.note;
  if (entry.status == "drive") {
    out["identity"] = entry.identity;
    out["supported"] = entry.supported;
    if (entry.supported) {
      const char* model = model_name(entry.match.family_code);
      const char* loader = loader_name(entry.match.family_code);
      out["model"] = model != nullptr ? nlohmann::json(model) : nlohmann::json(nullptr);
      out["code"] = code_text(entry.match.family_code);
      out["loader"] = entry.match.download_mode != 0;
      out["loader_name"] = entry.match.download_mode && loader != nullptr ? nlohmann::json(loader)
                                                                          : nlohmann::json(nullptr);
      out["write_method"] = entry.match.forces_write_method_1 ? 1 : 0;
    }
    if (!file.empty()) {
      out["file"] = printable_text(file);
      out["fits"] = entry.fits;
      out["fit"] = entry.fit;
    }
    out["command"] =
        entry.command.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.command);
  }
  // Invalid UTF-8 is replaced rather than thrown as an exception, and an indent of -1 keeps the
  // object on one line.
  std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// The file's checks as the run's preparation makes them; its messages are the run's.
bool load_file(const Scan& scan) {
  // The parsing functions take an argv-style array of writable strings, so local copies are made;
  // they must live as long as args points into them.
  std::string program = scan.request->program;
  // The position is a placeholder to complete the argument list in the form the program name calls
  // for; the scan selects its own positions later.
  std::string interface = scan.named ? "-pm" : "0";
  std::string file = scan.request->file;
  char* args[] = {program.data(), interface.data(), file.data(), nullptr};
  if (parse_interface(3, args) != 0) {
    std::fflush(stdout);
    std::printf("\n");
    return false;
  }
  if (load_image_file(3, args) != 0 || read_image_header() != 0 || verify_image_checksums() != 0) {
    // On failure the image is released here because scan_main returns at once; on success it stays
    // loaded for the fit checks.
    release_image();
    return false;
  }
  return true;
}

}  // namespace

int scan_main(const ScanRequest& request) {
  Scan scan;
  scan.request = &request;
  set_program_name(request.program.c_str());
  scan.named = RunOptions.named_form != 0;
  scan.program = base_name(request.program);
  // The file is checked before a backend is started, so a refused file ends the scan without
  // touching a drive.
  if (!request.file.empty() && !load_file(scan)) return 1;
  ExpectedIdentity.length = 28;  // the whole identity, as without -I
  // The waits draw their running texts at the step's result position: here on a screen
  // that is never shown, so that they do not reach the listing.
  bios_set_mode(3);

  // --sim wins over --sg, and either one keeps the scan away from the raw ports and the other
  // nodes. With neither, the raw ports come first, then the sg nodes.
  if (!request.sim.empty()) {
    std::string error;
    if (!sim_backend_start(request.sim, &error)) {
      std::fprintf(stderr, "atapi-fwdl: --sim: %s\n", printable_text(error).c_str());
      // This early return has to undo what was set up above: the loaded image and the screen mode.
      release_image();
      screen_reset();
      return 1;
    }
    scan_positions(&scan, "simulated", "--sim=" + request.sim, 0, 3);
  } else if (!request.sg.empty()) {
    // The node as given; what sysfs tells of it, by its sg name or its sr name.
    std::string name = base_name(request.sg);
    // Sysfs is looked up by sg name, so an sr name is translated first. An empty result leaves the
    // node unknown, and the device is still tried as given.
    if (name.rfind("sr", 0) == 0) name = sysfs_sg_of_block(request.sysfs_root, name);
    SysfsScsiNode node;
    const bool known = !name.empty() && sysfs_scsi_node(request.sysfs_root, name, &node);
    scan_sg_node(&scan, request.sg, known ? &node : nullptr);
  } else {
    scan_raw_ports(&scan);
    scan_sg_nodes(&scan);
  }
  release_image();
  // The hidden screen is dropped before the listing is printed.
  screen_reset();

  int found = 0, fitting = 0;
  for (const Entry& entry : scan.entries) {
    if (request.json)
      print_json(entry, request.file);
    else
      print_text(entry, !request.file.empty());
    if (entry.status == "drive") ++found;
    if (entry.fits) ++fitting;
  }
  std::fflush(stdout);
  // Entries found before the stop are already printed, but the result is 1 even if a drive was
  // among them. The message goes to standard error, apart from the listing.
  if (scan.interrupted) {
    std::fprintf(stderr, "atapi-fwdl: the scan was interrupted\n");
    return 1;
  }
  // In JSON mode an empty scan prints nothing, so the output holds nothing but objects.
  if (found == 0 && !request.json) std::printf("No drive found.\n");
  std::fflush(stdout);
  // With a file, finding drives is not enough: two drives and no fit give 1, two drives and one
  // fit give 0.
  return request.file.empty() ? (found > 0 ? 0 : 1) : (fitting > 0 ? 0 : 1);
}
