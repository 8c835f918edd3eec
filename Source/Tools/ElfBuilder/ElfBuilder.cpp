#include "ElfBuilder.h"

#include <ByteOrder.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#ifdef _WIN32
#include <direct.h>
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace QvTest
{

const char *const kBootSymbols[10] = {
    "_stext",    "_end",     "init_thread_union",       "qv_EntryPoint", "initial_page_table",
    "idt_table", "gdt_page", "qv_InitialHardwareState", "__init_begin",  "__init_end",
};

const uint32_t kBootValues[10] = {
    0xC1000000, // _stext
    0xC1006000, // _end
    0xC1001000, // init_thread_union
    0xC1000040, // qv_EntryPoint
    0xC1004000, // initial_page_table
    0xC1001400, // idt_table
    0xC1001800, // gdt_page
    0xC1001C00, // qv_InitialHardwareState
    0xC1000800, // __init_begin
    0xC1000C00, // __init_end
};

const uint8_t kBootstrapBytes[8] = {0x51, 0x56, 0x00, 0xFF, 0x80, 0x7F, 0x01, 0xA5};

// Each checks the field's last byte against the end of the bytes first (at() throws).
void Put16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value)
{
    QvWrite16(&bytes.at(offset + 1) - 1, value);
}

void Put32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value)
{
    QvWrite32(&bytes.at(offset + 3) - 3, value);
}

uint16_t Get16(const std::vector<uint8_t> &bytes, size_t offset)
{
    return QvRead16(&bytes.at(offset + 1) - 1);
}

uint32_t Get32(const std::vector<uint8_t> &bytes, size_t offset)
{
    return QvRead32(&bytes.at(offset + 3) - 3);
}

uint64_t Get64(const std::vector<uint8_t> &bytes, size_t offset)
{
    return QvRead64(&bytes.at(offset + 7) - 7);
}

ElfBuilder::ElfBuilder() = default;

uint16_t ElfBuilder::AddSection(const ElfSection &section)
{
    sections_.push_back(section);
    return static_cast<uint16_t>(sections_.size());
}

uint32_t ElfBuilder::AddSymbol(const ElfSymbol &symbol)
{
    symbols_.push_back(symbol);
    return static_cast<uint32_t>(symbols_.size());
}

namespace
{
uint32_t AddString(std::vector<uint8_t> &table, const std::string &text)
{
    uint32_t offset = static_cast<uint32_t>(table.size());
    table.insert(table.end(), text.begin(), text.end());
    table.push_back(0);
    return offset;
}

void Align(std::vector<uint8_t> &out, uint32_t align)
{
    if (align > 1)
        while (out.size() % align != 0)
            out.push_back(0);
}

struct Header
{
    uint32_t name, type, flags, addr, offset, size, link, info, align, entsize;
};
} // namespace

