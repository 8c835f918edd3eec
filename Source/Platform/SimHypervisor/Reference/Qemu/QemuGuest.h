// One guest of the QEMU engine: a qemu-system-i386 process (KVM or TCG) booting a BootImage, its QMP
// monitor, its console (QEMU's standard output) turned into guest log messages, and the power agent on its
// second serial port. One I/O thread of its own serves all of them: it wires QEMU's process
// (QemuProcess.h), its command line (QemuArgs.h), the monitor (QmpMonitor.h), the agent
// (PowerAgent.h) and the console (ConsoleLines.h) together, and says how the guest ended
// (QemuEnd.h). It also starts QEMU, so that QEMU dies with that thread, whatever way the host process
// ends.
//
// The I/O thread asks the monitor every half second whether the CPU has halted with interrupts off:
// a guest whose CPU stays so is dead, and ended as a fault. Console output that no channel took
// within a few seconds after QEMU ended is lost, and makes any end a fault.
#pragma once

#include "BootImage.h"
#include "ConsoleLines.h"
#include "KvmProbe.h"
#include "PowerAgent.h"
#include "QemuEnd.h"
#include "QemuLoad.h"
#include "QemuProcess.h"
#include "QmpMonitor.h"
#include "StreamLines.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace QvQemu
{

// QV_QEMU_MONITOR_DIR, or empty.
std::string QemuMonitorDirFromEnvironment();

struct QemuOptions
{
    std::string binary = "qemu-system-i386";
    size_t backlog = kConsoleBacklog;
    Accel accel = Accel::Auto;
    // Whether the host's KVM runs 32-bit paged guests; asked at Start unless accel is Tcg.
    std::function<const KvmProbeResult &()> probe = KvmProbeOnce;
    // A folder for each QEMU's human monitor socket (QemuArgs.h); empty: none.
    std::string monitorDir = QemuMonitorDirFromEnvironment();
};

// What a guest reports, as the model takes it (ModelGuestMessage, ModelGuestPowerReady,
// ModelGuestOff, and the driver's lines): a shell gives them to the engine, and the engine to each
// of its guests as they are. Called on the guest's I/O thread, never with a lock of the guest's or
// the engine's held; the shell takes its own lock in them.
struct QemuReports
{
    // One whole guest message of VM vmId: ModelGuestMessage's answer; anything but 0 offers it again
    // later.
    std::function<uint32_t(uint32_t vmId, const uint8_t *message, uint32_t size)> message;
    // ModelGuestPowerReady: the agent said it is ready (1).
    std::function<void(uint32_t vmId, uint8_t ready)> powerReady;
    // The guest ended: ModelGuestOff with error (0: it powered off, QV_MODEL_ERROR_GEN_FAILURE: a
    // fault), after the driver's line that says why ("driver: VM n is off: ..."), empty for none.
    std::function<void(uint32_t vmId, uint32_t error, const std::string &line)> off;
    // A driver line that does not end the guest ("driver: VM n: ..."): once QEMU has started, what
    // it runs on ("runs on KVM", "runs on TCG, as asked"), before any other report; a power message
    // not delivered.
    std::function<void(const std::string &line)> note;
};

class QemuGuest
{
public:
    // The guest of VM vmId, which its reports and its driver's lines name.
    QemuGuest(QemuOptions options, uint32_t vmId, QemuReports reports);
    // Ends QEMU (QMP quit, then SIGKILL), joins the I/O thread, closes every descriptor.
    ~QemuGuest();
    QemuGuest(const QemuGuest &) = delete;
    QemuGuest &operator=(const QemuGuest &) = delete;

    // Starts QEMU with memoryMiB of RAM on the boot image in the memory file `image` (a finished
    // BootImageFile, which the guest takes over in any case), named after the VM (ps shows it), on
    // the accelerator chosen (its line is the guest's first note); false with a reason if it could
    // not be started (the choice refused KVM, say; nothing is then reported).
    bool Start(int image, uint32_t memoryMiB, const std::string &name, const AccelChoice &accel,
               std::string *why);
    // The same on the boot image of the input, built here, on the accelerator the options choose.
    bool Start(const BootInput &input, const std::string &name, std::string *why);
    // Queues a power message for the agent and returns at once: the I/O thread writes it as the
    // agent's port takes it. One that waits already is not queued twice; one that cannot be
    // delivered is reported through a note.
    void PowerMessage(uint32_t payload);
    // QEMU's process id while it runs, else 0 (for tests).
    pid_t Pid() const
    {
        return process_.Pid();
    }

private:
    void Loop();
    // Hands the backlog's messages to the channel while it takes them; whether it took any.
    bool Deliver();
    // One read of each stream; a stream at its end (or failed) is marked closed.
    bool ReadConsole(); // whether it brought bytes
    void ReadQmp();
    void ReadStderr();
    void ReadAgent();
    void WriteAgent();
    // QEMU ended (Status from waitpid): the rest of its output, then the guest's off report.
    void Finish(int status);
    // A driver line of this VM that does not end it: "driver: VM n: " and the line.
    void Note(const std::string &line);

    QemuOptions options_;
    uint32_t vmId_;
    QemuReports reports_;
    std::vector<std::string> argv_;
    std::string monitorPath_; // QEMU's human monitor socket, removed once QEMU has ended
    std::string accelLine_;   // the note of what QEMU runs on
    int image_ = -1;          // memfd with the boot image, until QEMU has loaded it
    int stub_ = -1;           // memfd with the stub QEMU loads as its kernel (QemuLoad.h)
    QemuProcess process_;
    int wake_ = -1, wakeRead_ = -1; // a byte in it wakes the I/O thread
    // Of the I/O thread alone: the streams, and what the guest's end is judged by.
    ConsoleLines console_;
    QmpMonitor monitor_;
    StreamLines stderrLines_;
    bool consoleOpen_ = true, qmpOpen_ = true, stderrOpen_ = true;
    QemuEndFacts end_;
    std::mutex agentLock_;
    PowerAgent agent_; // under agentLock_: PowerMessage queues on the caller's thread
    std::atomic<bool> stopping_{false};
    std::mutex startLock_;
    std::condition_variable started_;
    int startState_ = 0; // 0 waiting, 1 running, 2 failed
    std::string startWhy_;
    std::thread thread_;
};

} // namespace QvQemu
