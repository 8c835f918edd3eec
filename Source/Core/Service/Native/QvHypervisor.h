/*
 * The interface between QV-Service-Native.dll and the Velvane QV hypervisor driver: the device
 * path, the control codes, the guest message format and every request record.
 *
 * Shared with the driver, so it needs nothing but <stddef.h> and <stdint.h> and compiles as C or
 * C++. Records hold fixed-width little-endian fields only (no pointers, handles or size_t), so a
 * 32-bit and a 64-bit build lay them out alike; each carries static checks of its size and of
 * every field's offset. Each request record is both the input and the output buffer of its
 * request, of the same length.
 */
#ifndef QV_HYPERVISOR_H
#define QV_HYPERVISOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QV_STATIC_ASSERT(Expression) static_assert(Expression, #Expression)
#else
#define QV_STATIC_ASSERT(Expression) _Static_assert(Expression, #Expression)
#endif

#define HYPERVISOR_DEVICE_PATH "\\\\.\\Velvane-QV-Hypervisor"

#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access)                                                       \
    (((uint32_t)(DeviceType) << 16) | ((uint32_t)(Access) << 14) | ((uint32_t)(Function) << 2) |             \
     (uint32_t)(Method))
#endif
#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED 0
#endif
#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0
#endif

#define QV_DEVICE_TYPE 0x8300u

#define IOCTL_VM_CREATE CTL_CODE(QV_DEVICE_TYPE, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_IO_ATTACH CTL_CODE(QV_DEVICE_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VM_LOAD_SECTION CTL_CODE(QV_DEVICE_TYPE, 0x821, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VM_LOAD_INITRD CTL_CODE(QV_DEVICE_TYPE, 0x822, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES CTL_CODE(QV_DEVICE_TYPE, 0x823, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VM_START CTL_CODE(QV_DEVICE_TYPE, 0x825, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VM_RUN CTL_CODE(QV_DEVICE_TYPE, 0x826, METHOD_BUFFERED, FILE_ANY_ACCESS)

/* The codes the driver was built with; a change of the macro above must not change them. */
QV_STATIC_ASSERT(IOCTL_VM_CREATE == 0x83002000u);
QV_STATIC_ASSERT(IOCTL_IO_ATTACH == 0x83002008u);
QV_STATIC_ASSERT(IOCTL_VM_LOAD_SECTION == 0x83002084u);
QV_STATIC_ASSERT(IOCTL_VM_LOAD_INITRD == 0x83002088u);
QV_STATIC_ASSERT(IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES == 0x8300208Cu);
QV_STATIC_ASSERT(IOCTL_VM_START == 0x83002094u);
QV_STATIC_ASSERT(IOCTL_VM_RUN == 0x83002098u);

#pragma pack(push, 1)

/* ---- IOCTL_VM_CREATE ------------------------------------------------------------------------ */

/* The values of ten symbols of the guest kernel, in this order. */
typedef struct VmBootSymbols
{
    uint32_t Stext;                /* "_stext" */
    uint32_t End;                  /* "_end" */
    uint32_t InitThreadUnion;      /* "init_thread_union" */
    uint32_t EntryPoint;           /* "qv_EntryPoint" */
    uint32_t InitialPageTable;     /* "initial_page_table" */
    uint32_t IdtTable;             /* "idt_table" */
    uint32_t GdtPage;              /* "gdt_page" */
    uint32_t InitialHardwareState; /* "qv_InitialHardwareState" */
    uint32_t InitBegin;            /* "__init_begin" */
    uint32_t InitEnd;              /* "__init_end" */
} VmBootSymbols;

/* The eight bytes that the guest kernel holds at "qv_InitialHardwareState". */
typedef struct VmBootstrapInfo
{
    uint8_t Bytes[8];
} VmBootstrapInfo;

#define VM_NAME_SIZE 32u

typedef struct VmCreateRequest
{
    char Name[VM_NAME_SIZE]; /* NUL-terminated, at most 31 characters, the rest zero */
    VmBootSymbols Symbols;
    VmBootstrapInfo Bootstrap;
    uint32_t VmId; /* sent as 0; the driver's reply holds the new VM's identifier */
} VmCreateRequest;

QV_STATIC_ASSERT(sizeof(VmBootSymbols) == 40);
QV_STATIC_ASSERT(offsetof(VmBootSymbols, Stext) == 0);
QV_STATIC_ASSERT(offsetof(VmBootSymbols, End) == 4);
QV_STATIC_ASSERT(offsetof(VmBootSymbols, InitThreadUnion) == 8);
QV_STATIC_ASSERT(offsetof(VmBootSymbols, EntryPoint) == 12);
QV_STATIC_ASSERT(offsetof(VmBootSymbols, InitialPageTable) == 16);
QV_STATIC_ASSERT(offsetof(VmBootSymbols, IdtTable) == 20);
QV_STATIC_ASSERT(offsetof(VmBootSymbols, GdtPage) == 24);
QV_STATIC_ASSERT(offsetof(VmBootSymbols, InitialHardwareState) == 28);
QV_STATIC_ASSERT(offsetof(VmBootSymbols, InitBegin) == 32);
QV_STATIC_ASSERT(offsetof(VmBootSymbols, InitEnd) == 36);
QV_STATIC_ASSERT(sizeof(VmBootstrapInfo) == 8);
QV_STATIC_ASSERT(sizeof(VmCreateRequest) == 84);
QV_STATIC_ASSERT(offsetof(VmCreateRequest, Name) == 0);
QV_STATIC_ASSERT(offsetof(VmCreateRequest, Symbols) == 32);
QV_STATIC_ASSERT(offsetof(VmCreateRequest, Bootstrap) == 72);
QV_STATIC_ASSERT(offsetof(VmCreateRequest, VmId) == 80);

