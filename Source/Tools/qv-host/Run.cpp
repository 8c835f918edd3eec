// qv-host run: boots a VM through the exports in their documented order, pumps the guest's
// channel on a thread of its own, and powers the guest off on Ctrl-C or when the timeout passes.

#include "QvHost.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace QvHost
{

namespace
{

// The library's code for a run request that the driver refuses because the guest is off.
constexpr uint32_t kGuestOff = 21; // ERROR_NOT_READY
// Between two empty polls of the channel.
constexpr std::chrono::milliseconds kPumpIdle(10);
// How long the host asks again while the guest cannot take power messages yet.
constexpr std::chrono::milliseconds kPowerQueryPatience(2000);
constexpr std::chrono::milliseconds kGuestBootPatience(120000);

std::mutex g_output;
std::atomic<unsigned> g_lines{0};
std::atomic<int> g_interrupts{0};
std::string g_lastLibraryLine; // under g_output: which step the closing line of a failure names

void PrintLine(FILE *stream, const std::string &line)
{
    std::lock_guard<std::mutex> guard(g_output);
    std::fflush(stdout); // our lines and the driver's come after the library's lines before them
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Every line the library reports, on the thread and inside the call that reports it.
void OnLibraryLine(const char *line)
{
    PrintLine(stdout, line);
    {
        std::lock_guard<std::mutex> guard(g_output);
        g_lastLibraryLine = line;
    }
    g_lines.fetch_add(1);
}

[[noreturn]] void Fail(const std::string &line)
{
    PrintLine(stderr, line);
    // Threads may still be inside the library: end the process as it stands.
    std::_Exit(1);
}

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (g_interrupts.fetch_add(1) >= 1)
    {
        static const char kLine[] = "qv-host: interrupted again; exiting at once\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kLine, sizeof(kLine) - 1, &written, nullptr);
        ExitProcess(130);
    }
    return TRUE;
}

void InstallInterruptHandler()
{
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}
#else
void OnSignal(int)
{
    if (g_interrupts.fetch_add(1) >= 1)
    {
        static const char kLine[] = "qv-host: interrupted again; exiting at once\n";
        ssize_t ignored = write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
        (void)ignored;
        _exit(130);
    }
}

void InstallInterruptHandler()
{
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
#endif

} // namespace

int Run(const RunOptions &requested)
{
    RunOptions options = requested;
    Exports qv;
    std::string failure, note;
    if (!ConfigureDriver(&options, &note, &failure))
    {
        PrintLine(stderr, failure);
        return 1;
    }
    if (!note.empty())
        PrintLine(stdout, note);
    if (!LoadExports(&qv, &failure))
    {
        PrintLine(stderr, failure);
        return 1;
    }
    InstallInterruptHandler();

    // The documented order: the callback first, since every later export may report through it.
    qv.LogSetCallback(OnLibraryLine);
    DWORD vmId = 0;
    HANDLE vm = qv.VmCreate(options.name.c_str(), options.kernel.c_str(), &vmId);
    if (vm == nullptr)
        Fail(CreateFailureLine(GetLastError(), options.kernel, g_lastLibraryLine));
    DWORD error = qv.VmLoadInitrd(vm, options.initrd.c_str());
    if (error != 0)
        Fail(InitrdFailureLine(error, options.initrd, g_lastLibraryLine));
    error = qv.VmStart(vm);
    if (error != 0)
        Fail(FailureLine("VmStart", error));
    IoContext *channel = qv.IoAttach(vmId);
    if (channel == nullptr)
        Fail(FailureLine("IoAttach", GetLastError()));

    PrintLine(stdout, "qv-host: VM '" + options.name + "' (id " + std::to_string(vmId) +
                          ") runs; Ctrl-C powers it off");

    // Each run request ends after a time slice; the VM runs while they succeed. A serialised
    // VmStop waits for the current one to end, then the next is refused because the guest is off.
    std::atomic<bool> lastRun{false}, runEnded{false};
    std::atomic<int> requestsWaiting{0}; // of the main thread, on the VM handle
    std::atomic<DWORD> runResult{0};
    std::thread runner([&] {
        DWORD result;
        while ((result = qv.VmRun(vm)) == 0 && !lastRun.load())
        {
            // Let a request of the main thread in between two run requests: the handle's
            // serialisation promises no order among waiters.
            while (requestsWaiting.load() != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        runResult.store(result);
        runEnded.store(true);
    });

    // The channel is read on this thread alone, to the end: Windows cancels the I/O of a thread
    // that exits, so a read it left pending would fail (or, on Wine, look complete) on another.
    std::atomic<bool> pumpStop{false};
    std::atomic<DWORD> pumpResult{0};
    // One poll of the channel, with a pause when it brought nothing; false once it failed.
    auto poll = [&](bool *delivered) {
        unsigned before = g_lines.load();
        DWORD result = qv.IoProcessMessages(channel);
        if (result != 0)
        {
            pumpResult.store(result);
            return false;
        }
        *delivered = g_lines.load() != before;
        if (!*delivered)
            std::this_thread::sleep_for(kPumpIdle);
        return true;
    };
    std::thread pump([&] {
        bool delivered = false;
        while (!pumpStop.load())
            if (!poll(&delivered))
                return;
        // Whatever the guest said up to its power-down line: polls until three in a row are empty.
        for (int idle = 0; idle < 3; idle = delivered ? 0 : idle + 1)
            if (!poll(&delivered))
                return;
    });

    const auto started = std::chrono::steady_clock::now();
    auto timedOut = [&] {
        return options.timeout >= 0 &&
               std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(options.timeout);
    };
    while (g_interrupts.load() == 0 && !timedOut() && !runEnded.load() && pumpResult.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    if (pumpResult.load() != 0)
        Fail(FailureLine("IoProcessMessages", pumpResult.load()));
    if (runEnded.load() && runResult.load() != kGuestOff)
        Fail(FailureLine("VmRun", runResult.load())); // before a stop was asked: a failure
    if (runEnded.load())
    {
        // The guest powered itself off: what it said reaches the host, then the run is over.
        runner.join();
        pumpStop.store(true);
        pump.join();
        if (pumpResult.load() != 0)
            Fail(FailureLine("IoProcessMessages", pumpResult.load()));
        PrintLine(stdout, "qv-host: the guest powered off by itself");
        CloseHandle(vm);
        return 0;
    }

    PrintLine(stdout, g_interrupts.load() != 0
                          ? "qv-host: interrupted; asking the guest to power off (Ctrl-C again exits at once)"
                          : "qv-host: timeout passed; asking the guest to power off");
    DWORD answer = 0;
    const auto asked = std::chrono::steady_clock::now();
    requestsWaiting.fetch_add(1);
    for (;;)
    {
        error = qv.VmCanReceivePowerMessages(vm, &answer);
        if (error != 0)
            Fail(FailureLine("VmCanReceivePowerMessages", error));
        // A real guest takes power messages once its agent runs, after its boot.
        const auto patience = options.engine == "qemu" ? kGuestBootPatience : kPowerQueryPatience;
        if (answer != 0 || runEnded.load() || std::chrono::steady_clock::now() - asked >= patience)
            break;
        requestsWaiting.fetch_sub(1); // the guest may need run requests to get there
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        requestsWaiting.fetch_add(1);
    }
    if (answer == 0)
    {
        requestsWaiting.fetch_sub(1);
        lastRun.store(true);
        runner.join();
        Fail("qv-host: the guest cannot receive power messages; it was left without a power-off");
    }
    error = qv.VmStop(vm);
    requestsWaiting.fetch_sub(1);
    if (error != 0)
        Fail(FailureLine("VmStop", error));

    // The power-off: VmRun returns once the guest is off. Ctrl-C keeps working meanwhile.
    while (!runEnded.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runner.join();
    if (runResult.load() != kGuestOff)
        Fail(FailureLine("VmRun", runResult.load()));

    // The pump reads what the guest said up to its power-down line, then ends.
    pumpStop.store(true);
    pump.join();
    if (pumpResult.load() != 0)
        Fail(FailureLine("IoProcessMessages", pumpResult.load()));
    PrintLine(stdout, "qv-host: the guest powered off");
    CloseHandle(vm);
    return 0;
}

} // namespace QvHost
