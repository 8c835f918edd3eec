/*
 * What the QEMU engine's guest gets where its host names nothing else: the reference device's
 * options, qv-host's run options, the suites and reference.sys (the Parameters of its service key
 * that are absent) take them from here.
 *
 * Plain C as well as C++, freestanding: the kernel driver includes it too. The C++ names below are
 * the same values for the engine's own code.
 */
#ifndef QV_GUEST_DEFAULTS_H
#define QV_GUEST_DEFAULTS_H

/* The guest's RAM, in MiB. */
#define QV_GUEST_DEFAULT_MEMORY_MIB 256u
/* Its kernel command line: the console on the first serial port, where the engine reads it, and
 * a panic that resets at once, which QEMU's -no-reboot turns into the guest's end. */
#define QV_GUEST_DEFAULT_COMMAND_LINE "console=ttyS0 panic=-1"
/* The i386 kernel's PAGE_OFFSET: a section at or above it goes to guest physical address - this. */
#define QV_GUEST_DEFAULT_PAGE_OFFSET 0xC0000000u

#ifdef __cplusplus

#include <stdint.h>

namespace QvQemu
{

constexpr uint32_t kDefaultMemoryMiB = QV_GUEST_DEFAULT_MEMORY_MIB;
constexpr char kDefaultCommandLine[] = QV_GUEST_DEFAULT_COMMAND_LINE;
constexpr uint32_t kDefaultPageOffset = QV_GUEST_DEFAULT_PAGE_OFFSET;

} // namespace QvQemu

#endif /* __cplusplus */

#endif /* QV_GUEST_DEFAULTS_H */
