/*
 * The kernel image (KernelImage.cpp): the read-only file mapping, the ELF32 i386 parser, sections,
 * symbols, and the boot symbols and bootstrap information that go into the create request.
 *
 * A caller may rely on: the image is untrusted, and once ElfParseImage returned 0 every function
 * below, given section headers and symbol records of the parsed tables, reads only inside the
 * mapped image whatever its bytes, answering null (or "") rather than an address outside it.
 * Fields are read byte-wise, so nothing need be aligned. Only MapFileReadOnly opens or maps
 * anything; nothing here allocates or keeps state of its own.
 */
#pragma once

#include "Platform.h"
#include "QvHypervisor.h"

#include <stdint.h>

#define ELF_HEADER_SIZE 52u
#define ELF_SECTION_HEADER_SIZE 40u
#define ELF_SYMBOL_SIZE 16u

#define SHT_NOBITS 8u
#define SHF_ALLOC 0x2u

/* Field offsets of the ELF32 records; the image is read through them, byte-wise, since nothing in
 * a hostile file need be aligned. */
#define ELF_E_IDENT_CLASS 4u
#define ELF_E_MACHINE 18u
#define ELF_E_SHOFF 32u
#define ELF_E_EHSIZE 40u
#define ELF_E_SHENTSIZE 46u
#define ELF_E_SHNUM 48u
#define ELF_E_SHSTRNDX 50u

#define ELF_SH_NAME 0u
#define ELF_SH_TYPE 4u
#define ELF_SH_FLAGS 8u
#define ELF_SH_ADDR 12u
#define ELF_SH_OFFSET 16u
#define ELF_SH_SIZE 20u

#define ELF_ST_NAME 0u
#define ELF_ST_VALUE 4u
#define ELF_ST_SIZE 8u
#define ELF_ST_SHNDX 14u

/* The boot symbols, in the order of VmBootSymbols' fields, and the index of the one whose eight
 * bytes are the bootstrap information. */
#define BOOT_SYMBOL_COUNT 10u
#define BOOT_SYMBOL_HARDWARE_STATE 7u /* "qv_InitialHardwareState" */

/*
 * Why a step refused the image: the check that failed, as the step that ran it saw it, so that a
 * tool says what is wrong with the file without a second copy of the rules. The kinds of the
 * header say what the file is, the most telling first (a text file fails on its header size
 * before its magic, yet "not ELF" is what it is); the code returned stays the failed check's.
 */
typedef enum ElfRefusalKind
{
    ELF_REFUSED_NONE = 0,
    ELF_REFUSED_MAP,                   /* the file could not be mapped: the code says why */
    ELF_REFUSED_SHORT,                 /* shorter than the header: Offset = the file's length */
    ELF_REFUSED_NOT_ELF,               /* no ELF magic */
    ELF_REFUSED_ELF64,                 /* ELF class 2: Value = the class */
    ELF_REFUSED_CLASS,                 /* neither ELF32 nor ELF64: Value = the class */
    ELF_REFUSED_MACHINE,               /* not i386: Value = e_machine */
    ELF_REFUSED_HEADER_SIZE,           /* Value = e_ehsize */
    ELF_REFUSED_SECTION_TABLE_OUTSIDE, /* [Offset, +Size) = the table at the larger stride */
    ELF_REFUSED_SECTION_TABLE_CUT,     /* starts inside the file but runs past it; likewise */
    ELF_REFUSED_SECTION_NAMES_INDEX,   /* e_shstrndx names no section: Section = it, Value = e_shnum */
    ELF_REFUSED_SECTION_NAMES,         /* the name table leaves the file: Section, [Offset, +Size) */
    ELF_REFUSED_SECTION_NAME,          /* Section's name does not end inside the name table */
    ELF_REFUSED_SYMBOL_TABLE,          /* the symbol table leaves the file: Section, [Offset, +Size) */
    ELF_REFUSED_STRING_TABLE,          /* the string table leaves the file: Section, [Offset, +Size) */
    ELF_REFUSED_SYMBOL_MISSING,        /* Symbol = the first boot symbol without a record */
    ELF_REFUSED_BOOTSTRAP_SIZE,        /* Symbol = BOOT_SYMBOL_HARDWARE_STATE, Value = st_size */
    ELF_REFUSED_BOOTSTRAP_OUTSIDE,     /* its bytes lie outside its section or the file: Section */
    ELF_REFUSED_SECTION_OUTSIDE,       /* the walk: Section's bytes [Offset, +Size) leave the file */
    ELF_REFUSED_SECTION_TOO_LARGE,     /* the walk: no request of Section's Size can be sent */
} ElfRefusalKind;

/* A refusal and its subject; a field the kind does not name is 0. */
typedef struct ElfRefusal
{
    ElfRefusalKind Kind;
    uint32_t Section; /* a section index */
    uint32_t Symbol;  /* an index into BootSymbolNames */
    uint32_t Offset;  /* a file offset */
    uint64_t Size;    /* the extent's bytes behind Offset */
    uint32_t Value;   /* the refused field's value */
} ElfRefusal;

