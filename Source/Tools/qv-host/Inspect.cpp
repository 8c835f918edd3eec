// qv-host inspect: VmCreate's own steps before the device (VmPrepareCreate) and the section walk's
// own checks (VmCheckSections) on a kernel image, without a driver, and what they found. The
// library decides whether the image would boot; this file only reports, and where the library
// refused, says in a person's words what is wrong with the file. `run` uses the same words for
// its closing line.
//
// Whatever the image holds, the report stays small: a name is cut at a fixed length with a
// visible mark and its unprintable bytes escaped, and the sections are written as they are
// walked, one line each, never held as one document.

#include "QvHost.h"

#include <KernelImage.h>
#include <Log.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>
#include <VmControl.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace QvHost
{

namespace
{

using json = nlohmann::ordered_json;

// The bytes of a name that a report shows; a longer name ends in kCutMark.
constexpr size_t kNameShown = 48;
const char kCutMark[] = "...";

bool g_echo = false;
std::vector<std::string> g_lines; // the library's lines: a handful, each at most 159 characters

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

// A name from the image as a report shows it: at most kNameShown bytes, read no further than
// that (a hostile name may run for megabytes), printable ASCII with every other byte as \xNN.
std::string ShownName(const char *name, bool *cut)
{
    size_t length = strnlen(name, kNameShown + 1);
    *cut = length > kNameShown;
    std::string out;
    for (size_t i = 0; i < length && i < kNameShown; i++)
    {
        auto byte = static_cast<unsigned char>(name[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\')
            out += static_cast<char>(byte);
        else
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        }
    }
    if (*cut)
        out += kCutMark;
    return out;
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

const char *StepName(VmCreateStep step)
{
    switch (step)
    {
    case VM_STEP_MAP:
        return "map";
    case VM_STEP_PARSE:
        return "parse";
    case VM_STEP_SYMBOLS:
        return "symbols";
    case VM_STEP_BOOTSTRAP:
        return "bootstrap";
    case VM_STEP_DEVICE:
        break;
    }
    return "sections";
}

// ---- What is wrong with a file ----------------------------------------------------------------

// What a person needs to know about a refused file, beside the library's code.
struct Problem
{
    std::string kind;  // a fixed word for scripts: "missing-file", "elf64", "boot-symbol-missing", ...
    std::string text;  // the same for a person
    std::string name;  // the boot symbol or section concerned, if any
    int64_t byte = -1; // the file offset concerned, if any
};

Problem Found(const std::string &kind, const std::string &text, const std::string &name = "",
              int64_t byte = -1)
{
    return Problem{kind, text, name, byte};
}

// A file that could not be mapped: the state of the file explains the code better than the
// code's own text ("access is denied" for a directory, "externally altered" for an empty file).
Problem DescribeUnmappableFile(const std::string &path)
{
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return Found("missing-file", "no such file");
    if (error)
        return Found("unreadable-file", "cannot be examined: " + error.message());
    if (std::filesystem::is_directory(status))
        return Found("directory", "is a directory, not a file");
    if (!std::filesystem::is_regular_file(status))
        return Found("not-a-file", "is not a regular file");
    uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size == 0)
        return Found("empty-file", "the file is empty");
    if (!error && size > 0xFFFFFFFFull)
        return Found("file-too-large", "the file is 4 GiB or larger");
    return Found("unmappable-file", "cannot be read or mapped");
}

// An image that ElfParseImage refused, read as the parser reads it. The code is the parser's; this
// only finds the words for it, the most telling first (a text file fails on its header size
// before its magic, but "not an ELF file" is what its reader needs).
Problem DescribeRefusedImage(const uint8_t *base, uint32_t length, uint32_t code)
{
    if (code == ERROR_INSUFFICIENT_BUFFER)
        return Found("truncated",
                     "truncated at byte " + std::to_string(length) +
                         ": shorter than the 52-byte ELF32 header",
                     "", length);
    if (base[0] != 0x7F || base[1] != 'E' || base[2] != 'L' || base[3] != 'F')
        return Found("not-elf", "not an ELF file");
    if (base[ELF_E_IDENT_CLASS] == 2)
        return Found("elf64", "a 64-bit ELF file; the guest kernel must be ELF32 i386");
    if (base[ELF_E_IDENT_CLASS] != 1)
        return Found("not-elf32",
                     "an ELF file of class " + std::to_string(base[ELF_E_IDENT_CLASS]) + ", not ELF32");
    uint32_t machine = ElfHeaderField(base, ELF_E_MACHINE);
    if (machine != 3)
        return Found("not-i386", "an ELF32 file for machine " + std::to_string(machine) + ", not i386 (3)");
    uint32_t headerSize = ElfHeaderField(base, ELF_E_EHSIZE);
    if (headerSize != ELF_HEADER_SIZE)
        return Found("bad-header",
                     "the ELF header gives its size as " + std::to_string(headerSize) + " bytes, not 52");
    uint64_t tableOffset = ElfHeaderField(base, ELF_E_SHOFF);
    uint64_t count = ElfHeaderField(base, ELF_E_SHNUM);
    uint64_t stride = ElfHeaderField(base, ELF_E_SHENTSIZE);
    // Both strides at which the table is read must fit; the larger decides.
    uint64_t tableEnd =
        tableOffset + count * (stride > ELF_SECTION_HEADER_SIZE ? stride : ELF_SECTION_HEADER_SIZE);
    if (tableOffset > length)
        return Found("section-table-outside",
                     "the section table at byte " + std::to_string(tableOffset) +
                         " lies outside the file of " + std::to_string(length) + " bytes",
                     "", static_cast<int64_t>(tableOffset));
    if (tableEnd > length)
        return Found("truncated",
                     "truncated at byte " + std::to_string(length) + ": the section table runs to byte " +
                         std::to_string(tableEnd),
                     "", length);
    uint32_t namesIndex = ElfHeaderField(base, ELF_E_SHSTRNDX);
    if (namesIndex >= count)
        return Found("section-names", "the section-name table is section " + std::to_string(namesIndex) +
                                          " of " + std::to_string(count));
    const uint8_t *names = base + tableOffset + namesIndex * stride;
    uint64_t namesOffset = ElfSectionField(names, ELF_SH_OFFSET),
             namesSize = ElfSectionField(names, ELF_SH_SIZE);
    if (namesOffset + namesSize > length)
        return Found("section-names", "the section-name table [" + std::to_string(namesOffset) + ", +" +
                                          std::to_string(namesSize) + ") lies outside the file");
    return Found("malformed-sections", "a section name, the symbol table or the string table lies outside "
                                       "its table or the file");
}

// An image that parsed but that VmPrepareCreate refused at the symbols or the bootstrap step.
Problem DescribeRefusedSymbols(const ElfImage &image, VmCreateStep step, uint32_t code)
{
    const uint8_t *found[10];
    ElfFindBootSymbols(&image, found);
    if (step == VM_STEP_SYMBOLS)
    {
        for (unsigned k = 0; k < 10; k++)
            if (found[k] == nullptr)
                return Found("boot-symbol-missing",
                             std::string("no symbol ") + BootSymbolNames[k] +
                                 (image.SymbolCount == 0 ? " (the image has no symbol table)" : ""),
                             BootSymbolNames[k]);
    }
    const char *state = BootSymbolNames[7];
    if (step == VM_STEP_BOOTSTRAP && found[7] != nullptr)
    {
        uint32_t size = ElfSymbolField(found[7], ELF_ST_SIZE);
        if (size != sizeof(VmBootstrapInfo))
            return Found("bootstrap-size",
                         std::string(state) + " is " + std::to_string(size) + " bytes, not 8", state);
        return Found("bootstrap-outside",
                     std::string(state) + " does not lie inside its section's bytes in the file", state);
    }
    return Found("refused", "refused with code " + std::to_string(code));
}

// The first section that VmCheckSections refuses, by the same walk and check.
Problem DescribeRefusedSection(const ElfImage &image, uint32_t code)
{
    for (uint32_t i = 0; i < image.SectionCount; i++)
    {
        const uint8_t *h = ElfSectionHeader(&image, i);
        const uint8_t *data;
        if (VmGetSectionKind(h) != VM_SECTION_DATA || VmCheckDataSection(&image, h, &data) == 0)
            continue;
        bool cut;
        std::string name = ShownName(ElfGetSectionName(&image, ElfSectionField(h, ELF_SH_NAME)), &cut);
        uint32_t offset = ElfSectionField(h, ELF_SH_OFFSET), size = ElfSectionField(h, ELF_SH_SIZE);
        if (code == ERROR_NOT_FOUND)
            return Found("section-outside",
                         "section " + std::to_string(i) + " (" + name + "): its bytes [" +
                             std::to_string(offset) + ", +" + std::to_string(size) +
                             ") lie outside the file of " + std::to_string(image.Length) + " bytes",
                         name, offset);
        return Found("section-too-large",
                     "section " + std::to_string(i) + " (" + name + ") of " + std::to_string(size) +
                         " bytes is too large for one request",
                     name);
    }
    return Found("refused", "refused with code " + std::to_string(code));
}

// ---- The report -------------------------------------------------------------------------------

struct Section
{
    uint32_t index, type, flags, address, offset, size;
    VmSectionKind kind;
    std::string name; // as ShownName gives it
    bool nameCut;
};

struct BootSymbol
{
    const char *name;
    bool found;
    uint32_t value, size, section;
};

struct Report
{
    std::string file;
    uint32_t size = 0;
    bool parsed = false;
    uint16_t namesIndex = 0, entrySize = 0;
    uint32_t tableOffset = 0, sectionCount = 0, symbolCount = 0;
    std::vector<Section> sections;
    std::vector<BootSymbol> symbols;
    bool haveBootstrap = false;
    VmBootstrapInfo bootstrap = {};
    uint32_t error = 0;
    std::string failedStep;
    bool haveProblem = false;
    Problem problem;
};

// VmCreate's steps up to the device, from the library, and what they found.
void Examine(Report &r)
{
    VmKernelImage kernel;
    VmCreateRequest request;
    std::memset(&request, 0, sizeof(request));
    r.error = VmPrepareCreate(&kernel, r.file.c_str(), &request);
    r.size = kernel.Size;
    if (kernel.Step == VM_STEP_MAP)
    {
        r.failedStep = "map";
        r.haveProblem = true;
        r.problem = DescribeUnmappableFile(r.file);
        return;
    }
    const ElfImage &image = kernel.Image;
    if (kernel.Step == VM_STEP_PARSE)
    {
        r.failedStep = "parse";
        r.haveProblem = true;
        r.problem = DescribeRefusedImage(static_cast<const uint8_t *>(kernel.View), kernel.Size, r.error);
        VmReleaseKernel(&kernel);
        return;
    }

    r.parsed = true;
    r.namesIndex = static_cast<uint16_t>(ElfHeaderField(image.Header, ELF_E_SHSTRNDX));
    r.entrySize = image.SectionEntrySize;
    r.tableOffset = static_cast<uint32_t>(image.SectionTable - image.Base);
    r.sectionCount = image.SectionCount;
    r.symbolCount = image.SymbolCount;
    // Every section header at the stride the section loading uses.
    r.sections.reserve(image.SectionCount);
    for (uint32_t i = 0; i < image.SectionCount; i++)
    {
        const uint8_t *h = ElfSectionHeader(&image, i);
        Section s{i,
                  ElfSectionField(h, ELF_SH_TYPE),
                  ElfSectionField(h, ELF_SH_FLAGS),
                  ElfSectionField(h, ELF_SH_ADDR),
                  ElfSectionField(h, ELF_SH_OFFSET),
                  ElfSectionField(h, ELF_SH_SIZE),
                  VmGetSectionKind(h),
                  {},
                  false};
        s.name = ShownName(ElfGetSectionName(&image, ElfSectionField(h, ELF_SH_NAME)), &s.nameCut);
        r.sections.push_back(std::move(s));
    }
    // The records the one-pass lookup found, the ones VmCreate puts in the request.
    const uint8_t *found[10];
    ElfFindBootSymbols(&image, found);
    for (unsigned k = 0; k < 10; k++)
        r.symbols.push_back({BootSymbolNames[k], found[k] != nullptr,
                             found[k] ? ElfSymbolField(found[k], ELF_ST_VALUE) : 0,
                             found[k] ? ElfSymbolField(found[k], ELF_ST_SIZE) : 0,
                             found[k] ? ElfSymbolSectionIndex(found[k]) : 0u});

    if (r.error != 0)
    {
        r.failedStep = StepName(kernel.Step);
        r.haveProblem = true;
        r.problem = DescribeRefusedSymbols(image, kernel.Step, r.error);
        VmReleaseKernel(&kernel);
        return;
    }
    r.haveBootstrap = true;
    r.bootstrap = request.Bootstrap;
    r.error = VmCheckSections(&image);
    if (r.error != 0)
    {
        LogFailure("Cannot load required sections", r.error);
        r.failedStep = "sections";
        r.haveProblem = true;
        r.problem = DescribeRefusedSection(image, r.error);
    }
    VmReleaseKernel(&kernel);
}

struct Totals
{
    uint32_t sections = 0, dataSections = 0, zeroFillSections = 0;
    uint64_t dataBytes = 0, zeroFillBytes = 0;
};

// The sections VmCreate would send: only when nothing refused them.
bool Sent(const Report &r, const Section &s)
{
    return r.error == 0 && s.kind != VM_SECTION_SKIPPED;
}

Totals Sum(const Report &r)
{
    Totals t;
    for (const Section &s : r.sections)
    {
        if (!Sent(r, s))
            continue;
        t.sections++;
        if (s.kind == VM_SECTION_ZERO_FILL)
        {
            t.zeroFillSections++;
            t.zeroFillBytes += s.size;
        }
        else
        {
            t.dataSections++;
            t.dataBytes += s.size;
        }
    }
    return t;
}

std::string Closing(const std::string &verb, uint32_t code, const std::string &role, const std::string &path,
                    const Problem &problem)
{
    return "qv-host: " + verb + ": error " + std::to_string(code) + " (" + SystemText(code) + "); " + role +
           " " + path + ": " + problem.text;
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
                std::printf("  %-24s %s  size %-6u section %u\n", s.name, Hex(s.value).c_str(), s.size,
                            s.section);
            else
                std::printf("  %-24s missing\n", s.name);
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
        for (const Section &s : r.sections)
            if (Sent(r, s))
                std::printf("  [%2u] %-16s %-9s %s  %u bytes\n", s.index, s.name.c_str(),
                            s.kind == VM_SECTION_ZERO_FILL ? "zero-fill" : "data", Hex(s.address).c_str(),
                            s.size);
        Totals t = Sum(r);
        std::printf("  %u sections: %u with data (%llu bytes), %u zero-filled (%llu bytes)\n", t.sections,
                    t.dataSections, static_cast<unsigned long long>(t.dataBytes), t.zeroFillSections,
                    static_cast<unsigned long long>(t.zeroFillBytes));
        std::printf("The image passes every step of VmCreate up to the device.\n");
    }
    std::fflush(stdout);
    if (r.error != 0)
        std::fprintf(stderr, "%s\n",
                     Closing("VmCreate would fail", r.error, "kernel", r.file, r.problem).c_str());
}

std::string Dump(const json &value)
{
    // Paths need not be UTF-8; names from the image are escaped to ASCII already.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One JSON document, written as it is walked: an array of up to 65 535 sections is never built in
// memory as a tree.
void PrintJson(const Report &r)
{
    std::string out = "{\n";
    bool first = true;
    auto key = [&](const char *name) {
        out += first ? "  \"" : ",\n  \"";
        out += name;
        out += "\": ";
        first = false;
    };
    auto flush = [&] {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    };

    key("file"), out += Dump(r.file);
    key("role"), out += "\"kernel\"";
    key("size"), out += std::to_string(r.size);
    key("passes"), out += r.error == 0 ? "true" : "false";
    key("error"), out += std::to_string(r.error);
    key("errorText"), out += Dump(r.error == 0 ? "" : SystemText(r.error));
    key("failedStep"), out += r.failedStep.empty() ? "null" : Dump(r.failedStep);
    key("problem");
    if (r.haveProblem)
    {
        json problem = {{"kind", r.problem.kind}, {"text", r.problem.text}};
        if (!r.problem.name.empty())
            problem["name"] = r.problem.name;
        if (r.problem.byte >= 0)
            problem["byte"] = r.problem.byte;
        out += Dump(problem);
    }
    else
        out += "null";
    key("log"), out += Dump(g_lines);
    if (r.parsed)
    {
        key("elf");
        out += Dump(json{{"class", 1},
                         {"machine", 3},
                         {"sectionHeaderOffset", r.tableOffset},
                         {"sectionHeaderSize", r.entrySize},
                         {"sectionCount", r.sectionCount},
                         {"sectionNamesIndex", r.namesIndex},
                         {"symbolCount", r.symbolCount}});
    }
    key("sections"), out += "[";
    for (size_t i = 0; i < r.sections.size(); i++)
    {
        const Section &s = r.sections[i];
        json section = {{"index", s.index},
                        {"name", s.name},
                        {"type", s.type},
                        {"flags", s.flags},
                        {"flagLetters", FlagLetters(s.flags)},
                        {"address", s.address},
                        {"offset", s.offset},
                        {"size", s.size}};
        if (s.nameCut)
            section["nameCut"] = true;
        out += (i == 0 ? "\n    " : ",\n    ") + Dump(section);
        flush();
    }
    out += r.sections.empty() ? "]" : "\n  ]";
    key("bootSymbols");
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
    out += Dump(symbols);
    key("bootstrapInfo");
    out += r.haveBootstrap
               ? Dump(json(std::vector<uint8_t>(std::begin(r.bootstrap.Bytes), std::end(r.bootstrap.Bytes))))
               : "null";
    key("load"), out += "[";
    bool firstLoad = true;
    for (const Section &s : r.sections)
    {
        if (!Sent(r, s))
            continue;
        json load = {{"index", s.index},
                     {"name", s.name},
                     {"kind", s.kind == VM_SECTION_ZERO_FILL ? "zero-fill" : "data"},
                     {"address", s.address},
                     {"size", s.size}};
        out += (firstLoad ? "\n    " : ",\n    ") + Dump(load);
        firstLoad = false;
        flush();
    }
    out += firstLoad ? "]" : "\n  ]";
    Totals t = Sum(r);
    key("totals");
    out += Dump(json{{"sections", t.sections},
                     {"dataSections", t.dataSections},
                     {"dataBytes", t.dataBytes},
                     {"zeroFillSections", t.zeroFillSections},
                     {"zeroFillBytes", t.zeroFillBytes}});
    out += "\n}\n";
    flush();
    std::fflush(stdout);
}

} // namespace

int Inspect(const std::string &file, bool json)
{
    g_echo = !json;
    LogSetCallback(OnLibraryLine);
    Report report;
    report.file = file;
    Examine(report);
    if (json)
        PrintJson(report);
    else
        PrintText(report);
    return report.error == 0 ? 0 : 1;
}

std::string CreateFailureLine(uint32_t code, const std::string &kernel, const std::string &lastLine)
{
    const std::string verb = "VmCreate failed";
    if (lastLine.compare(0, 29, "Cannot open hypervisor device") == 0)
        return Closing(verb, code, "device", HYPERVISOR_DEVICE_PATH,
                       Found("device", "cannot be opened; is the driver installed and started?"));
    // The same steps again, quietly: whatever refused the image before the driver says so; an
    // image they pass was refused by the driver.
    LogSetCallback(nullptr);
    Report report;
    report.file = kernel;
    Examine(report);
    if (report.haveProblem)
        return Closing(verb, code, "kernel", kernel, report.problem);
    if (code == ERROR_NOT_ENOUGH_MEMORY) // a section's request block could not be allocated
        return Closing(verb, code, "kernel", kernel, Found("memory", "no memory for a section's request"));
    return Closing(verb, code, "kernel", kernel, Found("driver", "the driver refused it"));
}

std::string InitrdFailureLine(uint32_t code, const std::string &initrd, const std::string &lastLine)
{
    const std::string verb = "VmLoadInitrd failed";
    if (lastLine.compare(0, 22, "Cannot map initrd file") == 0)
        return Closing(verb, code, "initrd", initrd, DescribeUnmappableFile(initrd));
    if (lastLine.compare(0, 22, "Cannot allocate memory") == 0)
        return Closing(verb, code, "initrd", initrd, Found("too-large", "too large for one request"));
    return Closing(verb, code, "initrd", initrd, Found("driver", "the driver refused it"));
}

} // namespace QvHost
