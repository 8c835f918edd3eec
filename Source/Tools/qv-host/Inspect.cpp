// qv-host inspect: the library's own parser, symbol and section code on a kernel image, without a
// driver. It walks the steps of VmCreate up to the device and reports what they find, and where
// the image would not boot, the lines and the code VmCreate would report.

#include "QvHost.h"

#include <NativeInternal.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace QvHost
{

namespace
{

bool g_echo = false;
std::vector<std::string> g_lines;

void OnLibraryLine(const char *line)
{
    g_lines.push_back(line);
    if (g_echo)
    {
        std::fputs(line, stdout);
        std::fputc('\n', stdout);
    }
}

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

// The flag letters of `readelf -S`, lowest bit first.
std::string FlagLetters(uint32_t flags)
{
    static const struct
    {
        uint32_t bit;
        char letter;
    } kFlags[] = {{0x1, 'W'},  {0x2, 'A'},   {0x4, 'X'},   {0x10, 'M'},  {0x20, 'S'},  {0x40, 'I'},
                  {0x80, 'L'}, {0x100, 'O'}, {0x200, 'G'}, {0x400, 'T'}, {0x800, 'C'}, {0x80000000u, 'E'}};
    std::string out;
    for (const auto &flag : kFlags)
        if (flags & flag.bit)
            out += flag.letter;
    return out;
}

uint16_t Read16(const uint8_t *field)
{
    uint16_t value;
    std::memcpy(&value, field, sizeof(value));
    return value;
}

struct Section
{
    uint32_t index, type, flags, address, offset, size;
    std::string name;
};

struct BootSymbol
{
    std::string name;
    bool found;
    uint32_t value, size, section;
};

struct Load
{
    uint32_t index;
    std::string name;
    bool zeroFill;
    uint32_t address, size;
};

struct Report
{
    std::string file;
    uint32_t size = 0;
    bool parsed = false;
    // The header as the parser saw it; the image is unmapped before anything is printed.
    uint8_t elfClass = 0;
    uint16_t machine = 0, entrySize = 0, namesIndex = 0;
    uint32_t tableOffset = 0, sectionCount = 0, symbolCount = 0;
    std::vector<Section> sections;
    std::vector<BootSymbol> symbols;
    bool haveBootstrap = false;
    VmBootstrapInfo bootstrap = {};
    std::vector<Load> loads;
    uint32_t error = 0;
    std::string failedStep;
};

// The steps of VmCreate before it opens the device, each logging as VmCreate does.
void Walk(Report &r)
{
    DWORD size = 0;
    const void *view = MapFileReadOnly(r.file.c_str(), &size);
    if (view == nullptr)
    {
        r.error = GetLastError();
        LogPrintf("Cannot map kernel file: %d", static_cast<int>(r.error));
        r.failedStep = "map";
        return;
    }
    r.size = size;
    ElfImage image;
    std::memset(&image, 0, sizeof(image));
    r.error = ElfParseImage(&image, view, size);
    if (r.error != 0)
    {
        LogPrintf("Cannot parse ELF image: %d", static_cast<int>(r.error));
        r.failedStep = "parse";
        UnmapViewOfFile(view);
        return;
    }
    r.parsed = true;
    r.elfClass = image.Header[ELF_E_IDENT_CLASS];
    r.machine = Read16(image.Header + ELF_E_MACHINE);
    r.entrySize = Read16(image.Header + ELF_E_SHENTSIZE);
    r.namesIndex = Read16(image.Header + ELF_E_SHSTRNDX);
    r.tableOffset = static_cast<uint32_t>(image.SectionTable - image.Base);
    r.sectionCount = image.SectionCount;
    r.symbolCount = image.SymbolCount;

    // Every section header at the stride the section loading uses.
    for (uint32_t i = 0; i < image.SectionCount; i++)
    {
        const uint8_t *h = image.SectionTable + static_cast<size_t>(i) * ELF_SECTION_HEADER_SIZE;
        r.sections.push_back({i, ElfSectionField(h, ELF_SH_TYPE), ElfSectionField(h, ELF_SH_FLAGS),
                              ElfSectionField(h, ELF_SH_ADDR), ElfSectionField(h, ELF_SH_OFFSET),
                              ElfSectionField(h, ELF_SH_SIZE),
                              ElfGetSectionName(&image, ElfSectionField(h, ELF_SH_NAME))});
    }
    for (const char *name : BootSymbolNames)
    {
        const uint8_t *symbol = ElfLookupSymbol(&image, name);
        r.symbols.push_back({name, symbol != nullptr, symbol ? ElfSymbolField(symbol, ELF_ST_VALUE) : 0,
                             symbol ? ElfSymbolField(symbol, ELF_ST_SIZE) : 0,
                             symbol ? Read16(symbol + ELF_ST_SHNDX) : 0u});
    }

    VmBootSymbols values;
    r.error = LookupRequiredSymbols(&image, &values);
    if (r.error != 0)
    {
        LogPrintf("Cannot lookup required symbols: %d", static_cast<int>(r.error));
        r.failedStep = "symbols";
        UnmapViewOfFile(view);
        return;
    }
    r.error = LoadBootstrapInfo(&image, &r.bootstrap);
    if (r.error != 0)
    {
        LogPrintf("Cannot load bootstrap info: %d", static_cast<int>(r.error));
        r.failedStep = "bootstrap";
        UnmapViewOfFile(view);
        return;
    }
    r.haveBootstrap = true;

    // The section requests VmLoadSections would send, and what would stop it before the device.
    for (const Section &s : r.sections)
    {
        if (!(s.flags & SHF_ALLOC))
            continue;
        bool zeroFill = s.type == SHT_NOBITS;
        if (!zeroFill)
        {
            const uint8_t *h = image.SectionTable + static_cast<size_t>(s.index) * ELF_SECTION_HEADER_SIZE;
            uint32_t error = 0;
            if (ElfGetSectionData(&image, h) == nullptr)
                error = ERROR_NOT_FOUND;
            else if (static_cast<uint64_t>(s.size) + sizeof(VmSectionRequest) > MAXDWORD)
                error = ERROR_NOT_ENOUGH_MEMORY;
            if (error != 0)
            {
                LogPrintf("Cannot load section %s: %d", s.name.c_str(), static_cast<int>(error));
                LogPrintf("Cannot load required sections: %d", static_cast<int>(error));
                r.error = error;
                r.failedStep = "sections";
                UnmapViewOfFile(view);
                return;
            }
        }
        r.loads.push_back({s.index, s.name, zeroFill, s.address, s.size});
    }
    UnmapViewOfFile(view);
}

struct Totals
{
    uint32_t dataSections = 0, zeroFillSections = 0;
    uint64_t dataBytes = 0, zeroFillBytes = 0;
};

Totals Sum(const Report &r)
{
    Totals t;
    for (const Load &l : r.loads)
    {
        if (l.zeroFill)
        {
            t.zeroFillSections++;
            t.zeroFillBytes += l.size;
        }
        else
        {
            t.dataSections++;
            t.dataBytes += l.size;
        }
    }
    return t;
}

void PrintText(const Report &r)
{
    if (r.parsed)
    {
        std::printf("ELF32 i386 image of %u bytes: %u section headers at %s (%u bytes each), section names "
                    "in section %u, %u symbols\n",
                    r.size, r.sectionCount, Hex(r.tableOffset).c_str(), r.entrySize, r.namesIndex,
                    r.symbolCount);
        std::printf("Boot symbols:\n");
        for (const BootSymbol &s : r.symbols)
        {
            if (s.found)
                std::printf("  %-24s %s  size %-6u section %u\n", s.name.c_str(), Hex(s.value).c_str(),
                            s.size, s.section);
            else
                std::printf("  %-24s missing\n", s.name.c_str());
        }
    }
    if (r.haveBootstrap)
    {
        std::printf("Bootstrap info (qv_InitialHardwareState):");
        for (uint8_t b : r.bootstrap.Bytes)
            std::printf(" %02x", b);
        std::printf("\n");
    }
    if (r.error == 0)
    {
        std::printf("Sections VmCreate sends:\n");
        for (const Load &l : r.loads)
            std::printf("  [%2u] %-16s %-9s %s  %u bytes\n", l.index, l.name.c_str(),
                        l.zeroFill ? "zero-fill" : "data", Hex(l.address).c_str(), l.size);
        Totals t = Sum(r);
        std::printf("  %zu sections: %u with data (%llu bytes), %u zero-filled (%llu bytes)\n",
                    r.loads.size(), t.dataSections, static_cast<unsigned long long>(t.dataBytes),
                    t.zeroFillSections, static_cast<unsigned long long>(t.zeroFillBytes));
        std::printf("The image passes every step of VmCreate up to the device.\n");
    }
    std::fflush(stdout);
    if (r.error != 0)
        std::fprintf(stderr, "qv-host: VmCreate would fail: error %u (%s)\n", r.error,
                     SystemText(r.error).c_str());
}

void PrintJson(const Report &r)
{
    using json = nlohmann::ordered_json;
    json out;
    out["file"] = r.file;
    out["size"] = r.size;
    out["passes"] = r.error == 0;
    out["error"] = r.error;
    out["errorText"] = r.error == 0 ? "" : SystemText(r.error);
    out["failedStep"] = r.failedStep.empty() ? json(nullptr) : json(r.failedStep);
    out["log"] = g_lines;
    if (r.parsed)
    {
        out["elf"] = {{"class", r.elfClass},
                      {"machine", r.machine},
                      {"sectionHeaderOffset", r.tableOffset},
                      {"sectionHeaderSize", r.entrySize},
                      {"sectionCount", r.sectionCount},
                      {"sectionNamesIndex", r.namesIndex},
                      {"symbolCount", r.symbolCount}};
    }
    json sections = json::array();
    for (const Section &s : r.sections)
        sections.push_back({{"index", s.index},
                            {"name", s.name},
                            {"type", s.type},
                            {"flags", s.flags},
                            {"flagLetters", FlagLetters(s.flags)},
                            {"address", s.address},
                            {"offset", s.offset},
                            {"size", s.size}});
    out["sections"] = sections;
    json symbols = json::array();
    for (const BootSymbol &s : r.symbols)
    {
        json symbol = {{"name", s.name}, {"found", s.found}};
        if (s.found)
        {
            symbol["value"] = s.value;
            symbol["size"] = s.size;
            symbol["section"] = s.section;
        }
        symbols.push_back(symbol);
    }
    out["bootSymbols"] = symbols;
    out["bootstrapInfo"] =
        r.haveBootstrap
            ? json(std::vector<uint8_t>(std::begin(r.bootstrap.Bytes), std::end(r.bootstrap.Bytes)))
            : json(nullptr);
    json loads = json::array();
    for (const Load &l : r.loads)
        loads.push_back({{"index", l.index},
                         {"name", l.name},
                         {"kind", l.zeroFill ? "zero-fill" : "data"},
                         {"address", l.address},
                         {"size", l.size}});
    out["load"] = loads;
    Totals t = Sum(r);
    out["totals"] = {{"sections", r.loads.size()},
                     {"dataSections", t.dataSections},
                     {"dataBytes", t.dataBytes},
                     {"zeroFillSections", t.zeroFillSections},
                     {"zeroFillBytes", t.zeroFillBytes}};
    std::cout << out.dump(2) << std::endl;
}

} // namespace

int Inspect(const std::string &file, bool json)
{
    g_echo = !json;
    LogSetCallback(OnLibraryLine);
    Report report;
    report.file = file;
    Walk(report);
    if (json)
        PrintJson(report);
    else
        PrintText(report);
    return report.error == 0 ? 0 : 1;
}

} // namespace QvHost
