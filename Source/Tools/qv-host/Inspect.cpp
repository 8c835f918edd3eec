// qv-host inspect: VmCreate's own steps before the device and the section walk's own checks
// (VmExamineKernel) on a kernel image, without a driver, and what they found. The library decides
// whether the image would boot and keeps why it refused; this file only reports, and turns the
// library's refusal into a person's words. `run` uses the same words for its closing line.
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
bool g_echoVisible = false;       // stdout is a terminal: a line of the image's bytes is shown visibly
Shown g_echoShown = Shown::Line;  // how, by the terminal's character set
std::vector<std::string> g_lines; // the library's lines: a handful, each at most 159 characters

void OnLibraryLine(const char *line)
{
    g_lines.push_back(line);
    if (g_echo)
    {
        std::fputs(g_echoVisible ? VisibleText(line, std::strlen(line), g_echoShown).c_str() : line, stdout);
        std::fputc('\n', stdout);
    }
}

// The line opens with the library's text (one of VmControl.h's VM_LINE_ openings).
bool StartsWith(const std::string &line, const char *opening)
{
    return line.compare(0, std::strlen(opening), opening) == 0;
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
    std::string out = VisibleText(name, *cut ? kNameShown : length, Shown::Name);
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
    std::string kind;     // a fixed word for scripts: "missing-file", "elf64", "boot-symbol-missing", ...
    std::string text;     // the same for a person
    std::string name;     // the boot symbol or section concerned, if any
    int64_t byte = -1;    // the file offset concerned, if any
    int64_t section = -1; // the section the walk refused, if any: the walk sent the ones before it
    // The text says it all: the code's own text, which speaks of something else (an empty file's
    // 1006 of "a volume externally altered"), is left out of the closing line.
    bool plain = false;
};

Problem Found(const std::string &kind, const std::string &text, const std::string &name = "",
              int64_t byte = -1)
{
    return Problem{kind, text, name, byte, -1, false};
}

Problem Plain(const std::string &kind, const std::string &text)
{
    Problem problem = Found(kind, text);
    problem.plain = true;
    return problem;
}

// What a file that is neither a regular file nor a directory is, in a person's words; empty for
// those two and for a path that names nothing.
std::string NonFileWords(std::filesystem::file_type type)
{
    switch (type)
    {
    case std::filesystem::file_type::fifo:
        return "is a named pipe (FIFO), not a file";
    case std::filesystem::file_type::character:
        return "is a character device, not a file";
    case std::filesystem::file_type::block:
        return "is a block device, not a file";
    case std::filesystem::file_type::socket:
        return "is a socket, not a file";
    case std::filesystem::file_type::regular:
    case std::filesystem::file_type::directory:
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none:
        return {};
    default:
        return "is not a regular file";
    }
}

// A file that could not be mapped: the state of the file explains the code better than the
// code's own text ("access is denied" for a directory, "externally altered" for an empty file), so
// the closing line gives the state alone. A missing file's code says just that, and a file that
// is none of these keeps the code's text, the best there is.
Problem DescribeUnmappableFile(const std::string &path)
{
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return Found("missing-file", "no such file");
    if (error)
        return Plain("unreadable-file", "cannot be examined: " + error.message());
    if (std::filesystem::is_directory(status))
        return Plain("directory", "is a directory, not a file");
    if (!std::filesystem::is_regular_file(status))
        return Plain("not-a-file", NonFileWords(status.type()));
    uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size == 0)
        return Plain("empty-file", "the file is empty");
    if (!error && size > 0xFFFFFFFFull)
        return Plain("file-too-large", "the file is 4 GiB or larger");
    return Found("unmappable-file", "cannot be read or mapped");
}

// A stock vmlinux that prepare-kernel would give the two boot symbols it lacks.
bool PreparableKernel(const VmKernelImage &kernel)
{
    if (kernel.View == nullptr)
        return false;
    PreparedKernel prepared;
    std::string why;
    return PrepareKernelImage(static_cast<const uint8_t *>(kernel.View), kernel.Size, "", &prepared, &why);
}

