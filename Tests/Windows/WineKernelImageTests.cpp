// The kernel image code of the Windows build on images of the ELF builder, read in place from
// mapped files: the parser's result codes in the order of its checks, the verifying line, the
// symbol bounds and their lines, the ten boot symbols and the bootstrap information.
#include "WineSupport.h"

#include <ElfBuilder.h>

#include <cstring>

using namespace QvWine;
using QvTest::ElfBuilder;
using QvTest::ElfLayout;
using QvTest::Get16;
using QvTest::Put16;
using QvTest::Put32;

namespace
{

// An image mapped from a file, as VmCreate reads it.
class MappedImage
{
public:
    explicit MappedImage(const std::vector<uint8_t> &bytes) : file_("kernel-image", bytes)
    {
        view_ = MapFileReadOnly(file_.Path(), &size_);
    }
    ~MappedImage()
    {
        if (view_ != nullptr)
            UnmapViewOfFile(view_);
    }
    const uint8_t *View() const
    {
        return static_cast<const uint8_t *>(view_);
    }
    DWORD Size() const
    {
        return size_;
    }

private:
    TempFile file_;
    const void *view_ = nullptr;
    DWORD size_ = 0;
};

std::string VerifyingLine(const void *view, DWORD size)
{
    return Printf("Verifying ELF kernel image (buf: 0x%08lX, len: %d)",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(view)), static_cast<int>(size));
}

class WineKernelImage : public CaptureTest
{
};

} // namespace

TEST_F(WineKernelImage, ParserCodesInTheOrderOfItsChecks)
{
    ElfLayout layout;
    const std::vector<uint8_t> bootable = QvTest::BootableKernel().Build(&layout);
    const uint32_t tableEnd = layout.shoff + 40u * Get16(bootable, 48);
    ASSERT_EQ(tableEnd, bootable.size()) << "the builder puts the section table last";

    // A bare header: no sections, e_shoff 0.
    std::vector<uint8_t> header(bootable.begin(), bootable.begin() + 52);
    Put32(header, 32, 0);
    Put16(header, 48, 0);

    struct Case
    {
        const char *what;
        std::vector<uint8_t> bytes;
        DWORD code;
    };
    std::vector<Case> cases;
    cases.push_back({"bootable kernel", bootable, 0});
    cases.push_back({"a bare header of 52 bytes", header, 0});
    cases.push_back(
        {"51 bytes", std::vector<uint8_t>(header.begin(), header.end() - 1), ERROR_INSUFFICIENT_BUFFER});
    auto with = [&](const char *what, DWORD code, void (*change)(std::vector<uint8_t> &)) {
        std::vector<uint8_t> bytes = bootable;
        change(bytes);
        cases.push_back({what, bytes, code});
    };
    with("e_ehsize 64", ERROR_INVALID_DATA, [](std::vector<uint8_t> &b) { Put16(b, 40, 64); });
    with("bad magic", ERROR_INVALID_DATA, [](std::vector<uint8_t> &b) { b[1] = 'e'; });
    with("bad magic and machine", ERROR_INVALID_DATA, [](std::vector<uint8_t> &b) {
        b[0] = 0;
        Put16(b, 18, 62);
    });
    with("machine x86-64", ERROR_BAD_FORMAT, [](std::vector<uint8_t> &b) { Put16(b, 18, 62); });
    with("class 64-bit", ERROR_BAD_FORMAT, [](std::vector<uint8_t> &b) { b[4] = 2; });
    with("section table one byte past the end", ERROR_INVALID_DATA,
         [](std::vector<uint8_t> &b) { Put32(b, 32, QvTest::Get32(b, 32) + 1); });
    with("e_shoff near 2^32", ERROR_INVALID_DATA, [](std::vector<uint8_t> &b) { Put32(b, 32, 0xFFFFFFF0u); });

    for (const Case &c : cases)
    {
        MappedImage image(c.bytes);
        ASSERT_NE(image.View(), nullptr) << c.what << " " << GetLastError();
        CaptureLog();
        ElfImage parsed = {};
        EXPECT_EQ(ElfParseImage(&parsed, image.View(), image.Size()), c.code) << c.what;
        EXPECT_EQ(LogLines(), Lines{VerifyingLine(image.View(), image.Size())}) << c.what;
        if (c.code == 0)
        {
            EXPECT_EQ(parsed.Base, image.View());
            EXPECT_EQ(parsed.Length, image.Size());
            EXPECT_EQ(parsed.SectionTable, image.View() + QvTest::Get32(c.bytes, 32));
            EXPECT_EQ(parsed.SectionCount, Get16(c.bytes, 48));
        }
    }
}

