// qv-host run: boots a VM through the exports in their documented order, then runs it as a
// session of three parts that meet at one gate: the runner sends run requests until the guest is
// off, the pump reads the guest's channel on a thread of its own, and the power-off asks the guest
// to power off on Ctrl-C or when the timeout passes. A guest that does not answer or does not
// power off within the patience has its VM closed.

#include "QvHost.h"

#include <QvHypervisor.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace QvHost
{

namespace
{

using Clock = std::chrono::steady_clock;

// Between two polls of the channel when the last one brought nothing: the library's channel gives
// a host nothing to wait on.
constexpr std::chrono::milliseconds kPumpIdle(10);
// The drain after the guest is off ends when this many polls in a row brought nothing.
constexpr int kDrainQuietPolls = 3;
// Between two power queries the runner has the handle, so that the guest runs towards its agent.
constexpr std::chrono::milliseconds kPowerQueryInterval(50);
// A timeout this long never passes; beyond it the steady clock could not hold the deadline.
constexpr std::chrono::duration<double> kNeverTimesOut(1e9);

std::mutex g_output;
unsigned g_lines = 0;          // under g_output: the library's lines so far
std::string g_lastLibraryLine; // under g_output: which step the closing line of a failure names
// Set once before the first line: a stream that is a terminal shows the guest's control bytes
// visibly, unless --raw asked for them as they are; its UTF-8 too where the terminal takes it.
bool g_visibleOut = false, g_visibleErr = false;
Shown g_shown = Shown::Line;

void PrintLine(FILE *stream, const std::string &line)
{
    std::lock_guard<std::mutex> guard(g_output);
    std::fflush(stdout); // our lines and the driver's come after the library's lines before them
    const bool visible = stream == stdout ? g_visibleOut : g_visibleErr;
    std::fputs(visible ? VisibleText(line.data(), line.size(), g_shown).c_str() : line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Every line the library reports, on the thread and inside the call that reports it.
void OnLibraryLine(const char *line)
{
    PrintLine(stdout, line);
    std::lock_guard<std::mutex> guard(g_output);
    g_lastLibraryLine = line;
    g_lines++;
}

unsigned LibraryLines()
{
    std::lock_guard<std::mutex> guard(g_output);
    return g_lines;
}

std::string LastLibraryLine()
{
    std::lock_guard<std::mutex> guard(g_output);
    return g_lastLibraryLine;
}

[[noreturn]] void Fail(const std::string &line)
{
    PrintLine(stderr, line);
    // Threads may still be inside the library: end the process as it stands.
    std::_Exit(1);
}

// Where the parts of a run meet. Each change below is made under the one lock and announced to
// every waiter; each part waits here for the change it needs, and nowhere else.
class RunGate
{
public:
    // Who may send the next request on the VM handle. Windows and the layer serialise the
    // requests of a synchronous handle in no fixed order, so a runner that sent its next run
    // request at once could keep the power-off's request out for good.
    enum class Handle
    {
        Runner,   // run requests, one after the other
        PowerOff, // a power query or VmStop goes next: the runner waits between two run requests
        Closed    // no more run requests: the runner ends after the current one
    };

    // What ended the wait for a reason to stop, the first that holds in this order.
    enum class Wake
    {
        PumpFailed,  // IoProcessMessages returned a code
        RunEnded,    // a run request failed: 21 when the guest is off
        Interrupted, // Ctrl-C
        TimedOut
    };

    // The platform's handler, on a thread of its own; also before the run has started. The reason
    // to stop that the session had taken already, if it had: then no wait of the session takes
    // this interrupt, and the handler answers it.
    std::optional<Wake> Interrupt()
    {
        std::optional<Wake> taken;
        Change([&] {
            interrupted_ = true;
            taken = taken_;
        });
        return taken;
    }

    // The session has said why it stops: from now on the handler answers an interrupt. Whether one
    // came that the reason does not answer (it came with another reason, or after it), which the
    // session then answers.
    bool TakeReason(Wake wake)
    {
        std::lock_guard<std::mutex> guard(lock_);
        taken_ = wake;
        return interrupted_ && wake != Wake::Interrupted;
    }

    void SetHandle(Handle owner)
    {
        Change([&] { handle_ = owner; });
    }

    // The runner, after a run request that succeeded: waits while the power-off has the handle,
    // and says whether to send the next one.
    bool RunnerMayGoOn()
    {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return handle_ != Handle::PowerOff; });
        return handle_ == Handle::Runner;
    }

    void RunEnded(uint32_t result)
    {
        Change([&] {
            runEnded_ = true;
            runResult_ = result;
        });
    }

    void PumpFailed(uint32_t result)
    {
        Change([&] { pumpResult_ = result; });
    }

    void AskDrain()
    {
        Change([&] { drain_ = true; });
    }

    // Until Ctrl-C, the deadline (none: no timeout), the end of the run or the pump's failure.
    Wake WaitForReasonToStop(const std::optional<Clock::time_point> &deadline)
    {
        std::unique_lock<std::mutex> lock(lock_);
        auto reason = [&] { return interrupted_ || runEnded_ || pumpResult_ != 0; };
        if (deadline)
            changed_.wait_until(lock, *deadline, reason);
        else
            changed_.wait(lock, reason);
        if (pumpResult_ != 0)
            return Wake::PumpFailed;
        if (runEnded_)
            return Wake::RunEnded;
        return interrupted_ ? Wake::Interrupted : Wake::TimedOut;
    }

    // Until the run has ended, for at most `patience` when one is given; whether it has.
    bool WaitForRunEnd(std::optional<Clock::duration> patience = std::nullopt)
    {
        std::unique_lock<std::mutex> lock(lock_);
        auto ended = [&] { return runEnded_; };
        if (patience)
            return changed_.wait_for(lock, *patience, ended);
        changed_.wait(lock, ended);
        return true;
    }

    // The pump's pause after a poll that brought nothing: kPumpIdle, cut short when the drain is
    // asked for while the pump is not draining yet. Whether the drain is asked for.
    bool PumpIdle(bool draining)
    {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait_for(lock, kPumpIdle, [&] { return drain_ != draining; });
        return drain_;
    }

    bool RunHasEnded()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return runEnded_;
    }

    bool DrainAsked()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return drain_;
    }

    uint32_t RunResult()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return runResult_;
    }

    uint32_t PumpResult()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return pumpResult_;
    }