// The words for why the library refused a kernel, from the refusal it kept: this file holds no
// rule of its own, only a person's words for each kind and its subject.
Problem DescribeRefusal(const VmKernelImage &kernel, const std::string &path, uint32_t code)
{
    const ElfRefusal &why = kernel.Refusal;
    const ElfImage &image = kernel.Image;
    const std::string length = std::to_string(kernel.Size);
    const char *symbol = why.Symbol < BOOT_SYMBOL_COUNT ? BootSymbolNames[why.Symbol] : "";
    std::string section;
    if (why.Kind == ELF_REFUSED_SECTION_OUTSIDE || why.Kind == ELF_REFUSED_SECTION_TOO_LARGE)
    {
        bool cut;
        const uint8_t *h = ElfSectionHeader(&image, why.Section);
        section = ShownName(ElfGetSectionName(&image, ElfSectionField(h, ELF_SH_NAME)), &cut);
    }
    Problem problem;
    switch (why.Kind)
    {
    case ELF_REFUSED_MAP:
        return DescribeUnmappableFile(path);
    case ELF_REFUSED_SHORT:
        return Found("truncated", "truncated at byte " + length + ": shorter than the 52-byte ELF32 header",
                     "", why.Offset);
    case ELF_REFUSED_NOT_ELF:
        if (kernel.View != nullptr &&
            LooksLikeBzImage(static_cast<const uint8_t *>(kernel.View), kernel.Size))
            return Found("not-elf",
                         "not an ELF file: it starts like a bzImage (an x86 boot sector); boot the "
                         "vmlinux of the kernel build instead, given its boot symbols by "
                         "`qv-host prepare-kernel IN OUT`");
        return Found("not-elf", "not an ELF file");
    case ELF_REFUSED_ELF64:
        return Found("elf64", "a 64-bit ELF file; the guest kernel must be ELF32 i386");
    case ELF_REFUSED_CLASS:
        return Found("not-elf32", "an ELF file of class " + std::to_string(why.Value) + ", not ELF32");
    case ELF_REFUSED_MACHINE:
        return Found("not-i386", "an ELF32 file for machine " + std::to_string(why.Value) + ", not i386 (3)");
    case ELF_REFUSED_HEADER_SIZE:
        return Found("bad-header",
                     "the ELF header gives its size as " + std::to_string(why.Value) + " bytes, not 52");
    case ELF_REFUSED_SECTION_TABLE_OUTSIDE:
        return Found("section-table-outside",
                     "the section table at byte " + std::to_string(why.Offset) +
                         " lies outside the file of " + length + " bytes",
                     "", why.Offset);
    case ELF_REFUSED_SECTION_TABLE_CUT:
        return Found("truncated",
                     "truncated at byte " + length + ": the section table runs to byte " +
                         std::to_string(why.Offset + why.Size),
                     "", kernel.Size);
    case ELF_REFUSED_SECTION_NAMES_INDEX:
        return Found("section-names", "the section-name table is section " + std::to_string(why.Section) +
                                          " of " + std::to_string(why.Value));
    case ELF_REFUSED_SECTION_NAMES:
        return Found("section-names", "the section-name table [" + std::to_string(why.Offset) + ", +" +
                                          std::to_string(why.Size) + ") lies outside the file");
    case ELF_REFUSED_SECTION_NAME:
    case ELF_REFUSED_SYMBOL_TABLE:
    case ELF_REFUSED_STRING_TABLE:
        return Found("malformed-sections",
                     "a section name, the symbol table or the string table lies outside "
                     "its table or the file");
    case ELF_REFUSED_SYMBOL_MISSING:
        // The product's two symbols ("qv_..."), which no kernel build has: prepare-kernel adds them.
        if (std::strncmp(symbol, "qv_", 3) == 0 && PreparableKernel(kernel))
            return Found(
                "boot-symbol-missing",
                std::string("no symbol ") + symbol +
                    ": a stock vmlinux; `qv-host prepare-kernel IN OUT` adds the boot symbols it lacks",
                symbol);
        return Found("boot-symbol-missing",
                     std::string("no symbol ") + symbol +
                         (image.SymbolCount == 0 ? " (the image has no symbol table)" : ""),
                     symbol);
    case ELF_REFUSED_BOOTSTRAP_SIZE:
        return Found("bootstrap-size",
                     std::string(symbol) + " is " + std::to_string(why.Value) + " bytes, not 8", symbol);
    case ELF_REFUSED_BOOTSTRAP_OUTSIDE:
        return Found("bootstrap-outside",
                     std::string(symbol) + " does not lie inside its section's bytes in the file", symbol);
    case ELF_REFUSED_SECTION_OUTSIDE:
        problem = Found("section-outside",
                        "section " + std::to_string(why.Section) + " (" + section + "): its bytes [" +
                            std::to_string(why.Offset) + ", +" + std::to_string(why.Size) +
                            ") lie outside the file of " + length + " bytes",
                        section, why.Offset);
        problem.section = why.Section;
        return problem;
    case ELF_REFUSED_SECTION_TOO_LARGE:
        problem = Found("section-too-large",
                        "section " + std::to_string(why.Section) + " (" + section + ") of " +
                            std::to_string(why.Size) + " bytes is too large for one request",
                        section);
        problem.section = why.Section;
        return problem;
    case ELF_REFUSED_NONE:
        break;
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
    r.error = VmExamineKernel(&kernel, r.file.c_str(), &request);
    r.size = kernel.Size;
    if (r.error != 0)
    {
        r.failedStep = StepName(kernel.Step);
        r.haveProblem = true;
        r.problem = DescribeRefusal(kernel, r.file, r.error);
    }
    if (kernel.Step <= VM_STEP_PARSE)
    {
        VmReleaseKernel(&kernel);
        return;
    }

    const ElfImage &image = kernel.Image;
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
    const uint8_t *found[BOOT_SYMBOL_COUNT];
    ElfFindBootSymbols(&image, found);
    for (unsigned k = 0; k < BOOT_SYMBOL_COUNT; k++)
        r.symbols.push_back({BootSymbolNames[k], found[k] != nullptr,
                             found[k] ? ElfSymbolField(found[k], ELF_ST_VALUE) : 0,
                             found[k] ? ElfSymbolField(found[k], ELF_ST_SIZE) : 0,
                             found[k] ? ElfSymbolSectionIndex(found[k]) : 0u});
    // The bootstrap bytes are the request's once the steps before the device passed.
    r.haveBootstrap = kernel.Step == VM_STEP_DEVICE;
    r.bootstrap = request.Bootstrap;
    VmReleaseKernel(&kernel);
}

struct Totals
{
    uint32_t sections = 0, dataSections = 0, zeroFillSections = 0;
    uint64_t dataBytes = 0, zeroFillBytes = 0;
};

// The sections VmCreate would send: every allocatable one when nothing refused the image, and
// those before the refused one when the section walk refused one (the walk sends in table order
// and stops there); none when an earlier step refused it.
bool Sent(const Report &r, const Section &s)
{
    if (s.kind == VM_SECTION_SKIPPED)
        return false;
    return r.error == 0 || (r.problem.section >= 0 && s.index < r.problem.section);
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
    const std::string text = problem.plain ? "" : " (" + SystemText(code) + ")";
    return "qv-host: " + verb + ": error " + std::to_string(code) + text + "; " + role + " " + path + ": " +
           problem.text;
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
    if (r.error == 0 || r.problem.section >= 0)
    {
        if (r.error == 0)
            std::printf("Sections VmCreate sends:\n");
        else
            std::printf("Sections VmCreate sends before it refuses section %u (%s):\n",
                        static_cast<unsigned>(r.problem.section),
                        r.sections[static_cast<size_t>(r.problem.section)].name.c_str());
        for (const Section &s : r.sections)
            if (Sent(r, s))
                std::printf("  [%2u] %-16s %-9s %s  %u bytes\n", s.index, s.name.c_str(),
                            s.kind == VM_SECTION_ZERO_FILL ? "zero-fill" : "data", Hex(s.address).c_str(),
                            s.size);
        Totals t = Sum(r);
        std::printf("  %u sections: %u with data (%llu bytes), %u zero-filled (%llu bytes)\n", t.sections,
                    t.dataSections, static_cast<unsigned long long>(t.dataBytes), t.zeroFillSections,
                    static_cast<unsigned long long>(t.zeroFillBytes));
        if (r.error == 0)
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
        if (r.problem.section >= 0)
            problem["section"] = r.problem.section;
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

namespace
{

// The length of the UTF-8 character that starts text[0], a printable one a terminal shows as it is;
// 0 for anything else. Strict as the standard has it (no overlong form, no surrogate, nothing past
// U+10FFFF), and none of what a terminal acts on: the C1 controls U+0080 to U+009F (U+009B is a
// CSI), and the bidirectional controls, which would reorder the text around them on a terminal
// that lays out right-to-left text.
size_t PrintableUtf8(const unsigned char *text, size_t length)
{
    const unsigned char lead = text[0];
    size_t size;
    uint32_t code;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        size = 2, code = lead & 0x1Fu;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        size = 3, code = lead & 0x0Fu;
        if (lead == 0xE0)
            low = 0xA0; // below: an overlong form
        if (lead == 0xED)
            high = 0x9F; // above: a surrogate
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        size = 4, code = lead & 0x07u;
        if (lead == 0xF0)
            low = 0x90; // below: an overlong form
        if (lead == 0xF4)
            high = 0x8F; // above: past U+10FFFF
    }
    else
        return 0;
    if (length < size || text[1] < low || text[1] > high)
        return 0;
    for (size_t i = 1; i < size; i++)
    {
        if ((text[i] & 0xC0u) != 0x80u)
            return 0;
        code = code << 6 | (text[i] & 0x3Fu);
    }
    const bool bidi = code == 0x061C || code == 0x200E || code == 0x200F ||
                      (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    return code >= 0xA0 && !bidi ? size : 0;
}

} // namespace

std::string VisibleText(const char *text, size_t length, Shown shown)
{
    std::string out;
    out.reserve(length);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length; i++)
    {
        auto byte = bytes[i];
        bool kept = shown != Shown::Name && (byte == '\t' || byte == '\\');
        if ((byte >= 0x20 && byte < 0x7F && byte != '\\') || kept)
        {
            out += static_cast<char>(byte);
            continue;
        }
        const size_t character =
            shown == Shown::Utf8Line && byte >= 0x80 ? PrintableUtf8(bytes + i, length - i) : 0;
        if (character != 0)
        {
            out.append(text + i, character);
            i += character - 1;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
        out += escaped;
    }
    return out;
}

int Inspect(const std::string &file, bool json)
{
    g_echo = !json;
    g_echoVisible = IsTerminal(stdout);
    g_echoShown = g_echoVisible && TerminalTakesUtf8() ? Shown::Utf8Line : Shown::Line;
    LogSetCallback(OnLibraryLine);
    Report report;
    report.file = file;
    // A file that is no file is refused before the library's open, which a named pipe would hold
    // until a writer came; mapped, it would fail as a device does, with 1006.
    const std::string nonFile = NonFileProblem(file);
    if (!nonFile.empty())
    {
        report.error = ERROR_FILE_INVALID;
        report.failedStep = StepName(VM_STEP_MAP);
        report.haveProblem = true;
        report.problem = Plain("not-a-file", nonFile);
    }
    else
        Examine(report);
    if (json)
        PrintJson(report);
    else
        PrintText(report);
    return report.error == 0 ? 0 : 1;
}

std::string FileProblem(const std::string &path)
{
    return DescribeUnmappableFile(path).text;
}

std::string NonFileProblem(const std::string &path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error); // a stat: opens nothing
    return error ? std::string() : NonFileWords(status.type());
}

std::string CreateFailureLine(uint32_t code, const std::string &kernel, const std::string &lastLine)
{
    const std::string verb = "VmCreate failed";
    if (StartsWith(lastLine, VM_LINE_OPEN_DEVICE))
        return Closing(verb, code, "device", HYPERVISOR_DEVICE_PATH,
                       Found("device", "cannot be opened; is the driver installed and started?"));
    // The export says only the code: the library's steps before the device, quietly, say whether
    // one of them refused the image and why; an image they pass was refused by the driver.
    LogSetCallback(nullptr);
    VmKernelImage image;
    VmCreateRequest request;
    std::memset(&request, 0, sizeof(request));
    DWORD error = VmExamineKernel(&image, kernel.c_str(), &request);
    Problem problem = DescribeRefusal(image, kernel, error);
    VmReleaseKernel(&image);
    if (error != 0)
        return Closing(verb, code, "kernel", kernel, problem);
    if (code == ERROR_NOT_ENOUGH_MEMORY) // a section's request block could not be allocated
        return Closing(verb, code, "kernel", kernel, Found("memory", "no memory for a section's request"));
    return Closing(verb, code, "kernel", kernel, Found("driver", "the driver refused it"));
}

std::string InitrdFailureLine(uint32_t code, const std::string &initrd, const std::string &lastLine)
{
    const std::string verb = "VmLoadInitrd failed";
    if (StartsWith(lastLine, VM_LINE_MAP_INITRD))
        return Closing(verb, code, "initrd", initrd, DescribeUnmappableFile(initrd));
    if (StartsWith(lastLine, VM_LINE_ALLOCATE))
        return Closing(verb, code, "initrd", initrd, Found("too-large", "too large for one request"));
    return Closing(verb, code, "initrd", initrd, Found("driver", "the driver refused it"));
}

} // namespace QvHost
