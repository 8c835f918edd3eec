// One guest of the QEMU engine: the I/O thread that wires QEMU's process, its monitor, the power
// agent and the console together; see QemuGuest.h.

#include "QemuGuest.h"

#include "QemuArgs.h"

#include <ReferenceModel.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QvQemu
{

namespace
{

// A console line left unfinished this long goes out as it is (a prompt, a progress dot).
constexpr std::chrono::milliseconds kPartialLineWait(100);
// While the backlog waits for the channel, it is offered again this often.
constexpr int kRetryMs = 2;
// Pause after each console read (the socket holds far more than QEMU writes in this time).
constexpr std::chrono::milliseconds kConsoleGather(1);
// How often the monitor is asked whether the CPU has stopped for good.
constexpr std::chrono::milliseconds kHaltCheck(500);
// Without a pidfd, how often the loop asks whether QEMU has ended.
constexpr std::chrono::milliseconds kExitPoll(100);

void CloseFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Whether a read of the descriptor would not block now.
bool Readable(int fd)
{
    struct pollfd in = {fd, POLLIN, 0};
    return poll(&in, 1, 0) == 1 && in.revents != 0;
}

// Reads what is there; false at the end of the stream or on an error.
bool ReadSome(int fd, std::string *into)
{
    char buffer[65536];
    ssize_t n;
    do
        n = read(fd, buffer, sizeof(buffer));
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return true;
    if (n <= 0)
        return false;
    into->assign(buffer, static_cast<size_t>(n));
    return true;
}

} // namespace

std::string QemuMonitorDirFromEnvironment()
{
    const char *dir = std::getenv(kQemuMonitorDirVariable);
    return dir == nullptr ? std::string() : std::string(dir);
}

QemuGuest::QemuGuest(QemuOptions options, uint32_t vmId, QemuReports reports)
    : options_(std::move(options)), vmId_(vmId), reports_(std::move(reports)), console_(options_.backlog)
{
}

QemuGuest::~QemuGuest()
{
    if (thread_.joinable())
    {
        stopping_.store(true);
        char wake = 1;
        ssize_t ignored = write(wake_, &wake, 1);
        (void)ignored;
        thread_.join();
    }
    for (int *fd : {&image_, &stub_, &wake_, &wakeRead_})
        CloseFd(fd);
    // QEMU has ended (the I/O thread saw to it): its socket would only be left behind.
    if (!monitorPath_.empty())
        unlink(monitorPath_.c_str());
}

bool QemuGuest::Start(const BootInput &input, const std::string &name, std::string *why)
{
    BootLayout layout;
    int image = BootBuildFile(input, &layout, why);
    if (image < 0)
    {
        *why = "its boot image cannot be built: " + *why;
        return false;
    }
    return Start(image, input.memoryMiB, name, AccelChoose(options_.accel, options_.probe), why);
}

bool QemuGuest::Start(int image, uint32_t memoryMiB, const std::string &name, const AccelChoice &accel,
                      std::string *why)
{
    image_ = image;
    if (accel.refused)
    {
        *why = accel.line;
        return false;
    }
    accelLine_ = accel.line;
    stub_ = QemuLoadSplit(image_, why);
    if (stub_ < 0)
        return false;
    if (!process_.Open(why))
        return false;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        *why = std::string("cannot create a pipe for QEMU: ") + std::strerror(errno);
        return false;
    }
    wakeRead_ = wake[0], wake_ = wake[1];
    monitorPath_ = QemuMonitorPath(options_.monitorDir, name);
    if (!monitorPath_.empty())
        unlink(monitorPath_.c_str()); // one of a host of this process id that was killed
    argv_ = QemuArgsBuild(options_.binary, name, accel.kvm, memoryMiB, monitorPath_);

    thread_ = std::thread([this] { Loop(); });
    std::unique_lock<std::mutex> guard(startLock_);
    started_.wait(guard, [this] { return startState_ != 0; });
    if (startState_ == 2)
    {
        guard.unlock();
        thread_.join();
        *why = startWhy_;
        return false;
    }
    return true;
}

bool QemuGuest::Deliver()
{
    bool any = false;
    while (!console_.Empty() && reports_.message(vmId_, console_.Front().data(),
                                                 static_cast<uint32_t>(console_.Front().size())) == 0)
    {
        console_.Pop();
        any = true;
    }
    return any;
}

bool QemuGuest::ReadConsole()
{
    char buffer[16384];
    ssize_t n;
    do
        n = read(process_.Console(), buffer, sizeof(buffer));
    while (n < 0 && errno == EINTR);
    if (n > 0)
        console_.Feed(reinterpret_cast<const uint8_t *>(buffer), static_cast<size_t>(n));
    else if (n == 0 || errno != EAGAIN)
        consoleOpen_ = false;
    return n > 0;
}

