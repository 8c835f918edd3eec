// The kernel image: read-only file mapping, the ELF32 i386 parser, sections, symbols, and the
// boot symbols and bootstrap information that go into the create request.
//
// The image is untrusted. The parser establishes once the extents that later reads rely on (the
// section table at both strides, the section-name table, the symbol table, the string table);
// every other read goes through a checked helper, in 64-bit arithmetic, so that no read leaves
// the mapped image whatever its bytes. Fields are read byte-wise: nothing in a hostile file need
// be aligned.

#include "KernelImage.h"

#include "Log.h"

#include <string.h>

const char *const BootSymbolNames[10] = {
    "_stext",    "_end",     "init_thread_union",       "qv_EntryPoint", "initial_page_table",
    "idt_table", "gdt_page", "qv_InitialHardwareState", "__init_begin",  "__init_end",
};

// The index of "qv_InitialHardwareState" in BootSymbolNames.
#define BOOT_SYMBOL_HARDWARE_STATE 7u
// The names are in the order of the record's fields, one 32-bit value each: the value of name k
// lies at k * 4, so that index and the record's field must agree.
static_assert(sizeof(VmBootSymbols) ==
                  sizeof(BootSymbolNames) / sizeof(BootSymbolNames[0]) * sizeof(uint32_t),
              "one 32-bit field per boot name");
static_assert(BOOT_SYMBOL_HARDWARE_STATE * sizeof(uint32_t) == offsetof(VmBootSymbols, InitialHardwareState),
              "the index of qv_InitialHardwareState is its field's");
// The bytes of the shortest boot name, "_end", with its NUL.
#define BOOT_SYMBOL_SHORTEST 5u

// The boot names by their first four bytes: 256 slots, chained through the names.
#define BOOT_SYMBOL_SLOTS 256u
#define BOOT_SYMBOL_NONE 0xFFu

static inline unsigned BootSymbolSlot(uint32_t Head)
{
    return (Head * 0x9E3779B1u) >> 24;
}

static inline uint16_t ElfRead16(const uint8_t *Field)
{
    uint16_t Value;
    memcpy(&Value, Field, sizeof(Value)); // little-endian, as every build's processor
    return Value;
}

static inline uint32_t ElfRead32(const uint8_t *Field)
{
    uint32_t Value;
    memcpy(&Value, Field, sizeof(Value));
    return Value;
}

// [Offset, Offset + Size) lies inside a buffer of Length bytes.
static inline bool ElfInside(uint32_t Length, uint64_t Offset, uint64_t Size)
{
    return Offset <= Length && Size <= Length - Offset;
}

// The byte Offset bytes behind Start, for an Offset already known to lie inside the view. Positions
// travel as integers and become an address only here: a view of more than 2 GiB in a 32-bit
// process is larger than pointer arithmetic may span (an index of 2^31 or more counts as negative
// there), so the address is formed in integer arithmetic.
static inline const uint8_t *ElfAt(const uint8_t *Start, uint64_t Offset)
{
    return reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(Start) +
                                             static_cast<uintptr_t>(Offset));
}

// The bytes of a table of Size bytes up to and including its last NUL, 0 when it has none: a
// string that starts below it ends inside the table, and one that starts at or after it does not.
// Found once per table, so that checking a name costs the same however long the table is.
static uint32_t ElfTerminatedExtent(const uint8_t *Table, uint32_t Size)
{
    uint32_t Extent = Size;
    while (Extent != 0 && *ElfAt(Table, Extent - 1) != 0)
        Extent--;
    return Extent;
}

// The string at Offset of a table of Size bytes whose terminated extent is Terminated, or null
// unless its NUL lies inside the table. The record only borrows the bytes: when the NUL that ends
// the extent is no longer there, the table is searched as it is now.
static const char *ElfCheckedString(const uint8_t *Table, uint32_t Size, uint32_t Terminated, uint32_t Offset)
{
    if (Table == nullptr || Offset >= Size)
        return nullptr;
    const uint8_t *String = ElfAt(Table, Offset);
    if (Offset < Terminated && *ElfAt(Table, Terminated - 1) == 0)
        return reinterpret_cast<const char *>(String);
    if (Offset >= Terminated || memchr(String, 0, Size - Offset) == nullptr)
        return nullptr;
    return reinterpret_cast<const char *>(String);
}

