// What the QEMU engine's guest gets where its host names nothing else: the reference device's
// options, qv-host's run options and the suites take them from here.
#pragma once

#include <cstdint>

namespace QvQemu
{

// The guest's RAM, in MiB.
constexpr uint32_t kDefaultMemoryMiB = 256;
// Its kernel command line: the console on the first serial port, where the engine reads it, and
// a panic that resets at once, which QEMU's -no-reboot turns into the guest's end.
constexpr char kDefaultCommandLine[] = "console=ttyS0 panic=-1";
// The i386 kernel's PAGE_OFFSET: a section at or above it goes to guest physical address - this.
constexpr uint32_t kDefaultPageOffset = 0xC0000000u;

} // namespace QvQemu