TEST_F(WineKernelImage, FindsTheLastSymbolAndStringTables)
{
    ElfLayout layout;
    std::vector<uint8_t> bytes = QvTest::BootableKernel().Build(&layout);
    MappedImage image(bytes);
    ASSERT_NE(image.View(), nullptr);
    ElfImage parsed = {};
    ASSERT_EQ(ElfParseImage(&parsed, image.View(), image.Size()), 0u);
    EXPECT_EQ(parsed.SymbolTable, image.View() + layout.symtabOffset);
    EXPECT_EQ(parsed.StringTable, image.View() + layout.strtabOffset);
    EXPECT_EQ(parsed.SymbolCount, 12u) << "the null record, kernel_local and the ten boot symbols";

    // Without a ".symtab" the image parses and no symbol is found.
    ElfBuilder hidden = QvTest::BootableKernel();
    hidden.symtabName = ".symtab.hidden";
    MappedImage without(hidden.Build());
    ASSERT_NE(without.View(), nullptr);
    ElfImage none = {};
    ASSERT_EQ(ElfParseImage(&none, without.View(), without.Size()), 0u);
    EXPECT_EQ(none.SymbolTable, nullptr);
    EXPECT_EQ(none.SymbolCount, 0u);
    EXPECT_EQ(ElfLookupSymbol(&none, "_stext"), nullptr);
}

