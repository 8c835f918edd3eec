// Builds ELF32 i386 images for tests, tools and benchmarks: header fields, sections of any type
// and flags, symbols and names, and the offsets of everything so that a test can corrupt any
// field afterwards (Put16/Put32 on the bytes).
//
// Layout of Build(): the 52-byte header, the data of each added section in order (each aligned
// to its alignment), then ".symtab", ".strtab" and ".shstrtab" (unless turned off), then the
// section header table at the end, as linkers place it. Section 0 is the null section; added
// sections get indexes 1, 2, ... in the order of AddSection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QvTest
{

constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kShtNote = 7;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShfWrite = 0x1;
constexpr uint32_t kShfAlloc = 0x2;
constexpr uint32_t kShfExec = 0x4;
constexpr uint16_t kShnUndef = 0;
constexpr uint16_t kShnLoreserve = 0xFF00;
constexpr uint16_t kShnAbs = 0xFFF1;
constexpr uint8_t kStbGlobal = 1;
constexpr uint8_t kSttObject = 1;
constexpr uint8_t kSttFunc = 2;

struct ElfSection
{
    std::string name;
    uint32_t type = kShtProgbits;
    uint32_t flags = kShfAlloc;
    uint32_t addr = 0;
    std::vector<uint8_t> data; // the file bytes; sh_size is data.size() unless size is set
    uint32_t size = 0;         // sh_size for a NOBITS section, or an override when nonzero
    bool sizeSet = false;      // true: use `size` even when it is 0
    uint32_t align = 4;
};

struct ElfSymbol
{
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    uint16_t shndx = 0;
    uint8_t info = 0x11; // STB_GLOBAL, STT_OBJECT
};

struct ElfLayout
{
    uint32_t shoff = 0;                   // the section header table
    std::vector<uint32_t> sectionOffsets; // sh_offset of each section, index 0 included
    uint32_t symtabIndex = 0, strtabIndex = 0, shstrtabIndex = 0;
    uint32_t symtabOffset = 0, strtabOffset = 0, shstrtabOffset = 0;
    std::vector<uint32_t> symbolNameOffsets; // st_name of each symbol, record 0 included
};

class ElfBuilder
{
public:
    ElfBuilder();

    // Returns the new section's index.
    uint16_t AddSection(const ElfSection &section);
    // Returns the symbol's index in the table (record 0 is the null symbol).
    uint32_t AddSymbol(const ElfSymbol &symbol);

    // Turn off the generated tables (an image without ".symtab", say).
    bool withSymtab = true;
    bool withStrtab = true;
    bool withShstrtab = true;
    // Names the generated tables get (a test may rename ".symtab" to hide it).
    std::string symtabName = ".symtab";
    std::string strtabName = ".strtab";

    // Header fields written as given (after the layout has been computed).
    uint8_t elfClass = 1;
    uint16_t machine = 3;
    uint16_t ehsize = 52;
    uint16_t shentsize = 40;

    std::vector<uint8_t> Build(ElfLayout *layout = nullptr) const;

    const std::vector<ElfSection> &Sections() const
    {
        return sections_;
    }
    const std::vector<ElfSymbol> &Symbols() const
    {
        return symbols_;
    }

private:
    std::vector<ElfSection> sections_;
    std::vector<ElfSymbol> symbols_;
};

// Little-endian field access on built bytes.
void Put16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value);
void Put32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value);
uint16_t Get16(const std::vector<uint8_t> &bytes, size_t offset);
uint32_t Get32(const std::vector<uint8_t> &bytes, size_t offset);
uint64_t Get64(const std::vector<uint8_t> &bytes, size_t offset);

// The ten boot symbols in their order in the create request.
extern const char *const kBootSymbols[10];

// The values BootableKernel gives them, in the same order.
extern const uint32_t kBootValues[10];
// The eight bytes of its "qv_InitialHardwareState".
extern const uint8_t kBootstrapBytes[8];

// A small kernel that passes every step up to the device: .text (1, data), .data (2, data),
// .bss (3, NOBITS), .comment (4, not allocatable), all ten boot symbols, and an 8-byte
// "qv_InitialHardwareState" in .data holding kBootstrapBytes.
ElfBuilder BootableKernel();
constexpr uint16_t kTextIndex = 1, kDataIndex = 2, kBssIndex = 3, kCommentIndex = 4;

// A kernel of the size real ones have, for benchmarks: `sections` allocatable PROGBITS sections
// (at least 4) holding `sectionBytes` bytes in all, ".text" the largest and the others of falling
// size, each at least 4 KiB; then a ".bss" of a quarter of that, and a ".comment". `symbols`
// symbols (at least 10) with names of the lengths and prefixes kernel symbols have, none of them a
// boot symbol's name; the ten boot symbols lie in the last thousandth-steps of the table (the last
// of them is the table's last record), as a kernel's own late symbols do. "qv_InitialHardwareState"
// is 8 bytes in ".data" holding kBootstrapBytes. The same arguments always give the same image.
ElfBuilder LargeKernel(uint32_t symbols, uint32_t sectionBytes, uint32_t sections = 30);
constexpr uint16_t kLargeTextIndex = 1, kLargeInitIndex = 2, kLargeDataIndex = 3;

// Writes bytes to a fresh file under the test's temporary folder and returns its path.
std::string WriteTempFile(const std::string &name, const std::vector<uint8_t> &bytes);

} // namespace QvTest
