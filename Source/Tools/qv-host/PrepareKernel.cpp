// qv-host prepare-kernel's rules: gives a stock i386 vmlinux the two symbols the library needs
// besides the kernel's own, without moving a loadable byte:
//   qv_EntryPoint            = _stext (startup_32, where the 32-bit boot protocol enters)
//   qv_InitialHardwareState  = 8 zero bytes inside .data that no sized symbol covers
// Both are appended as GLOBAL symbols after the last entry of .symtab, so the first global's index
// (sh_info) and every relocation's symbol index stay right; their names go after the end of
// .strtab. The grown tables are written after the file's last byte and only their two section
// headers (sh_offset, sh_size) are rewritten. The library's own parser then checks the result.
//
// This is a function over bytes, so that a fuzz target runs exactly these rules; reading IN and
// writing OUT safely is PrepareKernelFiles.cpp's. The input is hostile: every table it reads must
// lie inside it whatever its type says, and a name costs the same however long its table is (each
// table's last NUL is found once, as the library's parser does).

#include "QvHost.h"

#include "ElfBuilder.h"

#include <ByteOrder.h>
#include <KernelImage.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace QvHost
{

namespace
{

// The ELF vocabulary and the fields of built bytes are the image builder's.
using QvTest::kShnLoreserve;
using QvTest::kShnUndef;
using QvTest::kShtProgbits;
using QvTest::kShtSymtab;
using QvTest::kStbGlobal;
using QvTest::kSttFunc;
using QvTest::kSttObject;
using QvTest::Put32;

constexpr uint32_t kStateSize = 8; // VmBootstrapInfo
const char kEntryName[] = "qv_EntryPoint";
const char kStateName[] = "qv_InitialHardwareState";

// A field of the input, which the caller checked lies inside it.
uint32_t Get32(const uint8_t *b, size_t at)
{
    return QvRead32(b + at);
}

uint16_t Get16(const uint8_t *b, size_t at)
{
    return QvRead16(b + at);
}

struct Header
{
    uint32_t name, type, flags, addr, offset, size, link, info, align, entsize;
};

Header ReadHeader(const uint8_t *b, size_t at)
{
    Header h;
    uint32_t *fields[] = {&h.name, &h.type, &h.flags, &h.addr,  &h.offset,
                          &h.size, &h.link, &h.info,  &h.align, &h.entsize};
    for (size_t i = 0; i < 10; i++)
        *fields[i] = Get32(b, at + 4 * i);
    return h;
}

// A table's bytes lie inside the file of `size` bytes.
bool Inside(const Header &h, size_t size)
{
    return static_cast<uint64_t>(h.offset) + h.size <= size;
}

std::string Range(const Header &h)
{
    return "[" + std::to_string(h.offset) + ", +" + std::to_string(h.size) + ")";
}

// A string table inside the file. A name ends inside it exactly when it starts before the end of
// its last NUL (`terminated`), which is found once; then comparing a name with a fixed one reads
// no more than the fixed one's bytes.
struct Strings
{
    const uint8_t *bytes = nullptr;
    uint32_t size = 0, terminated = 0;

    Strings(const uint8_t *file, const Header &h) : bytes(file + h.offset), size(h.size), terminated(h.size)
    {
        while (terminated != 0 && bytes[terminated - 1] != 0)
            terminated--;
    }

    bool Ends(uint32_t at) const
    {
        return at < terminated;
    }

    // The name at `at` is `name`, a literal with its NUL.
    template <size_t N>
    bool Is(uint32_t at, const char (&name)[N]) const
    {
        return Ends(at) && N <= size - at && std::memcmp(bytes + at, name, N) == 0;
    }
};

std::string g_lastLibraryLine;

void OnLibraryLine(const char *line)
{
    g_lastLibraryLine = line;
}

} // namespace

bool LibraryAcceptsKernel(const void *image, size_t size, std::string *why)
{
    if (size > MAXDWORD)
    {
        *why = "the result is 4 GiB or larger, more than the library maps";
        return false;
    }
    // The library's own steps of VmCreate up to the device, quiet: parse, the ten symbols, the state.
    LogSetCallback(OnLibraryLine);
    ElfImage parsed;
    std::memset(&parsed, 0, sizeof(parsed));
    VmBootSymbols symbols;
    VmBootstrapInfo state;
    DWORD error = ElfParseImage(&parsed, image, static_cast<DWORD>(size));
    if (error != 0)
        *why = "the library cannot parse the result: error " + std::to_string(error);
    else if ((error = LookupRequiredSymbols(&parsed, &symbols)) != 0)
        *why = "the library misses a boot symbol in the result: error " + std::to_string(error);
    else if ((error = LoadBootstrapInfo(&parsed, &state)) != 0)
        *why =
            "the library cannot read qv_InitialHardwareState in the result: error " + std::to_string(error);
    LogSetCallback(nullptr);
    if (error != 0)
        *why += " (" + g_lastLibraryLine + ")";
    return error == 0;
}

bool LooksLikeBzImage(const uint8_t *image, size_t size)
{
    // The x86 boot sector's signature ends its first 512 bytes; the setup header behind it opens
    // with "HdrS" (the Linux boot protocol).
    constexpr size_t kBootFlag = 0x1FE, kHeader = 0x202;
    const bool bootSector = size >= kBootFlag + 2 && image[kBootFlag] == 0x55 && image[kBootFlag + 1] == 0xAA;
    const bool setupHeader = size >= kHeader + 4 && std::memcmp(image + kHeader, "HdrS", 4) == 0;
    return bootSector || setupHeader;
}

bool PrepareKernelImage(const uint8_t *b, size_t size, const std::string &in, PreparedKernel *result,
                        std::string *why)
{
    auto refuse = [why](const std::string &text) {
        *why = text;
        return false;
    };
    static const uint8_t kIdent[] = {0x7F, 'E', 'L', 'F', 1 /* ELF32 */, 1 /* little-endian */};
    if (size < ELF_HEADER_SIZE || std::memcmp(b, kIdent, sizeof(kIdent)) != 0 ||
        Get16(b, ELF_E_MACHINE) != 3 /* EM_386 */)
        return refuse(in + " is not an ELF32 i386 file" +
                      (LooksLikeBzImage(b, size)
                           ? std::string(": it starts like a bzImage (an x86 boot sector); "
                                         "prepare the vmlinux of the kernel build instead")
                           : std::string()));
    uint32_t shoff = Get32(b, ELF_E_SHOFF);
    uint16_t shentsize = Get16(b, ELF_E_SHENTSIZE), shnum = Get16(b, ELF_E_SHNUM);
    uint16_t shstrndx = Get16(b, ELF_E_SHSTRNDX);
    if (shentsize != ELF_SECTION_HEADER_SIZE || shnum == 0 ||
        static_cast<uint64_t>(shoff) + static_cast<uint64_t>(shnum) * shentsize > size || shstrndx >= shnum)
        return refuse(in + " has no usable section header table");
    std::vector<Header> sections;
    sections.reserve(shnum);
    for (uint16_t i = 0; i < shnum; i++)
    {
        Header h = ReadHeader(b, shoff + static_cast<size_t>(i) * shentsize);
        if (h.type != SHT_NOBITS && !Inside(h, size))
            return refuse(in + ": section " + std::to_string(i) + " leaves the file");
        sections.push_back(h);
    }
    // The tables read below are read from the file whatever their type says.
    const std::string fileSize = " lies outside the file of " + std::to_string(size) + " bytes";
    if (!Inside(sections[shstrndx], size))
        return refuse(in + ": the section-name table (section " + std::to_string(shstrndx) + ") " +
                      Range(sections[shstrndx]) + fileSize);
    const Strings names(b, sections[shstrndx]);
    // As the library's parser has it: every section's name ends inside the table.
    for (uint16_t i = 0; i < shnum; i++)
        if (!names.Ends(sections[i].name))
            return refuse(in + ": the name of section " + std::to_string(i) +
                          " does not end inside the section-name table");

    // The last .symtab, as the library takes it, and the string table it links to.
    int symtabIndex = -1, dataIndex = -1;
    for (uint16_t i = 0; i < shnum; i++)
    {
        if (sections[i].type == kShtSymtab && names.Is(sections[i].name, ".symtab"))
            symtabIndex = i;
        if (sections[i].type == kShtProgbits && (sections[i].flags & SHF_ALLOC) &&
            names.Is(sections[i].name, ".data"))
            dataIndex = i;
    }
    if (symtabIndex < 0)
        return refuse(in + " has no .symtab: not a vmlinux with its symbols");
    const Header &symtab = sections[symtabIndex];
    if (symtab.link >= shnum || !names.Is(sections[symtab.link].name, ".strtab") ||
        symtab.size % ELF_SYMBOL_SIZE != 0)
        return refuse(in + ": .symtab does not link to a .strtab");
    const uint32_t strtabIndex = symtab.link;
    const Header &strtab = sections[strtabIndex];
    if (!Inside(strtab, size))
        return refuse(in + ": .strtab (section " + std::to_string(strtabIndex) + ") " + Range(strtab) +
                      fileSize);
    const Strings symbolNames(b, strtab);
    if (dataIndex < 0)
        return refuse(in + " has no .data section: not a vmlinux");
    const Header &data = sections[dataIndex];
    const uint64_t dataStart = data.addr, dataEnd = static_cast<uint64_t>(data.addr) + data.size;

    const uint32_t count = symtab.size / ELF_SYMBOL_SIZE;
    bool haveStext = false;
    uint32_t stext = 0;
    uint16_t stextSection = 0;
    std::vector<std::pair<uint32_t, uint64_t>> covered; // [value, value + size) of sized symbols in .data
    std::vector<uint32_t> starts;                       // the value of every symbol in .data
    // The first symbol whose name does not end inside .strtab. The library matches such a name with
    // nothing, but the grown table would give it whatever follows: one of the two new names, say.
    uint32_t unended = count;
    for (uint32_t i = 0; i < count; i++)
    {
        const size_t at = symtab.offset + static_cast<size_t>(i) * ELF_SYMBOL_SIZE;
        const uint32_t name = Get32(b, at + ELF_ST_NAME);
        if (unended == count && !symbolNames.Ends(name))
            unended = i;
        const bool entry = symbolNames.Is(name, kEntryName);
        if (entry || symbolNames.Is(name, kStateName))
            return refuse(in + " already has " + (entry ? kEntryName : kStateName) +
                          "; it was prepared before");
        const uint32_t value = Get32(b, at + ELF_ST_VALUE), length = Get32(b, at + ELF_ST_SIZE);
        const uint16_t index = Get16(b, at + ELF_ST_SHNDX);
        if (!haveStext && index != kShnUndef && index < kShnLoreserve && symbolNames.Is(name, "_stext"))
        {
            haveStext = true;
            stext = value;
            stextSection = index;
        }
        // By value, not by section index: some symbols' index does not hold their value.
        const uint64_t end = static_cast<uint64_t>(value) + length;
        if (length != 0 && value < dataEnd && end > dataStart)
            covered.emplace_back(value, end);
        if (value >= dataStart && value < dataEnd)
            starts.push_back(value);
    }
    if (!haveStext)
        return refuse(in + " has no defined _stext: not a vmlinux");
    if (unended != count)
        return refuse(in + ": the name of symbol " + std::to_string(unended) +
                      " does not end inside .strtab");

    // Padding: 8-aligned zero bytes behind the end of a sized symbol, before the next symbol of any
    // kind starts and outside every sized symbol. A gap behind an unsized label is not taken: such
    // labels (init_thread_union, the start of a table) mark memory the kernel uses without a size.
    std::sort(covered.begin(), covered.end());
    std::sort(starts.begin(), starts.end());
    std::vector<uint64_t> reach(covered.size()); // the highest end among covered[0..i]
    for (size_t i = 0; i < covered.size(); i++)
        reach[i] = std::max<uint64_t>(covered[i].second, i != 0 ? reach[i - 1] : 0);
    uint32_t state = 0;
    bool haveState = false;
    for (const auto &object : covered)
    {
        const uint64_t candidate = (object.second + 7u) & ~7ull;
        if (candidate < dataStart || candidate + kStateSize > dataEnd)
            continue;
        auto following = std::lower_bound(starts.begin(), starts.end(), object.second,
                                          [](uint32_t start, uint64_t end) { return start < end; });
        if (following != starts.end() && *following < candidate + kStateSize)
            continue;
        // The sized symbols that start before the candidate's end; one of them reaches into it?
        const size_t before =
            static_cast<size_t>(std::lower_bound(covered.begin(), covered.end(), candidate + kStateSize,
                                                 [](const std::pair<uint32_t, uint64_t> &c, uint64_t end) {
                                                     return c.first < end;
                                                 }) -
                                covered.begin());
        const bool inside = before != 0 && reach[before - 1] > candidate;
        const uint8_t *bytes = b + data.offset + static_cast<size_t>(candidate - dataStart);
        if (inside || !std::all_of(bytes, bytes + kStateSize, [](uint8_t v) { return v == 0; }))
            continue;
        haveState = true;
        state = static_cast<uint32_t>(candidate);
        break;
    }
    if (!haveState)
        return refuse(in + ": .data has no 8 zero bytes outside every sized symbol");

    // The grown string and symbol tables, after the file's last byte; every offset fits 32 bits.
    const size_t aligned = (size + 3) & ~size_t{3};
    const uint64_t grown = static_cast<uint64_t>(aligned) + symtab.size + 2 * ELF_SYMBOL_SIZE + strtab.size +
                           sizeof(kEntryName) + sizeof(kStateName);
    if (grown > MAXDWORD)
        return refuse(in + " would grow to 4 GiB or more with its two symbols");
    std::vector<uint8_t> strings(b + strtab.offset, b + strtab.offset + strtab.size);
    const uint32_t entryName = static_cast<uint32_t>(strings.size());
    strings.insert(strings.end(), kEntryName, kEntryName + sizeof(kEntryName));
    const uint32_t stateName = static_cast<uint32_t>(strings.size());
    strings.insert(strings.end(), kStateName, kStateName + sizeof(kStateName));

    std::vector<uint8_t> symbols(b + symtab.offset, b + symtab.offset + symtab.size);
    auto addSymbol = [&](uint32_t name, uint32_t value, uint32_t length, uint8_t type, uint16_t index) {
        uint8_t entry[ELF_SYMBOL_SIZE] = {};
        QvWrite32(entry + ELF_ST_NAME, name);
        QvWrite32(entry + ELF_ST_VALUE, value);
        QvWrite32(entry + ELF_ST_SIZE, length);
        entry[12] = static_cast<uint8_t>(kStbGlobal << 4 | type);
        QvWrite16(entry + ELF_ST_SHNDX, index);
        symbols.insert(symbols.end(), entry, entry + sizeof(entry));
    };
    addSymbol(entryName, stext, 0, kSttFunc, stextSection);
    addSymbol(stateName, state, kStateSize, kSttObject, static_cast<uint16_t>(dataIndex));

    std::vector<uint8_t> &out = result->bytes;
    out.assign(b, b + size);
    out.resize(aligned, 0);
    const uint32_t symbolsAt = static_cast<uint32_t>(out.size());
    out.insert(out.end(), symbols.begin(), symbols.end());
    const uint32_t stringsAt = static_cast<uint32_t>(out.size());
    out.insert(out.end(), strings.begin(), strings.end());
    const size_t symtabHeader = shoff + static_cast<size_t>(symtabIndex) * shentsize;
    const size_t strtabHeader = shoff + static_cast<size_t>(strtabIndex) * shentsize;
    Put32(out, symtabHeader + ELF_SH_OFFSET, symbolsAt);
    Put32(out, symtabHeader + ELF_SH_SIZE, static_cast<uint32_t>(symbols.size()));
    Put32(out, strtabHeader + ELF_SH_OFFSET, stringsAt);
    Put32(out, strtabHeader + ELF_SH_SIZE, static_cast<uint32_t>(strings.size()));
    result->entry = stext;
    result->state = state;
    if (!LibraryAcceptsKernel(out.data(), out.size(), why))
    {
        out.clear();
        return false;
    }
    return true;
}

} // namespace QvHost
