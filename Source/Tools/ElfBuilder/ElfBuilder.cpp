#include "ElfBuilder.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace QvTest
{

const char *const kBootSymbols[10] = {
    "_stext",   "_end",     "init_thread_union",       "qv_EntryPoint", "initial_page_table",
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

void Put16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value)
{
    std::memcpy(&bytes.at(offset + 1) - 1, &value, 2);
}

void Put32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value)
{
    std::memcpy(&bytes.at(offset + 3) - 3, &value, 4);
}

uint16_t Get16(const std::vector<uint8_t> &bytes, size_t offset)
{
    uint16_t value;
    std::memcpy(&value, &bytes.at(offset + 1) - 1, 2);
    return value;
}

uint32_t Get32(const std::vector<uint8_t> &bytes, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, &bytes.at(offset + 3) - 3, 4);
    return value;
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
        std::memcpy(record + 0, &name, 4);
        std::memcpy(record + 4, &s.value, 4);
        std::memcpy(record + 8, &s.size, 4);
        record[12] = s.info;
        std::memcpy(record + 14, &s.shndx, 2);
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

    const uint16_t where[10] = {kTextIndex, kShnAbs,   kDataIndex, kTextIndex, kBssIndex,
                                kDataIndex, kDataIndex, kDataIndex, kTextIndex, kTextIndex};
    b.AddSymbol({"kernel_local", 0xC1000000, 0, kTextIndex, 0x00});
    for (int i = 0; i < 10; i++)
        b.AddSymbol({kBootSymbols[i], kBootValues[i], i == 7 ? 8u : 0u, where[i]});
    return b;
}

std::string WriteTempFile(const std::string &name, const std::vector<uint8_t> &bytes)
{
    const char *base = std::getenv("TMPDIR");
    std::string dir = std::string(base ? base : "/tmp") + "/qv-tests-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755); // exists after the first file
    std::string path = dir + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
    return path;
}

} // namespace QvTest
