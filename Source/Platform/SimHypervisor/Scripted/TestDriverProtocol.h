/*
 * The private interface of the test driver (Driver/): how the Windows test program scripts
 * the driver's hypervisor device and reads back what the device saw. The record's event is also
 * what the device's core (TestDeviceCore.h) hands either of its shells.
 *
 * The driver creates two devices. The hypervisor device, HYPERVISOR_DEVICE_PATH, answers
 * the library's own requests as the script says and records them; it takes none of the codes
 * below. The control device, "\\.\Velvane-QV-TestControl", of a device type of its own, takes
 * only the codes below; its opens, requests and closes are not recorded, and it stays reachable
 * while the hypervisor device is made to look absent.
 *
 * Shared by the driver (kernel mode, freestanding) and the test program, so it needs nothing but
 * <stddef.h> and <stdint.h>. Every record is little-endian with fixed-width fields and carries
 * static checks of its layout. Failures are scripted as NTSTATUS values; the table below gives the
 * NTSTATUS of each Win32 code a test scripts, one whose RtlNtStatusToDosError is that code.
 */
#ifndef QV_TEST_DRIVER_PROTOCOL_H
#define QV_TEST_DRIVER_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <QvHypervisor.h>

#include "../Common/ErrorStatus.h"

#define QV_TEST_CONTROL_NAME L"\\Device\\VelvaneQvTestControl"
#define QV_TEST_CONTROL_LINK L"\\DosDevices\\Velvane-QV-TestControl"
#define QV_TEST_CONTROL_PATH "\\\\.\\Velvane-QV-TestControl"
/* The service under which the test run registers the driver. */
#define QV_TEST_DRIVER_SERVICE "VelvaneQvTest"

/* The control device's type: not the hypervisor's 0x8300, so that no private code is ever one of
 * the library's. Functions 0x900 to 0x90F, METHOD_BUFFERED, FILE_ANY_ACCESS. */
#define QV_TEST_CONTROL_TYPE 0x8301u
#define QV_TEST_CODE(Function)                                                                               \
    QV_CTL_CODE(QV_TEST_CONTROL_TYPE, (Function), QV_METHOD_BUFFERED, QV_FILE_ANY_ACCESS)

/* Input and output named per code; "none" means no buffer. */
#define QV_TEST_RESET QV_TEST_CODE(0x900)             /* none: script, record and files start afresh */
#define QV_TEST_SET_VM_ID QV_TEST_CODE(0x901)         /* in: uint32_t */
#define QV_TEST_SET_POWER_REPLY QV_TEST_CODE(0x902)   /* in: 120 bytes, the whole power reply */
#define QV_TEST_FAIL QV_TEST_CODE(0x903)              /* in: QvTestFailure */
#define QV_TEST_HOLD_RUN QV_TEST_CODE(0x904)          /* in: uint32_t, nonzero holds */
#define QV_TEST_RELEASE_RUN QV_TEST_CODE(0x905)       /* none: answers one held run request */
#define QV_TEST_DELIVER QV_TEST_CODE(0x906)           /* in: QvTestChannel + bytes; out: uint32_t taken */
#define QV_TEST_FAIL_PENDING_READ QV_TEST_CODE(0x907) /* in: QvTestChannel; out: uint32_t, 1 if failed */
#define QV_TEST_FAIL_NEXT_READ QV_TEST_CODE(0x908)    /* in: QvTestChannel */
#define QV_TEST_QUERY QV_TEST_CODE(0x909)             /* in: uint32_t VM id; out: QvTestState */
#define QV_TEST_GET_RECORD QV_TEST_CODE(0x90A)        /* out: QvTestState.RecordBytes bytes */
#define QV_TEST_CLEAR_RECORD QV_TEST_CODE(0x90B)      /* none */
#define QV_TEST_SET_PRESENT QV_TEST_CODE(0x90C)       /* in: uint32_t, 0 removes the device's link */

QV_STATIC_ASSERT(QV_TEST_RESET == 0x83012400u);
QV_STATIC_ASSERT(QV_TEST_SET_PRESENT == 0x83012430u);
QV_STATIC_ASSERT((QV_TEST_RESET >> 16) != QV_DEVICE_TYPE);

#pragma pack(push, 1)

/* What QV_TEST_FAIL arms: the Nth open, request of a code, or write from now completes with
 * Status. Several may be armed; each counts down on every open, request of its code or write. */
#define QV_TEST_FAIL_OPEN 1u
#define QV_TEST_FAIL_CONTROL 2u
#define QV_TEST_FAIL_WRITE 3u
typedef struct QvTestFailure
{
    uint32_t What;   /* QV_TEST_FAIL_OPEN, _CONTROL or _WRITE */
    uint32_t Code;   /* _CONTROL: the control code */
    uint32_t Status; /* NTSTATUS */
    uint32_t Nth;    /* from 1 */
} QvTestFailure;
QV_STATIC_ASSERT(sizeof(QvTestFailure) == 16);
QV_STATIC_ASSERT(offsetof(QvTestFailure, Nth) == 12);

