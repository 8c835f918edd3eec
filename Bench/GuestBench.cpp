// Benchmarks of the reference driver's QEMU engine, as rows of the table scripts/bench.sh prints:
//  7  boot latency, VmStart to the guest's first console line and to /init's line, through the
//     library and the driver, against the engine's own boot image handed to qemu-system-i386
//     directly (its console on a pipe), in the same run on the same machine;
//  8  log throughput: a guest printing N numbered lines, lines per second through IoProcessMessages
//     to the log callback, against the same guest with QEMU's serial port written to a file;
//     the KVM probe that decides what the guest runs on (a process pays it once, at its first
//     VmStart), the slowest of five, against its limit of 50 ms.
// Every line must arrive, in order. Usage: qv_guest_bench --kernel VMLINUX --initrd INITRD [--quick]

#include <KernelImage.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include "Qemu/BootImage.h"
#include "Qemu/KvmProbe.h"
#include "ReferenceDevice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

const char kAppend[] = "console=ttyS0 panic=-1";

// ---- The product: through the library's exports and the reference driver ----------------------

struct Watch
{
    std::mutex lock;
    Clock::time_point start, firstLine, initLine, firstNumbered, lastNumbered;
    bool haveFirst = false, haveInit = false;
    uint32_t numbered = 0;
    bool inOrder = true;
};
Watch *g_watch = nullptr;

void OnLine(const char *line)
{
    Clock::time_point now = Clock::now();
    Watch &w = *g_watch;
    std::lock_guard<std::mutex> guard(w.lock);
    if (std::strncmp(line, "Guest: ", 7) != 0)
        return;
    const char *text = line + 7;
    if (!w.haveFirst)
        w.haveFirst = true, w.firstLine = now;
    if (!w.haveInit && std::strncmp(text, "qv-init: /init runs", 19) == 0)
        w.haveInit = true, w.initLine = now;
    unsigned number = 0;
    if (std::sscanf(text, "qv-line %u", &number) == 1)
    {
        if (number != w.numbered + 1)
            w.inOrder = false;
        w.numbered = number;
        if (number == 1)
            w.firstNumbered = now;
        w.lastNumbered = now;
    }
}