std::vector<uint8_t> ElfBuilder::Build(ElfLayout *layout) const
{
    ElfLayout local;
    ElfLayout &l = layout ? *layout : local;
    l = ElfLayout();

    std::vector<ElfSection> all = sections_;
    std::vector<uint8_t> strtab(1, 0), symtab(16, 0);
    l.symbolNameOffsets.push_back(0);
    for (const ElfSymbol &s : symbols_)
    {
        uint32_t name = s.name.empty() ? 0 : AddString(strtab, s.name);
        l.symbolNameOffsets.push_back(name);
        uint8_t record[16] = {};
        QvWrite32(record + 0, name);
        QvWrite32(record + 4, s.value);
        QvWrite32(record + 8, s.size);
        record[12] = s.info;
        QvWrite16(record + 14, s.shndx);
        symtab.insert(symtab.end(), record, record + 16);
    }
    if (withSymtab)
    {
        ElfSection t{symtabName, kShtSymtab, 0, 0, symtab};
        all.push_back(t);
        l.symtabIndex = static_cast<uint32_t>(all.size());
    }
    if (withStrtab)
    {
        ElfSection t{strtabName, kShtStrtab, 0, 0, strtab, 0, false, 1};
        all.push_back(t);
        l.strtabIndex = static_cast<uint32_t>(all.size());
    }
    std::vector<uint8_t> shstrtab(1, 0);
    std::vector<uint32_t> nameOffsets;
    for (const ElfSection &s : all)
        nameOffsets.push_back(AddString(shstrtab, s.name));
    if (withShstrtab)
    {
        uint32_t self = AddString(shstrtab, ".shstrtab");
        ElfSection t{".shstrtab", kShtStrtab, 0, 0, shstrtab, 0, false, 1};
        all.push_back(t);
        nameOffsets.push_back(self);
        l.shstrtabIndex = static_cast<uint32_t>(all.size());
    }

    std::vector<uint8_t> out(52, 0);
    std::vector<Header> headers(1, Header{});
    l.sectionOffsets.push_back(0);
    for (size_t i = 0; i < all.size(); i++)
    {
        const ElfSection &s = all[i];
        Align(out, s.align);
        Header h{};
        h.name = nameOffsets[i];
        h.type = s.type;
        h.flags = s.flags;
        h.addr = s.addr;
        h.offset = static_cast<uint32_t>(out.size());
        h.size = (s.sizeSet || s.size != 0) ? s.size : static_cast<uint32_t>(s.data.size());
        h.align = s.align;
        if (s.type == kShtSymtab)
        {
            h.entsize = 16;
            h.link = l.strtabIndex;
            h.info = 1;
        }
        if (s.type != kShtNobits)
            out.insert(out.end(), s.data.begin(), s.data.end());
        headers.push_back(h);
        l.sectionOffsets.push_back(h.offset);
    }
    l.symtabOffset = l.symtabIndex ? l.sectionOffsets[l.symtabIndex] : 0;
    l.strtabOffset = l.strtabIndex ? l.sectionOffsets[l.strtabIndex] : 0;
    l.shstrtabOffset = l.shstrtabIndex ? l.sectionOffsets[l.shstrtabIndex] : 0;

    Align(out, 4);
    l.shoff = static_cast<uint32_t>(out.size());
    for (const Header &h : headers)
    {
        uint8_t record[40];
        std::memcpy(record, &h, 40);
        out.insert(out.end(), record, record + 40);
        // A stride other than 40 pads or overlaps the records as a hostile image would.
        if (shentsize > 40)
            out.insert(out.end(), shentsize - 40u, 0);
    }

    static const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
    std::memcpy(out.data(), ident, 16);
    out[4] = elfClass;
    Put16(out, 16, 2); // ET_EXEC
    Put16(out, 18, machine);
    Put32(out, 20, 1);
    Put32(out, 24, kBootValues[3]);
    Put32(out, 32, l.shoff);
    Put16(out, 40, ehsize);
    Put16(out, 46, shentsize);
    Put16(out, 48, static_cast<uint16_t>(headers.size()));
    Put16(out, 50, static_cast<uint16_t>(l.shstrtabIndex));
    return out;
}

ElfBuilder BootableKernel()
{
    ElfBuilder b;
    std::vector<uint8_t> text(0x1000), data(0x1000);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<uint8_t>(0x90 ^ i);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    std::memcpy(data.data() + (kBootValues[7] - 0xC1001000), kBootstrapBytes, 8);

    b.AddSection({".text", kShtProgbits, kShfAlloc | kShfExec, 0xC1000000, text, 0, false, 16});
    b.AddSection({".data", kShtProgbits, kShfAlloc | kShfWrite, 0xC1001000, data, 0, false, 16});
    b.AddSection({".bss", kShtNobits, kShfAlloc | kShfWrite, 0xC1002000, {}, 0x4000, true, 16});
    b.AddSection({".comment", kShtProgbits, 0, 0, {'Q', 'V', 0}, 0, false, 1});

    const uint16_t where[10] = {kTextIndex, kShnAbs,    kDataIndex, kTextIndex, kBssIndex,
                                kDataIndex, kDataIndex, kDataIndex, kTextIndex, kTextIndex};
    b.AddSymbol({"kernel_local", 0xC1000000, 0, kTextIndex, 0x00});
    for (int i = 0; i < 10; i++)
        b.AddSymbol({kBootSymbols[i], kBootValues[i], i == 7 ? 8u : 0u, where[i]});
    return b;
}

