// Whether the host's KVM runs 32-bit paged code, asked of /dev/kvm itself, and which accelerator a
// QEMU guest runs on.
//
// Some hosts' KVM (a nested, software implementation) creates VMs and vCPUs and runs real-mode code,
// but triple-faults a 32-bit protected-mode guest at the instruction that enables paging: an i386
// Linux kernel cannot run there, and QEMU's TCG must. The probe asks exactly that, in a few
// milliseconds: a VM of 20 KiB whose one vCPU starts in flat 32-bit protected mode, loads CR3 with a
// two-level page directory (4 KiB pages, no PSE or PAE), sets CR0.PG, reads a value through a page
// that paging maps away from its physical address, and writes it to an I/O port. It passes only when
// KVM_RUN ends in that port write with that value; anything else (no /dev/kvm, a failed ioctl, a
// shutdown, an internal error, a failed entry, a run that does not end within 1 s) is a failure with
// its reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace QvQemu
{

// What a QEMU guest runs on: KVM where the probe passes, else TCG (Auto); KVM or no guest (Kvm);
// TCG without asking KVM anything (Tcg).
enum class Accel
{
    Auto,
    Kvm,
    Tcg
};

struct KvmProbeResult
{
    bool runs = false;   // the probe's guest enabled paging and wrote its value to its port
    std::string reason;  // when it did not: why, in a few words ("cannot open /dev/kvm: ...")
    uint64_t micros = 0; // how long the probe took, its thread included
    // When the open of the device was refused (EACCES, EPERM): which says so without blaming KVM,
    // "this user may not open /dev/kvm (Permission denied; members of its group kvm may)".
    std::string noAccess;
};

// The probe of the KVM device at `device`, run anew on every call, on a thread of its own (the
// caller's signal mask is left as it is). Bounded: a KVM_RUN that has not ended after 1 s is
// interrupted, and one that does not return 1 s after that is left to its thread, and the probe
// fails.
KvmProbeResult KvmProbeRun(const char *device = "/dev/kvm");

// The probe of /dev/kvm, run once per process on the first call; every caller gets the same result,
// the ones that come while it runs once it has finished.
const KvmProbeResult &KvmProbeOnce();

// "the host's KVM cannot run 32-bit paged guests (REASON)" for a failed probe; noAccess for one
// that could not open the device.
std::string KvmCannotRun(const KvmProbeResult &probe);

struct AccelChoice
{
    bool refused = false; // KVM was asked for, and the probe failed: no guest starts
    bool kvm = false;     // QEMU runs with -accel kvm, else TCG
    // Refused: why. Else: what the guest runs on, for the driver's line ("runs on KVM", "runs on
    // TCG, QEMU's emulator, since the host's KVM cannot ...").
    std::string line;
};

// The accelerator for `requested`; `probe` is asked only when the answer depends on it (never for
// Tcg).
AccelChoice AccelChoose(Accel requested, const std::function<const KvmProbeResult &()> &probe);

} // namespace QvQemu
