// MapFileReadOnly on real files of the platform: the whole file read-only with both handles
// closed, the error of the step that failed (missing, a folder, empty, shared exclusively), the
// size written once a mapping object exists, and files of 4 GiB or more refused.
#include "WineSupport.h"

#include <cstring>

using namespace QvWine;

namespace
{

constexpr DWORD kUntouched = 0xDEADBEEFu;

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    return bytes;
}

class WineFileMapping : public CaptureTest
{
};

} // namespace

TEST_F(WineFileMapping, MapsTheWholeFileWithBothHandlesClosed)
{
    const ProcessHoldings before = CountHoldings();
    const size_t sizes[] = {1, 52, 4095, 4096, 65537, (1u << 20) + 3};
    for (size_t size : sizes)
    {
        std::vector<uint8_t> bytes = Pattern(size);
        TempFile file("map-whole", bytes);
        DWORD mapped = kUntouched;
        const void *view = MapFileReadOnly(file.Path(), &mapped);
        ASSERT_NE(view, nullptr) << size << " " << GetLastError();
        EXPECT_EQ(mapped, size);
        EXPECT_EQ(std::memcmp(view, bytes.data(), size), 0) << size;

        // No handle of the call is left: the process holds what it held before but the view,
        // and the file can be opened with no sharing at all, which an open handle of it would
        // refuse.
        EXPECT_EQ(HoldingsDifferences(before, CountHoldings()),
                  Lines{Printf("mapped views %u -> %u", unsigned(before.MappedViews),
                               unsigned(before.MappedViews + 1))})
            << size;
        HANDLE exclusive =
            CreateFileA(file.Path(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << size << " " << GetLastError();
        if (exclusive != INVALID_HANDLE_VALUE)
            CloseHandle(exclusive);

        // Read-only: the view takes no write.
        MEMORY_BASIC_INFORMATION region = {};
        ASSERT_NE(VirtualQuery(view, &region, sizeof(region)), 0u);
        EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_READONLY)) << size;
        EXPECT_EQ(region.Type, static_cast<DWORD>(MEM_MAPPED)) << size;

        EXPECT_TRUE(UnmapViewOfFile(view));
        ASSERT_NE(VirtualQuery(view, &region, sizeof(region)), 0u);
        EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE)) << size;
        ExpectHoldingsAsAt(before);
    }
    EXPECT_TRUE(LogLines().empty()) << "MapFileReadOnly reports nothing itself";
}

TEST_F(WineFileMapping, FailuresLeaveTheFailingStepsErrorAndNoHandle)
{
    TempFile empty("map-empty", {});
    TempFile held("map-held", Pattern(64));
    std::string folder = MissingPath("folder");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << GetLastError();
    std::string missing = MissingPath("file");
    std::string missingFolder = MissingPath("no-folder") + "\\kernel";
    // Another open with no sharing: the library's open collides with it.
    HANDLE holder =
        CreateFileA(held.Path(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    struct Case
    {
        const char *what;
        std::string path;
        DWORD error;
    } cases[] = {
        {"missing file", missing, ERROR_FILE_NOT_FOUND},
        {"missing folder", missingFolder, ERROR_PATH_NOT_FOUND},
        {"a folder", folder, ERROR_ACCESS_DENIED},
        {"empty file", empty.Path(), ERROR_FILE_INVALID},
        {"opened elsewhere without sharing", held.Path(), ERROR_SHARING_VIOLATION},
    };
    const ProcessHoldings before = CountHoldings();
    for (const Case &c : cases)
    {
        DWORD mapped = kUntouched;
        SetLastError(0);
        EXPECT_EQ(MapFileReadOnly(c.path.c_str(), &mapped), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(mapped, kUntouched) << c.what << ": no mapping object, no size";
        ExpectHoldingsAsAt(before, c.what);
    }
    EXPECT_EQ(ERROR_FILE_INVALID, 1006);
    EXPECT_TRUE(LogLines().empty());
    CloseHandle(holder);
    RemoveDirectoryA(folder.c_str());
}

TEST_F(WineFileMapping, RefusesFilesOf4GiBOrMoreBeforeMapping)
{
    const ULONGLONG sizes[] = {0x100000000ull, 0x100000001ull, 0x123456789ull};
    for (ULONGLONG size : sizes)
    {
        SparseFile file("sparse", size);
        if (!file.Made())
            GTEST_SKIP() << "the temporary folder takes no sparse file of " << size << " bytes";
        DWORD mapped = kUntouched;
        const ProcessHoldings before = CountHoldings();
        SetLastError(0);
        EXPECT_EQ(MapFileReadOnly(file.Path(), &mapped), nullptr) << std::hex << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE)) << std::hex << size;
        EXPECT_EQ(mapped, kUntouched);
        ExpectHoldingsAsAt(before);
    }
    EXPECT_EQ(ERROR_FILE_TOO_LARGE, 223);
}

TEST_F(WineFileMapping, AViewThatDoesNotFitStillReportsTheSize)
{
    // 2 GiB: the mapping object is made, but no 2 GiB view fits into a 32-bit process.
    SparseFile file("sparse-2g", 0x80000000ull);
    if (!file.Made())
        GTEST_SKIP() << "the temporary folder takes no sparse file of 2 GiB";
    DWORD mapped = kUntouched;
    const ProcessHoldings before = CountHoldings();
    SetLastError(0);
    EXPECT_EQ(MapFileReadOnly(file.Path(), &mapped), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(mapped, 0x80000000u) << "the size is written once the mapping object exists";
    ExpectHoldingsAsAt(before);
}
