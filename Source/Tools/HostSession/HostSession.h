// A host's run of one VM through the library's exports, from its first run request to its
// power-off: the one run protocol of qv-host, the bench's guest runs and qv-guest-probe.exe.
//
// Three parts meet at one gate. The runner sends run requests until the guest is off; the pump
// reads the guest's channel on a thread of its own; the thread that calls Run waits for a reason
// to stop (the stop asked, the timeout, the end of the run, the pump's failure) and then powers
// the guest off: the power query until the guest's agent answers, then VmStop, each sent between
// two run requests. A guest that does not answer, or is not off, within the patience has its VM
// closed. Once the guest is off the pump drains the channel, so that what the guest said up to its
// power-down reaches the host.
//
// The session runs over a table of the exports, so that a host that resolves them from the DLL
// (qv-host.exe) and one that links them (the Linux build, an import library) share it. It prints
// nothing and ends no process: it tells its host what happens (Note) and how the run ended
// (Outcome), and the host words both.
#pragma once

#include <QvServiceNative.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace QvSession
{

// The exports as a host reaches them.
struct Exports
{
    QV_IO_ATTACH_FUNC *IoAttach;
    QV_IO_PROCESS_MESSAGES_FUNC *IoProcessMessages;
    QV_LOG_SET_CALLBACK_FUNC *LogSetCallback;
    QV_VM_CAN_RECEIVE_POWER_MESSAGES_FUNC *VmCanReceivePowerMessages;
    QV_VM_CREATE_FUNC *VmCreate;
    QV_VM_LOAD_INITRD_FUNC *VmLoadInitrd;
    QV_VM_RUN_FUNC *VmRun;
    QV_VM_START_FUNC *VmStart;
    QV_VM_STOP_FUNC *VmStop;
};

// The exports of a library the host links (the static library on Linux, the DLL's import library
// on Windows). Inline, so that a host that resolves them otherwise never references them.
inline Exports LinkedExports()
{
    return {&IoAttach, &IoProcessMessages, &LogSetCallback, &VmCanReceivePowerMessages,
            &VmCreate, &VmLoadInitrd,      &VmRun,          &VmStart,
            &VmStop};
}

using Clock = std::chrono::steady_clock;

// What the session tells its host as the run goes, for the host to word.
enum class Note
{
    StopAsked,          // the stop was asked (RunGate::AskStop): the power-off begins
    TimedOut,           // the timeout passed: the power-off begins
    LateStopPowersOff,  // the stop was asked again, or after the timeout: the power-off is under way
    LateStopRunEnds,    // the stop was asked while the run ends already (off, or failed)
    AgentWaits,         // the agent has not answered the power query yet: the session waits for it
    AgentNeverAnswered, // within the patience: the VM is closed next
    NotOffInTime        // within the patience after VmStop: the VM is closed next
};

// How the run ended. After OffByItself and PoweredOff both threads have ended and the guest is
// off; the host closes the VM handle. After Failed the threads may still run; the host ends the
// process or lets the session's destructor end them, then closes the handle. After ClosedVm the
// session has closed the handle itself.
struct Outcome
{
    enum class End
    {
        OffByItself, // the guest powered off with no VmStop
        PoweredOff,  // by VmStop
        Failed,      // `step` returned `code`
        ClosedVm     // a guest that did not do its part within the patience
    };
    End end;
    const char *step; // Failed: "VmRun", "IoProcessMessages", "VmCanReceivePowerMessages", "VmStop"
    uint32_t code;
};

struct Settings
{
    double timeout = -1;  // seconds from Run's start until the power-off begins; below 0: none
    double patience = 15; // seconds the guest has to answer the power query, and again to be off
    // How many lines the host's log callback has taken so far: a poll that raised it delivered.
    // Without it every poll counts as empty, and the pump pauses after each.
    std::function<unsigned()> linesSeen;
    // Between two polls of the channel when the last one brought nothing: the library's channel
    // gives a host nothing to wait on.
    std::chrono::milliseconds pumpIdle{10};
    // The drain after the guest is off ends when this many polls in a row brought nothing.
    int drainQuietPolls = 3;
    // Handed back by PumpingTag on the pump's thread: the library reports a channel's lines on the
    // thread that pumps it, so a host of several VMs tells them apart by it.
    void *tag = nullptr;
};

class HostSession;

// Where the parts of a run meet. Each change is made under the one lock and announced to every
// waiter; each part waits here for the change it needs, and nowhere else. A host makes the gate
// before the session when the stop may be asked before the session starts (a Ctrl-C handler), and
// keeps it as long as that handler may reach it.
class RunGate
{
public:
    // Asks the session to power the guest off; any thread, also before the run has started. The
    // note for the host to give when the session had taken its reason to stop already, so that no
    // wait of the session takes this ask.
    std::optional<Note> AskStop();

private:
    friend class HostSession;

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
        PumpFailed, // IoProcessMessages returned a code
        RunEnded,   // a run request failed: 21 when the guest is off
        StopAsked,
        TimedOut
    };

    static Note LateNote(Wake taken);
    bool TakeReason(Wake wake);
    void SetHandle(Handle owner);
    bool RunnerMayGoOn();
    void RunEnded(uint32_t result);
    void PumpFailed(uint32_t result);
    void AskDrain();
    void EndPump();
    Wake WaitForReasonToStop(const std::optional<Clock::time_point> &deadline);
    bool WaitForRunEnd(std::optional<Clock::duration> patience = std::nullopt);
    bool PumpIdle(bool draining, std::chrono::milliseconds idle);
    bool RunHasEnded();
    bool DrainAsked();
    bool PumpToEnd();
    uint32_t RunResult();
    uint32_t PumpResult();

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
    bool stopAsked_ = false;
    std::optional<Wake> taken_; // the reason to stop the session has taken
    Handle handle_ = Handle::Runner;
    bool runEnded_ = false;
    uint32_t runResult_ = 0;
    uint32_t pumpResult_ = 0; // 0 while the pump has not failed
    bool drain_ = false;
    bool pumpEnd_ = false; // the pump ends after its current poll, drained or not
};

// One VM that runs, from VmStart and IoAttach (the host's) to its power-off. One Run per session.
class HostSession
{
public:
    // `notes` is called on the thread that calls Run, or on the one that asks the stop for a
    // late note (AskStop returns it there instead).
    HostSession(const Exports &qv, HANDLE vm, IoContext *channel, const Settings &settings, RunGate &gate,
                std::function<void(Note)> notes);
    // Ends the threads that still run after a failure: lets the runner go after its current run
    // request and has the pump drain.
    ~HostSession();
    HostSession(const HostSession &) = delete;
    HostSession &operator=(const HostSession &) = delete;

    Outcome Run();

    // The tag of the session whose pump runs on this thread; null on every other thread.
    static void *PumpingTag();

private:
    void Runner();
    void Pump();
    bool Poll(bool *delivered);
    std::optional<Outcome> Drain();
    Outcome FailRun();
    Outcome OffByItself();
    Outcome CloseVm(Note why);
    Outcome PowerOff();
    unsigned LinesSeen() const;

    const Exports qv_;
    HANDLE vm_;
    IoContext *channel_;
    const Settings settings_;
    RunGate &gate_;
    const std::function<void(Note)> notes_;
    const Clock::duration patience_;
    std::thread runner_;
    std::thread pump_;
};

} // namespace QvSession
