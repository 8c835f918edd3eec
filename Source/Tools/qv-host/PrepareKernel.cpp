// qv-host prepare-kernel: gives a stock i386 vmlinux the two symbols the library needs besides the
// kernel's own, without moving a loadable byte:
//   qv_EntryPoint            = _stext (startup_32, where the 32-bit boot protocol enters)
//   qv_InitialHardwareState  = 8 zero bytes inside .data that no sized symbol covers
// Both are appended as GLOBAL symbols after the last entry of .symtab, so the first global's index
// (sh_info) and every relocation's symbol index stay right; their names go after the end of
// .strtab. The grown tables are written after the file's last byte and only their two section
// headers (sh_offset, sh_size) are rewritten. The library's own parser then checks the result.

#include "QvHost.h"

#include <KernelImage.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace QvHost
{

namespace
{

constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtProgbits = 1;
constexpr uint16_t kShnUndef = 0;
constexpr uint16_t kShnLoreserve = 0xFF00;
constexpr uint8_t kStbGlobal = 1, kSttObject = 1, kSttFunc = 2;
constexpr uint32_t kStateSize = 8; // VmBootstrapInfo

uint32_t Get32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint16_t Get16(const std::vector<uint8_t> &b, size_t at)
{
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    std::memcpy(b.data() + at, &v, 4);
}

int Refuse(const std::string &why)
{
    std::fprintf(stderr, "qv-host: prepare-kernel: %s\n", why.c_str());
    return 1;
}

struct Header
{
    uint32_t name, type, flags, addr, offset, size, link, info, align, entsize;
};

Header ReadHeader(const std::vector<uint8_t> &b, size_t at)
{
    Header h;
    uint32_t *fields[] = {&h.name, &h.type, &h.flags, &h.addr,  &h.offset,
                          &h.size, &h.link, &h.info,  &h.align, &h.entsize};
    for (size_t i = 0; i < 10; i++)
        *fields[i] = Get32(b, at + 4 * i);
    return h;
}

std::string g_lastLibraryLine;

void OnLibraryLine(const char *line)
{
    g_lastLibraryLine = line;
}

// The library's own steps of VmCreate up to the device, quiet: parse, the ten symbols, the state.
bool LibraryAccepts(const std::string &path, std::string *why)
{
    LogSetCallback(OnLibraryLine);
    DWORD size = 0;
    const void *view = MapFileReadOnly(path.c_str(), &size);
    if (view == nullptr)
    {
        *why = "cannot map " + path + ": error " + std::to_string(GetLastError());
        return false;
    }
    ElfImage image;
    std::memset(&image, 0, sizeof(image));
    VmBootSymbols symbols;
    VmBootstrapInfo state;
    DWORD error = ElfParseImage(&image, view, size);
    if (error != 0)
        *why = "the library cannot parse the result: error " + std::to_string(error);
    else if ((error = LookupRequiredSymbols(&image, &symbols)) != 0)
        *why = "the library misses a boot symbol in the result: error " + std::to_string(error);
    else if ((error = LoadBootstrapInfo(&image, &state)) != 0)
        *why =
            "the library cannot read qv_InitialHardwareState in the result: error " + std::to_string(error);
    UnmapViewOfFile(view);
    if (error != 0)
        *why += " (" + g_lastLibraryLine + ")";
    return error == 0;
}

} // namespace

int PrepareKernel(const std::string &in, const std::string &out)
{
    std::ifstream file(in, std::ios::binary);
    if (!file)
        return Refuse("cannot read " + in);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();

    static const uint8_t kIdent[] = {0x7F, 'E', 'L', 'F', 1 /* ELF32 */, 1 /* little-endian */};
    if (b.size() < ELF_HEADER_SIZE || std::memcmp(b.data(), kIdent, sizeof(kIdent)) != 0 ||
        Get16(b, ELF_E_MACHINE) != 3 /* EM_386 */)
        return Refuse(in + " is not an ELF32 i386 file");
    uint32_t shoff = Get32(b, ELF_E_SHOFF);
    uint16_t shentsize = Get16(b, ELF_E_SHENTSIZE), shnum = Get16(b, ELF_E_SHNUM);
    uint16_t shstrndx = Get16(b, ELF_E_SHSTRNDX);
    if (shentsize != ELF_SECTION_HEADER_SIZE || shnum == 0 ||
        static_cast<uint64_t>(shoff) + static_cast<uint64_t>(shnum) * shentsize > b.size() ||
        shstrndx >= shnum)
        return Refuse(in + " has no usable section header table");
    std::vector<Header> sections;
    for (uint16_t i = 0; i < shnum; i++)
    {
        Header h = ReadHeader(b, shoff + static_cast<size_t>(i) * shentsize);
        if (h.type != SHT_NOBITS && static_cast<uint64_t>(h.offset) + h.size > b.size())
            return Refuse(in + ": section " + std::to_string(i) + " leaves the file");
        sections.push_back(h);
    }
    const Header &names = sections[shstrndx];
    auto sectionName = [&](const Header &h) {
        if (h.name >= names.size)
            return std::string();
        const char *s = reinterpret_cast<const char *>(b.data() + names.offset + h.name);
        return std::string(s, strnlen(s, names.size - h.name));
    };

    // The last .symtab, as the library takes it, and the string table it links to.
    int symtabIndex = -1, dataIndex = -1;
    for (uint16_t i = 0; i < shnum; i++)
    {
        if (sections[i].type == kShtSymtab && sectionName(sections[i]) == ".symtab")
            symtabIndex = i;
        if (sections[i].type == kShtProgbits && (sections[i].flags & SHF_ALLOC) &&
            sectionName(sections[i]) == ".data")
            dataIndex = i;
    }
    if (symtabIndex < 0)
        return Refuse(in + " has no .symtab: not a vmlinux with its symbols");
    Header &symtab = sections[symtabIndex];
    if (symtab.link >= shnum || sectionName(sections[symtab.link]) != ".strtab" ||
        symtab.size % ELF_SYMBOL_SIZE != 0)
        return Refuse(in + ": .symtab does not link to a .strtab");
    uint32_t strtabIndex = symtab.link;
    Header &strtab = sections[strtabIndex];
    if (dataIndex < 0)
        return Refuse(in + " has no .data section: not a vmlinux");
    const Header &data = sections[dataIndex];

    uint32_t count = symtab.size / ELF_SYMBOL_SIZE;
    auto symbolName = [&](uint32_t at) {
        uint32_t name = Get32(b, at);
        if (name >= strtab.size)
            return std::string();
        const char *s = reinterpret_cast<const char *>(b.data() + strtab.offset + name);
        return std::string(s, strnlen(s, strtab.size - name));
    };
    bool haveStext = false;
    uint32_t stext = 0;
    uint16_t stextSection = 0;
    std::vector<std::pair<uint32_t, uint32_t>> covered; // [value, value + size) of sized symbols in .data
    std::vector<uint32_t> starts;                       // the value of every symbol in .data
    for (uint32_t i = 0; i < count; i++)
    {
        size_t at = symtab.offset + static_cast<size_t>(i) * ELF_SYMBOL_SIZE;
        std::string name = symbolName(at);
        if (name == "qv_EntryPoint" || name == "qv_InitialHardwareState")
            return Refuse(in + " already has " + name + "; it was prepared before");
        uint32_t value = Get32(b, at + ELF_ST_VALUE), size = Get32(b, at + ELF_ST_SIZE);
        uint16_t index = Get16(b, at + ELF_ST_SHNDX);
        if (name == "_stext" && !haveStext && index != kShnUndef && index < kShnLoreserve)
        {
            haveStext = true;
            stext = value;
            stextSection = index;
        }
        // By value, not by section index: some symbols' index does not hold their value.
        if (size != 0 && value < data.addr + data.size && value + static_cast<uint64_t>(size) > data.addr)
            covered.emplace_back(value, value + size);
        if (value >= data.addr && value < data.addr + data.size)
            starts.push_back(value);
    }
    if (!haveStext)
        return Refuse(in + " has no defined _stext: not a vmlinux");

    // Padding: 8-aligned zero bytes behind the end of a sized symbol, before the next symbol of any
    // kind starts and outside every sized symbol. A gap behind an unsized label is not taken: such
    // labels (init_thread_union, the start of a table) mark memory the kernel uses without a size.
    std::sort(covered.begin(), covered.end());
    std::sort(starts.begin(), starts.end());
    uint64_t dataEnd = static_cast<uint64_t>(data.addr) + data.size;
    std::vector<uint64_t> reach(covered.size()); // the highest end among covered[0..i]
    for (size_t i = 0; i < covered.size(); i++)
        reach[i] = std::max<uint64_t>(covered[i].second, i != 0 ? reach[i - 1] : 0);
    uint32_t state = 0;
    bool haveState = false;
    for (const auto &object : covered)
    {
        uint64_t candidate = (static_cast<uint64_t>(object.second) + 7u) & ~7ull;
        if (candidate < data.addr || candidate + kStateSize > dataEnd)
            continue;
        auto following = std::lower_bound(starts.begin(), starts.end(), object.second);
        if (following != starts.end() && *following < candidate + kStateSize)
            continue;
        // The sized symbols that start before the candidate's end; one of them reaches into it?
        size_t before = static_cast<size_t>(
            std::lower_bound(covered.begin(), covered.end(),
                             std::make_pair(static_cast<uint32_t>(candidate + kStateSize), 0u)) -
            covered.begin());
        bool inside = before != 0 && reach[before - 1] > candidate;
        size_t at = data.offset + static_cast<size_t>(candidate - data.addr);
        if (inside ||
            !std::all_of(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + kStateSize),
                         [](uint8_t v) { return v == 0; }))
            continue;
        haveState = true;
        state = static_cast<uint32_t>(candidate);
        break;
    }
    if (!haveState)
        return Refuse(in + ": .data has no 8 zero bytes outside every sized symbol");

    // The grown string and symbol tables, after the file's last byte.
    std::vector<uint8_t> strings(b.begin() + strtab.offset, b.begin() + strtab.offset + strtab.size);
    uint32_t entryName = static_cast<uint32_t>(strings.size());
    for (char c : std::string("qv_EntryPoint"))
        strings.push_back(static_cast<uint8_t>(c));
    strings.push_back(0);
    uint32_t stateName = static_cast<uint32_t>(strings.size());
    for (char c : std::string("qv_InitialHardwareState"))
        strings.push_back(static_cast<uint8_t>(c));
    strings.push_back(0);

    std::vector<uint8_t> symbols(b.begin() + symtab.offset, b.begin() + symtab.offset + symtab.size);
    auto addSymbol = [&](uint32_t name, uint32_t value, uint32_t size, uint8_t type, uint16_t index) {
        uint8_t entry[ELF_SYMBOL_SIZE] = {};
        std::memcpy(entry + ELF_ST_NAME, &name, 4);
        std::memcpy(entry + ELF_ST_VALUE, &value, 4);
        std::memcpy(entry + ELF_ST_SIZE, &size, 4);
        entry[12] = static_cast<uint8_t>(kStbGlobal << 4 | type);
        std::memcpy(entry + ELF_ST_SHNDX, &index, 2);
        symbols.insert(symbols.end(), entry, entry + sizeof(entry));
    };
    addSymbol(entryName, stext, 0, kSttFunc, stextSection);
    addSymbol(stateName, state, kStateSize, kSttObject, static_cast<uint16_t>(dataIndex));

    b.resize((b.size() + 3) & ~size_t{3}, 0);
    uint32_t symbolsAt = static_cast<uint32_t>(b.size());
    b.insert(b.end(), symbols.begin(), symbols.end());
    uint32_t stringsAt = static_cast<uint32_t>(b.size());
    b.insert(b.end(), strings.begin(), strings.end());
    size_t symtabHeader = shoff + static_cast<size_t>(symtabIndex) * shentsize;
    size_t strtabHeader = shoff + static_cast<size_t>(strtabIndex) * shentsize;
    Put32(b, symtabHeader + ELF_SH_OFFSET, symbolsAt);
    Put32(b, symtabHeader + ELF_SH_SIZE, static_cast<uint32_t>(symbols.size()));
    Put32(b, strtabHeader + ELF_SH_OFFSET, stringsAt);
    Put32(b, strtabHeader + ELF_SH_SIZE, static_cast<uint32_t>(strings.size()));

    std::ofstream result(out, std::ios::binary | std::ios::trunc);
    if (!result.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size())) ||
        !result.flush())
        return Refuse("cannot write " + out);
    result.close();

    std::string why;
    if (!LibraryAccepts(out, &why))
    {
        std::remove(out.c_str());
        return Refuse(why);
    }
    char line[200];
    std::snprintf(
        line, sizeof(line),
        "qv-host: prepared %s: qv_EntryPoint = _stext = 0x%08x, qv_InitialHardwareState = 0x%08x in .data",
        out.c_str(), stext, state);
    std::puts(line);
    return 0;
}

} // namespace QvHost
