/*
 * The library's internal interface: what one subsystem offers the others, and what the tests
 * and tools of this repository call directly. Hosts use QvServiceNative.h only.
 */
#pragma once

#include "Platform.h"
#include "QvHypervisor.h"
#include "QvServiceNative.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

/* Checked on the Linux build only, where DWORD is a uint32_t. On Windows it is an unsigned long,
 * which the check would refuse for %d although it is 32 bits wide as well; the call sites cast
 * every DWORD they print with %d to int. */
#if defined(__GNUC__) && !defined(_WIN32)
#define QV_PRINTF_LIKE(FormatIndex, FirstArgument) __attribute__((format(printf, FormatIndex, FirstArgument)))
#else
#define QV_PRINTF_LIKE(FormatIndex, FirstArgument)
#endif

/* ---- Bounded formatting (Format.cpp) -------------------------------------------------------- */

/*
 * One small formatter for every build and C runtime, so that a line reads the same everywhere.
 * It writes at most Capacity - 1 characters and always a NUL (when Capacity > 0), and returns the
 * length that the whole text has, or -1 for a conversion it does not know. With Capacity 0 the
 * buffer may be null: nothing is stored, the text is only measured.
 *
 * Conversions, with an optional '0' flag and a decimal width:
 *   %d %i   32-bit signed decimal            %u   32-bit unsigned decimal
 *   %x %X   32-bit hexadecimal, lower/upper  %c   one character (an int)
 *   %p      a pointer: upper-case hexadecimal, exactly two digits per byte of a pointer
 *           (eight in the 32-bit product), zero-padded, no prefix
 *   %s      a string of the format's own width (char for FormatNarrow, WCHAR for FormatWide)
 *   %hs     a narrow (char) string           %ls  a wide (WCHAR) string
 *   %%      a percent sign
 * A null string prints as "(null)". Narrow characters widen to the UTF-16 unit of the same
 * value (0x01 to 0xFF); wide units above 0xFF print as '?' into a narrow buffer.
 */
int FormatNarrowV(char *Buffer, size_t Capacity, const char *Format, va_list Arguments);
int FormatWideV(WCHAR *Buffer, size_t Capacity, const WCHAR *Format, va_list Arguments);
int FormatWide(WCHAR *Buffer, size_t Capacity, const WCHAR *Format, ...);

/* ---- Log sink (Library.cpp) ----------------------------------------------------------------- */

/* The longest line: 159 characters and the NUL. */
#define LOG_LINE_SIZE 160u

/* Formats one line of at most 159 characters and hands it to the registered callback. A line
 * reported while no callback is registered is dropped. Leaves the thread's last error as it was. */
void LogPrintf(const char *Format, ...) QV_PRINTF_LIKE(1, 2);
void LogVPrintf(const char *Format, va_list Arguments);
/* Logs "Action: code" as a step's failure line and returns the code, so that a step reports and
 * returns its error in one statement. */
DWORD LogFailure(const char *Action, DWORD Error);

/* ---- Kernel image (KernelImage.cpp) --------------------------------------------------------- */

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
} ElfImage;

/* 0, 122 (shorter than a header), 13 (malformed) or 11 (not i386 ELF32). Logs the verifying line.
 * Past the length check it sets every field of the record, whatever it held before. */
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
extern const char *const BootSymbolNames[10];

/* The first record of each boot symbol, in the order of BootSymbolNames; null where there is
 * none. Logs nothing. */
void ElfFindBootSymbols(const ElfImage *Image, const uint8_t *Found[10]);
/* 0 or 1168 after a "Cannot lookup symbol %s" line. */
DWORD LookupRequiredSymbols(ElfImage *Image, VmBootSymbols *Symbols);
/* 0, 1168 or 13. */
DWORD LoadBootstrapInfo(const ElfImage *Image, VmBootstrapInfo *Info);

/* The whole file, read-only; *Size receives its length. Null with the failing step's last error.
 * A file of 4 GiB or more is refused with ERROR_FILE_TOO_LARGE. */
const void *MapFileReadOnly(const char *Path, DWORD *Size);

/* ---- VM control (VmControl.cpp) ------------------------------------------------------------- */

/* Opens the hypervisor device for reading and writing, exclusively; INVALID_HANDLE_VALUE on
 * failure with the open's last error. */
HANDLE VmOpenHypervisor(DWORD FlagsAndAttributes);

