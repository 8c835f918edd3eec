// The QEMU engine of the reference driver, piece by piece: the boot image built from what the
// driver received, the console-to-message path, and the guest's life through the library's
// exports with a stand-in for qemu-system-i386 (a small script on the same descriptors), so that
// back-pressure, power messages, faults and the end of QEMU are checked without booting a kernel.
// The real kernel runs end to end in the host tool's suite.

#include "ElfBuilder.h"
#include "LogCapture.h"
#include "Qemu/BootImage.h"
#include "Qemu/ConsoleLines.h"
#include "ReferenceDevice.h"

#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using QvQemu::BootInput;
using QvQemu::BootLayout;
using QvTest::Get16;
using QvTest::Get32;

uint64_t Get64(const std::vector<uint8_t> &b, size_t at)
{
    return Get32(b, at) | static_cast<uint64_t>(Get32(b, at + 4)) << 32;
}

// The input the device collects for BootableKernel: its allocatable sections and boot symbols.
BootInput SmallKernelInput()
{
    BootInput input;
    const QvTest::ElfBuilder kernel = QvTest::BootableKernel();
    for (const QvTest::ElfSection &s : kernel.Sections())
    {
        if (!(s.flags & QvTest::kShfAlloc))
            continue;
        bool zero = s.type == QvTest::kShtNobits;
        input.sections.push_back(
            {s.addr, zero ? s.size : static_cast<uint32_t>(s.data.size()), zero, s.data});
    }
    std::memcpy(&input.symbols, QvTest::kBootValues, sizeof(input.symbols));
    input.initrd = {'I', 'N', 'I', 'T', 'R', 'D'};
    input.commandLine = "console=ttyS0 panic=-1";
    input.memoryMiB = 64;
    return input;
}

TEST(QemuBootImage, PlacesEveryPieceAndFillsTheBootParameters)
{
    BootInput input = SmallKernelInput();
    std::vector<uint8_t> image;
    BootLayout layout;
    std::string why;
    ASSERT_TRUE(QvQemu::BootBuildImage(input, &image, &layout, &why)) << why;

    // Physical = virtual - 0xC0000000; the boot area right behind the kernel, then the initrd.
    EXPECT_EQ(layout.low, 0x01000000u);
    EXPECT_EQ(layout.entry, 0x01000040u);
    EXPECT_EQ(layout.bootArea, 0x01006000u);
    EXPECT_EQ(layout.initrd, 0x01009000u);
    EXPECT_EQ(layout.high, 0x01009006u);

    // ELF32 i386 with one segment for the whole block, entered at the stub; the multiboot header
    // (flags 0: QEMU loads the segment) in the first 8 KiB.
    ASSERT_GE(image.size(), 0x1000u + (layout.high - layout.low));
    EXPECT_EQ(Get32(image, 0), 0x464C457Fu);
    EXPECT_EQ(Get16(image, 18), 3u);
    EXPECT_EQ(Get32(image, 24), layout.stub);
    EXPECT_EQ(Get16(image, 44), 1u);
    const size_t ph = Get32(image, 28);
    EXPECT_EQ(Get32(image, ph + 12), layout.low); // p_paddr
    EXPECT_EQ(Get32(image, ph + 16), layout.high - layout.low);
    const size_t block = Get32(image, ph + 4);
    size_t magic = 0;
    while (magic + 12 <= 8192 && Get32(image, magic) != 0x1BADB002u)
        magic += 4;
    ASSERT_LT(magic + 12, 8192u);
    EXPECT_EQ(Get32(image, magic) + Get32(image, magic + 4) + Get32(image, magic + 8), 0u);

    auto at = [&](uint32_t physical) { return block + (physical - layout.low); };
    for (const QvQemu::BootSection &s : input.sections)
    {
        uint32_t p = s.address - 0xC0000000u;
        for (uint32_t i = 0; i < s.size; i++)
            ASSERT_EQ(image[at(p) + i], s.zeroFill ? 0 : s.bytes[i]) << std::hex << s.address << "+" << i;
    }
    EXPECT_EQ(std::string(image.begin() + at(layout.initrd), image.begin() + at(layout.initrd) + 6),
              "INITRD");

    const size_t bp = at(layout.bootArea);
    EXPECT_EQ(Get16(image, bp + 0x206), 0x020Fu);
    EXPECT_EQ(image[bp + 0x210], 0xFFu);
    EXPECT_EQ(image[bp + 0x211], 0x01u);
    EXPECT_EQ(Get32(image, bp + 0x218), layout.initrd);
    EXPECT_EQ(Get32(image, bp + 0x21C), 6u);
    const uint32_t cmdline = Get32(image, bp + 0x228);
    EXPECT_EQ(cmdline, layout.bootArea + 0x1000u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&image[at(cmdline)]), "console=ttyS0 panic=-1");
    EXPECT_EQ(Get32(image, bp + 0x238), 2047u);

    // e820: low RAM, the BIOS areas, RAM from 1 MiB, and the firmware's top MiB reserved.
    struct Range
    {
        uint64_t address, size;
        uint32_t type;
    };
    const Range expected[] = {{0, 0x9FC00, 1},
                              {0x9FC00, 0x400, 2},
                              {0xF0000, 0x10000, 2},
                              {0x100000, (63u << 20) - 0x100000, 1},
                              {63u << 20, 1u << 20, 2}};
    ASSERT_EQ(image[bp + 0x1E8], 5u);
    for (size_t i = 0; i < 5; i++)
    {
        size_t e = bp + 0x2D0 + 20 * i;
        EXPECT_EQ(Get64(image, e), expected[i].address) << i;
        EXPECT_EQ(Get64(image, e + 8), expected[i].size) << i;
        EXPECT_EQ(Get32(image, e + 16), expected[i].type) << i;
    }

    // The stub loads ESI with boot_params and jumps to the entry: mov esi, imm32 ... mov eax, imm32; jmp eax.
    const size_t stub = at(layout.stub);
    std::vector<uint8_t> code(image.begin() + stub, image.begin() + stub + 64);
    auto find = [&](uint8_t opcode, uint32_t value) {
        for (size_t i = 0; i + 5 <= code.size(); i++)
            if (code[i] == opcode && Get32(code, i + 1) == value)
                return true;
        return false;
    };
    EXPECT_TRUE(find(0xBE, layout.bootArea));
    EXPECT_TRUE(find(0xB8, layout.entry));
}

