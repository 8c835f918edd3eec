/*
 * Registry value helpers (Registry.cpp) over the native registry calls.
 *
 * A caller may rely on: they return native statuses, not Win32 codes (0 on success), work in fixed
 * stack buffers (a 128-unit name and a 280-byte value record), allocate nothing, and never write
 * past the caller's buffer; a string read is terminated right behind its text.
 */
#pragma once

#include "Platform.h"

#include <stdint.h>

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
