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

// qemu-system-i386's arguments (argv[0] the binary) for a guest of memoryMiB of RAM, named after
// the VM (ps shows it), on KVM or TCG.
std::vector<std::string> QemuArgsBuild(const std::string &binary, const std::string &name, bool kvm,
                                       uint32_t memoryMiB);

} // namespace QvQemu
