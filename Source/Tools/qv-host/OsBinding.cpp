// qv-host's binding to the system it runs on: what differs between its two builds. How the
// exports are reached, how the driver is configured, how Ctrl-C reaches the run, the texts of
// the system's error codes, whether a stream is a terminal, and how a new file is made and synced.

#include "QvHost.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include "ReferenceDevice.h"

#include <QvHypervisor.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#endif

#include <atomic>
#include <cstdio>

namespace QvHost
{

#ifdef _WIN32

namespace
{
template <typename Function>
bool Resolve(HMODULE library, const char *name, Function **slot, std::string *failure)
{
    *slot = reinterpret_cast<Function *>(reinterpret_cast<void *>(GetProcAddress(library, name)));
    if (*slot != nullptr)
        return true;
    *failure = FailureLine(std::string("GetProcAddress(") + name + ")", GetLastError());
    return false;
}
} // namespace

bool ConfigureDriver(RunOptions *options, std::string *note, std::string *failure)
{
    (void)note;
    if (options->engine == "qemu")
    {
        *failure =
            "qv-host: --engine qemu is a reference driver on Linux; here the installed driver runs the guest";
        return false;
    }
    if (options->accel != "auto")
    {
        *failure =
            "qv-host: --accel " + options->accel +
            " is for the Linux reference driver's QEMU engine; here the installed driver runs the guest";
        return false;
    }
    if (options->bootProfile != "emulation")
    {
        *failure =
            "qv-host: --boot-profile " + options->bootProfile +
            " is for the Linux reference driver's QEMU engine; here the installed driver runs the guest";
        return false;
    }
    return true;
}

bool LoadExports(Exports *exports, std::string *failure)
{
    HMODULE library = LoadLibraryA("QV-Service-Native.dll");
    if (library == nullptr)
    {
        *failure = FailureLine("LoadLibrary(QV-Service-Native.dll)", GetLastError());
        return false;
    }
    // The decorated stdcall names: an underscore, the name, and the bytes of its arguments.
    return Resolve(library, "_IoAttach@4", &exports->IoAttach, failure) &&
           Resolve(library, "_IoProcessMessages@4", &exports->IoProcessMessages, failure) &&
           Resolve(library, "_LogSetCallback@4", &exports->LogSetCallback, failure) &&
           Resolve(library, "_VmCanReceivePowerMessages@8", &exports->VmCanReceivePowerMessages, failure) &&
           Resolve(library, "_VmCreate@12", &exports->VmCreate, failure) &&
           Resolve(library, "_VmLoadInitrd@8", &exports->VmLoadInitrd, failure) &&
           Resolve(library, "_VmRun@4", &exports->VmRun, failure) &&
           Resolve(library, "_VmStart@4", &exports->VmStart, failure) &&
           Resolve(library, "_VmStop@4", &exports->VmStop, failure);
}

namespace
{
// The system's own wording of a code that the table below does not hold.
std::string FormattedText(uint32_t code)
{
    char *text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char *>(&text), 0, nullptr);
    if (length == 0)
        length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out = length != 0 && text != nullptr ? std::string(text, length) : "unknown error";
    if (text != nullptr)
        LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    return out;
}
} // namespace

#else

namespace
{
QvSim::ReferenceDeviceOptions g_driverOptions;
}

bool ConfigureDriver(RunOptions *options, std::string *note, std::string *failure)
{
    bool haveQemu = QvSim::QemuAvailable(g_driverOptions.qemu);
    if (options->engine.empty())
    {
        options->engine = haveQemu ? "qemu" : "model";
        if (!haveQemu)
            *note = "qv-host: " + g_driverOptions.qemu +
                    " is not installed; the reference driver runs its model guest";
    }
    else if (options->engine == "qemu" && !haveQemu)
    {
        *failure =
            "qv-host: --engine qemu needs " + g_driverOptions.qemu + " (Debian package qemu-system-x86)";
        return false;
    }
    g_driverOptions.engine = options->engine == "qemu" ? QvSim::GuestEngine::Qemu : QvSim::GuestEngine::Model;
    g_driverOptions.memoryMiB = options->memoryMiB;
    g_driverOptions.append = options->append;
    g_driverOptions.bootProfile =
        options->bootProfile == "plain" ? QvQemu::BootProfile::Plain : QvQemu::BootProfile::Emulation;
    g_driverOptions.accel = options->accel == "kvm"   ? QvQemu::Accel::Kvm
                            : options->accel == "tcg" ? QvQemu::Accel::Tcg
                                                      : QvQemu::Accel::Auto;
    // KVM demanded where it cannot run the guest ends the run here, before any VM: the engine would
    // refuse it only once the VM starts. The engine asks the same cached probe again.
    if (g_driverOptions.engine == QvSim::GuestEngine::Qemu && g_driverOptions.accel == QvQemu::Accel::Kvm)
    {
        const QvQemu::KvmProbeResult &kvm = QvQemu::KvmProbeOnce();
        if (!kvm.runs)
        {
            *failure = "qv-host: --accel kvm: " + QvQemu::KvmCannotRun(kvm);
            return false;
        }
    }
    return true;
}