// The string at Offset equals Name (Length bytes with its NUL), without reading past the table.
static inline bool ElfStringEquals(const uint8_t *Table, uint32_t Size, uint32_t Offset, const char *Name,
                                   size_t Length)
{
    if (Offset >= Size || Length > Size - Offset)
        return false;
    const uint8_t *String = ElfAt(Table, Offset);
    return String[0] == static_cast<uint8_t>(Name[0]) && memcmp(String, Name, Length) == 0;
}

uint32_t ElfSectionField(const uint8_t *SectionHeader, uint32_t FieldOffset)
{
    return ElfRead32(SectionHeader + FieldOffset);
}

uint32_t ElfSymbolField(const uint8_t *Symbol, uint32_t FieldOffset)
{
    return ElfRead32(Symbol + FieldOffset);
}

uint16_t ElfSymbolSectionIndex(const uint8_t *Symbol)
{
    return ElfRead16(Symbol + ELF_ST_SHNDX);
}

uint32_t ElfHeaderField(const uint8_t *Header, uint32_t FieldOffset)
{
    return FieldOffset == ELF_E_SHOFF ? ElfRead32(Header + FieldOffset) : ElfRead16(Header + FieldOffset);
}

// ---- File mapping -----------------------------------------------------------------------------

const void *MapFileReadOnly(const char *Path, DWORD *Size)
{
    HANDLE Mapping = nullptr;
    const void *View = nullptr;
    LARGE_INTEGER FileSize;
    FileSize.QuadPart = 0;

    HANDLE File = CreateFileA(Path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        goto Cleanup;
    if (!GetFileSizeEx(File, &FileSize))
        goto Cleanup;
    // The length travels as 32 bits everywhere behind this point: a larger file would reach the
    // guest cut to its low 32 bits and be reported as loaded.
    if (static_cast<ULONGLONG>(FileSize.QuadPart) > MAXDWORD)
    {
        SetLastError(ERROR_FILE_TOO_LARGE);
        goto Cleanup;
    }
    Mapping =
        CreateFileMappingA(File, nullptr, PAGE_READONLY, 0, static_cast<DWORD>(FileSize.QuadPart), nullptr);
    if (Mapping == nullptr)
        goto Cleanup;
    View = MapViewOfFile(Mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(FileSize.QuadPart));
    *Size = static_cast<DWORD>(FileSize.QuadPart);

Cleanup:
    // The caller sees the error of the last step that ran, whatever closing the handles does; the
    // view keeps the mapping alive by itself.
    DWORD LastError = GetLastError();
    if (File != INVALID_HANDLE_VALUE)
        CloseHandle(File);
    if (Mapping != nullptr)
        CloseHandle(Mapping);
    SetLastError(LastError);
    return View;
}

// ---- ELF image parser -------------------------------------------------------------------------

DWORD ElfParseImage(ElfImage *Image, const void *Buffer, DWORD Length)
{
    LogPrintf("Verifying ELF kernel image (buf: 0x%p, len: %d)", Buffer, static_cast<int>(Length));
    if (Length < ELF_HEADER_SIZE)
        return ERROR_INSUFFICIENT_BUFFER;

    // Every field is the parser's: a record that held another image keeps nothing of it, whatever
    // step refuses this one.
    const uint8_t *Base = static_cast<const uint8_t *>(Buffer);
    memset(Image, 0, sizeof(*Image));
    Image->Base = Base;
    Image->Length = Length;
    Image->Header = Base;

    if (ElfRead16(Base + ELF_E_EHSIZE) != ELF_HEADER_SIZE)
        return ERROR_INVALID_DATA;
    if (Base[0] != 0x7F || Base[1] != 'E' || Base[2] != 'L' || Base[3] != 'F')
        return ERROR_INVALID_DATA;
    if (ElfRead16(Base + ELF_E_MACHINE) != 3)
        return ERROR_BAD_FORMAT;
    if (Base[ELF_E_IDENT_CLASS] != 1)
        return ERROR_BAD_FORMAT;

    uint32_t TableOffset = ElfRead32(Base + ELF_E_SHOFF);
    uint16_t EntrySize = ElfRead16(Base + ELF_E_SHENTSIZE);
    uint16_t Count = ElfRead16(Base + ELF_E_SHNUM);
    uint16_t NamesIndex = ElfRead16(Base + ELF_E_SHSTRNDX);
    if (!ElfInside(Length, TableOffset, static_cast<uint64_t>(EntrySize) * Count))
        return ERROR_INVALID_DATA;
    // Symbols and section loading step through the table at the 40 bytes of an ELF32 header,
    // whatever e_shentsize says; with both extents inside, every header read at either stride is.
    if (!ElfInside(Length, TableOffset, static_cast<uint64_t>(ELF_SECTION_HEADER_SIZE) * Count))
        return ERROR_INVALID_DATA;
    Image->SectionTable = ElfAt(Base, TableOffset);
    Image->SectionCount = Count;
    Image->SectionEntrySize = EntrySize;
    if (Count == 0)
        return 0;

    // The section names: the table must lie inside the image, and each name end inside the table.
    if (NamesIndex >= Count)
        return ERROR_INVALID_DATA;
    const uint8_t *NamesHeader = ElfAt(Image->SectionTable, static_cast<uint64_t>(NamesIndex) * EntrySize);
    uint32_t NamesOffset = ElfRead32(NamesHeader + ELF_SH_OFFSET);
    uint32_t NamesSize = ElfRead32(NamesHeader + ELF_SH_SIZE);
    if (!ElfInside(Length, NamesOffset, NamesSize))
        return ERROR_INVALID_DATA;
    const uint8_t *Names = ElfAt(Base, NamesOffset);
    uint32_t NamesTerminated = ElfTerminatedExtent(Names, NamesSize);
    Image->SectionNames = Names;
    Image->SectionNamesSize = NamesSize;
    Image->SectionNamesTerminated = NamesTerminated;

    // The last ".symtab" and the last ".strtab" in table order win; found by name alone.
    bool HaveSymbols = false, HaveStrings = false;
    uint32_t SymbolsOffset = 0, SymbolsSize = 0, StringsOffset = 0, StringsSize = 0;
    for (uint32_t i = 0; i < Count; i++)
    {
        const uint8_t *Header = ElfAt(Image->SectionTable, static_cast<uint64_t>(i) * EntrySize);
        uint32_t Name = ElfRead32(Header + ELF_SH_NAME);
        if (Name >= NamesTerminated)
            return ERROR_INVALID_DATA; // no NUL ends the name inside the table
        if (ElfStringEquals(Names, NamesSize, Name, ".symtab", sizeof(".symtab")))
        {
            HaveSymbols = true;
            SymbolsOffset = ElfRead32(Header + ELF_SH_OFFSET);
            SymbolsSize = ElfRead32(Header + ELF_SH_SIZE);
        }
        else if (ElfStringEquals(Names, NamesSize, Name, ".strtab", sizeof(".strtab")))
        {
            HaveStrings = true;
            StringsOffset = ElfRead32(Header + ELF_SH_OFFSET);
            StringsSize = ElfRead32(Header + ELF_SH_SIZE);
        }
    }
    if (HaveSymbols)
    {
        uint32_t SymbolCount = SymbolsSize >> 4;
        if (!ElfInside(Length, SymbolsOffset, static_cast<uint64_t>(SymbolCount) * ELF_SYMBOL_SIZE))
            return ERROR_INVALID_DATA;
        Image->SymbolTable = ElfAt(Base, SymbolsOffset);
        Image->SymbolCount = SymbolCount;
    }
    if (HaveStrings)
    {
        if (!ElfInside(Length, StringsOffset, StringsSize))
            return ERROR_INVALID_DATA;
        Image->StringTable = ElfAt(Base, StringsOffset);
        Image->StringTableSize = StringsSize;
        Image->StringTableTerminated = ElfTerminatedExtent(Image->StringTable, StringsSize);
    }
    return 0;
}

const uint8_t *ElfSectionHeader(const ElfImage *Image, uint32_t Index)
{
    return Image->SectionTable + static_cast<size_t>(Index) * ELF_SECTION_HEADER_SIZE;
}

const char *ElfGetSectionName(const ElfImage *Image, DWORD NameOffset)
{
    const char *Name = ElfCheckedString(Image->SectionNames, Image->SectionNamesSize,
                                        Image->SectionNamesTerminated, NameOffset);
    return Name != nullptr ? Name : "";
}

const uint8_t *ElfGetSectionData(const ElfImage *Image, const uint8_t *SectionHeader)
{
    uint32_t Offset = ElfRead32(SectionHeader + ELF_SH_OFFSET);
    uint32_t Size = ElfRead32(SectionHeader + ELF_SH_SIZE);
    if (!ElfInside(Image->Length, Offset, Size))
        return nullptr;
    return ElfAt(Image->Base, Offset);
}

// ---- Symbols ----------------------------------------------------------------------------------

const uint8_t *ElfLookupSymbol(const ElfImage *Image, const char *Name)
{
    if (Image->SymbolCount == 0 || Image->StringTable == nullptr)
        return nullptr;
    size_t Length = strlen(Name) + 1;
    const uint8_t *Symbol = Image->SymbolTable;
    for (uint32_t i = 0; i < Image->SymbolCount; i++, Symbol += ELF_SYMBOL_SIZE)
    {
        if (ElfStringEquals(Image->StringTable, Image->StringTableSize, ElfRead32(Symbol + ELF_ST_NAME), Name,
                            Length))
            return Symbol;
    }
    return nullptr;
}

const char *ElfGetSymbolName(const ElfImage *Image, DWORD NameOffset)
{
    return ElfCheckedString(Image->StringTable, Image->StringTableSize, Image->StringTableTerminated,
                            NameOffset);
}

// Binds the symbol's first byte to its section: the section header and the file offset of the
// byte its value designates. Logs the reason and returns false when it does not lie there.
static bool ElfLocateSymbol(const ElfImage *Image, const uint8_t *Symbol, const uint8_t **SectionHeader,
                            uint64_t *FileOffset)
{
    uint16_t Index = ElfRead16(Symbol + ELF_ST_SHNDX);
    if (Index >= Image->SectionCount)
    {
        LogPrintf("%s() bad section index", "ElfGetSymbolData");
        return false;
    }
    const uint8_t *Header = ElfSectionHeader(Image, Index);
    uint32_t Difference = ElfRead32(Symbol + ELF_ST_VALUE) - ElfRead32(Header + ELF_SH_ADDR);
    if (Difference & 0x80000000u)
    {
        LogPrintf("%s() negative section offset", "ElfGetSymbolData");
        return false;
    }
    if (Difference >= ElfRead32(Header + ELF_SH_SIZE))
    {
        LogPrintf("%s() section offset too large", "ElfGetSymbolData");
        return false;
    }
    *SectionHeader = Header;
    *FileOffset = static_cast<uint64_t>(ElfRead32(Header + ELF_SH_OFFSET)) + Difference;
    return true;
}

const uint8_t *ElfGetSymbolData(const ElfImage *Image, const uint8_t *Symbol)
{
    const uint8_t *Header;
    uint64_t Offset;
    if (!ElfLocateSymbol(Image, Symbol, &Header, &Offset))
        return nullptr;
    if (!ElfInside(Image->Length, Offset, 1))
    {
        // Inside its section but not inside the file: the section's bytes lie past the image.
        LogPrintf("%s() section offset too large", "ElfGetSymbolData");
        return nullptr;
    }
    return ElfAt(Image->Base, Offset);
}

// ---- Boot symbols and bootstrap information ---------------------------------------------------

void ElfFindBootSymbols(const ElfImage *Image, const uint8_t *Found[10])
{
    // Real kernels hold well over 100 000 symbols with the product's own late in the table, so
    // all ten are found in one pass; the first record of each name wins, as a lookup's would.
    //
    // The pass reads each name's first four bytes as one word (every boot name has at least five
    // with its NUL) and looks the word up in a table of 256 slots, chained, that holds the boot
    // names by their first words; only a name whose first word is a boot name's is compared
    // further. So the pass costs about the same for every name, whatever its letters.
    memset(Found, 0, sizeof(*Found) * 10);
    size_t Lengths[10];
    uint32_t Heads[10];
    uint8_t FirstInSlot[BOOT_SYMBOL_SLOTS];
    uint8_t NextInSlot[10];
    memset(FirstInSlot, BOOT_SYMBOL_NONE, sizeof(FirstInSlot));
    for (unsigned k = 10; k-- > 0;)
    {
        Lengths[k] = strlen(BootSymbolNames[k]) + 1;
        memcpy(&Heads[k], BootSymbolNames[k], sizeof(Heads[k]));
        unsigned Slot = BootSymbolSlot(Heads[k]);
        NextInSlot[k] = FirstInSlot[Slot];
        FirstInSlot[Slot] = static_cast<uint8_t>(k);
    }

    if (Image->StringTable != nullptr)
    {
        const uint8_t *Strings = Image->StringTable;
        uint32_t StringsSize = Image->StringTableSize;
        unsigned Missing = 10;
        const uint8_t *Symbol = Image->SymbolTable;
        for (uint32_t i = 0; i < Image->SymbolCount && Missing != 0; i++, Symbol += ELF_SYMBOL_SIZE)
        {
            uint32_t Name = ElfRead32(Symbol + ELF_ST_NAME);
            if (Name >= StringsSize || StringsSize - Name < BOOT_SYMBOL_SHORTEST)
                continue; // too short for any boot name to end inside the table
            const uint8_t *String = ElfAt(Strings, Name);
            uint32_t Head = ElfRead32(String);
            for (unsigned k = FirstInSlot[BootSymbolSlot(Head)]; k != BOOT_SYMBOL_NONE; k = NextInSlot[k])
            {
                if (Head == Heads[k] && Found[k] == nullptr && Lengths[k] <= StringsSize - Name &&
                    memcmp(String + sizeof(Head), BootSymbolNames[k] + sizeof(Head),
                           Lengths[k] - sizeof(Head)) == 0)
                {
                    Found[k] = Symbol;
                    Missing--;
                    break;
                }
            }
        }
    }
}

DWORD LookupRequiredSymbols(ElfImage *Image, VmBootSymbols *Symbols)
{
    const uint8_t *Found[10];
    ElfFindBootSymbols(Image, Found);
    Image->BootstrapSymbol = Found[BOOT_SYMBOL_HARDWARE_STATE];
    uint8_t *Fields = reinterpret_cast<uint8_t *>(Symbols);
    for (unsigned k = 0; k < 10; k++)
    {
        if (Found[k] == nullptr)
        {
            LogPrintf("Cannot lookup symbol %s", BootSymbolNames[k]);
            return ERROR_NOT_FOUND;
        }
        uint32_t Value = ElfRead32(Found[k] + ELF_ST_VALUE);
        memcpy(Fields + sizeof(Value) * k, &Value, sizeof(Value));
    }
    return 0;
}

DWORD LoadBootstrapInfo(const ElfImage *Image, VmBootstrapInfo *Info)
{
    // The record LookupRequiredSymbols found is the one a lookup would find: no second scan.
    const uint8_t *Symbol = Image->BootstrapSymbol;
    if (Symbol == nullptr)
        Symbol = ElfLookupSymbol(Image, BootSymbolNames[BOOT_SYMBOL_HARDWARE_STATE]);
    if (Symbol == nullptr)
        return ERROR_NOT_FOUND;
    if (ElfRead32(Symbol + ELF_ST_SIZE) != sizeof(Info->Bytes))
        return ERROR_INVALID_DATA;

    const uint8_t *Header;
    uint64_t Offset;
    if (!ElfLocateSymbol(Image, Symbol, &Header, &Offset))
        return ERROR_INVALID_DATA;
    if (ElfRead32(Header + ELF_SH_TYPE) == SHT_NOBITS)
    {
        // A zero-initialised variable has no bytes in the file; the guest finds zeros there after
        // the section's zero-fill, and the file bytes at its offset belong to no section.
        memset(Info->Bytes, 0, sizeof(Info->Bytes));
        return 0;
    }
    if (!ElfInside(Image->Length, Offset, sizeof(Info->Bytes)))
    {
        LogPrintf("%s() section offset too large", "ElfGetSymbolData");
        return ERROR_INVALID_DATA;
    }
    memcpy(Info->Bytes, ElfAt(Image->Base, Offset), sizeof(Info->Bytes));
    return 0;
}