private:
    template <typename Update>
    void Change(Update update)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            update();
        }
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool interrupted_ = false;
    std::optional<Wake> taken_; // the reason to stop the session has taken
    Handle handle_ = Handle::Runner;
    bool runEnded_ = false;
    uint32_t runResult_ = 0;
    uint32_t pumpResult_ = 0; // 0 while the pump has not failed
    bool drain_ = false;
};

// Never destroyed: the platform's handler may still reach it while the process ends.
RunGate &Gate()
{
    static RunGate *gate = new RunGate;
    return *gate;
}

// An interrupt after the session took its reason to stop, which no wait takes: what happens now.
std::string LateInterruptLine(RunGate::Wake taken)
{
    return taken == RunGate::Wake::Interrupted || taken == RunGate::Wake::TimedOut
               ? "qv-host: interrupted; the guest is being powered off already (Ctrl-C again exits at once)"
               : "qv-host: interrupted; the run is ending already (Ctrl-C again exits at once)";
}

void OnInterrupt()
{
    const std::optional<RunGate::Wake> taken = Gate().Interrupt();
    if (taken)
        PrintLine(stdout, LateInterruptLine(*taken));
}

// Seconds as a duration of the steady clock, at most kNeverTimesOut.
Clock::duration Seconds(double seconds)
{
    const std::chrono::duration<double> wanted(seconds);
    return std::chrono::duration_cast<Clock::duration>(wanted < kNeverTimesOut ? wanted : kNeverTimesOut);
}

// "15", "0.5": the patience as the user gave it.
std::string SecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

// A VM that runs, from its first run request to its power-off. Every failure ends the process
// with its line (Fail, CloseVm); Run returns the exit code of a clean end.
class Session
{
public:
    Session(const Exports &qv, HANDLE vm, IoContext *channel, const RunOptions &options)
        : qv_(qv), vm_(vm), channel_(channel), options_(options), gate_(Gate()),
          patience_(Seconds(options.patience))
    {
    }

