// Several Debian guests at once on one reference device with the QEMU engine, driven through the
// library's exports as qv-host's session drives one: a runner thread per VM that sends run
// requests (and, between two of them, the power query and VmStop), and a pump thread per channel.
// Each guest's initramfs carries a mark of its own, which /init prints, so that every line can be
// traced to its guest. The library calls the log callback on the thread that pumps, so each line
// is put down to the channel whose pump reported it.
// Its host is its own on purpose, not the hosts' session (HostSession.h): an oracle of the protocol
// the session runs, with each request between two run requests in the test's hands.
//
// Needs Debian's kernel: CTest runs the suite with the QvGuestKernel fixture, which names the
// kernel and initramfs in the file QV_GUEST_ENV; without that variable the suite is skipped.
// Run under the thread sanitizer as well (the linux-tsan preset picks it by its suite name).
//
// A guest that does not reach its agent or power off in time leaves its evidence, in the failure
// and in QV_BINARY_DIR/guest-evidence/NAME.txt: its last lines, what its runner knows, the driver's
// lines, and what its QEMU says through the human monitor CTest gives it (QV_QEMU_MONITOR_DIR).

#include "ElfBuilder.h"
#include "LogCapture.h"
#include "Qemu/QemuArgs.h"
#include "Qemu/QemuMonitorAsk.h"
#include "ReferenceDevice.h"
#include "ReferenceModel.h"

#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// Guards against a hung guest only; nothing here measures time.
constexpr std::chrono::seconds kBootGuard(180);

const char kInitLine[] = "qv-init: /init runs on Linux 6.1.";
const char kAgentLine[] = "qv-init: the power agent waits on ttyS1";
const char kPowerLine[] = "qv-init: power message received; powering off";

