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

// What the plan needs of the pieces: where each goes and how much of it arrived, not its bytes.
struct BootShape
{
    struct Section
    {
        uint32_t address, size;
        bool zeroFill;
        uint64_t held; // bytes that came with it
    };
    std::vector<Section> sections;
    VmBootSymbols symbols = {};
    uint64_t initrdSize = 0; // 0: no initrd
    uint64_t commandLineSize = 0;
    uint32_t memoryMiB = kDefaultMemoryMiB;
    uint32_t pageOffset = kDefaultPageOffset;
};

// Lays pieces of that shape out. False with one reason, as BootBuildImage gives it, and its kind
// in *fault when asked.
bool BootPlanShape(const BootShape &shape, BootLayout *layout, std::string *why, BootFault *fault = nullptr);
// Lays the pieces out: the layout and the size of the image file. False as BootPlanShape.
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

// The boot image in a memory file, for QEMU to load, written as the pieces arrive: each section's
// bytes go straight to their place in the file, and the engine keeps no other copy of them. Guest
// physical address p lies at file offset kPage + p, behind the page of headers, and the ELF
// segment starts at the lowest section; zero-fill, gaps and all RAM nothing was written to stay
// holes of the file, which read as zeros and take no memory.
//
// The file is sized once, as its first piece arrives, to the RAM below 4 GiB that the guest's
// memory size gives. The image's own end is not known then: it follows the highest section, which
// may come last, and the boot symbols (_end) come with the start. But every byte of an image that
// can boot lies below that RAM's top (the plan refuses the others), so every piece has its place
// in the file from the start, and a piece that falls outside it is not written: the plan refuses
// its image at the start. The file is cut to the image's end when it is finished.
//
// The checks are BootPlanShape's, made at the start on the shape of what arrived, so that a fault
// is the start request's answer even though the driver accepted the piece earlier. Nothing the
// driver's own checks rule out is trusted either: two sections on the same memory are written
// where they land, the later over the earlier, and the plan refuses the image. The initrd goes
// behind the boot area, behind the highest section so far; a section that ends higher, arriving
// after it, moves it up first (the library sends the initrd last, so it is written once).
class BootImageFile
{
public:
    BootImageFile(uint32_t memoryMiB, uint32_t pageOffset, std::string commandLine);
    ~BootImageFile();
    BootImageFile(const BootImageFile &) = delete;
    BootImageFile &operator=(const BootImageFile &) = delete;

    // A section: size bytes at guest address `address`, zero-fill, or with `held` bytes at bytes.
    void AddSection(uint32_t address, uint32_t size, bool zeroFill, const uint8_t *bytes, uint64_t held);
    // The initial RAM disk; one that comes again takes the place of the first.
    void AddInitrd(const uint8_t *bytes, uint64_t size);
    // The same, chunk by chunk, for a host that receives the pieces so (the engine server): each
    // chunk's count bytes go to their place at offset in the piece as they come, and nothing holds
    // a whole piece. The chunk at offset 0 begins its piece, as AddSection with no bytes held or
    // AddInitrd do; the others follow it in order, before the next piece begins.
    void AddSectionChunk(uint32_t address, uint32_t size, uint32_t offset, const uint8_t *bytes,
                         uint32_t count);
    void AddInitrdChunk(uint64_t size, uint64_t offset, const uint8_t *bytes, uint32_t count);
    // The kernel command line in place of the one it was made with, before the plan: a host that
    // learns it with the start (the engine server) sets it then.
    void SetCommandLine(std::string commandLine);
    // Lays out what arrived, with the boot symbols: false as BootPlanShape.
    bool Plan(const VmBootSymbols &symbols, BootLayout *layout, std::string *why, BootFault *fault = nullptr);
    // After a Plan that succeeded: writes the headers and the boot area, and hands the file over
    // (the caller closes it). -1 with the reason when a write failed, now or as a piece arrived.
    int Finish(const BootLayout &layout, std::string *why);

private:
    bool Open();
    void WriteAt(uint64_t offset, const uint8_t *bytes, uint64_t size);
    void Zero(uint64_t physical, uint64_t size);
    uint64_t InitrdPlace() const;
    bool BeginInitrd(uint64_t size);
    void MoveInitrd(uint64_t to);

    BootShape shape_;
    std::string commandLine_;
    int fd_ = -1;
    uint64_t ram_ = 0;    // bytes of guest RAM the file holds, from kPage on
    std::string failure_; // the first write that failed
    bool initrdWritten_ = false;
    uint64_t initrdAt_ = 0; // physical address the initrd is written at
};

// The input's pieces, in its order, into a BootImageFile: the finished file, or -1 with the reason
// (and its kind, for a plan's refusal).
int BootBuildFile(const BootInput &input, BootLayout *layout, std::string *why, BootFault *fault = nullptr);

} // namespace QvQemu
