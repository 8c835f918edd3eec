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

/*
 * The boot profile "emulation": what the engine adds to its own kernel command line (never to one
 * the host named) when the guest runs on TCG, where the kernel's boot-time probes and self-checks
 * cost seconds that KVM runs in milliseconds. Measured on Debian's 686 kernel under TCG, the three
 * take /init from about 3.9 s to 1.4 s, with the whole boot log and clean ACPI power-offs:
 *   noisapnp: no probe for ISA Plug and Play cards (isapnp_init, about 350 ms). QEMU's pc machine,
 *     as the engine runs it, has no ISA PnP card, so the probe can only find none.
 *   cryptomgr.notests=1: no self-tests of the crypto algorithms at their registration (about
 *     1.7 s, and 300 ms more of loading the system certificates, which waits for them). They test
 *     the guest kernel's own code against known answers, which come out the same at every boot of
 *     that kernel; they say nothing of the host or of the emulated hardware. A user who wants them
 *     anyway chooses the plain profile.
 *   noreplace-smp: the kernel keeps its SMP lock prefixes rather than patching them out for a
 *     guest with one CPU, as the engine's is (about 120 ms: under TCG every patched page of kernel
 *     text is translated anew). Locked instructions are as correct on one CPU, only a little slower.
 */
#define QV_GUEST_TCG_BOOT_OPTIONS "noisapnp cryptomgr.notests=1 noreplace-smp"

#ifdef __cplusplus
namespace QvQemu
{

constexpr char kTcgBootOptions[] = QV_GUEST_TCG_BOOT_OPTIONS;

// What the engine's own kernel command line gets on TCG: the options above (Emulation), or
// nothing, the kernel's own defaults (Plain). On KVM it gets nothing either way.
enum class BootProfile
{
    Emulation,
    Plain
};

} // namespace QvQemu
#endif /* __cplusplus */

#endif /* QV_GUEST_DEFAULTS_H */
