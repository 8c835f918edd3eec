/*
 * The one place that decides where Win32 comes from: the real <windows.h> in the Windows build,
 * our own layer (Source/Platform/Win32Layer) in the Linux build. Everything else in the library
 * includes this header and is written against the Win32 names alone.
 */
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>

/* ntdll's registry calls and the value record; the SDK keeps these in the driver kit. */
#ifndef QV_HAVE_KEY_VALUE_FULL_INFORMATION
typedef enum _QV_KEY_VALUE_INFORMATION_CLASS
{
    QvKeyValueFullInformation = 1
} QV_KEY_VALUE_INFORMATION_CLASS;
#define KeyValueFullInformation QvKeyValueFullInformation
#define KEY_VALUE_INFORMATION_CLASS QV_KEY_VALUE_INFORMATION_CLASS

typedef struct _KEY_VALUE_FULL_INFORMATION
{
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset; /* from the start of the record */
    ULONG DataLength;
    ULONG NameLength; /* bytes */
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
#endif

#ifdef __cplusplus
extern "C" {
#endif
NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS NTAPI ZwClose(HANDLE Handle);
#ifdef __cplusplus
}
#endif

#ifndef STATUS_BUFFER_OVERFLOW
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#endif
#ifndef STATUS_OBJECT_TYPE_MISMATCH
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#endif

#else

#include <Win32Layer.h>

#endif
