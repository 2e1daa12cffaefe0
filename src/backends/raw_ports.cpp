// Raw port access. A port outside the granted set is never executed: an x86 in or out on a
// port the process has no permission for would kill it with SIGSEGV.
#include "backends/raw_ports.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backends/backend.h"
#include "backends/ioports_check.h"

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
// Defined as 0 or 1 on every platform, so it works in #if and also in the plain if of
// raw_port_backend_start_with, whose remaining code still compiles where port access is absent.
#define FWDL_RAW_PORTS 1
#include <sys/io.h>
#else
#define FWDL_RAW_PORTS 0
#endif

namespace {

#if FWDL_RAW_PORTS
int linux_ioperm(unsigned long from, unsigned long count, int turn_on) {
  return ::ioperm(from, count, turn_on);
}
#else
// Fails the way ioperm(2) does, -1 with errno set, so kLinuxSystem can be built on any platform.
int linux_ioperm(unsigned long, unsigned long, int) {
  errno = ENOSYS;
  return -1;
}
#endif

// On a failed open *text is left as it was; a file that opens but is empty still counts as read.
bool linux_read_ioports(std::string* text) {
  std::ifstream file("/proc/ioports");
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  *text = content.str();
  return true;
}

const RawPortSystem kLinuxSystem = {linux_ioperm, linux_read_ioports};

class RawPortBackend : public PortBackend {
 public:
  RawPortBackend(uint16_t command_base, uint16_t control_port)
      : command_base_(command_base), control_port_(control_port) {}

  uint8_t in8(uint16_t port) override {
#if FWDL_RAW_PORTS
    if (granted(port)) return inb(port);
#endif
    (void)port;
    return 0xFF;
  }
  uint16_t in16(uint16_t port) override {
#if FWDL_RAW_PORTS
    if (granted(port)) return inw(port);
#endif
    (void)port;
    return 0xFFFF;
  }
  void out8(uint16_t port, uint8_t value) override {
#if FWDL_RAW_PORTS
    // outb and outw take the value first and the port second, the reverse of these methods.
    if (granted(port)) outb(value, port);
#endif
    (void)port, (void)value;
  }
  void out16(uint16_t port, uint16_t value) override {
#if FWDL_RAW_PORTS
    if (granted(port)) outw(value, port);
#endif
    (void)port, (void)value;
  }
  // rep insw / rep outsw: the words of one data block in one instruction.
  void in16_block(uint16_t port, uint16_t* words, uint32_t count) override {
#if FWDL_RAW_PORTS
    // Returning here skips the fill below, which would overwrite the words just read with 0xFFFF.
    if (granted(port)) return insw(port, words, count);
#endif
    for (uint32_t i = 0; i < count; ++i) words[i] = 0xFFFF;
    (void)port;
  }
  void out16_block(uint16_t port, const uint16_t* words, uint32_t count) override {
#if FWDL_RAW_PORTS
    if (granted(port)) outsw(port, words, count);
#endif
    (void)port, (void)words, (void)count;
  }

 private:
  // For base 0x1F0 and control port 0x3F6 this accepts 0x1F0 to 0x1F7 and 0x3F6. The sum is
  // computed as int, so it cannot wrap at 16 bits.
  bool granted(uint16_t port) const {
    return (port >= command_base_ && port <= command_base_ + 7) || port == control_port_;
  }
  uint16_t command_base_;
  uint16_t control_port_;
};

// Non-null exactly while a backend is started; the three values below have meaning only then.
RawPortBackend* g_backend = nullptr;
// Points at the caller's RawPortSystem, which must therefore live until raw_port_backend_stop has
// run.
const RawPortSystem* g_system = nullptr;
uint16_t g_command_base = 0;
uint16_t g_control_port = 0;

}  // namespace

const RawPortSystem& raw_port_linux_system() { return kLinuxSystem; }

bool raw_port_backend_start(int interface, bool allow_claimed, std::string* error) {
  return raw_port_backend_start_with(interface, allow_claimed, kLinuxSystem, error);
}

bool raw_port_backend_start_with(int interface, bool allow_claimed, const RawPortSystem& system,
                                 std::string* error) {
  if (!FWDL_RAW_PORTS) {
    *error =
        "raw IDE port access is available only on x86 Linux; use --sg=DEVICE to reach a drive "
        "through the kernel's SCSI pass-through, or --sim=MODEL for the simulated drive";
    return false;
  }
  // Checked before the stop below, so a bad interface number leaves a running backend in place.
  if (interface < 0 || interface > 3) {
    *error = "no interface 0-3 is named on the command line";
    return false;
  }
  // The old backend must go before the new grant: on the same channel, stopping it later would
  // revoke the ports just obtained.
  raw_port_backend_stop();
  // Two interfaces share each channel: 0 and 1 use 0x1F0 with 0x3F6, 2 and 3 use 0x170 with 0x376.
  uint16_t command_base = interface < 2 ? 0x1F0 : 0x170;
  uint16_t control_port = interface < 2 ? 0x3F6 : 0x376;

  // Granting the permission touches no port; it comes first because /proc/ioports shows
  // its addresses as zeros to an unprivileged process.
  if (system.ioperm(command_base, 8, 1) != 0) {
    // Saved at once, since building the message may change errno.
    int saved = errno;
    if (saved == EPERM || saved == EACCES)
      *error =
          "raw port access to the IDE channel needs root or the CAP_SYS_RAWIO capability "
          "(ioperm: " +
          std::string(std::strerror(saved)) +
          "); run as root, or use --sg=DEVICE for a drive that the kernel drives";
    else
      *error =
          "cannot get access to the IDE ports (ioperm: " + std::string(std::strerror(saved)) + ")";
    return false;
  }
  std::string ioports;
  // The text must be readable even with allow_claimed, which skips only the search for a claim.
  if (!system.read_ioports(&ioports)) {
    system.ioperm(command_base, 8, 0);
    *error = "cannot read /proc/ioports to check that no kernel driver holds the IDE channel";
    return false;
  }
  IoportsClaim claim;
  if (!allow_claimed && ioports_find_claim(ioports, command_base, control_port, &claim)) {
    system.ioperm(command_base, 8, 0);
    *error = ioports_claim_message(command_base, control_port, claim);
    return false;
  }
  // From here a failure has the command block to give back, but not the control port.
  if (system.ioperm(control_port, 1, 1) != 0) {
    int saved = errno;
    system.ioperm(command_base, 8, 0);
    *error =
        "cannot get access to the IDE control port (ioperm: " + std::string(std::strerror(saved)) +
        ")";
    return false;
  }
  // Recorded only once both grants have succeeded, so the stop revokes exactly what was obtained.
  g_system = &system;
  g_command_base = command_base;
  g_control_port = control_port;
  g_backend = new RawPortBackend(command_base, control_port);
  port_bus_attach(g_backend);
  return true;
}

void raw_port_backend_stop() {
  if (g_backend == nullptr) return;
  // The bus may hold a different backend by now, which must stay attached. Ours is detached before
  // the delete so that the bus keeps no dangling pointer.
  if (port_bus_backend() == g_backend) port_bus_attach(nullptr);
  delete g_backend;
  g_backend = nullptr;
  g_system->ioperm(g_command_base, 8, 0);
  g_system->ioperm(g_control_port, 1, 0);
}
