// Private to the layer's sources: the objects behind handles, the one state they all share, and
// the helpers every call goes through. Tests and devices use Win32Sim.h instead.
//
// One lock guards the whole state (handles, views, heap, shares, faults, reads, registry); a call
// takes it for its bookkeeping only and never holds it while a device runs, since a device may
// call back into the layer (Win32Sim::CompleteRead) from inside a request.
#pragma once

#include "Win32Layer.h"
#include "Win32Sim.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace Layer
{

enum class Kind
{
    File,
    Mapping,
    DeviceFile,
    Event,
    Key,
};

struct Object
{
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    // CloseHandle closing the object's handle, and Win32Sim::ReleaseAll resetting the layer, call
    // both hooks, in this order, once the handle has left the table. OnCloseLocked runs with the
    // state's lock held, for what waiters must see in the same step as the handle going away;
    // OnCloseUnlocked runs once the lock is dropped and before the closer drops its reference, for
    // calls into a device, which may call back into the layer. An object that needs neither keeps
    // these empty ones, and the core needs to know nothing of what an object does on its close.
    virtual void OnCloseLocked() {}
    virtual void OnCloseUnlocked() {}
    const Kind kind;
};

struct FileObject;
struct DeviceFileObject;

struct ShareEntry
{
    FileObject *file;
    DWORD access;
    DWORD share;
};

struct FileObject : Object
{
    FileObject() : Object(Kind::File) {}
    ~FileObject() override;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    DWORD access = 0;
};

struct MappingObject : Object
{
    MappingObject() : Object(Kind::Mapping) {}
    ~MappingObject() override
    {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
    uint64_t size = 0;
};

struct EventObject : Object
{
    EventObject() : Object(Kind::Event) {}
    bool manualReset = true;
    bool signalled = false;
};

struct DeviceFileObject : Object
{
    DeviceFileObject() : Object(Kind::DeviceFile) {}
    ~DeviceFileObject() override
    {
        // The last reference is gone: no request of this file is running any more.
        if (device)
            device->Close(context);
    }
    // Cancels the file's pending reads and keeps their ids (LayerDeviceIo.cpp).
    void OnCloseLocked() override;
    // Tells the device of each read cancelled, before the last reference calls its Close.
    void OnCloseUnlocked() override;
    Win32Sim::Device *device = nullptr;
    void *context = nullptr;
    DWORD flags = 0;
    std::mutex io; // serialises I/O on a synchronous handle
    // From OnCloseLocked to OnCloseUnlocked. Only the closer touches it: the handle left the table
    // under the lock, so no other thread closes this file again.
    std::vector<Win32Sim::ReadId> cancelled;
};

struct KeyObject : Object
{
    KeyObject() : Object(Kind::Key) {}
    std::u16string path; // lower case
};

struct PendingRead
{
    DeviceFileObject *file;
    void *buffer;
    DWORD size;
    LPOVERLAPPED overlapped;
    std::shared_ptr<EventObject> event;
    bool done = false; // for synchronous handles, whose reader waits on the record itself
};

struct Rule
{
    std::string function; // empty: any counted call
    uint32_t code;
    unsigned countdown;
    bool always;
};

struct RegistryValue
{
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
};

struct State
{
    std::mutex lock;
    std::condition_variable_any changed;

    std::map<uintptr_t, std::shared_ptr<Object>> handles;
    uintptr_t nextHandle = 0x1000;
    std::map<const void *, size_t> views;
    std::unordered_map<void *, size_t> heap;
    size_t heapBytes = 0;
    size_t heapPeak = 0;
    std::vector<ShareEntry> shares;

    std::vector<Rule> rules;
    unsigned faultsFired = 0;
    std::vector<std::string> callLog;
    std::vector<std::string> closedKinds;        // of the handles CloseHandle closed
    std::vector<Win32Sim::KeyOpenCall> keyOpens; // what each ZwOpenKey was given

    uintptr_t processMask = 0xF;
    uintptr_t systemMask = 0xF;

    std::map<std::string, Win32Sim::Device *> devices; // lower-case name
    std::map<Win32Sim::ReadId, PendingRead> reads;
    Win32Sim::ReadId nextRead = 1;

    std::map<std::u16string, std::map<std::u16string, RegistryValue>> registry; // lower-case keys
};

// The layer's state; created on first use and never destroyed, since devices may call in during
// exit.
State &S();

// Counts the call under its own name (pass __func__) and decides whether an injected fault fires;
// *code receives the fault's code. Call without the lock. Aborts for a name that is not one of
// the counted calls, so that the list Win32Sim::FailCall checks against cannot fall behind.
bool Inject(const char *function, uint32_t *code);

// Sets the thread's last error and returns FALSE, for `return SetError(code);` in a BOOL call.
bool SetError(DWORD error);

// The Win32 code for an errno of a file call. In the core, since files and device I/O (a write
// to a file handle) both need it and neither should stand on the other for it.
DWORD ErrnoToError(int error);

HANDLE AddHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindHandle(HANDLE handle);

template <typename T>
std::shared_ptr<T> FindAs(HANDLE handle, Kind kind)
{
    std::shared_ptr<Object> object = FindHandle(handle);
    if (!object || object->kind != kind)
        return nullptr;
    return std::static_pointer_cast<T>(object);
}

// ASCII lower case: device names, registry paths and value names compare without regard to it.
std::string Lower(const std::string &text);
std::u16string Lower(const std::u16string &text);

// A handle of `\\.\NAME`'s registered device, or INVALID_HANDLE_VALUE with the last error set
// (LayerDeviceIo.cpp). Name is what follows the prefix.
HANDLE OpenDeviceFile(const char *name, DWORD access, DWORD share, DWORD disposition, DWORD flags);

} // namespace Layer
