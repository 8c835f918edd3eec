// The kernel image: the ELF32 i386 parser with every failure row, section names and data, symbol
// lookup and the data a symbol designates, the ten boot symbols and the bootstrap bytes, hostile
// images that try to lead a read out of the image, and a kernel linked by the real toolchain.
// Runs on both platforms (DeviceTest.h); what needs our Win32 layer is compiled for it only.
//
// Every image is handed to the library in a heap block of exactly its length, so that under the
// sanitizers a read one byte past the image fails the test; the tables that VmCreate's own path
// must pass run a second time on a read-only view of a file, as VmCreate maps the kernel.
#include "DeviceTest.h"
#include "ElfBuilder.h"
#include "SectionNamesImage.h"

#include <KernelImage.h>
#include <Platform.h>
#include <QvHypervisor.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace QvTest;

namespace
{

// ---- Helpers ------------------------------------------------------------------------------------

// Where an image lies while the library reads it.
enum class Hold
{
    // An exact block makes a read past the last byte visible to a sanitizer, which a view cannot
    // do, because a view is rounded up to whole pages and the bytes after the file's end can still
    // be read. The mapped form adds that the memory is read-only, so a library that wrote to the
    // image would fault.
    Exact,  // a heap block of exactly its size
    Mapped, // a read-only view of a file of its bytes, mapped as VmCreate maps the kernel
};
// This is the default of RunCases. Tables whose rows need the mapped form as well pass kBothHolds,
// at the cost of one temporary file for each row.
const std::vector<Hold> kExactOnly = {Hold::Exact};
const std::vector<Hold> kBothHolds = {Hold::Exact, Hold::Mapped};

// The first `size` bytes of an image, held as asked. A mapped image's file gets a name of its
// own: a file whose view is still mapped cannot be rewritten on Windows.
class Image
{
public:
    // A size larger than the vector is clipped to it, so SIZE_MAX means the whole image. The bytes
    // are copied in both forms, so the caller may pass a temporary or go on changing its vector
    // without affecting the image under test.
    explicit Image(const std::vector<uint8_t> &bytes, size_t size = SIZE_MAX, Hold hold = Hold::Exact)
        : size_(std::min(size, bytes.size()))
    {
        if (hold == Hold::Exact)
        {
            // A length of zero still gives a non-null pointer here, because new[] of zero elements
            // returns one. Zero-length cases therefore test the length check and not the handling
            // of a null buffer, and a null Data() can stand for a failed mapping.
            block_.reset(new uint8_t[size_]);
            std::memcpy(block_.get(), bytes.data(), size_);
            data_ = block_.get();
            return;
        }
        // The counter lives as long as the process and is shared by every mapped image, so two
        // images that are alive at the same time get different files.
        static unsigned sequence = 0;
        path_ = WriteTempFile("kernel-image-" + std::to_string(++sequence),
                              std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(size_)));
        DWORD mapped = 0;
        data_ = static_cast<const uint8_t *>(MapFileReadOnly(path_.c_str(), &mapped));
        // A constructor cannot use the ASSERT macros, which return from the function they stand
        // in, so a failed mapping is recorded and construction goes on with data_ null. Code that
        // asks for the mapped form has to look at Data() before it parses, as RunCases and the
        // tests that loop over kBothHolds themselves do, except where a failure of Parse ends the
        // test.
        EXPECT_NE(data_, nullptr) << path_ << ": " << GetLastError();
        EXPECT_EQ(mapped, size_);
    }
    ~Image()
    {
        // path_ is set in the mapped form alone and so tells the two forms apart; the heap block
        // is released by its unique_ptr. The view has to go before the file, because Windows does
        // not delete a file that still has a mapped view.
        if (!path_.empty())
        {
            if (data_ != nullptr)
                UnmapViewOfFile(data_);
            std::remove(path_.c_str());
        }
    }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    const uint8_t *Data() const
    {
        return data_;
    }
    DWORD Size() const
    {
        // Sizes here are far below 2^32, so the cast loses nothing. The library takes its length
        // as a DWORD, and the expected log line is made from this same value.
        return static_cast<DWORD>(size_);
    }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> block_;
    std::string path_;
    const uint8_t *data_ = nullptr;
};

DWORD Parse(const Image &image, ElfImage *record)
{
    // Clearing first gives each parse the same starting point, padding bytes included, which the
    // memcmp of whole records relies on. Tests about what an old record leaves behind must call
    // ElfParseImage directly, since going through this helper would hide the leftovers.
    std::memset(record, 0, sizeof(*record));
    return ElfParseImage(record, image.Data(), image.Size());
}

// Builds the line that the parser logs at the start of a parse. The address is padded with zeros
// to PointerDigits and has upper-case digits, while the "0x" is literal text and stays lower case.
// The length is printed as a signed decimal, so 0xFFFFFFFF would appear as -1.
std::string VerifyingLine(const void *buffer, DWORD length)
{
    std::ostringstream out;
    out << "Verifying ELF kernel image (buf: 0x" << std::uppercase << std::hex
        << std::setw(static_cast<int>(PointerDigits)) << std::setfill('0')
        << reinterpret_cast<uintptr_t>(buffer) << ", len: " << std::dec << static_cast<int32_t>(length)
        << ")";
    return out.str();
}

// The whole expected log of one parse: the verifying line first, then the lines given in `after`.
// Comparing against the complete list also catches an extra line, so a test that passes no `after`
// states that nothing else was logged. The address is part of the line, so it must be built from
// the very image that was parsed.
std::vector<std::string> Lines(const Image &image, std::vector<std::string> after = {})
{
    after.insert(after.begin(), VerifyingLine(image.Data(), image.Size()));
    return after;
}

const std::string kTooLarge = "ElfGetSymbolData() section offset too large";
const std::string kNegative = "ElfGetSymbolData() negative section offset";
const std::string kBadIndex = "ElfGetSymbolData() bad section index";

// Offset of a field of section header i.
size_t Sh(const ElfLayout &layout, uint32_t index, uint32_t field)
{
    // Assumes headers of 40 bytes, so it does not fit an image built with another shentsize. For
    // section 5 the header starts 200 bytes into the table, and `field` is one of the ELF_SH_
    // offsets within it.
    return layout.shoff + 40u * index + field;
}

// Offset of a field of symbol record i.
size_t Sym(const ElfLayout &layout, uint32_t index, uint32_t field)
{
    // An ELF32 symbol record takes 16 bytes, so record 9 starts 144 bytes into the table. The
    // layout describes the image as built: after MoveToEnd on the symbol table this offset still
    // points at the old copy, which the parser no longer reads.
    return layout.symtabOffset + 16u * index + field;
}

// BootableKernel's records: 0 the null symbol, 1 "kernel_local", then the ten boot symbols.
constexpr uint32_t BootRecord(uint32_t k)
{
    // BootRecord(7) is 9, the record of qv_InitialHardwareState, and BootRecord(9) is 11, the last
    // of the twelve. The mapping holds for BootableKernel as built; symbols that KernelWith puts
    // in front move the boot records up by as many places.
    return 2 + k;
}
constexpr uint32_t kSectionCount = 8; // null, .text, .data, .bss, .comment, .symtab, .strtab, .shstrtab
// .data ends at 0xC1002000, exactly where .bss begins, so an address one past .data is also the
// first address of .bss. Tests use this to show that the section index in the symbol decides, and
// not the section whose range holds the address.
constexpr uint32_t kDataAddr = 0xC1001000, kDataSize = 0x1000, kBssAddr = 0xC1002000, kBssSize = 0x4000;
// The eight bootstrap bytes lie at 0xC00 to 0xC07 of a section of 0x1000 bytes, well inside it. A
// truncated image can therefore lose the tail of .data and still hold them.
constexpr uint32_t kStateInData = 0xC00; // kBootValues[7] - kDataAddr

// BootableKernel with symbols put before and after its own, and some of its own left out.
ElfBuilder KernelWith(const std::vector<ElfSymbol> &before, const std::vector<ElfSymbol> &after,
                      const std::vector<std::string> &without = {})
{
    // The sections are added in their old order, so the section indexes held by the kernel's
    // symbols stay right. Just sections and symbols are taken over; other settings of the new
    // builder keep their defaults. `without` filters the kernel's own symbols and leaves `before`
    // and `after` alone, so a boot symbol can be removed and replaced by a variant in one call.
    ElfBuilder kernel = BootableKernel();
    ElfBuilder b;
    for (const ElfSection &s : kernel.Sections())
        b.AddSection(s);
    for (const ElfSymbol &s : before)
        b.AddSymbol(s);
    for (const ElfSymbol &s : kernel.Symbols())
        if (std::find(without.begin(), without.end(), s.name) == without.end())
            b.AddSymbol(s);
    for (const ElfSymbol &s : after)
        b.AddSymbol(s);
    return b;
}

// Copies section `index` to the end of the image and points its header there, so that a read
// past its end is a read past the image.
void MoveToEnd(std::vector<uint8_t> &bytes, const ElfLayout &layout, uint32_t index)
{
    // Offset and size are read before the header is changed, and the bytes go through a separate
    // vector, because inserting a vector's own range into itself is not allowed once it may
    // reallocate. The old bytes stay where they were, unused, and the size field is unchanged.
    // Moving needs no padding, so the section may land on an unaligned offset.
    uint32_t offset = Get32(bytes, Sh(layout, index, ELF_SH_OFFSET));
    uint32_t size = Get32(bytes, Sh(layout, index, ELF_SH_SIZE));
    std::vector<uint8_t> copy(bytes.begin() + offset, bytes.begin() + offset + size);
    Put32(bytes, Sh(layout, index, ELF_SH_OFFSET), static_cast<uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), copy.begin(), copy.end());
}

// Lays the image out again: the header, the section table right behind it, then the bytes of the
// sections in `order` (the others after them, in table order). NOBITS sections get the offset at
// which they fall and no bytes. `offsets` receives each section's new sh_offset.
std::vector<uint8_t> Relayout(const std::vector<uint8_t> &bytes, const std::vector<uint32_t> &order,
                              std::vector<uint32_t> *offsets)
{
    // Works for tables of 40-byte headers, whose entries are copied unchanged before the offsets
    // are rewritten. Section 0 is left out of the list, so its header keeps its values and its
    // entry in `offsets` stays 0. Sections missing from `order` are appended, so that none loses
    // its bytes.
    uint32_t shoff = Get32(bytes, ELF_E_SHOFF);
    uint16_t count = Get16(bytes, ELF_E_SHNUM);
    std::vector<uint32_t> all = order;
    for (uint32_t i = 1; i < count; i++)
        if (std::find(all.begin(), all.end(), i) == all.end())
            all.push_back(i);
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + 52);
    out.insert(out.end(), bytes.begin() + shoff, bytes.begin() + shoff + 40u * count);
    Put32(out, ELF_E_SHOFF, 52);
    offsets->assign(count, 0);
    for (uint32_t i : all)
    {
        size_t header = 52 + 40u * i;
        // The copied header still holds the old offset at this point. It must be read before it is
        // overwritten below, since it tells where in `bytes` the section's contents are.
        uint32_t offset = Get32(out, header + ELF_SH_OFFSET);
        uint32_t size = Get32(out, header + ELF_SH_SIZE);
        bool nobits = Get32(out, header + ELF_SH_TYPE) == kShtNobits;
        // Only sections with bytes are padded to a multiple of four. A NOBITS section placed last
        // gets the file's length as its offset and adds nothing, so the section before it still
        // ends exactly at the end of the image, which the truncation tests count on.
        while (!nobits && out.size() % 4 != 0)
            out.push_back(0);
        (*offsets)[i] = static_cast<uint32_t>(out.size());
        Put32(out, header + ELF_SH_OFFSET, (*offsets)[i]);
        if (!nobits)
            out.insert(out.end(), bytes.begin() + offset, bytes.begin() + offset + size);
    }
    return out;
}

// The 52 bytes of a valid header with no sections.
std::vector<uint8_t> BareHeader(uint32_t shoff, uint16_t shentsize, uint16_t shstrndx = 0)
{
    // e_shnum stays zero, so the table has an extent of zero bytes whatever e_shentsize says, and
    // the parser's answer depends on e_shoff alone. The two numbers written below are e_type 2, an
    // executable, and e_machine 3, i386.
    std::vector<uint8_t> bytes(52, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(bytes.data(), ident, sizeof(ident));
    Put16(bytes, 16, 2);
    Put16(bytes, ELF_E_MACHINE, 3);
    Put32(bytes, ELF_E_SHOFF, shoff);
    Put16(bytes, ELF_E_EHSIZE, 52);
    Put16(bytes, ELF_E_SHENTSIZE, shentsize);
    Put16(bytes, ELF_E_SHSTRNDX, shstrndx);
    return bytes;
}

std::vector<uint32_t> Fields(const VmBootSymbols &symbols)
{
    // The struct is read as ten consecutive 32-bit values in the order of kBootSymbols, so index k
    // here belongs to kBootSymbols[k]. The copy takes its length from the struct, so the vector
    // has to grow along with it if a field is ever added.
    std::vector<uint32_t> fields(10);
    std::memcpy(fields.data(), &symbols, sizeof(symbols));
    return fields;
}

std::vector<uint8_t> BytesOf(const VmBootstrapInfo &info)
{
    return std::vector<uint8_t>(info.Bytes, info.Bytes + 8);
}

VmBootSymbols FilledSymbols()
{
    VmBootSymbols symbols;
    // The fill marks what the library did not write: a field that still reads 0xEEEEEEEE was left
    // alone. Zero would not do as a mark, because it could be a value the library had stored.
    std::memset(&symbols, 0xEE, sizeof(symbols));
    return symbols;
}

VmBootstrapInfo FilledInfo()
{
    VmBootstrapInfo info;
    std::memset(&info, 0xEE, sizeof(info));
    return info;
}

const std::vector<uint32_t> kBootFields(kBootValues, kBootValues + 10);
const std::vector<uint8_t> kBootstrap(kBootstrapBytes, kBootstrapBytes + 8);
// What the bootstrap buffer holds after a refused load: the eight fill bytes of FilledInfo,
// untouched. A load that copied part of the bytes before failing would show up against it.
const std::vector<uint8_t> kSentinel(8, 0xEE);

class KernelImage : public PlatformTest
{
};

using Mutation = std::function<void(std::vector<uint8_t> &, const ElfLayout &)>;

// One row of a parser table. What appears in each failure message, Mutate changes a private copy
// of the good image, and Expected is the code that ElfParseImage must return for it.
struct ParseCase
{
    const char *What;
    Mutation Mutate;
    DWORD Expected;
};

const char *HoldName(Hold hold)
{
    return hold == Hold::Exact ? "in a block of its size" : "in a mapped view";
}

// Runs a table of cases once for each hold: each case starts with an empty log, is named with its
// hold in every failure, and has its image built by `build(case)`, held as asked and parsed into
// a fresh record; `check(case, image, record, parsed)` checks the rest.
template <typename Case, typename Build, typename Check>
void RunCases(const std::vector<Case> &cases, Build build, Check check,
              const std::vector<Hold> &holds = kExactOnly)
{
    // An ASSERT inside `check` leaves that call alone, so the remaining rows still run. The image
    // lives until `check` returns, which matters because the record holds pointers into it;
    // nothing may keep the record beyond that.
    for (Hold hold : holds)
        for (const Case &c : cases)
        {
            SCOPED_TRACE(std::string(c.What) + ", " + HoldName(hold));
            // The log is cleared before the parse so that its first line is the verifying line of
            // this very image. A check that wants to see later steps alone clears it again itself.
            ClearLog();
            Image image(build(c), SIZE_MAX, hold);
            if (image.Data() == nullptr)
                continue; // the mapping failed, and the image said so
            ElfImage record;
            DWORD parsed = Parse(image, &record);
            check(c, image, record, parsed);
        }
}

// The bootstrap load answers alike whether or not the boot symbols were looked up first in the
// same record: `check(record, symbols)` runs on a copy of `parsed` alone (symbols null), then after a
// lookup that must pass (symbols what it found).
template <typename Check>
void LoadAloneAndAfterTheLookup(const ElfImage &parsed, Check check)
{
    for (bool lookupFirst : {false, true})
    {
        SCOPED_TRACE(lookupFirst ? "after the lookup" : "alone");
        // Each round works on its own copy, because the lookup stores the record it found in
        // BootstrapSymbol. Without the copy, a field set in one round could reach another and the
        // two paths would no longer be separate. The copy is shallow, so its pointers still refer
        // to the image that `parsed` came from.
        ElfImage record = parsed;
        VmBootSymbols symbols = FilledSymbols();
        if (lookupFirst)
            ASSERT_EQ(LookupRequiredSymbols(&record, &symbols), 0u);
        check(record, lookupFirst ? &symbols : nullptr);
    }
}

// The build of a table of ParseCase-like rows: the bootable kernel as built, changed by the row.
template <typename Case>
std::function<std::vector<uint8_t>(const Case &)> Mutated(const std::vector<uint8_t> &good,
                                                          const ElfLayout &layout)
{
    // Both arguments are captured by reference, so they must outlive the returned function; the
    // callers keep them as locals of the test. Each call copies the good image first, so the
    // change of one row never reaches the next. The layout keeps describing the unchanged image.
    return [&good, &layout](const Case &c) {
        std::vector<uint8_t> bytes = good;
        c.Mutate(bytes, layout);
        return bytes;
    };
}

} // namespace

