// The Linux Win32 layer: the calls the library makes, over POSIX, with accounting and fault
// injection. Behaviour follows the documented Win32 behaviour as far as the library can see it;
// where Windows leaves a case undefined (a null byte-count pointer on a synchronous request, for
// example) the layer fails the call with a code instead of guessing.
//
// This file is the core that every other part of the layer stands on: the handle table and the
// close of a handle, the thread's last error and the Win32 code of an errno, fault injection and
// the call log, and the control API's accounting. It knows no kind of object beyond its name:
// what an object does on its close is the object's own hook. Files and mappings, the heap, device
// I/O and events, the native registry and the process each have a file of their own.

#include "LayerInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <sys/mman.h>

namespace Layer
{

namespace
{

thread_local DWORD t_lastError = 0;

// Every call that counts and can be made to fail, in the order Win32Sim.h lists them. Each names
// itself through __func__, so these are the names of the functions as declared.
const char *const kCountedCalls[] = {
    "CreateFileA",
    "GetFileSizeEx",
    "CreateFileMappingA",
    "MapViewOfFile",
    "UnmapViewOfFile",
    "CloseHandle",
    "HeapAlloc",
    "HeapFree",
    "DeviceIoControl",
    "WriteFile",
    "ReadFile",
    "GetOverlappedResult",
    "CreateEventA",
    "WaitForSingleObject",
    "GetProcessAffinityMask",
    "SetProcessAffinityMask",
    "ZwOpenKey",
    "ZwQueryValueKey",
    "ZwClose",
};

bool IsCountedCall(const char *function)
{
    if (function == nullptr)
        return false;
    for (const char *name : kCountedCalls)
        if (std::strcmp(name, function) == 0)
            return true;
    return false;
}

} // namespace

State &S()
{
    static State *state = new State; // never destroyed: devices may call in during exit
    return *state;
}

bool Inject(const char *function, uint32_t *code)
{
    if (!IsCountedCall(function))
    {
        std::fprintf(stderr, "Win32 layer: %s counts its calls but is not among the counted calls\n",
                     function);
        std::abort();
    }
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.callLog.emplace_back(function);
    for (auto it = s.rules.begin(); it != s.rules.end(); ++it)
    {
        if (!it->function.empty() && it->function != function)
            continue;
        if (it->countdown > 1)
        {
            --it->countdown;
            continue;
        }
        *code = it->code;
        ++s.faultsFired;
        if (!it->always)
            s.rules.erase(it);
        return true;
    }
    return false;
}

HANDLE AddHandle(std::shared_ptr<Object> object)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    uintptr_t value = s.nextHandle;
    s.nextHandle += 4;
    s.handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> FindHandle(HANDLE handle)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == s.handles.end() ? nullptr : it->second;
}

std::string Lower(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::u16string Lower(const std::u16string &text)
{
    std::u16string out = text;
    for (char16_t &c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

bool SetError(DWORD error)
{
    t_lastError = error;
    return false;
}

DWORD ErrnoToError(int error)
{
    switch (error)
    {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace Layer

using namespace Layer;

// ---- kernel32 ---------------------------------------------------------------------------------

extern "C" DWORD WINAPI GetLastError(void)
{
    return t_lastError;
}

extern "C" void WINAPI SetLastError(DWORD dwErrCode)
{
    t_lastError = dwErrCode;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject)
{
    uint32_t code;
    if (Inject(__func__, &code))
        return SetError(code);
    State &s = S();
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(hObject));
        if (it == s.handles.end())
            return SetError(ERROR_INVALID_HANDLE);
        object = std::move(it->second);
        s.handles.erase(it);
        static const char *const kKindNames[] = {"file", "mapping", "device", "event", "key"};
        s.closedKinds.emplace_back(kKindNames[static_cast<int>(object->kind)]);
        object->OnCloseLocked();
    }
    object->OnCloseUnlocked();
    object.reset(); // outside the lock: a device file's last reference calls the device
    return TRUE;
}

// ---- Control: accounting, faults and the call log ---------------------------------------------

namespace Win32Sim
{

Counts Live()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return Counts{s.handles.size(), s.views.size(), s.heap.size(), s.heapBytes};
}

size_t HeapPeak()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.heapPeak;
}

void ResetHeapPeak()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.heapPeak = s.heapBytes;
}

void ReleaseAll()
{
    State &s = S();
    std::vector<std::shared_ptr<Object>> objects;
    std::map<const void *, size_t> views;
    std::unordered_map<void *, size_t> heap;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto &entry : s.handles)
        {
            entry.second->OnCloseLocked();
            objects.push_back(std::move(entry.second));
        }
        s.handles.clear();
        views.swap(s.views);
        heap.swap(s.heap);
        s.heapBytes = 0;
        s.heapPeak = 0;
        s.rules.clear();
        s.faultsFired = 0;
        s.callLog.clear();
        s.closedKinds.clear();
        s.keyOpens.clear();
    }
    // Every object's unlocked hook first (a device hears of its cancelled reads), then the last
    // references, as CloseHandle does for one handle.
    for (auto &object : objects)
        object->OnCloseUnlocked();
    objects.clear();
    for (auto &v : views)
        munmap(const_cast<void *>(v.first), v.second);
    for (auto &b : heap)
        std::free(b.first);
}

void FailCall(const char *function, uint32_t code, unsigned nth, bool always)
{
    // A name the layer does not count would never fire, and the test that armed it would pass
    // without having failed anything.
    if (!IsCountedCall(function))
    {
        std::fprintf(stderr, "Win32Sim::FailCall: the layer has no counted call named \"%s\"\n",
                     function != nullptr ? function : "(null)");
        std::abort();
    }
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.rules.push_back(Rule{function, code, nth == 0 ? 1 : nth, always});
}

void FailNthCall(unsigned nth, uint32_t code)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.rules.push_back(Rule{std::string(), code, nth == 0 ? 1 : nth, false});
}

void ClearFaults()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.rules.clear();
    s.faultsFired = 0;
}

unsigned FaultsFired()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.faultsFired;
}

std::vector<std::string> ClosedHandleKinds()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.closedKinds;
}

std::vector<KeyOpenCall> KeyOpenCalls()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.keyOpens;
}

std::vector<std::string> CallLog()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.callLog;
}

void ClearCallLog()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.callLog.clear();
    s.closedKinds.clear();
    s.keyOpens.clear();
}

std::vector<std::string> CountedCalls()
{
    return std::vector<std::string>(std::begin(kCountedCalls), std::end(kCountedCalls));
}

} // namespace Win32Sim
