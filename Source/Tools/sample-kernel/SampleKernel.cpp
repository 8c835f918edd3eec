// qv-sample-kernel: writes the sample guest of this repository, an ELF32 i386 kernel image laid
// out like a small Linux kernel linked at 0xc1000000 with the ten boot symbols, and an initial RAM
// disk (a newc cpio archive holding /init). Nothing in it boots a real machine: it is what the
// reference driver and `qv-host inspect` need, built from the image builder, without a download.
//
//   qv-sample-kernel --kernel FILE --initrd FILE [--omit SYMBOL]
//
// --omit leaves one symbol out of the symbol table (an image that VmCreate refuses).

#include "ElfBuilder.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace
{

using QvTest::ElfBuilder;
using QvTest::ElfSection;
using QvTest::ElfSymbol;
using QvTest::kShfAlloc;
using QvTest::kShfExec;
using QvTest::kShfWrite;
using QvTest::kShtNobits;
using QvTest::kShtProgbits;

constexpr uint8_t kStbLocal = 0, kStbGlobal = 1;
constexpr uint8_t kSttNotype = 0, kSttObject = 1, kSttFunc = 2, kSttFile = 4;

uint8_t Info(uint8_t bind, uint8_t type)
{
    return static_cast<uint8_t>(bind << 4 | type);
}

// The eight bytes of qv_InitialHardwareState: "QVHW", then the state's version 1.
constexpr uint32_t kEntryPoint = 0xC1000100;

const uint8_t kHardwareState[8] = {'Q', 'V', 'H', 'W', 0x01, 0x00, 0x00, 0x00};

std::vector<uint8_t> Filled(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
}

ElfBuilder SampleKernel(const std::string &omit)
{
    ElfBuilder b;

    // .text: startup_32 at _stext, the product's entry point 0x100 later. The code is a halt loop.
    std::vector<uint8_t> text(0x3000, 0x90);
    const uint8_t halt[] = {0xFA, 0xF4, 0xEB, 0xFD}; // cli; hlt; jmp .-1
    std::copy(std::begin(halt), std::end(halt), text.begin());
    std::copy(std::begin(halt), std::end(halt), text.begin() + 0x100);
    std::vector<uint8_t> rodata = Filled(0x1000, 0x21);
    const char banner[] = "Linux version 6.1.0-qv-sample (qv-sample-kernel)";
    std::copy(std::begin(banner), std::end(banner), rodata.begin());
    std::vector<uint8_t> data = Filled(0x3000, 0x42);
    std::copy(std::begin(kHardwareState), std::end(kHardwareState), data.begin() + 0x2800);
    std::vector<uint8_t> initText(0x1000, 0x90);
    std::vector<uint8_t> initData = Filled(0x1000, 0x63);

    const uint16_t textIndex =
        b.AddSection({".text", kShtProgbits, kShfAlloc | kShfExec, 0xC1000000, text, 0, false, 4096});
    const uint16_t rodataIndex =
        b.AddSection({".rodata", kShtProgbits, kShfAlloc, 0xC1003000, rodata, 0, false, 4096});
    const uint16_t dataIndex =
        b.AddSection({".data", kShtProgbits, kShfAlloc | kShfWrite, 0xC1004000, data, 0, false, 4096});
    const uint16_t initTextIndex = b.AddSection(
        {".init.text", kShtProgbits, kShfAlloc | kShfExec, 0xC1007000, initText, 0, false, 4096});
    const uint16_t initDataIndex = b.AddSection(
        {".init.data", kShtProgbits, kShfAlloc | kShfWrite, 0xC1008000, initData, 0, false, 4096});
    const uint16_t bssIndex =
        b.AddSection({".bss", kShtNobits, kShfAlloc | kShfWrite, 0xC1009000, {}, 0x5000, true, 4096});
    const char comment[] = "GCC: (Debian 12.2.0-14) 12.2.0";
    b.AddSection({".comment", kShtProgbits, 0x30, 0,
                  std::vector<uint8_t>(std::begin(comment), std::end(comment)), 0, false, 1});

    std::vector<ElfSymbol> symbols = {
        {"head_32.S", 0, 0, QvTest::kShnAbs, Info(kStbLocal, kSttFile)},
        {"startup_32", 0xC1000000, 0x40, textIndex, Info(kStbGlobal, kSttFunc)},
        {"_stext", 0xC1000000, 0, textIndex, Info(kStbGlobal, kSttNotype)},
        {"qv_EntryPoint", kEntryPoint, 0x20, textIndex, Info(kStbGlobal, kSttFunc)},
        {"linux_banner", 0xC1003000, sizeof(banner), rodataIndex, Info(kStbGlobal, kSttObject)},
        {"init_thread_union", 0xC1004000, 0x2000, dataIndex, Info(kStbGlobal, kSttObject)},
        {"gdt_page", 0xC1006000, 0x100, dataIndex, Info(kStbGlobal, kSttObject)},
        {"qv_InitialHardwareState", 0xC1006800, 8, dataIndex, Info(kStbGlobal, kSttObject)},
        {"__init_begin", 0xC1007000, 0, initTextIndex, Info(kStbGlobal, kSttNotype)},
        {"start_kernel", 0xC1007000, 0x80, initTextIndex, Info(kStbGlobal, kSttFunc)},
        {"boot_command_line", 0xC1008000, 0x800, initDataIndex, Info(kStbGlobal, kSttObject)},
        {"__init_end", 0xC1009000, 0, bssIndex, Info(kStbGlobal, kSttNotype)},
        {"initial_page_table", 0xC1009000, 0x1000, bssIndex, Info(kStbGlobal, kSttObject)},
        {"idt_table", 0xC100A000, 0x800, bssIndex, Info(kStbGlobal, kSttObject)},
        {"_end", 0xC100E000, 0, bssIndex, Info(kStbGlobal, kSttNotype)},
    };
    for (const ElfSymbol &symbol : symbols)
        if (symbol.name != omit)
            b.AddSymbol(symbol);
    return b;
}

std::vector<uint8_t> SampleImage(const std::string &omit)
{
    QvTest::ElfLayout layout;
    std::vector<uint8_t> bytes = SampleKernel(omit).Build(&layout);
    QvTest::Put32(bytes, 24, kEntryPoint); // e_entry, as a linker sets it from ENTRY()
    // sh_info of .symtab: one past the last local symbol (the null symbol and the file symbol).
    QvTest::Put32(bytes, layout.shoff + layout.symtabIndex * 40 + 28, 2);
    return bytes;
}

// One newc cpio record: header, name and data, each padded to four bytes.
void CpioRecord(std::vector<uint8_t> &out, const std::string &name, uint32_t mode, const std::string &data,
                uint32_t inode)
{
    char header[111];
    std::snprintf(header, sizeof(header), "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", inode,
                  mode, 0u, 0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(name.size() + 1), 0u);
    out.insert(out.end(), header, header + 110);
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    while (out.size() % 4 != 0)
        out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
    while (out.size() % 4 != 0)
        out.push_back(0);
}

std::vector<uint8_t> SampleInitrd()
{
    std::vector<uint8_t> out;
    CpioRecord(out, "init", 0100755, "#!/bin/sh\necho 'QV sample initrd: /init runs'\npoweroff -f\n", 1);
    CpioRecord(out, "TRAILER!!!", 0, "", 0);
    while (out.size() % 512 != 0)
        out.push_back(0);
    return out;
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file)
    {
        std::cerr << "qv-sample-kernel: cannot write " << path << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Writes the sample ELF32 i386 kernel image and initrd of the QV repository",
                 "qv-sample-kernel"};
    std::string kernel, initrd, omit;
    app.add_option("--kernel", kernel, "Where to write the kernel image");
    app.add_option("--initrd", initrd, "Where to write the initrd");
    app.add_option("--omit", omit, "Leave this symbol out of the kernel's symbol table");
    CLI11_PARSE(app, argc, argv);
    if (kernel.empty() && initrd.empty())
    {
        std::cerr << "qv-sample-kernel: give --kernel, --initrd or both\n";
        return 2;
    }
    if (!kernel.empty() && !WriteFile(kernel, SampleImage(omit)))
        return 1;
    if (!initrd.empty() && !WriteFile(initrd, SampleInitrd()))
        return 1;
    return 0;
}