/*
 * The parsed view of a mapped kernel image. It borrows the view and owns nothing. The first eight
 * fields are the image's; the rest are the extents that the parser verified, so that every later
 * read stays inside the image whatever its bytes.
 */
typedef struct ElfImage
{
    const uint8_t *Base;
    uint32_t Length;
    const uint8_t *Header;       /* = Base */
    const uint8_t *SectionTable; /* Base + e_shoff */
    uint32_t SectionCount;       /* e_shnum */
    const uint8_t *SymbolTable;  /* the last ".symtab", or null */
    uint32_t SymbolCount;        /* its sh_size / 16 */
    const uint8_t *StringTable;  /* the last ".strtab", or null */

    uint32_t StringTableSize;       /* bytes of the string table inside the image */
    uint16_t SectionEntrySize;      /* e_shentsize */
    const uint8_t *SectionNames;    /* the table of section names (e_shstrndx), or null */
    uint32_t SectionNamesSize;      /* its bytes inside the image */
    const uint8_t *BootstrapSymbol; /* "qv_InitialHardwareState" once LookupRequiredSymbols found it */
    /* The bytes of each name table up to and including its last NUL (0 without one): a name that
     * starts below it ends inside its table, one that starts at or behind it does not. */
    uint32_t SectionNamesTerminated;
    uint32_t StringTableTerminated;
    /* Why the parser, LookupRequiredSymbols or LoadBootstrapInfo refused the image; Kind is
     * ELF_REFUSED_NONE while none did. */
    ElfRefusal Refusal;
} ElfImage;

/* 0, 122 (shorter than a header), 13 (malformed) or 11 (not i386 ELF32). Logs the verifying line.
 * It clears every field of the record first, whatever it held before and whatever the result;
 * past the length check it sets them from this image. A refusal is kept in Image->Refusal. */
DWORD ElfParseImage(ElfImage *Image, const void *Buffer, DWORD Length);
/* The name at NameOffset in the section-name table; "" when it does not lie inside the image. */
const char *ElfGetSectionName(const ElfImage *Image, DWORD NameOffset);
/* Base + the header's sh_offset, or null when [sh_offset, +sh_size) leaves the image. */
const uint8_t *ElfGetSectionData(const ElfImage *Image, const uint8_t *SectionHeader);
/* Reads one field of the ELF header at its own width: e_shoff is 32 bits, the other fields named
 * above 16. The caller makes sure the header's 52 bytes lie in the buffer. */
uint32_t ElfHeaderField(const uint8_t *Header, uint32_t FieldOffset);
/* The header of section Index (below SectionCount) at the fixed 40-byte stride at which symbols
 * and section loading step through the table, whatever e_shentsize says. */
const uint8_t *ElfSectionHeader(const ElfImage *Image, uint32_t Index);
/* Reads one 32-bit field of a section header of the parsed table. */
uint32_t ElfSectionField(const uint8_t *SectionHeader, uint32_t FieldOffset);

/* The first symbol record named Name, or null. */
const uint8_t *ElfLookupSymbol(const ElfImage *Image, const char *Name);
/* The image byte that the symbol's value designates, or null after a logged line. */
const uint8_t *ElfGetSymbolData(const ElfImage *Image, const uint8_t *Symbol);
/* The name at NameOffset in the string table, or null when it is not terminated inside it. */
const char *ElfGetSymbolName(const ElfImage *Image, DWORD NameOffset);
/* Reads one 32-bit field (st_name, st_value, st_size) of a symbol record. */
uint32_t ElfSymbolField(const uint8_t *Symbol, uint32_t FieldOffset);
/* The symbol's st_shndx. */
uint16_t ElfSymbolSectionIndex(const uint8_t *Symbol);

/* The ten boot symbols, in the order of VmBootSymbols. */
extern const char *const BootSymbolNames[BOOT_SYMBOL_COUNT];

/* The first record of each boot symbol, in the order of BootSymbolNames; null where there is
 * none. Logs nothing. */
void ElfFindBootSymbols(const ElfImage *Image, const uint8_t *Found[BOOT_SYMBOL_COUNT]);
/* 0 or 1168 after a "Cannot lookup symbol %s" line; a refusal is kept in Image->Refusal. */
DWORD LookupRequiredSymbols(ElfImage *Image, VmBootSymbols *Symbols);
/* 0, 1168 or 13; a refusal is kept in Image->Refusal. */
DWORD LoadBootstrapInfo(ElfImage *Image, VmBootstrapInfo *Info);

/* The whole file, read-only; *Size receives its length. Null with the failing step's last error.
 * A file of 4 GiB or more is refused with ERROR_FILE_TOO_LARGE. */
const void *MapFileReadOnly(const char *Path, DWORD *Size);
