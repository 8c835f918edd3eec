// The leak checks of the Windows suites see what they claim to see: one more handle, one more
// mapped view, one more block of the process heap, each counted by what Win32 reports, and each
// gone again when released.
#include "WineSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace QvWine;

namespace
{

TEST(WineHoldings, EachKindOfObjectIsCountedWhileItLives)
{
    TempFile file("holdings", std::vector<uint8_t>(3 * 4096 + 5, 0x11));
    const ProcessHoldings before = CountHoldings();
    ASSERT_TRUE(before.Counted);
    ASSERT_GT(before.Handles, 0u);

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(HoldingsDifferences(before, CountHoldings()),
              Lines{Printf("handles %lu -> %lu", before.Handles, before.Handles + 1)});

    // A view of a file that spans pages, with the file and mapping handles closed again: the
    // view alone keeps the mapping.
    HANDLE handle = CreateFileA(file.Path(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingA(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    CloseHandle(mapping);
    CloseHandle(handle);
    ProcessHoldings now = CountHoldings();
    EXPECT_EQ(now.Handles, before.Handles + 1);
    EXPECT_EQ(now.MappedViews, before.MappedViews + 1);
    EXPECT_EQ(now.HeapBlocks, before.HeapBlocks);

    void *block = HeapAlloc(GetProcessHeap(), 0, 100);
    ASSERT_NE(block, nullptr);
    now = CountHoldings();
    ASSERT_TRUE(now.Counted);
    EXPECT_EQ(now.HeapBlocks, before.HeapBlocks + 1);
    EXPECT_GE(now.HeapBytes, before.HeapBytes + 100);
    Lines differences = HoldingsDifferences(before, now);
    ASSERT_EQ(differences.size(), 4u);
    EXPECT_EQ(differences[1], Printf("mapped views %u -> %u", unsigned(before.MappedViews),
                                     unsigned(before.MappedViews + 1)));
    EXPECT_EQ(differences[3].rfind("heap bytes ", 0), 0u) << differences[3];

    HeapFree(GetProcessHeap(), 0, block);
    UnmapViewOfFile(view);
    CloseHandle(event);
    EXPECT_EQ(HoldingsDifferences(before, CountHoldings()), Lines{});
}

} // namespace