namespace
{
// A fixed pseudo-random sequence (xorshift64), so that an image is the same on every run.
struct Sequence
{
    uint64_t state;
    uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
};

const char *const kLargeSectionNames[] = {
    ".text",
    ".init.text",
    ".data",
    ".rodata",
    ".rodata.str1.1",
    ".init.data",
    ".data..percpu",
    "__ksymtab",
    "__ksymtab_gpl",
    "__ksymtab_strings",
    "__param",
    "__ex_table",
    ".notes",
    "__bug_table",
    ".x86_cpu_dev.init",
    ".altinstructions",
    ".altinstr_replacement",
    ".iommu_table",
    ".apicdrivers",
    ".exit.text",
    ".smp_locks",
    ".data_nosave",
    ".init.setup",
    ".initcall.init",
    ".con_initcall.init",
    ".parainstructions",
    ".orc_unwind",
    ".orc_unwind_ip",
    ".tracedata",
    ".data..read_mostly",
};

// Prefixes in the proportions of a kernel's table: many plain names, many "__" ones, and some that
// begin as boot symbols do, so that a lookup cannot tell them apart by their first letters.
const char *const kNamePrefixes[] = {
    "",         "",           "",           "",          "",
    "",         "__ksymtab_", "__kstrtab_", "__func__.", "__initcall_",
    "__param_", "__key.",     "_",          "__",        "init_",
    "irq_",     "idt_",       "gdt_",       "get_",      "generic_",
    "qdisc_",   "sys_",       "do_",        "kmem_",     "page_",
    "vfs_",     "tcp_",       "ext4_",      "pci_",      "usb_",
    "acpi_",    "dev_",       "net_",       "sched_",    "cpu_",
    "mm_",      "blk_",       "x86_",       "snd_",      "drm_",
    "rcu_",     "trace_",     "security_",  "crypto_",   "qv_",
    "intel_",   "input_",     "gpio_",
};

const char *const kNameWords[] = {
    "alloc",   "free",  "init",   "exit",     "lock",       "unlock", "read",   "write",  "open",
    "release", "probe", "remove", "table",    "page",       "buffer", "queue",  "event",  "state",
    "handler", "work",  "timer",  "entry",    "list",       "map",    "unmap",  "setup",  "start",
    "stop",    "reset", "config", "register", "unregister", "device", "driver", "thread", "task",
    "info",    "stats", "ops",    "notify",   "desc",       "mask",   "flags",  "count",  "size",
    "data",    "node",  "cache",  "ctx",      "mode",       "begin",  "end",    "text",   "union",
};

template <typename T, size_t N>
constexpr size_t CountOf(const T (&)[N])
{
    return N;
}

std::string KernelSymbolName(Sequence &random)
{
    std::string name = kNamePrefixes[random.Next() % CountOf(kNamePrefixes)];
    unsigned words = 1 + random.Next() % 3;
    for (unsigned w = 0; w < words; w++)
    {
        if (w != 0)
            name += '_';
        name += kNameWords[random.Next() % CountOf(kNameWords)];
    }
    switch (random.Next() % 8)
    {
    case 0:
        name += ".constprop.0";
        break;
    case 1:
        name += ".isra." + std::to_string(random.Next() % 4);
        break;
    case 2:
        name += "_" + std::to_string(random.Next() % 1000);
        break;
    default:
        break;
    }
    for (const char *boot : kBootSymbols)
        if (name == boot)
            name += "_0";
    return name;
}
} // namespace