void QemuGuest::ReadQmp()
{
    std::string data;
    if (!ReadSome(process_.Qmp(), &data))
    {
        qmpOpen_ = false;
        return;
    }
    const QmpStep step = monitor_.Feed(data.data(), data.size());
    for (const QmpEvent &event : step.events)
    {
        if (event.kind == QmpEvent::Kind::Shutdown)
            end_.shutdownReason = event.text;
        else
            end_.stuck = event.text;
    }
    if (!step.commands.empty())
        process_.WriteMonitor(step.commands);
    // The image is in guest memory now; neither QEMU nor the engine keeps its pages.
    if (step.answered && image_ >= 0)
    {
        QemuLoadRelease(image_);
        CloseFd(&image_);
    }
}

void QemuGuest::ReadStderr()
{
    std::string data;
    if (!ReadSome(process_.Stderr(), &data))
    {
        stderrOpen_ = false;
        return;
    }
    for (const std::string &line : stderrLines_.Feed(data.data(), data.size()))
        if (!line.empty())
            end_.lastStderr = line;
}

void QemuGuest::ReadAgent()
{
    std::string data;
    size_t ready = 0;
    {
        std::lock_guard<std::mutex> guard(agentLock_);
        if (!ReadSome(process_.Agent(), &data))
        {
            agent_.Close();
            return;
        }
        ready = agent_.Feed(data.data(), data.size());
    }
    // Without the agent's lock: the report may power the guest off, which queues a message.
    for (size_t i = 0; i < ready; i++)
        reports_.powerReady(vmId_, 1);
}

void QemuGuest::Loop()
{
    std::string why;
    bool spawned = process_.Spawn(argv_, stub_, image_, &why);
    CloseFd(&stub_); // QEMU holds its own
    if (spawned)
        process_.WriteMonitor(QmpMonitor::Open());
    {
        std::lock_guard<std::mutex> guard(startLock_);
        startState_ = spawned ? 1 : 2;
        startWhy_ = why;
    }
    started_.notify_all();
    if (!spawned)
        return;
    // Said after Start has returned (its caller may hold the lock a note takes), and before this
    // thread hands on any line of the guest's.
    Note(accelLine_);

    // Until QEMU has ended, or the guest is being taken down.
    int status = 0;
    bool exited = false;
    auto lastConsole = std::chrono::steady_clock::now();
    auto nextHaltCheck = lastConsole + kHaltCheck;
    std::optional<std::chrono::steady_clock::time_point> shutdownAt; // QMP's SHUTDOWN event came
    while (!exited && !stopping_.load())
    {
        bool agentOut, agentOpen;
        {
            std::lock_guard<std::mutex> guard(agentLock_);
            agentOut = agent_.Waiting();
            agentOpen = agent_.Open();
        }
        struct pollfd fds[6] = {
            {consoleOpen_ && !console_.Full() ? process_.Console() : -1, POLLIN, 0},
            {qmpOpen_ ? process_.Qmp() : -1, POLLIN, 0},
            {stderrOpen_ ? process_.Stderr() : -1, POLLIN, 0},
            {agentOpen ? process_.Agent() : -1, static_cast<short>(POLLIN | (agentOut ? POLLOUT : 0)), 0},
            {wakeRead_, POLLIN, 0},
            {process_.PidFd(), POLLIN, 0}};
        int timeout = !console_.Empty()       ? kRetryMs
                      : console_.HasPartial() ? static_cast<int>(kPartialLineWait.count())
                                              : 1000;
        if (process_.PidFd() < 0 || shutdownAt)
            timeout = std::min(timeout, static_cast<int>(kExitPoll.count()));
        int ready = poll(fds, 6, timeout);
        if (ready < 0 && errno != EINTR)
        {
            end_.stuck = std::string("the engine cannot wait for QEMU any more: ") + std::strerror(errno);
            break;
        }
        if (fds[0].revents != 0 && ReadConsole())
            lastConsole = std::chrono::steady_clock::now();
        if (fds[1].revents != 0)
            ReadQmp();
        if (!shutdownAt && !end_.shutdownReason.empty())
            shutdownAt = std::chrono::steady_clock::now();
        if (fds[2].revents != 0)
            ReadStderr();
        if ((fds[3].revents & ~POLLOUT) != 0)
            ReadAgent();
        // Power messages go out as the agent's socket takes them (or are reported as lost once the
        // port is closed); the device never waits for the guest.
        if (agentOut || fds[4].revents != 0)
            WriteAgent();
        if (fds[4].revents != 0)
        {
            char wake[64];
            while (read(wakeRead_, wake, sizeof(wake)) > 0)
            {
            }
        }
        if (process_.PidFd() < 0 || fds[5].revents != 0)
            exited = process_.Reap(&status);
        // QEMU only exits after its SHUTDOWN event; one that does not is hung in its cleanup and
        // would hold the VM on for good (QemuEnd.h).
        if (!exited && shutdownAt && std::chrono::steady_clock::now() - *shutdownAt >= kExitPatience)
        {
            status = process_.Kill();
            exited = true;
            end_.killedAfterShutdown = true;
            if (end_.shutdownReason == "guest-shutdown")
                Note("QEMU did not exit within " + std::to_string(kExitPatience.count()) +
                     " s after the guest powered off; it was killed");
        }
        // A CPU halted with interrupts off never runs again (nothing here sends it an NMI): the
        // guest is dead, as a kernel without working code or a "System halted" leaves it.
        if (!exited && qmpOpen_ && end_.stuck.empty() && !shutdownAt &&
            std::chrono::steady_clock::now() >= nextHaltCheck)
        {
            const std::string ask = monitor_.AskRegisters();
            if (!ask.empty())
                process_.WriteMonitor(ask);
            nextHaltCheck = std::chrono::steady_clock::now() + kHaltCheck;
        }
        // A line is unfinished only while the console is read: a held-back console is not quiet.
        if (fds[0].fd < 0)
            lastConsole = std::chrono::steady_clock::now();
        if (console_.HasPartial() && std::chrono::steady_clock::now() - lastConsole >= kPartialLineWait)
            console_.Flush();
        Deliver();
        // Let the console gather in the socket for a moment: QEMU writes every byte on its own,
        // and waking this thread for each would cost the guest more than the lines' transport.
        if (fds[0].fd >= 0 && (fds[0].revents & POLLIN) != 0)
            std::this_thread::sleep_for(kConsoleGather);
    }
    if (!exited)
    {
        status = process_.TakeDown(QmpMonitor::Quit());
        if (stopping_.load())
            return; // taken down: no reports any more
    }
    Finish(status);
}