// ---- The parser -----------------------------------------------------------------------------------

TEST_F(KernelImage, BootableKernelParses)
{
    ElfLayout layout;
    std::vector<uint8_t> bytes = BootableKernel().Build(&layout);
    for (Hold hold : kBothHolds)
    {
        SCOPED_TRACE(HoldName(hold));
        ClearLog();
        Image image(bytes, SIZE_MAX, hold);
        ASSERT_NE(image.Data(), nullptr);
        ElfImage record;
        ASSERT_EQ(Parse(image, &record), 0u);
        // The record borrows the caller's buffer: its tables are pointers into the image and not
        // copies. The image therefore has to stay alive and mapped for as long as the record is
        // used.
        EXPECT_EQ(record.Base, image.Data());
        EXPECT_EQ(record.Length, image.Size());
        EXPECT_EQ(record.Header, image.Data());
        EXPECT_EQ(record.SectionTable, image.Data() + layout.shoff);
        EXPECT_EQ(record.SectionCount, kSectionCount);
        EXPECT_EQ(record.SymbolTable, image.Data() + layout.symtabOffset);
        EXPECT_EQ(record.SymbolCount, 12u) << "the null record, kernel_local and the ten boot symbols";
        EXPECT_EQ(record.StringTable, image.Data() + layout.strtabOffset);
        EXPECT_EQ(LogLines(), Lines(image));

        const char *names[] = {"", ".text", ".data", ".bss", ".comment", ".symtab", ".strtab", ".shstrtab"};
        for (uint32_t i = 0; i < kSectionCount; i++)
        {
            const uint8_t *header = record.SectionTable + 40 * i;
            EXPECT_STREQ(ElfGetSectionName(&record, ElfSectionField(header, ELF_SH_NAME)), names[i]);
            // .bss claims 0x4000 bytes from its offset, far more than the file holds behind it.
            const uint8_t *data = i == kBssIndex ? nullptr : image.Data() + layout.sectionOffsets[i];
            EXPECT_EQ(ElfGetSectionData(&record, header), data) << names[i];
        }
    }
}

// A buffer too short for a header is refused with a record that keeps nothing of what it held,
// another image's parse (its Base and BootstrapSymbol) or any bytes at all: only the refusal,
// which names the length.
TEST_F(KernelImage, ShortImagesAreRefusedWithTheRecordCleared)
{
    std::vector<uint8_t> bytes = BootableKernel().Build();
    ElfImage zero;
    std::memset(&zero, 0, sizeof(zero));
    for (bool heldKernel : {true, false})
        for (size_t length : {0, 1, 4, 51})
        {
            SCOPED_TRACE(std::string(heldKernel ? "after a kernel, " : "after any bytes, ") +
                         std::to_string(length) + " bytes");
            ElfImage record;
            // The fill gives the second round a record of arbitrary bytes, with pointers that lead
            // nowhere. In the first round it is replaced by a real parse, and that kernel's block
            // is freed at the end of the inner scope, so the old pointers are stale when the short
            // image arrives.
            std::memset(&record, 0xA5, sizeof(record));
            if (heldKernel)
            {
                Image first(bytes);
                VmBootSymbols symbols;
                ASSERT_EQ(Parse(first, &record), 0u);
                ASSERT_EQ(LookupRequiredSymbols(&record, &symbols), 0u);
                ASSERT_NE(record.BootstrapSymbol, nullptr);
            }
            ClearLog();
            Image image(bytes, length);
            // The library is called directly, because the Parse helper clears the record itself
            // and would hide a field that the library forgot to clear.
            EXPECT_EQ(ElfParseImage(&record, image.Data(), image.Size()), ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(record.Base, nullptr);
            EXPECT_EQ(record.BootstrapSymbol, nullptr);
            EXPECT_EQ(record.Refusal.Kind, ELF_REFUSED_SHORT);
            EXPECT_EQ(record.Refusal.Offset, length);
            // A byte comparison covers fields that no line above names, and the padding too. It
            // works because `expected` starts as a copy of a record cleared with memset, so the
            // library has to clear the whole record before it fills in the refusal.
            ElfImage expected = zero;
            expected.Refusal.Kind = ELF_REFUSED_SHORT;
            expected.Refusal.Offset = static_cast<uint32_t>(length);
            EXPECT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0) << "every other field zero";
            EXPECT_EQ(LogLines(), Lines(image));
        }
}

TEST_F(KernelImage, EveryHeaderCheckHasItsCode)
{
    // The table must satisfy e_shoff + e_shentsize * e_shnum <= length without wrapping. As built
    // it ends exactly at the image's end, so one more byte of offset, stride or count is too much:
    // a stride of 41 needs 328 bytes where 320 remain. In 32 bits, 0xFFFFFEC0 + 320 gives 0 and
    // 0xFFFFFEF4 + 320 gives 52, both of which would look like a table inside the image.
    const std::vector<ParseCase> cases = {
        {"e_ehsize 51", [](auto &b, auto &) { Put16(b, ELF_E_EHSIZE, 51); }, ERROR_INVALID_DATA},
        {"e_ehsize 53", [](auto &b, auto &) { Put16(b, ELF_E_EHSIZE, 53); }, ERROR_INVALID_DATA},
        {"e_ehsize 0", [](auto &b, auto &) { Put16(b, ELF_E_EHSIZE, 0); }, ERROR_INVALID_DATA},
        {"e_ehsize 64 (ELF64's)", [](auto &b, auto &) { Put16(b, ELF_E_EHSIZE, 64); }, ERROR_INVALID_DATA},
        {"e_ehsize 52 byte-swapped", [](auto &b, auto &) { Put16(b, ELF_E_EHSIZE, 0x3400); },
         ERROR_INVALID_DATA},
        {"magic byte 0", [](auto &b, auto &) { b[0] = 0x7E; }, ERROR_INVALID_DATA},
        {"magic byte 1", [](auto &b, auto &) { b[1] = 'e'; }, ERROR_INVALID_DATA},
        {"magic byte 2", [](auto &b, auto &) { b[2] = 'l'; }, ERROR_INVALID_DATA},
        {"magic byte 3", [](auto &b, auto &) { b[3] = 'f'; }, ERROR_INVALID_DATA},
        {"no magic at all", [](auto &b, auto &) { std::memset(b.data(), 0, 4); }, ERROR_INVALID_DATA},
        {"e_machine 62 (x86-64)", [](auto &b, auto &) { Put16(b, ELF_E_MACHINE, 62); }, ERROR_BAD_FORMAT},
        {"e_machine 0", [](auto &b, auto &) { Put16(b, ELF_E_MACHINE, 0); }, ERROR_BAD_FORMAT},
        {"e_machine 6 (i486)", [](auto &b, auto &) { Put16(b, ELF_E_MACHINE, 6); }, ERROR_BAD_FORMAT},
        {"e_machine 3 byte-swapped", [](auto &b, auto &) { Put16(b, ELF_E_MACHINE, 0x0300); },
         ERROR_BAD_FORMAT},
        {"class 2 (ELF64)", [](auto &b, auto &) { b[ELF_E_IDENT_CLASS] = 2; }, ERROR_BAD_FORMAT},
        {"class 0", [](auto &b, auto &) { b[ELF_E_IDENT_CLASS] = 0; }, ERROR_BAD_FORMAT},
        // The checks run in order and the first that fails decides.
        {"e_ehsize before the magic",
         [](auto &b, auto &) {
             Put16(b, ELF_E_EHSIZE, 0);
             b[0] = 0;
         },
         ERROR_INVALID_DATA},
        {"the magic before the machine",
         [](auto &b, auto &) {
             // The two faults have different codes, so the answer shows the order: a machine check
             // that ran first would return ERROR_BAD_FORMAT.
             b[1] = 0;
             Put16(b, ELF_E_MACHINE, 62);
         },
         ERROR_INVALID_DATA},
        {"the first magic byte before the machine",
         [](auto &b, auto &) {
             b[0] = 0;
             Put16(b, ELF_E_MACHINE, 62);
         },
         ERROR_INVALID_DATA},
        {"e_ehsize before the class",
         [](auto &b, auto &) {
             // The same idea with the class: e_ehsize answers ERROR_INVALID_DATA and the class
             // ERROR_BAD_FORMAT, so getting the former means the size was looked at first.
             Put16(b, ELF_E_EHSIZE, 0);
             b[ELF_E_IDENT_CLASS] = 2;
         },
         ERROR_INVALID_DATA},
        {"the machine and class before the table",
         [](auto &b, auto &) {
             // Here the order is turned round: a table outside the image would give
             // ERROR_INVALID_DATA, so ERROR_BAD_FORMAT shows that the class was refused before
             // e_shoff was used.
             b[ELF_E_IDENT_CLASS] = 2;
             Put32(b, ELF_E_SHOFF, 0xFFFFFFFFu);
         },
         ERROR_BAD_FORMAT},
        // The extent of the section table.
        {"table one byte later", [](auto &b, auto &l) { Put32(b, ELF_E_SHOFF, l.shoff + 1); },
         ERROR_INVALID_DATA},
        {"table at the end of the image",
         [](auto &b, auto &) { Put32(b, ELF_E_SHOFF, static_cast<uint32_t>(b.size())); }, ERROR_INVALID_DATA},
        {"one section more", [](auto &b, auto &) { Put16(b, ELF_E_SHNUM, kSectionCount + 1); },
         ERROR_INVALID_DATA},
        {"65535 sections", [](auto &b, auto &) { Put16(b, ELF_E_SHNUM, 0xFFFF); }, ERROR_INVALID_DATA},
        {"e_shentsize 41", [](auto &b, auto &) { Put16(b, ELF_E_SHENTSIZE, 41); }, ERROR_INVALID_DATA},
        {"e_shentsize 65535", [](auto &b, auto &) { Put16(b, ELF_E_SHENTSIZE, 0xFFFF); }, ERROR_INVALID_DATA},
        {"e_shoff 2^32-1", [](auto &b, auto &) { Put32(b, ELF_E_SHOFF, 0xFFFFFFFFu); }, ERROR_INVALID_DATA},
        {"e_shoff 2^32-16", [](auto &b, auto &) { Put32(b, ELF_E_SHOFF, 0xFFFFFFF0u); }, ERROR_INVALID_DATA},
        {"e_shoff whose sum wraps to 0",
         [](auto &b, auto &) { Put32(b, ELF_E_SHOFF, 0u - 40u * kSectionCount); }, ERROR_INVALID_DATA},
        {"e_shoff whose sum wraps to 52",
         [](auto &b, auto &) { Put32(b, ELF_E_SHOFF, 52u - 40u * kSectionCount); }, ERROR_INVALID_DATA},
    };
    ElfLayout layout;
    const std::vector<uint8_t> good = BootableKernel().Build(&layout);
    RunCases(
        cases, Mutated<ParseCase>(good, layout),
        [](const ParseCase &c, const Image &image, const ElfImage &record, DWORD parsed) {
            EXPECT_EQ(parsed, c.Expected);
            EXPECT_EQ(LogLines(), Lines(image));
            // The header is stored before the checks, the table only after them.
            EXPECT_EQ(record.Base, image.Data());
            // Base, Length and Header are filled in even for a refused image, whereas the table
            // pointers stay null. A caller must go by the returned code and not take a non-null
            // Base as a sign of success.
            EXPECT_EQ(record.Length, image.Size());
            EXPECT_EQ(record.Header, image.Data());
            EXPECT_EQ(record.SectionTable, nullptr);
            EXPECT_EQ(record.SymbolTable, nullptr);
        },
        kBothHolds);
}