TEST_F(WineKernelImage, SymbolDataIsBoundToItsSection)
{
    // One data section at 0x1000 of 0x100 bytes; symbols at and around its bounds.
    ElfBuilder builder;
    std::vector<uint8_t> data(0x100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    const uint16_t section =
        builder.AddSection({".data", QvTest::kShtProgbits, QvTest::kShfAlloc, 0x1000, data});
    struct Case
    {
        const char *name;
        uint32_t value;
        uint16_t shndx;
        int offset; // into the section's bytes, or -1
        const char *line;
    } cases[] = {
        {"at_start", 0x1000, section, 0, nullptr},
        {"at_last", 0x10FF, section, 0xFF, nullptr},
        {"past_end", 0x1100, section, -1, "ElfGetSymbolData() section offset too large"},
        {"below", 0x0FFF, section, -1, "ElfGetSymbolData() negative section offset"},
        {"far_above", 0x80001000u, section, -1, "ElfGetSymbolData() negative section offset"},
        {"far_below_wraps", 0x1000u - 0x80000001u, section, -1,
         "ElfGetSymbolData() section offset too large"},
        {"index_is_count", 0x1000, 5, -1, "ElfGetSymbolData() bad section index"},
        {"index_abs", 0x1000, QvTest::kShnAbs, -1, "ElfGetSymbolData() bad section index"},
    };
    for (const Case &c : cases)
        builder.AddSymbol({c.name, c.value, 4, c.shndx});
    ElfLayout layout;
    std::vector<uint8_t> bytes = builder.Build(&layout);
    MappedImage image(bytes);
    ASSERT_NE(image.View(), nullptr);
    ElfImage parsed = {};
    ASSERT_EQ(ElfParseImage(&parsed, image.View(), image.Size()), 0u);
    ASSERT_EQ(parsed.SectionCount, 5u) << "null, .data, .symtab, .strtab, .shstrtab";

    for (const Case &c : cases)
    {
        const uint8_t *symbol = ElfLookupSymbol(&parsed, c.name);
        ASSERT_NE(symbol, nullptr) << c.name;
        CaptureLog();
        const uint8_t *at = ElfGetSymbolData(&parsed, symbol);
        if (c.offset >= 0)
        {
            EXPECT_EQ(at, image.View() + layout.sectionOffsets[section] + c.offset) << c.name;
            EXPECT_TRUE(LogLines().empty()) << c.name;
        }
        else
        {
            EXPECT_EQ(at, nullptr) << c.name;
            EXPECT_EQ(LogLines(), Lines{c.line}) << c.name;
        }
    }
    EXPECT_EQ(ElfLookupSymbol(&parsed, "at_star"), nullptr) << "no prefix match";
    EXPECT_EQ(ElfLookupSymbol(&parsed, "AT_START"), nullptr) << "case-sensitive";
}

TEST_F(WineKernelImage, BootSymbolsAndBootstrapInfo)
{
    MappedImage image(QvTest::BootableKernel().Build());
    ASSERT_NE(image.View(), nullptr);
    ElfImage parsed = {};
    ASSERT_EQ(ElfParseImage(&parsed, image.View(), image.Size()), 0u);
    CaptureLog();
    VmBootSymbols symbols;
    std::memset(&symbols, 0xA5, sizeof(symbols));
    ASSERT_EQ(LookupRequiredSymbols(&parsed, &symbols), 0u);
    uint32_t values[10];
    std::memcpy(values, &symbols, sizeof(values));
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(values[i], QvTest::kBootValues[i]) << QvTest::kBootSymbols[i];
    VmBootstrapInfo info;
    std::memset(&info, 0xA5, sizeof(info));
    ASSERT_EQ(LoadBootstrapInfo(&parsed, &info), 0u);
    EXPECT_EQ(std::memcmp(&info, QvTest::kBootstrapBytes, 8), 0);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(WineKernelImage, BootSymbolFailures)
{
    struct Case
    {
        const char *what;
        const char *drop;        // a boot symbol left out, or null
        uint32_t bootstrapSize;  // st_size of qv_InitialHardwareState
        uint32_t bootstrapValue; // its st_value
        DWORD lookup, load;
        Lines lines;
        int filled; // fields LookupRequiredSymbols writes
    } cases[] = {
        {"no gdt_page",
         "gdt_page",
         8,
         QvTest::kBootValues[7],
         ERROR_NOT_FOUND,
         0,
         {"Cannot lookup symbol gdt_page"},
         6},
        {"no _stext",
         "_stext",
         8,
         QvTest::kBootValues[7],
         ERROR_NOT_FOUND,
         0,
         {"Cannot lookup symbol _stext"},
         0},
        {"bootstrap of 4 bytes", nullptr, 4, QvTest::kBootValues[7], 0, ERROR_INVALID_DATA, {}, 10},
        {"bootstrap of 16 bytes", nullptr, 16, QvTest::kBootValues[7], 0, ERROR_INVALID_DATA, {}, 10},
        {"bootstrap outside .data",
         nullptr,
         8,
         0xC1003000u,
         0,
         ERROR_INVALID_DATA,
         {"ElfGetSymbolData() section offset too large"},
         10},
    };
    for (const Case &c : cases)
    {
        const ElfBuilder kernel = QvTest::BootableKernel();
        ElfBuilder builder;
        for (const QvTest::ElfSection &section : kernel.Sections())
            builder.AddSection(section);
        for (const QvTest::ElfSymbol &symbol : kernel.Symbols())
        {
            if (c.drop != nullptr && symbol.name == c.drop)
                continue;
            QvTest::ElfSymbol copy = symbol;
            if (copy.name == "qv_InitialHardwareState")
            {
                copy.size = c.bootstrapSize;
                copy.value = c.bootstrapValue;
            }
            builder.AddSymbol(copy);
        }
        MappedImage image(builder.Build());
        ASSERT_NE(image.View(), nullptr) << c.what;
        ElfImage parsed = {};
        ASSERT_EQ(ElfParseImage(&parsed, image.View(), image.Size()), 0u) << c.what;

        CaptureLog();
        VmBootSymbols symbols;
        std::memset(&symbols, 0xA5, sizeof(symbols));
        EXPECT_EQ(LookupRequiredSymbols(&parsed, &symbols), c.lookup) << c.what;
        uint32_t values[10];
        std::memcpy(values, &symbols, sizeof(values));
        for (int i = 0; i < 10; i++)
        {
            uint32_t expected =
                i < c.filled ? (i == 7 ? c.bootstrapValue : QvTest::kBootValues[i]) : 0xA5A5A5A5u;
            EXPECT_EQ(values[i], expected) << c.what << ": field " << i;
        }
        if (c.lookup == 0)
        {
            VmBootstrapInfo info;
            std::memset(&info, 0xA5, sizeof(info));
            EXPECT_EQ(LoadBootstrapInfo(&parsed, &info), c.load) << c.what;
        }
        EXPECT_EQ(LogLines(), c.lines) << c.what;
    }
}
