// Benchmarks of the reference driver's QEMU engine, as rows of the table scripts/bench.sh prints:
//  8  boot latency, VmStart to the guest's first console line and to /init's line, through the
//     library and the driver, against the engine's own boot image handed to qemu-system-i386
//     directly (its console on a pipe), in the same run on the same machine; qv-host's own
//     peak memory in a boot against the kernel file it maps plus 8 MiB; and QEMU's peak memory
//     at the guest's /init under qv-host against the guest RAM it touched by then plus 48 MiB;
//  9  log throughput: a guest printing N numbered lines, lines per second through IoProcessMessages
//     to the log callback, against the same guest with QEMU's serial port written to a file;
//     the KVM probe that decides what the guest runs on (a process pays it once, at its first
//     VmStart), the slowest of five, against its limit of 50 ms;
// 10  16 guests booted at once on one device (as many as the machine has cores when fewer, at
//     least 4; 4 in the quick run): the slowest one's VmStart to /init against one guest alone,
//     the device's memory per guest against the guest's loadable bytes, its initrd and 8 MiB, and
//     the memory per guest with its QEMU against one guest alone's (see SeveralGuests below);
// 11  the product under Wine: VmStart to /init's line through QV-Service-Native.dll, reference.sys
//     and the engine server (qv-guest-probe.exe, in the session of scripts/wine-engine.sh),
//     against the same calls of the Linux build over the reference device in this process;
// 12  the same pair's log throughput: N numbered lines through the DLL's IoProcessMessages under
//     Wine against the Linux build's, every line in order;
// 13  what a user sees: `qv-host run` (the engine's own kernel command line, so on TCG its boot
//     profile) to /init's line and to the kernel's power-off line, against the user's own
//     qemu-system-i386 -kernel on Debian's vmlinuz of the same build with
//     -append "console=ttyS0 panic=-1"; both from their fork, both powered off by the guest's
//     agent once it listens.
// 14  the soak: 200 guests (10 in the quick run) booted and powered off one after another under
//     Wine, through one engine server: the server's and winedevice.exe's largest resident set and
//     descriptors after a guest against those after the second, and no QEMU left.
// Every line must arrive, in order. Each row runs in rounds, a run of the product and one of
// QEMU alone each, back to back, in alternating order; it shows the medians and the median of
// the rounds' ratios with their lowest and highest (the goal is judged on the median): a TCG boot
// on a machine shared with other work swings by tens of percent from one boot to the next. Each
// row is one function of the table in main(), which prints its lines.
//
// Usage: qv_guest_bench --kernel VMLINUX --initrd INITRD [--workdir DIR] [--qv-host QVHOST]
//                       [--wine-engine SCRIPT --wine-probe EXE] [--vmlinuz BZIMAGE] [--quick]
//                       [--server-monitors DIR]
// --server-monitors: the folder of the engine server's QEMU monitor sockets (its
// QV_QEMU_MONITOR_DIR), through which the soak prints the state of a guest not off in time.

#include <KernelImage.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include "Qemu/BootImage.h"
#include "Qemu/KvmProbe.h"
#include "Qemu/QemuMonitorAsk.h"
#include "ReferenceDevice.h"
#include "GuestRun.h"
#include "HostSession.h"
#include "Table.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using QvBench::Clock;
using QvBench::Seconds;
using Watch = QvBench::GuestWatch;

const char kAppend[] = "console=ttyS0 panic=-1";

// ---- The product: through the library's exports and the reference driver ----------------------

// The driver's lines on stderr, as a host shows them, less the one that says it runs on TCG.
void DriverLine(const std::string &line)
{
    if (line.find(": runs on TCG") == std::string::npos)
        std::fprintf(stderr, "%s\n", line.c_str());
}

// One VM from VmStart to its power-off over the reference device in this process; false if a step
// failed. Powers off by VmStop once the agent listens, unless the guest powers itself off first.
// Without `append`, the engine's own command line (and on TCG its boot profile).
bool ProductRun(const std::string &kernel, const std::string &initrd,
                const std::optional<std::string> &append, Watch *watch)
{
    QvSim::ReferenceDeviceOptions options;
    options.engine = QvSim::GuestEngine::Qemu;
    options.append = append;
    // TCG, as the baseline runs: the rows compare the engine with QEMU alone, not two accelerators.
    options.accel = QvQemu::Accel::Tcg;
    QvSim::ReferenceDevice device(HYPERVISOR_DEVICE_NAME, DriverLine, options);
    return QvBench::GuestRun(kernel.c_str(), initrd.c_str(),
                             append && append->find("qv.lines=") != std::string::npos, watch);
}

// ---- The baseline: the same boot image, qemu-system-i386 on its own ---------------------------

bool BuildImage(const std::string &kernel, const std::string &initrd, const std::string &append,
                std::vector<uint8_t> *image)
{
    auto readAll = [](const std::string &path, std::vector<uint8_t> *out) {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (f == nullptr)
            return false;
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
            out->insert(out->end(), buffer, buffer + n);
        std::fclose(f);
        return true;
    };
    std::vector<uint8_t> file;
    QvQemu::BootInput input;
    if (!readAll(kernel, &file) || !readAll(initrd, &input.initrd))
        return false;
    ElfImage elf;
    std::memset(&elf, 0, sizeof(elf));
    LogSetCallback([](const char *) {});
    if (ElfParseImage(&elf, file.data(), static_cast<DWORD>(file.size())) != 0 ||
        LookupRequiredSymbols(&elf, &input.symbols) != 0)
        return false;
    // The sections VmCreate sends, as the driver keeps them.
    for (uint32_t i = 0; i < elf.SectionCount; i++)
    {
        const uint8_t *h = elf.SectionTable + static_cast<size_t>(i) * ELF_SECTION_HEADER_SIZE;
        if (!(ElfSectionField(h, ELF_SH_FLAGS) & SHF_ALLOC))
            continue;
        QvQemu::BootSection s{ElfSectionField(h, ELF_SH_ADDR),
                              ElfSectionField(h, ELF_SH_SIZE),
                              ElfSectionField(h, ELF_SH_TYPE) == SHT_NOBITS,
                              {}};
        if (!s.zeroFill)
        {
            const uint8_t *data = ElfGetSectionData(&elf, h);
            s.bytes.assign(data, data + s.size);
        }
        input.sections.push_back(std::move(s));
    }
    input.commandLine = append;
    QvQemu::BootLayout layout;
    std::string why;
    return QvQemu::BootBuildImage(input, image, &layout, &why);
}

