/*
 * The NTSTATUS a driver completes a request with for a Win32 code, so that the caller's
 * GetLastError gives the code back. Win32 maps NTSTATUS values onto its own codes many to one
 * (31 ERROR_GEN_FAILURE comes from STATUS_UNSUCCESSFUL and others), so each code of the table has
 * the one NTSTATUS whose RtlNtStatusToDosError is that code; the Windows suite checks every pair
 * against the platform. Any other code travels as FACILITY_NTWIN32, which the platform hands back
 * unchanged.
 *
 * Shared by both kernel drivers and by the Windows test program, so it needs nothing but
 * <stdint.h> and compiles as C or C++.
 */
#ifndef QV_ERROR_STATUS_H
#define QV_ERROR_STATUS_H

#include <stdint.h>

typedef struct QvStatusOfError
{
    uint32_t Error;
    uint32_t Status;
} QvStatusOfError;

/* clang-format off */
#define QV_STATUS_OF_ERROR_TABLE \
    {2u, 0xC0000034u},    /* ERROR_FILE_NOT_FOUND <- STATUS_OBJECT_NAME_NOT_FOUND */ \
    {5u, 0xC0000022u},    /* ERROR_ACCESS_DENIED <- STATUS_ACCESS_DENIED */ \
    {6u, 0xC0000008u},    /* ERROR_INVALID_HANDLE <- STATUS_INVALID_HANDLE */ \
    {8u, 0xC0000017u},    /* ERROR_NOT_ENOUGH_MEMORY <- STATUS_NO_MEMORY */ \
    {21u, 0xC00000A3u},   /* ERROR_NOT_READY <- STATUS_DEVICE_NOT_READY */ \
    {31u, 0xC0000001u},   /* ERROR_GEN_FAILURE <- STATUS_UNSUCCESSFUL */ \
    {50u, 0xC00000BBu},   /* ERROR_NOT_SUPPORTED <- STATUS_NOT_SUPPORTED */ \
    {87u, 0xC000000Du},   /* ERROR_INVALID_PARAMETER <- STATUS_INVALID_PARAMETER */ \
    {995u, 0xC0000120u},  /* ERROR_OPERATION_ABORTED <- STATUS_CANCELLED */ \
    {1117u, 0xC0000185u}, /* ERROR_IO_DEVICE <- STATUS_IO_DEVICE_ERROR */ \
    {1167u, 0xC000009Du}, /* ERROR_DEVICE_NOT_CONNECTED <- STATUS_DEVICE_NOT_CONNECTED */ \
    {1450u, 0xC000009Au}  /* ERROR_NO_SYSTEM_RESOURCES <- STATUS_INSUFFICIENT_RESOURCES */
/* clang-format on */

/* FACILITY_NTWIN32 with the error severity: the status of a code the table does not name. */
#define QV_STATUS_NTWIN32 0xC0070000u

/* 0 stays 0 (success); a code of the table becomes its NTSTATUS, any other one FACILITY_NTWIN32. */
static inline uint32_t QvNtStatusOfError(uint32_t Error)
{
    static const QvStatusOfError Table[] = {QV_STATUS_OF_ERROR_TABLE};
    if (Error == 0)
        return 0;
    for (uint32_t i = 0; i < sizeof(Table) / sizeof(Table[0]); i++)
        if (Table[i].Error == Error)
            return Table[i].Status;
    return QV_STATUS_NTWIN32 | (Error & 0xFFFFu);
}

#endif /* QV_ERROR_STATUS_H */
