// QEMU's command line for one guest, and the descriptors it names: the engine hands QEMU its
// channels on these numbers (QemuProcess), and the command line tells QEMU where to find them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QvQemu
{

// The console is QEMU's standard output (a pipe): QEMU writes each byte of the serial port with a
// write of its own, and on a pipe that costs the guest least. The agent's port and the monitor
// are sockets; the boot image is loaded from two memory files (QemuLoad.h): the stub QEMU loads
// as its multiboot kernel, and the image its generic loader takes.
constexpr int kQemuConsoleFd = 1, kQemuAgentFd = 4, kQemuQmpFd = 5, kQemuStubFd = 6, kQemuImageFd = 7;

// The environment variable that names a folder where each QEMU started gets a human monitor (HMP)
// socket of its own besides the engine's QMP: for a person or a test to ask a guest that does not
// end where it stands (`info status`, `info registers`, `info pic`), with `socat -
// UNIX-CONNECT:PATH`, say. Unset or empty: no such socket. Whoever may connect to it controls the
// guest as the engine does, so the folder should be one only its user may enter.
constexpr char kQemuMonitorDirVariable[] = "QV_QEMU_MONITOR_DIR";

// The path of that socket in `dir` for guest `name`, unique in the host: `qv-PID-N-NAME.sock`,
// with the host's process id, a count of the guests it started, and the name with every byte but
// letters, digits, '-', '_' and '.' as '_' (at most 40 of them). Empty if dir is empty or the path
// would not fit a socket's address.
std::string QemuMonitorPath(const std::string &dir, const std::string &name);

// qemu-system-i386's arguments (argv[0] the binary) for a guest of memoryMiB of RAM, named after
// the VM (ps shows it), on KVM or TCG; with a human monitor listening at monitorPath unless it is
// empty.
std::vector<std::string> QemuArgsBuild(const std::string &binary, const std::string &name, bool kvm,
                                       uint32_t memoryMiB, const std::string &monitorPath = std::string());

} // namespace QvQemu
