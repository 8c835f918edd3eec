// VmLoadInitrd: the whole file in one request behind its 32-bit length, and each failure with its
// line, its code and the release of the view and the request block. Runs on both platforms
// (DeviceTest.h); what needs our Win32 layer is compiled for it only.
#include "CaseRows.h"
#include "DeviceTest.h"
#include "ElfBuilder.h"

#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#ifdef QV_WIN32_LAYER
#include <unistd.h>
#endif

using namespace QvTest;

namespace
{

using QvTest::operator<<; // the tables' rows print as their names

std::string TempPath(const std::vector<uint8_t> &bytes)
{
    static int counter = 0;
    return WriteTempFile("vmctl-initrd-" + std::to_string(++counter) + ".img", bytes);
}

std::vector<uint8_t> Pattern(size_t count)
{
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<uint8_t>(i * 31 + 7 + (i >> 8));
    return out;
}

// A created VM on the test device; each test starts with the log, the device's record and the
// layer's call log cleared.
class VmInitrd : public DeviceTest
{
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        std::string kernel = WriteTempFile("vmctl-initrd-kernel.elf", BootableKernel().Build());
        DWORD id = 0;
        vm_ = VmCreate("initrd", kernel.c_str(), &id);
        ASSERT_NE(vm_, nullptr) << GetLastError();
        ClearLog();
        device_->ClearEvents();
#ifdef QV_WIN32_LAYER
        Win32Sim::ClearCallLog();
        Win32Sim::ResetHeapPeak();
#else
        MarkHoldings(); // the VM handle stays for the whole case
#endif
    }

    // Only the VM handle is live: the one device file, and nothing else (in our layer counted by
    // the layer, elsewhere against what the process held once the VM was made).
    void ExpectOnlyVmHandle()
    {
#ifdef QV_WIN32_LAYER
        Win32Sim::Counts live = Win32Sim::Live();
        EXPECT_EQ(live.Handles, 1u);
        EXPECT_EQ(live.Views, 0u);
        EXPECT_EQ(live.HeapBlocks, 0u);
#else
        ExpectNothingLive();
#endif
        EXPECT_EQ(device_->OpenFiles(), 1);
    }

    HANDLE vm_ = nullptr;
};

class VmInitrdSizes : public VmInitrd, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(VmInitrdSizes, SendsLengthThenEveryByte)
{
    size_t n = GetParam();
    std::vector<uint8_t> file = Pattern(n);
    std::string path = TempPath(file);

    EXPECT_EQ(VmLoadInitrd(vm_, path.c_str()), 0u);
    EXPECT_TRUE(LogLines().empty());

    std::vector<DeviceEvent> requests = device_->Requests(IOCTL_VM_LOAD_INITRD);
    ASSERT_EQ(requests.size(), 1u);
    const DeviceEvent &r = requests[0];
    EXPECT_EQ(r.file, 1);
    EXPECT_EQ(r.inSize, n + 4);
    EXPECT_EQ(r.outSize, n + 4);
#ifdef QV_WIN32_LAYER
    EXPECT_TRUE(r.sameBuffer); // a driver gets one system buffer either way
#endif
    std::vector<uint8_t> expected = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                     static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    expected.insert(expected.end(), file.begin(), file.end());
    EXPECT_EQ(r.bytes, expected);

    // One block of exactly the request's length, freed before the view is unmapped.
#ifdef QV_WIN32_LAYER
    EXPECT_EQ(Win32Sim::HeapPeak(), n + 4);
    EXPECT_EQ(CallTail(3), (std::vector<std::string>{"DeviceIoControl", "HeapFree", "UnmapViewOfFile"}));
#endif
    ExpectOnlyVmHandle();
}

INSTANTIATE_TEST_SUITE_P(Files, VmInitrdSizes, ::testing::Values(1u, 4u, 5u, 4099u, 0x10000u + 0x0305u),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return "Bytes" + std::to_string(info.param);
                         });

struct InitrdFailureCase
{
    const char *label;
    std::function<std::string()> file;
    std::function<void(DeviceScript &)> arm; // may be empty
    std::string line;
    DWORD code;
    size_t requestsSent;
    std::vector<std::string> callTail;
    const char *notOnWine = nullptr; // why the case cannot run under Wine, or null
};

class VmInitrdFailure : public VmInitrd, public ::testing::WithParamInterface<InitrdFailureCase>
{
};

