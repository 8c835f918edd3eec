// QEMU's process for one guest; see QemuProcess.h.

#include "QemuProcess.h"

#include "QemuArgs.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace QvQemu
{

namespace
{

static_assert(kQemuConsoleFd == STDOUT_FILENO, "the console is QEMU's standard output");
// Where the child keeps the exec report until the exec closes it (the one slot below the image
// that QEMU does not use); every descriptor from kChildFirstFree up is closed before the exec, and
// the child moves its sources above it first.
constexpr int kChildReport = 3, kChildFirstFree = 8;
static_assert(kChildFirstFree > kQemuImageFd && kChildFirstFree > kQemuStubFd &&
                  kChildFirstFree > kQemuAgentFd && kChildFirstFree > kQemuQmpFd,
              "QEMU's descriptors lie below the first one closed");
// The console pipe holds this much while the engine does not read it.
constexpr int kConsolePipe = 1 << 20;
// QEMU gets this long to quit by QMP before it is killed.
constexpr std::chrono::seconds kQuitPatience(2);
// A command that QEMU's monitor has had no room for this long is given up.
constexpr std::chrono::seconds kMonitorPatience(2);

void CloseFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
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
// From: console, agent, QMP, stub, image, stderr, /dev/null; an exec failure's errno goes to Report.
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
    int high[8];
    for (int i = 0; i < 7; i++)
        high[i] = fcntl(from[i], F_DUPFD, kChildFirstFree);
    high[7] = fcntl(report, F_DUPFD_CLOEXEC, kChildFirstFree);
    const int to[7] = {kQemuConsoleFd, kQemuAgentFd,  kQemuQmpFd,  kQemuStubFd,
                       kQemuImageFd,   STDERR_FILENO, STDIN_FILENO};
    bool placed = true;
    for (int i = 0; i < 7; i++)
        placed = placed && high[i] >= 0 && dup2(high[i], to[i]) == to[i];
    // The report stays open until the exec (close-on-exec) in the one slot QEMU does not use.
    placed = placed && high[7] >= 0 && dup3(high[7], kChildReport, O_CLOEXEC) == kChildReport;
    int error = errno;
    if (placed)
    {
        CloseFrom(kChildFirstFree, fdLimit);
        execvp(argv[0], argv);
        error = errno;
    }
    ssize_t ignored = write(placed ? kChildReport : high[7] >= 0 ? high[7] : report, &error, sizeof(error));
    (void)ignored;
    _exit(127);
}

} // namespace

QemuProcess::~QemuProcess()
{
    for (int *fd : {&console_, &agent_, &qmp_, &stderr_, &childConsole_, &childAgent_, &childQmp_,
                    &childStderr_, &pidfd_})
        CloseFd(fd);
}

bool QemuProcess::Open(std::string *why)
{
    auto fail = [&](const std::string &what) {
        *why = what + ": " + std::strerror(errno);
        return false;
    };
    int agent[2], qmp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, agent) != 0)
        return fail("cannot create a socket pair for QEMU");
    agent_ = agent[0], childAgent_ = agent[1];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qmp) != 0)
        return fail("cannot create a socket pair for QEMU");
    qmp_ = qmp[0], childQmp_ = qmp[1];
    int console[2], err[2];
    if (pipe2(console, O_CLOEXEC) != 0)
        return fail("cannot create a pipe for QEMU");
    console_ = console[0], childConsole_ = console[1];
    if (pipe2(err, O_CLOEXEC) != 0)
        return fail("cannot create a pipe for QEMU");
    stderr_ = err[0], childStderr_ = err[1];
    fcntl(console_, F_SETPIPE_SZ, kConsolePipe); // a smaller pipe, if the system allows no more, also works
    for (int fd : {console_, agent_, qmp_, stderr_})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

bool QemuProcess::Spawn(const std::vector<std::string> &arguments, int stub, int image, std::string *why)
{
    std::vector<std::string> copy = arguments;
    std::vector<char *> argv;
    argv.reserve(copy.size() + 1);
    for (std::string &a : copy)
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
    const int from[7] = {childConsole_, childAgent_, childQmp_, stub, image, childStderr_, null};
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
        *why = "cannot start " + arguments[0] + ": " + std::strerror(execError);
        return false;
    }
    pid_.store(pid);
    // QEMU holds its ends now: each stream reaches its end once QEMU's side is closed.
    for (int *fd : {&childConsole_, &childAgent_, &childQmp_, &childStderr_})
        CloseFd(fd);
    // QEMU's end is watched on its own, whether or not the console is read at the time: while the
    // engine holds back the console, QEMU may end with its last output still in the pipe.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return true;
}

bool QemuProcess::Reap(int *status)
{
    const pid_t pid = pid_.load();
    return waitpid(pid, status, WNOHANG) == pid;
}

// MSG_NOSIGNAL: a QEMU that ended meanwhile must not end the host with SIGPIPE. A monitor that
// takes nothing for kMonitorPatience (QEMU's main loop held) fails the write rather than hold the
// I/O thread, which also reads the console that would let QEMU go on.
bool QemuProcess::WriteMonitor(const std::string &command)
{
    const char *p = command.data();
    size_t size = command.size();
    const auto deadline = std::chrono::steady_clock::now() + kMonitorPatience;
    while (size != 0)
    {
        ssize_t n = send(qmp_, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            struct pollfd out = {qmp_, POLLOUT, 0};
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

int QemuProcess::Kill()
{
    const pid_t pid = pid_.load();
    int status = 0;
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    pid_.store(0);
    return status;
}

int QemuProcess::TakeDown(const std::string &quit)
{
    const pid_t pid = pid_.load();
    int status = 0;
    WriteMonitor(quit);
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

} // namespace QvQemu
