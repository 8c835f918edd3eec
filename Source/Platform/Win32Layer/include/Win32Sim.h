/*
 * Control side of the Linux Win32 layer, for tests, tools and simulated devices.
 *
 * - Accounting: how many handles, mapped views and heap blocks are live, and the heap's
 *   high-water mark.
 * - Fault injection: make a named layer function, or the Nth counted call of any of them, fail
 *   with a chosen code (a Win32 error, or an NTSTATUS for the Zw functions), once or always.
 * - Devices: `\\.\NAME` paths reach a registered Win32Sim::Device.
 * - Registry: an in-memory registry for ZwOpenKey/ZwQueryValueKey.
 * - Process affinity: simulated masks.
 *
 * Every function here is thread-safe.
 */
#pragma once

#include "Win32Layer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Win32Sim
{

// ---- Accounting -------------------------------------------------------------------------------

struct Counts
{
    size_t Handles;    // every live handle: files, mappings, devices, events, keys
    size_t Views;      // live MapViewOfFile views
    size_t HeapBlocks; // live HeapAlloc blocks
    size_t HeapBytes;  // bytes in those blocks
};

Counts Live();
// Largest HeapBytes seen since the last ResetHeapPeak().
size_t HeapPeak();
void ResetHeapPeak();

// Closes every live handle (cancelling pending reads), unmaps every view and frees every heap
// block; clears faults, the call log and registered devices' open files. Tests call it between
// cases so that objects the library deliberately leaves to the host do not pile up.
void ReleaseAll();

// ---- Fault injection and the call log ---------------------------------------------------------

// The layer functions that can fail are counted, in call order: CreateFileA, GetFileSizeEx,
// CreateFileMappingA, MapViewOfFile, UnmapViewOfFile, CloseHandle, HeapAlloc, HeapFree,
// DeviceIoControl, WriteFile, ReadFile, GetOverlappedResult, CreateEventA, WaitForSingleObject,
// GetProcessAffinityMask, SetProcessAffinityMask, ZwOpenKey, ZwQueryValueKey, ZwClose.
// GetLastError, SetLastError, GetProcessHeap and GetCurrentProcess cannot fail and are not counted.
// Each counted call names itself by its own function name.

// The names of the counted calls, in the order above.
std::vector<std::string> CountedCalls();

// The named function fails on its nth call from now on (1 = the next), with the given code;
// `always` makes it fail on that call and every later one. A name that is not one of the counted
// calls (a misspelling, a function the layer does not have) aborts the process with a line on
// stderr instead of arming a fault that could never fire.
void FailCall(const char *function, uint32_t code, unsigned nth = 1, bool always = false);
// The nth counted call of any function from now on fails with the given code (once).
void FailNthCall(unsigned nth, uint32_t code);
void ClearFaults();
// How many injected failures have fired since the last ClearFaults().
unsigned FaultsFired();

// The names of the counted calls since the last ClearCallLog(), in order.
std::vector<std::string> CallLog();
void ClearCallLog();

// Also since the last ClearCallLog(): the kind of each handle CloseHandle closed, in order
// ("file", "mapping", "device", "event", "key"), and what each ZwOpenKey was given.
std::vector<std::string> ClosedHandleKinds();
struct KeyOpenCall
{
    uint32_t Access;
    uint32_t Attributes;
    uint16_t NameLength;        // of the object name, bytes
    uint16_t NameMaximumLength; // bytes
    bool SecurityDescriptor;    // non-null
    bool SecurityQualityOfService;
};
std::vector<KeyOpenCall> KeyOpenCalls();

// ---- Process affinity -------------------------------------------------------------------------

void SetAffinityMasks(uintptr_t process, uintptr_t system);
uintptr_t ProcessAffinityMask();

// ---- Devices ----------------------------------------------------------------------------------

using ReadId = uint64_t;

// A simulated device behind `\\.\NAME`. Every open makes a file of the device; the layer passes
// the file's context to every later call. Calls on one file opened without FILE_FLAG_OVERLAPPED
// are serialised by the layer, as Windows serialises I/O on a synchronous handle.
class Device
{
public:
    virtual ~Device() = default;
    // 0, or a Win32 code that fails the open. *file receives the device's context for the file.
    virtual uint32_t Open(void **file, uint32_t access, uint32_t share, uint32_t flags) = 0;
    // METHOD_BUFFERED: the buffers are the caller's; 0 or a Win32 code.
    virtual uint32_t Control(void *file, uint32_t code, void *in, uint32_t inSize, void *out,
                             uint32_t outSize, uint32_t *returned) = 0;
    virtual uint32_t Write(void *file, const void *data, uint32_t size, uint32_t *written) = 0;
    // 0 when the read completed at once (the bytes are in buffer, *bytes set); ERROR_IO_PENDING
    // when the device keeps it and later calls Win32Sim::CompleteRead(id, ...); else a Win32 code.
    virtual uint32_t Read(void *file, ReadId id, void *buffer, uint32_t size, uint32_t *bytes) = 0;
    // A pending read of this file was cancelled by the layer (its handle was closed).
    virtual void Cancelled(void *file, ReadId id)
    {
        (void)file;
        (void)id;
    }
    virtual void Close(void *file) = 0;
};

// Registers `device` as `\\.\name` (names compare without regard to case); null removes it.
void RegisterDevice(const char *name, Device *device);

// Completes a pending read: error 0 copies `size` bytes (at most the read's size) into the
// reader's buffer; any other error fails it. Returns false if the read is no longer pending.
bool CompleteRead(ReadId id, uint32_t error, const void *data, uint32_t size);

// ---- Registry ---------------------------------------------------------------------------------

// Creates a key by its full native path ("\\Registry\\Machine\\Software\\Velvane"), with every
// key above it. Paths and value names compare without regard to ASCII case.
void RegistryCreateKey(const std::u16string &path);
void RegistrySetValue(const std::u16string &keyPath, const std::u16string &name, uint32_t type,
                      const std::vector<uint8_t> &data);
void RegistryClear();

} // namespace Win32Sim