TEST_P(VmInitrdFailure, LogsReturnsCodeAndReleases)
{
    const InitrdFailureCase &c = GetParam();
    QV_SKIP_ON_WINE_IF(c.notOnWine);
    std::string path = c.file();
    if (c.arm)
        c.arm(*device_);
#ifdef QV_WIN32_LAYER
    Win32Sim::ClearCallLog();
#endif

    EXPECT_EQ(VmLoadInitrd(vm_, path.c_str()), c.code);
    EXPECT_EQ(LogLines(), std::vector<std::string>{c.line});
    EXPECT_EQ(device_->Requests(IOCTL_VM_LOAD_INITRD).size(), c.requestsSent);
#ifdef QV_WIN32_LAYER
    EXPECT_EQ(CallTail(c.callTail.size()), c.callTail);
#endif
    ExpectOnlyVmHandle();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, VmInitrdFailure,
    ::testing::Values(InitrdFailureCase{"FileMissing",
                                        [] {
                                            std::string path = TempPath({1});
                                            std::remove(path.c_str());
                                            return path;
                                        },
                                        nullptr,
                                        "Cannot map initrd file: 2",
                                        ERROR_FILE_NOT_FOUND,
                                        0,
                                        {"CreateFileA"}},
                      InitrdFailureCase{"FileEmpty",
                                        [] { return TempPath({}); },
                                        nullptr,
                                        "Cannot map initrd file: 1006",
                                        ERROR_FILE_INVALID,
                                        0,
                                        {"CreateFileMappingA", "CloseHandle"}},
                      InitrdFailureCase{
                          "BlockNotAllocated",
                          [] { return TempPath(Pattern(64)); },
                          [](DeviceScript &) { QV_LAYER_FAULT(Win32Sim::FailCall("HeapAlloc", 0)); },
                          "Cannot allocate memory: 8",
                          ERROR_NOT_ENOUGH_MEMORY,
                          0,
                          {"HeapAlloc", "UnmapViewOfFile"},
                          kNeedsLayerFaults},
                      InitrdFailureCase{"DriverRefuses",
                                        [] { return TempPath(Pattern(64)); },
                                        [](DeviceScript &d) {
                                            d.FailControl(IOCTL_VM_LOAD_INITRD, ERROR_NO_SYSTEM_RESOURCES);
                                        },
                                        "Cannot load initrd: 1450",
                                        ERROR_NO_SYSTEM_RESOURCES,
                                        1,
                                        {"DeviceIoControl", "HeapFree", "UnmapViewOfFile"}}),
    [](const ::testing::TestParamInfo<InitrdFailureCase> &info) { return std::string(info.param.label); });

#ifdef QV_WIN32_LAYER
// Sparse files at the end of 32 bits (a 32-bit process under Wine cannot map them). A request of
// 4 + size bytes that no longer fits in 32 bits is refused before any heap call, with the view
// unmapped; one that fits is asked of the heap, which cannot give it; a file beyond 32 bits is
// refused by the mapping, and the export logs that code.
TEST_F(VmInitrd, SizesAtTheEndOf32Bits)
{
    const std::vector<std::string> mapped = {"CreateFileA",   "GetFileSizeEx", "CreateFileMappingA",
                                             "MapViewOfFile", "CloseHandle",   "CloseHandle"};
    auto then = [&](std::vector<std::string> rest) {
        std::vector<std::string> calls = mapped;
        calls.insert(calls.end(), rest.begin(), rest.end());
        return calls;
    };
    struct Case
    {
        uint64_t size;
        std::string line;
        DWORD code;
        std::vector<std::string> calls;
    } cases[] = {
        {0xFFFFFFFBull, "Cannot allocate memory: 8", ERROR_NOT_ENOUGH_MEMORY,
         then({"HeapAlloc", "UnmapViewOfFile"})},
        {0xFFFFFFFCull, "Cannot allocate memory: 8", ERROR_NOT_ENOUGH_MEMORY, then({"UnmapViewOfFile"})},
        {0xFFFFFFFFull, "Cannot allocate memory: 8", ERROR_NOT_ENOUGH_MEMORY, then({"UnmapViewOfFile"})},
        {0x100000000ull,
         "Cannot map initrd file: 223",
         ERROR_FILE_TOO_LARGE,
         {"CreateFileA", "GetFileSizeEx", "CloseHandle"}},
    };
    // A 32-bit process has no room for a view of nearly 4 GiB: the mapping refuses it with 8, so
    // the request's length is never computed.
    if (sizeof(void *) == 4)
        for (Case &c : cases)
            if (c.size <= 0xFFFFFFFFull)
                c = {c.size, "Cannot map initrd file: 8", ERROR_NOT_ENOUGH_MEMORY, mapped};
    std::string path = TempPath({});
    for (const Case &c : cases)
    {
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0) << c.size;
        ClearLog();
        Win32Sim::ClearCallLog();
        EXPECT_EQ(VmLoadInitrd(vm_, path.c_str()), c.code) << c.size;
        EXPECT_EQ(LogLines(), std::vector<std::string>{c.line}) << c.size;
        EXPECT_EQ(Win32Sim::CallLog(), c.calls) << c.size;
        EXPECT_TRUE(device_->Requests(IOCTL_VM_LOAD_INITRD).empty()) << c.size;
        ExpectOnlyVmHandle();
    }
    std::remove(path.c_str());
}
#endif

} // namespace
