// QV-Service-Native.dll as a host meets it: loaded with LoadLibrary, its exports by decorated
// name and by ordinal, its version resource; every export's failure with the hypervisor device
// absent (the test driver's device link removed for the test); and log callbacks of either calling convention
// called through the optimised DLL, with the caller's stack and registers intact.
#include "DeviceScript.h"
#include "WineSupport.h"

#include <ElfBuilder.h>
#include <GuestChannel.h>
#include <Platform.h>
#include <QvServiceNative.h>

#include <memory>

#include <cstdio>
#include <cstring>

using namespace QvWine;

namespace
{

constexpr DWORD kUntouched = 0xDEADBEEFu;

std::string VerifyingLinePattern(DWORD size)
{
    return Printf("Verifying ELF kernel image (buf: 0x%%08lX, len: %d)", static_cast<int>(size));
}

// Splits the verifying line into the view address it shows; false if it is not one.
bool VerifyingLineAddress(const std::string &line, DWORD size, uintptr_t *address)
{
    unsigned long value = 0;
    char tail[8] = {};
    std::string format =
        Printf("Verifying ELF kernel image (buf: 0x%%8lx, len: %d%%7s", static_cast<int>(size));
    if (std::sscanf(line.c_str(), format.c_str(), &value, tail) != 2 || std::strcmp(tail, ")") != 0)
        return false;
    *address = value;
    return Printf("Verifying ELF kernel image (buf: 0x%08lX, len: %d)", value, static_cast<int>(size)) ==
           line;
}

DWORD FileSize(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    return GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
}

class WineDll : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(dll_.Module, nullptr) << DllPath() << ": " << GetLastError();
        ASSERT_NE(dll_.LogSetCallback, nullptr);
        dll_.LogSetCallback(DllCapture);
        ClearDllLines();
    }
    LoadedDll dll_;
};

class WineDllLoad : public WineDll
{
};
// The test driver, when it runs, is made to look absent for the test.
class WineExportsNoDevice : public WineDll
{
protected:
    void SetUp() override
    {
        WineDll::SetUp();
        device_.reset(new QvTest::DeviceScript);
        if (device_->Problem().empty())
            device_->SetPresent(false);
    }
    void TearDown() override
    {
        device_.reset();
    }
    std::unique_ptr<QvTest::DeviceScript> device_;
};

} // namespace

// ---- Loading, exports, version ----------------------------------------------------------------