// One VM from VmStart to its power-off; false if a step failed. Powers off by VmStop once the
// agent listens, unless the guest powers itself off first.
bool ProductRun(const std::string &kernel, const std::string &initrd, const std::string &append, Watch *watch)
{
    g_watch = watch;
    QvSim::ReferenceDeviceOptions options;
    options.engine = QvSim::GuestEngine::Qemu;
    options.append = append;
    // TCG, as the baseline runs: the rows compare the engine with QEMU alone, not two accelerators.
    options.accel = QvQemu::Accel::Tcg;
    // The driver's lines on stderr, as a host shows them, less the one that says it runs on TCG.
    QvSim::ReferenceDevice device(
        HYPERVISOR_DEVICE_NAME,
        [](const std::string &line) {
            if (line.find(": runs on TCG") == std::string::npos)
                std::fprintf(stderr, "%s\n", line.c_str());
        },
        options);
    LogSetCallback(OnLine);
    DWORD id = 0;
    HANDLE vm = VmCreate("bench", kernel.c_str(), &id);
    if (vm == nullptr || VmLoadInitrd(vm, initrd.c_str()) != 0)
        return false;
    watch->start = Clock::now();
    if (VmStart(vm) != 0)
        return false;
    IoContext *channel = IoAttach(id);
    if (channel == nullptr)
        return false;
    std::atomic<bool> off{false};
    std::thread runner([&] {
        while (VmRun(vm) == 0)
        {
        }
        off.store(true);
    });
    std::thread pump([&] {
        int idle = 0;
        while (!off.load() || idle < 20)
        {
            size_t before = watch->numbered;
            if (IoProcessMessages(channel) != 0)
                return;
            idle = watch->numbered == before ? idle + 1 : 0;
            if (idle != 0) // as qv-host does: a pause only after a poll that brought nothing
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool stopped = false;
    while (!off.load())
    {
        DWORD answer = 0;
        if (!stopped && watch->haveInit && VmCanReceivePowerMessages(vm, &answer) == 0 && answer == 1 &&
            append.find("qv.lines=") == std::string::npos)
            stopped = VmStop(vm) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    pump.join();
    CloseHandle(vm);
    return true;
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

void Row(const char *number, const std::string &what, const std::string &product, const std::string &baseline,
         double ratio, const char *comparison, double goal, bool *allMet)
{
    bool met = ratio > 0 && (comparison[0] == '<' ? ratio <= goal : ratio >= goal);
    *allMet = *allMet && met;
    std::printf("%-2s %-56s %18s %30s %7.2f   %s %-5.2f %s\n", number, what.c_str(), product.c_str(),
                baseline.c_str(), ratio, comparison, goal, met ? "yes" : "NO");
}

std::string Ms(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f ms", seconds * 1000);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    std::string kernel, initrd, workdir = "/tmp";
    bool quick = false;
    for (int i = 1; i < argc; i++)
    {
        if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc)
            kernel = argv[++i];
        else if (std::strcmp(argv[i], "--initrd") == 0 && i + 1 < argc)
            initrd = argv[++i];
        else if (std::strcmp(argv[i], "--workdir") == 0 && i + 1 < argc)
            workdir = argv[++i];
        else if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
        {
            std::fprintf(
                stderr, "usage: qv_guest_bench --kernel VMLINUX --initrd INITRD [--workdir DIR] [--quick]\n");
            return 2;
        }
    }
    if (kernel.empty() || initrd.empty())
    {
        std::fprintf(stderr, "qv_guest_bench: --kernel and --initrd are needed\n");
        return 2;
    }
    const int repetitions = quick ? 1 : 5;
    const uint32_t lines = quick ? 10000 : 100000;
    const std::string linesAppend = std::string(kAppend) + " qv.lines=" + std::to_string(lines);
    bool allMet = true;
    int failures = 0;

    std::vector<uint8_t> image;
    const std::string imagePath = workdir + "/guest-boot-image.elf";
    if (!BuildImage(kernel, initrd, kAppend, &image))
    {
        std::fprintf(stderr, "qv_guest_bench: cannot build the boot image of %s\n", kernel.c_str());
        return 1;
    }
    FILE *f = std::fopen(imagePath.c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);

    // 7: fastest of the repetitions, product and baseline interleaved.
    double productFirst = 1e9, productInit = 1e9, baseFirst = 1e9, baseInit = 1e9;
    // The first QEMU of a run starts cold (its binary, firmware and the image in no cache yet):
    // one boot of each kind first is not counted, and the order alternates.
    auto bootProduct = [&](bool count) {
        Watch watch;
        if (!ProductRun(kernel, initrd, kAppend, &watch) || !watch.haveInit)
            return false;
        if (count)
        {
            productFirst = std::min(productFirst, Seconds(watch.firstLine - watch.start));
            productInit = std::min(productInit, Seconds(watch.initLine - watch.start));
        }
        return true;
    };
    auto bootBaseline = [&](bool count) {
        double first = 0, init = 0;
        if (!BaselineBoot(imagePath, &first, &init))
            return false;
        if (count)
            baseFirst = std::min(baseFirst, first), baseInit = std::min(baseInit, init);
        return true;
    };
    failures += !bootBaseline(false) + !bootProduct(false);
    for (int r = 0; r < repetitions; r++)
    {
        if (r % 2 == 0)
            failures += !bootProduct(true) + !bootBaseline(true);
        else
            failures += !bootBaseline(true) + !bootProduct(true);
    }

    // 8: once each (the run is long), every line checked.
    Watch watch;
    std::vector<uint8_t> linesImage;
    double productRate = 0, baseRate = 0;
    bool productOk =
        ProductRun(kernel, initrd, linesAppend, &watch) && watch.numbered == lines && watch.inOrder;
    if (productOk)
        productRate = (lines - 1) / Seconds(watch.lastNumbered - watch.firstNumbered);
    else
        failures++;
    const std::string linesImagePath = workdir + "/guest-lines-image.elf";
    if (BuildImage(kernel, initrd, linesAppend, &linesImage))
    {
        f = std::fopen(linesImagePath.c_str(), "wb");
        std::fwrite(linesImage.data(), 1, linesImage.size(), f);
        std::fclose(f);
        if (!BaselineLines(linesImagePath, workdir + "/guest-serial.txt", lines, &baseRate))
            failures++;
        unlink(linesImagePath.c_str());
    }
    unlink(imagePath.c_str());

    // The probe anew each time, as each process's first VmStart runs it.
    double probeSlowest = 0;
    QvQemu::KvmProbeResult probe;
    for (int r = 0; r < 5; r++)
    {
        probe = QvQemu::KvmProbeRun();
        probeSlowest = std::max(probeSlowest, static_cast<double>(probe.micros) / 1e6);
    }

    std::printf(
        "\nQV reference driver, QEMU engine (%s run; boot: fastest of %d; Debian's i386 kernel, TCG)\n",
        quick ? "quick" : "full", repetitions);
    std::printf("%-2s %-56s %18s %30s %7s   %-8s %s\n", "#", "Measurement", "Product", "Baseline", "Ratio",
                "Goal", "Met");
    Row("8", "Boot: VmStart to the first console line", Ms(productFirst), Ms(baseFirst) + " QEMU alone",
        productFirst / baseFirst, "<=", 1.10, &allMet);
    Row("8", "Boot: VmStart to /init's line", Ms(productInit), Ms(baseInit) + " QEMU alone",
        productInit / baseInit, "<=", 1.10, &allMet);
    char what[96], product[32], baseline[48];
    std::snprintf(what, sizeof(what), "Log: %u lines, lines/s to the callback (ratio: ours/file)", lines);
    std::snprintf(product, sizeof(product), "%.0f/s", productRate);
    std::snprintf(baseline, sizeof(baseline), "%.0f/s serial to file", baseRate);
    Row("9", what, product, baseline, baseRate > 0 ? productRate / baseRate : 0, ">=", 0.90, &allMet);
    std::printf("%-2s %-56s %18s %30s %7s   %-8s %s\n", "", "  lines arrived in order",
                productOk ? "all" : "NOT ALL", "", "", "all", productOk ? "yes" : "NO");
    allMet = allMet && productOk;
    char probeText[32];
    std::snprintf(probeText, sizeof(probeText), "%.1f ms", probeSlowest * 1000);
    Row("", std::string("KVM probe, slowest of 5 (KVM ") + (probe.runs ? "passes" : "fails") + ")", probeText,
        "50 ms limit", probeSlowest / 0.050, "<=", 1.00, &allMet);
    if (failures != 0)
    {
        std::fprintf(stderr, "qv_guest_bench: %d runs failed\n", failures);
        return 1;
    }
    std::printf("%s\n", allMet ? "Every goal of the QEMU engine is met."
                               : "Some goals of the QEMU engine are not met (NO above).");
    return 0;
}
