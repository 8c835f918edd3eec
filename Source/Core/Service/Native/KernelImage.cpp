// The kernel image: read-only file mapping, the ELF32 i386 parser, sections, symbols, and the
// boot symbols and bootstrap information that go into the create request.
//
// The image is untrusted. The parser establishes once the extents that later reads rely on (the
// section table at both strides, the section-name table, the symbol table, the string table);
// every other read goes through a checked helper, in 64-bit arithmetic, so that no read leaves
// the mapped image whatever its bytes. Fields are read byte-wise: nothing in a hostile file need
// be aligned.

#include "KernelImage.h"

#include "ByteOrder.h"

#include "Log.h"

#include <string.h>

const char *const BootSymbolNames[BOOT_SYMBOL_COUNT] = {
    "_stext",    "_end",     "init_thread_union",       "qv_EntryPoint", "initial_page_table",
    "idt_table", "gdt_page", "qv_InitialHardwareState", "__init_begin",  "__init_end",
};

// The names are in the order of the record's fields, one 32-bit value each: the value of name k
// lies at k * 4, so that index and the record's field must agree.
static_assert(sizeof(VmBootSymbols) ==
                  sizeof(BootSymbolNames) / sizeof(BootSymbolNames[0]) * sizeof(uint32_t),
              "one 32-bit field per boot name");
static_assert(BOOT_SYMBOL_HARDWARE_STATE * sizeof(uint32_t) == offsetof(VmBootSymbols, InitialHardwareState),
              "the index of qv_InitialHardwareState is its field's");
static_assert(sizeof(BootSymbolNames) / sizeof(BootSymbolNames[0]) == BOOT_SYMBOL_COUNT, "ten boot names");
// The bytes of the shortest boot name, "_end", with its NUL.
#define BOOT_SYMBOL_SHORTEST 5u

// The boot names by their first four bytes: 256 slots, chained through the names.
#define BOOT_SYMBOL_SLOTS 256u
#define BOOT_SYMBOL_NONE 0xFFu

static inline unsigned BootSymbolSlot(uint32_t Head)
{
    return (Head * 0x9E3779B1u) >> 24;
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
    return QvRead32(SectionHeader + FieldOffset);
}

uint32_t ElfSymbolField(const uint8_t *Symbol, uint32_t FieldOffset)
{
    return QvRead32(Symbol + FieldOffset);
}

uint16_t ElfSymbolSectionIndex(const uint8_t *Symbol)
{
    return QvRead16(Symbol + ELF_ST_SHNDX);
}

