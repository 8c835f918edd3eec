// qv-many-vms.exe: many VMs of one host at once through QV-Service-Native.dll and the hypervisor
// device (reference.sys under Wine, forwarding to an engine server). In each round it creates,
// loads and starts --vms VMs one after another, each with its channel and a thread that runs it,
// and holds them all open until every one has reached the engine: a guest line on its channel, or
// its run ended with the engine's report of the guest's end. Then it says so, holds them --hold
// milliseconds more (for a watcher to count what the server runs meanwhile), and closes them all.
// A round that follows creates as many anew: the driver's slots were freed by the closes.
//
// Its lines on stdout, one for each step of a round R:
//
//   round R: started N
//   round R: reached the engine N (lines L, ended E)
//   round R: closed N
//
// A step that fails prints "qv-many-vms: round R: VM I: STEP failed: error CODE" and exits 1.
//
// Usage: qv-many-vms --kernel VMLINUX --initrd INITRD --vms N [--rounds R] [--hold MS]
//                    [--patience SECONDS]
#include <QvServiceNative.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// One VM of a round: its handle and channel, the guest lines its channel brought, and its runner,
// which runs it until its run ends (the engine reported the guest's end) or the round lets go.
struct Vm
{
    HANDLE handle = nullptr;
    DWORD id = 0;
    IoContext *channel = nullptr;
    std::atomic<unsigned> lines{0};
    std::atomic<DWORD> ended{0}; // VmRun's code once it returned other than 0
    DWORD pumpEnd = 0;           // IoProcessMessages' code once it returned other than 0
    std::thread runner;
};

// The VM whose channel the main thread pumps now: the library reports a channel's lines on the
// thread that pumps it, and only the main thread pumps.
Vm *g_pumping = nullptr;

void OnLine(const char *line)
{
    if (g_pumping != nullptr && std::strncmp(line, "Guest: ", 7) == 0)
        g_pumping->lines++;
}

bool Failed(int round, size_t vm, const char *step, DWORD code)
{
    std::printf("qv-many-vms: round %d: VM %u: %s failed: error %lu\n", round, static_cast<unsigned>(vm),
                step, static_cast<unsigned long>(code));
    std::fflush(stdout);
    return false;
}

bool Round(int round, const char *kernel, const char *initrd, size_t count, unsigned holdMs,
           unsigned patience)
{
    std::vector<Vm> vms(count);
    std::atomic<bool> letGo{false};
    bool ok = true;
    size_t made = 0;
    for (; made < count && ok; made++)
    {
        Vm &vm = vms[made];
        const std::string name = "many-" + std::to_string(round) + "-" + std::to_string(made);
        vm.handle = VmCreate(name.c_str(), kernel, &vm.id);
        if (vm.handle == nullptr)
        {
            ok = Failed(round, made, "VmCreate", GetLastError());
            break;
        }
        DWORD code = VmLoadInitrd(vm.handle, initrd);
        if (code == 0 && (code = VmStart(vm.handle)) != 0)
            ok = Failed(round, made, "VmStart", code);
        else if (code != 0)
            ok = Failed(round, made, "VmLoadInitrd", code);
        else if ((vm.channel = IoAttach(vm.id)) == nullptr)
            ok = Failed(round, made, "IoAttach", GetLastError());
        if (!ok)
            continue;
        vm.runner = std::thread([&vm, &letGo] {
            while (!letGo.load())
            {
                const DWORD run = VmRun(vm.handle);
                if (run != 0)
                {
                    vm.ended = run;
                    return;
                }
            }
        });
    }
    if (ok)
    {
        std::printf("round %d: started %u\n", round, static_cast<unsigned>(count));
        std::fflush(stdout);
    }
    // Every VM's channel pumped in turn until each has shown a guest line or ended its run.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(patience);
    size_t reached = 0;
    unsigned withLines = 0, ended = 0;
    while (ok && reached < count)
    {
        reached = 0, withLines = 0, ended = 0;
        for (Vm &vm : vms)
        {
            // A channel whose guest has ended may say so; its VM's runner has the end's code.
            if (vm.pumpEnd == 0)
            {
                g_pumping = &vm;
                vm.pumpEnd = IoProcessMessages(vm.channel);
                g_pumping = nullptr;
            }
            withLines += vm.lines.load() != 0;
            ended += vm.ended.load() != 0;
            reached += vm.lines.load() != 0 || vm.ended.load() != 0;
        }
        if (ok && reached < count && Clock::now() > until)
        {
            std::printf("qv-many-vms: round %d: %u of %u VMs reached the engine within %u s\n", round,
                        static_cast<unsigned>(reached), static_cast<unsigned>(count), patience);
            ok = false;
        }
        if (ok && reached < count)
            Sleep(10);
    }
    if (ok)
    {
        std::printf("round %d: reached the engine %u (lines %u, ended %u)\n", round,
                    static_cast<unsigned>(reached), withLines, ended);
        std::fflush(stdout);
        Sleep(holdMs);
    }
    // The runners let go (each run request ends within its slice), then every VM closed, which ends
    // its guest on the server and frees its slot.
    letGo = true;
    for (Vm &vm : vms)
        if (vm.runner.joinable())
            vm.runner.join();
    for (size_t i = 0; i < made && i < count; i++)
        if (vms[i].handle != nullptr)
            CloseHandle(vms[i].handle);
    if (ok)
    {
        std::printf("round %d: closed %u\n", round, static_cast<unsigned>(count));
        std::fflush(stdout);
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    const char *kernel = nullptr, *initrd = nullptr;
    long count = 0, rounds = 1, holdMs = 0, patience = 120;
    for (int i = 1; i < argc; i++)
    {
        if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc)
            kernel = argv[++i];
        else if (std::strcmp(argv[i], "--initrd") == 0 && i + 1 < argc)
            initrd = argv[++i];
        else if (std::strcmp(argv[i], "--vms") == 0 && i + 1 < argc)
            count = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc)
            holdMs = std::strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--patience") == 0 && i + 1 < argc)
            patience = std::strtol(argv[++i], nullptr, 10);
        else
            kernel = nullptr, i = argc;
    }
    if (kernel == nullptr || initrd == nullptr || count <= 0 || rounds <= 0 || holdMs < 0 || patience <= 0)
    {
        std::fprintf(stderr, "usage: qv-many-vms --kernel VMLINUX --initrd INITRD --vms N [--rounds R] "
                             "[--hold MS] [--patience SECONDS]\n");
        return 2;
    }
    LogSetCallback(OnLine);
    for (int round = 1; round <= rounds; round++)
        if (!Round(round, kernel, initrd, static_cast<size_t>(count), static_cast<unsigned>(holdMs),
                   static_cast<unsigned>(patience)))
            return 1;
    return 0;
}
