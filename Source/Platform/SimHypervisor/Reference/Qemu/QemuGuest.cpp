// One guest of the QEMU engine; see QemuGuest.h for the agent's protocol and how a guest ends.

#include "QemuGuest.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace QvQemu
{

namespace
{

// The descriptors QEMU finds its ends of the channels on.
// The console is QEMU's standard output (a pipe): QEMU writes each byte of the serial port with
// a write of its own, and on a pipe that costs the guest least.
constexpr int kChildConsole = STDOUT_FILENO, kChildAgent = 4, kChildQmp = 5, kChildImage = 6;
// Where the child keeps the exec report until the exec closes it; every descriptor from
// kChildFirstFree up is closed before the exec, and the child moves its sources above it first.
constexpr int kChildReport = 3, kChildFirstFree = 7;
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
// Power messages of different payloads that wait for the agent at most.
constexpr size_t kAgentQueue = 16;
// Without a pidfd, how often the loop asks whether QEMU has ended.
constexpr std::chrono::milliseconds kExitPoll(100);
// QEMU gets this long to quit by QMP before it is killed.
constexpr std::chrono::seconds kQuitPatience(2);
// TCG, with its translation cache bounded (MiB): by default QEMU sets aside up to 1 GiB for it, and
// a guest that keeps writing new code would make QEMU fill it. 64 MiB holds all a Linux boot
// translates. KVM runs the guest's code as it is and has no such cache.
const char kTcgAccel[] = "tcg,tb-size=64";
const char kKvmAccel[] = "kvm";
// Whatever the guest makes of QEMU, QEMU may not take privileges, start programs, change its
// scheduling or use the system calls QEMU itself no longer needs (seccomp).
const char kSandbox[] = "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";

void CloseFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Writes a command to QEMU's monitor. MSG_NOSIGNAL: a QEMU that ended meanwhile must not end the
// host with SIGPIPE.
bool WriteAll(int fd, const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size != 0)
    {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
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

std::string Describe(int status)
{
    if (WIFEXITED(status))
        return "QEMU exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "QEMU was killed by signal " + std::to_string(WTERMSIG(status));
    return "QEMU ended with wait status " + std::to_string(status);
}

// Closes every descriptor from First up; Limit bounds the loop where the kernel has no
// close_range(2). Async-signal-safe: the child of a vfork calls it.
void CloseFrom(int first, int limit)
{
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0)
        return;
    for (int fd = first; fd < limit; fd++)
        close(fd);
}

// vfork: a fork would copy the page tables of a process that holds the guest's memory twice. The
// child runs on the caller's memory until exec, so this function holds plain values only, and the
// child makes only async-signal-safe calls. QEMU dies with the calling thread (PR_SET_PDEATHSIG).
// From: console, agent, QMP, image, stderr, /dev/null; an exec failure's errno goes to Report.
// QEMU holds these and nothing else of the host: whatever descriptor another part of the process
// left open without close-on-exec is closed before the exec. FdLimit bounds that where the kernel
// cannot close a range.
__attribute__((noinline)) pid_t SpawnChild(char *const *argv, const int *from, int report, int fdLimit)
{
    const pid_t parent = getpid();
    pid_t pid = vfork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // A session of its own: a terminal's Ctrl-C (SIGINT to its whole foreground process group)
    // reaches the host alone, which powers the guest off; QEMU would quit on it at once.
    setsid();
    // Above every target first, so that no target overwrites a source still to be moved.
    int high[7];
    for (int i = 0; i < 6; i++)
        high[i] = fcntl(from[i], F_DUPFD, kChildFirstFree);
    high[6] = fcntl(report, F_DUPFD_CLOEXEC, kChildFirstFree);
    const int to[6] = {kChildConsole, kChildAgent, kChildQmp, kChildImage, STDERR_FILENO, STDIN_FILENO};
    bool placed = true;
    for (int i = 0; i < 6; i++)
        placed = placed && high[i] >= 0 && dup2(high[i], to[i]) == to[i];
    // The report stays open until the exec (close-on-exec) in the one slot QEMU does not use.
    placed = placed && high[6] >= 0 && dup3(high[6], kChildReport, O_CLOEXEC) == kChildReport;
    int error = errno;
    if (placed)
    {
        CloseFrom(kChildFirstFree, fdLimit);
        execvp(argv[0], argv);
        error = errno;
    }
    ssize_t ignored = write(placed ? kChildReport : high[6] >= 0 ? high[6] : report, &error, sizeof(error));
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
                    &child_agent_, &child_qmp_, &child_stderr_, &wakeRead_, &pidfd_})
        CloseFd(fd);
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
    return Start(image, input.memoryMiB, name, why);
}