TEST(QemuBootImage, RefusesWhatBreaksTheContract)
{
    struct Case
    {
        const char *what;
        void (*change)(BootInput &);
        const char *reason;
    };
    const Case cases[] = {
        {"a section below 1 MiB", [](BootInput &in) { in.sections[0].address = 0xC0080000u; },
         "section [0xc0080000, +4096) lies below 1 MiB of guest memory"},
        {"a kernel larger than the guest memory", [](BootInput &in) { in.memoryMiB = 16; },
         "section [0xc1000000, +4096) does not fit in 16 MiB of guest memory"},
        {"an initrd that does not fit", [](BootInput &in) { in.initrd.assign(47u << 20, 0); },
         "kernel, boot area and initrd (47 MiB) do not fit in 64 MiB of guest memory"},
        {"a command line longer than the kernel copies",
         [](BootInput &in) { in.commandLine.assign(2048, 'x'); },
         "command line of 2048 bytes; at most 2047 fit"},
        {"an entry point outside the sections", [](BootInput &in) { in.symbols.EntryPoint = 0xC2000000u; },
         "qv_EntryPoint lies outside the loaded sections"},
    };
    for (const Case &c : cases)
    {
        BootInput input = SmallKernelInput();
        c.change(input);
        std::vector<uint8_t> image;
        BootLayout layout;
        std::string why;
        EXPECT_FALSE(QvQemu::BootBuildImage(input, &image, &layout, &why)) << c.what;
        EXPECT_EQ(why, c.reason) << c.what;
    }
}

// The texts of the messages in the backlog, in order, with what each payload holds before its NUL.
std::vector<std::string> Drain(QvQemu::ConsoleLines &console)
{
    std::vector<std::string> texts;
    while (!console.Empty())
    {
        const std::vector<uint8_t> &m = console.Front();
        EXPECT_EQ(Get32(m, 8), TAG_LOGS);
        uint32_t length = Get32(m, 16);
        EXPECT_EQ(m.size(), 24u + length);
        EXPECT_EQ(m.back(), 0) << "each payload ends in its NUL";
        texts.emplace_back(m.begin() + 24, m.end() - 1);
        console.Pop();
    }
    return texts;
}

