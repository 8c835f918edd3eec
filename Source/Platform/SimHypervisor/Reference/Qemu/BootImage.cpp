// The boot image of the QEMU engine; the layout and contract are described in BootImage.h.

#include "BootImage.h"

#include <ByteOrder.h>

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
    QvWrite16(at + 32, sizeof(gdt) - 1);
    QvWrite32(at + 34, physical);
    uint32_t code = physical + 48;
    uint8_t *c = at + 48;
    size_t n = 0;
    auto emit = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            c[n++] = b;
    };
    auto emit32 = [&](uint32_t v) {
        QvWrite32(c + n, v);
        n += 4;
    };
    emit({0xFA});             // cli
    emit({0x0F, 0x01, 0x15}); // lgdt [gdtr]
    emit32(gdtr);
    emit({0xEA}); // ljmp 0x10:next
    uint32_t farOffset = static_cast<uint32_t>(n);
    emit32(0);
    emit({0x10, 0x00});
    QvWrite32(c + farOffset, code + static_cast<uint32_t>(n));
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

uint64_t BootRamBelow4G(uint32_t memoryMiB)
{
    const uint64_t ram = static_cast<uint64_t>(memoryMiB) << 20;
    return ram >= kPcSplitFrom ? kPcLowRamWhenSplit : ram;
}

