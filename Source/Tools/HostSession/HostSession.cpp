// The run protocol of a host; see HostSession.h.
#include "HostSession.h"

#include <QvHypervisor.h>

namespace QvSession
{

namespace
{

// Between two power queries the runner has the handle, so that the guest runs towards its agent.
constexpr std::chrono::milliseconds kPowerQueryInterval(50);
// A timeout this long never passes; beyond it the steady clock could not hold the deadline.
constexpr std::chrono::duration<double> kNeverTimesOut(1e9);

thread_local void *t_pumping = nullptr;

// Seconds as a duration of the steady clock, at most kNeverTimesOut.
Clock::duration Seconds(double seconds)
{
    const std::chrono::duration<double> wanted(seconds);
    return std::chrono::duration_cast<Clock::duration>(wanted < kNeverTimesOut ? wanted : kNeverTimesOut);
}

} // namespace

// ---- The gate ---------------------------------------------------------------------------------

std::optional<Note> RunGate::AskStop()
{
    std::optional<Wake> taken;
    Change([&] {
        stopAsked_ = true;
        taken = taken_;
    });
    if (taken)
        return LateNote(*taken);
    return std::nullopt;
}

// A stop asked after the session took its reason to stop, which no wait takes: what happens now.
Note RunGate::LateNote(Wake taken)
{
    return taken == Wake::StopAsked || taken == Wake::TimedOut ? Note::LateStopPowersOff
                                                               : Note::LateStopRunEnds;
}

// The session has said why it stops: from now on AskStop answers an ask. Whether one came that
// the reason does not answer (it came with another reason, or after it), which the session then
// answers.
bool RunGate::TakeReason(Wake wake)
{
    std::lock_guard<std::mutex> guard(lock_);
    taken_ = wake;
    return stopAsked_ && wake != Wake::StopAsked;
}

void RunGate::SetHandle(Handle owner)
{
    Change([&] { handle_ = owner; });
}

// The runner, after a run request that succeeded: waits while the power-off has the handle, and
// says whether to send the next one.
bool RunGate::RunnerMayGoOn()
{
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return handle_ != Handle::PowerOff; });
    return handle_ == Handle::Runner;
}

void RunGate::RunEnded(uint32_t result)
{
    Change([&] {
        runEnded_ = true;
        runResult_ = result;
    });
}

void RunGate::PumpFailed(uint32_t result)
{
    Change([&] { pumpResult_ = result; });
}

void RunGate::AskDrain()
{
    Change([&] { drain_ = true; });
}

void RunGate::EndPump()
{
    Change([&] { pumpEnd_ = true; });
}

// Until the stop is asked, the deadline (none: no timeout), the end of the run or the pump's
// failure.
RunGate::Wake RunGate::WaitForReasonToStop(const std::optional<Clock::time_point> &deadline)
{
    std::unique_lock<std::mutex> lock(lock_);
    auto reason = [&] { return stopAsked_ || runEnded_ || pumpResult_ != 0; };
    if (deadline)
        changed_.wait_until(lock, *deadline, reason);
    else
        changed_.wait(lock, reason);
    if (pumpResult_ != 0)
        return Wake::PumpFailed;
    if (runEnded_)
        return Wake::RunEnded;
    return stopAsked_ ? Wake::StopAsked : Wake::TimedOut;
}

// Until the run has ended, for at most `patience` when one is given; whether it has.
bool RunGate::WaitForRunEnd(std::optional<Clock::duration> patience)
{
    std::unique_lock<std::mutex> lock(lock_);
    auto ended = [&] { return runEnded_; };
    if (patience)
        return changed_.wait_for(lock, *patience, ended);
    changed_.wait(lock, ended);
    return true;
}

// The pump's pause after a poll that brought nothing: `idle`, cut short when the drain is asked
// for while the pump is not draining yet, or the pump is to end. Whether the drain is asked for.
bool RunGate::PumpIdle(bool draining, std::chrono::milliseconds idle)
{
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, idle, [&] { return drain_ != draining || pumpEnd_; });
    return drain_;
}

bool RunGate::RunHasEnded()
{
    std::lock_guard<std::mutex> guard(lock_);
    return runEnded_;
}

bool RunGate::DrainAsked()
{
    std::lock_guard<std::mutex> guard(lock_);
    return drain_;
}

bool RunGate::PumpToEnd()
{
    std::lock_guard<std::mutex> guard(lock_);
    return pumpEnd_;
}

uint32_t RunGate::RunResult()
{
    std::lock_guard<std::mutex> guard(lock_);
    return runResult_;
}

uint32_t RunGate::PumpResult()
{
    std::lock_guard<std::mutex> guard(lock_);
    return pumpResult_;
}

// ---- The session ------------------------------------------------------------------------------

HostSession::HostSession(const Exports &qv, HANDLE vm, IoContext *channel, const Settings &settings,
                         RunGate &gate, std::function<void(Note)> notes)
    : qv_(qv), vm_(vm), channel_(channel), settings_(settings), gate_(gate), notes_(std::move(notes)),
      patience_(Seconds(settings.patience))
{
}

HostSession::~HostSession()
{
    if (runner_.joinable())
    {
        gate_.SetHandle(RunGate::Handle::Closed);
        runner_.join();
    }
    if (pump_.joinable())
    {
        gate_.EndPump();
        pump_.join();
    }
}

void *HostSession::PumpingTag()
{
    return t_pumping;
}