TEST(QemuConsole, SplitsLongLinesAndKeepsLineEnds)
{
    struct Case
    {
        const char *what;
        std::string input;
        std::vector<std::string> messages;
    };
    const std::string long400(400, 'a');
    const std::string exact(152, 'b');
    const Case cases[] = {
        {"CR LF stays as the guest wrote it", "one\r\ntwo\n", {"one\r\n", "two\n"}},
        {"a long line in pieces of 152, nothing cut",
         long400 + "\r\n",
         {long400.substr(0, 152), long400.substr(152, 152), long400.substr(304) + "\r\n"}},
        {"a line of exactly 152 keeps its line end", exact + "\r\n" + "x\n", {exact + "\r\n", "x\n"}},
        {"an empty line is a message", "\r\n", {"\r\n"}},
    };
    for (const Case &c : cases)
    {
        QvQemu::ConsoleLines console;
        // Byte by byte and all at once give the same messages.
        for (size_t i = 0; i < c.input.size(); i++)
            console.Feed(reinterpret_cast<const uint8_t *>(&c.input[i]), 1);
        EXPECT_EQ(Drain(console), c.messages) << c.what;
        console.Feed(reinterpret_cast<const uint8_t *>(c.input.data()), c.input.size());
        EXPECT_EQ(Drain(console), c.messages) << c.what;
    }
    // An unfinished line waits until it is flushed.
    QvQemu::ConsoleLines console;
    console.Feed(reinterpret_cast<const uint8_t *>("# "), 2);
    EXPECT_TRUE(console.Empty());
    console.Flush();
    EXPECT_EQ(Drain(console), std::vector<std::string>{"# "});
}

TEST(QemuConsole, BurstLargerThanTheBacklogIsDelayedNotLost)
{
    // The reader feeds only while the backlog is not full; the channel takes a few messages now
    // and then. Every line arrives, in order, and the backlog never grows past one read.
    const size_t limit = 4096, read = 512;
    QvQemu::ConsoleLines console(limit);
    std::string burst;
    for (int i = 0; i < 5000; i++)
        burst += "line " + std::to_string(i) + "\r\n";
    size_t fed = 0, highest = 0;
    bool wasFull = false;
    std::vector<std::string> got;
    while (fed < burst.size() || !console.Empty())
    {
        if (!console.Full() && fed < burst.size())
        {
            size_t n = std::min(read, burst.size() - fed);
            console.Feed(reinterpret_cast<const uint8_t *>(burst.data() + fed), n);
            fed += n;
        }
        wasFull = wasFull || console.Full();
        highest = std::max(highest, console.BacklogBytes());
        for (int i = 0; i < 3 && !console.Empty(); i++)
        {
            const std::vector<uint8_t> &m = console.Front();
            got.emplace_back(m.begin() + 24, m.end() - 1);
            console.Pop();
        }
    }
    EXPECT_TRUE(wasFull);
    // Past the limit by at most the messages of one read: its bytes, and a header and NUL for
    // each of its lines (8 bytes at least here).
    EXPECT_LE(highest, limit + read + (read / 8 + 1) * 25);
    ASSERT_EQ(got.size(), 5000u);
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(got[i], "line " + std::to_string(i) + "\r\n");
}

// ---- The guest's life, with a stand-in for QEMU --------------------------------------------

// A program on QEMU's descriptors (1 console, 4 agent, 5 QMP) acting out one way a guest goes.
std::string FakeQemu(const std::string &name, const std::string &body)
{
    std::string script =
        "#!/usr/bin/env python3\n"
        "import json, os, signal, sys, time\n"
        "def put(fd, text):\n"
        "    data = text.encode()\n"
        "    while data:\n"
        "        data = data[os.write(fd, data):]\n"
        "def shutdown(reason):\n"
        "    put(5, json.dumps({'event': 'SHUTDOWN', 'data': {'guest': True, 'reason': reason}}) + '\\n')\n"
        "put(2, 'fake-qemu: starting\\n')\n"
        "with open(os.environ['QV_FAKE_QEMU_PID'], 'w') as f:\n"
        "    f.write(str(os.getpid()))\n" +
        body;
    std::string path = QvTest::WriteTempFile(name, std::vector<uint8_t>(script.begin(), script.end()));
    chmod(path.c_str(), 0755);
    return path;
}

