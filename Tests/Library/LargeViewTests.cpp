// Views larger than 2 GiB. A kernel image whose tables and section data lie past the first 2 GiB
// of its file, mapped whole, gives the same sections, names, symbols and bootstrap bytes as the
// same image packed together: with 32-bit pointers every one of those positions is an offset of
// 2^31 or more from the view's base, and the sanitizers watch how the parser forms the addresses.
// And the layer refuses, with 8 as Windows does, a view for which the process has no room.
#include "ElfBuilder.h"
#include "LogCapture.h"

#include <KernelImage.h>
#include <Platform.h>
#include <QvHypervisor.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace QvTest;

namespace
{

// Everything after the header moves this far into the file: the smallest shift that puts every
// table and section past the first 2 GiB.
constexpr uint32_t kShift = 0x80000000u;

// BootableKernel() as a sparse file: the header at offset 0, the rest of the image kShift bytes
// further on than where it was, with e_shoff and every section's sh_offset moved to match.
std::string WriteShiftedImage(const std::vector<uint8_t> &image, const ElfLayout &layout)
{
    std::vector<uint8_t> header(image.begin(), image.begin() + ELF_HEADER_SIZE);
    std::vector<uint8_t> rest(image.begin() + ELF_HEADER_SIZE, image.end());
    Put32(header, ELF_E_SHOFF, layout.shoff + kShift);
    for (size_t i = 1; i < layout.sectionOffsets.size(); i++)
    {
        size_t at = layout.shoff - ELF_HEADER_SIZE + i * ELF_SECTION_HEADER_SIZE + ELF_SH_OFFSET;
        Put32(rest, at, Get32(rest, at) + kShift);
    }
    std::string path = WriteTempFile("large-view-kernel", header);
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return "";
    off_t at = static_cast<off_t>(kShift) + ELF_HEADER_SIZE;
    bool written = pwrite(fd, rest.data(), rest.size(), at) == static_cast<ssize_t>(rest.size());
    close(fd);
    return written ? path : "";
}

class LargeView : public LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        CaptureLog();
    }
};

} // namespace

TEST_F(LargeView, ImagePastTwoGiBParsesAsThePackedOne)
{
    ElfLayout layout;
    const std::vector<uint8_t> packed = BootableKernel().Build(&layout);
    std::string path = WriteShiftedImage(packed, layout);
    ASSERT_FALSE(path.empty()) << "cannot write the sparse image";

    DWORD size = 0;
    const void *view = MapFileReadOnly(path.c_str(), &size);
    ASSERT_NE(view, nullptr) << "no room for a view of " << kShift + packed.size()
                             << " bytes: " << GetLastError();
    ASSERT_EQ(size, kShift + packed.size());
    // Positions in the view, as integers: an address of the view's base plus 2 GiB or more is no
    // expression to form with 32-bit pointers.
    auto at = [view](const void *address) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address) -
                                     reinterpret_cast<uintptr_t>(view));
    };

    ElfImage near = {}, far = {};
    ASSERT_EQ(ElfParseImage(&near, packed.data(), static_cast<DWORD>(packed.size())), 0u);
    ClearLog();
    ASSERT_EQ(ElfParseImage(&far, view, size), 0u);
    EXPECT_EQ(LogLines().size(), 1u) << "the verifying line alone";
    EXPECT_EQ(at(far.SectionTable), layout.shoff + uint64_t{kShift});
    ASSERT_EQ(far.SectionCount, near.SectionCount);
    EXPECT_EQ(far.SymbolCount, near.SymbolCount);
    EXPECT_EQ(far.StringTableSize, near.StringTableSize);
    EXPECT_EQ(far.SectionNamesSize, near.SectionNamesSize);
    EXPECT_EQ(at(far.StringTable), layout.strtabOffset + uint64_t{kShift});
    EXPECT_EQ(at(far.SectionNames), layout.shstrtabOffset + uint64_t{kShift});

    for (uint32_t i = 0; i < near.SectionCount; i++)
    {
        const uint8_t *nearHeader = near.SectionTable + i * near.SectionEntrySize;
        const uint8_t *farHeader = far.SectionTable + i * far.SectionEntrySize;
        EXPECT_STREQ(ElfGetSectionName(&far, ElfSectionField(farHeader, ELF_SH_NAME)),
                     ElfGetSectionName(&near, ElfSectionField(nearHeader, ELF_SH_NAME)))
            << i;
        const uint8_t *nearData = ElfGetSectionData(&near, nearHeader);
        const uint8_t *farData = ElfGetSectionData(&far, farHeader);
        ASSERT_EQ(farData == nullptr, nearData == nullptr) << i;
        if (nearData == nullptr || i == 0)
            continue;
        EXPECT_EQ(at(farData), layout.sectionOffsets[i] + uint64_t{kShift}) << i;
        if (ElfSectionField(nearHeader, ELF_SH_TYPE) != kShtNobits)
            EXPECT_EQ(std::memcmp(farData, nearData, ElfSectionField(nearHeader, ELF_SH_SIZE)), 0) << i;
    }

    VmBootSymbols nearSymbols = {}, farSymbols = {};
    ASSERT_EQ(LookupRequiredSymbols(&near, &nearSymbols), 0u);
    ASSERT_EQ(LookupRequiredSymbols(&far, &farSymbols), 0u);
    EXPECT_EQ(std::memcmp(&farSymbols, &nearSymbols, sizeof(VmBootSymbols)), 0);
    EXPECT_EQ(farSymbols.GdtPage, kBootValues[6]);
    VmBootstrapInfo info = {};
    ASSERT_EQ(LoadBootstrapInfo(&far, &info), 0u);
    EXPECT_EQ(std::memcmp(info.Bytes, kBootstrapBytes, sizeof(info.Bytes)), 0);

    EXPECT_TRUE(UnmapViewOfFile(view));
    ExpectNothingLive();
    unlink(path.c_str());
}

TEST_F(LargeView, ViewWithoutRoomInTheProcessFailsWith8)
{
    // A mapping object of 4 GiB + 64 KiB over a sparse file, and views of it that a 32-bit process
    // cannot hold; a 64-bit one maps them.
    std::string path = WriteTempFile("large-view-mapping", {});
    const uint64_t fileSize = 0x100010000ull;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(fileSize)), 0);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 1, 0x10000, nullptr);
    ASSERT_NE(mapping, nullptr) << GetLastError();
    struct Case
    {
        const char *What;
        uint64_t Bytes; // 0: to the end of the mapping
    } cases[] = {
        {"the whole mapping", 0},
        {"3.5 GiB", 0xE0000000ull},
        {"4 GiB - 1", 0xFFFFFFFFull},
    };
    for (const Case &c : cases)
    {
        SetLastError(0);
        const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(c.Bytes));
        if (sizeof(void *) == 4)
        {
            EXPECT_EQ(view, nullptr) << c.What;
            EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY) << c.What;
            EXPECT_EQ(Live().Views, 0u) << c.What;
        }
        else
        {
            ASSERT_NE(view, nullptr) << c.What << ": " << GetLastError();
            EXPECT_EQ(static_cast<const uint8_t *>(view)[0], 0) << c.What;
            EXPECT_TRUE(UnmapViewOfFile(view));
        }
    }
    CloseHandle(mapping);
    CloseHandle(file);
    ExpectNothingLive();
    unlink(path.c_str());
}