// KERNEL= and INITRD= of the file scripts/guest-kernel.sh wrote.
std::map<std::string, std::string> GuestPaths(const char *envFile)
{
    std::map<std::string, std::string> paths;
    std::ifstream file(envFile);
    for (std::string line; std::getline(file, line);)
    {
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            paths[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return paths;
}

std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// One entry of a newc archive, padded to four bytes after its name and after its data.
void NewcEntry(std::vector<uint8_t> *out, const std::string &name, uint32_t mode, const std::string &data)
{
    // ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor, rdevminor,
    // namesize, check
    const uint32_t size = static_cast<uint32_t>(data.size()),
                   nameSize = static_cast<uint32_t>(name.size() + 1);
    const uint32_t fields[13] = {0, mode, 0, 0, 1, 0, size, 0, 0, 0, 0, nameSize, 0};
    std::string header = "070701";
    for (uint32_t field : fields)
    {
        char hex[9];
        std::snprintf(hex, sizeof(hex), "%08X", field);
        header += hex;
    }
    header += name;
    header += '\0';
    out->insert(out->end(), header.begin(), header.end());
    out->resize((out->size() + 3) & ~size_t(3), 0);
    out->insert(out->end(), data.begin(), data.end());
    out->resize((out->size() + 3) & ~size_t(3), 0);
}

// The initramfs with /qv-mark added: an uncompressed archive after the others, which the kernel
// unpacks at an offset that is a multiple of four (zeros before it are padding).
std::string MarkedInitrd(const std::vector<uint8_t> &initrd, const std::string &mark)
{
    std::vector<uint8_t> bytes = initrd;
    bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
    NewcEntry(&bytes, "qv-mark", 0100644, mark);
    NewcEntry(&bytes, "TRAILER!!!", 0, "");
    return QvTest::WriteTempFile("initrd-" + mark, bytes);
}

// Process ids of the QEMUs started for VM `name` (the engine names them -name guest=qv-NAME).
std::vector<pid_t> QemuOf(const std::string &name)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    const std::string wanted = "guest=qv-" + name;
    while (dirent *entry = readdir(proc))
    {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != 0 || pid <= 0)
            continue;
        std::ifstream file("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
        std::vector<std::string> argv;
        for (std::string arg; std::getline(file, arg, '\0');)
            argv.push_back(arg);
        const std::string qemu = "qemu-system-i386";
        bool isQemu = !argv.empty() && argv[0].size() >= qemu.size() &&
                      argv[0].compare(argv[0].size() - qemu.size(), qemu.size(), qemu) == 0;
        for (size_t i = 1; isQemu && i < argv.size(); i++)
            if (argv[i] == wanted)
                found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

bool Alive(pid_t pid)
{
    return kill(pid, 0) == 0;
}

struct Guest;
// The guest whose channel the current thread pumps, if any.
thread_local Guest *t_pumped = nullptr;
std::mutex g_otherLock;
std::vector<std::string> g_other; // lines reported on threads that pump no channel

// One VM: its handle, its channel, a runner and a pump of its own.
struct Guest
{
    std::string name;
    HANDLE vm = nullptr;
    DWORD id = 0;
    IoContext *channel = nullptr;
    std::thread runner, pump;

    std::mutex lock;
    std::vector<std::string> lines;             // under lock: what its channel's pump reported
    std::deque<std::function<void()>> requests; // under lock: for the runner, between two runs
    bool letGo = false;                         // under lock: no more run requests
    std::atomic<bool> runEnded{false};
    std::atomic<DWORD> runResult{0};
    std::atomic<bool> pumpStop{false};
    std::atomic<bool> vmClosed{false}; // its VM handle closed: its channel ends
    std::atomic<DWORD> pumpEnd{0};     // what ended the pump's polls early
    std::atomic<bool> stopSent{false}; // VmStop was made
    std::atomic<DWORD> stopResult{0};

    void Add(const char *line)
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.emplace_back(line);
    }

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }

    size_t Count(const std::string &text)
    {
        size_t n = 0;
        for (const std::string &line : Lines())
            n += line.find(text) != std::string::npos;
        return n;
    }

    // Run requests until one fails or the guest is let go; what is asked of the VM handle goes
    // between two of them, as a host serialises the handle's requests.
    void Runner()
    {
        for (;;)
        {
            const DWORD result = VmRun(vm);
            if (result != 0)
            {
                runResult.store(result);
                break;
            }
            std::deque<std::function<void()>> now;
            {
                std::lock_guard<std::mutex> guard(lock);
                now.swap(requests);
                if (letGo && now.empty())
                    break;
            }
            for (auto &request : now)
                request();
        }
        runEnded.store(true);
    }

    // Runs `request` on the runner between two run requests and waits for it.
    template <typename Result>
    Result Ask(std::function<Result()> request, std::chrono::seconds patience = kBootGuard)
    {
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(request));
        std::future<Result> answer = task->get_future();
        {
            std::lock_guard<std::mutex> guard(lock);
            requests.emplace_back([task] { (*task)(); });
        }
        if (answer.wait_for(patience) != std::future_status::ready)
        {
            ADD_FAILURE() << name << ": the runner never took the request";
            return Result();
        }
        return answer.get();
    }

    // The power query's answer, or 100 + the export's error code.
    DWORD PowerAnswer(std::chrono::seconds patience = kBootGuard)
    {
        return Ask<DWORD>(
            [this] {
                DWORD answer = 0;
                const DWORD error = VmCanReceivePowerMessages(vm, &answer);
                return error == 0 ? answer : 100 + error;
            },
            patience);
    }

    DWORD Stop()
    {
        const DWORD result = Ask<DWORD>([this] { return VmStop(vm); });
        stopResult.store(result);
        stopSent.store(true);
        return result;
    }

    void Pump()
    {
        t_pumped = this;
        int idle = 0;
        // Until told to stop, then until a few polls in a row bring nothing; one whose VM was
        // closed polls on (for up to 10 s of empty polls) until its channel says it ended, since
        // the polls before the close may already have counted as empty.
        while (!pumpStop.load() || idle < 5 || (vmClosed.load() && idle < 2000))
        {
            const size_t before = Lines().size();
            const DWORD error = IoProcessMessages(channel);
            if (error != 0)
            {
                pumpEnd.store(error);
                if (error != QV_MODEL_ERROR_BROKEN_PIPE || !vmClosed.load())
                    ADD_FAILURE() << name << ": IoProcessMessages returned " << error;
                break;
            }
            idle = Lines().size() == before ? idle + 1 : 0;
            if (idle != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        t_pumped = nullptr;
    }

    void Start()
    {
        ASSERT_EQ(VmStart(vm), 0u) << name;
        channel = IoAttach(id);
        ASSERT_NE(channel, nullptr) << name;
        runner = std::thread(&Guest::Runner, this);
        pump = std::thread(&Guest::Pump, this);
    }

    // No more run requests; the runner ends after the current one.
    void LetGo()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            letGo = true;
        }
        if (runner.joinable())
            runner.join();
    }

    // Its pump drains the channel and ends.
    void EndPump()
    {
        pumpStop.store(true);
        if (pump.joinable())
            pump.join();
    }

    bool WaitFor(const std::function<bool()> &done)
    {
        const auto giveUp = Clock::now() + kBootGuard;
        while (!done())
        {
            if (Clock::now() >= giveUp)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

void OnLine(const char *line)
{
    if (t_pumped != nullptr)
    {
        t_pumped->Add(line);
        return;
    }
    std::lock_guard<std::mutex> guard(g_otherLock);
    g_other.emplace_back(line);
}

class GuestConcurrency : public QvTest::LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        const char *envFile = std::getenv("QV_GUEST_ENV");
        if (envFile == nullptr)
            GTEST_SKIP() << "needs Debian's kernel: CTest runs it with the QvGuestKernel fixture";
        std::map<std::string, std::string> paths = GuestPaths(envFile);
        kernel_ = paths["KERNEL"];
        initrd_ = ReadFile(paths["INITRD"]);
        ASSERT_FALSE(kernel_.empty()) << "no KERNEL= in " << envFile;
        ASSERT_FALSE(initrd_.empty()) << "no INITRD= in " << envFile << ", or it is empty";
        ASSERT_TRUE(QvSim::QemuAvailable());
        // The folder of the QEMUs' monitor sockets, which QEMU does not make.
        if (const char *monitors = std::getenv(QvQemu::kQemuMonitorDirVariable))
            mkdir(monitors, 0700);
        LogSetCallback(OnLine);
        QvSim::ReferenceDeviceOptions options;
        options.engine = QvSim::GuestEngine::Qemu;
        device_.reset(new QvSim::ReferenceDevice(
            HYPERVISOR_DEVICE_NAME,
            [this](const std::string &line) {
                std::lock_guard<std::mutex> guard(lock_);
                driverLines_.push_back(line);
            },
            options));
    }

    void TearDown() override
    {
        for (auto &guest : guests_)
        {
            guest->LetGo();
            guest->EndPump();
        }
        Win32Sim::ReleaseAll(); // closes the handles while the device is still there
        device_.reset();
        guests_.clear();
        LayerTest::TearDown();
    }

    // A VM created from Debian's kernel with its own marked initramfs; named after the test's
    // process, so that a QEMU of another run is never taken for its own.
    Guest &Create(const std::string &role)
    {
        guests_.push_back(std::make_unique<Guest>());
        Guest &guest = *guests_.back();
        guest.name = "guests-" + role + "-" + std::to_string(getpid());
        guest.vm = VmCreate(guest.name.c_str(), kernel_.c_str(), &guest.id);
        EXPECT_NE(guest.vm, nullptr) << guest.name;
        if (guest.vm != nullptr)
            EXPECT_EQ(VmLoadInitrd(guest.vm, MarkedInitrd(initrd_, guest.name).c_str()), 0u) << guest.name;
        return guest;
    }

    // Where a guest that did not do its part in time stands, for the failure's message and in
    // guest-evidence/NAME.txt of the build tree, asked before the test ends its VM.
    std::string Evidence(Guest &guest, const std::string &what)
    {
        std::string text = guest.name + ": " + what + "\n";
        text += "run ended: " + std::string(guest.runEnded.load() ? "yes, with " : "no") +
                (guest.runEnded.load() ? std::to_string(guest.runResult.load()) : std::string()) + "\n";
        text += "VmStop: " + std::string(guest.stopSent.load() ? "made, it returned " : "not made") +
                (guest.stopSent.load() ? std::to_string(guest.stopResult.load()) : std::string()) + "\n";
        if (!guest.runEnded.load() && guest.vm != nullptr)
            text += "power query now: " + std::to_string(guest.PowerAnswer(std::chrono::seconds(10))) + "\n";
        const std::vector<pid_t> qemu = QemuOf(guest.name);
        text += "QEMUs of the guest: " + std::to_string(qemu.size()) + "\n";
        const std::vector<std::string> lines = guest.Lines();
        text += "its last lines (of " + std::to_string(lines.size()) + "):\n";
        for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); i++)
            text += "  " + lines[i] + "\n";
        text += "the driver's lines:\n";
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (const std::string &line : driverLines_)
                text += "  " + line + "\n";
        }
        const char *monitors = std::getenv(QvQemu::kQemuMonitorDirVariable);
        const std::vector<std::string> sockets =
            QvQemu::QemuMonitorSockets(monitors == nullptr ? "" : monitors, guest.name);
        if (sockets.empty())
            text += "no monitor socket of its QEMU (" + std::string(QvQemu::kQemuMonitorDirVariable) + "=" +
                    (monitors == nullptr ? "" : monitors) + ")\n";
        for (const std::string &socket : sockets)
            text += QvQemu::QemuMonitorAsk(socket, QvQemu::QemuMonitorQuestions());
        const std::string folder = std::string(QV_BINARY_DIR) + "/guest-evidence";
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/" + guest.name + ".txt") << text;
        return text;
    }

    // The driver's lines, less the one per VM that says what it runs on (the host's KVM decides),
    // and the one that says a QEMU hung in its own cleanup after the guest's power-off was killed
    // (QEMU's race, rare; the power-off stands, and QemuEngineTests covers it).
    std::vector<std::string> DriverLines()
    {
        static const std::regex kAccelLine("driver: VM [0-9]+: runs on .*");
        static const std::regex kKilledAfterPowerOff("driver: VM [0-9]+: QEMU did not exit within [0-9]+ s "
                                                     "after the guest powered off; it was killed");
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> out;
        for (const std::string &line : driverLines_)
            if (!std::regex_match(line, kAccelLine) && !std::regex_match(line, kKilledAfterPowerOff))
                out.push_back(line);
        return out;
    }

    std::string kernel_;
    std::vector<uint8_t> initrd_;
    std::unique_ptr<QvSim::ReferenceDevice> device_;
    std::vector<std::unique_ptr<Guest>> guests_;
    std::mutex lock_;
    std::vector<std::string> driverLines_;
};