TEST_F(WineDllLoad, EveryExportByDecoratedNameAndOrdinal)
{
    for (const DllExport &e : kDllExports)
    {
        FARPROC byName = GetProcAddress(dll_.Module, e.Name);
        FARPROC byOrdinal = GetProcAddress(dll_.Module, MAKEINTRESOURCEA(e.Ordinal));
        ASSERT_NE(byName, nullptr) << e.Name;
        EXPECT_EQ(byName, byOrdinal) << e.Name << " @" << e.Ordinal;
    }
    // The typed pointers the tests use are these very exports.
    EXPECT_EQ(reinterpret_cast<FARPROC>(dll_.VmCreate), GetProcAddress(dll_.Module, MAKEINTRESOURCEA(5)));
    EXPECT_EQ(reinterpret_cast<FARPROC>(dll_.IoAttach), GetProcAddress(dll_.Module, MAKEINTRESOURCEA(1)));
    // No tenth ordinal.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(dll_.Module, MAKEINTRESOURCEA(10)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

TEST_F(WineDllLoad, NoUndecoratedOrHalfDecoratedNames)
{
    const char *const names[] = {
        "IoAttach",      "IoProcessMessages", "LogSetCallback",  "VmCanReceivePowerMessages",
        "VmCreate",      "VmLoadInitrd",      "VmRun",           "VmStart",
        "VmStop",        "IoAttach@4",        "VmCreate@12",     "_VmCreate",
        "DllMain",       "DllMain@12",        "_DllMain@12",     "LogPrintf",
        "ElfParseImage", "MapFileReadOnly",   "RegistryOpenKey",
    };
    for (const char *name : names)
    {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(dll_.Module, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << name;
    }
}

TEST_F(WineDllLoad, VersionResource)
{
    const std::string path = DllPath();
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << GetLastError();
    std::vector<uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data())) << GetLastError();

    struct Translation
    {
        WORD Language, CodePage;
    } *translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&translation), &length));
    ASSERT_EQ(length, sizeof(Translation));
    EXPECT_EQ(translation->Language, 0x0409);
    EXPECT_EQ(translation->CodePage, 1200);

    struct Case
    {
        const char *name;
        const char *value;
    } strings[] = {
        {"FileDescription", "Velvane Service Native Library"},
        {"OriginalFilename", "QV-Service-Native.dll"},
        {"FileVersion", QV_BUILD_NUMBER},
        {"ProductVersion", QV_BUILD_NUMBER},
    };
    for (const Case &c : strings)
    {
        char *value = nullptr;
        UINT chars = 0;
        std::string query = std::string("\\StringFileInfo\\040904b0\\") + c.name;
        ASSERT_TRUE(VerQueryValueA(block.data(), query.c_str(), reinterpret_cast<void **>(&value), &chars))
            << c.name;
        EXPECT_STREQ(value, c.value) << c.name;
    }

    VS_FIXEDFILEINFO *fixed = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    unsigned a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(std::sscanf(QV_BUILD_NUMBER, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    EXPECT_EQ(fixed->dwFileVersionMS, (a << 16) | b);
    EXPECT_EQ(fixed->dwFileVersionLS, (c << 16) | d);
    EXPECT_EQ(fixed->dwProductVersionMS, 0u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
}

namespace
{
int CallsBeforeRegistration = 0;
void CountingCallback(const char *)
{
    CallsBeforeRegistration++;
}
} // namespace

TEST_F(WineDllLoad, AFreshlyLoadedLibraryHasNoCallback)
{
    // Unload it entirely (this test's reference is the only one), then load it anew.
    const std::string path = DllPath();
    dll_.LogSetCallback(CountingCallback);
    ASSERT_TRUE(FreeLibrary(dll_.Module));
    dll_.Module = nullptr;
    ASSERT_EQ(GetModuleHandleA(path.c_str()), nullptr) << "the library stayed loaded";

    LoadedDll fresh;
    ASSERT_NE(fresh.VmCreate, nullptr);
    // A line reported before any registration is dropped, and the failure is returned as ever.
    DWORD id = kUntouched;
    const std::string missing = MissingPath("fresh-kernel");
    SetLastError(0);
    EXPECT_EQ(fresh.VmCreate("vm", missing.c_str(), &id), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(id, kUntouched);
    EXPECT_EQ(CallsBeforeRegistration, 0) << "the old registration did not survive the unload";
}

// ---- Every export with the device absent ------------------------------------------------------

TEST_F(WineExportsNoDevice, VmCreateOnABootableImageFailsToOpenTheDevice)
{
    std::vector<uint8_t> bytes = QvTest::BootableKernel().Build();
    TempFile kernel("bootable-kernel", bytes);
    const ProcessHoldings before = CountHoldings();
    for (int round = 0; round < 3; round++)
    {
        ClearDllLines();
        DWORD id = kUntouched;
        SetLastError(0);
        EXPECT_EQ(dll_.VmCreate("guest", kernel.Path(), &id), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(id, kUntouched);
        Lines lines = DllLines();
        ASSERT_EQ(lines.size(), 2u);
        uintptr_t view = 0;
        EXPECT_TRUE(VerifyingLineAddress(lines[0], static_cast<DWORD>(bytes.size()), &view))
            << lines[0] << " is not " << VerifyingLinePattern(static_cast<DWORD>(bytes.size()));
        EXPECT_EQ(lines[1], "Cannot open hypervisor device: 2");
        // The kernel view is gone again, and with it every handle and block of the call.
        MEMORY_BASIC_INFORMATION region = {};
        ASSERT_NE(VirtualQuery(reinterpret_cast<void *>(view), &region, sizeof(region)), 0u);
        EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE)) << std::hex << view;
        ExpectHoldingsAsAt(before);
    }
}

TEST_F(WineExportsNoDevice, VmCreateFailsAtTheFirstKernelStep)
{
    const std::vector<uint8_t> bootable = QvTest::BootableKernel().Build();
    std::vector<uint8_t> amd64 = bootable;
    QvTest::Put16(amd64, 18, 62);
    QvTest::ElfBuilder noGdt;
    {
        const QvTest::ElfBuilder kernel = QvTest::BootableKernel();
        for (const QvTest::ElfSection &section : kernel.Sections())
            noGdt.AddSection(section);
        for (const QvTest::ElfSymbol &symbol : kernel.Symbols())
            if (symbol.name != "gdt_page")
                noGdt.AddSymbol(symbol);
    }
    QvTest::ElfBuilder smallBootstrap;
    {
        const QvTest::ElfBuilder kernel = QvTest::BootableKernel();
        for (const QvTest::ElfSection &section : kernel.Sections())
            smallBootstrap.AddSection(section);
        for (QvTest::ElfSymbol symbol : kernel.Symbols())
        {
            if (symbol.name == "qv_InitialHardwareState")
                symbol.size = 4;
            smallBootstrap.AddSymbol(symbol);
        }
    }

    TempFile empty("vm-empty", {});
    TempFile shortFile("vm-short", std::vector<uint8_t>(bootable.begin(), bootable.begin() + 51));
    TempFile notElf("vm-not-elf", std::vector<uint8_t>(4096, 0));
    TempFile amd64File("vm-amd64", amd64);
    TempFile noGdtFile("vm-no-gdt", noGdt.Build());
    TempFile smallFile("vm-small-bootstrap", smallBootstrap.Build());
    const std::string missing = MissingPath("vm-kernel");

    struct Case
    {
        const char *what;
        std::string path;
        DWORD error;
        Lines tail; // the lines after the verifying line, or all lines when the map fails
        bool verifies;
    } cases[] = {
        {"missing file", missing, ERROR_FILE_NOT_FOUND, {"Cannot map kernel file: 2"}, false},
        {"empty file", empty.Path(), ERROR_FILE_INVALID, {"Cannot map kernel file: 1006"}, false},
        {"51 bytes", shortFile.Path(), ERROR_INSUFFICIENT_BUFFER, {"Cannot parse ELF image: 122"}, true},
        {"not ELF", notElf.Path(), ERROR_INVALID_DATA, {"Cannot parse ELF image: 13"}, true},
        {"x86-64", amd64File.Path(), ERROR_BAD_FORMAT, {"Cannot parse ELF image: 11"}, true},
        {"no gdt_page",
         noGdtFile.Path(),
         ERROR_NOT_FOUND,
         {"Cannot lookup symbol gdt_page", "Cannot lookup required symbols: 1168"},
         true},
        {"bootstrap of 4 bytes",
         smallFile.Path(),
         ERROR_INVALID_DATA,
         {"Cannot load bootstrap info: 13"},
         true},
    };
    const ProcessHoldings before = CountHoldings();
    for (const Case &c : cases)
    {
        ClearDllLines();
        DWORD id = kUntouched;
        SetLastError(0);
        EXPECT_EQ(dll_.VmCreate("guest", c.path.c_str(), &id), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(id, kUntouched) << c.what;
        ExpectHoldingsAsAt(before, c.what);
        Lines lines = DllLines();
        if (c.verifies)
        {
            ASSERT_FALSE(lines.empty()) << c.what;
            uintptr_t view = 0;
            EXPECT_TRUE(VerifyingLineAddress(lines[0], FileSize(c.path), &view))
                << c.what << ": " << lines[0];
            lines.erase(lines.begin());
        }
        EXPECT_EQ(lines, c.tail) << c.what;
    }
}

TEST_F(WineExportsNoDevice, IoAttachFailsToOpenTheDevice)
{
    const ProcessHoldings before = CountHoldings();
    const DWORD ids[] = {0, 7, 0xFFFFFFFFu};
    for (DWORD id : ids)
    {
        ClearDllLines();
        SetLastError(0);
        EXPECT_EQ(dll_.IoAttach(id), nullptr) << id;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << id;
        EXPECT_EQ(DllLines(), Lines{"Cannot open hypervisor device: 2"}) << id;
        ExpectHoldingsAsAt(before); // the event is closed again, the context freed
    }
}

namespace
{
// Handles that name no open object: null, a value never handed out, one that was open and is
// closed, and the pseudo-handle of the current process (INVALID_HANDLE_VALUE), which is no file.
std::vector<std::pair<const char *, HANDLE>> InvalidHandles()
{
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    return {{"null", nullptr},
            {"never opened", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xBAD0))},
            {"closed", closed},
            {"current process", INVALID_HANDLE_VALUE}};
}
} // namespace

TEST_F(WineExportsNoDevice, VmControlOnAnInvalidHandleReturns6WithoutALine)
{
    for (const auto &handle : InvalidHandles())
    {
        ClearDllLines();
        EXPECT_EQ(dll_.VmRun(handle.second), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << handle.first;
        EXPECT_EQ(dll_.VmStop(handle.second), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << handle.first;
        DWORD answer = kUntouched;
        EXPECT_EQ(dll_.VmCanReceivePowerMessages(handle.second, &answer),
                  static_cast<DWORD>(ERROR_INVALID_HANDLE))
            << handle.first;
        EXPECT_EQ(answer, kUntouched) << handle.first;
        EXPECT_TRUE(DllLines().empty()) << handle.first;
    }
}

TEST_F(WineExportsNoDevice, VmLoadInitrdMapsFirstThenFailsOnTheHandle)
{
    TempFile initrd("initrd", std::vector<uint8_t>(1000, 0x5A));
    TempFile empty("initrd-empty", {});
    const std::string missing = MissingPath("initrd");
    const ProcessHoldings before = CountHoldings();
    for (const auto &handle : InvalidHandles())
    {
        ClearDllLines();
        EXPECT_EQ(dll_.VmLoadInitrd(handle.second, missing.c_str()),
                  static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(dll_.VmLoadInitrd(handle.second, empty.Path()), static_cast<DWORD>(ERROR_FILE_INVALID));
        EXPECT_EQ(dll_.VmLoadInitrd(handle.second, initrd.Path()), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(DllLines(), (Lines{"Cannot map initrd file: 2", "Cannot map initrd file: 1006",
                                     "Cannot load initrd: 6"}))
            << handle.first;
        ExpectHoldingsAsAt(before, handle.first);
    }
}

TEST_F(WineExportsNoDevice, VmStartMovesOffProcessorZeroThenFailsOnTheHandle)
{
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    if ((system & ~static_cast<DWORD_PTR>(1)) == 0)
        GTEST_SKIP() << "a single processor: VmStart leaves the affinity alone";
    for (const auto &handle : InvalidHandles())
    {
        ClearDllLines();
        EXPECT_EQ(dll_.VmStart(handle.second), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << handle.first;
        EXPECT_TRUE(DllLines().empty()) << handle.first;
        DWORD_PTR now = 0, nowSystem = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &now, &nowSystem));
        EXPECT_EQ(now, system & ~static_cast<DWORD_PTR>(1))
            << handle.first << ": the system mask without CPU 0";
    }
    SetProcessAffinityMask(GetCurrentProcess(), process);
}

TEST_F(WineExportsNoDevice, IoProcessMessagesOnAClosedChannelHandleReturns6WithoutALine)
{
    // A context as IoAttach leaves it, whose handle is no longer open.
    IoContext context;
    std::memset(&context, 0, sizeof(context));
    context.Overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(context.Overlapped.hEvent, nullptr);
    for (const auto &handle : InvalidHandles())
    {
        ClearDllLines();
        context.IoHandle = handle.second;
        context.ReadPending = FALSE;
        EXPECT_EQ(dll_.IoProcessMessages(&context), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << handle.first;
        EXPECT_FALSE(context.ReadPending) << handle.first;
        EXPECT_TRUE(DllLines().empty()) << handle.first;
    }
    CloseHandle(context.Overlapped.hEvent);
}

// ---- Log callbacks of either convention through the optimised DLL ------------------------------

namespace
{
struct Sink
{
    int calls = 0;
    std::string last;
};
Sink CdeclSink, StdcallSink;

void __cdecl CdeclCallback(const char *line)
{
    CdeclSink.calls++;
    CdeclSink.last = line;
}

void __stdcall StdcallCallback(const char *line)
{
    StdcallSink.calls++;
    StdcallSink.last = line;
}

// The callbacks are called on the failures of the absent device.
class WineLogCallback : public WineExportsNoDevice
{
};
} // namespace

TEST_F(WineLogCallback, CdeclAndStdcallCallbacksLeaveTheCallersStackIntact)
{
    const std::string missing = MissingPath("callback-kernel");
    std::vector<uint8_t> bytes = QvTest::BootableKernel().Build();
    TempFile kernel("callback-kernel", bytes);
    struct Case
    {
        const char *what;
        LogCallback callback;
        Sink *sink;
    } cases[] = {
        {"cdecl", CdeclCallback, &CdeclSink},
        {"stdcall", reinterpret_cast<LogCallback>(reinterpret_cast<void *>(StdcallCallback)), &StdcallSink},
    };
    for (const Case &c : cases)
    {
        *c.sink = Sink();
        volatile uint32_t canary = 0xC0FFEE11u;
        CallRecord record = {};

        const uint32_t set[] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.callback))};
        QvCallMeasured(reinterpret_cast<const void *>(dll_.LogSetCallback), set, 1, &record);
        EXPECT_EQ(record.StackDelta, 0) << c.what << ": LogSetCallback";

        const int rounds = 2000;
        int failures = 0;
        DWORD id = kUntouched;
        for (int i = 0; i < rounds; i++)
        {
            // One line: the map fails.
            const uint32_t create[] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>("guest")),
                                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(missing.c_str())),
                                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&id))};
            uint32_t result =
                QvCallMeasured(reinterpret_cast<const void *>(dll_.VmCreate), create, 3, &record);
            bool intact = result == 0 && record.StackDelta == 0 && record.Ebx == kCalleeSavedEbx &&
                          record.Esi == kCalleeSavedEsi && record.Edi == kCalleeSavedEdi;
            failures += intact ? 0 : 1;
        }
        EXPECT_EQ(failures, 0) << c.what << ": calls that moved the stack or lost a callee-saved register";
        EXPECT_EQ(c.sink->calls, rounds) << c.what;
        EXPECT_EQ(c.sink->last, "Cannot map kernel file: 2") << c.what;

        // Two lines a call, the second after the device open failed.
        const uint32_t create[] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>("guest")),
                                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kernel.Path())),
                                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&id))};
        for (int i = 0; i < 100; i++)
        {
            QvCallMeasured(reinterpret_cast<const void *>(dll_.VmCreate), create, 3, &record);
            failures += record.StackDelta == 0 && record.Esi == kCalleeSavedEsi ? 0 : 1;
        }
        EXPECT_EQ(failures, 0) << c.what;
        EXPECT_EQ(c.sink->calls, rounds + 200) << c.what;
        EXPECT_EQ(c.sink->last, "Cannot open hypervisor device: 2") << c.what;

        // And called straight from C++ through the typed pointers.
        for (int i = 0; i < 100; i++)
            EXPECT_EQ(dll_.IoAttach(7), nullptr);
        EXPECT_EQ(c.sink->calls, rounds + 300) << c.what;
        EXPECT_EQ(canary, 0xC0FFEE11u) << c.what;
        EXPECT_EQ(id, kUntouched) << c.what;
    }
}