bool QemuGuest::Start(int image, uint32_t memoryMiB, const std::string &name, std::string *why)
{
    image_ = image;
    auto fail = [&](const std::string &what) {
        *why = what + ": " + std::strerror(errno);
        return false;
    };
    const AccelChoice accel = AccelChoose(options_.accel, options_.probe);
    if (accel.refused)
    {
        *why = accel.line;
        return false;
    }
    accelLine_ = accel.line;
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

    // Any text is a value behind "guest=" (without a key, an "=" would make the text a key of its
    // own), and an option value ends at a comma unless the comma is doubled.
    std::string guestName = "guest=qv-";
    for (char c : name)
        guestName += c == ',' ? std::string(",,") : std::string(1, c);
    argv_ = {options_.binary,
             "-name",
             guestName,
             "-nodefaults",
             "-no-user-config",
             "-machine",
             "pc",
             "-accel",
             accel.kvm ? kKvmAccel : kTcgAccel,
             "-sandbox",
             kSandbox,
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
    if (null < 0)
    {
        *why = std::string("cannot open /dev/null: ") + std::strerror(errno);
        close(report[0]);
        close(report[1]);
        return false;
    }
    struct rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    const int fdLimit = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > (1u << 20)
                            ? 1 << 20
                            : static_cast<int>(files.rlim_cur);
    const int from[6] = {child_console_, child_agent_, child_qmp_, image_, child_stderr_, null};
    pid_t pid = SpawnChild(argv.data(), from, report[1], fdLimit);
    int forkError = errno;
    close(report[1]);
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

bool QemuGuest::Deliver()
{
    bool any = false;
    while (!console_.Empty() && events_.deliver(console_.Front().data(), console_.Front().size()))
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
        n = read(console_fd_, buffer, sizeof(buffer));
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
    if (!ReadSome(qmp_fd_, &data))
    {
        qmpOpen_ = false;
        return;
    }
    // Each line is one JSON object: a reply carries the id of its command, an event its name.
    // A line that does not parse, or lacks the fields by those names, is passed over.
    TakeLines(&qmpIn_, data.data(), data.size(), [this](const std::string &line) {
        const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object())
            return;
        auto text = [](const nlohmann::json &object, const char *name) -> const std::string * {
            auto at = object.find(name);
            return at == object.end() || !at->is_string() ? nullptr : at->get_ptr<const std::string *>();
        };
        const std::string *id = text(message, "id"), *event = text(message, "event");
        if (id != nullptr && *id == "qv-registers")
        {
            if (const std::string *registers = text(message, "return"))
                CheckHalted(*registers);
            return;
        }
        if (event == nullptr || *event != "SHUTDOWN")
            return;
        auto fields = message.find("data");
        if (fields == message.end() || !fields->is_object())
            return;
        if (const std::string *reason = text(*fields, "reason"))
            shutdownReason_ = *reason;
    });
}

void QemuGuest::ReadStderr()
{
    std::string data;
    if (!ReadSome(stderr_fd_, &data))
    {
        stderrOpen_ = false;
        return;
    }
    TakeLines(&stderrIn_, data.data(), data.size(), [this](const std::string &line) {
        if (!line.empty())
            lastStderr_ = line;
    });
}

void QemuGuest::ReadAgent()
{
    std::string data;
    if (!ReadSome(agent_fd_, &data))
    {
        agentOpen_ = false;
        return;
    }
    TakeLines(&agentIn_, data.data(), data.size(), [this](const std::string &line) {
        if (line == "qv-agent: ready")
            events_.agentReady();
    });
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
    // Said after Start has returned (its caller may hold the lock a note takes), and before this
    // thread hands on any line of the guest's.
    if (events_.note)
        events_.note(accelLine_);
    for (int *fd : {&child_console_, &child_agent_, &child_qmp_, &child_stderr_})
        CloseFd(fd);
    // QEMU's end is watched on its own, whether or not the console is read at the time: while the
    // backlog is full, QEMU may end with its last output still in the pipe. Without pidfd_open(2)
    // the loop asks waitpid every kExitPoll instead.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_.load(), 0));

    // Until QEMU has ended, or the guest is being taken down.
    int status = 0;
    bool exited = false;
    auto lastConsole = std::chrono::steady_clock::now();
    auto nextHaltCheck = lastConsole + kHaltCheck;
    while (!exited && !stopping_.load())
    {
        const bool agentOut = AgentWaiting();
        struct pollfd fds[6] = {
            {consoleOpen_ && !console_.Full() ? console_fd_ : -1, POLLIN, 0},
            {qmpOpen_ ? qmp_fd_ : -1, POLLIN, 0},
            {stderrOpen_ ? stderr_fd_ : -1, POLLIN, 0},
            {agentOpen_ ? agent_fd_ : -1, static_cast<short>(POLLIN | (agentOut ? POLLOUT : 0)), 0},
            {wakeRead_, POLLIN, 0},
            {pidfd_, POLLIN, 0}};
        int timeout = !console_.Empty()       ? kRetryMs
                      : console_.HasPartial() ? static_cast<int>(kPartialLineWait.count())
                                              : 1000;
        if (pidfd_ < 0)
            timeout = std::min(timeout, static_cast<int>(kExitPoll.count()));
        int ready = poll(fds, 6, timeout);
        if (ready < 0 && errno != EINTR)
        {
            stuck_ = std::string("the engine cannot wait for QEMU any more: ") + std::strerror(errno);
            break;
        }
        if (fds[0].revents != 0 && ReadConsole())
            lastConsole = std::chrono::steady_clock::now();
        if (fds[1].revents != 0)
            ReadQmp();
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
        if (pidfd_ < 0 || fds[5].revents != 0)
            exited = waitpid(pid_.load(), &status, WNOHANG) == pid_.load();
        // A CPU halted with interrupts off never runs again (nothing here sends it an NMI): the
        // guest is dead, as a kernel without working code or a "System halted" leaves it.
        if (!exited && qmpOpen_ && stuck_.empty() && std::chrono::steady_clock::now() >= nextHaltCheck)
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
    if (!exited)
    {
        status = TakeDown();
        if (stopping_.load())
            return; // taken down: no events any more
    }
    Finish(status);
}

int QemuGuest::TakeDown()
{
    pid_t pid = pid_.load();
    int status = 0;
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
    return status;
}

void QemuGuest::Finish(int status)
{
    pid_.store(0);
    // Whatever QEMU wrote before it ended is in its streams: its last events and stderr lines.
    while (qmpOpen_ && Readable(qmp_fd_))
        ReadQmp();
    while (stderrOpen_ && Readable(stderr_fd_))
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
    size_t lost = console_.HeldGuestBytes();
    int unread = 0;
    if (consoleOpen_ && ioctl(console_fd_, FIONREAD, &unread) == 0 && unread > 0)
        lost += static_cast<size_t>(unread);

    // One clause per cause, each saying what went wrong.
    std::string reason;
    auto add = [&reason](const std::string &clause) { reason += (reason.empty() ? "" : "; ") + clause; };
    bool clean = shutdownReason_ == "guest-shutdown" && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!stuck_.empty())
    {
        clean = false;
        add(stuck_ + "; QEMU was told to quit; its last stderr line: " +
            (lastStderr_.empty() ? "(none)" : lastStderr_));
    }
    else if (!clean)
    {
        if (shutdownReason_ == "guest-reset")
            add("the guest reset (a triple fault, or a reboot after a panic)");
        else if (!shutdownReason_.empty())
            add("QEMU shut down (" + shutdownReason_ + ")");
        add(Describe(status) + "; its last stderr line: " + (lastStderr_.empty() ? "(none)" : lastStderr_));
    }
    // Guest output lost is a fault of the run whatever the guest did: the host must not take the
    // run for whole.
    if (lost != 0)
    {
        clean = false;
        add(std::to_string(lost) +
            " bytes of guest console output were lost, since no channel took them within " +
            std::to_string(kDrainPatience.count()) + " s after QEMU ended");
    }
    events_.ended(clean, reason);
}

void QemuGuest::PowerMessage(uint32_t payload)
{
    {
        std::lock_guard<std::mutex> guard(agentLock_);
        std::string line = "power " + std::to_string(payload) + "\n";
        // The same message still waiting says it already; the first may be half written.
        bool waiting = false;
        for (size_t i = agentWritten_ == 0 ? 0 : 1; i < agentOut_.size(); i++)
            waiting = waiting || agentOut_[i] == line;
        if (waiting)
            return;
        if (agentOut_.size() >= kAgentQueue)
        {
            agentRefused_++;
            return;
        }
        agentOut_.push_back(std::move(line));
    }
    char wake = 1;
    ssize_t ignored = write(wake_fd_, &wake, 1); // a full wake pipe wakes the loop as well
    (void)ignored;
}

bool QemuGuest::AgentWaiting()
{
    std::lock_guard<std::mutex> guard(agentLock_);
    return !agentOut_.empty() || agentRefused_ != 0;
}

void QemuGuest::WriteAgent()
{
    size_t dropped = 0, refused = 0;
    {
        std::lock_guard<std::mutex> guard(agentLock_);
        refused = agentRefused_;
        agentRefused_ = 0;
        // Never blocks: what the socket does not take now waits for the next POLLOUT.
        while (agentOpen_ && !agentOut_.empty())
        {
            const std::string &line = agentOut_.front();
            ssize_t n = send(agent_fd_, line.data() + agentWritten_, line.size() - agentWritten_,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n <= 0)
            {
                agentOpen_ = false;
                break;
            }
            agentWritten_ += static_cast<size_t>(n);
            if (agentWritten_ == line.size())
            {
                agentOut_.pop_front();
                agentWritten_ = 0;
            }
        }
        if (!agentOpen_)
        {
            dropped = agentOut_.size();
            agentOut_.clear();
            agentWritten_ = 0;
        }
    }
    if (!events_.note)
        return;
    // Said once: the port stays closed, so the line holds for every later message as well.
    if (dropped != 0 && !agentClosedSaid_)
        events_.note("power messages are not delivered any more: the agent's port is closed");
    agentClosedSaid_ = agentClosedSaid_ || dropped != 0;
    if (refused != 0)
        events_.note(std::to_string(refused) + " power message" + (refused == 1 ? " was" : "s were") +
                     " not sent: the guest's agent has not taken the " + std::to_string(kAgentQueue) +
                     " before");
}

} // namespace QvQemu