TEST_F(KernelImage, FieldsNotConsultedMayHoldAnything)
{
    const std::vector<ParseCase> cases = {
        {"big-endian byte-order byte", [](auto &b, auto &) { b[5] = 2; }, 0},
        {"version byte 0", [](auto &b, auto &) { b[6] = 0; }, 0},
        {"OS ABI and padding", [](auto &b, auto &) { std::memset(b.data() + 7, 0xFF, 9); }, 0},
        {"e_type, e_version, e_entry, e_phoff, e_flags",
         [](auto &b, auto &) {
             // The ranges step around the fields that do count. Two bytes at 16 are e_type and
             // twelve at 20 cover e_version, e_entry and e_phoff; e_machine at 18, e_shoff at 32
             // and e_ehsize at 40 keep their values, as does everything behind e_flags at 36 to
             // 39.
             std::memset(b.data() + 16, 0xFF, 2), std::memset(b.data() + 20, 0xFF, 12),
                 std::memset(b.data() + 36, 0xFF, 4);
         },
         0},
        {"program header fields", [](auto &b, auto &) { std::memset(b.data() + 42, 0xFF, 4); }, 0},
        {"section table exactly at the image's end (as built)", [](auto &, auto &) {}, 0},
    };
    ElfLayout layout;
    const std::vector<uint8_t> good = BootableKernel().Build(&layout);
    // The row "as built" and the cut at the end both depend on this: the section table must be the
    // last thing in the image, so that removing a single byte shortens the table and nothing else.
    ASSERT_EQ(layout.shoff + 40u * kSectionCount, good.size());
    RunCases(cases, Mutated<ParseCase>(good, layout),
             [](const ParseCase &c, const Image &, ElfImage record, DWORD parsed) {
                 ASSERT_EQ(parsed, c.Expected);
                 // A parse that passes is not enough, since a field taken the wrong way could
                 // still shift a table. Finding all ten values shows that the symbols and strings
                 // are read from the right places. The record is taken by value because the lookup
                 // writes to it.
                 VmBootSymbols symbols = FilledSymbols();
                 EXPECT_EQ(LookupRequiredSymbols(&record, &symbols), 0u);
                 EXPECT_EQ(Fields(symbols), kBootFields);
             });

    // One byte fewer and the table ends a byte past the image.
    Image cut(good, good.size() - 1);
    ElfImage record;
    EXPECT_EQ(Parse(cut, &record), ERROR_INVALID_DATA);
}

TEST_F(KernelImage, HeaderOnlyImageHasNoTables)
{
    // The image is 52 bytes long, so an offset of 52 with an empty table sits exactly at the end
    // and passes, while 53 starts behind it and fails although no byte would be read. Offsets
    // inside the header are accepted too, as no rule keeps an empty table apart from it.
    struct Case
    {
        const char *What;
        uint32_t Shoff;
        uint16_t Shentsize, Shstrndx;
        DWORD Expected;
    };
    const std::vector<Case> cases = {
        {"e_shoff 0", 0, 40, 0, 0},
        {"e_shoff 52", 52, 40, 0, 0},
        {"e_shentsize 0", 52, 0, 0, 0},
        {"e_shoff inside the header", 20, 40, 0, 0},
        // No name table is looked for in an empty section table.
        {"e_shstrndx 7 of no sections", 0, 40, 7, 0},
        {"e_shoff 53", 53, 40, 0, ERROR_INVALID_DATA},
        {"e_shoff 2^32-1", 0xFFFFFFFFu, 40, 0, ERROR_INVALID_DATA},
    };
    RunCases(
        cases, [](const Case &c) { return BareHeader(c.Shoff, c.Shentsize, c.Shstrndx); },
        [](const Case &c, const Image &image, ElfImage record, DWORD parsed) {
            ASSERT_EQ(parsed, c.Expected);
            EXPECT_EQ(LogLines(), Lines(image));
            if (c.Expected != 0)
                return;
            EXPECT_EQ(record.Base, image.Data());
            EXPECT_EQ(record.Length, image.Size());
            // The pointer is set even though there are no headers behind it; with e_shoff 0 it
            // equals the start of the image. SectionCount is what tells a caller that nothing may
            // be read there.
            EXPECT_EQ(record.SectionTable, image.Data() + c.Shoff);
            EXPECT_EQ(record.SectionCount, 0u);
            EXPECT_EQ(record.SymbolTable, nullptr);
            EXPECT_EQ(record.SymbolCount, 0u);
            EXPECT_EQ(record.StringTable, nullptr);
            EXPECT_EQ(ElfLookupSymbol(&record, "_stext"), nullptr);
            // In a normal image the empty name finds the null record. Without a symbol table there
            // is no such record, so even this lookup answers null.
            EXPECT_EQ(ElfLookupSymbol(&record, ""), nullptr);
        },
        kBothHolds);
}

TEST_F(KernelImage, Elf64NeverPasses)
{
    // An ELF64 header keeps its 64-bit e_shoff at offset 40, where ELF32 has e_ehsize.
    auto elf64 = [](uint16_t machine, uint64_t shoff) {
        // The image is large enough that its length cannot be the reason for a refusal. The fields
        // after the identification are written at their ELF64 offsets.
        std::vector<uint8_t> bytes(0x2000, 0);
        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
        std::memcpy(bytes.data(), ident, sizeof(ident));
        Put16(bytes, 16, 2);
        Put16(bytes, 18, machine);
        Put32(bytes, 20, 1);
        // The low 16 bits of this value are what the parser takes for e_ehsize. 0x1000 and 0x40
        // are not 52, so they fail at once; 52 and 0x10034 both have 0x34 there and get through to
        // the later checks, where the class or machine stops them. The 1 in 0x10034 falls into
        // e_phentsize, which is not consulted.
        std::memcpy(bytes.data() + 40, &shoff, 8);
        Put16(bytes, 52, 64); // e_ehsize of ELF64
        Put16(bytes, 58, 64); // e_shentsize
        return bytes;
    };
    struct Case
    {
        const char *What;
        uint16_t Machine;
        uint64_t Shoff;
        DWORD Expected;
    };
    const std::vector<Case> cases = {
        {"x86-64, e_shoff 0x1000", 62, 0x1000, ERROR_INVALID_DATA},
        {"x86-64, e_shoff 0x40", 62, 0x40, ERROR_INVALID_DATA},
        {"x86-64, e_shoff 52: reads as e_ehsize 52, the machine decides", 62, 52, ERROR_BAD_FORMAT},
        {"i386, e_shoff 52: the class decides", 3, 52, ERROR_BAD_FORMAT},
        {"i386, e_shoff 0x10034", 3, 0x10034, ERROR_BAD_FORMAT},
    };
    RunCases(
        cases, [&](const Case &c) { return elf64(c.Machine, c.Shoff); },
        [](const Case &c, const Image &image, const ElfImage &, DWORD parsed) {
            EXPECT_EQ(parsed, c.Expected);
            EXPECT_EQ(LogLines(), Lines(image));
        });
}

TEST_F(KernelImage, WithoutSymbolTableNothingIsFound)
{
    struct Case
    {
        const char *What;
        std::function<void(ElfBuilder &)> Change;
    };
    // The rows hold a longer name, a shorter one, another case, a missing dot and a suffix. Each
    // would be accepted by some careless comparison, such as one bounded by the length of
    // ".symtab" or of the candidate, so they require the whole name to match.
    const std::vector<Case> cases = {
        {"no symbol table", [](ElfBuilder &b) { b.withSymtab = false; }},
        {".symtabx", [](ElfBuilder &b) { b.symtabName = ".symtabx"; }},
        {".symta", [](ElfBuilder &b) { b.symtabName = ".symta"; }},
        {".SYMTAB", [](ElfBuilder &b) { b.symtabName = ".SYMTAB"; }},
        {"symtab", [](ElfBuilder &b) { b.symtabName = "symtab"; }},
        {".symtab.hidden", [](ElfBuilder &b) { b.symtabName = ".symtab.hidden"; }},
    };
    RunCases(
        cases,
        [](const Case &c) {
            ElfBuilder b = BootableKernel();
            c.Change(b);
            return b.Build();
        },
        [](const Case &, const Image &image, ElfImage record, DWORD parsed) {
            ASSERT_EQ(parsed, 0u);
            EXPECT_EQ(record.SymbolCount, 0u);
            EXPECT_EQ(record.SymbolTable, nullptr);
            EXPECT_NE(record.StringTable, nullptr);
            for (const char *name : kBootSymbols)
                EXPECT_EQ(ElfLookupSymbol(&record, name), nullptr) << name;
            VmBootSymbols symbols = FilledSymbols();
            EXPECT_EQ(LookupRequiredSymbols(&record, &symbols), ERROR_NOT_FOUND);
            // The first name in the order already fails, so no field may be written. This is the
            // general rule of the lookup with zero successes: the fields before the missing name
            // are filled in and the others are left as they were.
            EXPECT_EQ(Fields(symbols), std::vector<uint32_t>(10, 0xEEEEEEEEu));
            VmBootstrapInfo info = FilledInfo();
            // The load looks for its symbol itself when the lookup has not kept one. It reports
            // the missing name through its code and logs nothing, which is why the expected log
            // has one line after the verifying line and not two.
            EXPECT_EQ(LoadBootstrapInfo(&record, &info), ERROR_NOT_FOUND);
            EXPECT_EQ(BytesOf(info), kSentinel);
            EXPECT_EQ(LogLines(), Lines(image, {"Cannot lookup symbol _stext"}));
        },
        kBothHolds);
}

TEST_F(KernelImage, WithoutStringTableNothingIsFound)
{
    ElfBuilder b = BootableKernel();
    b.strtabName = ".strtab_old";
    Image image(b.Build());
    ElfImage record;
    ASSERT_EQ(Parse(image, &record), 0u);
    // The symbols are still counted, so SymbolCount alone does not mean that lookups can work.
    // Names live in the string table, and without it no record has a name, not even the null
    // record with its offset 0.
    EXPECT_EQ(record.SymbolCount, 12u);
    EXPECT_EQ(record.StringTable, nullptr);
    EXPECT_EQ(ElfLookupSymbol(&record, "_stext"), nullptr);
    EXPECT_EQ(ElfLookupSymbol(&record, ""), nullptr);
    VmBootSymbols symbols = FilledSymbols();
    EXPECT_EQ(LookupRequiredSymbols(&record, &symbols), ERROR_NOT_FOUND);
    EXPECT_EQ(LogLines(), Lines(image, {"Cannot lookup symbol _stext"}));
}

TEST_F(KernelImage, LaterTablesOfTheSameNameWin)
{
    // Decoys that come first in the table, of another type: found by name, then overwritten.
    std::vector<uint8_t> decoySymbols(32, 0);
    // The decoy has two empty records, and the value in the second marks it. Were this table used,
    // SymbolCount would be 2 and not 12.
    Put32(decoySymbols, 16 + ELF_ST_VALUE, 0x12345678);
    ElfBuilder b = BootableKernel();
    b.AddSection({".symtab", kShtProgbits, 0, 0, decoySymbols});
    b.AddSection({".strtab", kShtProgbits, 0, 0, {0, 'x', 0}, 0, false, 1});
    ElfLayout layout;
    Image image(b.Build(&layout));
    ElfImage record;
    ASSERT_EQ(Parse(image, &record), 0u);
    // The builder puts its own tables behind the added sections, so the real ones come later and
    // replace the decoys. The parser goes by name and takes the last match. The decoys have type
    // PROGBITS, which does not stop them from being chosen in the second half of the test.
    EXPECT_EQ(record.SymbolTable, image.Data() + layout.symtabOffset);
    EXPECT_EQ(record.SymbolCount, 12u);
    EXPECT_EQ(record.StringTable, image.Data() + layout.strtabOffset);
    VmBootSymbols symbols = FilledSymbols();
    EXPECT_EQ(LookupRequiredSymbols(&record, &symbols), 0u);
    EXPECT_EQ(Fields(symbols), kBootFields);

    // The same two decoys last in the table win over the real ones.
    ElfBuilder last = BootableKernel();
    // The builder's own tables are renamed so that the added sections alone carry the expected
    // names. BootableKernel has four sections of its own, so the additions get indexes 5 to 8, and
    // the last of each name are 6 and 8.
    last.symtabName = ".symtab.real";
    last.strtabName = ".strtab.real";
    last.AddSection({".symtab", kShtSymtab, 0, 0, std::vector<uint8_t>(48, 0)});
    last.AddSection({".symtab", kShtProgbits, 0, 0, decoySymbols});
    last.AddSection({".strtab", kShtStrtab, 0, 0, {0, 'y', 0}, 0, false, 1});
    last.AddSection({".strtab", kShtProgbits, 0, 0, {0, 'x', 0}, 0, false, 1});
    ElfLayout lastLayout;
    Image lastImage(last.Build(&lastLayout));
    ASSERT_EQ(Parse(lastImage, &record), 0u);
    EXPECT_EQ(record.SymbolTable, lastImage.Data() + lastLayout.sectionOffsets[6]);
    // The winning table has 32 bytes, hence two records. The .symtab before it has 48, which would
    // give three, so the count also shows that pointer and count come from the same section.
    EXPECT_EQ(record.SymbolCount, 2u);
    EXPECT_EQ(record.StringTable, lastImage.Data() + lastLayout.sectionOffsets[8]);
    const uint8_t *x = ElfLookupSymbol(&record, "");
    ASSERT_EQ(x, record.SymbolTable);
    EXPECT_EQ(ElfLookupSymbol(&record, "x"), nullptr) << "st_name 0 of both decoy records names \"\"";
    EXPECT_EQ(ElfSymbolField(record.SymbolTable + 16, ELF_ST_VALUE), 0x12345678u);
}

TEST_F(KernelImage, SymbolCountRoundsDown)
{
    // The count is sh_size / 16 with the remainder dropped: 191 bytes hold 11 whole records, 177
    // also 11, and 15 none. A partial record at the end must not be read, since its last bytes may
    // lie outside the section.
    const uint32_t sizes[] = {12 * 16, 12 * 16 - 1, 12 * 16 - 15, 11 * 16 + 1, 15, 0};
    for (uint32_t size : sizes)
    {
        ElfLayout layout;
        std::vector<uint8_t> bytes = BootableKernel().Build(&layout);
        Put32(bytes, Sh(layout, layout.symtabIndex, ELF_SH_SIZE), size);
        Image image(bytes);
        ElfImage record;
        ASSERT_EQ(Parse(image, &record), 0u) << size;
        EXPECT_EQ(record.SymbolCount, size / 16) << size;
        // The last boot symbol sits in the last record.
        EXPECT_EQ(ElfLookupSymbol(&record, "__init_end") != nullptr, size / 16 == 12) << size;
    }
}

// ---- Hostile images -------------------------------------------------------------------------------

