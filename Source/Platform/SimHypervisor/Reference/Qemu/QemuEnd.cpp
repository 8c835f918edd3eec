// How a guest of the QEMU engine ended; see QemuEnd.h.

#include "QemuEnd.h"

#include <sys/wait.h>

namespace QvQemu
{

namespace
{
std::string Describe(int status)
{
    // On Linux a wait status of 256 reads as exit status 1, and 9 as death by signal 9.
    if (WIFEXITED(status))
        return "QEMU exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "QEMU was killed by signal " + std::to_string(WTERMSIG(status));
    return "QEMU ended with wait status " + std::to_string(status);
}
} // namespace

QemuEnd QemuEndJudge(const QemuEndFacts &facts)
{
    // After the engine's own kill the wait status no longer counts; the SHUTDOWN event alone
    // decides.
    const bool exitedWell =
        facts.killedAfterShutdown || (WIFEXITED(facts.status) && WEXITSTATUS(facts.status) == 0);
    QemuEnd end{facts.shutdownReason == "guest-shutdown" && exitedWell, ""};
    auto add = [&end](const std::string &clause) { end.reason += (end.reason.empty() ? "" : "; ") + clause; };
    const std::string lastStderr = facts.lastStderr.empty() ? "(none)" : facts.lastStderr;
    if (!facts.stuck.empty())
    {
        // Needed even when the guest powered off and QEMU exited with 0, since both would have
        // left the end clean.
        end.clean = false;
        add(facts.stuck + "; QEMU was told to quit; its last stderr line: " + lastStderr);
    }
    else if (!end.clean)
    {
        // "guest-shutdown" gets here only with a bad exit: status 1 gives "QEMU shut down
        // (guest-shutdown); QEMU exited with status 1", then the stderr line. With no event, the
        // exit alone is told.
        if (facts.shutdownReason == "guest-reset")
            add("the guest reset (a triple fault, or a reboot after a panic)");
        else if (!facts.shutdownReason.empty())
            add("QEMU shut down (" + facts.shutdownReason + ")");
        const std::string how = facts.killedAfterShutdown
                                    ? "QEMU did not exit within " + std::to_string(kExitPatience.count()) +
                                          " s after it shut down and was killed"
                                    : Describe(facts.status);
        add(how + "; its last stderr line: " + lastStderr);
    }
    // Guest output lost is a fault of the run whatever the guest did: the host must not take the
    // run for whole.
    if (facts.lostBytes != 0)
    {
        end.clean = false;
        // Joins any earlier cause after "; ", or stands alone when the end was clean until here.
        add(std::to_string(facts.lostBytes) +
            " bytes of guest console output were lost, since no channel took them within " +
            std::to_string(kDrainPatience.count()) + " s after QEMU ended");
    }
    // The reason is empty exactly when the end is clean.
    return end;
}

} // namespace QvQemu
