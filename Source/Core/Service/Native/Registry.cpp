// Registry value helpers over the native registry calls. They return native statuses, not Win32
// codes, and work in fixed stack buffers: a 128-unit name buffer and a 280-byte value record.

#include "Registry.h"

#include "Format.h"
#include "Log.h"

#include <string.h>

// A counted name over the name buffer: length and maximum length are the bytes before the NUL.
static void RegistryCountName(UNICODE_STRING *Counted, WCHAR *Name)
{
    size_t Units = 0;
    while (Units < REGISTRY_NAME_UNITS && Name[Units] != 0)
        Units++;
    Counted->Length = static_cast<USHORT>(Units * sizeof(WCHAR));
    Counted->MaximumLength = Counted->Length;
    Counted->Buffer = Name;
}

NTSTATUS RegistryOpenKey(HANDLE Root, PHANDLE Key, const WCHAR *Format, ...)
{
    WCHAR Name[REGISTRY_NAME_UNITS];
    va_list Arguments;
    va_start(Arguments, Format);
    int Units = FormatWideV(Name, REGISTRY_NAME_UNITS, Format, Arguments);
    va_end(Arguments);
    if (Units < 0 || Units >= static_cast<int>(REGISTRY_NAME_UNITS))
        return STATUS_BUFFER_OVERFLOW;
    Name[REGISTRY_NAME_UNITS - 1] = 0;

    UNICODE_STRING Counted;
    RegistryCountName(&Counted, Name);
    OBJECT_ATTRIBUTES Attributes;
    memset(&Attributes, 0, sizeof(Attributes));
    Attributes.Length = sizeof(Attributes);
    Attributes.RootDirectory = Root;
    Attributes.ObjectName = &Counted;
    Attributes.Attributes = OBJ_CASE_INSENSITIVE;

    NTSTATUS Status = ZwOpenKey(Key, KEY_READ, &Attributes);
    return Status < 0 ? Status : 0;
}

// Widens the value name and queries the full value record; logs a failed query.
static NTSTATUS RegistryQueryValue(HANDLE Key, const char *Name, uint8_t *Record)
{
    WCHAR Wide[REGISTRY_NAME_UNITS];
    size_t Units = 0;
    for (; Name[Units] != 0; Units++)
    {
        if (Units == REGISTRY_NAME_UNITS - 1)
            return STATUS_BUFFER_OVERFLOW;
        Wide[Units] = static_cast<WCHAR>(static_cast<uint8_t>(Name[Units])); // no code page: 0xE9 is U+00E9
    }
    Wide[Units] = 0;
    Wide[REGISTRY_NAME_UNITS - 1] = 0;

    UNICODE_STRING Counted;
    RegistryCountName(&Counted, Wide);
    ULONG ResultLength = 0;
    NTSTATUS Status = ZwQueryValueKey(Key, &Counted, KeyValueFullInformation, Record,
                                      REGISTRY_VALUE_RECORD_SIZE, &ResultLength);
    if (Status < 0)
    {
        LogPrintf("ZwQueryValueKey failed: 0x%08x", static_cast<unsigned>(Status));
        return Status;
    }
    return 0;
}

// The record's type, data offset and data length; false if the fixed part does not fit.
static bool RegistryRecordHead(const uint8_t *Record, ULONG RecordSize, ULONG *Type, ULONG *Offset,
                               ULONG *Length)
{
    if (RecordSize < offsetof(KEY_VALUE_FULL_INFORMATION, Name))
        return false;
    memcpy(Type, Record + offsetof(KEY_VALUE_FULL_INFORMATION, Type), sizeof(*Type));
    memcpy(Offset, Record + offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), sizeof(*Offset));
    memcpy(Length, Record + offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), sizeof(*Length));
    return true;
}

NTSTATUS RegistryParseDword(const uint8_t *Record, ULONG RecordSize, DWORD *Value)
{
    ULONG Type, Offset, Length;
    if (!RegistryRecordHead(Record, RecordSize, &Type, &Offset, &Length))
        return STATUS_BUFFER_OVERFLOW;
    if (Type != REG_DWORD || Length != sizeof(DWORD))
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (Offset > RecordSize || RecordSize - Offset < sizeof(DWORD))
        return STATUS_BUFFER_OVERFLOW; // the data would lie outside the record
    memcpy(Value, Record + Offset, sizeof(DWORD));
    return 0;
}

NTSTATUS RegistryParseString(const uint8_t *Record, ULONG RecordSize, char *Buffer, DWORD Size)
{
    ULONG Type, Offset, Length;
    if (!RegistryRecordHead(Record, RecordSize, &Type, &Offset, &Length))
        return STATUS_BUFFER_OVERFLOW;
    if (Type != REG_SZ)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (Size == 0) // a buffer needs room for the NUL at least
        return STATUS_BUFFER_OVERFLOW;
    if (Offset > RecordSize || Length > RecordSize - Offset)
        return STATUS_BUFFER_OVERFLOW; // the data would lie outside the record
    // The text ends at its first NUL unit or at the end of the data.
    ULONG Units = Length / sizeof(WCHAR);
    const uint8_t *Text = Record + Offset;
    DWORD Written = 0;
    for (ULONG i = 0; i < Units; i++)
    {
        uint16_t Unit;
        memcpy(&Unit, Text + i * sizeof(WCHAR), sizeof(Unit));
        if (Unit == 0)
            break;
        if (Unit > 0xFF || Written >= Size - 1)
            return STATUS_BUFFER_OVERFLOW;
        Buffer[Written++] = static_cast<char>(Unit);
    }
    // Terminated right behind the text, not only in the last byte, so that no stale byte of the
    // caller's buffer reads as part of the value.
    Buffer[Written] = 0;
    Buffer[Size - 1] = 0;
    return 0;
}

NTSTATUS RegistryReadDword(HANDLE Key, const char *Name, DWORD *Value)
{
    uint8_t Record[REGISTRY_VALUE_RECORD_SIZE] = {};
    NTSTATUS Status = RegistryQueryValue(Key, Name, Record);
    if (Status < 0)
        return Status;
    return RegistryParseDword(Record, sizeof(Record), Value);
}

NTSTATUS RegistryReadString(HANDLE Key, const char *Name, char *Buffer, DWORD Size)
{
    uint8_t Record[REGISTRY_VALUE_RECORD_SIZE] = {};
    NTSTATUS Status = RegistryQueryValue(Key, Name, Record);
    if (Status < 0)
        return Status;
    return RegistryParseString(Record, sizeof(Record), Buffer, Size);
}

NTSTATUS RegistryCloseKey(HANDLE Key)
{
    return ZwClose(Key);
}