TEST_F(KernelImage, MalformedTablesAreRefused)
{
    // The rows use these indexes inside their lambdas, before any layout is at hand there. The
    // assertions further down compare them with the builder's layout, so a change in the order of
    // sections fails clearly and does not damage the wrong table unnoticed.
    const uint32_t names = 7, symtab = 5, strtab = 6;
    const std::vector<ParseCase> cases = {
        {"e_shstrndx = e_shnum", [](auto &b, auto &) { Put16(b, ELF_E_SHSTRNDX, kSectionCount); },
         ERROR_INVALID_DATA},
        {"e_shstrndx = e_shnum + 1", [](auto &b, auto &) { Put16(b, ELF_E_SHSTRNDX, kSectionCount + 1); },
         ERROR_INVALID_DATA},
        {"e_shstrndx 0xFFFF (SHN_XINDEX)", [](auto &b, auto &) { Put16(b, ELF_E_SHSTRNDX, 0xFFFF); },
         ERROR_INVALID_DATA},
        {"name table starts past the end",
         [=](auto &b, auto &l) {
             Put32(b, Sh(l, names, ELF_SH_OFFSET), static_cast<uint32_t>(b.size()) + 1);
         },
         ERROR_INVALID_DATA},
        {"name table runs past the end",
         [=](auto &b, auto &l) {
             // The table has to be moved first. Where the builder put it, other bytes follow, and
             // one byte more would still be inside the image; at the very end the same change
             // reaches one byte past it.
             MoveToEnd(b, l, names);
             Put32(b, Sh(l, names, ELF_SH_SIZE), Get32(b, Sh(l, names, ELF_SH_SIZE)) + 1);
         },
         ERROR_INVALID_DATA},
        {"name table of 2^32-1 bytes",
         [=](auto &b, auto &l) { Put32(b, Sh(l, names, ELF_SH_SIZE), 0xFFFFFFFFu); }, ERROR_INVALID_DATA},
        {"name table whose end wraps",
         [=](auto &b, auto &l) {
             // In 32 bits 0xFFFFFFF0 + 0x20 is 0x10, which looks like an end well inside the
             // image. The bounds check must therefore not rely on a 32-bit sum of offset and size.
             Put32(b, Sh(l, names, ELF_SH_OFFSET), 0xFFFFFFF0u);
             Put32(b, Sh(l, names, ELF_SH_SIZE), 0x20);
         },
         ERROR_INVALID_DATA},
        {"last name without its NUL at the end of the image",
         [=](auto &b, auto &l) {
             // After the move the image's last byte is the last name's NUL. Overwriting it leaves
             // the table inside the image but one section name without an end, which is a separate
             // reason for refusal.
             MoveToEnd(b, l, names);
             b.back() = 'X';
         },
         ERROR_INVALID_DATA},
        {"name table one byte short of the last NUL",
         [=](auto &b, auto &l) {
             // Image and sh_size shrink together, so the extent is right and a pure bounds check
             // would pass. What remains wrong is the last name, whose terminator is gone.
             MoveToEnd(b, l, names);
             b.pop_back();
             Put32(b, Sh(l, names, ELF_SH_SIZE), Get32(b, Sh(l, names, ELF_SH_SIZE)) - 1);
         },
         ERROR_INVALID_DATA},
        {"sh_name at the name table's end",
         [=](auto &b, auto &l) { Put32(b, Sh(l, 1, ELF_SH_NAME), Get32(b, Sh(l, names, ELF_SH_SIZE))); },
         ERROR_INVALID_DATA},
        {"sh_name 2^32-1", [=](auto &b, auto &l) { Put32(b, Sh(l, 2, ELF_SH_NAME), 0xFFFFFFFFu); },
         ERROR_INVALID_DATA},
        {"symbol table runs past the end",
         [=](auto &b, auto &l) {
             // Grows the table by one whole record, so the count would become 13 with the last
             // record entirely behind the image. A smaller increase would test the bounds as well,
             // but not with a record that a lookup would visit.
             MoveToEnd(b, l, symtab);
             Put32(b, Sh(l, symtab, ELF_SH_SIZE), Get32(b, Sh(l, symtab, ELF_SH_SIZE)) + 16);
         },
         ERROR_INVALID_DATA},
        {"symbol table starts past the end",
         [=](auto &b, auto &l) {
             Put32(b, Sh(l, symtab, ELF_SH_OFFSET), static_cast<uint32_t>(b.size()) + 16);
         },
         ERROR_INVALID_DATA},
        {"symbol table whose end wraps",
         [=](auto &b, auto &l) {
             // 0xFFFFFF00 + 0x200 wraps to 0x100, again a believable end. The string table row
             // below does the same with the smallest possible numbers: 0xFFFFFFFF + 2 gives 1.
             Put32(b, Sh(l, symtab, ELF_SH_OFFSET), 0xFFFFFF00u);
             Put32(b, Sh(l, symtab, ELF_SH_SIZE), 0x200);
         },
         ERROR_INVALID_DATA},
        {"symbol table of 2^28 records",
         [=](auto &b, auto &l) { Put32(b, Sh(l, symtab, ELF_SH_SIZE), 0xFFFFFFF0u); }, ERROR_INVALID_DATA},
        {"string table runs past the end",
         [=](auto &b, auto &l) {
             MoveToEnd(b, l, strtab);
             Put32(b, Sh(l, strtab, ELF_SH_SIZE), Get32(b, Sh(l, strtab, ELF_SH_SIZE)) + 1);
         },
         ERROR_INVALID_DATA},
        {"string table whose end wraps",
         [=](auto &b, auto &l) {
             Put32(b, Sh(l, strtab, ELF_SH_OFFSET), 0xFFFFFFFFu);
             Put32(b, Sh(l, strtab, ELF_SH_SIZE), 2);
         },
         ERROR_INVALID_DATA},
    };
    ElfLayout layout;
    const std::vector<uint8_t> good = BootableKernel().Build(&layout);
    ASSERT_EQ(layout.shstrtabIndex, names);
    ASSERT_EQ(layout.symtabIndex, symtab);
    ASSERT_EQ(layout.strtabIndex, strtab);
    RunCases(cases, Mutated<ParseCase>(good, layout),
             [](const ParseCase &c, const Image &image, const ElfImage &, DWORD parsed) {
                 EXPECT_EQ(parsed, c.Expected);
                 EXPECT_EQ(LogLines(), Lines(image));
             });
}

TEST_F(KernelImage, TablesAtTheVeryEndAreReadToTheirLastByte)
{
    // Each table moved behind everything else: a lookup that read one byte too far would leave
    // the image.
    for (uint32_t index : {5u, 6u, 7u})
    {
        // The three indexes are .symtab, .strtab and .shstrtab. Each gets a fresh image, so
        // exactly one table lies at the end in every round and a sanitizer report points to the
        // code that reads that table.
        ElfLayout layout;
        std::vector<uint8_t> bytes = BootableKernel().Build(&layout);
        MoveToEnd(bytes, layout, index);
        Image image(bytes);
        ElfImage record;
        ASSERT_EQ(Parse(image, &record), 0u) << index;
        VmBootSymbols symbols = FilledSymbols();
        EXPECT_EQ(LookupRequiredSymbols(&record, &symbols), 0u) << index;
        EXPECT_EQ(Fields(symbols), kBootFields) << index;
        // "__init_end" is the last string, so with the string table moved its NUL is the image's
        // last byte. A name that is one character longer matches up to that NUL, and the
        // comparison has to stop there and not go on to the next byte.
        EXPECT_EQ(ElfLookupSymbol(&record, "__init_endX"), nullptr) << index;
        EXPECT_EQ(ElfLookupSymbol(&record, "not_there_at_all_and_long"), nullptr) << index;
        EXPECT_STREQ(ElfGetSectionName(&record, ElfSectionField(record.SectionTable + 40 * 7, ELF_SH_NAME)),
                     ".shstrtab");
    }
}