bool LoadExports(Exports *exports, std::string *failure)
{
    (void)failure;
    // Never destroyed: the VM handle and the channel stay open until the process ends, and the
    // layer closes them only then. A QEMU it started dies with the process (PR_SET_PDEATHSIG).
    static QvSim::ReferenceDevice *device =
        new QvSim::ReferenceDevice(HYPERVISOR_DEVICE_NAME, nullptr, g_driverOptions);
    (void)device;
    *exports = QvSession::LinkedExports();
    return true;
}

#endif

namespace
{
std::atomic<int> g_interrupts{0};
void (*g_onInterrupt)() = nullptr;
const char kInterruptedAgain[] = "qv-host: interrupted again; exiting at once\n";
} // namespace

#ifdef _WIN32

namespace
{
// The system calls this on a thread of its own for each event, so the first may take locks.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (g_interrupts.fetch_add(1) >= 1)
    {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kInterruptedAgain, sizeof(kInterruptedAgain) - 1, &written,
                  nullptr);
        ExitProcess(130);
    }
    g_onInterrupt();
    return TRUE;
}
} // namespace

void InstallInterruptHandler(void (*onInterrupt)())
{
    g_onInterrupt = onInterrupt;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

#else

namespace
{
// Posted by the signal handler, where nothing but async-signal-safe calls may run; the watcher
// thread takes the first interrupt from there to the run.
sem_t g_interrupted;

void OnSignal(int)
{
    if (g_interrupts.fetch_add(1) >= 1)
    {
        ssize_t ignored = write(STDERR_FILENO, kInterruptedAgain, sizeof(kInterruptedAgain) - 1);
        (void)ignored;
        _exit(130);
    }
    sem_post(&g_interrupted);
}
} // namespace

void InstallInterruptHandler(void (*onInterrupt)())
{
    g_onInterrupt = onInterrupt;
    sem_init(&g_interrupted, 0, 0);
    // Blocked in sem_wait until the first interrupt, for the rest of the process: it is never
    // joined, and the process ends with it still waiting when no interrupt came.
    std::thread([] {
        int waited;
        while ((waited = sem_wait(&g_interrupted)) != 0 && errno == EINTR)
        {
        }
        if (waited == 0)
            g_onInterrupt();
    }).detach();
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

#endif

namespace
{

// The texts Windows gives for the codes that the library, the layer and the reference driver
// return, as FormatMessage words them in English. Both builds print these, so a line reads the
// same on every system: Wine words several of them otherwise ("file not found" for 2), and a
// Windows of another language would translate them.
const char *KnownText(uint32_t code)
{
    struct Entry
    {
        uint32_t code;
        const char *text;
    };
    static const Entry kTexts[] = {
        {1, "incorrect function"},
        {2, "the system cannot find the file specified"},
        {3, "the system cannot find the path specified"},
        {4, "the system cannot open the file"},
        {5, "access is denied"},
        {6, "the handle is invalid"},
        {8, "not enough memory resources are available to process this command"},
        {11, "an attempt was made to load a program with an incorrect format"},
        {13, "the data is invalid"},
        {14, "not enough memory resources are available to complete this operation"},
        {21, "the device is not ready"},
        {22, "the device does not recognize the command"},
        {24, "the program issued a command but the command length is incorrect"},
        {31, "a device attached to the system is not functioning"},
        {32, "the process cannot access the file because it is being used by another process"},
        {87, "the parameter is incorrect"},
        {122, "the data area passed to a system call is too small"},
        {170, "the requested resource is in use"},
        {223, "the file size exceeds the limit allowed and cannot be saved"},
        {487, "attempt to access invalid address"},
        {995, "the I/O operation has been aborted because of either a thread exit or an application request"},
        {996, "overlapped I/O event is not in a signaled state"},
        {997, "overlapped I/O operation is in progress"},
        {998, "invalid access to memory location"},
        {1006,
         "the volume for a file has been externally altered so that the opened file is no longer valid"},
        {1167, "the device is not connected"},
        {1168, "element not found"},
        {1450, "insufficient system resources exist to complete the requested service"},
    };
    for (const Entry &entry : kTexts)
        if (entry.code == code)
            return entry.text;
    return nullptr;
}

} // namespace

std::string SystemText(uint32_t code)
{
    const char *known = KnownText(code);
    if (known != nullptr)
        return known;
#ifdef _WIN32
    return FormattedText(code);
#else
    return "unknown error";
#endif
}

bool IsTerminal(FILE *stream)
{
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

bool TerminalTakesUtf8()
{
#ifdef _WIN32
    // The console's code page, not a locale, decides there; its lines stay ASCII.
    return false;
#else
    // The character set of the user's locale, the one the terminal is set up for; the process's
    // own locale is left as it was.
    const char *current = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = current != nullptr ? current : "C";
    const bool utf8 =
        std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, saved.c_str());
    return utf8;
#endif
}

FILE *CreateNewFile(const std::string &path)
{
#ifdef _WIN32
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    FILE *file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && file == nullptr)
        _close(fd);
#else
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    FILE *file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && file == nullptr)
        close(fd);
#endif
    return file;
}

bool SyncFile(FILE *file)
{
    if (std::fflush(file) != 0)
        return false;
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

std::string FailureLine(const std::string &step, uint32_t code)
{
    return "qv-host: " + step + " failed: error " + std::to_string(code) + " (" + SystemText(code) + ")";
}

} // namespace QvHost
