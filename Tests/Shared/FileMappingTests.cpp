// Read-only file mapping on the platform's files: the whole file read-only with both handles
// closed, the error of the step that failed (missing, a folder, empty, shared exclusively), the
// size output written only once a mapping object exists, no handle left open on any path, and
// files too large for 32 bits refused. Runs on both platforms (DeviceTest.h); what needs our Win32
// layer (its call log, fault injection and accounting of views) is compiled for it only.
#include "DeviceTest.h"
#include "ElfBuilder.h"

#include <KernelImage.h>
#include <Platform.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef QV_WIN32_LAYER
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace QvTest;

namespace
{

constexpr DWORD kUntouched = 0xDEADBEEFu;

// Why a case does not run under Wine.
constexpr const char *kNeedsLayerCallLog = "needs the call log of our Win32 layer";

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    return bytes;
}

#ifdef _WIN32
const std::string kSeparator = "\\";
#else
const std::string kSeparator = "/";
#endif

// The folder WriteTempFile writes into.
std::string TempFolder()
{
    std::string path = WriteTempFile("map-probe", {1});
    std::remove(path.c_str());
    return path.substr(0, path.find_last_of("/\\"));
}

// A file of the given bytes in the temporary folder, removed again when the object goes. Each
// gets a name of its own: a file whose view is still mapped cannot be rewritten on Windows.
class TempFile
{
public:
    TempFile(const std::string &name, const std::vector<uint8_t> &bytes)
        : path_(WriteTempFile(name + "-" + std::to_string(++sequence_), bytes))
    {
    }
    ~TempFile()
    {
        std::remove(path_.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *Path() const
    {
        return path_.c_str();
    }

protected:
    static unsigned sequence_;
    std::string path_;
};
unsigned TempFile::sequence_ = 0;

#ifdef QV_WIN32_LAYER
// A file of `size` bytes that occupies no disk: its end is set, nothing written. (Under Wine the
// support's own, which marks the file sparse.)
class SparseFile : public TempFile
{
public:
    SparseFile(const std::string &name, uint64_t size) : TempFile(name, {})
    {
        // The layer and the tests use 64-bit file offsets at every width (_FILE_OFFSET_BITS=64).
        static_assert(sizeof(off_t) == 8, "files of 4 GiB and more need a 64-bit off_t");
        made_ = truncate(path_.c_str(), static_cast<off_t>(size)) == 0;
    }
    bool Made() const
    {
        return made_;
    }

private:
    bool made_ = false;
};
#else
using QvWine::SparseFile;
#endif

// The handles this process holds: those our layer counts live, or what Win32 reports.
int HandleCount()
{
#ifdef QV_WIN32_LAYER
    return static_cast<int>(Win32Sim::Live().Handles);
#else
    QvWine::ProcessHoldings holdings = QvWine::CountHoldings();
    return holdings.Counted ? static_cast<int>(holdings.Handles) : -1;
#endif
}

class FileMapping : public PlatformTest
{
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        before_ = HandleCount();
        ASSERT_GE(before_, 0) << "the platform counts no handles";
    }
    // No handle, view or heap block of the call is left.
    void ExpectNothingLeft()
    {
        EXPECT_EQ(HandleCount(), before_);
        ExpectNothingLive();
    }

    int before_ = 0;
};

} // namespace

