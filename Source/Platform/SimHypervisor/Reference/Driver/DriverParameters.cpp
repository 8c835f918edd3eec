// The Parameters of reference.sys's service key (DriverParameters.h).

#include "DriverParameters.h"

#include "KernelRegistry.h"
#include "Qemu/GuestDefaults.h"
#include "WskStream.h"

namespace QvReferenceDriver
{
namespace
{

using namespace QvKernel;

constexpr ULONG kPoolTag = 0x72507651u; // "QvPr" in a pool dump
const char kDefaultCommandLine[] = QV_GUEST_DEFAULT_COMMAND_LINE;

// The EngineCommandLine value, if it is visible ASCII of at most QV_ENGINE_COMMAND_LINE_MAX
// characters: the server's frame takes nothing else.
bool TakeCommandLine(DriverParameters *Parameters, const WCHAR *Text, size_t Count)
{
    if (Count == 0 || Count > QV_ENGINE_COMMAND_LINE_MAX)
        return false;
    for (size_t i = 0; i < Count; i++)
        if (Text[i] < 0x20 || Text[i] > 0x7E)
            return false;
    for (size_t i = 0; i < Count; i++)
        Parameters->CommandLine[i] = static_cast<char>(Text[i]);
    Parameters->CommandLineLength = static_cast<uint32_t>(Count);
    return true;
}

// The EngineBootProfile value, if it names a profile: exactly as the server's --boot-profile
// spells it.
bool TakeBootProfile(DriverParameters *Parameters, const WCHAR *Text, size_t Count)
{
    const struct
    {
        const char *Name;
        uint8_t Profile;
    } Profiles[] = {{"emulation", QV_ENGINE_PROFILE_EMULATION}, {"plain", QV_ENGINE_PROFILE_PLAIN}};
    for (const auto &Known : Profiles)
    {
        size_t i = 0;
        while (i < Count && Known.Name[i] != 0 && Text[i] == static_cast<WCHAR>(Known.Name[i]))
            i++;
        if (i == Count && Known.Name[i] == 0)
        {
            Parameters->BootProfile = Known.Profile;
            return true;
        }
    }
    return false;
}

} // namespace

void DriverReadParameters(DriverParameters *Parameters, PUNICODE_STRING RegistryPath)
{
    Parameters->Address = 0x7F000001u;
    Parameters->MemoryMiB = QV_GUEST_DEFAULT_MEMORY_MIB;
    Parameters->CommandLineLength = 0;
    Parameters->BootProfile = QV_ENGINE_PROFILE_SERVER;
    HANDLE Key = nullptr;
    if (!NT_SUCCESS(OpenParameters(RegistryPath, kPoolTag, &Key)))
        return;
    // Room for the longest value, the command line, one unit over so that a longer one is seen;
    // from the pool, since it would take a third of a kernel stack.
    const ULONG Size =
        sizeof(KEY_VALUE_PARTIAL_INFORMATION) + (QV_ENGINE_COMMAND_LINE_MAX + 2) * sizeof(WCHAR);
    auto *Buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, Size, kPoolTag));
    if (Buffer == nullptr)
    {
        ZwClose(Key);
        return;
    }

    ULONG Port = 0;
    if (QueryDword(Key, L"EnginePort", &Port))
    {
        Parameters->Port = Port;
        Parameters->Engine = Parameters->Port != 0 && Parameters->Port <= 0xFFFF;
    }
    size_t Count = 0;
    const WCHAR *Text = QueryText(Key, L"EngineAddress", Buffer, Size, &Count);
    uint32_t Address;
    if (Text != nullptr && WskParseIpv4(Text, Count, &Address))
        Parameters->Address = Address;
    ULONG MemoryMiB = 0;
    if (QueryDword(Key, L"EngineMemoryMiB", &MemoryMiB) && MemoryMiB != 0)
        Parameters->MemoryMiB = MemoryMiB;
    Text = QueryText(Key, L"EngineCommandLine", Buffer, Size, &Count);
    if (Text != nullptr && !TakeCommandLine(Parameters, Text, Count))
        DbgPrint("driver: the service's EngineCommandLine is not visible ASCII of 1 to %u characters; "
                 "the guests get the engine's own, \"%s\" with the boot profile on TCG\n",
                 QV_ENGINE_COMMAND_LINE_MAX, kDefaultCommandLine);
    Text = QueryText(Key, L"EngineBootProfile", Buffer, Size, &Count);
    if (Text != nullptr && !TakeBootProfile(Parameters, Text, Count))
        DbgPrint("driver: the service's EngineBootProfile is neither \"emulation\" nor \"plain\"; the "
                 "guests get the engine server's boot profile\n");
    Text = QueryText(Key, L"EngineTokenFile", Buffer, Size, &Count);
    const WCHAR Prefix[] = L"\\??\\";
    const size_t PrefixLength = sizeof(Prefix) / sizeof(WCHAR) - 1;
    if (Text != nullptr && Count != 0 && PrefixLength + Count < kPathSize)
    {
        RtlCopyMemory(Parameters->TokenFile, Prefix, PrefixLength * sizeof(WCHAR));
        RtlCopyMemory(Parameters->TokenFile + PrefixLength, Text, Count * sizeof(WCHAR));
        Parameters->TokenFile[PrefixLength + Count] = 0;
    }
    ExFreePoolWithTag(Buffer, kPoolTag);
    ZwClose(Key);
}

} // namespace QvReferenceDriver
