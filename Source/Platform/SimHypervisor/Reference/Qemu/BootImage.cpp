// The boot image of the QEMU engine; the layout and contract are described in BootImage.h.

#include "BootImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace QvQemu
{

namespace
{

constexpr uint32_t kMultibootMagic = 0x1BADB002u;
constexpr uint32_t kElfHeaderSize = 52, kProgramHeaderSize = 32;
constexpr uint32_t kMultibootAt = kElfHeaderSize + kProgramHeaderSize; // well inside the first 8 KiB
constexpr uint32_t kBlobAt = kPage;                                    // file offset of the block

void Put16(uint8_t *at, uint16_t v)
{
    std::memcpy(at, &v, 2);
}

void Put32(uint8_t *at, uint32_t v)
{
    std::memcpy(at, &v, 4);
}

void Put64(uint8_t *at, uint64_t v)
{
    std::memcpy(at, &v, 8);
}

uint64_t AlignUp(uint64_t v, uint64_t to)
{
    return (v + to - 1) / to * to;
}

std::string Range(uint32_t address, uint64_t size)
{
    char text[64];
    std::snprintf(text, sizeof(text), "[0x%08x, +%llu)", address, static_cast<unsigned long long>(size));
    return text;
}

// A GDT with the boot protocol's flat segments at 0x10 (code) and 0x18 (data), its descriptor,
// and the code that loads it, sets ESI and jumps to the kernel.
void WriteStub(uint8_t *at, uint32_t physical, uint32_t bootParams, uint32_t entry)
{
    const uint64_t gdt[4] = {0, 0, 0x00CF9A000000FFFFull, 0x00CF92000000FFFFull};
    std::memcpy(at, gdt, sizeof(gdt));
    uint32_t gdtr = physical + 32;
    Put16(at + 32, sizeof(gdt) - 1);
    Put32(at + 34, physical);
    uint32_t code = physical + 48;
    uint8_t *c = at + 48;
    size_t n = 0;
    auto emit = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            c[n++] = b;
    };
    auto emit32 = [&](uint32_t v) {
        Put32(c + n, v);
        n += 4;
    };
    emit({0xFA});             // cli
    emit({0x0F, 0x01, 0x15}); // lgdt [gdtr]
    emit32(gdtr);
    emit({0xEA}); // ljmp 0x10:next
    uint32_t farOffset = static_cast<uint32_t>(n);
    emit32(0);
    emit({0x10, 0x00});
    Put32(c + farOffset, code + static_cast<uint32_t>(n));
    emit({0xB8, 0x18, 0x00, 0x00, 0x00});                               // mov eax, 0x18
    emit({0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xD0, 0x8E, 0xE0, 0x8E, 0xE8}); // ds, es, ss, fs, gs
    emit({0xBE});                                                       // mov esi, boot_params
    emit32(bootParams);
    emit({0x31, 0xED, 0x31, 0xFF, 0x31, 0xDB}); // ebp, edi, ebx = 0
    emit({0xB8});                               // mov eax, entry
    emit32(entry);
    emit({0xFF, 0xE0}); // jmp eax
}

} // namespace

uint32_t BootPhysical(uint32_t address, uint32_t pageOffset)
{
    return address >= pageOffset ? address - pageOffset : address;
}

bool BootPlanImage(const BootInput &input, BootLayout *layout, size_t *fileSize, std::string *why)
{
    const uint64_t top = static_cast<uint64_t>(input.memoryMiB) << 20;
    const uint64_t usableTop = top > kFirmwareTop ? top - kFirmwareTop : 0;
    BootLayout l;

    // The kernel's pieces, each at or above 1 MiB and inside usable RAM.
    uint64_t low = UINT64_MAX, high = 0;
    for (const BootSection &s : input.sections)
    {
        if (s.size == 0)
            continue;
        uint32_t p = BootPhysical(s.address, input.pageOffset);
        if (p < kLowestPiece)
        {
            *why = "section " + Range(s.address, s.size) + " lies below 1 MiB of guest memory";
            return false;
        }
        if (p + static_cast<uint64_t>(s.size) > usableTop)
        {
            *why = "section " + Range(s.address, s.size) + " does not fit in " +
                   std::to_string(input.memoryMiB) + " MiB of guest memory";
            return false;
        }
        low = std::min<uint64_t>(low, p);
        high = std::max<uint64_t>(high, p + static_cast<uint64_t>(s.size));
    }
    if (high == 0)
    {
        *why = "no section to boot";
        return false;
    }
    l.entry = BootPhysical(input.symbols.EntryPoint, input.pageOffset);
    if (l.entry < low || l.entry >= high)
    {
        *why = "qv_EntryPoint lies outside the loaded sections";
        return false;
    }
    if (input.commandLine.size() > kCommandLineMax)
    {
        *why = "command line of " + std::to_string(input.commandLine.size()) + " bytes; at most " +
               std::to_string(kCommandLineMax) + " fit";
        return false;
    }

    // Behind the kernel: the boot area, then the initrd, both page-aligned.
    l.bootArea = static_cast<uint32_t>(AlignUp(high, kPage));
    l.stub = l.bootArea + kStubOffset + 48;
    uint64_t end = static_cast<uint64_t>(l.bootArea) + kBootAreaSize;
    if (!input.initrd.empty())
    {
        l.initrd = static_cast<uint32_t>(AlignUp(end, kPage));
        l.initrdSize = static_cast<uint32_t>(input.initrd.size());
        end = static_cast<uint64_t>(l.initrd) + l.initrdSize;
    }
    if (end > usableTop)
    {
        *why = "kernel, boot area and initrd (" + std::to_string((end - low) >> 20) + " MiB) do not fit in " +
               std::to_string(input.memoryMiB) + " MiB of guest memory";
        return false;
    }
    l.low = static_cast<uint32_t>(low);
    l.high = static_cast<uint32_t>(end);

    // RAM as a PC has it, with the firmware's areas and the top (ACPI tables) reserved, so that
    // the kernel neither uses them nor loses its way to the ACPI power-off.
    l.e820 = {{0, 0x9FC00, 1},
              {0x9FC00, 0x400, 2},
              {0xF0000, 0x10000, 2},
              {kLowestPiece, usableTop - kLowestPiece, 1},
              {usableTop, top - usableTop, 2}};

    *layout = l;
    *fileSize = kBlobAt + static_cast<size_t>(l.high - l.low);
    return true;
}

