// QEMU's command line for one guest; see QemuArgs.h.

#include "QemuArgs.h"

#include <atomic>
#include <sys/un.h>
#include <unistd.h>

namespace QvQemu
{

namespace
{
// TCG, with its translation cache bounded (MiB): by default QEMU sets aside up to 1 GiB for it, and
// a guest that keeps writing new code would make QEMU fill it. A Linux boot translates about
// 40 MiB up to /init, most of it run once (the initcalls): with 16 MiB QEMU starts the cache over
// a few times and /init comes no later, with 12 MiB about 3 % later, with 8 MiB about 12 %. The
// cache is resident as it fills, the largest part of QEMU's own memory (QEMU's records of the blocks
// in it, their hash table and tree, take about 3 MiB more): each MiB less takes about 1.05 MiB off
// QEMU's peak at /init. The rest of QEMU's memory above the guest's RAM (about 35 MiB) is its
// build's: its binary's and libraries' pages, its type tables and devices, the ACPI tables' 2 MiB
// block; neither the machine's options nor glibc's malloc tunables change it by more than 0.3 MiB.
// Holding QEMU to 48 MiB above the guest's RAM would take a cache of about 9 MiB, and 10 MiB
// already costs /init about 5 %. KVM runs the guest's code as it is and has no such cache.
const char kTcgAccel[] = "tcg,tb-size=16";
const char kKvmAccel[] = "kvm";
// Whatever the guest makes of QEMU, QEMU may not take privileges, start programs, change its
// scheduling or use the system calls QEMU itself no longer needs (seccomp).
const char kSandbox[] = "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";

std::vector<std::string> GuestArgs(const std::string &binary, const std::string &name, bool kvm,
                                   uint32_t memoryMiB)
{
    // Any text is a value behind "guest=" (without a key, an "=" would make the text a key of its
    // own), and an option value ends at a comma unless the comma is doubled.
    std::string guestName = "guest=qv-";
    for (char c : name)
        guestName += c == ',' ? std::string(",,") : std::string(1, c);
    return {binary,
            "-name",
            guestName,
            "-nodefaults",
            "-no-user-config",
            "-machine",
            "pc",
            "-accel",
            kvm ? kKvmAccel : kTcgAccel,
            "-sandbox",
            kSandbox,
            "-m",
            std::to_string(memoryMiB),
            "-display",
            "none",
            "-no-reboot",
            "-kernel",
            "/proc/self/fd/" + std::to_string(kQemuStubFd),
            "-device",
            "loader,file=/proc/self/fd/" + std::to_string(kQemuImageFd),
            "-chardev",
            "stdio,id=console,signal=off",
            "-serial",
            "chardev:console",
            "-chardev",
            "socket,id=agent,fd=" + std::to_string(kQemuAgentFd),
            "-serial",
            "chardev:agent",
            "-chardev",
            "socket,id=qmp,fd=" + std::to_string(kQemuQmpFd),
            "-mon",
            "chardev=qmp,mode=control"};
}
} // namespace

std::string QemuMonitorPath(const std::string &dir, const std::string &name)
{
    static std::atomic<unsigned> started{0};
    if (dir.empty())
        return std::string();
    std::string safe;
    for (char c : name.substr(0, 40))
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.';
        safe += plain ? c : '_';
    }
    const std::string path =
        dir + "/qv-" + std::to_string(getpid()) + "-" + std::to_string(++started) + "-" + safe + ".sock";
    return path.size() < sizeof(sockaddr_un::sun_path) ? path : std::string();
}

std::vector<std::string> QemuArgsBuild(const std::string &binary, const std::string &name, bool kvm,
                                       uint32_t memoryMiB, const std::string &monitorPath)
{
    std::vector<std::string> args = GuestArgs(binary, name, kvm, memoryMiB);
    if (!monitorPath.empty())
    {
        // A path is an option value too: its commas doubled.
        std::string path;
        for (char c : monitorPath)
            path += c == ',' ? std::string(",,") : std::string(1, c);
        args.insert(args.end(), {"-chardev", "socket,id=diagnosis,path=" + path + ",server=on,wait=off",
                                 "-mon", "chardev=diagnosis,mode=readline"});
    }
    return args;
}

} // namespace QvQemu