uint32_t ElfHeaderField(const uint8_t *Header, uint32_t FieldOffset)
{
    return FieldOffset == ELF_E_SHOFF ? QvRead32(Header + FieldOffset) : QvRead16(Header + FieldOffset);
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

// Keeps why a step refused the image and returns the step's code; Size is the extent's.
static DWORD ElfRefuse(ElfImage *Image, DWORD Code, ElfRefusalKind Kind, uint32_t Section, uint32_t Offset,
                       uint64_t Size)
{
    Image->Refusal.Kind = Kind;
    Image->Refusal.Section = Section;
    Image->Refusal.Offset = Offset;
    Image->Refusal.Size = Size;
    return Code;
}

// What a header that failed the identity checks is, the most telling first: its magic, then its
// class, then its machine; only a header that is i386 ELF32 by all three is refused for its size.
static void ElfRefuseHeader(ElfImage *Image, const uint8_t *Base)
{
    ElfRefusal *Refusal = &Image->Refusal;
    if (Base[0] != 0x7F || Base[1] != 'E' || Base[2] != 'L' || Base[3] != 'F')
        Refusal->Kind = ELF_REFUSED_NOT_ELF;
    else if (Base[ELF_E_IDENT_CLASS] != 1)
    {
        Refusal->Kind = Base[ELF_E_IDENT_CLASS] == 2 ? ELF_REFUSED_ELF64 : ELF_REFUSED_CLASS;
        Refusal->Value = Base[ELF_E_IDENT_CLASS];
    }
    else if (QvRead16(Base + ELF_E_MACHINE) != 3)
    {
        Refusal->Kind = ELF_REFUSED_MACHINE;
        Refusal->Value = QvRead16(Base + ELF_E_MACHINE);
    }
    else
    {
        Refusal->Kind = ELF_REFUSED_HEADER_SIZE;
        Refusal->Value = QvRead16(Base + ELF_E_EHSIZE);
    }
}

DWORD ElfParseImage(ElfImage *Image, const void *Buffer, DWORD Length)
{
    LogPrintf("Verifying ELF kernel image (buf: 0x%p, len: %d)", Buffer, static_cast<int>(Length));
    // Every field is the parser's: a record that held another image keeps nothing of it, whatever
    // step refuses this one, the length check included.
    memset(Image, 0, sizeof(*Image));
    if (Length < ELF_HEADER_SIZE)
        return ElfRefuse(Image, ERROR_INSUFFICIENT_BUFFER, ELF_REFUSED_SHORT, 0, Length, 0);

    const uint8_t *Base = static_cast<const uint8_t *>(Buffer);
    Image->Base = Base;
    Image->Length = Length;
    Image->Header = Base;

    // The checks in their order decide the code; what the header is decides the refusal's kind.
    DWORD HeaderError = 0;
    if (QvRead16(Base + ELF_E_EHSIZE) != ELF_HEADER_SIZE || Base[0] != 0x7F || Base[1] != 'E' ||
        Base[2] != 'L' || Base[3] != 'F')
        HeaderError = ERROR_INVALID_DATA;
    else if (QvRead16(Base + ELF_E_MACHINE) != 3 || Base[ELF_E_IDENT_CLASS] != 1)
        HeaderError = ERROR_BAD_FORMAT;
    if (HeaderError != 0)
    {
        ElfRefuseHeader(Image, Base);
        return HeaderError;
    }

    uint32_t TableOffset = QvRead32(Base + ELF_E_SHOFF);
    uint16_t EntrySize = QvRead16(Base + ELF_E_SHENTSIZE);
    uint16_t Count = QvRead16(Base + ELF_E_SHNUM);
    uint16_t NamesIndex = QvRead16(Base + ELF_E_SHSTRNDX);
    // Symbols and section loading step through the table at the 40 bytes of an ELF32 header,
    // whatever e_shentsize says; with both extents inside, every header read at either stride is.
    // The larger of the two is the one that a refusal names.
    uint64_t TableSize =
        static_cast<uint64_t>(EntrySize > ELF_SECTION_HEADER_SIZE ? EntrySize : ELF_SECTION_HEADER_SIZE) *
        Count;
    if (!ElfInside(Length, TableOffset, static_cast<uint64_t>(EntrySize) * Count) ||
        !ElfInside(Length, TableOffset, static_cast<uint64_t>(ELF_SECTION_HEADER_SIZE) * Count))
        return ElfRefuse(Image, ERROR_INVALID_DATA,
                         TableOffset > Length ? ELF_REFUSED_SECTION_TABLE_OUTSIDE
                                              : ELF_REFUSED_SECTION_TABLE_CUT,
                         0, TableOffset, TableSize);
    Image->SectionTable = ElfAt(Base, TableOffset);
    Image->SectionCount = Count;
    Image->SectionEntrySize = EntrySize;
    if (Count == 0)
        return 0;

    // The section names: the table must lie inside the image, and each name end inside the table.
    if (NamesIndex >= Count)
    {
        Image->Refusal.Value = Count;
        return ElfRefuse(Image, ERROR_INVALID_DATA, ELF_REFUSED_SECTION_NAMES_INDEX, NamesIndex, 0, 0);
    }
    const uint8_t *NamesHeader = ElfAt(Image->SectionTable, static_cast<uint64_t>(NamesIndex) * EntrySize);
    uint32_t NamesOffset = QvRead32(NamesHeader + ELF_SH_OFFSET);
    uint32_t NamesSize = QvRead32(NamesHeader + ELF_SH_SIZE);
    if (!ElfInside(Length, NamesOffset, NamesSize))
        return ElfRefuse(Image, ERROR_INVALID_DATA, ELF_REFUSED_SECTION_NAMES, NamesIndex, NamesOffset,
                         NamesSize);
    const uint8_t *Names = ElfAt(Base, NamesOffset);
    uint32_t NamesTerminated = ElfTerminatedExtent(Names, NamesSize);
    Image->SectionNames = Names;
    Image->SectionNamesSize = NamesSize;
    Image->SectionNamesTerminated = NamesTerminated;

    // The last ".symtab" and the last ".strtab" in table order win; found by name alone.
    bool HaveSymbols = false, HaveStrings = false;
    uint32_t SymbolsOffset = 0, SymbolsSize = 0, StringsOffset = 0, StringsSize = 0;
    uint32_t SymbolsIndex = 0, StringsIndex = 0;
    for (uint32_t i = 0; i < Count; i++)
    {
        const uint8_t *Header = ElfAt(Image->SectionTable, static_cast<uint64_t>(i) * EntrySize);
        uint32_t Name = QvRead32(Header + ELF_SH_NAME);
        if (Name >= NamesTerminated) // no NUL ends the name inside the table
            return ElfRefuse(Image, ERROR_INVALID_DATA, ELF_REFUSED_SECTION_NAME, i, NamesOffset, NamesSize);
        if (ElfStringEquals(Names, NamesSize, Name, ".symtab", sizeof(".symtab")))
        {
            HaveSymbols = true;
            SymbolsIndex = i;
            SymbolsOffset = QvRead32(Header + ELF_SH_OFFSET);
            SymbolsSize = QvRead32(Header + ELF_SH_SIZE);
        }
        else if (ElfStringEquals(Names, NamesSize, Name, ".strtab", sizeof(".strtab")))
        {
            HaveStrings = true;
            StringsIndex = i;
            StringsOffset = QvRead32(Header + ELF_SH_OFFSET);
            StringsSize = QvRead32(Header + ELF_SH_SIZE);
        }
    }
    if (HaveSymbols)
    {
        uint32_t SymbolCount = SymbolsSize >> 4;
        if (!ElfInside(Length, SymbolsOffset, static_cast<uint64_t>(SymbolCount) * ELF_SYMBOL_SIZE))
            return ElfRefuse(Image, ERROR_INVALID_DATA, ELF_REFUSED_SYMBOL_TABLE, SymbolsIndex, SymbolsOffset,
                             static_cast<uint64_t>(SymbolCount) * ELF_SYMBOL_SIZE);
        Image->SymbolTable = ElfAt(Base, SymbolsOffset);
        Image->SymbolCount = SymbolCount;
    }
    if (HaveStrings)
    {
        if (!ElfInside(Length, StringsOffset, StringsSize))
            return ElfRefuse(Image, ERROR_INVALID_DATA, ELF_REFUSED_STRING_TABLE, StringsIndex, StringsOffset,
                             StringsSize);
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
    uint32_t Offset = QvRead32(SectionHeader + ELF_SH_OFFSET);
    uint32_t Size = QvRead32(SectionHeader + ELF_SH_SIZE);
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
        if (ElfStringEquals(Image->StringTable, Image->StringTableSize, QvRead32(Symbol + ELF_ST_NAME), Name,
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
    uint16_t Index = QvRead16(Symbol + ELF_ST_SHNDX);
    if (Index >= Image->SectionCount)
    {
        LogPrintf("%s() bad section index", "ElfGetSymbolData");
        return false;
    }
    const uint8_t *Header = ElfSectionHeader(Image, Index);
    uint32_t Difference = QvRead32(Symbol + ELF_ST_VALUE) - QvRead32(Header + ELF_SH_ADDR);
    if (Difference & 0x80000000u)
    {
        LogPrintf("%s() negative section offset", "ElfGetSymbolData");
        return false;
    }
    if (Difference >= QvRead32(Header + ELF_SH_SIZE))
    {
        LogPrintf("%s() section offset too large", "ElfGetSymbolData");
        return false;
    }
    *SectionHeader = Header;
    *FileOffset = static_cast<uint64_t>(QvRead32(Header + ELF_SH_OFFSET)) + Difference;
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

void ElfFindBootSymbols(const ElfImage *Image, const uint8_t *Found[BOOT_SYMBOL_COUNT])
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
            uint32_t Name = QvRead32(Symbol + ELF_ST_NAME);
            if (Name >= StringsSize || StringsSize - Name < BOOT_SYMBOL_SHORTEST)
                continue; // too short for any boot name to end inside the table
            const uint8_t *String = ElfAt(Strings, Name);
            uint32_t Head = QvRead32(String);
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
    const uint8_t *Found[BOOT_SYMBOL_COUNT];
    ElfFindBootSymbols(Image, Found);
    Image->BootstrapSymbol = Found[BOOT_SYMBOL_HARDWARE_STATE];
    uint8_t *Fields = reinterpret_cast<uint8_t *>(Symbols);
    for (unsigned k = 0; k < BOOT_SYMBOL_COUNT; k++)
    {
        if (Found[k] == nullptr)
        {
            LogPrintf("Cannot lookup symbol %s", BootSymbolNames[k]);
            Image->Refusal.Symbol = k;
            return ElfRefuse(Image, ERROR_NOT_FOUND, ELF_REFUSED_SYMBOL_MISSING, 0, 0, 0);
        }
        QvWrite32(Fields + sizeof(uint32_t) * k, QvRead32(Found[k] + ELF_ST_VALUE));
    }
    return 0;
}

// A refusal of qv_InitialHardwareState: Section is the one it names, Value its refused size.
static DWORD ElfRefuseBootstrap(ElfImage *Image, DWORD Code, ElfRefusalKind Kind, uint32_t Section,
                                uint32_t Value)
{
    Image->Refusal.Symbol = BOOT_SYMBOL_HARDWARE_STATE;
    Image->Refusal.Value = Value;
    return ElfRefuse(Image, Code, Kind, Section, 0, 0);
}

DWORD LoadBootstrapInfo(ElfImage *Image, VmBootstrapInfo *Info)
{
    // The record LookupRequiredSymbols found is the one a lookup would find: no second scan.
    const uint8_t *Symbol = Image->BootstrapSymbol;
    if (Symbol == nullptr)
        Symbol = ElfLookupSymbol(Image, BootSymbolNames[BOOT_SYMBOL_HARDWARE_STATE]);
    // Every refusal below is about this one symbol.
    if (Symbol == nullptr)
        return ElfRefuseBootstrap(Image, ERROR_NOT_FOUND, ELF_REFUSED_SYMBOL_MISSING, 0, 0);
    if (QvRead32(Symbol + ELF_ST_SIZE) != sizeof(Info->Bytes))
        return ElfRefuseBootstrap(Image, ERROR_INVALID_DATA, ELF_REFUSED_BOOTSTRAP_SIZE, 0,
                                  QvRead32(Symbol + ELF_ST_SIZE));

    const uint8_t *Header;
    uint64_t Offset;
    if (!ElfLocateSymbol(Image, Symbol, &Header, &Offset))
        return ElfRefuseBootstrap(Image, ERROR_INVALID_DATA, ELF_REFUSED_BOOTSTRAP_OUTSIDE,
                                  QvRead16(Symbol + ELF_ST_SHNDX), 0);
    if (QvRead32(Header + ELF_SH_TYPE) == SHT_NOBITS)
    {
        // A zero-initialised variable has no bytes in the file; the guest finds zeros there after
        // the section's zero-fill, and the file bytes at its offset belong to no section.
        memset(Info->Bytes, 0, sizeof(Info->Bytes));
        return 0;
    }
    if (!ElfInside(Image->Length, Offset, sizeof(Info->Bytes)))
    {
        LogPrintf("%s() section offset too large", "ElfGetSymbolData");
        return ElfRefuseBootstrap(Image, ERROR_INVALID_DATA, ELF_REFUSED_BOOTSTRAP_OUTSIDE,
                                  QvRead16(Symbol + ELF_ST_SHNDX), 0);
    }
    memcpy(Info->Bytes, ElfAt(Image->Base, Offset), sizeof(Info->Bytes));
    return 0;
}
