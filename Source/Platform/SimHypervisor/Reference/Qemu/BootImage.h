// The guest's boot image: what the driver was given for one VM (sections, boot symbols, initrd),
// laid out in guest physical memory and wrapped in an ELF32 file with a multiboot header, so that
// `qemu-system-i386 -kernel` loads it. The guest memory layout lives here as named constants, and
// one function builds the Linux boot parameters from them.
//
// Boot contract: a section at an address at or above the page offset (0xC0000000 by default, the
// i386 kernel's PAGE_OFFSET) goes to address - page offset, one below it to its own address. The
// guest enters the kernel at the physical address of qv_EntryPoint by the Linux 32-bit boot
// protocol: flat 4 GiB segments (selectors 0x10 and 0x18), protected mode, paging and interrupts
// off, ESI = the boot_params page (e820 map, command line, initrd address and size), EBP, EDI and
// EBX zero. A small entry stub does that; QEMU's multiboot loader jumps to it.
//
// The image checks its own limits rather than trusting whoever collected the pieces: no two
// pieces share guest memory, the entry is a byte of a loaded section, and the e820 map describes
// the RAM the pc machine really has at every size, also when it moves part of it above 4 GiB.
#pragma once

#include "GuestDefaults.h"

#include <QvHypervisor.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QvQemu
{

// QEMU's multiboot loader copies everything from the lowest to the highest loaded byte as one
// block: a piece below 1 MiB would overwrite the BIOS and the option ROMs.
constexpr uint32_t kLowestPiece = 0x100000u;
// The firmware keeps its ACPI tables at the top of RAM; the e820 map reserves this much there.
constexpr uint32_t kFirmwareTop = 0x100000u;
constexpr uint32_t kPage = 0x1000u;
// QEMU's pc machine (i440FX) keeps all RAM below 4 GiB, under the PCI hole, up to 3.5 GiB of it;
// from 3.5 GiB on it keeps 3 GiB below 4 GiB (gigabyte-aligned) and maps the rest from 4 GiB.
constexpr uint64_t kPcSplitFrom = 0xE0000000u;
constexpr uint64_t kPcLowRamWhenSplit = 0xC0000000u;
constexpr uint64_t kHighRamBase = 0x100000000ull;
// The highest address the initrd may occupy: the boot protocol's default, since the image has a
// vmlinux and no setup header that would say otherwise.
constexpr uint32_t kInitrdAddrMax = 0x37FFFFFFu;
// The boot area after the kernel: boot_params, the command line, the GDT with the entry stub.
constexpr uint32_t kBootParamsOffset = 0x0000u;
constexpr uint32_t kCommandLineOffset = 0x1000u;
constexpr uint32_t kStubOffset = 0x2000u;
constexpr uint32_t kBootAreaSize = 0x3000u;
constexpr uint32_t kCommandLineMax = 2047u; // the kernel copies 2048 bytes, NUL included

// boot_params fields the guest reads (Linux Documentation/arch/x86/zero-page.rst, boot.rst).
constexpr uint32_t kBpE820Entries = 0x1E8u;
constexpr uint32_t kBpBootFlag = 0x1FEu;
constexpr uint32_t kBpHeader = 0x202u;
constexpr uint32_t kBpVersion = 0x206u;
constexpr uint32_t kBpTypeOfLoader = 0x210u;
constexpr uint32_t kBpLoadFlags = 0x211u;
constexpr uint32_t kBpRamdiskImage = 0x218u;
constexpr uint32_t kBpRamdiskSize = 0x21Cu;
constexpr uint32_t kBpCmdLinePtr = 0x228u;
constexpr uint32_t kBpInitrdAddrMax = 0x22Cu;
constexpr uint32_t kBpCmdlineSize = 0x238u;
constexpr uint32_t kBpE820Table = 0x2D0u;
constexpr uint32_t kE820EntrySize = 20u;

struct BootSection
{
    uint32_t address; // as the driver received it
    uint32_t size;
    bool zeroFill;
    std::vector<uint8_t> bytes; // size bytes unless zeroFill
};

struct BootInput
{
    std::vector<BootSection> sections;
    VmBootSymbols symbols = {};
    std::vector<uint8_t> initrd; // empty: no initrd
    std::string commandLine;
    uint32_t memoryMiB = kDefaultMemoryMiB;
    uint32_t pageOffset = kDefaultPageOffset;
};

struct E820Entry
{
    uint64_t address, size;
    uint32_t type; // 1 RAM, 2 reserved
};

struct BootLayout
{
    uint32_t low = 0, high = 0; // the physical block the image loads, [low, high)
    uint32_t entry = 0;         // physical qv_EntryPoint
    uint32_t bootArea = 0;      // boot_params; the command line and stub follow
    uint32_t stub = 0;          // the ELF entry
    uint32_t initrd = 0, initrdSize = 0;
    std::vector<E820Entry> e820;
};

// What keeps an image from being built: pieces that break the boot contract, or a guest memory
// that cannot hold them where the kernel takes them.
enum class BootFault
{
    None,
    Contract,
    Memory
};

// Bytes of the RAM of that size that the pc machine keeps below 4 GiB.
uint64_t BootRamBelow4G(uint32_t memoryMiB);

// Physical address of a guest address under the page offset split.
uint32_t BootPhysical(uint32_t address, uint32_t pageOffset);

// Lays the pieces out: the layout and the size of the image file. False with one reason, as below,
// and its kind in *fault when asked.
bool BootPlanImage(const BootInput &input, BootLayout *layout, size_t *fileSize, std::string *why,
                   BootFault *fault = nullptr);
// Writes the planned image into fileSize bytes that hold zeros.
void BootWriteImage(const BootInput &input, const BootLayout &layout, uint8_t *file);
// Builds the image file. False with one reason ("section [0x..., +N) lies below 1 MiB") when the
// pieces do not fit the contract or the guest memory: a section across the page offset, below
// 1 MiB or outside the RAM below 4 GiB, two sections on the same guest memory, qv_EntryPoint in
// no section with bytes, a command line too long, an initrd outside RAM or above initrd_addr_max.
bool BootBuildImage(const BootInput &input, std::vector<uint8_t> *image, BootLayout *layout,
                    std::string *why);

} // namespace QvQemu