TEST_F(KernelImage, SectionNamesOutsideTheNameTableAreEmpty)
{
    ElfLayout layout;
    std::vector<uint8_t> bytes = BootableKernel().Build(&layout);
    MoveToEnd(bytes, layout, layout.shstrtabIndex);
    // Taken from the moved copy at the end of the image, and needed here for its size alone: that
    // is the first offset outside the table.
    std::vector<uint8_t> names(bytes.end() - Get32(bytes, Sh(layout, 7, ELF_SH_SIZE)), bytes.end());
    const uint32_t size = static_cast<uint32_t>(names.size());
    Image image(bytes);
    ElfImage record;
    ASSERT_EQ(Parse(image, &record), 0u);

    uint32_t selfName = Get32(bytes, Sh(layout, 7, ELF_SH_NAME));
    EXPECT_STREQ(ElfGetSectionName(&record, selfName), ".shstrtab");
    EXPECT_STREQ(ElfGetSectionName(&record, selfName + 1), "shstrtab") << "any offset inside a name";
    EXPECT_STREQ(ElfGetSectionName(&record, size - 1), "") << "the table's last NUL";
    // Comparing addresses shows that the empty string is the table's own last byte. Offsets
    // outside the table also give "", so the text alone could not tell an accepted offset from a
    // refused one.
    EXPECT_EQ(ElfGetSectionName(&record, size - 1),
              reinterpret_cast<const char *>(image.Data()) + image.Size() - 1);
    for (uint32_t outside : {size, size + 1, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_STREQ(ElfGetSectionName(&record, outside), "") << outside;

    // A name that loses its NUL after parsing (the record only borrows the bytes) is not followed
    // out of the table.
    const_cast<uint8_t *>(image.Data())[image.Size() - 1] = 'X';
    EXPECT_STREQ(ElfGetSectionName(&record, selfName), "");
    EXPECT_STREQ(ElfGetSectionName(&record, size - 1), "");
}

TEST_F(KernelImage, SectionDataOutsideTheImageIsNull)
{
    Image image(BootableKernel().Build());
    ElfImage record;
    ASSERT_EQ(Parse(image, &record), 0u);
    // Offset and size are inside when offset + size <= n without wrapping, so {n, 0} passes and
    // gives a pointer one past the end that must not be read. 0xFFFFFFFF + 2 wraps to 1 and
    // 0x80000000 + 0x80000000 to 0; both must be refused all the same.
    const uint32_t n = image.Size();
    struct Case
    {
        uint32_t Offset, Size;
        bool Inside;
    } cases[] = {
        {0, n, true},
        {n - 1, 1, true},
        {n, 0, true},
        {n - 1, 2, false},
        {n, 1, false},
        {n + 1, 0, false},
        {0, n + 1, false},
        {0xFFFFFFFFu, 2, false},
        {1, 0xFFFFFFFFu, false},
        {0x80000000u, 0x80000000u, false},
    };
    for (const Case &c : cases)
    {
        // A header made by hand and not taken from the image, so that offset and size can be
        // chosen freely. The function judges the values in the header it is given against the
        // record's image, and the header itself need not lie there.
        uint8_t header[40] = {};
        std::memcpy(header + ELF_SH_OFFSET, &c.Offset, 4);
        std::memcpy(header + ELF_SH_SIZE, &c.Size, 4);
        EXPECT_EQ(ElfGetSectionData(&record, header), c.Inside ? image.Data() + c.Offset : nullptr)
            << c.Offset << " " << c.Size;
    }
    EXPECT_EQ(LogLines(), Lines(image)) << "nothing logged";
}

TEST_F(KernelImage, SymbolNamesRunningOffTheStringTableMatchNothing)
{
    ElfLayout layout;
    std::vector<uint8_t> bytes = BootableKernel().Build(&layout);
    // "__init_end" is the last name: drop its NUL, at the last byte of the image.
    MoveToEnd(bytes, layout, layout.strtabIndex);
    ASSERT_EQ(bytes.back(), 0);
    bytes.back() = 'X';
    // "_stext" names no string at all.
    Put32(bytes, Sym(layout, BootRecord(0), ELF_ST_NAME), 0xFFFFFFFFu);
    uint32_t strtabSize = Get32(bytes, Sh(layout, layout.strtabIndex, ELF_SH_SIZE));
    uint32_t lastName = layout.symbolNameOffsets[BootRecord(9)];
    Image image(bytes);
    ElfImage record;
    ASSERT_EQ(Parse(image, &record), 0u);

    EXPECT_EQ(ElfLookupSymbol(&record, "__init_end"), nullptr);
    EXPECT_EQ(ElfLookupSymbol(&record, "__init_endX"), nullptr);
    EXPECT_EQ(ElfLookupSymbol(&record, "_stext"), nullptr);
    EXPECT_NE(ElfLookupSymbol(&record, "__init_begin"), nullptr);
    // A symbol name that cannot be read gives null, unlike ElfGetSectionName, which gives the
    // empty string. The difference matters to a caller: offset 0 is a valid empty name here and
    // must not be confused with a failure.
    EXPECT_EQ(ElfGetSymbolName(&record, lastName), nullptr);
    EXPECT_EQ(ElfGetSymbolName(&record, strtabSize), nullptr);
    EXPECT_EQ(ElfGetSymbolName(&record, 0xFFFFFFFFu), nullptr);
    EXPECT_STREQ(ElfGetSymbolName(&record, layout.symbolNameOffsets[BootRecord(8)]), "__init_begin");
    EXPECT_STREQ(ElfGetSymbolName(&record, 0), "");

    VmBootSymbols symbols = FilledSymbols();
    EXPECT_EQ(LookupRequiredSymbols(&record, &symbols), ERROR_NOT_FOUND);
    EXPECT_EQ(LogLines(), Lines(image, {"Cannot lookup symbol _stext"}));

    // With "_stext" named again, the lookups run to the unterminated last name.
    Put32(bytes, Sym(layout, BootRecord(0), ELF_ST_NAME), layout.symbolNameOffsets[BootRecord(0)]);
    Image second(bytes);
    ClearLog();
    ASSERT_EQ(Parse(second, &record), 0u);
    symbols = FilledSymbols();
    EXPECT_EQ(LookupRequiredSymbols(&record, &symbols), ERROR_NOT_FOUND);
    EXPECT_EQ(LogLines(), Lines(second, {"Cannot lookup symbol __init_end"}));
    std::vector<uint32_t> fields = Fields(symbols);
    // Nine fields hold their values and the tenth the fill: a failed lookup leaves a partly filled
    // struct. Its caller must not use any of it without looking at the code.
    EXPECT_EQ(std::vector<uint32_t>(fields.begin(), fields.begin() + 9),
              std::vector<uint32_t>(kBootValues, kBootValues + 9));
    EXPECT_EQ(fields[9], 0xEEEEEEEEu);
}

TEST_F(KernelImage, SectionHeaderStrides)
{
    ElfLayout layout;
    const std::vector<uint8_t> good = BootableKernel().Build(&layout);
    // Below 40, where the table at 40 bytes a header would leave the image.
    for (uint16_t stride : {0, 1, 20, 39})
    {
        ClearLog();
        std::vector<uint8_t> bytes = good;
        Put16(bytes, ELF_E_SHENTSIZE, stride);
        // The image ends exactly where eight headers of this stride end. With 39 that is 312 bytes
        // of table, which satisfies the test with e_shentsize, but at the fixed 40 bytes used by
        // ElfSectionHeader the table needs 320. The parser must check the larger of the two
        // extents, or a later header read would leave the image.
        bytes.resize(layout.shoff + static_cast<size_t>(stride) * kSectionCount);
        Image image(bytes);
        ElfImage record;
        EXPECT_EQ(Parse(image, &record), ERROR_INVALID_DATA) << stride;
        EXPECT_EQ(LogLines(), Lines(image)) << stride;
    }

    // Above 40: the parser and the section names step at e_shentsize.
    for (uint16_t stride : {44, 48, 64, 200})
    {
        ClearLog();
        ElfBuilder b = BootableKernel();
        // The builder lays out real headers at the wider stride, so the tables are found only if
        // the parser steps by e_shentsize. With 48, section 1 starts 48 bytes into the table, not
        // 40.
        b.shentsize = stride;
        ElfLayout wide;
        Image image(b.Build(&wide));
        ElfImage record;
        ASSERT_EQ(Parse(image, &record), 0u) << stride;
        EXPECT_EQ(record.SectionCount, kSectionCount);
        EXPECT_EQ(record.SymbolTable, image.Data() + wide.symtabOffset);
        EXPECT_STREQ(
            ElfGetSectionName(&record, ElfSectionField(record.SectionTable + stride * 1u, ELF_SH_NAME)),
            ".text");
        VmBootSymbols symbols = FilledSymbols();
        EXPECT_EQ(LookupRequiredSymbols(&record, &symbols), 0u) << stride;
        EXPECT_EQ(Fields(symbols), kBootFields) << stride;
        // The symbol's section is found at 40 bytes a header, another header than the parser's;
        // whatever it reads there, it stays inside the image and answers in a known way.
        VmBootstrapInfo info = FilledInfo();
        DWORD result = LoadBootstrapInfo(&record, &info);
        EXPECT_TRUE(result == 0 || result == ERROR_INVALID_DATA) << stride << " " << result;
    }
}

namespace
{

// Runs the whole path of a create request over the first `length` bytes and checks that each step
// answers with one of its codes.
struct Outcome
{
    // The codes start at a value that no step is expected to return, so a step that was not
    // reached can be told from one that passed with 0. Info is filled in only once the lookup has
    // passed and holds nothing meaningful before that.
    DWORD Parse = 0xFFFFFFFFu, Lookup = 0xFFFFFFFFu, Load = 0xFFFFFFFFu;
    VmBootstrapInfo Info;
    bool DataInside = false;
};

Outcome RunPrefix(const std::vector<uint8_t> &bytes, size_t length)
{
    Outcome o;
    // The image is released when the function returns, while the Outcome goes on living. It holds
    // codes, a flag and a copy of the eight bytes, and no pointer into the image.
    Image image(bytes, length);
    ElfImage record;
    o.Parse = Parse(image, &record);
    if (o.Parse != 0)
        return o;
    // Tells whether the whole .data section lies in this prefix. The load does not need that,
    // since it asks for eight bytes alone, and the tests compare the two answers to show it.
    o.DataInside = ElfGetSectionData(&record, record.SectionTable + 40 * kDataIndex) != nullptr;
    VmBootSymbols symbols;
    o.Lookup = LookupRequiredSymbols(&record, &symbols);
    if (o.Lookup != 0)
        return o;
    o.Info = FilledInfo();
    o.Load = LoadBootstrapInfo(&record, &o.Info);
    return o;
}

} // namespace

TEST_F(KernelImage, EveryTruncationAsBuiltIsRefused)
{
    const std::vector<uint8_t> bytes = BootableKernel().Build();
    // The section table is the last part of the image as built, so each cut behind the header
    // shortens it and the parse fails. The loop includes the full length, where all the steps must
    // pass, so the refusals cannot come from a broken image.
    for (size_t length = 0; length <= bytes.size(); length++)
    {
        ClearLog();
        Outcome o = RunPrefix(bytes, length);
        DWORD expected = length < 52             ? ERROR_INSUFFICIENT_BUFFER
                         : length < bytes.size() ? ERROR_INVALID_DATA
                                                 : 0;
        ASSERT_EQ(o.Parse, expected) << length;
        if (length == bytes.size())
        {
            EXPECT_EQ(o.Lookup, 0u);
            EXPECT_EQ(o.Load, 0u);
            EXPECT_EQ(BytesOf(o.Info), kBootstrap);
        }
    }
}

TEST_F(KernelImage, EveryTruncationWithTheTablesFirst)
{
    // The section table behind the header, then the names, symbols and strings, then the sections'
    // bytes with .data last: a cut goes through every table and through the bootstrap bytes.
    std::vector<uint32_t> offsets;
    // The sections in file order are .shstrtab, .symtab, .strtab, .text, .comment and .data. .bss
    // is missing from the list and is therefore placed last, without bytes, so .data ends at the
    // end of the file.
    const std::vector<uint8_t> bytes = Relayout(BootableKernel().Build(), {7, 5, 6, 1, 4, 2}, &offsets);
    const size_t tablesEnd =
        offsets[6] + Get32(bytes, 52 + 40 * 6 + ELF_SH_SIZE); // .strtab is the last table
    // The state starts 0xC00 into .data and ends at 0xC08, while the section goes on to 0x1000.
    // For lengths in between, .data is cut but the bootstrap bytes are complete, and the load has
    // to pass.
    const size_t stateAt = offsets[kDataIndex] + kStateInData;
    const size_t dataEnd = offsets[kDataIndex] + kDataSize;
    ASSERT_EQ(dataEnd, bytes.size());
    {
        Outcome whole = RunPrefix(bytes, bytes.size());
        ASSERT_EQ(whole.Load, 0u);
        ASSERT_EQ(BytesOf(whole.Info), kBootstrap);
    }
    for (size_t length = 0; length <= bytes.size(); length++)
    {
        ClearLog();
        Outcome o = RunPrefix(bytes, length);
        Image same(bytes, length); // for the expected verifying line only
        if (length < 52)
        {
            ASSERT_EQ(o.Parse, ERROR_INSUFFICIENT_BUFFER) << length;
            continue;
        }
        // A cut before this point goes through the section table or one of the three tables behind
        // it, and the parser needs all of them whole. From here on the missing parts are contents
        // of ordinary sections, which the parser does not check.
        if (length < tablesEnd)
        {
            ASSERT_EQ(o.Parse, ERROR_INVALID_DATA) << length;
            continue;
        }
        ASSERT_EQ(o.Parse, 0u) << length;
        ASSERT_EQ(o.Lookup, 0u) << length;
        // No section's contents are demanded at parse time, so a truncated .data shows up when
        // somebody asks for it: as a null pointer here and as a refused load below.
        EXPECT_EQ(o.DataInside, length >= dataEnd) << length;
        if (length >= stateAt + 8)
        {
            ASSERT_EQ(o.Load, 0u) << length;
            EXPECT_EQ(BytesOf(o.Info), kBootstrap) << length;
            EXPECT_EQ(LogLines().size(), 1u) << length;
        }
        else
        {
            // The symbol's address is fine for its section as the header describes it. What fails
            // is the file behind it, and that is answered with the same line as an offset beyond
            // the section's size.
            ASSERT_EQ(o.Load, ERROR_INVALID_DATA) << length;
            EXPECT_EQ(BytesOf(o.Info), kSentinel) << length;
            ASSERT_EQ(LogLines().size(), 2u) << length;
            EXPECT_EQ(LogLines()[1], kTooLarge) << length;
        }
    }
}

TEST_F(KernelImage, EveryTruncationWithTheTablesLast)
{
    // The section table first, the sections' bytes, then the three tables last: a cut ends
    // inside the strings, the symbols or the names.
    std::vector<uint32_t> offsets;
    // With .shstrtab last, any cut takes away at least its final byte. Thus each length from 52 up
    // to one less than the whole image must be refused by the parser, and no later step gets to
    // see a shortened table.
    const std::vector<uint8_t> bytes = Relayout(BootableKernel().Build(), {1, 2, 4, 5, 6, 7}, &offsets);
    for (size_t length = 0; length <= bytes.size(); length++)
    {
        Outcome o = RunPrefix(bytes, length);
        DWORD expected = length < 52             ? ERROR_INSUFFICIENT_BUFFER
                         : length < bytes.size() ? ERROR_INVALID_DATA
                                                 : 0;
        ASSERT_EQ(o.Parse, expected) << length;
    }
    Outcome whole = RunPrefix(bytes, bytes.size());
    EXPECT_EQ(whole.Lookup, 0u);
    EXPECT_EQ(whole.Load, 0u);
    EXPECT_EQ(BytesOf(whole.Info), kBootstrap);
}

// ---- Symbols --------------------------------------------------------------------------------------

TEST_F(KernelImage, LookupFindsTheFirstExactName)
{
    ElfBuilder b;
    // Exists so that the symbols with section index 1 name a real section. Lookups go by name
    // alone: the undefined and the absolute symbol in the list are found like the others, and
    // judging the section index is left to ElfGetSymbolData.
    b.AddSection({".data", kShtProgbits, kShfAlloc, 0x1000, std::vector<uint8_t>(16, 0)});
    // The first record of a name wins whatever its binding, so this local hides the two later ones
    // called "dup". That differs from a linker, which would prefer the global symbol.
    b.AddSymbol({"dup", 1, 0, 1, 0x01});            // 1: a local
    b.AddSymbol({"dup", 2, 0, 1, 0x11});            // 2: a global of the same name
    b.AddSymbol({"Name", 3, 0, 1});                 // 3
    b.AddSymbol({"name", 4, 0, 1});                 // 4
    b.AddSymbol({"prefix_long", 5, 0, 1});          // 5
    b.AddSymbol({"undefined", 6, 0, 0, 0x10});      // 6: undefined, section 0
    b.AddSymbol({"absolute", 7, 0, kShnAbs, 0x10}); // 7
    b.AddSymbol({"dup", 8, 0, 1});                  // 8
    Image image(b.Build());
    ElfImage record;
    ASSERT_EQ(Parse(image, &record), 0u);
    ASSERT_EQ(record.SymbolCount, 9u);

    struct Case
    {
        const char *Name;
        int Record; // -1: none
    } cases[] = {
        {"dup", 1},     {"Name", 3},        {"name", 4},           {"NAME", -1},     {"nam", -1},
        {"prefix", -1}, {"prefix_long", 5}, {"prefix_longer", -1}, {"undefined", 6}, {"absolute", 7},
        {"", 0},        {"d", -1},          {"dupx", -1},          {"Dup", -1},
    };
    for (const Case &c : cases)
    {
        // Records are numbered from the null record at 0, which is why the empty name finds record
        // 0. Comparing pointers and not values makes sure that the right one of several equal
        // names was returned.
        const uint8_t *found = ElfLookupSymbol(&record, c.Name);
        EXPECT_EQ(found, c.Record < 0 ? nullptr : record.SymbolTable + 16 * c.Record) << c.Name;
    }
    EXPECT_EQ(LogLines(), Lines(image)) << "lookups log nothing";
}

TEST_F(KernelImage, SymbolDataIsBoundToItsSection)
{
    // The offset of a symbol is st_value - sh_addr in 32 bits, and a result of 2^31 or more counts
    // as negative. For .high, 0x10 - 0xFFFFFF80 gives 0x90, inside the section. For .top, 0x10 -
    // 0xC0000000 gives 0x40000010, too large but not negative.
    constexpr uint32_t kAddr = 0x1000, kSize = 0x100, kHigh = 0xFFFFFF80u, kTop = 0xC0000000u;
    ElfBuilder b;
    std::vector<uint8_t> data(kSize);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    const uint16_t d = b.AddSection({".data", kShtProgbits, kShfAlloc | kShfWrite, kAddr, data});
    const uint16_t high = b.AddSection({".high", kShtProgbits, kShfAlloc, kHigh, data});
    const uint16_t top = b.AddSection({".top", kShtProgbits, kShfAlloc, kTop, data});
    // Claims 1 MiB of memory and has no bytes in the file. An offset of 4 gives a pointer to
    // whatever lies at that place in the file, while 0xFFFFF is inside the section but past the
    // image and is refused, so the result is bounded by both.
    const uint16_t bss =
        b.AddSection({".bss", kShtNobits, kShfAlloc | kShfWrite, 0x8000, {}, 0x100000, true});
    const uint16_t count = 8; // null, four above, .symtab, .strtab, .shstrtab

    struct Case
    {
        const char *What;
        uint32_t Value;
        uint16_t Shndx;
        // A 64-bit signed type, so that -1 can mark a refusal without taking away any of the
        // 32-bit offsets.
        int64_t Difference; // -1: refused with Line
        std::string Line;
    };
    // Section 0 has address and size zero, so no offset fits: value 0 already gives "too large",
    // and from 2^31 upwards the sign rule answers first. Reserved indexes such as SHN_ABS are
    // above the section count and fail as bad indexes without a rule of their own.
    const std::vector<Case> cases = {
        {"at sh_addr", kAddr, d, 0, ""},
        {"inside", kAddr + 0x42, d, 0x42, ""},
        {"at sh_addr + sh_size - 1", kAddr + kSize - 1, d, kSize - 1, ""},
        {"at sh_addr + sh_size", kAddr + kSize, d, -1, kTooLarge},
        {"far above", kAddr + 0x7FFFFFFFu, d, -1, kTooLarge},
        {"one below sh_addr", kAddr - 1, d, -1, kNegative},
        {"2^31 above", kAddr + 0x80000000u, d, -1, kNegative},
        {"2^32 - 1 above (= one below)", kAddr + 0xFFFFFFFFu, d, -1, kNegative},
        {"zero", 0, d, -1, kNegative},
        {"more than 2^31 below, wrapping inside", 0x10, high, 0x90, ""},
        {"more than 2^31 below, wrapping to the last byte", kHigh + kSize - 1, high, kSize - 1, ""},
        {"more than 2^31 below, wrapping past the size", 0x80, high, -1, kTooLarge},
        {"more than 2^31 below a high section", 0x10, top, -1, kTooLarge},
        {"2^31 below a high section", kTop - 0x80000000u, top, -1, kNegative},
        {"NOBITS: base + sh_offset + difference", 0x8000 + 4, bss, 4, ""},
        {"NOBITS: inside the section, past the file", 0x8000 + 0xFFFFF, bss, -1, kTooLarge},
        {"section 0, value 0", 0, 0, -1, kTooLarge},
        {"section 0, value 2^31", 0x80000000u, 0, -1, kNegative},
        {"index = section count", kAddr, count, -1, kBadIndex},
        {"index = section count + 1", kAddr, count + 1, -1, kBadIndex},
        {"SHN_ABS", kAddr, kShnAbs, -1, kBadIndex},
        {"SHN_COMMON", kAddr, 0xFFF2, -1, kBadIndex},
        {"0xFFFF", kAddr, 0xFFFF, -1, kBadIndex},
    };
    for (size_t i = 0; i < cases.size(); i++)
        b.AddSymbol({"s" + std::to_string(i), cases[i].Value, 4, cases[i].Shndx});
    ElfLayout layout;
    const std::vector<uint8_t> bytes = b.Build(&layout);
    for (Hold hold : kBothHolds)
    {
        SCOPED_TRACE(HoldName(hold));
        Image image(bytes, SIZE_MAX, hold);
        ElfImage record;
        ASSERT_EQ(Parse(image, &record), 0u);
        ASSERT_EQ(record.SectionCount, count);

        for (size_t i = 0; i < cases.size(); i++)
        {
            const Case &c = cases[i];
            ClearLog();
            const uint8_t *symbol = ElfLookupSymbol(&record, ("s" + std::to_string(i)).c_str());
            // The symbol of row i is record i + 1, behind the null record. The rows have unique
            // names, so the lookup cannot return another row's symbol and make a wrong answer look
            // right.
            ASSERT_EQ(symbol, record.SymbolTable + 16 * (i + 1)) << c.What;
            const uint8_t *got = ElfGetSymbolData(&record, symbol);
            if (c.Difference < 0)
            {
                EXPECT_EQ(got, nullptr) << c.What;
                EXPECT_EQ(LogLines(), std::vector<std::string>{c.Line}) << c.What;
            }
            else
            {
                EXPECT_EQ(got, image.Data() + layout.sectionOffsets[c.Shndx] + c.Difference) << c.What;
                EXPECT_TRUE(LogLines().empty()) << c.What;
            }
        }
    }
}

// ---- Boot symbols and bootstrap bytes -------------------------------------------------------------

TEST_F(KernelImage, BootSymbolsAndBootstrapBytes)
{
    const std::vector<uint8_t> bytes = BootableKernel().Build();
    for (Hold hold : kBothHolds)
    {
        SCOPED_TRACE(HoldName(hold));
        ClearLog();
        Image image(bytes, SIZE_MAX, hold);
        ElfImage record;
        ASSERT_EQ(Parse(image, &record), 0u);
        VmBootSymbols symbols = FilledSymbols();
        ASSERT_EQ(LookupRequiredSymbols(&record, &symbols), 0u);
        EXPECT_EQ(Fields(symbols), kBootFields);
        // The three named fields tie the struct's members to the positions in the array: first,
        // seventh and last. If members were reordered, the comparison of raw values above would
        // still pass, but these would not.
        EXPECT_EQ(symbols.Stext, kBootValues[0]);
        EXPECT_EQ(symbols.GdtPage, kBootValues[6]);
        EXPECT_EQ(symbols.InitEnd, kBootValues[9]);
        VmBootstrapInfo info = FilledInfo();
        ASSERT_EQ(LoadBootstrapInfo(&record, &info), 0u);
        EXPECT_EQ(BytesOf(info), kBootstrap);
        EXPECT_EQ(LogLines(), Lines(image));
    }
}

TEST_F(KernelImage, MissingBootSymbolStopsTheLookupThere)
{
    struct Case
    {
        std::string What;
        std::vector<std::string> Without;
        unsigned FirstMissing;
    };
    std::vector<Case> cases;
    for (unsigned k = 0; k < 10; k++)
        cases.push_back({std::string("without ") + kBootSymbols[k], {kBootSymbols[k]}, k});
    // The order that counts is that of kBootSymbols, not that of this list or of the symbol table.
    // gdt_page has index 6 and __init_end 9, so gdt_page is the one reported even where it is
    // named last.
    cases.push_back({"without gdt_page and __init_end", {"gdt_page", "__init_end"}, 6});
    cases.push_back({"without __init_end, gdt_page and qv_InitialHardwareState",
                     {"__init_end", "gdt_page", "qv_InitialHardwareState"},
                     6});
    cases.push_back({"without all ten", std::vector<std::string>(kBootSymbols, kBootSymbols + 10), 0});

    RunCases(
        cases, [](const Case &c) { return KernelWith({}, {}, c.Without).Build(); },
        [](const Case &c, const Image &image, ElfImage record, DWORD parsed) {
            ASSERT_EQ(parsed, 0u);
            VmBootSymbols symbols = FilledSymbols();
            EXPECT_EQ(LookupRequiredSymbols(&record, &symbols), ERROR_NOT_FOUND);
            std::vector<uint32_t> expected(10, 0xEEEEEEEEu);
            // The fields ahead of the first missing symbol have their values, and everything from
            // there on keeps the fill, even where a later symbol does exist. A lookup that fills
            // fields in table order must still leave this result.
            std::copy(kBootValues, kBootValues + c.FirstMissing, expected.begin());
            EXPECT_EQ(Fields(symbols), expected);
            EXPECT_EQ(LogLines(),
                      Lines(image, {std::string("Cannot lookup symbol ") + kBootSymbols[c.FirstMissing]}));

            // The bootstrap bytes only need their own symbol, and a missing one is not logged.
            bool stateMissing =
                std::find(c.Without.begin(), c.Without.end(), "qv_InitialHardwareState") != c.Without.end();
            // The load runs on the same record right after a failed lookup and may still pass. Its
            // result depends on qv_InitialHardwareState alone, so a caller that needs the boot
            // symbols has to check the lookup's code separately.
            VmBootstrapInfo info = FilledInfo();
            EXPECT_EQ(LoadBootstrapInfo(&record, &info), stateMissing ? ERROR_NOT_FOUND : 0u);
            EXPECT_EQ(BytesOf(info), stateMissing ? kSentinel : kBootstrap);
            EXPECT_EQ(LogLines().size(), 2u);
        },
        kBothHolds);
}

TEST_F(KernelImage, BootstrapBytesArriveUnchanged)
{
    // The patterns include zeros, set top bits and bytes in rising order, so that a copy that
    // stops at a NUL, changes the sign or swaps bytes would show. The row of seven 0xEE bytes
    // differs from the fill in its last byte alone and catches a copy that is one byte short.
    const std::vector<std::vector<uint8_t>> patterns = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x80, 0x7F, 0x00, 0xFF, 0x01, 0xFE, 0x10, 0xEF},
        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
        {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x00},
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
    };
    for (const auto &pattern : patterns)
    {
        ElfLayout layout;
        std::vector<uint8_t> bytes = BootableKernel().Build(&layout);
        std::copy(pattern.begin(), pattern.end(),
                  bytes.begin() + layout.sectionOffsets[kDataIndex] + kStateInData);
        Image image(bytes);
        ElfImage record;
        ASSERT_EQ(Parse(image, &record), 0u);
        VmBootstrapInfo info = FilledInfo();
        ASSERT_EQ(LoadBootstrapInfo(&record, &info), 0u);
        EXPECT_EQ(BytesOf(info), pattern);
    }
}