    int Run()
    {
        runner_ = std::thread(&Session::Runner, this);
        pump_ = std::thread(&Session::Pump, this);
        std::optional<Clock::time_point> deadline;
        const std::chrono::duration<double> timeout(options_.timeout);
        if (options_.timeout >= 0 && timeout < kNeverTimesOut)
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);

        const RunGate::Wake wake = gate_.WaitForReasonToStop(deadline);
        if (wake == RunGate::Wake::Interrupted || wake == RunGate::Wake::TimedOut)
            PrintLine(stdout,
                      wake == RunGate::Wake::Interrupted
                          ? "qv-host: interrupted; asking the guest to power off (Ctrl-C again exits at once)"
                          : "qv-host: timeout passed; asking the guest to power off");
        // Every interrupt gets its line: one that came beside another reason is answered here.
        if (gate_.TakeReason(wake))
            PrintLine(stdout, LateInterruptLine(wake));
        if (wake == RunGate::Wake::PumpFailed)
            Fail(FailureLine("IoProcessMessages", gate_.PumpResult()));
        if (wake == RunGate::Wake::RunEnded)
            return OffByItself();
        return PowerOff();
    }

private:
    // Each run request ends after a time slice; the VM runs while they succeed. A serialised
    // VmStop waits for the current one to end, then the next is refused because the guest is off.
    void Runner()
    {
        uint32_t result;
        while ((result = qv_.VmRun(vm_)) == 0 && gate_.RunnerMayGoOn())
        {
        }
        gate_.RunEnded(result);
    }

    // The channel is read on this thread alone, to the end: Windows cancels the I/O of a thread
    // that exits, so a read it left pending would fail (or, on Wine, look complete) on another.
    void Pump()
    {
        bool delivered = false;
        bool draining = false;
        while (!draining)
        {
            if (!Poll(&delivered))
                return;
            draining = delivered ? gate_.DrainAsked() : gate_.PumpIdle(false);
        }
        // Whatever the guest said up to its power-down line: polls until a few in a row are empty.
        for (int quiet = 0; quiet < kDrainQuietPolls; quiet = delivered ? 0 : quiet + 1)
        {
            if (!Poll(&delivered))
                return;
            if (!delivered)
                gate_.PumpIdle(true);
        }
    }

    // One poll of the channel; false once it failed.
    bool Poll(bool *delivered)
    {
        const unsigned before = LibraryLines();
        const uint32_t result = qv_.IoProcessMessages(channel_);
        if (result != 0)
        {
            gate_.PumpFailed(result);
            return false;
        }
        *delivered = LibraryLines() != before;
        return true;
    }

    // The pump reads what the guest said up to its power-down line, then ends.
    void Drain()
    {
        gate_.AskDrain();
        pump_.join();
        if (gate_.PumpResult() != 0)
            Fail(FailureLine("IoProcessMessages", gate_.PumpResult()));
    }

    // A run request failed: what the guest said before it reaches the host first, since its last
    // lines tell why. A failure of the pump here comes second to the run's, which is the line.
    [[noreturn]] void FailRun()
    {
        gate_.AskDrain();
        pump_.join();
        Fail(FailureLine("VmRun", gate_.RunResult()));
    }

    // The run ended before a VmStop: the guest powered itself off, or the run request failed.
    int OffByItself()
    {
        runner_.join();
        if (gate_.RunResult() != VM_RUN_GUEST_OFF)
            FailRun();
        // What it said reaches the host, then the run is over.
        Drain();
        PrintLine(stdout, "qv-host: the guest powered off by itself");
        CloseHandle(vm_);
        return 0;
    }

    // A guest that does not do its part within the patience: its VM is closed, which ends the
    // guest (the reference driver ends its QEMU), and the process ends with the line. The runner
    // is let go first, so that the handle is closed between two run requests; a driver ends each
    // run request within its time slice, and the close does not wait longer than the patience.
    [[noreturn]] void CloseVm(const std::string &line)
    {
        PrintLine(stderr, line);
        gate_.SetHandle(RunGate::Handle::Closed);
        if (gate_.WaitForRunEnd(patience_))
            runner_.join();
        CloseHandle(vm_);
        std::_Exit(1);
    }

    int PowerOff()
    {
        // The guest's agent answers once it runs, which may be after the guest's boot.
        const auto giveUp = Clock::now() + patience_;
        DWORD answer = 0;
        bool told = false;
        gate_.SetHandle(RunGate::Handle::PowerOff);
        for (;;)
        {
            const DWORD error = qv_.VmCanReceivePowerMessages(vm_, &answer);
            if (error != 0)
                Fail(FailureLine("VmCanReceivePowerMessages", error));
            if (answer != 0 || gate_.RunHasEnded() || Clock::now() >= giveUp)
                break;
            // A guest without an agent would keep the run silent for the whole patience.
            if (!told)
                PrintLine(stdout, "qv-host: the guest's power agent has not answered yet; waiting up to " +
                                      SecondsText(options_.patience) +
                                      " s for it (--patience sets how long; the initramfs from "
                                      "scripts/guest-kernel.sh runs one)");
            told = true;
            // The guest may need run requests to get there.
            gate_.SetHandle(RunGate::Handle::Runner);
            gate_.WaitForRunEnd(kPowerQueryInterval);
            gate_.SetHandle(RunGate::Handle::PowerOff);
        }
        if (answer == 0)
        {
            if (gate_.RunHasEnded())
                return OffByItself();
            CloseVm("qv-host: the guest's power agent never answered; closing its VM");
        }
        const DWORD error = qv_.VmStop(vm_);
        gate_.SetHandle(RunGate::Handle::Runner);
        if (error != 0)
            Fail(FailureLine("VmStop", error));

        // The power-off: VmRun returns once the guest is off. Ctrl-C again exits at once meanwhile.
        if (!gate_.WaitForRunEnd(patience_))
            CloseVm("qv-host: the guest did not power off within " + SecondsText(options_.patience) +
                    " s of VmStop; closing its VM");
        runner_.join();
        if (gate_.RunResult() != VM_RUN_GUEST_OFF)
            FailRun();
        Drain();
        PrintLine(stdout, "qv-host: the guest powered off");
        CloseHandle(vm_);
        return 0;
    }

    const Exports &qv_;
    HANDLE vm_;
    IoContext *channel_;
    const RunOptions &options_;
    RunGate &gate_;
    const Clock::duration patience_;
    std::thread runner_;
    std::thread pump_;
};

} // namespace

