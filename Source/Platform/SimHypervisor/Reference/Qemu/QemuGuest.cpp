// One guest of the QEMU engine; see QemuGuest.h for the agent's protocol and how a guest ends.

#include "QemuGuest.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QvQemu
{

namespace
{

// The descriptors QEMU finds its ends of the channels on.
// The console is QEMU's standard output (a pipe): QEMU writes each byte of the serial port with
// a write of its own, and on a pipe that costs the guest least.
constexpr int kChildConsole = STDOUT_FILENO, kChildAgent = 4, kChildQmp = 5, kChildImage = 6;
// The console pipe holds this much while the engine does not read it.
constexpr int kConsolePipe = 1 << 20;
// A console line left unfinished this long goes out as it is (a prompt, a progress dot).
constexpr std::chrono::milliseconds kPartialLineWait(100);
// While the backlog waits for the channel, it is offered again this often.
constexpr int kRetryMs = 2;
// After QEMU ended, the backlog is offered this long without progress before the VM is off.
constexpr std::chrono::seconds kDrainPatience(3);
// Pause after each console read (the socket holds far more than QEMU writes in this time).
constexpr std::chrono::milliseconds kConsoleGather(1);
// How often the monitor is asked whether the CPU has stopped for good.
constexpr std::chrono::milliseconds kHaltCheck(500);
// QEMU gets this long to quit by QMP before it is killed.
constexpr std::chrono::seconds kQuitPatience(2);

void CloseFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

bool WriteAll(int fd, const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size != 0)
    {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
        {
            struct pollfd out = {fd, POLLOUT, 0};
            poll(&out, 1, 100);
            continue;
        }
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Splits what arrived into lines; calls line() for each complete one, without its LF or CR.
template <typename F>
void TakeLines(std::string *pending, const char *data, size_t size, F line)
{
    pending->append(data, size);
    size_t start = 0, end;
    while ((end = pending->find('\n', start)) != std::string::npos)
    {
        std::string one = pending->substr(start, end - start);
        if (!one.empty() && one.back() == '\r')
            one.pop_back();
        line(one);
        start = end + 1;
    }
    pending->erase(0, start);
    if (pending->size() > 65536) // a line without end: keep its tail only
        pending->erase(0, pending->size() - 4096);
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

std::string Describe(int status)
{
    if (WIFEXITED(status))
        return "QEMU exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "QEMU was killed by signal " + std::to_string(WTERMSIG(status));
    return "QEMU ended with wait status " + std::to_string(status);
}

// vfork: a fork would copy the page tables of a process that holds the guest's memory twice. The
// child runs on the caller's memory until exec, so this function holds plain values only, and the
// child makes only async-signal-safe calls. QEMU dies with the calling thread (PR_SET_PDEATHSIG).
// From: console, agent, QMP, image, stderr, /dev/null; an exec failure's errno goes to Report.
__attribute__((noinline)) pid_t SpawnChild(char *const *argv, const int *from, int report)
{
    const pid_t parent = getpid();
    pid_t pid = vfork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    int high[6];
    for (int i = 0; i < 6; i++)
        high[i] = fcntl(from[i], F_DUPFD, 100);
    const int to[5] = {kChildConsole, kChildAgent, kChildQmp, kChildImage, STDERR_FILENO};
    for (int i = 0; i < 5; i++)
        dup2(high[i], to[i]);
    dup2(high[5], STDIN_FILENO);
    for (int i = 0; i < 6; i++)
        close(high[i]);
    execvp(argv[0], argv);
    int error = errno;
    ssize_t ignored = write(report, &error, sizeof(error));
    (void)ignored;
    _exit(127);
}

} // namespace

QemuGuest::QemuGuest(QemuOptions options, QemuEvents events)
    : options_(std::move(options)), events_(std::move(events)), console_(options_.backlog)
{
}

QemuGuest::~QemuGuest()
{
    if (thread_.joinable())
    {
        stopping_.store(true);
        char wake = 1;
        ssize_t ignored = write(wake_fd_, &wake, 1);
        (void)ignored;
        thread_.join();
    }
    for (int *fd : {&image_, &console_fd_, &agent_fd_, &qmp_fd_, &stderr_fd_, &wake_fd_, &child_console_,
                    &child_agent_, &child_qmp_, &child_stderr_, &wakeRead_})
        CloseFd(fd);
}

bool QemuGuest::Start(const BootInput &input, const std::string &name, std::string *why)
{
    auto fail = [&](const std::string &what) {
        *why = what + ": " + std::strerror(errno);
        return false;
    };
    // The image is written straight into a memory file that QEMU loads: no copy of it in this
    // process, and its zero pages are never touched.
    BootLayout layout;
    size_t size = 0;
    if (!BootPlanImage(input, &layout, &size, why))
    {
        *why = "its boot image cannot be built: " + *why;
        return false;
    }
    image_ = memfd_create("qv-boot-image", MFD_CLOEXEC);
    if (image_ < 0)
        return fail("cannot create the boot image's memory file");
    if (ftruncate(image_, static_cast<off_t>(size)) != 0)
        return fail("cannot size the boot image");
    void *file = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, image_, 0);
    if (file == MAP_FAILED)
        return fail("cannot map the boot image");
    BootWriteImage(input, layout, static_cast<uint8_t *>(file));
    munmap(file, size);
    const uint32_t memoryMiB = input.memoryMiB;
    int pairs[2][2];
    for (auto &pair : pairs)
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return fail("cannot create a socket pair for QEMU");
    agent_fd_ = pairs[0][0], child_agent_ = pairs[0][1];
    qmp_fd_ = pairs[1][0], child_qmp_ = pairs[1][1];
    int console[2], err[2], wake[2];
    if (pipe2(console, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("cannot create a pipe for QEMU");
    console_fd_ = console[0], child_console_ = console[1];
    fcntl(console_fd_, F_SETPIPE_SZ,
          kConsolePipe); // a smaller pipe, if the system allows no more, also works
    stderr_fd_ = err[0], child_stderr_ = err[1];
    wakeRead_ = wake[0], wake_fd_ = wake[1];
    for (int fd : {console_fd_, agent_fd_, qmp_fd_, stderr_fd_})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    // QEMU's -name splits at commas unless they are doubled.
    std::string guestName;
    for (char c : name)
        guestName += c == ',' ? std::string(",,") : std::string(1, c);
    argv_ = {options_.binary,
             "-name",
             "qv-" + guestName,
             "-nodefaults",
             "-no-user-config",
             "-machine",
             "pc",
             "-accel",
             "tcg",
             "-m",
             std::to_string(memoryMiB),
             "-display",
             "none",
             "-no-reboot",
             "-kernel",
             "/proc/self/fd/" + std::to_string(kChildImage),
             "-chardev",
             "stdio,id=console,signal=off",
             "-serial",
             "chardev:console",
             "-chardev",
             "socket,id=agent,fd=" + std::to_string(kChildAgent),
             "-serial",
             "chardev:agent",
             "-chardev",
             "socket,id=qmp,fd=" + std::to_string(kChildQmp),
             "-mon",
             "chardev=qmp,mode=control"};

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

bool QemuGuest::Spawn(std::string *why)
{
    std::vector<char *> argv;
    for (std::string &a : argv_)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
    {
        *why = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int from[6] = {child_console_, child_agent_, child_qmp_, image_, child_stderr_, null};
    pid_t pid = SpawnChild(argv.data(), from, report[1]);
    int forkError = errno;
    close(report[1]);
    if (null >= 0)
        close(null);
    if (pid < 0)
    {
        close(report[0]);
        *why = std::string("cannot start QEMU: ") + std::strerror(forkError);
        return false;
    }
    int execError = 0;
    ssize_t n;
    do
        n = read(report[0], &execError, sizeof(execError));
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof(execError)))
    {
        waitpid(pid, nullptr, 0);
        *why = "cannot start " + options_.binary + ": " + std::strerror(execError);
        return false;
    }
    pid_.store(pid);
    // QMP takes no command and sends no event before the capabilities are negotiated.
    static const char kCapabilities[] = "{\"execute\": \"qmp_capabilities\"}\n";
    WriteAll(qmp_fd_, kCapabilities, sizeof(kCapabilities) - 1);
    return true;
}

void QemuGuest::CheckHalted(const std::string &reply)
{
    // "... EIP=01000101 EFL=00000002 [-------] CPL=0 II=0 A20=1 SMM=0 HLT=1 ..."
    auto field = [&](const char *name) {
        size_t at = reply.find(name);
        return at == std::string::npos ? std::string() : reply.substr(at + std::strlen(name), 8);
    };
    std::string halted = field("HLT="), flags = field("EFL="), eip = field("EIP=");
    if (halted.empty() || halted[0] != '1' || flags.empty())
    {
        haltSeen_ = 0;
        return;
    }
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x200u) != 0) // IF: an interrupt wakes it
    {
        haltSeen_ = 0;
        return;
    }
    // Twice in a row, half a second apart, so that no passing state is taken for the end.
    if (++haltSeen_ < 2)
        return;
    stuck_ = "the guest's CPU halted with interrupts off at EIP=0x" + eip + ", for good";
    static const char kQuit[] = "{\"execute\": \"quit\"}\n";
    WriteAll(qmp_fd_, kQuit, sizeof(kQuit) - 1);
}

void QemuGuest::Deliver()
{
    while (!console_.Empty() && events_.deliver(console_.Front().data(), console_.Front().size()))
        console_.Pop();
}

void QemuGuest::Loop()
{
    std::string why;
    bool spawned = Spawn(&why);
    {
        std::lock_guard<std::mutex> guard(startLock_);
        startState_ = spawned ? 1 : 2;
        startWhy_ = why;
    }
    started_.notify_all();
    if (!spawned)
        return;
    for (int *fd : {&child_console_, &child_agent_, &child_qmp_, &child_stderr_})
        CloseFd(fd);

    // Until QEMU has closed every stream it had (it ended), or the guest is being taken down.
    bool consoleOpen = true, qmpOpen = true, stderrOpen = true, agentOpen = true;
    auto lastConsole = std::chrono::steady_clock::now();
    auto nextHaltCheck = lastConsole + kHaltCheck;
    while ((consoleOpen || qmpOpen || stderrOpen) && !stopping_.load())
    {
        struct pollfd fds[5] = {{consoleOpen && !console_.Full() ? console_fd_ : -1, POLLIN, 0},
                                {qmpOpen ? qmp_fd_ : -1, POLLIN, 0},
                                {stderrOpen ? stderr_fd_ : -1, POLLIN, 0},
                                {agentOpen ? agent_fd_ : -1, POLLIN, 0},
                                {wakeRead_, POLLIN, 0}};
        int timeout = !console_.Empty()       ? kRetryMs
                      : console_.HasPartial() ? static_cast<int>(kPartialLineWait.count())
                                              : 1000;
        int ready = poll(fds, 5, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
        {
            char buffer[16384];
            ssize_t n = read(console_fd_, buffer, sizeof(buffer));
            if (n > 0)
            {
                console_.Feed(reinterpret_cast<const uint8_t *>(buffer), static_cast<size_t>(n));
                lastConsole = std::chrono::steady_clock::now();
            }
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                consoleOpen = false;
        }
        if (fds[1].revents != 0)
        {
            std::string probe;
            if (!ReadSome(qmp_fd_, &probe))
                qmpOpen = false;
            else
                TakeLines(&qmpIn_, probe.data(), probe.size(), [this](const std::string &line) {
                    if (line.find("\"qv-registers\"") != std::string::npos)
                    {
                        CheckHalted(line);
                        return;
                    }
                    if (line.find("\"SHUTDOWN\"") == std::string::npos)
                        return;
                    size_t at = line.find("\"reason\"");
                    if (at == std::string::npos)
                        return;
                    size_t open = line.find('"', line.find(':', at) + 1);
                    size_t close = open == std::string::npos ? open : line.find('"', open + 1);
                    if (close != std::string::npos)
                        shutdownReason_ = line.substr(open + 1, close - open - 1);
                });
        }
        if (fds[2].revents != 0)
        {
            std::string data;
            if (!ReadSome(stderr_fd_, &data))
                stderrOpen = false;
            else
                TakeLines(&stderrIn_, data.data(), data.size(), [this](const std::string &line) {
                    if (!line.empty())
                        lastStderr_ = line;
                });
        }
        if (fds[3].revents != 0)
        {
            std::string data;
            if (!ReadSome(agent_fd_, &data))
                agentOpen = false;
            else
                TakeLines(&agentIn_, data.data(), data.size(), [this](const std::string &line) {
                    if (line == "qv-agent: ready")
                        events_.agentReady();
                });
        }
        // A CPU halted with interrupts off never runs again (nothing here sends it an NMI): the
        // guest is dead, as a kernel without working code or a "System halted" leaves it.
        if (qmpOpen && stuck_.empty() && std::chrono::steady_clock::now() >= nextHaltCheck)
        {
            static const char kRegisters[] =
                "{\"execute\": \"human-monitor-command\", \"arguments\": "
                "{\"command-line\": \"info registers\"}, \"id\": \"qv-registers\"}\n";
            WriteAll(qmp_fd_, kRegisters, sizeof(kRegisters) - 1);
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
    Finish();
}

void QemuGuest::Finish()
{
    pid_t pid = pid_.load();
    int status = 0;
    if (stopping_.load())
    {
        // Taken down: QMP's quit, then SIGKILL; no events any more.
        static const char kQuit[] = "{\"execute\": \"quit\"}\n";
        WriteAll(qmp_fd_, kQuit, sizeof(kQuit) - 1);
        auto deadline = std::chrono::steady_clock::now() + kQuitPatience;
        while (waitpid(pid, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_.store(0);
        return;
    }
    waitpid(pid, &status, 0);
    pid_.store(0);

    // What the guest said up to its end reaches the channel before the VM is off.
    console_.Flush();
    auto lastProgress = std::chrono::steady_clock::now();
    while (!console_.Empty() && !stopping_.load() &&
           std::chrono::steady_clock::now() - lastProgress < kDrainPatience)
    {
        size_t before = console_.BacklogBytes();
        Deliver();
        if (console_.BacklogBytes() != before)
            lastProgress = std::chrono::steady_clock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
    std::string left;
    if (!console_.Empty())
        left = "; " + std::to_string(console_.BacklogBytes()) +
               " bytes of guest console output were dropped, since no channel took them";

    bool clean = shutdownReason_ == "guest-shutdown" && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::string reason;
    if (!stuck_.empty())
    {
        clean = false;
        reason = stuck_ + "; QEMU was told to quit; its last stderr line: " +
                 (lastStderr_.empty() ? "(none)" : lastStderr_);
    }
    else if (!clean)
    {
        if (shutdownReason_ == "guest-reset")
            reason = "the guest reset (a triple fault, or a reboot after a panic); ";
        else if (!shutdownReason_.empty())
            reason = "QEMU shut down (" + shutdownReason_ + "); ";
        reason +=
            Describe(status) + "; its last stderr line: " + (lastStderr_.empty() ? "(none)" : lastStderr_);
    }
    events_.ended(clean, reason + left);
}

void QemuGuest::PowerMessage(uint32_t payload)
{
    std::lock_guard<std::mutex> guard(agentLock_);
    std::string line = "power " + std::to_string(payload) + "\n";
    WriteAll(agent_fd_, line.data(), line.size());
}

} // namespace QvQemu