ElfBuilder LargeKernel(uint32_t symbols, uint32_t sectionBytes, uint32_t sections)
{
    if (sections < 4)
        sections = 4;
    if (symbols < 10)
        symbols = 10;
    const uint32_t minimum = 4096;

    // Sizes: ".text" four tenths of what is left above the minimum of each, the rest shared out
    // as 1/rank; the last section takes what rounding left over.
    std::vector<uint32_t> sizes(sections, minimum);
    uint64_t spare =
        sectionBytes > uint64_t(minimum) * sections ? sectionBytes - uint64_t(minimum) * sections : 0;
    double harmonic = 0;
    for (uint32_t i = 1; i < sections; i++)
        harmonic += 1.0 / i;
    uint64_t given = 0;
    for (uint32_t i = 0; i + 1 < sections; i++)
    {
        double share = i == 0 ? 0.4 : 0.6 / (harmonic * i);
        uint64_t extra = static_cast<uint64_t>(static_cast<double>(spare) * share) & ~uint64_t(63);
        sizes[i] += static_cast<uint32_t>(extra);
        given += extra;
    }
    sizes[sections - 1] += static_cast<uint32_t>(spare - given);

    ElfBuilder b;
    std::vector<uint32_t> addresses(sections + 1, 0);
    uint32_t address = 0xC1000000;
    for (uint32_t i = 0; i < sections; i++)
    {
        ElfSection s;
        s.name = i < CountOf(kLargeSectionNames) ? kLargeSectionNames[i] : ".data." + std::to_string(i);
        s.type = kShtProgbits;
        s.flags = i == 0 || i == 1 ? kShfAlloc | kShfExec : kShfAlloc | kShfWrite;
        s.addr = address;
        s.align = 64;
        s.data.resize(sizes[i]);
        uint8_t seed = static_cast<uint8_t>(i * 29);
        for (size_t j = 0; j < s.data.size(); j++)
            s.data[j] = static_cast<uint8_t>(seed + j * 131);
        if (i + 1 == kLargeDataIndex)
            std::memcpy(s.data.data() + 0x200, kBootstrapBytes, 8);
        addresses[i + 1] = address;
        b.AddSection(s);
        address += (sizes[i] + 0xFFFu) & ~0xFFFu;
    }
    uint32_t bssSize = ((sectionBytes / 4) + 0xFFFu) & ~0xFFFu;
    if (bssSize < minimum)
        bssSize = minimum;
    uint32_t bssAddress = address;
    uint16_t bss =
        b.AddSection({".bss", kShtNobits, kShfAlloc | kShfWrite, bssAddress, {}, bssSize, true, 64});
    b.AddSection({".comment", kShtProgbits, 0, 0, {'G', 'C', 'C', ':', ' ', 'Q', 'V', 0}, 0, false, 1});

    const uint32_t text = addresses[kLargeTextIndex], init = addresses[kLargeInitIndex],
                   data = addresses[kLargeDataIndex];
    const ElfSymbol boot[10] = {
        {kBootSymbols[0], text, 0, kLargeTextIndex},
        {kBootSymbols[1], bssAddress + bssSize, 0, kShnAbs},
        {kBootSymbols[2], data + 0x800, 0, kLargeDataIndex},
        {kBootSymbols[3], text + 0x40, 0, kLargeTextIndex, 0x12},
        {kBootSymbols[4], bssAddress, 0, bss},
        {kBootSymbols[5], data + 0x400, 0, kLargeDataIndex},
        {kBootSymbols[6], data + 0x600, 0, kLargeDataIndex},
        {kBootSymbols[7], data + 0x200, 8, kLargeDataIndex},
        {kBootSymbols[8], init, 0, kLargeInitIndex},
        {kBootSymbols[9], init + sizes[kLargeInitIndex - 1], 0, kLargeInitIndex},
    };

    // The boot symbols go to the last ten of these positions, one thousandth of the table apart.
    uint32_t step = symbols / 1000 != 0 ? symbols / 1000 : 1;
    Sequence random{0x9E3779B97F4A7C15ull ^ symbols};
    static const uint8_t kinds[4] = {0x12, 0x11, 0x02, 0x01}; // global/local function/object
    unsigned next = 0;
    for (uint32_t i = 0; i < symbols; i++)
    {
        if (next < 10 && i == symbols - 1 - (9 - next) * step)
        {
            b.AddSymbol(boot[next++]);
            continue;
        }
        uint32_t section = 1 + random.Next() % sections;
        ElfSymbol s;
        s.name = KernelSymbolName(random);
        s.value = addresses[section] + ((random.Next() % sizes[section - 1]) & ~3u);
        s.size = random.Next() % 512;
        s.shndx = static_cast<uint16_t>(section);
        s.info = kinds[random.Next() % 4];
        b.AddSymbol(s);
    }
    return b;
}

std::string WriteTempFile(const std::string &name, const std::vector<uint8_t> &bytes)
{
#ifdef _WIN32
    const char *base = std::getenv("TEMP");
    std::string dir = std::string(base ? base : ".") + "\\qv-tests-" + std::to_string(_getpid());
    _mkdir(dir.c_str()); // exists after the first file
    std::string path = dir + "\\" + name;
#else
    const char *base = std::getenv("TMPDIR");
    std::string dir = std::string(base ? base : "/tmp") + "/qv-tests-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755); // exists after the first file
    std::string path = dir + "/" + name;
#endif
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
    return path;
}

} // namespace QvTest
