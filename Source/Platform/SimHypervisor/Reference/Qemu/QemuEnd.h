// How a guest of the QEMU engine ended, from what the engine saw of it: QMP's SHUTDOWN event with
// reason "guest-shutdown" and an exit status of 0 is a clean power-off; "guest-reset" (a triple
// fault, or panic=-1 with -no-reboot) or any other end, an exit status other than 0 or a signal, is
// a fault, said with QEMU's exit status and its last stderr line. A QEMU that did not exit after its
// SHUTDOWN event and was killed ends the guest as the event says. A guest the engine ended since it
// could not go on is a fault that says why. Console output that no channel took makes any end a
// fault, said with the number of the guest's bytes lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace QvQemu
{

// After QEMU ended, the console's backlog is offered this long without progress before the VM is
// off; what is still held then is lost.
constexpr std::chrono::seconds kDrainPatience(3);
// After QMP's SHUTDOWN event QEMU only cleans up and exits, within milliseconds; one still there
// this long after it is hung in its cleanup (QEMU 7.2's monitor may wait there for good on the QMP
// command it was running when the guest powered off) and is killed. The guest's end stands as the
// event said: a power-off stays clean.
constexpr std::chrono::seconds kExitPatience(5);

struct QemuEndFacts
{
    int status = 0;             // QEMU's wait status
    std::string shutdownReason; // of QMP's last SHUTDOWN event; empty: none came
    std::string stuck;          // why the engine ended a guest that cannot go on; empty: it did not
    std::string lastStderr;     // QEMU's last stderr line that was not empty
    size_t lostBytes = 0;       // of the guest's console output
    // QEMU sent its SHUTDOWN event and did not exit within kExitPatience: the engine killed it.
    bool killedAfterShutdown = false;
};

struct QemuEnd
{
    bool clean;         // the guest powered off and every byte it wrote reached a channel
    std::string reason; // for a fault: one clause per cause, each saying what went wrong
};

QemuEnd QemuEndJudge(const QemuEndFacts &facts);

} // namespace QvQemu