void BootWriteImage(const BootInput &input, const BootLayout &l, uint8_t *f)
{
    // The file: ELF header, one segment for the whole block, the multiboot header, the block.
    const uint32_t blockSize = l.high - l.low;
    static const uint8_t kIdent[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(f, kIdent, sizeof(kIdent));
    Put16(f + 16, 2); // ET_EXEC
    Put16(f + 18, 3); // EM_386
    Put32(f + 20, 1); // EV_CURRENT
    Put32(f + 24, l.stub);
    Put32(f + 28, kElfHeaderSize);
    Put16(f + 40, kElfHeaderSize);
    Put16(f + 42, kProgramHeaderSize);
    Put16(f + 44, 1);
    Put16(f + 46, 40);
    uint8_t *ph = f + kElfHeaderSize;
    Put32(ph + 0, 1); // PT_LOAD
    Put32(ph + 4, kBlobAt);
    Put32(ph + 8, l.low);
    Put32(ph + 12, l.low);
    Put32(ph + 16, blockSize);
    Put32(ph + 20, blockSize);
    Put32(ph + 24, 7); // RWX
    Put32(ph + 28, kPage);
    Put32(f + kMultibootAt, kMultibootMagic);
    Put32(f + kMultibootAt + 4, 0); // no flags: QEMU loads the ELF segments
    Put32(f + kMultibootAt + 8, 0u - kMultibootMagic);

    uint8_t *block = f + kBlobAt;
    for (const BootSection &s : input.sections)
        if (s.size != 0 && !s.zeroFill)
            std::memcpy(block + (BootPhysical(s.address, input.pageOffset) - l.low), s.bytes.data(), s.size);
    if (!input.initrd.empty())
        std::memcpy(block + (l.initrd - l.low), input.initrd.data(), input.initrd.size());

    uint8_t *bp = block + (l.bootArea - l.low) + kBootParamsOffset;
    bp[kBpE820Entries] = static_cast<uint8_t>(l.e820.size());
    for (size_t i = 0; i < l.e820.size(); i++)
    {
        uint8_t *e = bp + kBpE820Table + i * kE820EntrySize;
        Put64(e, l.e820[i].address);
        Put64(e + 8, l.e820[i].size);
        Put32(e + 16, l.e820[i].type);
    }
    Put16(bp + kBpBootFlag, 0xAA55);
    std::memcpy(bp + kBpHeader, "HdrS", 4);
    Put16(bp + kBpVersion, 0x020F);
    bp[kBpTypeOfLoader] = 0xFF; // a loader without an assigned id
    bp[kBpLoadFlags] = 0x01;    // LOADED_HIGH: the kernel is at or above 1 MiB
    Put32(bp + kBpRamdiskImage, l.initrd);
    Put32(bp + kBpRamdiskSize, l.initrdSize);
    Put32(bp + kBpCmdLinePtr, l.bootArea + kCommandLineOffset);
    Put32(bp + kBpInitrdAddrMax, 0x37FFFFFFu);
    Put32(bp + kBpCmdlineSize, kCommandLineMax);
    std::memcpy(block + (l.bootArea - l.low) + kCommandLineOffset, input.commandLine.data(),
                input.commandLine.size());
    WriteStub(block + (l.bootArea - l.low) + kStubOffset, l.bootArea + kStubOffset, l.bootArea, l.entry);
}

bool BootBuildImage(const BootInput &input, std::vector<uint8_t> *image, BootLayout *layout, std::string *why)
{
    size_t size = 0;
    if (!BootPlanImage(input, layout, &size, why))
        return false;
    image->assign(size, 0);
    BootWriteImage(input, *layout, image->data());
    return true;
}

} // namespace QvQemu
