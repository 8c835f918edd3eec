// How a guest of the QEMU engine ended, from what the engine saw of it: QMP's SHUTDOWN event with
// reason "guest-shutdown" and an exit status of 0 is a clean power-off; "guest-reset" (a triple
// fault, or panic=-1 with -no-reboot) or any other end, an exit status other than 0 or a signal, is
// a fault, said with QEMU's exit status and its last stderr line. A guest the engine ended since it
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

struct QemuEndFacts
{
    int status = 0;             // QEMU's wait status
    std::string shutdownReason; // of QMP's last SHUTDOWN event; empty: none came
    std::string stuck;          // why the engine ended a guest that cannot go on; empty: it did not
    std::string lastStderr;     // QEMU's last stderr line that was not empty
    size_t lostBytes = 0;       // of the guest's console output
};

struct QemuEnd
{
    bool clean;         // the guest powered off and every byte it wrote reached a channel
    std::string reason; // for a fault: one clause per cause, each saying what went wrong
};

QemuEnd QemuEndJudge(const QemuEndFacts &facts);

} // namespace QvQemu
