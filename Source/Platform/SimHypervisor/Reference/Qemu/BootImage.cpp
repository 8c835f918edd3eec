// The boot image of the QEMU engine; the layout and contract are described in BootImage.h.

#include "BootImage.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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

bool BootPlanShape(const BootShape &shape, BootLayout *layout, std::string *why, BootFault *fault)
{
    BootFault ignored;
    BootFault &kind = fault != nullptr ? *fault : ignored;
    kind = BootFault::None;
    auto refuse = [&](BootFault what, const std::string &text) {
        kind = what;
        *why = text;
        return false;
    };
    const uint64_t top = static_cast<uint64_t>(shape.memoryMiB) << 20;
    // Every piece goes below 4 GiB; with the pc machine's split, that is less than all the RAM.
    const uint64_t lowTop = BootRamBelow4G(shape.memoryMiB);
    const uint64_t usableTop = lowTop > kFirmwareTop ? lowTop - kFirmwareTop : 0;
    std::string memory = std::to_string(shape.memoryMiB) + " MiB of guest memory";
    if (lowTop < top)
        memory += ", " + std::to_string(lowTop >> 20) + " MiB of it below 4 GiB";
    BootLayout l;

    // The kernel's pieces, each on one side of the page offset, at or above 1 MiB, inside usable
    // RAM, and with the bytes it claims.
    std::vector<size_t> placed;
    uint64_t low = UINT64_MAX, high = 0;
    for (size_t i = 0; i < shape.sections.size(); i++)
    {
        const BootShape::Section &s = shape.sections[i];
        if (s.size == 0)
            continue;
        const uint64_t end = static_cast<uint64_t>(s.address) + s.size;
        if (s.address < shape.pageOffset && end > shape.pageOffset)
        {
            char offset[16];
            std::snprintf(offset, sizeof(offset), "0x%08x", shape.pageOffset);
            return refuse(BootFault::Contract,
                          "section " + Range(s.address, s.size) + " crosses the page offset " + offset);
        }
        if (!s.zeroFill && s.held != s.size)
            return refuse(BootFault::Contract, "section " + Range(s.address, s.size) + " holds " +
                                                   std::to_string(s.held) + " bytes");
        uint32_t p = BootPhysical(s.address, shape.pageOffset);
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
    auto physical = [&](size_t i) { return BootPhysical(shape.sections[i].address, shape.pageOffset); };
    std::stable_sort(placed.begin(), placed.end(),
                     [&](size_t a, size_t b) { return physical(a) < physical(b); });
    for (size_t k = 1; k < placed.size(); k++)
    {
        const BootShape::Section &before = shape.sections[placed[k - 1]], &s = shape.sections[placed[k]];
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
    l.entry = BootPhysical(shape.symbols.EntryPoint, shape.pageOffset);
    const BootShape::Section *entered = nullptr;
    for (size_t i : placed)
        if (l.entry >= physical(i) && l.entry - physical(i) < shape.sections[i].size)
            entered = &shape.sections[i];
    if (entered == nullptr)
        return refuse(BootFault::Contract, "qv_EntryPoint lies outside the loaded sections");
    if (entered->zeroFill)
        return refuse(BootFault::Contract, "qv_EntryPoint lies in the zero-fill section " +
                                               Range(entered->address, entered->size) + ": no code there");
    if (shape.commandLineSize > kCommandLineMax)
        return refuse(BootFault::Contract, "command line of " + std::to_string(shape.commandLineSize) +
                                               " bytes; at most " + std::to_string(kCommandLineMax) + " fit");

    // Behind the kernel: the boot area, then the initrd, both page-aligned.
    l.bootArea = static_cast<uint32_t>(AlignUp(high, kPage));
    l.stub = l.bootArea + kStubOffset + 48;
    uint64_t end = static_cast<uint64_t>(l.bootArea) + kBootAreaSize;
    uint64_t initrd = 0;
    if (shape.initrdSize != 0)
    {
        initrd = AlignUp(end, kPage);
        end = initrd + shape.initrdSize;
    }
    if (end > usableTop)
        return refuse(BootFault::Memory, "kernel, boot area and initrd (" +
                                             std::to_string((end - low) >> 20) + " MiB) do not fit in " +
                                             memory);
    // The kernel reads the initrd only up to initrd_addr_max: it would find a cut or no initrd.
    if (shape.initrdSize != 0 && end - 1 > kInitrdAddrMax)
    {
        char max[16];
        std::snprintf(max, sizeof(max), "0x%08x", kInitrdAddrMax);
        return refuse(BootFault::Memory, "initrd " + Range(static_cast<uint32_t>(initrd), shape.initrdSize) +
                                             " ends above " + max +
                                             ", the highest address the kernel takes an initrd from "
                                             "(initrd_addr_max)");
    }
    l.initrd = static_cast<uint32_t>(initrd);
    l.initrdSize = static_cast<uint32_t>(shape.initrdSize);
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
    return true;
}

bool BootPlanImage(const BootInput &input, BootLayout *layout, size_t *fileSize, std::string *why,
                   BootFault *fault)
{
    BootShape shape;
    for (const BootSection &s : input.sections)
        shape.sections.push_back({s.address, s.size, s.zeroFill, s.bytes.size()});
    shape.symbols = input.symbols;
    shape.initrdSize = input.initrd.size();
    shape.commandLineSize = input.commandLine.size();
    shape.memoryMiB = input.memoryMiB;
    shape.pageOffset = input.pageOffset;
    if (!BootPlanShape(shape, layout, why, fault))
        return false;
    *fileSize = kBlobAt + static_cast<size_t>(layout->high - layout->low);
    return true;
}

namespace
{

// The file's first page: ELF header, one segment for the whole block (at file offset blockAt),
// the multiboot header.
void WriteHeaders(uint8_t *f, const BootLayout &l, uint32_t blockAt)
{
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
    QvWrite32(ph + 4, blockAt);
    QvWrite32(ph + 8, l.low);
    QvWrite32(ph + 12, l.low);
    QvWrite32(ph + 16, blockSize);
    QvWrite32(ph + 20, blockSize);
    QvWrite32(ph + 24, 7); // RWX
    QvWrite32(ph + 28, kPage);
    QvWrite32(f + kMultibootAt, kMultibootMagic);
    QvWrite32(f + kMultibootAt + 4, 0); // no flags: QEMU loads the ELF segments
    QvWrite32(f + kMultibootAt + 8, 0u - kMultibootMagic);
}

// The boot area, kBootAreaSize bytes that hold zeros: boot_params, the command line, the stub.
void WriteBootArea(uint8_t *area, const BootLayout &l, const std::string &commandLine)
{
    uint8_t *bp = area + kBootParamsOffset;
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
    std::memcpy(area + kCommandLineOffset, commandLine.data(), commandLine.size());
    WriteStub(area + kStubOffset, l.bootArea + kStubOffset, l.bootArea, l.entry);
}

} // namespace

void BootWriteImage(const BootInput &input, const BootLayout &l, uint8_t *f)
{
    WriteHeaders(f, l, kBlobAt);
    uint8_t *block = f + kBlobAt;
    for (const BootSection &s : input.sections)
        if (s.size != 0 && !s.zeroFill)
            std::memcpy(block + (BootPhysical(s.address, input.pageOffset) - l.low), s.bytes.data(), s.size);
    if (!input.initrd.empty())
        std::memcpy(block + (l.initrd - l.low), input.initrd.data(), input.initrd.size());
    WriteBootArea(block + (l.bootArea - l.low), l, input.commandLine);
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

// ---- The image in a memory file, as the pieces arrive ----------------------------------------

BootImageFile::BootImageFile(uint32_t memoryMiB, uint32_t pageOffset, std::string commandLine)
    : commandLine_(std::move(commandLine)), ram_(BootRamBelow4G(memoryMiB))
{
    shape_.memoryMiB = memoryMiB;
    shape_.pageOffset = pageOffset;
    shape_.commandLineSize = commandLine_.size();
}

void BootImageFile::SetCommandLine(std::string commandLine)
{
    commandLine_ = std::move(commandLine);
    shape_.commandLineSize = commandLine_.size();
}

BootImageFile::~BootImageFile()
{
    if (fd_ >= 0)
        close(fd_);
}

bool BootImageFile::Open()
{
    if (fd_ >= 0)
        return true;
    if (!failure_.empty())
        return false;
    fd_ = memfd_create("qv-boot-image", MFD_CLOEXEC);
    if (fd_ < 0)
    {
        failure_ = std::string("cannot create the boot image's memory file: ") + std::strerror(errno);
        return false;
    }
    // Holes: the size costs nothing until a page is written (see BootImage.h for why this size).
    if (ftruncate(fd_, static_cast<off_t>(kPage + ram_)) != 0)
    {
        failure_ = std::string("cannot size the boot image: ") + std::strerror(errno);
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

void BootImageFile::WriteAt(uint64_t offset, const uint8_t *bytes, uint64_t size)
{
    while (size != 0 && failure_.empty())
    {
        ssize_t n = pwrite(fd_, bytes, static_cast<size_t>(std::min<uint64_t>(size, 1u << 30)),
                           static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            failure_ =
                std::string("cannot write the boot image: ") + (n < 0 ? std::strerror(errno) : "no room");
            return;
        }
        bytes += n, offset += static_cast<uint64_t>(n), size -= static_cast<uint64_t>(n);
    }
}

void BootImageFile::Zero(uint64_t physical, uint64_t size)
{
    // A hole again, where the file system can punch one; else zeros written over the bytes. Only
    // the initrd's pages are given back: it starts on a page, and its last page holds nothing else.
    size = AlignUp(size, kPage);
    if (size == 0 || fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                               static_cast<off_t>(kPage + physical), static_cast<off_t>(size)) == 0)
        return;
    const std::vector<uint8_t> zeros(std::min<uint64_t>(size, 1u << 20), 0);
    for (uint64_t done = 0; done < size; done += zeros.size())
        WriteAt(kPage + physical + done, zeros.data(), std::min<uint64_t>(zeros.size(), size - done));
}

uint64_t BootImageFile::InitrdPlace() const
{
    // As BootPlanShape lays it out: behind the boot area, which is behind the highest section.
    uint64_t high = 0;
    for (const BootShape::Section &s : shape_.sections)
        if (s.size != 0)
            high = std::max<uint64_t>(high, BootPhysical(s.address, shape_.pageOffset) +
                                                static_cast<uint64_t>(s.size));
    return AlignUp(AlignUp(high, kPage) + kBootAreaSize, kPage);
}

void BootImageFile::MoveInitrd(uint64_t to)
{
    const uint64_t from = initrdAt_, size = shape_.initrdSize;
    if (to + size > ram_)
    {
        // It has no place any more, and the plan refuses the image; its bytes must not stay
        // under the sections to come.
        Zero(from, size);
        initrdWritten_ = false;
        return;
    }
    // Upwards, so from its end: a part is read before anything is written over it.
    std::vector<uint8_t> part(static_cast<size_t>(std::min<uint64_t>(size, 1u << 20)));
    for (uint64_t left = size; left != 0 && failure_.empty();)
    {
        const uint64_t n = std::min<uint64_t>(left, part.size());
        left -= n;
        ssize_t got =
            pread(fd_, part.data(), static_cast<size_t>(n), static_cast<off_t>(kPage + from + left));
        if (got != static_cast<ssize_t>(n))
        {
            failure_ =
                std::string("cannot read the boot image: ") + (got < 0 ? std::strerror(errno) : "cut short");
            return;
        }
        WriteAt(kPage + to + left, part.data(), n);
    }
    // What it left below its new place reads as zeros again, as the sections there expect.
    Zero(from, std::min(size, to - from));
    initrdAt_ = to;
}

void BootImageFile::AddSection(uint32_t address, uint32_t size, bool zeroFill, const uint8_t *bytes,
                               uint64_t held)
{
    shape_.sections.push_back({address, size, zeroFill, zeroFill ? 0 : held});
    if (size == 0 || !Open())
        return;
    if (initrdWritten_ && InitrdPlace() != initrdAt_)
        MoveInitrd(InitrdPlace());
    const uint64_t physical = BootPhysical(address, shape_.pageOffset);
    const uint64_t n = std::min<uint64_t>(held, size);
    // Outside the RAM the file holds, a section has no place; the plan refuses it.
    if (!zeroFill && physical + n <= ram_)
        WriteAt(kPage + physical, bytes, n);
}

// Begins the initrd: the one before, if any, is zeroed; true when the new one has its place.
bool BootImageFile::BeginInitrd(uint64_t size)
{
    if (initrdWritten_)
        Zero(initrdAt_, shape_.initrdSize);
    initrdWritten_ = false;
    shape_.initrdSize = size;
    if (size == 0 || !Open())
        return false;
    const uint64_t at = InitrdPlace();
    if (at + size > ram_)
        return false; // no place for it: the plan refuses the image
    initrdAt_ = at;
    initrdWritten_ = true;
    return true;
}

void BootImageFile::AddInitrd(const uint8_t *bytes, uint64_t size)
{
    if (BeginInitrd(size))
        WriteAt(kPage + initrdAt_, bytes, size);
}

void BootImageFile::AddSectionChunk(uint32_t address, uint32_t size, uint32_t offset, const uint8_t *bytes,
                                    uint32_t count)
{
    if (offset == 0 || shape_.sections.empty())
        AddSection(address, size, false, nullptr, 0);
    shape_.sections.back().held += count;
    const uint64_t at = BootPhysical(address, shape_.pageOffset) + static_cast<uint64_t>(offset);
    // Outside the section or the RAM the file holds, the chunk has no place; the plan refuses it.
    if (count == 0 || static_cast<uint64_t>(offset) + count > size || at + count > ram_ || !Open())
        return;
    WriteAt(kPage + at, bytes, count);
}

void BootImageFile::AddInitrdChunk(uint64_t size, uint64_t offset, const uint8_t *bytes, uint32_t count)
{
    if (offset == 0)
        BeginInitrd(size);
    if (initrdWritten_ && count != 0 && offset + count <= shape_.initrdSize)
        WriteAt(kPage + initrdAt_ + offset, bytes, count);
}

bool BootImageFile::Plan(const VmBootSymbols &symbols, BootLayout *layout, std::string *why, BootFault *fault)
{
    shape_.symbols = symbols;
    return BootPlanShape(shape_, layout, why, fault);
}

int BootImageFile::Finish(const BootLayout &layout, std::string *why)
{
    if (!Open() || (shape_.initrdSize != 0 && (!initrdWritten_ || initrdAt_ != layout.initrd)))
    {
        *why = !failure_.empty() ? failure_ : "the initrd is not at its place in the boot image";
        return -1;
    }
    std::vector<uint8_t> page(kPage, 0);
    WriteHeaders(page.data(), layout, kPage + layout.low);
    WriteAt(0, page.data(), page.size());
    std::vector<uint8_t> area(kBootAreaSize, 0);
    WriteBootArea(area.data(), layout, commandLine_);
    WriteAt(kPage + layout.bootArea, area.data(), area.size());
    // QEMU loads the segment alone; the file ends where it does.
    if (failure_.empty() &&
        ftruncate(fd_, static_cast<off_t>(kPage + static_cast<uint64_t>(layout.high))) != 0)
        failure_ = std::string("cannot size the boot image: ") + std::strerror(errno);
    if (!failure_.empty())
    {
        *why = failure_;
        return -1;
    }
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int BootBuildFile(const BootInput &input, BootLayout *layout, std::string *why, BootFault *fault)
{
    BootImageFile file(input.memoryMiB, input.pageOffset, input.commandLine);
    for (const BootSection &s : input.sections)
        file.AddSection(s.address, s.size, s.zeroFill, s.bytes.data(), s.bytes.size());
    if (!input.initrd.empty())
        file.AddInitrd(input.initrd.data(), input.initrd.size());
    if (!file.Plan(input.symbols, layout, why, fault))
        return -1;
    return file.Finish(*layout, why);
}

} // namespace QvQemu