bool BootPlanImage(const BootInput &input, BootLayout *layout, size_t *fileSize, std::string *why,
                   BootFault *fault)
{
    BootFault ignored;
    BootFault &kind = fault != nullptr ? *fault : ignored;
    kind = BootFault::None;
    auto refuse = [&](BootFault what, const std::string &text) {
        kind = what;
        *why = text;
        return false;
    };
    const uint64_t top = static_cast<uint64_t>(input.memoryMiB) << 20;
    // Every piece goes below 4 GiB; with the pc machine's split, that is less than all the RAM.
    const uint64_t lowTop = BootRamBelow4G(input.memoryMiB);
    const uint64_t usableTop = lowTop > kFirmwareTop ? lowTop - kFirmwareTop : 0;
    std::string memory = std::to_string(input.memoryMiB) + " MiB of guest memory";
    if (lowTop < top)
        memory += ", " + std::to_string(lowTop >> 20) + " MiB of it below 4 GiB";
    BootLayout l;

    // The kernel's pieces, each on one side of the page offset, at or above 1 MiB, inside usable
    // RAM, and with the bytes it claims.
    std::vector<size_t> placed;
    uint64_t low = UINT64_MAX, high = 0;
    for (size_t i = 0; i < input.sections.size(); i++)
    {
        const BootSection &s = input.sections[i];
        if (s.size == 0)
            continue;
        const uint64_t end = static_cast<uint64_t>(s.address) + s.size;
        if (s.address < input.pageOffset && end > input.pageOffset)
        {
            char offset[16];
            std::snprintf(offset, sizeof(offset), "0x%08x", input.pageOffset);
            return refuse(BootFault::Contract,
                          "section " + Range(s.address, s.size) + " crosses the page offset " + offset);
        }
        if (!s.zeroFill && s.bytes.size() != s.size)
            return refuse(BootFault::Contract, "section " + Range(s.address, s.size) + " holds " +
                                                   std::to_string(s.bytes.size()) + " bytes");
        uint32_t p = BootPhysical(s.address, input.pageOffset);
        if (p < kLowestPiece)
            return refuse(BootFault::Contract,
                          "section " + Range(s.address, s.size) + " lies below 1 MiB of guest memory");
        if (p + static_cast<uint64_t>(s.size) > usableTop)
            return refuse(BootFault::Memory,
                          "section " + Range(s.address, s.size) + " does not fit in " + memory);
        low = std::min<uint64_t>(low, p);
        high = std::max<uint64_t>(high, p + static_cast<uint64_t>(s.size));
        placed.push_back(i);
    }
    if (high == 0)
        return refuse(BootFault::Contract, "no section to boot");

    // Two sections must not share guest memory: one below the page offset is at its own address,
    // so it can land on one above it whose virtual range it does not overlap, and the one copied
    // later would overwrite the other's bytes. In physical order each piece must end before the next.
    auto physical = [&](size_t i) { return BootPhysical(input.sections[i].address, input.pageOffset); };
    std::stable_sort(placed.begin(), placed.end(),
                     [&](size_t a, size_t b) { return physical(a) < physical(b); });
    for (size_t k = 1; k < placed.size(); k++)
    {
        const BootSection &before = input.sections[placed[k - 1]], &s = input.sections[placed[k]];
        if (physical(placed[k - 1]) + static_cast<uint64_t>(before.size) > physical(placed[k]))
        {
            char at[16];
            std::snprintf(at, sizeof(at), "0x%08x", physical(placed[k]));
            return refuse(BootFault::Contract, "sections " + Range(before.address, before.size) + " and " +
                                                   Range(s.address, s.size) +
                                                   " both land on guest memory at " + at);
        }
    }

    // The entry must be a byte some section brings: in a gap or in zero-fill, the CPU would run
    // zeros for as long as the guest is let.
    l.entry = BootPhysical(input.symbols.EntryPoint, input.pageOffset);
    const BootSection *entered = nullptr;
    for (size_t i : placed)
        if (l.entry >= physical(i) && l.entry - physical(i) < input.sections[i].size)
            entered = &input.sections[i];
    if (entered == nullptr)
        return refuse(BootFault::Contract, "qv_EntryPoint lies outside the loaded sections");
    if (entered->zeroFill)
        return refuse(BootFault::Contract, "qv_EntryPoint lies in the zero-fill section " +
                                               Range(entered->address, entered->size) + ": no code there");
    if (input.commandLine.size() > kCommandLineMax)
        return refuse(BootFault::Contract, "command line of " + std::to_string(input.commandLine.size()) +
                                               " bytes; at most " + std::to_string(kCommandLineMax) + " fit");

    // Behind the kernel: the boot area, then the initrd, both page-aligned.
    l.bootArea = static_cast<uint32_t>(AlignUp(high, kPage));
    l.stub = l.bootArea + kStubOffset + 48;
    uint64_t end = static_cast<uint64_t>(l.bootArea) + kBootAreaSize;
    uint64_t initrd = 0;
    if (!input.initrd.empty())
    {
        initrd = AlignUp(end, kPage);
        end = initrd + static_cast<uint64_t>(input.initrd.size());
    }
    if (end > usableTop)
        return refuse(BootFault::Memory, "kernel, boot area and initrd (" +
                                             std::to_string((end - low) >> 20) + " MiB) do not fit in " +
                                             memory);
    // The kernel reads the initrd only up to initrd_addr_max: it would find a cut or no initrd.
    if (!input.initrd.empty() && end - 1 > kInitrdAddrMax)
    {
        char max[16];
        std::snprintf(max, sizeof(max), "0x%08x", kInitrdAddrMax);
        return refuse(BootFault::Memory, "initrd " +
                                             Range(static_cast<uint32_t>(initrd), input.initrd.size()) +
                                             " ends above " + max +
                                             ", the highest address the kernel takes an initrd from "
                                             "(initrd_addr_max)");
    }
    l.initrd = static_cast<uint32_t>(initrd);
    l.initrdSize = static_cast<uint32_t>(input.initrd.size());
    l.low = static_cast<uint32_t>(low);
    l.high = static_cast<uint32_t>(end);

    // RAM as a PC has it, with the firmware's areas and the top of the RAM below 4 GiB (ACPI
    // tables) reserved, so that the kernel neither uses them nor loses its way to the ACPI
    // power-off; what the pc machine maps from 4 GiB follows.
    l.e820 = {{0, 0x9FC00, 1},
              {0x9FC00, 0x400, 2},
              {0xF0000, 0x10000, 2},
              {kLowestPiece, usableTop - kLowestPiece, 1},
              {usableTop, lowTop - usableTop, 2}};
    if (top > lowTop)
        l.e820.push_back({kHighRamBase, top - lowTop, 1});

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
    QvWrite16(f + 16, 2); // ET_EXEC
    QvWrite16(f + 18, 3); // EM_386
    QvWrite32(f + 20, 1); // EV_CURRENT
    QvWrite32(f + 24, l.stub);
    QvWrite32(f + 28, kElfHeaderSize);
    QvWrite16(f + 40, kElfHeaderSize);
    QvWrite16(f + 42, kProgramHeaderSize);
    QvWrite16(f + 44, 1);
    QvWrite16(f + 46, 40);
    uint8_t *ph = f + kElfHeaderSize;
    QvWrite32(ph + 0, 1); // PT_LOAD
    QvWrite32(ph + 4, kBlobAt);
    QvWrite32(ph + 8, l.low);
    QvWrite32(ph + 12, l.low);
    QvWrite32(ph + 16, blockSize);
    QvWrite32(ph + 20, blockSize);
    QvWrite32(ph + 24, 7); // RWX
    QvWrite32(ph + 28, kPage);
    QvWrite32(f + kMultibootAt, kMultibootMagic);
    QvWrite32(f + kMultibootAt + 4, 0); // no flags: QEMU loads the ELF segments
    QvWrite32(f + kMultibootAt + 8, 0u - kMultibootMagic);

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
        QvWrite64(e, l.e820[i].address);
        QvWrite64(e + 8, l.e820[i].size);
        QvWrite32(e + 16, l.e820[i].type);
    }
    QvWrite16(bp + kBpBootFlag, 0xAA55);
    std::memcpy(bp + kBpHeader, "HdrS", 4);
    QvWrite16(bp + kBpVersion, 0x020F);
    bp[kBpTypeOfLoader] = 0xFF; // a loader without an assigned id
    bp[kBpLoadFlags] = 0x01;    // LOADED_HIGH: the kernel is at or above 1 MiB
    QvWrite32(bp + kBpRamdiskImage, l.initrd);
    QvWrite32(bp + kBpRamdiskSize, l.initrdSize);
    QvWrite32(bp + kBpCmdLinePtr, l.bootArea + kCommandLineOffset);
    QvWrite32(bp + kBpInitrdAddrMax, kInitrdAddrMax);
    QvWrite32(bp + kBpCmdlineSize, kCommandLineMax);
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