/* A channel: the files attached for a VM identifier. */
typedef struct QvTestChannel
{
    uint32_t VmId;
    uint32_t Status; /* FAIL_PENDING_READ, FAIL_NEXT_READ: NTSTATUS; DELIVER: 0 */
    uint32_t Size;   /* DELIVER: the bytes that follow */
} QvTestChannel;
QV_STATIC_ASSERT(sizeof(QvTestChannel) == 12);

/* The largest delivery: one whole read. */
#define QV_TEST_DELIVER_MAX GUEST_MESSAGE_READ_SIZE

typedef struct QvTestState
{
    uint32_t RunsHeld;     /* run requests kept pending */
    uint32_t PendingReads; /* reads kept pending on channels of the queried VM */
    uint32_t OpenFiles;    /* hypervisor files opened since the last reset and not yet closed */
    uint32_t RecordBytes;  /* the size of the record that QV_TEST_GET_RECORD returns */
    uint32_t Overflowed;   /* 1: events were lost, the record was full */
} QvTestState;
QV_STATIC_ASSERT(sizeof(QvTestState) == 20);

/*
 * The record: events one after another, each this head and then ByteCount bytes padded to a
 * multiple of 4 (Size is the whole entry). What the head holds of each kind:
 *   Open:    Access (the desired access that reached the driver, generic rights already mapped;
 *            our layer's device hands on the caller's unmapped), Share, Options (create
 *            disposition << 24 | create options: FILE_SYNCHRONOUS_IO_* for an open without
 *            FILE_FLAG_OVERLAPPED), Attributes (without the flags), FileFlags (the file object's
 *            flags). A result other than 0 is the scripted failure.
 *   Control: Code, InSize, OutSize, the input bytes.
 *   Write:   the bytes written.
 *   Read:    ReadSize.
 *   Close:   nothing.
 * What the driver cannot see: under Wine 8 the desired access (no security context) and the
 * attributes (always 0); anywhere, whether the caller passed one buffer as input and output (the
 * I/O manager copies both into one system buffer), the caller's Win32 flags as such (only the
 * create options they became), and opens that never reach it (no device link).
 */
#define QV_TEST_EVENT_OPEN 0u
#define QV_TEST_EVENT_CONTROL 1u
#define QV_TEST_EVENT_WRITE 2u
#define QV_TEST_EVENT_READ 3u
#define QV_TEST_EVENT_CLOSE 4u
typedef struct QvTestEvent
{
    uint32_t Size;
    uint32_t Kind;
    uint32_t File; /* numbered from 1 in the order of the opens since the last reset */
    uint32_t Access;
    uint32_t Share;
    uint32_t Options;
    uint32_t Attributes;
    uint32_t FileFlags;
    uint32_t Code;
    uint32_t InSize;
    uint32_t OutSize;
    uint32_t ReadSize;
    uint32_t Status; /* NTSTATUS the device answered with; STATUS_PENDING for a read kept pending */
    uint32_t ByteCount;
    uint32_t Seen;     /* QV_TEST_SEEN_* bits: what the device was handed of the caller's call */
    uint32_t Reserved; /* 0 */
    uint64_t Arrived;  /* the device's clock, as the Linux test device keeps it */
    uint64_t Answered; /* 0 while a held run request is pending */
} QvTestEvent;
QV_STATIC_ASSERT(sizeof(QvTestEvent) == 80);
QV_STATIC_ASSERT(offsetof(QvTestEvent, Seen) == 56);
QV_STATIC_ASSERT(offsetof(QvTestEvent, Arrived) == 64);

/* The create IRP carried a security context, so Access is the caller's (Wine 8 passes none). */
#define QV_TEST_SEEN_ACCESS 1u
/* Control: the caller passed one buffer as input and output (a driver never sees that; our
 * layer's device does). */
#define QV_TEST_SEEN_SAME_BUFFER 2u
/* Open: the attributes reached the device (a driver sees none under Wine 8, which hands it 0). */
#define QV_TEST_SEEN_ATTRIBUTES 4u

#pragma pack(pop)

/* The record's fixed capacity in the driver's non-paged memory. */
#define QV_TEST_RECORD_CAPACITY (4u * 1024u * 1024u)

/* The NTSTATUS a scripted Win32 code is completed with: the drivers' own pairs
 * (../Common/ErrorStatus.h). A code missing there cannot be scripted. */
typedef QvStatusOfError QvTestStatusOfError;
#define QV_TEST_STATUS_OF_ERROR_TABLE QV_STATUS_OF_ERROR_TABLE

#endif /* QV_TEST_DRIVER_PROTOCOL_H */