TEST_F(KernelImage, BootstrapSymbolOfAnotherSizeIsRefusedSilently)
{
    struct Case
    {
        const char *What;
        uint32_t Size;
    };
    const std::vector<Case> cases = {{"0 bytes", 0u}, {"4 bytes", 4u},   {"7 bytes", 7u},
                                     {"9 bytes", 9u}, {"16 bytes", 16u}, {"2^32-1 bytes", 0xFFFFFFFFu}};
    RunCases(
        cases,
        [](const Case &c) {
            ElfLayout layout;
            std::vector<uint8_t> bytes = BootableKernel().Build(&layout);
            // Changes st_size in record 9 and nothing else. The address and the section stay
            // valid, so the refusal can come from the size alone: the load wants exactly eight
            // bytes and takes neither a prefix of a larger object nor all of a smaller one.
            Put32(bytes, Sym(layout, BootRecord(7), ELF_ST_SIZE), c.Size);
            return bytes;
        },
        [](const Case &, const Image &image, const ElfImage &parsed, DWORD code) {
            ASSERT_EQ(code, 0u);
            LoadAloneAndAfterTheLookup(parsed, [&](ElfImage &record, const VmBootSymbols *symbols) {
                if (symbols != nullptr)
                    EXPECT_EQ(Fields(*symbols), kBootFields)
                        << "the size matters to the bootstrap bytes only";
                VmBootstrapInfo info = FilledInfo();
                EXPECT_EQ(LoadBootstrapInfo(&record, &info), ERROR_INVALID_DATA);
                EXPECT_EQ(BytesOf(info), kSentinel);
                // The log is not cleared between the two rounds, so this also says that neither
                // the lookup nor either load added a line. A wrong size is reported through the
                // code only.
                EXPECT_EQ(LogLines(), Lines(image));
            });
        },
        kBothHolds);
}

TEST_F(KernelImage, BootstrapSymbolOutsideItsSectionLogsOneLine)
{
    struct Case
    {
        const char *What;
        uint32_t Value;
        uint16_t Shndx;
        std::string Line;
    };
    // In numbers: 0xC1000010 - 0xC1001000 is 0xFFFFF010 and counts as negative, and 0xC1003000 -
    // 0xC1001000 is 0x2000, beyond the 0x1000 bytes of .data. With section 0 the difference is the
    // address itself, 0xC1001C00, which has its top bit set and so is negative too.
    const std::vector<Case> cases = {
        {"one past .data", kDataAddr + kDataSize, kDataIndex, kTooLarge},
        {"one below .data", kDataAddr - 1, kDataIndex, kNegative},
        {"2^31 above .data", kDataAddr + 0x80000000u, kDataIndex, kNegative},
        {"in .text's range but naming .data", 0xC1000010, kDataIndex, kNegative},
        {"in .bss's range but naming .data", kBssAddr + 0x1000, kDataIndex, kTooLarge},
        {"section index = count", kBootValues[7], kSectionCount, kBadIndex},
        {"SHN_ABS", kBootValues[7], kShnAbs, kBadIndex},
        {"the null section", kBootValues[7], 0, kNegative},
        {"one past .bss", kBssAddr + kBssSize, kBssIndex, kTooLarge},
        {"one below .bss", kBssAddr - 1, kBssIndex, kNegative},
    };
    RunCases(
        cases,
        [](const Case &c) {
            ElfLayout layout;
            std::vector<uint8_t> bytes = BootableKernel().Build(&layout);
            Put32(bytes, Sym(layout, BootRecord(7), ELF_ST_VALUE), c.Value);
            Put16(bytes, Sym(layout, BootRecord(7), ELF_ST_SHNDX), c.Shndx);
            return bytes;
        },
        [](const Case &c, const Image &image, const ElfImage &parsed, DWORD code) {
            ASSERT_EQ(code, 0u);
            LoadAloneAndAfterTheLookup(parsed, [&](ElfImage &record, const VmBootSymbols *symbols) {
                if (symbols != nullptr)
                {
                    std::vector<uint32_t> expected = kBootFields;
                    // The lookup hands out st_value as it stands and does not ask whether it lies
                    // in the named section. A successful lookup therefore says nothing about
                    // whether the bootstrap bytes can be loaded.
                    expected[7] = c.Value;
                    EXPECT_EQ(Fields(*symbols), expected);
                    EXPECT_EQ(symbols->InitialHardwareState, c.Value);
                }
                // Cleared in each round, because the load logs its line both times and the
                // comparison expects exactly one. This also drops the verifying line of the parse.
                ClearLog();
                VmBootstrapInfo info = FilledInfo();
                EXPECT_EQ(LoadBootstrapInfo(&record, &info), ERROR_INVALID_DATA);
                EXPECT_EQ(BytesOf(info), kSentinel);
                EXPECT_EQ(LogLines(), std::vector<std::string>{c.Line});
            });
        },
        kBothHolds);
}

TEST_F(KernelImage, BootstrapSymbolInZeroFilledSectionReadsZeros)
{
    struct Case
    {
        const char *What;
        uint32_t Difference; // from the start of .bss
    };
    // The last row starts at 0x3FFF of 0x4000, so seven of its eight bytes would lie behind .bss.
    // It still passes: for a zero-filled section it is the first byte that must lie inside.
    const std::vector<Case> cases = {
        {"first byte of .bss, where other sections' bytes lie in the file", 0},
        {"inside .bss, past the end of the file", kBssSize - 8},
        {"last byte of .bss", kBssSize - 1},
    };
    RunCases(
        cases,
        [](const Case &c) {
            ElfLayout layout;
            std::vector<uint8_t> bytes = BootableKernel().Build(&layout);
            Put32(bytes, Sym(layout, BootRecord(7), ELF_ST_VALUE), kBssAddr + c.Difference);
            Put16(bytes, Sym(layout, BootRecord(7), ELF_ST_SHNDX), kBssIndex);
            // Where the section's sh_offset leads in the file, although a NOBITS section owns
            // nothing there. ElfGetSymbolData would return a pointer to those bytes, so the load
            // has to treat such a section separately and give zeros. The check applies where eight
            // bytes are present; the rows further inside .bss may lie past the file.
            size_t fileOffset = layout.sectionOffsets[kBssIndex] + c.Difference;
            if (fileOffset + 8 <= bytes.size())
                EXPECT_NE(std::vector<uint8_t>(bytes.begin() + fileOffset, bytes.begin() + fileOffset + 8),
                          std::vector<uint8_t>(8, 0))
                    << "the file bytes there are not zeros, so that copying them would show";
            return bytes;
        },
        [](const Case &, const Image &image, const ElfImage &parsed, DWORD code) {
            ASSERT_EQ(code, 0u);
            LoadAloneAndAfterTheLookup(parsed, [&](ElfImage &record, const VmBootSymbols *) {
                VmBootstrapInfo info = FilledInfo();
                EXPECT_EQ(LoadBootstrapInfo(&record, &info), 0u);
                // Written zeros and not an untouched buffer: the fill of 0xEE must be gone.
                // Nothing is logged either, even for an offset past the end of the file, where
                // ElfGetSymbolData would report that it is too large.
                EXPECT_EQ(BytesOf(info), std::vector<uint8_t>(8, 0));
                EXPECT_EQ(LogLines(), Lines(image));
            });
        });
}

TEST_F(KernelImage, BootstrapBytesRunningPastTheFileAreRefused)
{
    // .data claims more bytes than the file holds: the symbol starts inside its section, but its
    // eight bytes end up to seven bytes past the image, or start past it.
    struct Case
    {
        const char *What;
        uint32_t FromEnd; // the state's first byte lies this far before the image's end
        DWORD Expected;
    };
    const std::vector<Case> cases = {{"16 bytes before the end", 16, 0},
                                     {"8 bytes before the end", 8, 0},
                                     {"7 bytes before the end", 7, ERROR_INVALID_DATA},
                                     {"4 bytes before the end", 4, ERROR_INVALID_DATA},
                                     {"1 byte before the end", 1, ERROR_INVALID_DATA},
                                     {"at the end", 0, ERROR_INVALID_DATA}};
    RunCases(
        cases,
        [](const Case &c) {
            ElfLayout layout;
            std::vector<uint8_t> bytes = BootableKernel().Build(&layout);
            // Places .data so that the state, 0xC00 into it, starts FromEnd bytes before the
            // image's end. sh_size stays 0x1000, so the section always runs past the file; with 16
            // it ends 0x3F0 bytes behind it. The row with 8 is the tightest that passes, its last
            // byte being the image's last.
            uint32_t dataOffset = static_cast<uint32_t>(bytes.size()) - c.FromEnd - kStateInData;
            Put32(bytes, Sh(layout, kDataIndex, ELF_SH_OFFSET), dataOffset);
            return bytes;
        },
        [](const Case &c, const Image &image, ElfImage record, DWORD parsed) {
            ASSERT_EQ(parsed, 0u);
            VmBootstrapInfo info = FilledInfo();
            EXPECT_EQ(LoadBootstrapInfo(&record, &info), c.Expected);
            if (c.Expected == 0)
            {
                const uint8_t *end = image.Data() + image.Size();
                EXPECT_EQ(BytesOf(info), std::vector<uint8_t>(end - c.FromEnd, end - c.FromEnd + 8));
                EXPECT_EQ(LogLines(), Lines(image));
            }
            else
            {
                EXPECT_EQ(BytesOf(info), kSentinel);
                EXPECT_EQ(LogLines(), Lines(image, {kTooLarge}));
            }
        });
}