class QemuEngine : public QvTest::LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        pidFile_ = QvTest::WriteTempFile("fake-qemu.pid", {});
        setenv("QV_FAKE_QEMU_PID", pidFile_.c_str(), 1);
        kernel_ = QvTest::WriteTempFile("engine-kernel", QvTest::BootableKernel().Build());
        initrd_ = QvTest::WriteTempFile("engine-initrd", {'r', 'd'});
    }
    void TearDown() override
    {
        Win32Sim::ReleaseAll(); // closes the handles while the device is still there
        device_.reset();
        LayerTest::TearDown();
    }

    void Boot(const std::string &qemu)
    {
        QvSim::ReferenceDeviceOptions options;
        options.engine = QvSim::GuestEngine::Qemu;
        options.qemu = qemu;
        options.memoryMiB = 64;
        device_.reset(new QvSim::ReferenceDevice(
            HYPERVISOR_DEVICE_NAME,
            [this](const std::string &line) {
                std::lock_guard<std::mutex> guard(lock_);
                driverLines_.push_back(line);
            },
            options));
        vm_ = VmCreate("engine", kernel_.c_str(), &id_);
        ASSERT_NE(vm_, nullptr);
        ASSERT_EQ(VmLoadInitrd(vm_, initrd_.c_str()), 0u);
        ASSERT_EQ(VmStart(vm_), 0u);
        channel_ = IoAttach(id_);
        ASSERT_NE(channel_, nullptr);
    }

    // Run requests until one fails, pumping the channel between them (after a pause, so that the
    // guest's output backs up first); then the channel is drained. Returns the failing result.
    DWORD RunToEnd(std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                   const std::function<void()> &onRunning = nullptr)
    {
        const auto begun = std::chrono::steady_clock::now();
        DWORD result;
        while ((result = VmRun(vm_)) == 0)
        {
            if (onRunning)
                onRunning();
            if (std::chrono::steady_clock::now() - begun >= pause)
                EXPECT_EQ(IoProcessMessages(channel_), 0u);
            if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(60))
            {
                ADD_FAILURE() << "the guest never ended";
                break;
            }
        }
        for (int idle = 0; idle < 5;)
        {
            size_t before = QvTest::LogLines().size();
            EXPECT_EQ(IoProcessMessages(channel_), 0u);
            idle = QvTest::LogLines().size() == before ? idle + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return result;
    }

    std::vector<std::string> GuestLines() const
    {
        std::vector<std::string> out;
        for (const std::string &line : QvTest::LogLines())
            if (line.rfind("Guest: ", 0) == 0)
                out.push_back(line.substr(7));
        return out;
    }

    std::vector<std::string> DriverLines()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return driverLines_;
    }

    pid_t FakePid() const
    {
        std::ifstream f(pidFile_);
        pid_t pid = 0;
        f >> pid;
        return pid;
    }

    std::string kernel_, initrd_, pidFile_;
    std::unique_ptr<QvSim::ReferenceDevice> device_;
    HANDLE vm_ = nullptr;
    DWORD id_ = 0;
    IoContext *channel_ = nullptr;
    std::mutex lock_;
    std::vector<std::string> driverLines_;
};

TEST_F(QemuEngine, BurstLargerThanEveryBufferArrivesWholeAndInOrder)
{
    // 20 000 lines (about 760 KB of messages) against a channel queue of 32 KiB and an engine
    // backlog of 256 KiB, with nobody reading for the first half second.
    Boot(FakeQemu("qemu-burst", "put(1, ''.join('burst %06d\\r\\n' % i for i in range(20000)))\n"
                                "shutdown('guest-shutdown')\n"));
    EXPECT_EQ(RunToEnd(std::chrono::milliseconds(500)), 21u) << "the guest powered off";
    std::vector<std::string> lines = GuestLines();
    ASSERT_EQ(lines.size(), 20000u);
    for (int i = 0; i < 20000; i++)
    {
        char expected[16];
        std::snprintf(expected, sizeof(expected), "burst %06d", i);
        ASSERT_EQ(lines[i], expected);
    }
    EXPECT_EQ(DriverLines(), std::vector<std::string>{}) << "a clean power-off needs no driver line";
}

