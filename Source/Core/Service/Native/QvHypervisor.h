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

/* The driver's device, by its bare name; the forms below are built from it. */
#define HYPERVISOR_DEVICE_NAME "Velvane-QV-Hypervisor"
/* What a Win32 program opens. */
#define HYPERVISOR_DEVICE_PATH "\\\\.\\" HYPERVISOR_DEVICE_NAME
/* What the driver creates: its device object and the link that makes it a Win32 device. */
#define HYPERVISOR_KERNEL_DEVICE_NAME L"\\Device\\" HYPERVISOR_DEVICE_NAME
#define HYPERVISOR_KERNEL_LINK_NAME L"\\DosDevices\\" HYPERVISOR_DEVICE_NAME

/*
 * A control code: device type, function, method and access packed as the platform does. Our own
 * macro with its own constants, so that this header asks nothing of the platform's headers and can
 * be included before or after them.
 */
#define QV_CTL_CODE(DeviceType, Function, Method, Access)                                                    \
    (((uint32_t)(DeviceType) << 16) | ((uint32_t)(Access) << 14) | ((uint32_t)(Function) << 2) |             \
     (uint32_t)(Method))
#define QV_METHOD_BUFFERED 0u
#define QV_FILE_ANY_ACCESS 0u

#define QV_DEVICE_TYPE 0x8300u
#define QV_DEVICE_CODE(Function)                                                                             \
    QV_CTL_CODE(QV_DEVICE_TYPE, (Function), QV_METHOD_BUFFERED, QV_FILE_ANY_ACCESS)

#define IOCTL_VM_CREATE QV_DEVICE_CODE(0x800)
#define IOCTL_IO_ATTACH QV_DEVICE_CODE(0x802)
#define IOCTL_VM_LOAD_SECTION QV_DEVICE_CODE(0x821)
#define IOCTL_VM_LOAD_INITRD QV_DEVICE_CODE(0x822)
#define IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES QV_DEVICE_CODE(0x823)
#define IOCTL_VM_START QV_DEVICE_CODE(0x825)
#define IOCTL_VM_RUN QV_DEVICE_CODE(0x826)

/* The codes the driver was built with; a change of the macros above must not change them. */
QV_STATIC_ASSERT(IOCTL_VM_CREATE == 0x83002000u);
QV_STATIC_ASSERT(IOCTL_IO_ATTACH == 0x83002008u);
QV_STATIC_ASSERT(IOCTL_VM_LOAD_SECTION == 0x83002084u);
QV_STATIC_ASSERT(IOCTL_VM_LOAD_INITRD == 0x83002088u);
QV_STATIC_ASSERT(IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES == 0x8300208Cu);
QV_STATIC_ASSERT(IOCTL_VM_START == 0x83002094u);
QV_STATIC_ASSERT(IOCTL_VM_RUN == 0x83002098u);

/* IOCTL_VM_RUN carries no record. It ends with 0 when its time slice ends, and with this Win32
 * code (ERROR_NOT_READY) once the guest is off: the answer, not a fault of the request. */
#define VM_RUN_GUEST_OFF 21u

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

/* ---- Walking a buffer of guest messages ----------------------------------------------------- */

/* What GuestMessageConsume finds at a position of a buffer. */
#define GUEST_MESSAGE_WHOLE 0u         /* a whole message: its header and its payload lie inside */
#define GUEST_MESSAGE_SHORT_HEADER 1u  /* fewer bytes are left than a header takes */
#define GUEST_MESSAGE_SHORT_PAYLOAD 2u /* the header fits, the payload it announces runs past the end */

/* The lower 32 bits of a header's target tag and payload length, as every reader takes them. */
typedef struct GuestMessageFields
{
    uint32_t Target;
    uint32_t Length;
} GuestMessageFields;

/*
 * The message at Position of a buffer of Size bytes (Position <= Size). Reads the header's fields
 * only when the header fits and compares the payload with the bytes left without overflow, so a
 * walker that stops at anything but GUEST_MESSAGE_WHOLE never reads outside the buffer; after a
 * whole message the next one starts at Position + sizeof(GuestMessageHeader) + Fields->Length.
 * Freestanding: the driver and the library share it.
 */
static inline uint32_t GuestMessageConsume(const uint8_t *Buffer, uint32_t Size, uint32_t Position,
                                           GuestMessageFields *Fields)
{
    uint32_t Left = Size - Position;
    const uint8_t *Header, *Target, *Length;
    if (Left < sizeof(GuestMessageHeader))
        return GUEST_MESSAGE_SHORT_HEADER;
    /* Pointers are formed only inside the header, which lies inside the buffer; the header's own
     * address is made in integer arithmetic, since in a 32-bit process a Position of 2 GiB or more
     * is beyond what pointer arithmetic may span. */
    Header = (const uint8_t *)((uintptr_t)Buffer + Position);
    Target = Header + offsetof(GuestMessageHeader, TargetTag);
    Length = Header + offsetof(GuestMessageHeader, PayloadLength);
    /* Messages lie back to back without alignment: the fields are read byte by byte. */
    Fields->Target = (uint32_t)Target[0] | (uint32_t)Target[1] << 8 | (uint32_t)Target[2] << 16 |
                     (uint32_t)Target[3] << 24;
    Fields->Length = (uint32_t)Length[0] | (uint32_t)Length[1] << 8 | (uint32_t)Length[2] << 16 |
                     (uint32_t)Length[3] << 24;
    if (Fields->Length > Left - sizeof(GuestMessageHeader))
        return GUEST_MESSAGE_SHORT_PAYLOAD;
    return GUEST_MESSAGE_WHOLE;
}

#endif /* QV_HYPERVISOR_H */
