// One guest of the QEMU engine: a qemu-system-i386 process (KVM or TCG) booting a BootImage, its QMP
// monitor, its console (QEMU's standard output) turned into guest log messages, and the power agent on its
// second serial port. One I/O thread of its own serves all of them; it also starts QEMU, so that QEMU gets
// SIGKILL when that thread ends (PR_SET_PDEATHSIG), whatever way the host process ends. QEMU runs in a
// session of its own, so that the signals of the host's terminal (Ctrl-C) reach the host alone.
//
// Power agent protocol (second serial port, one ASCII line each, LF-terminated):
//   guest -> host  "qv-agent: ready"   the agent listens; power messages may be sent from now on
//   host -> guest  "power N"           a power message with payload N; "power 1" powers off
// Any other line is ignored by both sides.
//
// A guest whose CPU halted with interrupts off (QMP "info registers" twice, half a second apart)
// is dead and ended as a fault. How a guest ends: QMP's SHUTDOWN event with reason "guest-shutdown" is a
// clean power-off; "guest-reset" (a triple fault, or panic=-1 with -no-reboot) or any other end, an exit
// status other than 0 or a signal, is a fault, reported with QEMU's exit status and its last stderr line.
// Console output that no channel took within a few seconds after QEMU ended is lost, and makes any end a
// fault, reported with the number of the guest's bytes lost.
#pragma once

#include "BootImage.h"
#include "ConsoleLines.h"
#include "KvmProbe.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace QvQemu
{

struct QemuOptions
{
    std::string binary = "qemu-system-i386";
    size_t backlog = kConsoleBacklog;
    Accel accel = Accel::Auto;
    // Whether the host's KVM runs 32-bit paged guests; asked at Start unless accel is Tcg.
    std::function<const KvmProbeResult &()> probe = KvmProbeOnce;
};

struct QemuEvents
{
    // One whole guest log message; false: not taken now, offered again later. Called on the I/O
    // thread, never with the guest's lock held.
    std::function<bool(const uint8_t *message, size_t size)> deliver;
    // The agent said it is ready.
    std::function<void()> agentReady;
    // The guest ended; clean: it powered off. Reason: one line for a fault.
    std::function<void(bool clean, const std::string &reason)> ended;
    // Something the host must know that does not end the guest: once QEMU has started, what it
    // runs on ("runs on KVM", "runs on TCG: ..."), before any other event; a power message not
    // delivered.
    std::function<void(const std::string &line)> note;
};

class QemuGuest
{
public:
    QemuGuest(QemuOptions options, QemuEvents events);
    // Ends QEMU (QMP quit, then SIGKILL), joins the I/O thread, closes every descriptor.
    ~QemuGuest();
    QemuGuest(const QemuGuest &) = delete;
    QemuGuest &operator=(const QemuGuest &) = delete;

    // Starts QEMU with memoryMiB of RAM on the boot image in the memory file `image` (a finished
    // BootImageFile, which the guest takes over in any case), named after the VM (ps shows it), on
    // the accelerator the options choose; false with a reason if it could not be started (KVM asked
    // for where the probe fails, say; the events are then never called).
    bool Start(int image, uint32_t memoryMiB, const std::string &name, std::string *why);
    // The same on the boot image of the input, built here.
    bool Start(const BootInput &input, const std::string &name, std::string *why);
    // Queues a power message for the agent and returns at once: the I/O thread writes it as the
    // agent's port takes it. One that waits already is not queued twice; one that cannot be
    // delivered is reported through the note event.
    void PowerMessage(uint32_t payload);
    // QEMU's process id while it runs, else 0 (for tests).
    pid_t Pid() const
    {
        return pid_.load();
    }

private:
    void Loop();
    bool Spawn(std::string *why);
    // Hands the backlog's messages to the channel while it takes them; whether it took any.
    bool Deliver();
    // One read of each stream; a stream at its end (or failed) is marked closed.
    bool ReadConsole(); // whether it brought bytes
    void ReadQmp();
    void ReadStderr();
    void ReadAgent();
    bool AgentWaiting();
    void WriteAgent();
    void CheckHalted(const std::string &reply);
    // QEMU ended (Status from waitpid): the rest of its output, then the ended event.
    void Finish(int status);
    // QEMU is told to quit, then killed; its wait status.
    int TakeDown();

    QemuOptions options_;
    QemuEvents events_;
    ConsoleLines console_;
    std::vector<std::string> argv_;
    std::string accelLine_; // the note of what QEMU runs on
    int image_ = -1;        // memfd with the boot image
    int console_fd_ = -1, agent_fd_ = -1, qmp_fd_ = -1, stderr_fd_ = -1, wake_fd_ = -1, wakeRead_ = -1;
    int child_console_ = -1, child_agent_ = -1, child_qmp_ = -1, child_stderr_ = -1;
    int pidfd_ = -1; // QEMU's process, readable once it ended; -1 where the kernel has no pidfd_open
    bool consoleOpen_ = true, qmpOpen_ = true, stderrOpen_ = true, agentOpen_ = true;
    std::atomic<pid_t> pid_{0};
    std::mutex agentLock_;
    std::deque<std::string> agentOut_; // under agentLock_: lines for the agent, the first partly written
    size_t agentWritten_ = 0;          // under agentLock_
    size_t agentRefused_ = 0;          // under agentLock_: messages the full queue did not take
    bool agentClosedSaid_ = false;     // the note that the agent's port is closed was given
    std::string qmpIn_, agentIn_, stderrIn_, lastStderr_, shutdownReason_;
    std::string stuck_; // why the engine ended a guest that cannot go on
    int haltSeen_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex startLock_;
    std::condition_variable started_;
    int startState_ = 0; // 0 waiting, 1 running, 2 failed
    std::string startWhy_;
    std::thread thread_;
};

} // namespace QvQemu