TEST_F(QemuEngine, PowerMessageReachesTheAgentOnceItIsReady)
{
    Boot(FakeQemu("qemu-agent", "put(1, 'booting\\r\\n')\n"
                                "time.sleep(0.3)\n"
                                "put(4, 'qv-agent: ready\\n')\n"
                                "line = os.read(4, 64).decode()\n"
                                "put(1, 'agent got ' + line.strip() + '\\r\\n')\n"
                                "shutdown('guest-shutdown')\n"));
    DWORD answer = 7;
    ASSERT_EQ(VmRun(vm_), 0u);
    ASSERT_EQ(VmCanReceivePowerMessages(vm_, &answer), 0u);
    EXPECT_EQ(answer, 0u) << "running, but the agent has not said it listens";
    bool stopped = false;
    DWORD result = RunToEnd(std::chrono::milliseconds(0), [&] {
        if (!stopped && VmCanReceivePowerMessages(vm_, &answer) == 0 && answer == 1)
        {
            EXPECT_EQ(VmStop(vm_), 0u);
            stopped = true;
        }
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(result, 21u);
    EXPECT_EQ(GuestLines(), (std::vector<std::string>{"booting", "agent got power 1"}));
    ASSERT_EQ(VmCanReceivePowerMessages(vm_, &answer), 0u);
    EXPECT_EQ(answer, 0u) << "off";
}

TEST_F(QemuEngine, GuestsThatEndBadlyTurnTheVmOffWithADriverLine)
{
    struct Case
    {
        const char *what;
        const char *body; // empty: no such program
        const char *line;
    };
    const Case cases[] = {
        {"QEMU fails with a message", "put(2, 'fake-qemu: cannot set up guest memory\\n')\nsys.exit(3)\n",
         "driver: VM 1 is off: QEMU exited with status 3; its last stderr line: fake-qemu: cannot set up "
         "guest "
         "memory"},
        {"a triple fault (a reset under -no-reboot)", "put(1, 'oops\\r\\n')\nshutdown('guest-reset')\n",
         "driver: VM 1 is off: the guest reset (a triple fault, or a reboot after a panic); QEMU exited with "
         "status 0; its last stderr line: fake-qemu: starting"},
        {"QEMU killed", "os.kill(os.getpid(), signal.SIGKILL)\n",
         "driver: VM 1 is off: QEMU was killed by signal 9; its last stderr line: fake-qemu: starting"},
        {"no QEMU to start", nullptr,
         "driver: VM 1 is off: cannot start /nonexistent/qemu-system-i386: No such file or directory"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Boot(c.body != nullptr ? FakeQemu("qemu-fault", c.body) : "/nonexistent/qemu-system-i386");
        EXPECT_EQ(RunToEnd(), 31u) << "the fault is the run request's answer";
        EXPECT_EQ(VmRun(vm_), 21u) << "then the VM is just off";
        EXPECT_EQ(DriverLines(), std::vector<std::string>{c.line});
        TearDown();
        driverLines_.clear();
        SetUp();
    }
}

TEST_F(QemuEngine, ClosingTheVmHandleEndsItsQemu)
{
    Boot(FakeQemu("qemu-hang", "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                               "put(1, 'up\\r\\n')\n"
                               "time.sleep(600)\n"));
    ASSERT_EQ(VmRun(vm_), 0u);
    pid_t pid = 0;
    for (int i = 0; i < 200 && (pid = FakePid()) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(pid, 0);
    ASSERT_EQ(kill(pid, 0), 0) << "it runs";
    ASSERT_TRUE(CloseHandle(vm_));
    vm_ = nullptr;
    // It ignores QMP (it is no QEMU) and SIGTERM: the close ended it with SIGKILL and reaped it.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

} // namespace