TEST_F(KernelImage, DuplicateBootSymbolsKeepTheFirst)
{
    // Another place in .data than the usual state, with a symbol of the right size, so that both
    // candidates could be loaded and the bytes tell which one was taken.
    const uint32_t earlyState = kDataAddr + 0x10;
    std::vector<ElfSymbol> before = {
        {"idt_table", 0x11111111, 0, kDataIndex, 0x01},               // a local first
        {"qv_InitialHardwareState", earlyState, 8, kDataIndex, 0x01}, // other bytes of .data
    };
    std::vector<ElfSymbol> after;
    for (unsigned k = 0; k < 10; k++)
        after.push_back({kBootSymbols[k], kBootValues[k] + 0x100, 8, kDataIndex});
    ElfLayout layout;
    std::vector<uint8_t> bytes = KernelWith(before, after).Build(&layout);
    std::vector<uint8_t> early(bytes.begin() + layout.sectionOffsets[kDataIndex] + 0x10,
                               bytes.begin() + layout.sectionOffsets[kDataIndex] + 0x18);
    // Without this the final comparison would prove nothing: if both places held the same bytes,
    // loading from the wrong symbol would look right.
    ASSERT_NE(early, kBootstrap);

    {
        Image image(bytes);
        ElfImage parsed;
        ASSERT_EQ(Parse(image, &parsed), 0u);
        LoadAloneAndAfterTheLookup(parsed, [&](ElfImage &record, const VmBootSymbols *symbols) {
            if (symbols != nullptr)
            {
                std::vector<uint32_t> expected = kBootFields;
                // Index 5 is idt_table and 7 is qv_InitialHardwareState, the two names with an
                // earlier record. The other eight keep the kernel's own values.
                expected[5] = 0x11111111;
                expected[7] = earlyState;
                EXPECT_EQ(Fields(*symbols), expected);
            }
            VmBootstrapInfo info = FilledInfo();
            ASSERT_EQ(LoadBootstrapInfo(&record, &info), 0u);
            EXPECT_EQ(BytesOf(info), early);
        });
    }

    // The first record decides even when a later one would pass.
    std::vector<ElfSymbol> wrongSize = {{"qv_InitialHardwareState", kBootValues[7], 4, kDataIndex, 0x01}};
    Image image(KernelWith(wrongSize, {}).Build());
    ElfImage record;
    ASSERT_EQ(Parse(image, &record), 0u);
    VmBootstrapInfo info = FilledInfo();
    EXPECT_EQ(LoadBootstrapInfo(&record, &info), ERROR_INVALID_DATA);
}

// ---- Near-miss boot names against ten lookups -----------------------------------------------------

namespace
{

// The boot symbols the simple way: each of the ten looked up from the table's start in their
// order, the first missing one logged and the rest not written.
struct BootResult
{
    // The result of either way in a form that can be compared: the code, the ten fields with the
    // fill where nothing was written, and the lines logged by the lookup without the parser's own.
    DWORD Code = 0;
    std::vector<uint32_t> Fields;
    std::vector<std::string> Lines;
};

BootResult TenLookups(const ElfImage &record)
{
    BootResult out;
    VmBootSymbols symbols = FilledSymbols();
    // The struct is addressed as bytes so that field k is simply 4 * k bytes in. The value is
    // copied with memcpy, because a symbol table may start at any offset and its records need not
    // be aligned.
    uint8_t *fields = reinterpret_cast<uint8_t *>(&symbols);
    for (unsigned k = 0; k < 10 && out.Code == 0; k++)
    {
        const uint8_t *symbol = ElfLookupSymbol(&record, kBootSymbols[k]);
        if (symbol == nullptr)
        {
            out.Code = ERROR_NOT_FOUND;
            out.Lines.push_back(std::string("Cannot lookup symbol ") + kBootSymbols[k]);
        }
        else
        {
            std::memcpy(fields + 4 * k, symbol + ELF_ST_VALUE, 4);
        }
    }
    out.Fields = Fields(symbols);
    return out;
}

// The one pass, on a copy of the parsed record, with the lines it logs.
BootResult OnePass(const ElfImage &parsed, ElfImage *after)
{
    *after = parsed;
    // Removes the verifying line of the parse, so that the collected lines are those of the lookup
    // alone and can be compared with the ones TenLookups writes down by itself.
    ClearLog();
    VmBootSymbols symbols = FilledSymbols();
    BootResult out;
    out.Code = LookupRequiredSymbols(after, &symbols);
    out.Fields = Fields(symbols);
    out.Lines = LogLines();
    return out;
}

struct NearMissCase
{
    std::string What;
    // A function and not the bytes, so that an image is built when its row runs and the many large
    // tables are not all held in memory at once.
    std::function<std::vector<uint8_t>()> Image;
    DWORD Code;
    std::vector<uint32_t> Fields; // the fields both ways must leave, over a fill of 0xEE
};

// BootableKernel with `before` ahead of its records and `after` behind them, less `without`.
std::function<std::vector<uint8_t>()> Around(std::vector<ElfSymbol> before, std::vector<ElfSymbol> after = {},
                                             std::vector<std::string> without = {})
{
    // Captures by value, because the vectors passed in are mostly temporaries that are gone long
    // before the row is built.
    return [=] { return KernelWith(before, after, without).Build(); };
}

std::vector<ElfSymbol> Named(const std::vector<std::string> &names, uint32_t firstValue)
{
    std::vector<ElfSymbol> out;
    // Consecutive values make each near miss recognizable: if one were taken for a boot symbol,
    // the wrong field would show which name matched.
    for (const std::string &name : names)
        out.push_back({name, firstValue++, 8, kDataIndex});
    return out;
}

// The fields once the boot symbols from `from` on are missing and the rest have kBootValues.
std::vector<uint32_t> FilledUpTo(unsigned from)
{
    // FilledUpTo(1) has the value of _stext and nine fields of fill, as when _end, at index 1, is
    // missing.
    std::vector<uint32_t> fields(10, 0xEEEEEEEEu);
    std::copy(kBootValues, kBootValues + from, fields.begin());
    return fields;
}

// A record ahead of BootableKernel's own whose name is the last string of a string table that ends
// `kept` bytes into it: "qv_EntryPoint" cut short, its NUL outside the table and, with the table
// moved to the end of the file, outside the image as well.
std::vector<uint8_t> NameIntoTheTableEnd(uint32_t kept, bool tableLast)
{
    const std::string name = "qv_EntryPoint";
    ElfLayout layout;
    std::vector<ElfSymbol> before = {{"placeholder", 0x5151, 0, kTextIndex}};
    std::vector<ElfSymbol> after = {{name, 0x5252, 0, kTextIndex}};
    std::vector<uint8_t> bytes = KernelWith(before, after).Build(&layout);
    const uint32_t last = static_cast<uint32_t>(layout.symbolNameOffsets.size() - 1);
    const uint32_t at = layout.symbolNameOffsets[last];
    // Record 1 is the placeholder, the first after the null record. Pointing its name at the last
    // string puts it ahead of the kernel's own qv_EntryPoint, so a false match would win and leave
    // 0x5151 in the field.
    Put32(bytes, Sym(layout, 1, ELF_ST_NAME), at);
    if (tableLast)
        MoveToEnd(bytes, layout, layout.strtabIndex);
    // The table now ends inside the name. Without the move the rest of the string and its NUL are
    // still there behind the table, so a comparison that ignores the table's size would find a
    // full match. With the move the image is cut at the same byte, and such a comparison would
    // read outside it. The cut uses the moved header's offset, so it has to come last.
    Put32(bytes, Sh(layout, layout.strtabIndex, ELF_SH_SIZE), at + kept);
    if (tableLast)
        bytes.resize(Get32(bytes, Sh(layout, layout.strtabIndex, ELF_SH_OFFSET)) + at + kept);
    return bytes;
}

// Every boot name with its first two bytes replaced, so that some of them fall into the slot of a
// boot name's first four bytes without sharing them.
std::vector<ElfSymbol> HeadVariants()
{
    std::vector<ElfSymbol> out;
    uint32_t value = 0x70000000;
    const char second[] = {'_', 's', 'e', 'n', 'i', 'q', 'g', 'X'};
    // Gives a little over twenty thousand records. The first byte starts at 1, because a NUL there
    // would make the name empty, and every record has its own value, so that a false match can be
    // traced to its name.
    for (const char *boot : kBootSymbols)
        for (int first = 1; first < 256; first++)
            for (char c : second)
            {
                std::string name = boot;
                // This pair would give the boot name itself. As it stands ahead of the kernel's
                // record it would rightly be found first, and the expected values would no longer
                // hold.
                if (static_cast<char>(first) == name[0] && c == name[1])
                    continue;
                name[0] = static_cast<char>(first);
                name[1] = c;
                out.push_back({name, value++, 0, kTextIndex});
            }
    return out;
}

std::vector<NearMissCase> NearMissCases()
{
    std::vector<uint32_t> firstCopies(10);
    std::vector<ElfSymbol> copies;
    for (unsigned k = 0; k < 10; k++)
    {
        // These copies stand ahead of the kernel's records, so their values are the expected ones
        // for the row with two of each name: 0x60000000 for the first boot symbol up to 0x60000009
        // for the last.
        firstCopies[k] = 0x60000000u + k;
        copies.push_back({kBootSymbols[k], firstCopies[k], 8, kDataIndex});
    }
    std::vector<uint32_t> copyAheadOfEnd = kBootFields;
    copyAheadOfEnd[9] = 0x62000000u;

    std::vector<NearMissCase> cases = {
        {"FirstFourBytesShared",
         Around(Named({"init", "__init_", "qv_InitialHardwareStat", "initial_page_tablex", "init_thread_unio",
                       "__init_en", "__init_beginx", "_ste", "_stex", "idt_", "gdt_pag", "qv_Entry", "qv_E"},
                      0x10000000)),
         0, kBootFields},
        {"Prefixes", Around(Named({"_en", "_e", "_", "__i", "qv_", "gd", "id", "in", "_s"}, 0x20000000)), 0,
         kBootFields},
        {"Extensions",
         Around(Named({"_endx", "_end_", "_end ", "_stext2", "gdt_pagex", "idt_table_", "qv_EntryPoints",
                       "qv_InitialHardwareStates", "__init_begin_", "__init_endx", "init_thread_unionx"},
                      0x30000000)),
         0, kBootFields},
        {"OtherCase",
         Around(Named({"_END", "_End", "GDT_PAGE", "Idt_table", "qv_initialHardwareState", "__INIT_end"},
                      0x40000000)),
         0, kBootFields},
        {"OnlyNearMissesOfEnd", Around(Named({"_en", "_endx", "_end_", "_End"}, 0x50000000), {}, {"_end"}),
         ERROR_NOT_FOUND, FilledUpTo(1)},
        {"OnlyNearMissesOfInitEnd",
         Around(Named({"__init_", "__init_en", "__init_endx", "__init_begin"}, 0x50000100), {},
                {"__init_end"}),
         ERROR_NOT_FOUND,
         [] {
             // __init_begin is fourth in the list that starts at 0x50000100, so its value is
             // 0x50000103. It is a true boot name and not a near miss, and it replaces field 8,
             // while field 9 keeps the fill because __init_end is missing.
             std::vector<uint32_t> fields = FilledUpTo(9);
             fields[8] = 0x50000103; // the copy ahead of the kernel's own
             return fields;
         }()},
        {"TwoCopiesOfEvery", Around(copies), 0, firstCopies},
        {"CopyBehindTheLast", Around({}, {{"__init_end", 0x61000000u, 0, kTextIndex}}), 0, kBootFields},
        {"CopiesAroundTheLast",
         Around({{"__init_end", 0x62000000u, 0, kTextIndex}}, {{"__init_end", 0x63000000u, 0, kTextIndex}}),
         0, copyAheadOfEnd},
        {"HeadVariants", Around(HeadVariants()), 0, kBootFields},
    };
    // The name has 13 characters, so `kept` runs from none of them, where the name starts at the
    // table's end, to all of them without the NUL. Together with the two placements that makes 28
    // rows, and in each the kernel's own record must still be the one found.
    for (bool tableLast : {false, true})
        for (uint32_t kept = 0; kept <= 13; kept++)
            cases.push_back({std::string("NameRunsIntoTheTableEnd") + (tableLast ? "OfTheFile" : "") +
                                 std::to_string(kept),
                             [=] { return NameIntoTheTableEnd(kept, tableLast); }, 0, kBootFields});
    return cases;
}

} // namespace

TEST_F(KernelImage, NearMissBootNamesAgreeWithTenLookups)
{
    RunCases(
        NearMissCases(), [](const NearMissCase &c) { return c.Image(); },
        [](const NearMissCase &c, const Image &, const ElfImage &parsed, DWORD code) {
            ASSERT_EQ(code, 0u);

            ElfImage after;
            BootResult fast = OnePass(parsed, &after);
            BootResult simple = TenLookups(parsed);
            // Comparing the two ways first and the fixed expectations after them separates two
            // kinds of failure: a disagreement points to the single pass, while an agreement on
            // wrong values points to the shared name lookup or to the row itself.
            EXPECT_EQ(fast.Code, simple.Code);
            EXPECT_EQ(fast.Fields, simple.Fields);
            EXPECT_EQ(fast.Lines, simple.Lines);
            EXPECT_EQ(fast.Code, c.Code);
            EXPECT_EQ(fast.Fields, c.Fields);

            // The record the pass keeps for the bootstrap bytes is the one a lookup finds, and the
            // bytes are the same either way.
            const uint8_t *state = ElfLookupSymbol(&parsed, "qv_InitialHardwareState");
            // On success the pass must have met and kept the state's record. After a failure it
            // may have stopped before reaching it, so null is allowed as well, but a pointer to
            // some other record is not.
            if (fast.Code == 0)
                EXPECT_EQ(after.BootstrapSymbol, state);
            else
                EXPECT_TRUE(after.BootstrapSymbol == nullptr || after.BootstrapSymbol == state);
            VmBootstrapInfo viaPass = FilledInfo(), viaLookup = FilledInfo();
            // A copy of the parse that no lookup has touched, so its load has to find the symbol
            // by name, while `after` may already carry it. Both must give the same code and the
            // same bytes, or the same untouched fill.
            ElfImage fresh = parsed;
            EXPECT_EQ(LoadBootstrapInfo(&after, &viaPass), LoadBootstrapInfo(&fresh, &viaLookup));
            EXPECT_EQ(BytesOf(viaPass), BytesOf(viaLookup));
        });
}

