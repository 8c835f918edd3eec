// The service key's Parameters, as the kernel drivers read their settings in DriverEntry: the key
// opened once, then each value into a buffer of the caller's. The caller sizes that buffer for its
// longest value, so a driver whose values are long takes it from the pool rather than its stack.
// A value that is missing, of another type or larger than the buffer reads as absent: the driver's
// default stays.
//
// Freestanding like the drivers; called at PASSIVE_LEVEL.
#ifndef QV_KERNEL_REGISTRY_H
#define QV_KERNEL_REGISTRY_H

#include "KernelIrp.h"
#include "KernelWdm.h"

#include <stddef.h>

namespace QvKernel
{

// Opens "<RegistryPath>\Parameters" for reading (RegistryPath as DriverEntry has it). The path is
// built in a block of paged pool with the driver's Tag, freed again before the return.
inline NTSTATUS OpenParameters(PCUNICODE_STRING RegistryPath, ULONG Tag, HANDLE *Key)
{
    *Key = nullptr;
    const WCHAR Suffix[] = L"\\Parameters";
    size_t Size = RegistryPath->Length + sizeof(Suffix);
    if (Size > 0xFFFFu)
        return STATUS_NAME_TOO_LONG;
    auto *Path = static_cast<WCHAR *>(ExAllocatePoolWithTag(PagedPool, Size, Tag));
    if (Path == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING Name = {0, static_cast<USHORT>(Size), Path};
    RtlCopyUnicodeString(&Name, RegistryPath);
    UNICODE_STRING Tail = String(Suffix);
    RtlAppendUnicodeStringToString(&Name, &Tail);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    NTSTATUS Status = ZwOpenKey(Key, KEY_READ, &Attributes);
    ExFreePoolWithTag(Path, Tag);
    if (!NT_SUCCESS(Status))
        *Key = nullptr;
    return Status;
}

// A value of the open key into Buffer; its data and size, or null.
inline const UCHAR *QueryValue(HANDLE Key, PCWSTR Name, ULONG Type, UCHAR *Buffer, ULONG Size, ULONG *Length)
{
    UNICODE_STRING S = String(Name);
    ULONG Result = 0;
    auto *Info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION *>(Buffer);
    if (!NT_SUCCESS(ZwQueryValueKey(Key, &S, KeyValuePartialInformation, Info, Size, &Result)) ||
        Info->Type != Type)
        return nullptr;
    *Length = Info->DataLength;
    return Info->Data;
}

// A REG_SZ value into Buffer: its characters, *Count of them without the NULs at its end (the
// registry keeps one, and a writer may add more); null with *Count 0 when absent.
inline const WCHAR *QueryText(HANDLE Key, PCWSTR Name, UCHAR *Buffer, ULONG Size, size_t *Count)
{
    ULONG Length = 0;
    const UCHAR *Data = QueryValue(Key, Name, REG_SZ, Buffer, Size, &Length);
    *Count = 0;
    if (Data == nullptr)
        return nullptr;
    const auto *Text = reinterpret_cast<const WCHAR *>(Data);
    size_t Characters = Length / sizeof(WCHAR);
    while (Characters > 0 && Text[Characters - 1] == L'\0')
        Characters--;
    *Count = Characters;
    return Text;
}

// A REG_DWORD value; false, and *Value untouched, when it is absent or not four bytes.
inline bool QueryDword(HANDLE Key, PCWSTR Name, ULONG *Value)
{
    union
    {
        KEY_VALUE_PARTIAL_INFORMATION Info;
        UCHAR Bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 16];
    } Buffer;
    ULONG Length = 0;
    const UCHAR *Data = QueryValue(Key, Name, REG_DWORD, Buffer.Bytes, sizeof(Buffer), &Length);
    if (Data == nullptr || Length != sizeof(ULONG))
        return false;
    *Value = *reinterpret_cast<const ULONG *>(Data);
    return true;
}

} // namespace QvKernel

#endif // QV_KERNEL_REGISTRY_H
