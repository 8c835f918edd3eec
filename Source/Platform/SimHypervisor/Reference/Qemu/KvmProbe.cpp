// The KVM probe and the choice of accelerator; see KvmProbe.h. The KVM interface is the kernel's
// documented one (<linux/kvm.h>, Documentation/virt/kvm/api.rst).

#include "KvmProbe.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/kvm.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace QvQemu
{

namespace
{

// The one version of the KVM API there has ever been (KVM_API_VERSION).
constexpr int kKvmApiVersion = 12;

// The probe guest's memory, from guest physical 0: its code, its page directory, its one page table
// and a page holding the value it writes. The value's page is mapped at kValueLinear, which lies
// past the guest's memory: a read there that paging did not translate is an MMIO exit, not the value.
constexpr uint32_t kCode = 0x1000, kDirectory = 0x2000, kTable = 0x3000, kValuePage = 0x4000;
constexpr uint32_t kMemorySize = 0x5000;
constexpr uint32_t kValueLinear = 0x5000;
constexpr uint32_t kPresentWritable = 0x3; // page directory and table entries: P | R/W
constexpr uint32_t kValue = 0x51564B4Du;
// Nothing listens on any port (the VM has no in-kernel devices): every access is an exit.
constexpr uint16_t kPort = 0xE9;

// The program at kCode, one instruction a line; ProbeSetUp fills in the immediates.
constexpr uint8_t kProgram[] = {
    0xB8, 0,    0,    0, 0,    // mov eax, kDirectory
    0x0F, 0x22, 0xD8,          // mov cr3, eax
    0x0F, 0x20, 0xC0,          // mov eax, cr0
    0x0D, 0,    0,    0, 0x80, // or eax, CR0.PG
    0x0F, 0x22, 0xC0,          // mov cr0, eax
    0xA1, 0,    0,    0, 0,    // mov eax, [kValueLinear]
    0x66, 0xBA, 0,    0,       // mov dx, kPort
    0xEF,                      // out dx, eax
    0xF4,                      // hlt
};
constexpr uint32_t kDirectoryImmediate = 1, kValueImmediate = 20, kPortImmediate = 26;

// Where QEMU puts the three pages the Intel implementation needs for a TSS (below the BIOS); the
// probe guest never goes near it.
constexpr unsigned long kTssAddress = 0xFFFBD000ul;

// A KVM_RUN that has not ended by then is interrupted; one that does not return after that grace
// is given up (its thread keeps what it holds until it returns).
constexpr std::chrono::milliseconds kRunLimit(1000);
constexpr std::chrono::milliseconds kKickGrace(1000);

// Interrupts the probe's KVM_RUN. Its default action is to be ignored, so that no kernel ends the
// process on it; the probe's thread blocks every signal, and KVM_SET_SIGNAL_MASK lets this one
// (alone) end KVM_RUN with EINTR. Sent to that thread only, and it stays pending there until the
// thread ends.
constexpr int kKick = SIGURG;

// KVM_SET_SIGNAL_MASK's argument (struct kvm_signal_mask): the length of the kernel's sigset_t (64
// signals on x86), then the set. Both are spelled out here: the header declares the set as a
// flexible array member in a way that C++ lays out one byte further on and sizes at 8 bytes rather
// than 4, and the ioctl's number holds the size of the struct as C has it.
struct KvmSignalMask
{
    uint32_t len;
    uint64_t sigset;
} __attribute__((packed));
static_assert(sizeof(KvmSignalMask) == 12 && offsetof(KvmSignalMask, sigset) == 4, "the kernel's layout");
constexpr unsigned long kKvmSetSignalMask = _IOW(KVMIO, 0x8b, uint32_t);

// What the probe holds, released in reverse order of acquisition.
struct ProbeVm
{
    int kvm = -1, vm = -1, vcpu = -1;
    void *memory = MAP_FAILED;
    void *run = MAP_FAILED;
    size_t runSize = 0;
    std::string noAccess; // KvmProbeResult::noAccess
};

// Why this process may not open the device, which names no fault of KVM's: refused by its
// permissions (and the group that may open it, where its mode lets one) or by the system.
std::string NoAccess(const char *device, int error)
{
    std::string line = std::string(error == EACCES ? "this user" : "this process") + " may not open " +
                       device + " (" + std::strerror(error);
    struct stat status;
    if (error == EACCES && stat(device, &status) == 0 &&
        (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
    {
        struct group entry;
        struct group *found = nullptr;
        char names[1024];
        const bool named =
            getgrgid_r(status.st_gid, &entry, names, sizeof(names), &found) == 0 && found != nullptr;
        line += "; members of its group " +
                (named ? std::string(entry.gr_name) : std::to_string(status.st_gid)) + " may";
    }
    return line + ")";
}

void ProbeRelease(ProbeVm *p)
{
    if (p->run != MAP_FAILED)
        munmap(p->run, p->runSize);
    if (p->vcpu >= 0)
        close(p->vcpu);
    if (p->memory != MAP_FAILED)
        munmap(p->memory, kMemorySize);
    if (p->vm >= 0)
        close(p->vm);
    if (p->kvm >= 0)
        close(p->kvm);
}

std::string Failed(const char *what)
{
    return std::string(what) + " failed: " + std::strerror(errno);
}

std::string Hex(uint64_t value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

void Put32(uint8_t *memory, uint32_t at, uint32_t value)
{
    std::memcpy(memory + at, &value, sizeof(value));
}

// Flat 4 GiB, 32-bit, ring 0, as a GDT entry of that selector would load it.
void FlatSegment(struct kvm_segment *segment, uint16_t selector, uint8_t type)
{
    std::memset(segment, 0, sizeof(*segment));
    segment->base = 0;
    segment->limit = 0xFFFFFFFFu;
    segment->selector = selector;
    segment->type = type;
    segment->present = 1;
    segment->dpl = 0;
    segment->db = 1;
    segment->s = 1;
    segment->l = 0;
    segment->g = 1;
}

// The VM and its vCPU, ready to run the program; false with why.
bool ProbeSetUp(ProbeVm *p, const char *device, std::string *why)
{
    p->kvm = open(device, O_RDWR | O_CLOEXEC);
    if (p->kvm < 0)
    {
        const int error = errno;
        *why = std::string("cannot open ") + device + ": " + std::strerror(error);
        if (error == EACCES || error == EPERM)
            p->noAccess = NoAccess(device, error);
        return false;
    }
    const int version = ioctl(p->kvm, KVM_GET_API_VERSION, 0);
    if (version != kKvmApiVersion)
    {
        *why = version < 0
                   ? Failed("KVM_GET_API_VERSION")
                   : "KVM API version " + std::to_string(version) + ", not " + std::to_string(kKvmApiVersion);
        return false;
    }
    p->vm = ioctl(p->kvm, KVM_CREATE_VM, 0);
    if (p->vm < 0)
    {
        *why = Failed("KVM_CREATE_VM");
        return false;
    }
    // Documented as needed on Intel hosts; AMD's accepts it and does nothing.
    if (ioctl(p->vm, KVM_SET_TSS_ADDR, kTssAddress) != 0)
    {
        *why = Failed("KVM_SET_TSS_ADDR");
        return false;
    }
    p->memory = mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p->memory == MAP_FAILED)
    {
        *why = Failed("mmap of the guest's memory");
        return false;
    }
    uint8_t *memory = static_cast<uint8_t *>(p->memory);
    std::memcpy(memory + kCode, kProgram, sizeof(kProgram));
    Put32(memory, kCode + kDirectoryImmediate, kDirectory);
    Put32(memory, kCode + kValueImmediate, kValueLinear);
    const uint16_t port = kPort;
    std::memcpy(memory + kCode + kPortImmediate, &port, sizeof(port));
    // Linear [0, 4 MiB) through the one table: the code's page as it is, the value's page at
    // kValueLinear.
    Put32(memory, kDirectory, kTable | kPresentWritable);
    Put32(memory, kTable + 4 * (kCode >> 12), kCode | kPresentWritable);
    Put32(memory, kTable + 4 * (kValueLinear >> 12), kValuePage | kPresentWritable);
    Put32(memory, kValuePage, kValue);
    struct kvm_userspace_memory_region region = {};
    region.slot = 0;
    region.guest_phys_addr = 0;
    region.memory_size = kMemorySize;
    region.userspace_addr = reinterpret_cast<uintptr_t>(p->memory);
    if (ioctl(p->vm, KVM_SET_USER_MEMORY_REGION, &region) != 0)
    {
        *why = Failed("KVM_SET_USER_MEMORY_REGION");
        return false;
    }
    p->vcpu = ioctl(p->vm, KVM_CREATE_VCPU, 0);
    if (p->vcpu < 0)
    {
        *why = Failed("KVM_CREATE_VCPU");
        return false;
    }
    const int runSize = ioctl(p->kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
    if (runSize < static_cast<int>(sizeof(struct kvm_run)))
    {
        *why = runSize < 0 ? Failed("KVM_GET_VCPU_MMAP_SIZE")
                           : "KVM_GET_VCPU_MMAP_SIZE gave " + std::to_string(runSize) + " bytes";
        return false;
    }
    p->runSize = static_cast<size_t>(runSize);
    p->run = mmap(nullptr, p->runSize, PROT_READ | PROT_WRITE, MAP_SHARED, p->vcpu, 0);
    if (p->run == MAP_FAILED)
    {
        *why = Failed("mmap of the vCPU's kvm_run");
        return false;
    }

    // Flat protected mode, paging off, interrupts off; the program turns paging on.
    struct kvm_sregs sregs;
    if (ioctl(p->vcpu, KVM_GET_SREGS, &sregs) != 0)
    {
        *why = Failed("KVM_GET_SREGS");
        return false;
    }
    FlatSegment(&sregs.cs, 0x08, 0x0B); // code: execute/read, accessed
    FlatSegment(&sregs.ds, 0x10, 0x03); // data: read/write, accessed
    sregs.es = sregs.fs = sregs.gs = sregs.ss = sregs.ds;
    constexpr uint64_t kPe = 1u << 0, kEt = 1u << 4, kNw = 1u << 29, kCd = 1u << 30;
    sregs.cr0 = (sregs.cr0 | kPe | kEt) & ~(kNw | kCd);
    sregs.cr3 = 0;
    sregs.cr4 = 0;
    sregs.efer = 0;
    if (ioctl(p->vcpu, KVM_SET_SREGS, &sregs) != 0)
    {
        *why = Failed("KVM_SET_SREGS");
        return false;
    }
    struct kvm_regs regs = {};
    regs.rip = kCode;
    regs.rflags = 0x2; // its fixed bit; IF clear
    if (ioctl(p->vcpu, KVM_SET_REGS, &regs) != 0)
    {
        *why = Failed("KVM_SET_REGS");
        return false;
    }

    // Inside KVM_RUN every signal but the kick stays blocked, as in the rest of the thread.
    KvmSignalMask mask = {8, ~(uint64_t(1) << (kKick - 1))};
    if (ioctl(p->vcpu, kKvmSetSignalMask, &mask) != 0)
    {
        *why = Failed("KVM_SET_SIGNAL_MASK");
        return false;
    }
    return true;
}

// Where the vCPU stopped, for a reason that needs it.
std::string Eip(const ProbeVm &p)
{
    struct kvm_regs regs = {};
    if (ioctl(p.vcpu, KVM_GET_REGS, &regs) != 0)
        return "an EIP KVM_GET_REGS did not give";
    return "EIP=" + Hex(regs.rip, 8);
}

// One KVM_RUN of the set-up vCPU: true when it ended in the program's port write.
bool ProbeRunOnce(const ProbeVm &p, std::string *why)
{
    if (ioctl(p.vcpu, KVM_RUN, 0) != 0)
    {
        *why = errno == EINTR ? "KVM_RUN did not end within " + std::to_string(kRunLimit.count()) + " ms"
                              : Failed("KVM_RUN");
        return false;
    }
    const struct kvm_run *run = static_cast<const struct kvm_run *>(p.run);
    switch (run->exit_reason)
    {
    case KVM_EXIT_IO:
    {
        const uint64_t offset = run->io.data_offset;
        if (run->io.direction != KVM_EXIT_IO_OUT || run->io.port != kPort || run->io.size != 4 ||
            run->io.count != 1 || offset > p.runSize || p.runSize - offset < 4)
        {
            *why = "KVM_RUN ended in an I/O exit on port " + Hex(run->io.port, 4) + " (size " +
                   std::to_string(run->io.size) + ", " +
                   (run->io.direction == KVM_EXIT_IO_OUT ? "out" : "in") + ") at " + Eip(p) +
                   ", not the write to " + Hex(kPort, 4);
            return false;
        }
        uint32_t value = 0;
        std::memcpy(&value, static_cast<const uint8_t *>(p.run) + offset, sizeof(value));
        if (value != kValue)
        {
            *why = "the guest wrote " + Hex(value, 8) + " through its paged mapping, not " + Hex(kValue, 8);
            return false;
        }
        return true;
    }
    case KVM_EXIT_SHUTDOWN:
        *why = "KVM_RUN ended in a shutdown (a triple fault) at " + Eip(p);
        return false;
    case KVM_EXIT_INTERNAL_ERROR:
        *why = "KVM_RUN ended in an internal error, suberror " + std::to_string(run->internal.suberror);
        return false;
    case KVM_EXIT_FAIL_ENTRY:
        *why = "KVM could not enter the guest, hardware reason " +
               Hex(run->fail_entry.hardware_entry_failure_reason, 1);
        return false;
    case KVM_EXIT_MMIO:
        *why = "KVM_RUN ended in an MMIO exit at " + Hex(run->mmio.phys_addr, 8) + " (" + Eip(p) +
               "): paging did not translate the guest's read";
        return false;
    case KVM_EXIT_HLT:
        *why = "the guest halted at " + Eip(p) + " before its port write";
        return false;
    default:
        *why = "KVM_RUN ended with exit reason " + std::to_string(run->exit_reason) + " at " + Eip(p);
        return false;
    }
}

// What the probe's thread and its caller share; the thread may outlive the caller's wait.
struct ProbeState
{
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool runs = false;
    std::string reason;
    std::string noAccess;
};

void ProbeThread(const std::shared_ptr<ProbeState> &state, const std::string &device)
{
    ProbeVm vm;
    std::string why;
    bool runs = ProbeSetUp(&vm, device.c_str(), &why) && ProbeRunOnce(vm, &why);
    ProbeRelease(&vm);
    std::lock_guard<std::mutex> guard(state->lock);
    state->runs = runs;
    state->reason = runs ? std::string() : why;
    state->noAccess = vm.noAccess;
    state->done = true;
    state->finished.notify_all();
}

} // namespace

KvmProbeResult KvmProbeRun(const char *device)
{
    const auto begun = std::chrono::steady_clock::now();
    auto state = std::make_shared<ProbeState>();
    KvmProbeResult result;
    // The thread starts with every signal blocked: only the kick, and only inside KVM_RUN, reaches it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread worker;
    try
    {
        worker = std::thread(ProbeThread, state, std::string(device));
    }
    catch (const std::system_error &error)
    {
        result.reason = std::string("cannot start the probe's thread: ") + error.what();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (worker.joinable())
    {
        std::unique_lock<std::mutex> guard(state->lock);
        bool done = state->finished.wait_for(guard, kRunLimit, [&] { return state->done; });
        if (!done)
        {
            // Pending until KVM_RUN if the thread is not there yet: KVM_RUN then returns at once.
            pthread_kill(worker.native_handle(), kKick);
            done = state->finished.wait_for(guard, kKickGrace, [&] { return state->done; });
        }
        if (done)
        {
            result.runs = state->runs;
            result.reason = state->reason;
            result.noAccess = state->noAccess;
            guard.unlock();
            worker.join();
        }
        else
        {
            guard.unlock();
            worker.detach(); // it keeps the shared state alive, and releases the VM if it ever returns
            result.reason = "KVM_RUN did not return within " +
                            std::to_string((kRunLimit + kKickGrace).count()) + " ms, though interrupted";
        }
    }
    result.micros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun)
            .count());
    return result;
}

const KvmProbeResult &KvmProbeOnce()
{
    static std::once_flag once;
    static KvmProbeResult result;
    std::call_once(once, [] { result = KvmProbeRun(); });
    return result;
}

std::string KvmCannotRun(const KvmProbeResult &probe)
{
    if (!probe.noAccess.empty())
        return probe.noAccess;
    return "the host's KVM cannot run 32-bit paged guests (" + probe.reason + ")";
}

AccelChoice AccelChoose(Accel requested, const std::function<const KvmProbeResult &()> &probe)
{
    AccelChoice choice;
    if (requested == Accel::Tcg)
    {
        choice.line = "runs on TCG, as asked";
        return choice;
    }
    const KvmProbeResult &kvm = probe();
    if (kvm.runs)
    {
        choice.kvm = true;
        choice.line = "runs on KVM";
        return choice;
    }
    if (requested == Accel::Kvm)
    {
        choice.refused = true;
        choice.line = "KVM was asked for, but " + KvmCannotRun(kvm);
        return choice;
    }
    // How it is, not a fault: the guest runs, only slower than on KVM.
    choice.line = "runs on TCG, QEMU's emulator, since " + KvmCannotRun(kvm);
    return choice;
}

} // namespace QvQemu