/* ---- IOCTL_VM_LOAD_SECTION ------------------------------------------------------------------ */

/* The head of a section request; a data request carries Size bytes of section data behind it. */
typedef struct VmSectionRequest
{
    uint8_t ZeroFill; /* 1: fill [GuestAddress, +Size) with zeros, no data follows; 0: data follows */
    uint8_t Reserved[3];
    uint32_t GuestAddress;
    uint32_t Size;
} VmSectionRequest;

QV_STATIC_ASSERT(sizeof(VmSectionRequest) == 12);
QV_STATIC_ASSERT(offsetof(VmSectionRequest, ZeroFill) == 0);
QV_STATIC_ASSERT(offsetof(VmSectionRequest, Reserved) == 1);
QV_STATIC_ASSERT(offsetof(VmSectionRequest, GuestAddress) == 4);
QV_STATIC_ASSERT(offsetof(VmSectionRequest, Size) == 8);

/* ---- IOCTL_VM_LOAD_INITRD ------------------------------------------------------------------- */

/* The head of the RAM disk request; Size bytes of the file follow. */
typedef struct VmInitrdRequest
{
    uint32_t Size;
} VmInitrdRequest;

QV_STATIC_ASSERT(sizeof(VmInitrdRequest) == 4);
QV_STATIC_ASSERT(offsetof(VmInitrdRequest, Size) == 0);

/* ---- IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES ---------------------------------------------------- */

typedef struct VmPowerQuery
{
    uint8_t Reserved[116];
    uint8_t Answer; /* written by the driver: nonzero if the guest takes power messages */
    uint8_t Reserved2[3];
} VmPowerQuery;

QV_STATIC_ASSERT(sizeof(VmPowerQuery) == 120);
QV_STATIC_ASSERT(offsetof(VmPowerQuery, Reserved) == 0);
QV_STATIC_ASSERT(offsetof(VmPowerQuery, Answer) == 116);
QV_STATIC_ASSERT(offsetof(VmPowerQuery, Reserved2) == 117);

/* ---- Guest messages ------------------------------------------------------------------------- */

/*
 * Every message between the host and the guest: this header, then PayloadLength bytes. Messages
 * follow one another with no gap or alignment, so a reader copies a header out of its buffer
 * rather than pointing a GuestMessageHeader at it. Tags are four-letter codes whose first letter
 * is the most significant byte of the 32-bit value; the library writes tags and lengths as values
 * of at most 32 bits and reads only the lower 32 bits of the target and the length.
 */
typedef struct GuestMessageHeader
{
    uint64_t SourceTag;
    uint64_t TargetTag;
    uint64_t PayloadLength;
} GuestMessageHeader;

#define QV_TAG(A, B, C, D)                                                                                   \
    (((uint32_t)(A) << 24) | ((uint32_t)(B) << 16) | ((uint32_t)(C) << 8) | (uint32_t)(D))
#define TAG_HOST QV_TAG('h', 'o', 's', 't')
#define TAG_POWR QV_TAG('p', 'o', 'w', 'r')
#define TAG_LOGS QV_TAG('l', 'o', 'g', 's')

QV_STATIC_ASSERT(TAG_HOST == 0x686F7374u);
QV_STATIC_ASSERT(TAG_POWR == 0x706F7772u);
QV_STATIC_ASSERT(TAG_LOGS == 0x6C6F6773u);

QV_STATIC_ASSERT(sizeof(GuestMessageHeader) == 24);
QV_STATIC_ASSERT(offsetof(GuestMessageHeader, SourceTag) == 0);
QV_STATIC_ASSERT(offsetof(GuestMessageHeader, TargetTag) == 8);
QV_STATIC_ASSERT(offsetof(GuestMessageHeader, PayloadLength) == 16);

/* The largest read, and so the largest message, the channel takes. */
#define GUEST_MESSAGE_READ_SIZE 16384u

/* The only payload of a power message: power off. */
#define POWER_MESSAGE_POWER_OFF 1u

/* Host to guest, written to the VM handle in one write: source TAG_HOST, target TAG_POWR, length 4. */
typedef struct PowerMessage
{
    GuestMessageHeader Header;
    uint32_t Payload;
} PowerMessage;

QV_STATIC_ASSERT(sizeof(PowerMessage) == 28);
QV_STATIC_ASSERT(offsetof(PowerMessage, Header) == 0);
QV_STATIC_ASSERT(offsetof(PowerMessage, Payload) == 24);

/* ---- IOCTL_IO_ATTACH ------------------------------------------------------------------------ */

#define IO_ATTACH_MAX_TAGS 32u

typedef struct IoAttachRequest
{
    uint32_t VmId;
    uint32_t TagCount;
    uint64_t Tags[IO_ATTACH_MAX_TAGS]; /* the target tags the channel receives; the rest zero */
} IoAttachRequest;

QV_STATIC_ASSERT(sizeof(IoAttachRequest) == 264);
QV_STATIC_ASSERT(offsetof(IoAttachRequest, VmId) == 0);
QV_STATIC_ASSERT(offsetof(IoAttachRequest, TagCount) == 4);
QV_STATIC_ASSERT(offsetof(IoAttachRequest, Tags) == 8);

#pragma pack(pop)

#endif /* QV_HYPERVISOR_H */