int Run(const RunOptions &requested)
{
    g_visibleOut = !requested.raw && IsTerminal(stdout);
    g_visibleErr = !requested.raw && IsTerminal(stderr);
    g_shown = (g_visibleOut || g_visibleErr) && TerminalTakesUtf8() ? Shown::Utf8Line : Shown::Line;
    // A named pipe or a device is refused before anything opens it: the library's open of a
    // named pipe would wait for a writer for good.
    for (const auto &[role, path] :
         {std::pair{"kernel", &requested.kernel}, std::pair{"initrd", &requested.initrd}})
    {
        const std::string problem = NonFileProblem(*path);
        if (!problem.empty())
        {
            PrintLine(stderr, std::string("qv-host: ") + role + " " + *path + ": " + problem);
            return 1;
        }
    }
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
    InstallInterruptHandler(OnInterrupt);

    // The documented order: the callback first, since every later export may report through it.
    qv.LogSetCallback(OnLibraryLine);
    DWORD vmId = 0;
    HANDLE vm = qv.VmCreate(options.name.c_str(), options.kernel.c_str(), &vmId);
    if (vm == nullptr)
    {
        const DWORD code = GetLastError(); // before the lock of the output, which may change it
        Fail(CreateFailureLine(code, options.kernel, LastLibraryLine()));
    }
    DWORD error = qv.VmLoadInitrd(vm, options.initrd.c_str());
    if (error != 0)
        Fail(InitrdFailureLine(error, options.initrd, LastLibraryLine()));
    error = qv.VmStart(vm);
    if (error != 0)
        Fail(FailureLine("VmStart", error));
    IoContext *channel = qv.IoAttach(vmId);
    if (channel == nullptr)
        Fail(FailureLine("IoAttach", GetLastError()));

    PrintLine(stdout, "qv-host: VM '" + options.name + "' (id " + std::to_string(vmId) +
                          ") runs; Ctrl-C powers it off");
    Session session(qv, vm, channel, options);
    return session.Run();
}

} // namespace QvHost