TEST_F(FileMapping, MapsTheWholeFileAndClosesBothHandles)
{
    const size_t sizes[] = {1, 52, 4095, 4096, 65537, 70000, (1u << 20) + 3};
#ifndef QV_WIN32_LAYER
    const QvWine::ProcessHoldings before = QvWine::CountHoldings();
#endif
    for (size_t size : sizes)
    {
        std::vector<uint8_t> bytes = Pattern(size);
        TempFile file("map-whole", bytes);
        DWORD mapped = kUntouched;
        const void *view = MapFileReadOnly(file.Path(), &mapped);
        ASSERT_NE(view, nullptr) << size << " " << GetLastError();
        EXPECT_EQ(mapped, size);
        EXPECT_EQ(std::memcmp(view, bytes.data(), size), 0) << size;

        // No handle of the call is left: the process holds what it held before, and the file
        // can be opened with no sharing at all, which an open handle of it would refuse.
        EXPECT_EQ(HandleCount(), before_) << size << ": the file and the mapping object are closed";
#ifdef QV_WIN32_LAYER
        EXPECT_EQ(Live().Views, 1u);
        EXPECT_EQ(Live().HeapBlocks, 0u);
#else
        EXPECT_EQ(QvWine::HoldingsDifferences(before, QvWine::CountHoldings()),
                  QvWine::Lines{QvWine::Printf("mapped views %u -> %u", unsigned(before.MappedViews),
                                               unsigned(before.MappedViews + 1))})
            << size << ": the process holds what it held before but the view";
#endif
        HANDLE exclusive =
            CreateFileA(file.Path(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << size << " " << GetLastError();
        if (exclusive != INVALID_HANDLE_VALUE)
            CloseHandle(exclusive);

#ifndef QV_WIN32_LAYER
        // Read-only: the view takes no write.
        MEMORY_BASIC_INFORMATION region = {};
        ASSERT_NE(VirtualQuery(view, &region, sizeof(region)), 0u);
        EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_READONLY)) << size;
        EXPECT_EQ(region.Type, static_cast<DWORD>(MEM_MAPPED)) << size;
#endif

        EXPECT_TRUE(UnmapViewOfFile(view));
#ifndef QV_WIN32_LAYER
        ASSERT_NE(VirtualQuery(view, &region, sizeof(region)), 0u);
        EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE)) << size;
#endif
        ExpectNothingLeft();
    }
    EXPECT_TRUE(LogLines().empty()) << "MapFileReadOnly reports nothing itself";
}

TEST_F(FileMapping, CallsTheStepsInOrder)
{
#ifndef QV_WIN32_LAYER
    GTEST_SKIP() << kNeedsLayerCallLog;
#else
    TempFile file("map-order", Pattern(100));
    DWORD mapped = 0;
    Win32Sim::ClearCallLog();
    const void *view = MapFileReadOnly(file.Path(), &mapped);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(Win32Sim::CallLog(),
              (std::vector<std::string>{"CreateFileA", "GetFileSizeEx", "CreateFileMappingA", "MapViewOfFile",
                                        "CloseHandle", "CloseHandle"}));
    UnmapViewOfFile(view);
#endif
}