/* The steps of VmCreate, in order; a prepared kernel records the one that failed. */
typedef enum VmCreateStep
{
    VM_STEP_MAP = 1,   /* "Cannot map kernel file: %d" */
    VM_STEP_PARSE,     /* "Cannot parse ELF image: %d" */
    VM_STEP_SYMBOLS,   /* "Cannot lookup required symbols: %d" */
    VM_STEP_BOOTSTRAP, /* "Cannot load bootstrap info: %d" */
    VM_STEP_DEVICE,    /* the first step that needs the device: everything before it passed */
} VmCreateStep;

/* The kernel image while VmCreate (or a tool that asks whether it would boot) holds it. */
typedef struct VmKernelImage
{
    const void *View;  /* the mapped file, or null */
    DWORD Size;        /* its length */
    ElfImage Image;    /* zero-filled, then parsed; read it only once Step is past VM_STEP_PARSE */
    VmCreateStep Step; /* the step that failed, or VM_STEP_DEVICE */
} VmKernelImage;

/*
 * VmCreate's steps before the device: maps the kernel file, parses it, and fills the boot symbols
 * and the bootstrap information of Request, each failure with its step's line. Returns 0 or the
 * failing step's code. The view stays mapped on every path (so that a caller may still look at
 * what was parsed); VmReleaseKernel unmaps it.
 */
DWORD VmPrepareCreate(VmKernelImage *Kernel, const char *KernelPath, VmCreateRequest *Request);
void VmReleaseKernel(VmKernelImage *Kernel);

/* How the section loading treats a section header. */
typedef enum VmSectionKind
{
    VM_SECTION_SKIPPED,   /* SHF_ALLOC clear: never sent */
    VM_SECTION_ZERO_FILL, /* SHT_NOBITS: a 12-byte zero-fill request */
    VM_SECTION_DATA,      /* every other type: a request that carries the section's bytes */
} VmSectionKind;

VmSectionKind VmGetSectionKind(const uint8_t *SectionHeader);
/* What a data section is refused with before anything is allocated or sent: 0, 1168 when its
 * bytes leave the image, 8 when no request of its length can be sent. *Data receives its bytes. */
DWORD VmCheckDataSection(const ElfImage *Image, const uint8_t *SectionHeader, const uint8_t **Data);

/* Sends every allocatable section; 0 or the first failure's code after "Cannot load section %s". */
DWORD VmLoadSections(const ElfImage *Image, HANDLE Vm);
/* The same walk without a device: every refusal that VmLoadSections would meet before the
 * driver sees a request, with the same line. */
DWORD VmCheckSections(const ElfImage *Image);
DWORD VmLoadZeroFillSection(HANDLE Vm, const uint8_t *SectionHeader);
DWORD VmLoadDataSection(HANDLE Vm, const ElfImage *Image, const uint8_t *SectionHeader);
DWORD VmSetProcessAffinity(void);

/* The power-off message, byte for byte as the guest expects it. */
void VmBuildPowerMessage(PowerMessage *Message);

/* ---- Guest message channel (GuestChannel.cpp) ----------------------------------------------- */

struct IoContext
{
    HANDLE IoHandle;
    BOOLEAN ReadPending;
    OVERLAPPED Overlapped;
    uint8_t Buffer[GUEST_MESSAGE_READ_SIZE];
};

/* 0, 122 or 13; logs every message of the buffer up to the first bad one. */
DWORD IoDispatchMessages(uint8_t *Buffer, DWORD Count);

/* ---- Registry value helpers (Registry.cpp) -------------------------------------------------- */

/* The fixed size of the value record the readers query. */
#define REGISTRY_VALUE_RECORD_SIZE 280u
#define REGISTRY_NAME_UNITS 128u

NTSTATUS RegistryOpenKey(HANDLE Root, PHANDLE Key, const WCHAR *Format, ...);
NTSTATUS RegistryReadDword(HANDLE Key, const char *Name, DWORD *Value);
NTSTATUS RegistryReadString(HANDLE Key, const char *Name, char *Buffer, DWORD Size);
NTSTATUS RegistryCloseKey(HANDLE Key);

/* What the readers do with a value record once ZwQueryValueKey filled it: RecordSize bytes of a
 * KEY_VALUE_FULL_INFORMATION. Data that does not lie inside the record gives STATUS_BUFFER_OVERFLOW. */
NTSTATUS RegistryParseDword(const uint8_t *Record, ULONG RecordSize, DWORD *Value);
NTSTATUS RegistryParseString(const uint8_t *Record, ULONG RecordSize, char *Buffer, DWORD Size);