void QemuGuest::Finish(int status)
{
    process_.Ended();
    // Whatever QEMU wrote before it ended is in its streams: its last events and stderr lines.
    while (qmpOpen_ && Readable(process_.Qmp()))
        ReadQmp();
    while (stderrOpen_ && Readable(process_.Stderr()))
        ReadStderr();

    // What the guest said up to its end reaches the channel before the VM is off: the rest of the
    // pipe is read as the backlog makes room, for as long as the channel keeps taking messages.
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;)
    {
        while (consoleOpen_ && !console_.Full())
        {
            if (!ReadConsole())
                consoleOpen_ = false; // read to its end: an empty pipe is all QEMU wrote
        }
        if (!consoleOpen_)
            console_.Flush();
        if (Deliver())
            lastProgress = std::chrono::steady_clock::now();
        if ((!consoleOpen_ && console_.Empty()) || stopping_.load() ||
            std::chrono::steady_clock::now() - lastProgress >= kDrainPatience)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
    end_.status = status;
    end_.lostBytes = console_.HeldGuestBytes();
    int unread = 0;
    if (consoleOpen_ && ioctl(process_.Console(), FIONREAD, &unread) == 0 && unread > 0)
        end_.lostBytes += static_cast<size_t>(unread);
    const QemuEnd end = QemuEndJudge(end_);
    reports_.off(vmId_, end.clean ? 0 : QV_MODEL_ERROR_GEN_FAILURE,
                 end.reason.empty() ? std::string()
                                    : "driver: VM " + std::to_string(vmId_) + " is off: " + end.reason);
}

void QemuGuest::Note(const std::string &line)
{
    if (reports_.note)
        reports_.note("driver: VM " + std::to_string(vmId_) + ": " + line);
}

void QemuGuest::PowerMessage(uint32_t payload)
{
    {
        std::lock_guard<std::mutex> guard(agentLock_);
        if (agent_.Queue(payload) != PowerAgent::Queued::Added)
            return;
    }
    char wake = 1;
    ssize_t ignored = write(wake_, &wake, 1); // a full wake pipe wakes the loop as well
    (void)ignored;
}

void QemuGuest::WriteAgent()
{
    std::vector<std::string> notes;
    {
        std::lock_guard<std::mutex> guard(agentLock_);
        // Never blocks: what the socket does not take now waits for the next POLLOUT.
        const int fd = process_.Agent();
        notes = agent_.Write([fd](const char *data, size_t size) -> long {
            for (;;)
            {
                ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && errno == EAGAIN)
                    return 0;
                return n <= 0 ? -1 : static_cast<long>(n);
            }
        });
    }
    for (const std::string &note : notes)
        Note(note);
}

} // namespace QvQemu