Outcome HostSession::Run()
{
    runner_ = std::thread(&HostSession::Runner, this);
    pump_ = std::thread(&HostSession::Pump, this);
    std::optional<Clock::time_point> deadline;
    const std::chrono::duration<double> timeout(settings_.timeout);
    if (settings_.timeout >= 0 && timeout < kNeverTimesOut)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);

    const RunGate::Wake wake = gate_.WaitForReasonToStop(deadline);
    if (wake == RunGate::Wake::StopAsked || wake == RunGate::Wake::TimedOut)
        notes_(wake == RunGate::Wake::StopAsked ? Note::StopAsked : Note::TimedOut);
    // Every ask gets its note: one that came beside another reason is answered here.
    if (gate_.TakeReason(wake))
        notes_(RunGate::LateNote(wake));
    if (wake == RunGate::Wake::PumpFailed)
        return {Outcome::End::Failed, "IoProcessMessages", gate_.PumpResult()};
    if (wake == RunGate::Wake::RunEnded)
        return OffByItself();
    return PowerOff();
}

// Each run request ends after a time slice; the VM runs while they succeed. A serialised VmStop
// waits for the current one to end, then the next is refused because the guest is off.
void HostSession::Runner()
{
    uint32_t result;
    while ((result = qv_.VmRun(vm_)) == 0 && gate_.RunnerMayGoOn())
    {
    }
    gate_.RunEnded(result);
}

// The channel is read on this thread alone, to the end: Windows cancels the I/O of a thread that
// exits, so a read it left pending would fail (or, on Wine, look complete) on another.
void HostSession::Pump()
{
    struct Pumping
    {
        explicit Pumping(void *tag)
        {
            t_pumping = tag;
        }
        ~Pumping()
        {
            t_pumping = nullptr;
        }
    } pumping(settings_.tag);
    bool delivered = false;
    bool draining = false;
    while (!draining)
    {
        if (!Poll(&delivered) || gate_.PumpToEnd())
            return;
        draining = delivered ? gate_.DrainAsked() : gate_.PumpIdle(false, settings_.pumpIdle);
    }
    // Whatever the guest said up to its power-down line: polls until a few in a row are empty.
    for (int quiet = 0; quiet < settings_.drainQuietPolls; quiet = delivered ? 0 : quiet + 1)
    {
        if (!Poll(&delivered) || gate_.PumpToEnd())
            return;
        if (!delivered)
            gate_.PumpIdle(true, settings_.pumpIdle);
    }
}

unsigned HostSession::LinesSeen() const
{
    return settings_.linesSeen ? settings_.linesSeen() : 0;
}

// One poll of the channel; false once it failed.
bool HostSession::Poll(bool *delivered)
{
    const unsigned before = LinesSeen();
    const uint32_t result = qv_.IoProcessMessages(channel_);
    if (result != 0)
    {
        gate_.PumpFailed(result);
        return false;
    }
    *delivered = LinesSeen() != before;
    return true;
}

// The pump reads what the guest said up to its power-down line, then ends; its failure, if it
// failed.
std::optional<Outcome> HostSession::Drain()
{
    gate_.AskDrain();
    pump_.join();
    if (gate_.PumpResult() != 0)
        return Outcome{Outcome::End::Failed, "IoProcessMessages", gate_.PumpResult()};
    return std::nullopt;
}

// A run request failed: what the guest said before it reaches the host first, since its last lines
// tell why. A failure of the pump here comes second to the run's, which is the outcome.
Outcome HostSession::FailRun()
{
    gate_.AskDrain();
    pump_.join();
    return {Outcome::End::Failed, "VmRun", gate_.RunResult()};
}

// The run ended before a VmStop: the guest powered itself off, or the run request failed.
Outcome HostSession::OffByItself()
{
    runner_.join();
    if (gate_.RunResult() != VM_RUN_GUEST_OFF)
        return FailRun();
    // What it said reaches the host, then the run is over.
    if (std::optional<Outcome> failed = Drain())
        return *failed;
    return {Outcome::End::OffByItself, nullptr, 0};
}

// A guest that does not do its part within the patience: its VM is closed, which ends the guest
// (the reference driver ends its QEMU). The runner is let go first, so that the handle is closed
// between two run requests; a driver ends each run request within its time slice, and the close
// does not wait longer than the patience.
Outcome HostSession::CloseVm(Note why)
{
    notes_(why);
    gate_.SetHandle(RunGate::Handle::Closed);
    if (gate_.WaitForRunEnd(patience_))
        runner_.join();
    CloseHandle(vm_);
    return {Outcome::End::ClosedVm, nullptr, 0};
}

Outcome HostSession::PowerOff()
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
            return {Outcome::End::Failed, "VmCanReceivePowerMessages", error};
        if (answer != 0 || gate_.RunHasEnded() || Clock::now() >= giveUp)
            break;
        // A guest without an agent would keep the run silent for the whole patience.
        if (!told)
            notes_(Note::AgentWaits);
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
        return CloseVm(Note::AgentNeverAnswered);
    }
    const DWORD error = qv_.VmStop(vm_);
    gate_.SetHandle(RunGate::Handle::Runner);
    if (error != 0)
        return {Outcome::End::Failed, "VmStop", error};

    // The power-off: VmRun returns once the guest is off.
    if (!gate_.WaitForRunEnd(patience_))
        return CloseVm(Note::NotOffInTime);
    runner_.join();
    if (gate_.RunResult() != VM_RUN_GUEST_OFF)
        return FailRun();
    if (std::optional<Outcome> failed = Drain())
        return *failed;
    return {Outcome::End::PoweredOff, nullptr, 0};
}

} // namespace QvSession