// Starts QEMU on the image file, console (first serial port) to `serial` ("pipe" for our pipe),
// the second port idle. Returns its pid; *console is the read end when serial is "pipe".
pid_t StartQemu(const std::string &image, const std::string &serial, int *console)
{
    int out[2] = {-1, -1};
    if (serial == "pipe" && pipe(out) != 0)
        return -1;
    std::vector<std::string> args = {
        "qemu-system-i386",
        "-nodefaults",
        "-no-user-config",
        "-machine",
        "pc",
        "-accel",
        "tcg",
        "-m",
        "256",
        "-display",
        "none",
        "-no-reboot",
        "-kernel",
        image,
        "-chardev",
        (serial == "pipe" ? "stdio,id=c,signal=off" : "file,id=c,path=" + serial),
        "-serial",
        "chardev:c",
        "-serial",
        "null"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(out[1] >= 0 ? out[1] : null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (out[1] >= 0)
        close(out[1]);
    *console = out[0];
    return pid;
}

// Boot latency of QEMU alone: from fork to the first console line and to /init's line.
bool BaselineBoot(const std::string &image, double *first, double *init)
{
    int console = -1;
    Clock::time_point start = Clock::now();
    pid_t pid = StartQemu(image, "pipe", &console);
    if (pid <= 0)
        return false;
    std::string text;
    bool haveFirst = false, haveInit = false;
    char buffer[65536];
    while (!haveInit)
    {
        ssize_t n = read(console, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        Clock::time_point now = Clock::now();
        if (!haveFirst && text.find('\n') != std::string::npos)
            haveFirst = true, *first = Seconds(now - start);
        if (text.find("qv-init: /init runs") != std::string::npos)
            haveInit = true, *init = Seconds(now - start);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(console);
    return haveInit;
}

// Throughput of QEMU alone, serial to a file: the file is followed as it grows.
bool BaselineLines(const std::string &image, const std::string &file, uint32_t lines, double *perSecond)
{
    unlink(file.c_str());
    int unused = -1;
    pid_t pid = StartQemu(image, file, &unused);
    if (pid <= 0)
        return false;
    std::string tail;
    size_t offset = 0;
    Clock::time_point first{}, last{};
    bool haveFirst = false, done = false;
    std::string lastLine =
        "qv-line " + std::string(6 - std::to_string(lines).size(), '0') + std::to_string(lines);
    while (!done)
    {
        int status = 0;
        bool exited = waitpid(pid, &status, WNOHANG) == pid;
        FILE *f = std::fopen(file.c_str(), "rb");
        if (f != nullptr)
        {
            std::fseek(f, static_cast<long>(offset), SEEK_SET);
            char buffer[65536];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
            {
                Clock::time_point now = Clock::now();
                tail.append(buffer, n);
                offset += n;
                if (!haveFirst && tail.find("qv-line 000001") != std::string::npos)
                    haveFirst = true, first = now;
                if (haveFirst && tail.find(lastLine) != std::string::npos)
                    done = true, last = now;
                if (tail.size() > 1024)
                    tail.erase(0, tail.size() - 64);
            }
            std::fclose(f);
        }
        if (exited)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    unlink(file.c_str());
    *perSecond = done ? (lines - 1) / Seconds(last - first) : 0;
    return done;
}

std::string Ms(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f ms", seconds * 1000);
    return text;
}

// What every row needs: the guest, the sizes of this run, and where its files go.
struct Setup
{
    std::string kernel, initrd, workdir;
    std::string qvHost; // for row 8's memory
    // Rows 11 and 12: scripts/wine-engine.sh, whose session is up, and qv-guest-probe.exe.
    std::string wineEngine, wineProbe;
    std::string vmlinuz;        // row 13: Debian's bzImage of the kernel's build
    std::string serverMonitors; // row 14: the engine server's QV_QEMU_MONITOR_DIR; empty: none
    bool quick = false;
    int rounds = 0;     // of each row
    uint32_t lines = 0; // of row 9
    int soakOnly = 0;   // --soak GUESTS: row 14 alone, with that many guests
};

// What the rows found: whether every goal is met, and how many runs failed; and whether QEMU has
// run once already.
struct Outcome
{
    bool allMet = true;
    int failures = 0;
    bool warm = false;
};

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// One run of a side: false if it failed, else its measurements in `values`.
using Side = std::function<bool(std::vector<double> *values)>;

// The measurements of one round: the product's and QEMU alone's, each as its side gave them.
struct Round
{
    std::vector<double> product, baseline;
};

// Runs `rounds` rounds of the two sides, the product first in even rounds. The first rounds of
// the program come after one uncounted run of each side, since the first QEMU of a run starts cold
// (its binary and firmware in no cache yet). A round in which a side failed counts as a failure
// and is left out.
std::vector<Round> Rounds(int rounds, const Side &product, const Side &baseline, Outcome *outcome)
{
    std::vector<Round> done;
    if (!outcome->warm)
    {
        Round warm;
        outcome->failures += !baseline(&warm.baseline) + !product(&warm.product);
        outcome->warm = true;
    }
    for (int r = 0; r < rounds; r++)
    {
        Round round;
        bool productOk = true, baselineOk = true;
        if (r % 2 == 0)
            productOk = product(&round.product), baselineOk = baseline(&round.baseline);
        else
            baselineOk = baseline(&round.baseline), productOk = product(&round.product);
        bool ok = productOk && baselineOk;
        if (ok)
            done.push_back(std::move(round));
        else
            outcome->failures++;
        std::fprintf(stderr, "qv_guest_bench: round %d of %d\n", r + 1, rounds);
    }
    return done;
}

// A row of a time or a rate: the medians of the `index`th measurement of each side, and the median
// of the rounds' ratios, product over baseline.
bool RoundsRow(const char *number, const std::string &what, const std::vector<Round> &rounds, size_t index,
               const std::function<std::string(double)> &text, const std::string &baselineName,
               const char *comparison, double goal)
{
    std::vector<double> product, baseline, ratios;
    for (const Round &r : rounds)
    {
        product.push_back(r.product[index]);
        baseline.push_back(r.baseline[index]);
        ratios.push_back(r.product[index] / r.baseline[index]);
    }
    return QvBench::PrintRow(number, what, text(QvBench::SpreadOf(product).median),
                             text(QvBench::SpreadOf(baseline).median) + " " + baselineName,
                             QvBench::SpreadOf(ratios), comparison, goal);
}

// Row 8: VmStart to the first console line and to /init's line.
void BootRow(const Setup &setup, Outcome *outcome)
{
    std::vector<uint8_t> image;
    const std::string imagePath = setup.workdir + "/guest-boot-image.elf";
    if (!BuildImage(setup.kernel, setup.initrd, kAppend, &image) || !WriteFile(imagePath, image))
    {
        std::fprintf(stderr, "qv_guest_bench: cannot write the boot image of %s\n", setup.kernel.c_str());
        outcome->failures++;
        return;
    }
    std::vector<Round> rounds = Rounds(
        setup.rounds,
        [&](std::vector<double> *values) {
            Watch watch;
            if (!ProductRun(setup.kernel, setup.initrd, kAppend, &watch) || !watch.haveInit)
                return false;
            *values = {Seconds(watch.firstLine - watch.start), Seconds(watch.initLine - watch.start)};
            return true;
        },
        [&](std::vector<double> *values) {
            double first = 0, init = 0;
            if (!BaselineBoot(imagePath, &first, &init))
                return false;
            *values = {first, init};
            return true;
        },
        outcome);
    unlink(imagePath.c_str());
    outcome->allMet &=
        RoundsRow("8", "Boot: VmStart to the first console line", rounds, 0, Ms, "QEMU alone", "<=", 1.05);
    outcome->allMet &=
        RoundsRow("8", "Boot: VmStart to /init's line", rounds, 1, Ms, "QEMU alone", "<=", 1.02);
}

std::string MemoryMiB(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Row 8's memory: qv-host's own peak resident set (its VmHWM, which leaves out its QEMU) while it
// boots the guest, which powers itself off, against the kernel file it maps plus 8 MiB.
void MemoryRow(const Setup &setup, Outcome *outcome)
{
    struct stat kernel;
    if (setup.qvHost.empty() || stat(setup.kernel.c_str(), &kernel) != 0)
    {
        QvBench::PrintLine("8", "qv-host's peak memory in a boot", "-", "(no --qv-host)", "-", "<= 1.00",
                           false);
        outcome->allMet = false;
        return;
    }
    const int runs = setup.quick ? 1 : 3;
    long peakKiB = 0;
    for (int r = 0; r < runs; r++)
    {
        pid_t pid = fork();
        if (pid == 0)
        {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(setup.qvHost.c_str(), "qv-host", "run", "--engine", "qemu", "--kernel",
                  setup.kernel.c_str(), "--initrd", setup.initrd.c_str(), "--name", "bench-memory",
                  "--timeout", "0", nullptr);
            _exit(127);
        }
        // VmHWM of its own memory after the exec, read until it ends: ru_maxrss would count the
        // bench's pages the child held between fork and exec.
        int status = 0;
        pid_t ended = 0;
        while (pid > 0 && (ended = waitpid(pid, &status, WNOHANG)) == 0)
        {
            // Until the exec the child is a copy of the bench, with the bench's resident pages.
            std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            bool execed = false;
            while (std::getline(proc, line))
                if (line.compare(0, 5, "Name:") == 0)
                    execed = line.find("qv-host") != std::string::npos;
                else if (execed && line.compare(0, 6, "VmHWM:") == 0)
                    peakKiB = std::max(peakKiB, std::strtol(line.c_str() + 6, nullptr, 10));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid < 0 || ended != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        {
            std::fprintf(stderr, "qv_guest_bench: %s run did not end with 0\n", setup.qvHost.c_str());
            outcome->failures++;
            return;
        }
    }
    const uint64_t peak = static_cast<uint64_t>(peakKiB) * 1024;
    const uint64_t budget = static_cast<uint64_t>(kernel.st_size) + 8u * 1024 * 1024;
    QvBench::Spread ratio;
    ratio.median = ratio.low = ratio.high = static_cast<double>(peak) / static_cast<double>(budget);
    ratio.count = 1;
    char what[80];
    std::snprintf(what, sizeof(what), "qv-host's peak memory in a boot (largest of %d)", runs);
    outcome->allMet &= QvBench::PrintRow("8", what, MemoryMiB(peak), MemoryMiB(budget) + " mapped image+8M",
                                         ratio, "<=", 1.00);
}

// QEMU's process under qv-host: the first child of `parent` that runs qemu-system-i386; 0 if none.
pid_t QemuChild(pid_t parent)
{
    DIR *proc = opendir("/proc");
    pid_t found = 0;
    while (proc != nullptr && found == 0)
    {
        dirent *entry = readdir(proc);
        if (entry == nullptr)
            break;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid <= 0)
            continue;
        // "PID (COMM) STATE PPID ...": the name may hold spaces, the last ')' ends it.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos || text.find("(qemu-system-i38") == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            found = pid;
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

// QEMU's peak resident set (VmHWM) and the resident part of the guest's RAM (its one anonymous
// mapping of the guest memory's size), in bytes; false if QEMU is gone.
bool QemuMemory(pid_t pid, uint64_t *peak, uint64_t *guestRam)
{
    *peak = *guestRam = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0)
            *peak = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    const uint64_t ramSize = static_cast<uint64_t>(QvQemu::kDefaultMemoryMiB) << 20;
    bool inRam = false;
    for (std::string line; std::getline(smaps, line);)
    {
        unsigned long long from = 0, to = 0;
        char perms[8] = {};
        unsigned long long offset = 0;
        char device[16] = {};
        unsigned long long inode = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &from, &to, perms, &offset, device,
                        &inode, &used) == 6)
            inRam =
                to - from == ramSize && inode == 0 && line.find_first_not_of(' ', used) == std::string::npos;
        else if (inRam && line.compare(0, 4, "Rss:") == 0)
            *guestRam = std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
    }
    return *peak != 0 && *guestRam != 0;
}

// Row 8's memory of QEMU: its peak resident set when the guest's /init line arrives, under
// qv-host, against the guest RAM it touched by then plus 48 MiB; the largest ratio of the runs.
void QemuMemoryRow(const Setup &setup, Outcome *outcome)
{
    const char *what = "QEMU's peak memory at /init";
    if (setup.qvHost.empty())
    {
        QvBench::PrintLine("8", what, "-", "(no --qv-host)", "-", "<= 1.00", false);
        outcome->allMet = false;
        return;
    }
    const int runs = setup.quick ? 1 : 3;
    const uint64_t allowance = 48u * 1024 * 1024;
    uint64_t worstPeak = 0, worstBudget = 0;
    std::vector<double> ratios;
    for (int r = 0; r < runs; r++)
    {
        int out[2];
        if (pipe(out) != 0)
            break;
        pid_t host = fork();
        if (host == 0)
        {
            int null = open("/dev/null", O_WRONLY);
            dup2(out[1], STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            close(out[0]);
            execl(setup.qvHost.c_str(), "qv-host", "run", "--engine", "qemu", "--kernel",
                  setup.kernel.c_str(), "--initrd", setup.initrd.c_str(), "--name", "bench-qemu-memory",
                  "--timeout", "0", nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string text;
        bool atInit = false;
        uint64_t peak = 0, guestRam = 0;
        char buffer[65536];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
        {
            if (atInit)
                continue; // the rest of the boot, read to its end
            text.append(buffer, static_cast<size_t>(n));
            if (text.find("qv-init: /init runs") == std::string::npos)
                continue;
            atInit = true;
            const pid_t qemu = QemuChild(host);
            if (qemu == 0 || !QemuMemory(qemu, &peak, &guestRam))
                atInit = false;
            text.clear();
        }
        close(out[0]);
        int status = 0;
        const bool ended =
            host > 0 && waitpid(host, &status, 0) == host && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ended || guestRam == 0)
        {
            std::fprintf(stderr, "qv_guest_bench: no memory of QEMU at /init under %s\n",
                         setup.qvHost.c_str());
            outcome->failures++;
            return;
        }
        const double ratio = static_cast<double>(peak) / static_cast<double>(guestRam + allowance);
        ratios.push_back(ratio);
        if (ratio >= *std::max_element(ratios.begin(), ratios.end()))
            worstPeak = peak, worstBudget = guestRam + allowance;
    }
    if (ratios.empty())
    {
        outcome->failures++;
        return;
    }
    QvBench::Spread spread = QvBench::SpreadOf(ratios);
    spread.median = spread.high; // judged on the largest
    char line[80];
    std::snprintf(line, sizeof(line), "%s (largest of %d)", what, runs);
    outcome->allMet &=
        QvBench::PrintRow("8", line, MemoryMiB(worstPeak), MemoryMiB(worstBudget) + " guest RAM touched+48M",
                          spread, "<=", 1.00);
}

// Row 9's product, row 12's baseline: setup.lines numbered lines through the Linux build, every
// one in order; its rate in lines per second.
bool LinesRun(const Setup &setup, const std::string &append, std::vector<double> *values, bool *allInOrder)
{
    Watch watch;
    bool ok = ProductRun(setup.kernel, setup.initrd, append, &watch) && watch.numbered == setup.lines &&
              watch.inOrder;
    *allInOrder = *allInOrder && ok;
    if (ok)
        *values = {(setup.lines - 1) / Seconds(watch.lastNumbered - watch.firstNumbered)};
    return ok;
}

// The two lines of a row of numbered lines: the rates against their goal, and whether every line
// of every run arrived in order.
void LinesRows(const char *number, const std::string &what, const std::vector<Round> &rounds,
               const std::string &baselineName, double goal, bool allInOrder, Outcome *outcome)
{
    auto rate = [](double perSecond) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.0f/s", perSecond);
        return std::string(text);
    };
    outcome->allMet &= RoundsRow(number, what, rounds, 0, rate, baselineName, ">=", goal);
    QvBench::PrintLine("", "  lines arrived in order, in every run", allInOrder ? "all" : "NOT ALL", "", "",
                       "all", allInOrder);
    outcome->allMet = outcome->allMet && allInOrder;
}

// Row 9: a guest printing setup.lines numbered lines, every one checked in order.
void LogRow(const Setup &setup, Outcome *outcome)
{
    const std::string append = std::string(kAppend) + " qv.lines=" + std::to_string(setup.lines);
    std::vector<uint8_t> image;
    const std::string imagePath = setup.workdir + "/guest-lines-image.elf";
    if (!BuildImage(setup.kernel, setup.initrd, append, &image) || !WriteFile(imagePath, image))
    {
        std::fprintf(stderr, "qv_guest_bench: cannot write the boot image of %s\n", setup.kernel.c_str());
        outcome->failures++;
        return;
    }
    bool allInOrder = true;
    std::vector<Round> rounds = Rounds(
        setup.rounds,
        [&](std::vector<double> *values) { return LinesRun(setup, append, values, &allInOrder); },
        [&](std::vector<double> *values) {
            double rate = 0;
            if (!BaselineLines(imagePath, setup.workdir + "/guest-serial.txt", setup.lines, &rate))
                return false;
            *values = {rate};
            return true;
        },
        outcome);
    unlink(imagePath.c_str());
    char what[96];
    std::snprintf(what, sizeof(what), "Log: %u lines, lines/s to the callback (ratio: ours/file)",
                  setup.lines);
    LinesRows("9", what, rounds, "serial to file", 0.90, allInOrder, outcome);
}

// ---- Rows 11 and 12: the product under Wine ---------------------------------------------------

// A Unix path as Wine's Z: drive shows it.
std::string WindowsPath(const std::string &path)
{
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// Runs scripts/wine-engine.sh with `args`; its output, and whether it ended with 0. Past `limit`
// seconds (none when 0) its process group, the Windows program with it, is killed and *timedOut
// set: a program that ends closes its handles, so the driver ends its VM and the server its QEMU.
// With a limit, the run is killed once it has gone on that long (beforeKill called first, while
// what it runs still stands).
bool WineEngine(const Setup &setup, std::vector<std::string> args, std::string *output, double limit = 0,
                bool *timedOut = nullptr, const std::function<void()> &beforeKill = {})
{
    args.insert(args.begin(), setup.wineEngine);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0)
    {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    char buffer[4096];
    ssize_t n = 1;
    output->clear();
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    while (n > 0)
    {
        if (limit > 0)
        {
            pollfd ready = {out[0], POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0)
            {
                if (beforeKill)
                    beforeKill();
                kill(-pid, SIGKILL);
                if (timedOut != nullptr)
                    *timedOut = true;
                break;
            }
        }
        if ((n = read(out[0], buffer, sizeof(buffer))) > 0)
            output->append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What qv-guest-probe.exe saw of one run.
struct ProbeRun
{
    double first = 0, init = 0, rate = 0;
    unsigned lines = 0;
    int inOrder = 0;
};

bool WineProbeRun(const Setup &setup, bool selfPowerOff, ProbeRun *run, double limit = 0,
                  bool *timedOut = nullptr, const std::function<void()> &beforeKill = {})
{
    std::vector<std::string> args = {
        "run", setup.wineProbe, "--kernel", WindowsPath(setup.kernel), "--initrd", WindowsPath(setup.initrd)};
    if (selfPowerOff)
        args.push_back("--self-power-off");
    std::string output;
    if (!WineEngine(setup, args, &output, limit, timedOut, beforeKill))
    {
        std::fprintf(stderr, "qv_guest_bench: %s failed under Wine%s: %s\n", setup.wineProbe.c_str(),
                     timedOut != nullptr && *timedOut ? " (killed at its time limit)" : "", output.c_str());
        return false;
    }
    if (std::sscanf(output.c_str(), "first=%lf init=%lf lines=%u inorder=%d rate=%lf", &run->first,
                    &run->init, &run->lines, &run->inOrder, &run->rate) == 5)
        return true;
    std::fprintf(stderr, "qv_guest_bench: %s printed no result line: %s\n", setup.wineProbe.c_str(),
                 output.c_str());
    return false;
}

// The guests' kernel command line under Wine: the engine's own (with its boot profile on TCG) when
// empty.
bool WineCommandLine(const Setup &setup, const std::string &commandLine, Outcome *outcome)
{
    std::string output;
    std::vector<std::string> args = {"configure"};
    if (!commandLine.empty())
        args.push_back(commandLine);
    if (WineEngine(setup, args, &output))
        return true;
    std::fprintf(stderr, "qv_guest_bench: cannot give the driver under Wine its command line: %s\n",
                 output.c_str());
    outcome->failures++;
    return false;
}

bool HaveWine(const Setup &setup, const char *number, const char *what, Outcome *outcome)
{
    if (!setup.wineEngine.empty() && !setup.wineProbe.empty())
        return true;
    QvBench::PrintLine(number, what, "-", "(no --wine-engine)", "-", "-", false);
    outcome->allMet = false;
    return false;
}

// Row 11: VmStart to /init's line under Wine against the Linux build.
void WineBootRow(const Setup &setup, Outcome *outcome)
{
    const char *what = "Wine: VmStart to /init's line, the DLL and reference.sys";
    if (!HaveWine(setup, "11", what, outcome) || !WineCommandLine(setup, "", outcome))
        return;
    ProbeRun warm; // the session's first guest starts Wine's and QEMU's files cold
    outcome->failures += !WineProbeRun(setup, false, &warm);
    std::vector<Round> rounds = Rounds(
        setup.rounds,
        [&](std::vector<double> *values) {
            ProbeRun run;
            if (!WineProbeRun(setup, false, &run))
                return false;
            *values = {run.init};
            return true;
        },
        [&](std::vector<double> *values) {
            // The engine's own command line, as the driver's without EngineCommandLine gets it.
            Watch watch;
            if (!ProductRun(setup.kernel, setup.initrd, std::nullopt, &watch) || !watch.haveInit)
                return false;
            *values = {Seconds(watch.initLine - watch.start)};
            return true;
        },
        outcome);
    outcome->allMet &= RoundsRow("11", what, rounds, 0, Ms, "Linux build", "<=", 1.15);
}

// Row 12: numbered lines through the DLL's pump under Wine against the Linux build's.
void WineLogRow(const Setup &setup, Outcome *outcome)
{
    char what[96];
    std::snprintf(what, sizeof(what), "Wine: %u lines, lines/s to the DLL's callback", setup.lines);
    const std::string append = std::string(kAppend) + " qv.lines=" + std::to_string(setup.lines);
    if (!HaveWine(setup, "12", what, outcome) || !WineCommandLine(setup, append, outcome))
        return;
    bool allInOrder = true;
    std::vector<Round> rounds = Rounds(
        setup.rounds,
        [&](std::vector<double> *values) {
            ProbeRun run;
            bool ok = WineProbeRun(setup, true, &run) && run.lines == setup.lines && run.inOrder == 1;
            allInOrder = allInOrder && ok;
            if (ok)
                *values = {run.rate};
            return ok;
        },
        [&](std::vector<double> *values) { return LinesRun(setup, append, values, &allInOrder); }, outcome);
    WineCommandLine(setup, "", outcome);
    LinesRows("12", what, rounds, "Linux build", 0.80, allInOrder, outcome);
}

// ---- What a process holds, read from /proc (PROC: "/proc/self" or "/proc/PID") ---------------

// A size field of the process's status, in bytes; 0 where it is missing or the process is gone.
uint64_t StatusBytes(const std::string &proc, const char *field)
{
    std::ifstream status(proc + "/status");
    const size_t length = std::strlen(field);
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::strtoull(line.c_str() + length + 1, nullptr, 10) * 1024;
    return 0;
}

// The process's children, from each of its threads (a thread that ended has none).
std::vector<long> ChildrenOf(const std::string &proc)
{
    std::vector<long> found;
    const std::string tasks = proc + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return found;
    while (dirent *task = readdir(dir))
    {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream children(tasks + "/" + task->d_name + "/children");
        for (long child = 0; children >> child;)
            found.push_back(child);
    }
    closedir(dir);
    return found;
}

namespace SeveralGuests
{

struct Guest
{
    std::string name;
    HANDLE vm = nullptr;
    DWORD id = 0;
    IoContext *channel = nullptr;
    QvSession::RunGate gate;
    std::thread host; // runs the guest's session
    std::atomic<bool> sawInit{false}, off{false}, poweredOff{false};
    Clock::time_point initLine{};
    std::atomic<uint32_t> lines{0};
};

void OnLine(const char *line)
{
    // The guest whose channel this thread pumps: the library calls the callback on the pumping
    // thread.
    Guest *guest = static_cast<Guest *>(QvSession::HostSession::PumpingTag());
    if (guest == nullptr || std::strncmp(line, "Guest: ", 7) != 0)
        return;
    guest->lines.fetch_add(1);
    if (!guest->sawInit.load() && std::strncmp(line + 7, "qv-init: /init runs", 19) == 0)
    {
        guest->initLine = Clock::now();
        guest->sawInit.store(true);
    }
}

// The guest's session, as qv-host runs one, on a thread of its own, so that the guests run at
// once; its stop is asked through its gate. Its VM handle is the session's until it ends.
void Host(Guest *guest)
{
    QvSession::Settings settings;
    settings.patience = 120; // TCG boots side by side reach their agents slowly
    settings.linesSeen = [guest] { return static_cast<unsigned>(guest->lines.load()); };
    settings.pumpIdle = std::chrono::milliseconds(1);
    settings.drainQuietPolls = 5;
    settings.tag = guest;
    QvSession::Outcome outcome{};
    {
        QvSession::HostSession session(QvSession::LinkedExports(), guest->vm, guest->channel, settings,
                                       guest->gate, [](QvSession::Note) {});
        outcome = session.Run();
    }
    if (outcome.end == QvSession::Outcome::End::ClosedVm)
        guest->vm = nullptr; // the session closed it
    guest->poweredOff.store(outcome.end == QvSession::Outcome::End::PoweredOff ||
                            outcome.end == QvSession::Outcome::End::OffByItself);
    guest->off.store(true);
}

// Bytes of the boot images' memory files this process holds (the pages written, not their size).
uint64_t ImageBytes()
{
    uint64_t bytes = 0;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return 0;
    while (dirent *entry = readdir(fds))
    {
        char link[256];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
        if (n <= 0)
            continue;
        link[n] = 0;
        struct stat info;
        if (std::strstr(link, "memfd:qv-boot-image") != nullptr && stat(path.c_str(), &info) == 0)
            bytes += static_cast<uint64_t>(info.st_blocks) * 512;
    }
    closedir(fds);
    return bytes;
}

// What this process holds: its resident set without the shared memory it maps (a boot image
// being written is mapped for a moment, and counted once, as a memory file), and the images.
uint64_t DeviceBytes()
{
    const uint64_t resident = StatusBytes("/proc/self", "VmRSS"),
                   shared = StatusBytes("/proc/self", "RssShmem");
    return (resident > shared ? resident - shared : 0) + ImageBytes();
}

// The proportional set of this process's children (its guests' QEMUs): a page QEMUs share, such
// as their binary's, counts once among them.
uint64_t QemuBytes()
{
    uint64_t bytes = 0;
    for (long child : ChildrenOf("/proc/self"))
    {
        std::ifstream rollup("/proc/" + std::to_string(child) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.compare(0, 4, "Pss:") == 0)
                bytes += std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
    }
    return bytes;
}

struct Result
{
    bool ok = false;
    double slowestInit = 0;    // s, first VmStart to the last /init line
    uint64_t peakMemory = 0;   // bytes above the resident set before the first VmCreate
    uint64_t peakWithQemu = 0; // the same with the guests' QEMUs
};

Result Boot(const std::string &kernel, const std::string &initrd, int count)
{
    Result result;
    QvSim::ReferenceDeviceOptions options;
    options.engine = QvSim::GuestEngine::Qemu;
    options.append = kAppend;
    options.accel = QvQemu::Accel::Tcg; // as row 8's product and baseline
    QvSim::ReferenceDevice device(HYPERVISOR_DEVICE_NAME, DriverLine, options);
    LogSetCallback(OnLine);

    // The baseline: the device with no VM.
    const uint64_t baseline = DeviceBytes();
    std::atomic<bool> sampling{true};
    std::atomic<uint64_t> most{0}, mostWithQemu{0};
    std::thread sampler([&] {
        // The QEMUs' pages less often: a walk of their page tables costs the guests' cores.
        for (unsigned tick = 0; sampling.load(); tick++)
        {
            const uint64_t own = DeviceBytes();
            most.store(std::max(most.load(), own));
            if (tick % 25 == 0)
                mostWithQemu.store(std::max(mostWithQemu.load(), own + QemuBytes()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::vector<std::unique_ptr<Guest>> guests;
    bool ok = true;
    for (int i = 0; i < count && ok; i++)
    {
        guests.push_back(std::make_unique<Guest>());
        Guest &guest = *guests.back();
        guest.name = "bench-" + std::to_string(count) + "-" + std::to_string(i);
        guest.vm = VmCreate(guest.name.c_str(), kernel.c_str(), &guest.id);
        ok = guest.vm != nullptr && VmLoadInitrd(guest.vm, initrd.c_str()) == 0;
    }
    const Clock::time_point start = Clock::now();
    for (auto &guest : guests)
    {
        if (!ok || VmStart(guest->vm) != 0 || (guest->channel = IoAttach(guest->id)) == nullptr)
        {
            ok = false;
            break;
        }
        guest->host = std::thread(Host, guest.get());
    }
    // Until every guest has printed /init's line (or one is off before it), then power-off.
    const Clock::time_point giveUp = start + std::chrono::seconds(300);
    auto allAtInit = [&] {
        for (auto &guest : guests)
            if (!guest->sawInit.load())
                return false;
        return true;
    };
    auto anyOff = [&] {
        for (auto &guest : guests)
            if (guest->off.load())
                return true;
        return false;
    };
    while (ok && !allAtInit() && !anyOff() && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = ok && allAtInit();
    for (auto &guest : guests)
        guest->gate.AskStop();
    // Each session ends within its patience: powered off, or its VM closed.
    for (auto &guest : guests)
    {
        if (guest->host.joinable())
            guest->host.join();
        ok = ok && guest->poweredOff.load();
    }
    sampling.store(false);
    sampler.join();
    for (auto &guest : guests)
    {
        if (guest->vm != nullptr)
            CloseHandle(guest->vm);
        if (guest->sawInit.load())
            result.slowestInit = std::max(result.slowestInit, Seconds(guest->initLine - start));
    }
    result.ok = ok;
    result.peakMemory = most.load() > baseline ? most.load() - baseline : 0;
    result.peakWithQemu = mostWithQemu.load() > baseline ? mostWithQemu.load() - baseline : 0;
    return result;
}

// The bytes of the kernel's allocatable sections that carry data (what VmCreate loads), and the
// initrd's size: with 8 MiB, what the device may hold per guest.
uint64_t GuestBytes(const std::string &kernel, const std::string &initrd)
{
    std::ifstream in(kernel, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ElfImage elf;
    std::memset(&elf, 0, sizeof(elf));
    if (ElfParseImage(&elf, file.data(), static_cast<DWORD>(file.size())) != 0)
        return 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < elf.SectionCount; i++)
    {
        const uint8_t *h = elf.SectionTable + static_cast<size_t>(i) * ELF_SECTION_HEADER_SIZE;
        if ((ElfSectionField(h, ELF_SH_FLAGS) & SHF_ALLOC) && ElfSectionField(h, ELF_SH_TYPE) != SHT_NOBITS)
            bytes += ElfSectionField(h, ELF_SH_SIZE);
    }
    struct stat info;
    return stat(initrd.c_str(), &info) == 0 ? bytes + static_cast<uint64_t>(info.st_size) : 0;
}

struct Row10
{
    bool ok = false;
    int rounds = 0;
    int guests = 0;                 // at once
    double alone = 0, together = 0; // s, median of the rounds
    uint64_t perGuest = 0;          // bytes, the largest of the rounds
    uint64_t budget = 0;            // bytes per guest
    uint64_t perGuestWithQemu = 0;  // bytes, the largest of the rounds
    uint64_t aloneWithQemu = 0;     // bytes, the largest of one guest's boots
};

// 16 at once, or one a core of a smaller machine, at least 4; 4 in the quick run.
int GuestsAtOnce(bool quick)
{
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return quick ? 4 : static_cast<int>(std::max(4L, std::min(16L, cores)));
}

// Rounds of one guest alone and `guests` at once, alternating; the median time of each, the
// largest memory per guest of the boots of several.
// The first boot of several is the first the process makes, so that its memory is measured on a
// heap no earlier run has grown; it starts QEMU cold, and its time is not counted.
Row10 Measure(const std::string &kernel, const std::string &initrd, int rounds, int guests)
{
    Row10 row;
    row.rounds = rounds;
    row.guests = guests;
    row.budget = GuestBytes(kernel, initrd) + 8u * 1024 * 1024;
    std::vector<double> alone, together;
    Result first = Boot(kernel, initrd, guests);
    row.ok = row.budget > 8u * 1024 * 1024 && first.ok;
    row.perGuest = first.peakMemory / guests;
    row.perGuestWithQemu = first.peakWithQemu / guests;
    for (int r = 0; r < rounds && row.ok; r++)
    {
        Result one, several;
        if (r % 2 == 0)
            one = Boot(kernel, initrd, 1), several = Boot(kernel, initrd, guests);
        else
            several = Boot(kernel, initrd, guests), one = Boot(kernel, initrd, 1);
        row.ok = one.ok && several.ok;
        alone.push_back(one.slowestInit);
        together.push_back(several.slowestInit);
        row.perGuest = std::max(row.perGuest, several.peakMemory / guests);
        row.perGuestWithQemu = std::max(row.perGuestWithQemu, several.peakWithQemu / guests);
        row.aloneWithQemu = std::max(row.aloneWithQemu, one.peakWithQemu);
    }
    if (!row.ok)
        return row;
    std::sort(alone.begin(), alone.end());
    std::sort(together.begin(), together.end());
    row.alone = alone[alone.size() / 2];
    row.together = together[together.size() / 2];
    return row;
}

std::string MiB(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// The three lines of row 10: the time is reported against one guest alone (no goal), the device's
// memory against its budget, and the memory with QEMU against one guest alone's (no goal).
void PrintRow(const Row10 &row, bool *allMet)
{
    const std::string at = std::to_string(row.guests) + " guests at once: ";
    char ratio[16];
    std::snprintf(ratio, sizeof(ratio), "%.2f", row.alone > 0 ? row.together / row.alone : 0);
    QvBench::PrintLine("10", at + "slowest VmStart to /init, median", Ms(row.together),
                       Ms(row.alone) + " one alone", ratio, "(report)", true);
    QvBench::Spread memory;
    memory.median = memory.low = memory.high = static_cast<double>(row.perGuest) / row.budget;
    memory.count = 1;
    *allMet &= QvBench::PrintRow("10", at + "device's memory per guest (QEMU apart)", MiB(row.perGuest),
                                 MiB(row.budget) + " loadable+initrd+8M", memory, "<=", 1.00);
    std::snprintf(ratio, sizeof(ratio), "%.2f",
                  row.aloneWithQemu > 0 ? static_cast<double>(row.perGuestWithQemu) / row.aloneWithQemu : 0);
    QvBench::PrintLine("10", at + "memory per guest, QEMU included (PSS)", MiB(row.perGuestWithQemu),
                       MiB(row.aloneWithQemu) + " one alone", ratio, "(report)", true);
}

} // namespace SeveralGuests

// ---- Row 13: qv-host against the user's own QEMU ---------------------------------------------

// One boot of `args`, whose standard output carries the guest's console, from its fork to /init's
// line and to the kernel's power-off line. With `agent`, the program's descriptor 3 is a socket to
// the guest's power agent, which gets "power 1" once it says it is ready; without, the program
// powers the guest off itself. False if either line did not come within two minutes.
bool TimedBoot(std::vector<std::string> args, bool agent, double *init, double *off)
{
    int out[2] = {-1, -1}, sockets[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (agent && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    {
        close(out[0]), close(out[1]);
        return false;
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid == 0)
    {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (agent)
            dup2(sockets[1], 3); // dup2 clears close-on-exec on the copy
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    if (agent)
        close(sockets[1]);
    std::string console, said;
    bool haveInit = false, haveOff = false, asked = false;
    while (pid > 0 && !haveOff && Clock::now() - start < std::chrono::minutes(2))
    {
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {agent ? sockets[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0 && errno != EINTR)
            break;
        char buffer[65536];
        if (fds[0].revents != 0)
        {
            ssize_t n = read(out[0], buffer, sizeof(buffer));
            if (n <= 0)
                break;
            console.append(buffer, static_cast<size_t>(n));
            const Clock::time_point now = Clock::now();
            if (!haveInit && console.find("qv-init: /init runs") != std::string::npos)
                haveInit = true, *init = Seconds(now - start);
            if (haveInit && console.find("reboot: Power down") != std::string::npos)
                haveOff = true, *off = Seconds(now - start);
            if (console.size() > 4096)
                console.erase(0, console.size() - 256);
        }
        if (fds[1].revents != 0)
        {
            ssize_t n = read(sockets[0], buffer, sizeof(buffer));
            if (n > 0)
                said.append(buffer, static_cast<size_t>(n));
            if (!asked && said.find("qv-agent: ready") != std::string::npos)
                asked = send(sockets[0], "power 1\n", 8, MSG_NOSIGNAL) == 8;
        }
    }
    if (pid > 0)
    {
        // The user's QEMU ends with the guest's power-off; qv-host exits once it has seen it.
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(out[0]);
    if (agent)
        close(sockets[0]);
    return haveOff;
}

// Row 13: qv-host run to /init's line and to the power-off line, against the user's own QEMU
// booting Debian's vmlinuz of the same build.
void UserBootRow(const Setup &setup, Outcome *outcome)
{
    const char *what = "qv-host run to /init's line";
    const char *whatOff = "qv-host run to the power-off line";
    if (setup.vmlinuz.empty() || setup.qvHost.empty())
    {
        QvBench::PrintLine("13", what, "-", "(no --vmlinuz or --qv-host)", "-", "-", false);
        outcome->allMet = false;
        return;
    }
    // The engine's own command line (so on TCG its boot profile) and its power-off through VmStop
    // once the agent listens (timeout 0); TCG, as the user's QEMU runs.
    const std::vector<std::string> product = {setup.qvHost, "run",        "--engine",  "qemu",
                                              "--kernel",   setup.kernel, "--initrd",  setup.initrd,
                                              "--accel",    "tcg",        "--timeout", "0"};
    // What a user types, with the guest's agent port added so that it powers off as qv-host's does.
    const std::vector<std::string> user = {"qemu-system-i386",
                                           "-accel",
                                           "tcg",
                                           "-m",
                                           "256",
                                           "-nographic",
                                           "-no-reboot",
                                           "-kernel",
                                           setup.vmlinuz,
                                           "-initrd",
                                           setup.initrd,
                                           "-append",
                                           kAppend,
                                           "-serial",
                                           "mon:stdio",
                                           "-chardev",
                                           "socket,id=agent,fd=3",
                                           "-serial",
                                           "chardev:agent"};
    std::vector<Round> rounds = Rounds(
        setup.quick ? 2 : setup.rounds,
        [&](std::vector<double> *values) {
            double init = 0, off = 0;
            if (!TimedBoot(product, false, &init, &off))
                return false;
            *values = {init, off};
            return true;
        },
        [&](std::vector<double> *values) {
            double init = 0, off = 0;
            if (!TimedBoot(user, true, &init, &off))
                return false;
            *values = {init, off};
            return true;
        },
        outcome);
    outcome->allMet &= RoundsRow("13", what, rounds, 0, Ms, "user's QEMU", "<=", 0.30);
    outcome->allMet &= RoundsRow("13", whatOff, rounds, 1, Ms, "user's QEMU", "<=", 0.35);
}

// ---- Row 14: the soak ----------------------------------------------------------------------

// The boot profile of emulation spelled out (the crypto self-tests, ISA PnP and the SMP
// alternatives skipped) and one numbered line, after which /init powers the guest off: the
// shortest real boot, so that a soak of hundreds of guests takes minutes.
const char kSoakAppend[] = QV_GUEST_DEFAULT_COMMAND_LINE " " QV_GUEST_TCG_BOOT_OPTIONS " qv.lines=1";

// What a process holds: its resident set and its open descriptors; false once it is gone.
struct Footprint
{
    uint64_t rss = 0;
    unsigned fds = 0;
};

bool FootprintOf(long pid, Footprint *footprint)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    footprint->rss = StatusBytes(proc, "VmRSS");
    DIR *fds = opendir((proc + "/fd").c_str());
    if (fds == nullptr || footprint->rss == 0)
    {
        if (fds != nullptr)
            closedir(fds);
        return false;
    }
    footprint->fds = 0;
    while (dirent *entry = readdir(fds))
        footprint->fds += entry->d_name[0] != '.';
    closedir(fds);
    return true;
}

// The QEMUs the engine server runs now: its children.
unsigned QemusOf(long pid)
{
    return static_cast<unsigned>(ChildrenOf("/proc/" + std::to_string(pid)).size());
}

// Whether a process holds a descriptor of a TCP connection to or from `port` (its listener
// aside): the sockets among its descriptors, looked up in the kernel's table of TCP sockets.
bool HoldsConnection(long pid, unsigned port)
{
    std::vector<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr)
        return false;
    while (dirent *entry = readdir(dir))
    {
        char target[64];
        const std::string path = fds + "/" + entry->d_name;
        const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        if (n > 9 && std::strncmp(target, "socket:[", 8) == 0)
            inodes.emplace_back(target + 8, static_cast<size_t>(n) - 9);
    }
    closedir(dir);
    char hexPort[8];
    std::snprintf(hexPort, sizeof(hexPort), ":%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line))
    {
        char local[64], remote[64], state[8], inode[32];
        if (std::sscanf(line.c_str(), "%*s %63s %63s %7s %*s %*s %*s %*s %*s %31s", local, remote, state,
                        inode) != 4)
            continue;
        const bool ours = std::strstr(local, hexPort) != nullptr || std::strstr(remote, hexPort) != nullptr;
        if (ours && std::strcmp(state, "0A") != 0 &&
            std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
            return true;
    }
    return false;
}

// How long a soak waits, after a host has exited, for its VM's teardown: the driver gives a
// closed VM's connection 10 s for the server to end its QEMU and its side before it cuts it.
// Then the link's threads, which end right after they closed its socket, are given a little while
// to be gone.
constexpr auto kTeardownBound = std::chrono::seconds(11);
constexpr auto kThreadsEnd = std::chrono::milliseconds(200);

// After a host exited: its guest's QEMU reaped, and its VM's connection closed at both ends (the
// host's close reaches the driver after the host may have exited). How long it took; false past
// the bound.
bool AwaitTeardown(long server, long driver, unsigned port, double *took)
{
    const Clock::time_point start = Clock::now();
    for (;;)
    {
        const bool done =
            QemusOf(server) == 0 && !HoldsConnection(server, port) && !HoldsConnection(driver, port);
        *took = Seconds(Clock::now() - start);
        if (done)
            break;
        if (Clock::now() - start > kTeardownBound)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(kThreadsEnd);
    return true;
}

// The growth of a footprint over a soak: the largest from the second guest's end to the last's
// against the second's (with the last's beside it: a step that stays is a leak, one that went was
// a close still under way).
void SoakLines(const std::string &who, const std::vector<Footprint> &after, Outcome *outcome)
{
    const Footprint &second = after[1], &last = after.back();
    Footprint most = second;
    for (size_t i = 1; i < after.size(); i++)
        most.rss = std::max(most.rss, after[i].rss), most.fds = std::max(most.fds, after[i].fds);
    const std::string guests = std::to_string(after.size()) + " guests";
    QvBench::Spread rss;
    rss.median = rss.low = rss.high = static_cast<double>(most.rss) / second.rss;
    rss.count = 1;
    outcome->allMet &=
        QvBench::PrintRow("14", who + " over " + guests + ": largest RSS after a guest",
                          SeveralGuests::MiB(most.rss) + " (last " + SeveralGuests::MiB(last.rss) + ")",
                          SeveralGuests::MiB(second.rss) + " after the 2nd", rss, "<=", 1.10);
    const bool met = most.fds <= second.fds;
    QvBench::PrintLine("14", who + " over " + guests + ": most descriptors after a guest",
                       std::to_string(most.fds) + " (last " + std::to_string(last.fds) + ")",
                       std::to_string(second.fds) + " after the 2nd",
                       "+" + std::to_string(most.fds - second.fds), "+0", met);
    outcome->allMet &= met;
}

// What the QEMUs still running stand at, through the monitor sockets the engine server gives them
// where scripts/bench.sh names their folder (--server-monitors): printed for a guest that is not off
// in time, before its probe is killed and the close of its VM ends its QEMU.
void SoakEvidence(const Setup &setup, int guest)
{
    std::fprintf(stderr, "qv_guest_bench: soak, guest %d is not off in time; its QEMU's state:\n", guest + 1);
    const std::vector<std::string> sockets = QvQemu::QemuMonitorSockets(setup.serverMonitors, "");
    if (sockets.empty())
        std::fprintf(stderr, "  no monitor socket in --server-monitors %s\n", setup.serverMonitors.c_str());
    for (const std::string &socket : sockets)
        std::fprintf(stderr, "%s", QvQemu::QemuMonitorAsk(socket, QvQemu::QemuMonitorQuestions()).c_str());
}

// Row 14: guests booted and powered off one after another under Wine, through the DLL,
// reference.sys and one engine server; the server's and the driver host's (winedevice.exe)
// resident set and descriptors after each guest, and no QEMU left behind.
void SoakRow(const Setup &setup, Outcome *outcome)
{
    const int guests = setup.soakOnly != 0 ? setup.soakOnly : setup.quick ? 10 : 200;
    const std::string what = "Soak: " + std::to_string(guests) + " guests one after another";
    if (!HaveWine(setup, "14", what.c_str(), outcome) || !WineCommandLine(setup, kSoakAppend, outcome))
        return;
    std::string pids;
    long server = 0, driver = 0;
    unsigned port = 0;
    if (!WineEngine(setup, {"pids"}, &pids) ||
        std::sscanf(pids.c_str(), "server=%ld driver=%ld port=%u", &server, &driver, &port) != 3 ||
        server <= 0 || driver <= 0 || port == 0)
    {
        std::fprintf(stderr, "qv_guest_bench: no engine server or driver host to watch: %s\n", pids.c_str());
        outcome->failures++;
        WineCommandLine(setup, "", outcome);
        return;
    }
    std::vector<Footprint> serverAfter, driverAfter;
    unsigned qemusLeft = 0, stuck = 0;
    double longestTeardown = 0;
    for (int i = 0; i < guests; i++)
    {
        ProbeRun run;
        Footprint s, d;
        // A guest that is not off by itself a minute after its start is counted and its probe
        // killed, so that the soak goes on through the close of its VM.
        bool timedOut = false;
        if (!WineProbeRun(setup, true, &run, 60, &timedOut, [&setup, i] { SoakEvidence(setup, i); }) ||
            run.lines != 1)
        {
            if (!timedOut)
            {
                outcome->failures++;
                break;
            }
            stuck++;
        }
        // What the host's exit leaves is still being torn down: the server reaps its QEMU once the
        // guest is off, and the driver sends the VM's close, on which the server ends the VM and
        // the connection. The footprints count once that is over, as a user who starts the next
        // guest after the last one's end would find them.
        double took = 0;
        const bool over = AwaitTeardown(server, driver, port, &took);
        qemusLeft = QemusOf(server);
        if (!over || !FootprintOf(server, &s) || !FootprintOf(driver, &d))
        {
            if (!over)
                std::fprintf(stderr,
                             "qv_guest_bench: soak, guest %d: its teardown did not end within %lld s\n",
                             i + 1, static_cast<long long>(kTeardownBound.count()));
            outcome->failures++;
            break;
        }
        longestTeardown = std::max(longestTeardown, took);
        serverAfter.push_back(s);
        driverAfter.push_back(d);
        if ((i + 1) % 10 == 0)
            std::fprintf(stderr, "qv_guest_bench: soak, guest %d of %d\n", i + 1, guests);
    }
    WineCommandLine(setup, "", outcome);
    if (serverAfter.size() != static_cast<size_t>(guests))
    {
        QvBench::PrintLine("14", what, "-", "(a guest failed)", "-", "-", false);
        outcome->allMet = false;
        return;
    }
    SoakLines("engine server", serverAfter, outcome);
    SoakLines("winedevice.exe", driverAfter, outcome);
    QvBench::PrintLine("14", what + ": longest teardown after the host's exit", Ms(longestTeardown), "-", "-",
                       "(report)", true);
    QvBench::PrintLine("14", what + ": QEMUs left", std::to_string(qemusLeft), "-", "-", "0", qemusLeft == 0);
    QvBench::PrintLine("14", what + ": not off by itself in 60 s", std::to_string(stuck), "-", "-", "0",
                       stuck == 0);
    outcome->allMet &= qemusLeft == 0 && stuck == 0;
}

// The KVM probe that decides what a guest runs on (a process pays it once, at its first VmStart):
// run anew five times, the slowest against its limit of 50 ms.
void ProbeRow(const Setup &, Outcome *outcome)
{
    double slowest = 0;
    QvQemu::KvmProbeResult probe;
    for (int r = 0; r < 5; r++)
    {
        probe = QvQemu::KvmProbeRun();
        slowest = std::max(slowest, static_cast<double>(probe.micros) / 1e6);
    }
    const bool met = slowest <= 0.050;
    char ratio[16];
    std::snprintf(ratio, sizeof(ratio), "%.2f", slowest / 0.050);
    QvBench::PrintLine("",
                       std::string("KVM probe, slowest of 5 (KVM ") + (probe.runs ? "passes" : "fails") + ")",
                       QvBench::Duration(slowest), "50 ms limit", ratio, "<= 1.00", met);
    outcome->allMet = outcome->allMet && met;
}

} // namespace

int main(int argc, char **argv)
{
    Setup setup;
    setup.workdir = "/tmp";
    for (int i = 1; i < argc; i++)
    {
        if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc)
            setup.kernel = argv[++i];
        else if (std::strcmp(argv[i], "--initrd") == 0 && i + 1 < argc)
            setup.initrd = argv[++i];
        else if (std::strcmp(argv[i], "--workdir") == 0 && i + 1 < argc)
            setup.workdir = argv[++i];
        else if (std::strcmp(argv[i], "--qv-host") == 0 && i + 1 < argc)
            setup.qvHost = argv[++i];
        else if (std::strcmp(argv[i], "--wine-engine") == 0 && i + 1 < argc)
            setup.wineEngine = argv[++i];
        else if (std::strcmp(argv[i], "--wine-probe") == 0 && i + 1 < argc)
            setup.wineProbe = argv[++i];
        else if (std::strcmp(argv[i], "--vmlinuz") == 0 && i + 1 < argc)
            setup.vmlinuz = argv[++i];
        else if (std::strcmp(argv[i], "--server-monitors") == 0 && i + 1 < argc)
            setup.serverMonitors = argv[++i];
        else if (std::strcmp(argv[i], "--quick") == 0)
            setup.quick = true;
        else if (std::strcmp(argv[i], "--soak") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) >= 2)
            setup.soakOnly = std::atoi(argv[++i]);
        else
        {
            std::fprintf(stderr,
                         "usage: qv_guest_bench --kernel VMLINUX --initrd INITRD [--workdir DIR] "
                         "[--qv-host QVHOST] [--wine-engine SCRIPT --wine-probe EXE] [--vmlinuz BZIMAGE] "
                         "[--quick] [--server-monitors DIR] [--soak GUESTS]\n");
            return 2;
        }
    }
    if (setup.kernel.empty() || setup.initrd.empty())
    {
        std::fprintf(stderr, "qv_guest_bench: --kernel and --initrd are needed\n");
        return 2;
    }
    setup.rounds = setup.quick ? 3 : 7;
    setup.lines = setup.quick ? 10000 : 100000;
    if (setup.soakOnly != 0)
    {
        // The soak alone, for a look at what one engine server and the driver host hold over it.
        Outcome outcome;
        QvBench::PrintHeader();
        SoakRow(setup, &outcome);
        return outcome.failures != 0 ? 1 : 0;
    }

    // The rows, in the order of the table; each measures and prints its lines.
    const std::vector<void (*)(const Setup &, Outcome *)> rows = {BootRow, MemoryRow, QemuMemoryRow, LogRow,
                                                                  ProbeRow};

    std::printf("\nQV reference driver, QEMU engine (%s run; each row: medians of %d rounds, the first "
                "after one uncounted run of each side; Debian's i386 kernel, TCG)\n",
                setup.quick ? "quick" : "full", setup.rounds);
    QvBench::PrintHeader();
    std::fflush(stdout);
    // Row 10 is measured first, so that its memory is taken before any other run has grown the
    // heap, and printed last.
    const SeveralGuests::Row10 several = SeveralGuests::Measure(
        setup.kernel, setup.initrd, setup.quick ? 1 : 3, SeveralGuests::GuestsAtOnce(setup.quick));
    Outcome outcome;
    outcome.failures += !several.ok;
    for (auto row : rows)
    {
        row(setup, &outcome);
        std::fflush(stdout);
    }
    SeveralGuests::PrintRow(several, &outcome.allMet);
    std::fflush(stdout);
    // The product under Wine, after every Linux row: its guests run on the engine server.
    for (auto row : {UserBootRow, WineBootRow, WineLogRow, SoakRow})
    {
        row(setup, &outcome);
        std::fflush(stdout);
    }
    if (outcome.failures != 0)
    {
        std::fprintf(stderr, "qv_guest_bench: %d runs failed\n", outcome.failures);
        return 1;
    }
    std::printf("%s\n", outcome.allMet ? "Every goal of the QEMU engine is met."
                                       : "Some goals of the QEMU engine are not met (NO above).");
    return 0;
}