TEST_F(FileMapping, ClosesTheFileBeforeTheMapping)
{
#ifndef QV_WIN32_LAYER
    GTEST_SKIP() << kNeedsLayerFaults;
#else
    // The view keeps the mapping alive; the file goes first, the mapping object behind it, on
    // success and when the view fails alike.
    TempFile file("map-close-order", Pattern(100));
    for (bool viewFails : {false, true})
    {
        if (viewFails)
            Win32Sim::FailCall("MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY);
        Win32Sim::ClearCallLog();
        DWORD mapped = 0;
        const void *view = MapFileReadOnly(file.Path(), &mapped);
        EXPECT_EQ(view == nullptr, viewFails);
        EXPECT_EQ(Win32Sim::ClosedHandleKinds(), (std::vector<std::string>{"file", "mapping"})) << viewFails;
        if (view != nullptr)
            UnmapViewOfFile(view);
        ExpectNothingLive();
    }
#endif
}

TEST_F(FileMapping, OpenFailuresPassTheOpensError)
{
    const std::string folder = TempFolder();
    struct Case
    {
        const char *What;
        std::string Path;
        DWORD Error;
    } cases[] = {
        {"missing file", folder + kSeparator + "map-no-such-file", ERROR_FILE_NOT_FOUND},
        {"missing folder", folder + kSeparator + "no-such-folder" + kSeparator + "kernel.elf",
         ERROR_PATH_NOT_FOUND},
        {"a folder", folder, ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases)
    {
        DWORD mapped = kUntouched;
        SetLastError(0);
#ifdef QV_WIN32_LAYER
        Win32Sim::ClearCallLog();
#endif
        EXPECT_EQ(MapFileReadOnly(c.Path.c_str(), &mapped), nullptr) << c.What;
        EXPECT_EQ(GetLastError(), c.Error) << c.What;
        EXPECT_EQ(mapped, kUntouched) << c.What << ": no mapping object, no size";
#ifdef QV_WIN32_LAYER
        EXPECT_EQ(Win32Sim::CallLog(), std::vector<std::string>{"CreateFileA"}) << "no mapping is attempted";
#endif
        ExpectNothingLeft();
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(FileMapping, SharingConflictFailsTheOpen)
{
    // Another open with no sharing: the library's open collides with it.
    struct Case
    {
        const char *What;
        DWORD Access;
    } cases[] = {{"a writer without sharing", GENERIC_WRITE}, {"a reader without sharing", GENERIC_READ}};
    for (const Case &c : cases)
    {
        TempFile file("map-shared", Pattern(64));
        HANDLE holder =
            CreateFileA(file.Path(), c.Access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE) << c.What;
        DWORD mapped = kUntouched;
        SetLastError(0);
        EXPECT_EQ(MapFileReadOnly(file.Path(), &mapped), nullptr) << c.What;
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << c.What;
        EXPECT_EQ(mapped, kUntouched) << c.What;
        EXPECT_EQ(HandleCount(), before_ + 1) << c.What << ": only the holder's own handle";
        CloseHandle(holder);
        ExpectNothingLeft();
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(FileMapping, EmptyFileHasNoMapping)
{
    TempFile file("map-empty", {});
    DWORD mapped = kUntouched;
    SetLastError(0);
    EXPECT_EQ(MapFileReadOnly(file.Path(), &mapped), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
    EXPECT_EQ(ERROR_FILE_INVALID, 1006);
    EXPECT_EQ(mapped, kUntouched);
    ExpectNothingLeft();
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(FileMapping, EachFailingStepLeavesItsErrorAndNoHandle)
{
#ifndef QV_WIN32_LAYER
    GTEST_SKIP() << kNeedsLayerFaults;
#else
    TempFile file("map-faults", Pattern(300));
    struct Case
    {
        const char *Function;
        DWORD Error;
        bool SizeWritten;
        std::vector<std::string> Calls;
    } cases[] = {
        {"CreateFileA", ERROR_SHARING_VIOLATION, false, {"CreateFileA"}},
        {"GetFileSizeEx", ERROR_INVALID_HANDLE, false, {"CreateFileA", "GetFileSizeEx", "CloseHandle"}},
        {"CreateFileMappingA",
         ERROR_NOT_ENOUGH_MEMORY,
         false,
         {"CreateFileA", "GetFileSizeEx", "CreateFileMappingA", "CloseHandle"}},
        {"MapViewOfFile",
         ERROR_NOT_ENOUGH_MEMORY,
         true,
         {"CreateFileA", "GetFileSizeEx", "CreateFileMappingA", "MapViewOfFile", "CloseHandle",
          "CloseHandle"}},
        {"MapViewOfFile",
         ERROR_INVALID_ADDRESS,
         true,
         {"CreateFileA", "GetFileSizeEx", "CreateFileMappingA", "MapViewOfFile", "CloseHandle",
          "CloseHandle"}},
    };
    for (const Case &c : cases)
    {
        Win32Sim::ClearCallLog();
        Win32Sim::FailCall(c.Function, c.Error);
        DWORD mapped = kUntouched;
        EXPECT_EQ(MapFileReadOnly(file.Path(), &mapped), nullptr) << c.Function;
        EXPECT_EQ(GetLastError(), c.Error) << c.Function;
        EXPECT_EQ(mapped, c.SizeWritten ? 300u : kUntouched) << c.Function;
        EXPECT_EQ(Win32Sim::FaultsFired(), 1u) << c.Function;
        EXPECT_EQ(Win32Sim::CallLog(), c.Calls) << c.Function;
        ExpectNothingLive();
        Win32Sim::ClearFaults();
    }
#endif
}

TEST_F(FileMapping, FailingCloseDoesNotChangeTheError)
{
#ifndef QV_WIN32_LAYER
    GTEST_SKIP() << kNeedsLayerFaults;
#else
    TempFile file("map-close", Pattern(300));
    struct Case
    {
        const char *Function;
        DWORD Error;
        unsigned CloseFails; // the first n closes fail
    } cases[] = {
        {"GetFileSizeEx", ERROR_INVALID_HANDLE, 1},
        {"CreateFileMappingA", ERROR_NOT_ENOUGH_MEMORY, 1},
        {"MapViewOfFile", ERROR_INVALID_ADDRESS, 1},
        {"MapViewOfFile", ERROR_INVALID_ADDRESS, 2},
    };
    for (const Case &c : cases)
    {
        Win32Sim::ReleaseAll();
        Win32Sim::FailCall(c.Function, c.Error);
        Win32Sim::FailCall("CloseHandle", ERROR_GEN_FAILURE, 1, c.CloseFails > 1);
        Win32Sim::ClearCallLog();
        DWORD mapped = kUntouched;
        EXPECT_EQ(MapFileReadOnly(file.Path(), &mapped), nullptr) << c.Function;
        EXPECT_EQ(GetLastError(), c.Error) << c.Function << " " << c.CloseFails;
        // A failed close does not stop the next one: both handles are closed whatever happens.
        std::vector<std::string> calls = Win32Sim::CallLog();
        size_t closes = std::count(calls.begin(), calls.end(), std::string("CloseHandle"));
        EXPECT_EQ(closes, std::string(c.Function) == "MapViewOfFile" ? 2u : 1u) << c.Function;
        EXPECT_EQ(Live().Views, 0u);
    }
#endif
}

TEST_F(FileMapping, FilesBeyond32BitsAreRefusedUnmapped)
{
    const uint64_t sizes[] = {0x100000000ull, 0x100000001ull, 0x100000000ull + 0x100000, 0x123456789ull,
                              0x1FFFFFFFFull};
    for (uint64_t size : sizes)
    {
        SparseFile file("map-huge", size);
        if (!file.Made())
            GTEST_SKIP() << "the temporary folder takes no sparse file of " << size << " bytes";
#ifdef QV_WIN32_LAYER
        Win32Sim::ClearCallLog();
#endif
        DWORD mapped = kUntouched;
        SetLastError(0);
        EXPECT_EQ(MapFileReadOnly(file.Path(), &mapped), nullptr) << std::hex << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE)) << std::hex << size;
        EXPECT_EQ(mapped, kUntouched) << std::hex << size;
#ifdef QV_WIN32_LAYER
        EXPECT_EQ(Win32Sim::CallLog(),
                  (std::vector<std::string>{"CreateFileA", "GetFileSizeEx", "CloseHandle"}))
            << "no mapping object for " << size;
#endif
        ExpectNothingLeft();
    }
    EXPECT_EQ(ERROR_FILE_TOO_LARGE, 223);
}

TEST_F(FileMapping, LargestFileOf32BitsIsMapped)
{
    SparseFile file("map-largest", 0xFFFFFFFFull);
    if (!file.Made())
        GTEST_SKIP() << "the temporary folder takes no sparse file of 4 GiB - 1";
    DWORD mapped = 0;
    SetLastError(0);
    const void *view = MapFileReadOnly(file.Path(), &mapped);
    if (sizeof(void *) == 4)
    {
        // No view of 4 GiB - 1 fits into a 32-bit process: the view fails after the mapping object
        // has been made and the size written. Our layer answers 8, for want of room; Wine's
        // NtMapViewOfSection refuses such a size as a bad parameter before it looks for room.
#ifdef QV_WIN32_LAYER
        const DWORD refusal = ERROR_NOT_ENOUGH_MEMORY;
#else
        const DWORD refusal = ERROR_INVALID_PARAMETER;
#endif
        EXPECT_EQ(view, nullptr);
        EXPECT_EQ(GetLastError(), refusal);
        EXPECT_EQ(mapped, 0xFFFFFFFFu);
        ExpectNothingLeft();
        return;
    }
    ASSERT_NE(view, nullptr) << GetLastError();
    EXPECT_EQ(mapped, 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<const uint8_t *>(view)[0xFFFFFFFEu], 0) << "the last byte of the sparse file";
    EXPECT_EQ(HandleCount(), before_);
    EXPECT_TRUE(UnmapViewOfFile(view));
    ExpectNothingLeft();
}

TEST_F(FileMapping, AViewThatDoesNotFitStillReportsTheSize)
{
#ifdef QV_WIN32_LAYER
    GTEST_SKIP() << "a process of our layer has room for a view of 2 GiB";
#else
    // 2 GiB: the mapping object is made, but no 2 GiB view fits into a 32-bit process.
    SparseFile file("map-2g", 0x80000000ull);
    if (!file.Made())
        GTEST_SKIP() << "the temporary folder takes no sparse file of 2 GiB";
    DWORD mapped = kUntouched;
    SetLastError(0);
    EXPECT_EQ(MapFileReadOnly(file.Path(), &mapped), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(mapped, 0x80000000u) << "the size is written once the mapping object exists";
    ExpectNothingLeft();
#endif
}