std::string Joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    return all;
}

TEST_F(GuestConcurrency, GuestsOnOneDeviceEachKeepTheirChannelPowerAndQemu)
{
    // A is powered off by VmStop, C has its VM closed while it runs, B goes on through both and
    // is powered off last.
    Guest &a = Create("a");
    Guest &b = Create("b");
    Guest &c = Create("c");
    ASSERT_FALSE(HasFailure());
    Guest *all[] = {&a, &b, &c};
    for (Guest *guest : all)
    {
        guest->Start();
        ASSERT_FALSE(HasFatalFailure());
    }
    // Every guest boots to its agent, and its channel carries its own boot and nobody else's.
    for (Guest *guest : all)
        ASSERT_TRUE(guest->WaitFor([&] { return guest->Count(kAgentLine) != 0 || guest->runEnded.load(); }))
            << Evidence(*guest, "never reached its agent");
    for (Guest *guest : all)
    {
        SCOPED_TRACE(guest->name);
        ASSERT_FALSE(guest->runEnded.load()) << Joined(guest->Lines());
        EXPECT_EQ(guest->Count("Guest: qv-init: mark " + guest->name), 1u) << Joined(guest->Lines());
        EXPECT_EQ(guest->Count("qv-init: mark "), 1u) << "another guest's mark";
        EXPECT_EQ(guest->Count(kInitLine), 1u);
        EXPECT_EQ(guest->Count("] Linux version 6.1."), 1u) << "one kernel's boot";
        for (const std::string &line : guest->Lines())
            EXPECT_EQ(line.rfind("Guest: ", 0), 0u) << line;
        EXPECT_EQ(guest->PowerAnswer(), 1u);
    }
    // What a guest that does not end in time leaves as evidence is there to be asked: its QEMU's
    // monitor answers while it runs.
    if (const char *monitors = std::getenv(QvQemu::kQemuMonitorDirVariable))
    {
        const std::vector<std::string> sockets = QvQemu::QemuMonitorSockets(monitors, a.name);
        ASSERT_EQ(sockets.size(), 1u) << "A's monitor socket in " << monitors;
        const std::string answer = QvQemu::QemuMonitorAsk(sockets[0], {"info status"});
        EXPECT_NE(answer.find("VM status: running"), std::string::npos) << answer;
    }
    const std::vector<pid_t> qemuA = QemuOf(a.name), qemuB = QemuOf(b.name), qemuC = QemuOf(c.name);
    ASSERT_EQ(qemuA.size(), 1u);
    ASSERT_EQ(qemuB.size(), 1u);
    ASSERT_EQ(qemuC.size(), 1u);

    // A's VmStop powers A off, and only A.
    EXPECT_EQ(a.Stop(), 0u);
    ASSERT_TRUE(a.WaitFor([&] { return a.runEnded.load(); })) << Evidence(a, "A never powered off");
    EXPECT_EQ(a.runResult.load(), VM_RUN_GUEST_OFF);
    a.EndPump();
    EXPECT_EQ(a.Count(kPowerLine), 1u) << Joined(a.Lines());
    EXPECT_EQ(a.Count("] reboot: Power down"), 1u) << Joined(a.Lines());
    EXPECT_TRUE(QemuOf(a.name).empty()) << "A's QEMU ended with its power-off";
    for (Guest *guest : {&b, &c})
    {
        SCOPED_TRACE(guest->name);
        EXPECT_EQ(guest->PowerAnswer(), 1u);
        EXPECT_FALSE(guest->runEnded.load());
        EXPECT_EQ(guest->Count(kPowerLine), 0u);
        EXPECT_EQ(guest->Count("Power down"), 0u);
    }
    ASSERT_TRUE(CloseHandle(a.vm));
    a.vm = nullptr;
    EXPECT_TRUE(Alive(qemuB[0]) && Alive(qemuC[0])) << "closing A's VM ended another QEMU";

    // Closing C's VM while C runs ends C's QEMU, and only that.
    c.LetGo();
    EXPECT_EQ(c.runResult.load(), 0u) << "C ran until it was let go";
    c.vmClosed.store(true);
    ASSERT_TRUE(CloseHandle(c.vm));
    c.vm = nullptr;
    c.EndPump();
    EXPECT_EQ(c.pumpEnd.load(), QV_MODEL_ERROR_BROKEN_PIPE) << "C's channel ended with its VM";
    EXPECT_FALSE(Alive(qemuC[0])) << "C's QEMU ended with its VM";
    EXPECT_TRUE(Alive(qemuB[0])) << "B's QEMU ended with C's VM";
    EXPECT_EQ(b.PowerAnswer(), 1u);
    EXPECT_FALSE(b.runEnded.load());

    // B powers off cleanly, last.
    EXPECT_EQ(b.Stop(), 0u);
    ASSERT_TRUE(b.WaitFor([&] { return b.runEnded.load(); })) << Evidence(b, "B never powered off");
    EXPECT_EQ(b.runResult.load(), VM_RUN_GUEST_OFF);
    b.EndPump();
    EXPECT_EQ(b.Count(kPowerLine), 1u) << Joined(b.Lines());
    EXPECT_EQ(b.Count("] reboot: Power down"), 1u);
    ASSERT_TRUE(CloseHandle(b.vm));
    b.vm = nullptr;

    // Each guest's lines stayed on its channel to the end, no VM went off by a fault, and no
    // QEMU is left.
    for (Guest *guest : all)
    {
        EXPECT_EQ(guest->Count("qv-init: mark "), 1u) << guest->name;
        EXPECT_TRUE(QemuOf(guest->name).empty()) << guest->name;
    }
    EXPECT_EQ(DriverLines(), std::vector<std::string>());
    std::lock_guard<std::mutex> guard(g_otherLock);
    for (const std::string &line : g_other)
        EXPECT_NE(line.rfind("Guest: ", 0), 0u) << "a guest line outside its channel's pump: " << line;
}

} // namespace
