// QEMU's process for one guest: the channels it gets (console and stderr pipes, agent and monitor
// socket pairs), its start, the watch on its end, and its takedown. It knows nothing of what
// crosses the channels. QEMU is started by vfork on the calling thread, and gets SIGKILL when that
// thread ends (PR_SET_PDEATHSIG), whatever way the host process ends; it runs in a session of its
// own, so that the signals of the host's terminal (Ctrl-C) reach the host alone; and it holds the
// descriptors QemuArgs.h names and nothing else of the host.
#pragma once

#include <atomic>
#include <string>
#include <sys/types.h>
#include <vector>

namespace QvQemu
{

class QemuProcess
{
public:
    QemuProcess() = default;
    // Closes every descriptor; a QEMU still running is not waited for (TakeDown ends it).
    ~QemuProcess();
    QemuProcess(const QemuProcess &) = delete;
    QemuProcess &operator=(const QemuProcess &) = delete;

    // Creates the channels; the host's ends do not block. False with a reason.
    bool Open(std::string *why);
    // Starts argv (argv[0] found on the PATH) on the channels and the boot image's two files (the
    // caller's descriptors, which stay open for it) and waits for the exec only; false with a
    // reason if it could not be started. Called on the thread whose end is QEMU's.
    bool Spawn(const std::vector<std::string> &argv, int stub, int image, std::string *why);

    // The host's ends of the channels.
    int Console() const
    {
        return console_;
    }
    int Agent() const
    {
        return agent_;
    }
    int Qmp() const
    {
        return qmp_;
    }
    int Stderr() const
    {
        return stderr_;
    }
    // Readable once QEMU ended; -1 where the kernel has no pidfd_open(2), where the caller asks
    // Reap every so often instead.
    int PidFd() const
    {
        return pidfd_;
    }
    // QEMU's process id while it runs, else 0.
    pid_t Pid() const
    {
        return pid_.load();
    }

    // Whether QEMU has ended (it is reaped then); its wait status.
    bool Reap(int *status);
    // Writes a command to QEMU's monitor whole, waiting while the socket is full; false if the
    // monitor is gone.
    bool WriteMonitor(const std::string &command);
    // QEMU is told to quit by the monitor's command `quit`, then killed after kQuitPatience; its
    // wait status.
    int TakeDown(const std::string &quit);
    // Kills QEMU at once and reaps it, for a QEMU whose monitor is known to answer nothing any
    // more; its wait status.
    int Kill();
    // QEMU has ended and was reaped: it has no process id any more.
    void Ended()
    {
        pid_.store(0);
    }

private:
    int console_ = -1, agent_ = -1, qmp_ = -1, stderr_ = -1;
    int childConsole_ = -1, childAgent_ = -1, childQmp_ = -1, childStderr_ = -1;
    int pidfd_ = -1;
    std::atomic<pid_t> pid_{0};
};

} // namespace QvQemu