// ---- A kernel from the real toolchain -------------------------------------------------------------

namespace
{

// Tests/Data, or where the Windows build copies it: beside the test program.
std::string DataDir()
{
#ifdef _WIN32
    char program[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string path(program, length);
    // Keeps the path up to and including the last separator. If there is none, find_last_of gives
    // npos, adding 1 makes it 0, and the result is plain "Data". There is no separator at the end,
    // so the callers add their own.
    return path.substr(0, path.find_last_of("\\/") + 1) + "Data";
#else
    return QV_TEST_DATA_DIR;
#endif
}

std::vector<uint8_t> ReadFile(const std::string &path)
{
    // A file that cannot be opened gives an empty vector and no error. The callers notice through
    // their own checks on the size or the contents.
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What Tests/Data/realtool/regenerate.sh read with readelf when it linked the kernel.
struct Expected
{
    uint32_t Sections = 0, Symbols = 0;
    std::map<std::string, uint32_t> Values;
    std::vector<uint8_t> Bootstrap;
};

// Each line is a keyword and its values: "sections" and "symbols" with a decimal count, "symbol"
// with a name and a hexadecimal value, "bootstrap" with hexadecimal bytes. Lines with other
// keywords are skipped. A missing file leaves the struct empty, which the test catches by counting
// the symbols.
Expected ReadExpected(const std::string &path)
{
    Expected e;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
    {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "sections")
            in >> e.Sections;
        else if (key == "symbols")
            in >> e.Symbols;
        else if (key == "symbol")
        {
            std::string name, value;
            in >> name >> value;
            // Read as text first and converted with base 16, since the stream would take the
            // digits as decimal. stoul throws if no digits are there, so a damaged line ends the
            // test with an error.
            e.Values[name] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
        }
        else if (key == "bootstrap")
        {
            std::string byte;
            while (in >> byte)
                e.Bootstrap.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
        }
    }
    return e;
}

} // namespace

TEST_F(KernelImage, KernelLinkedByTheRealToolchain)
{
    const std::string dir = DataDir() + "/realtool/";
    Expected expected = ReadExpected(dir + "kernel.expected");
    ASSERT_EQ(expected.Values.size(), 10u) << "kernel.expected lists the ten boot symbols";
    ASSERT_EQ(expected.Bootstrap.size(), 8u);

    // Mapped as the create request maps it, and parsed from a copy of exactly its size.
    DWORD size = 0;
    const void *view = MapFileReadOnly((dir + "kernel.elf").c_str(), &size);
    ASSERT_NE(view, nullptr) << GetLastError();
    // The bytes are copied out while the view is alive, and the view is closed before the parse.
    // The comparison with an ordinary read of the file shows that the mapping gave the right
    // length and contents.
    std::vector<uint8_t> bytes(static_cast<const uint8_t *>(view), static_cast<const uint8_t *>(view) + size);
    EXPECT_EQ(bytes, ReadFile(dir + "kernel.elf"));
    ASSERT_TRUE(UnmapViewOfFile(view));

    Image image(bytes);
    ElfImage record;
    ASSERT_EQ(Parse(image, &record), 0u);
    EXPECT_EQ(record.SectionCount, expected.Sections);
    EXPECT_EQ(record.SymbolCount, expected.Symbols);
    EXPECT_NE(record.StringTable, nullptr);

    VmBootSymbols symbols = FilledSymbols();
    ASSERT_EQ(LookupRequiredSymbols(&record, &symbols), 0u);
    std::vector<uint32_t> fields = Fields(symbols);
    for (unsigned k = 0; k < 10; k++)
    {
        EXPECT_EQ(fields[k], expected.Values.at(kBootSymbols[k])) << kBootSymbols[k];
        const uint8_t *symbol = ElfLookupSymbol(&record, kBootSymbols[k]);
        ASSERT_NE(symbol, nullptr) << kBootSymbols[k];
        // Goes the way back, from the record to its name through the string table, so that a
        // lookup returning the wrong record with a matching value would still be noticed.
        EXPECT_STREQ(ElfGetSymbolName(&record, ElfSymbolField(symbol, ELF_ST_NAME)), kBootSymbols[k]);
    }
    VmBootstrapInfo info = FilledInfo();
    ASSERT_EQ(LoadBootstrapInfo(&record, &info), 0u);
    EXPECT_EQ(BytesOf(info), expected.Bootstrap);
    EXPECT_EQ(LogLines(), Lines(image));

    // Its sections by name, where the linker script put them.
    std::vector<std::string> names;
    // Stepping at 40 bytes is right here because this file's headers have that size. The list
    // includes the empty name of section 0 and so has as many entries as SectionCount.
    for (uint32_t i = 0; i < record.SectionCount; i++)
        names.push_back(
            ElfGetSectionName(&record, ElfSectionField(record.SectionTable + 40 * i, ELF_SH_NAME)));
    EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".init.text", ".data", ".bss", ".symtab",
                                               ".strtab", ".shstrtab"}));
    ExpectNothingLive();
}

TEST_F(KernelImage, EveryTruncationOfTheRealKernel)
{
    const std::vector<uint8_t> bytes = ReadFile(DataDir() + "/realtool/kernel.elf");
    // Guards the loop below: with a file that was not found the vector would be empty, and a
    // single refused length would make the test pass without having tested anything.
    ASSERT_GT(bytes.size(), 52u);
    for (size_t length = 0; length <= bytes.size(); length++)
    {
        Image image(bytes, length);
        ElfImage record;
        DWORD parsed = Parse(image, &record);
        // Where the linker put each table is not assumed, so the exact code for a given length is
        // left open. The test asks that each step answers with one of its codes; reads beyond the
        // prefix are left to the sanitizers, as each prefix has its own block.
        ASSERT_TRUE(parsed == 0 || parsed == ERROR_INVALID_DATA ||
                    (length < 52 && parsed == ERROR_INSUFFICIENT_BUFFER))
            << length << " " << parsed;
        if (parsed != 0)
            continue;
        VmBootSymbols symbols;
        DWORD looked = LookupRequiredSymbols(&record, &symbols);
        ASSERT_TRUE(looked == 0 || looked == ERROR_NOT_FOUND) << length;
        VmBootstrapInfo info;
        DWORD loaded = LoadBootstrapInfo(&record, &info);
        ASSERT_TRUE(loaded == 0 || loaded == ERROR_NOT_FOUND || loaded == ERROR_INVALID_DATA) << length;
    }
}

// ---- One record for two images; names against their table's last NUL; the fixed stride --------

// A record that held another image, or any bytes at all, parses an image exactly as a zeroed
// record does: the first image is freed before the second is parsed, so a field that kept a
// pointer into it would be a read of freed memory in the steps that follow.
TEST_F(KernelImage, SecondImageParsedIntoOneRecordKeepsNothingOfTheFirst)
{
    auto nameByte = [](std::vector<uint8_t> &b, const ElfLayout &l, uint32_t section, uint32_t at,
                       uint8_t value) {
        // Changes one character of a section's name inside the names table. At position 6,
        // ".symtab" becomes ".symtaX" and ".strtab" becomes ".strtaX", so the section remains
        // intact but is no longer recognized.
        b[l.shstrtabOffset + Get32(b, Sh(l, section, ELF_SH_NAME)) + at] = value;
    };
    struct Case
    {
        const char *What;
        Mutation Mutate;
        // Bootstrap is the code of the load and is looked at only if the parse passed; the refused
        // rows carry a 0 there without meaning.
        DWORD Parsed, Bootstrap;
    };
    const std::vector<Case> cases = {
        {"the bootable kernel", [](auto &, auto &) {}, 0, 0},
        {"without .symtab", [&](auto &b, auto &l) { nameByte(b, l, l.symtabIndex, 6, 'X'); }, 0,
         ERROR_NOT_FOUND},
        {"without .strtab", [&](auto &b, auto &l) { nameByte(b, l, l.strtabIndex, 6, 'X'); }, 0,
         ERROR_NOT_FOUND},
        {"without sections", [](auto &b, auto &) { Put16(b, ELF_E_SHNUM, 0); }, 0, ERROR_NOT_FOUND},
        {"a bad header", [](auto &b, auto &) { Put16(b, ELF_E_EHSIZE, 51); }, ERROR_INVALID_DATA, 0},
        {"names table outside",
         [](auto &b, auto &l) {
             // An offset equal to the image's length would be fine for an empty section, but this
             // table has bytes, so it ends outside. The refusal comes after the section table was
             // accepted, so the record is already partly filled at that point.
             Put32(b, Sh(l, l.shstrtabIndex, ELF_SH_OFFSET), static_cast<uint32_t>(b.size()));
         },
         ERROR_INVALID_DATA, 0},
    };
    ElfLayout layout;
    const std::vector<uint8_t> good = BootableKernel().Build(&layout);
    RunCases(cases, Mutated<Case>(good, layout),
             [](const Case &c, const Image &second, const ElfImage &fresh, DWORD parsed) {
                 ASSERT_EQ(parsed, c.Parsed);
                 for (bool heldKernel : {true, false})
                 {
                     SCOPED_TRACE(heldKernel ? "after a kernel" : "after any bytes");
                     ElfImage record;
                     std::memset(&record, 0xA5, sizeof(record));
                     if (heldKernel)
                     {
                         Image first(BootableKernel().Build());
                         VmBootSymbols symbols;
                         ASSERT_EQ(Parse(first, &record), 0u);
                         ASSERT_EQ(LookupRequiredSymbols(&record, &symbols), 0u);
                         ASSERT_NE(record.BootstrapSymbol, nullptr);
                     }
                     EXPECT_EQ(ElfParseImage(&record, second.Data(), second.Size()), c.Parsed);
                     // Both records were parsed from the same block, so even their pointers must
                     // be equal. This covers refused images as well, where the record has to match
                     // down to the fields that the parser did not reach.
                     EXPECT_EQ(std::memcmp(&record, &fresh, sizeof(record)), 0);
                     if (c.Parsed != 0)
                         continue;
                     VmBootstrapInfo info;
                     std::memset(&info, 0xEE, sizeof(info));
                     EXPECT_EQ(LoadBootstrapInfo(&record, &info), c.Bootstrap);
                     if (c.Bootstrap == 0)
                         EXPECT_EQ(std::vector<uint8_t>(info.Bytes, info.Bytes + 8), kBootstrap);
                 }
             });
}

// A section's name is terminated inside the names table exactly when it starts at or before the
// table's last NUL: the parser accepts such a name and refuses any other with 13, and
// ElfGetSectionName gives the same names, whatever lies between the NULs.
TEST_F(KernelImage, SectionNamesEndAtTheTablesLastNul)
{
    struct Case
    {
        const char *What;
        // A string that contains NULs. The rows give an explicit length of 6 for "ab\0cd\0",
        // because the constructor without a length would stop at the first NUL. In that table the
        // last NUL is at offset 5 and the four E's behind it have no end.
        std::string Table;
        uint32_t Name;
        DWORD Expected;
        const char *Got;
    };
    const std::vector<Case> cases = {
        {"one long name, at its start", std::string(15, 'A') + '\0', 0, 0, "AAAAAAAAAAAAAAA"},
        {"one long name, inside", std::string(15, 'A') + '\0', 14, 0, "A"},
        {"one long name, at its NUL", std::string(15, 'A') + '\0', 15, 0, ""},
        {"one long name, behind the table", std::string(15, 'A') + '\0', 16, ERROR_INVALID_DATA, nullptr},
        {"far behind the table", std::string(15, 'A') + '\0', 0xFFFFFFFFu, ERROR_INVALID_DATA, nullptr},
        {"no NUL at all", std::string(16, 'A'), 0, ERROR_INVALID_DATA, nullptr},
        {"names before the last NUL", std::string("ab\0cd\0", 6) + "EEEE", 3, 0, "cd"},
        {"at the last NUL", std::string("ab\0cd\0", 6) + "EEEE", 5, 0, ""},
        {"behind the last NUL", std::string("ab\0cd\0", 6) + "EEEE", 6, ERROR_INVALID_DATA, nullptr},
        {"the table's last byte", std::string("ab\0cd\0", 6) + "EEEE", 9, ERROR_INVALID_DATA, nullptr},
    };
    RunCases(
        cases,
        [](const Case &c) {
            const uint32_t size = static_cast<uint32_t>(c.Table.size());
            // The builder supplies an image of three sections with room for `size` bytes of names
            // at offset 52, right behind the header. The row's table then replaces those bytes,
            // and sections 0 and 1 are named by offset 0, so that in most rows the last section
            // alone decides.
            std::vector<uint8_t> bytes = QvFuzz::SectionNamesImage(3, size, QvFuzz::NamesShape::Hostile);
            std::memcpy(&bytes[52], c.Table.data(), size);
            const uint32_t table = Get32(bytes, ELF_E_SHOFF);
            for (uint32_t i = 0; i < 3; i++)
                Put32(bytes, table + 40 * i + ELF_SH_NAME, i == 2 ? c.Name : 0);
            return bytes;
        },
        [](const Case &c, const Image &image, const ElfImage &record, DWORD parsed) {
            ASSERT_EQ(parsed, c.Expected);
            if (c.Expected != 0)
                return;
            EXPECT_STREQ(ElfGetSectionName(&record, c.Name), c.Got);
            // Requires a pointer into the image itself, also for the empty names at a NUL. A
            // fallback empty string for a refused offset would have the same text but another
            // address.
            EXPECT_EQ(ElfGetSectionName(&record, c.Name),
                      reinterpret_cast<const char *>(image.Data()) + 52 + c.Name);
        });
}

// The header of section i lies 40 i bytes into the table whatever e_shentsize says, as symbols
// and section loading read it.
TEST_F(KernelImage, SectionHeaderAccessorStepsAtFortyBytes)
{
    for (uint16_t stride : {40, 48})
    {
        ElfBuilder b = BootableKernel();
        b.shentsize = stride;
        ElfLayout layout;
        Image image(b.Build(&layout));
        ElfImage record;
        ASSERT_EQ(Parse(image, &record), 0u) << stride;
        // With a stride of 48 the pointer for i > 0 falls between the builder's headers, and the
        // test fixes just the address, not what is read there. The offsets are compared where the
        // stride is 40 and both ways of stepping agree.
        for (uint32_t i = 0; i < kSectionCount; i++)
        {
            const uint8_t *header = ElfSectionHeader(&record, i);
            EXPECT_EQ(header, image.Data() + layout.shoff + 40 * i) << stride << " " << i;
            if (stride == 40)
                EXPECT_EQ(ElfSectionField(header, ELF_SH_OFFSET), layout.sectionOffsets[i]) << i;
        }
    }
}
