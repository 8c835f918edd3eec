// The Linux Win32 layer: the calls the library makes, over POSIX, with accounting and fault
// injection. Behaviour follows the documented Win32 behaviour as far as the library can see it;
// where Windows leaves a case undefined (a null byte-count pointer on a synchronous request, for
// example) the layer fails the call with a code instead of guessing.

#include "Win32Layer.h"
#include "Win32Sim.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Backs Win32-style calls with POSIX files, mmap and malloc, and with device objects that tests
// register. A typical call passes Inject, turns its handle into a counted reference, works without
// the lock, then records the outcome in the single State under its lock. Reads on devices are
// entered in that state before the device sees them, and end through an immediate result,
// CompleteRead or a cancelling close, each of which updates the OVERLAPPED record. The Win32Sim
// functions at the end inspect, steer and reset the same state. The order of these enumerators
// must match the name table in CloseHandle.
enum class Kind
{
    File,
    Mapping,
    DeviceFile,
    Event,
    Key,
};

// Base of what a handle refers to. The handle table holds one shared reference and a running call
// holds another, so closing a handle does not destroy an object still in use. The virtual
// destructor lets the last reference release the right resource.
struct Object
{
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

struct FileObject;
struct DeviceFileObject;

// What one open file was granted and what it lets others do. The pointer is not owning; the file's
// destructor removes the entry before the object's memory goes away.
struct ShareEntry
{
    FileObject *file;
    DWORD access;
    DWORD share;
};

// An open disk file. It owns fd, while dev and ino identify the file itself, so two opens through
// different paths are still compared as the same file.
struct FileObject : Object
{
    FileObject() : Object(Kind::File) {}
    ~FileObject() override;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    DWORD access = 0;
};

// Owns a duplicate of the file's descriptor, so the mapping stays usable after the file handle is
// closed. Size is the limit in bytes that views are checked against.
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

// Both flags start as defaults that CreateEventA overwrites. The signalled flag is read and
// changed under the state's lock, and a change to true must be followed by a notification or
// waiters sleep on.
struct EventObject : Object
{
    EventObject() : Object(Kind::Event) {}
    bool manualReset = true;
    bool signalled = false;
};

// One successful Device::Open. The context belongs to that open and is handed back on each device
// call; the device itself is not owned and must outlive its files.
struct DeviceFileObject : Object
{
    DeviceFileObject() : Object(Kind::DeviceFile) {}
    ~DeviceFileObject() override
    {
        // The last reference is gone: no request of this file is running any more.
        if (device)
            device->Close(context);
    }
    Win32Sim::Device *device = nullptr;
    void *context = nullptr;
    DWORD flags = 0;
    std::mutex io; // serialises I/O on a synchronous handle
};

struct KeyObject : Object
{
    KeyObject() : Object(Kind::Key) {}
    std::u16string path; // lower case
};

// A read that a device has been given and has not finished. The file, buffer and OVERLAPPED are
// borrowed, so they must stay valid until the record leaves the table; the event is shared, so
// closing its handle early does not free it.
struct PendingRead
{
    DeviceFileObject *file;
    void *buffer;
    DWORD size;
    LPOVERLAPPED overlapped;
    std::shared_ptr<EventObject> event;
    bool done = false; // for synchronous handles, whose reader waits on the record itself
};

// One planned failure. The countdown is the number of matching calls left up to and including the
// one that fails, so 1 means the next.
struct Rule
{
    std::string function; // empty: any counted call
    uint32_t code;
    unsigned countdown;
    bool always;
};

// Keeps the name as the caller spelled it, since the map key is lower case and a query returns the
// original spelling.
struct RegistryValue
{
    std::u16string name;
    uint32_t type;
    std::vector<uint8_t> data;
};

// Everything the calls share, guarded by one non-recursive mutex. Code holding it must not call
// Inject, AddHandle or FindHandle, nor drop a file's last reference, because each of those locks
// it again.
struct State
{
    std::mutex lock;
    // One condition serves events and reads alike, so waiters are woken for changes that do not
    // concern them and must test their own predicate again.
    std::condition_variable_any changed;

    std::map<uintptr_t, std::shared_ptr<Object>> handles;
    // Handles advance by 4 from here and are not reused after a close, so a stale handle is not
    // found instead of reaching a newer object.
    uintptr_t nextHandle = 0x1000;
    // Length of each view by its base address, needed because munmap wants a length that
    // UnmapViewOfFile is not given.
    std::map<const void *, size_t> views;
    std::unordered_map<void *, size_t> heap;
    // Sum of the requested sizes in the heap map, so a block asked for with size 0 counts as a
    // block but adds no bytes.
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
    // Holds unfinished reads only. Absence of an id is how a waiting synchronous reader and
    // CompleteRead learn that the read is over.
    std::map<Win32Sim::ReadId, PendingRead> reads;
    Win32Sim::ReadId nextRead = 1;

    std::map<std::u16string, std::map<std::u16string, RegistryValue>> registry; // lower-case keys
};

// The local static is initialised once even when several threads make the first call together.
State &S()
{
    static State *state = new State; // never destroyed: devices may call in during exit
    return *state;
}

// Per thread, as the Win32 last error is, so it needs no lock. Successful calls here leave the old
// value in place.
thread_local DWORD t_lastError = 0;

const uintptr_t kProcessHeap = 0x0F00;
const uintptr_t kCurrentProcess = static_cast<uintptr_t>(-1);
const size_t kLargestHeapBlock = 0x7FF00000u; // no more fits in a 32-bit process

// Defined after S because it needs the shared state. Dropping the last reference with the lock
// held would deadlock on the guard below.
FileObject::~FileObject()
{
    if (fd >= 0)
        close(fd);
    // The share table is guarded by the layer lock, which every path that drops a file holds
    // no longer; take it here.
    std::lock_guard<std::mutex> guard(S().lock);
    // Removes the entry that CreateFileA added. A file refused for a sharing conflict never got
    // one, and then nothing matches.
    auto &shares = S().shares;
    shares.erase(
        std::remove_if(shares.begin(), shares.end(), [this](const ShareEntry &e) { return e.file == this; }),
        shares.end());
}

// Counts the call and decides whether an injected fault fires. Call without the lock.
bool Inject(const char *function, uint32_t *code)
{
    // Logged before the rules are tried, so a call that is made to fail is in the log too. Callers
    // run this before checking arguments, which means invalid calls also use up a countdown.
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.callLog.emplace_back(function);
    // Rules are tried in the order they were added and the first one due wins. Matching rules
    // after it are not counted down for this call.
    for (auto it = s.rules.begin(); it != s.rules.end(); ++it)
    {
        if (!it->function.empty() && it->function != function)
            continue;
        // A countdown of 3 becomes 2 on the first matching call and 1 on the second, and the third
        // call fires. It stays at 1 from then on, so an always rule fires on each later match.
        if (it->countdown > 1)
        {
            --it->countdown;
            continue;
        }
        *code = it->code;
        ++s.faultsFired;
        // The code was copied out above because erasing invalidates the iterator; the loop is left
        // at once for the same reason.
        if (!it->always)
            s.rules.erase(it);
        return true;
    }
    return false;
}

// The table takes over the caller's reference. Takes the lock itself, so call it without holding
// it.
HANDLE AddHandle(std::shared_ptr<Object> object)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    uintptr_t value = s.nextHandle;
    s.nextHandle += 4;
    s.handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// Returns a reference of its own, which keeps the object alive for the caller even if another
// thread closes the handle right afterwards. An unknown handle gives null.
std::shared_ptr<Object> FindHandle(HANDLE handle)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == s.handles.end() ? nullptr : it->second;
}

template <typename T>
std::shared_ptr<T> FindAs(HANDLE handle, Kind kind)
{
    // An unknown handle and a handle of another kind both give null, so callers report them alike.
    // The kind check is what makes the static cast valid: T must be the type that goes with the
    // kind passed.
    std::shared_ptr<Object> object = FindHandle(handle);
    if (!object || object->kind != kind)
        return nullptr;
    return std::static_pointer_cast<T>(object);
}

// Covers the errno values that have a close Win32 counterpart. ENOENT means a missing file here;
// CreateFileA refines it when a folder on the way is missing.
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

// An I/O error kept in OVERLAPPED.Internal, in the NTSTATUS form that wraps a Win32 code.
ULONG_PTR ErrorToStatus(DWORD error)
{
    // Zero stays zero so that Internal == 0 means success. ERROR_OPERATION_ABORTED, 995 or 0x3E3,
    // becomes 0xC00703E3, which cannot be mistaken for STATUS_PENDING.
    return error == 0 ? 0 : (0xC0070000u | (error & 0xFFFFu));
}

DWORD StatusToError(ULONG_PTR status)
{
    // Undoes ErrorToStatus by keeping the low 16 bits: 0xC00703E3 gives 0x3E3, or 995, again.
    return static_cast<DWORD>(status & 0xFFFFu);
}

std::string Lower(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Characters outside A to Z are left as they are, so names that differ in the case of an accented
// letter remain different.
std::u16string Lower(const std::u16string &text)
{
    std::u16string out = text;
    for (char16_t &c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// The caller holds the state's lock. All waiters are woken because they share one condition; for
// an auto-reset event the first to regain the lock clears the flag and the rest wait on.
void SignalLocked(EventObject *event)
{
    event->signalled = true;
    S().changed.notify_all();
}

// Cancels every pending read of `file`; the caller holds the lock. Returns the cancelled ids.
std::vector<Win32Sim::ReadId> CancelReadsLocked(DeviceFileObject *file)
{
    State &s = S();
    std::vector<Win32Sim::ReadId> ids;
    for (auto it = s.reads.begin(); it != s.reads.end();)
    {
        if (it->second.file != file)
        {
            ++it;
            continue;
        }
        PendingRead &read = it->second;
        // The status must be final before anyone is woken, since GetOverlappedResult waits for
        // Internal to stop being STATUS_PENDING.
        read.overlapped->Internal = ErrorToStatus(ERROR_OPERATION_ABORTED);
        read.overlapped->InternalHigh = 0;
        if (read.event)
            SignalLocked(read.event.get());
        // The ids are collected because the device still has to be told, and that must wait until
        // the caller has released the lock.
        ids.push_back(it->first);
        it = s.reads.erase(it);
    }
    // Needed besides SignalLocked: a read may have no event, and its waiter watches the table or
    // the OVERLAPPED record instead.
    s.changed.notify_all();
    return ids;
}

// Returns false so that a BOOL call can fail in one statement. Calls returning a handle or pointer
// ignore the result and return their own failure value.
bool SetError(DWORD error)
{
    t_lastError = error;
    return false;
}

} // namespace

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
    if (Inject("CloseHandle", &code))
        return SetError(code);
    State &s = S();
    // Declared outside the locked block so that the object outlives the lock and can be dropped at
    // a chosen point.
    std::shared_ptr<Object> object;
    std::vector<Win32Sim::ReadId> cancelled;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(hObject));
        if (it == s.handles.end())
            return SetError(ERROR_INVALID_HANDLE);
        // Once the entry is gone no new call can find the object, but a call already running keeps
        // its own reference. The destructor then runs when that call ends.
        object = std::move(it->second);
        s.handles.erase(it);
        // Indexed by the numeric value of Kind, so the names must follow the enumerators' order.
        static const char *const kKindNames[] = {"file", "mapping", "device", "event", "key"};
        s.closedKinds.emplace_back(kKindNames[static_cast<int>(object->kind)]);
        // Done in the same locked step as removing the handle, so CompleteRead finds either a live
        // read or none and cannot write to the buffer after the cancel.
        if (object->kind == Kind::DeviceFile)
            cancelled = CancelReadsLocked(static_cast<DeviceFileObject *>(object.get()));
    }
    if (object->kind == Kind::DeviceFile)
    {
        // Notified without the lock, because the device may call back into the layer. The
        // reference held here keeps the context open until all cancellations have been delivered.
        auto *file = static_cast<DeviceFileObject *>(object.get());
        for (Win32Sim::ReadId id : cancelled)
            file->device->Cancelled(file->context, id);
    }
    object.reset(); // outside the lock: a device file's last reference calls the device
    return TRUE;
}

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)lpSecurityAttributes;
    (void)hTemplateFile;
    uint32_t code;
    if (Inject("CreateFileA", &code))
    {
        SetError(code);
        return INVALID_HANDLE_VALUE;
    }
    if (lpFileName == nullptr)
    {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    State &s = S();

    if (std::strncmp(lpFileName, "\\\\.\\", 4) == 0)
    {
        // Only the pointer is fetched under the lock; Open runs without it so that the device can
        // use the layer.
        Win32Sim::Device *device = nullptr;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            auto it = s.devices.find(Lower(lpFileName + 4));
            if (it != s.devices.end())
                device = it->second;
        }
        if (device == nullptr || dwCreationDisposition != OPEN_EXISTING)
        {
            SetError(device == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        void *context = nullptr;
        // No object exists until this succeeds, so a refused open leads to no matching Close.
        // After success the DeviceFileObject takes on the duty of closing the context.
        uint32_t error = device->Open(&context, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
        if (error != 0)
        {
            SetError(error);
            return INVALID_HANDLE_VALUE;
        }
        auto file = std::make_shared<DeviceFileObject>();
        file->device = device;
        file->context = context;
        file->flags = dwFlagsAndAttributes;
        return AddHandle(std::move(file));
    }

    int flags = O_CLOEXEC;
    bool read = (dwDesiredAccess & GENERIC_READ) != 0;
    bool write = (dwDesiredAccess & GENERIC_WRITE) != 0;
    // With neither access bit set the file is opened read-only, which still permits a size query.
    // Mapping is refused later, because the access recorded is the one requested.
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (dwCreationDisposition)
    {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    default:
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    // Checked before open because POSIX lets a folder be opened read-only, which would otherwise
    // yield a usable file handle.
    struct stat info;
    if (stat(lpFileName, &info) == 0 && S_ISDIR(info.st_mode))
    {
        SetError(ERROR_ACCESS_DENIED); // a folder needs FILE_FLAG_BACKUP_SEMANTICS
        return INVALID_HANDLE_VALUE;
    }
    int fd = open(lpFileName, flags, 0644);
    if (fd < 0)
    {
        // Converted before anything else can change errno; the stat of the parent below may
        // overwrite it.
        DWORD error = ErrnoToError(errno);
        if (errno == ENOENT)
        {
            // Windows tells a missing folder on the way from a missing file.
            std::string path = lpFileName;
            // For /tmp/none/a.bin the parent /tmp/none is tested, and if it is absent the error
            // becomes ERROR_PATH_NOT_FOUND. A name with no slash, or with its only slash at the
            // front, keeps ERROR_FILE_NOT_FOUND.
            size_t slash = path.find_last_of('/');
            struct stat parent;
            if (slash != std::string::npos && slash > 0 && stat(path.substr(0, slash).c_str(), &parent) != 0)
                error = ERROR_PATH_NOT_FOUND;
        }
        SetError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Taken from the descriptor, since the earlier stat may have failed for a file that open has
    // just created, and the path could by now name another file.
    fstat(fd, &info);

    // From here the object owns the descriptor, so each later exit closes it through the
    // destructor.
    auto file = std::make_shared<FileObject>();
    file->fd = fd;
    file->dev = info.st_dev;
    file->ino = info.st_ino;
    file->access = dwDesiredAccess;
    bool conflict = false;
    {
        // The check and the new entry share one locked section; otherwise two conflicting opens
        // could both pass before either was recorded.
        std::lock_guard<std::mutex> guard(s.lock);
        for (const ShareEntry &e : s.shares)
        {
            if (e.file->dev != info.st_dev || e.file->ino != info.st_ino)
                continue;
            // Sharing must be agreed in both directions: earlier opens must allow the new access
            // and the new open must allow theirs. If the first open reads and shares only reading,
            // a second that writes fails on the second test; a second that reads but shares
            // nothing fails on the third.
            conflict = conflict || (read && !(e.share & FILE_SHARE_READ)) ||
                       (write && !(e.share & FILE_SHARE_WRITE)) ||
                       ((e.access & GENERIC_READ) && !(dwShareMode & FILE_SHARE_READ)) ||
                       ((e.access & GENERIC_WRITE) && !(dwShareMode & FILE_SHARE_WRITE));
        }
        if (!conflict)
            s.shares.push_back({file.get(), dwDesiredAccess, dwShareMode});
    }
    if (conflict)
    {
        file.reset(); // outside the lock: the file's destructor takes it
        SetError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    return AddHandle(std::move(file));
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    uint32_t code;
    if (Inject("GetFileSizeEx", &code))
        return SetError(code);
    auto file = FindAs<FileObject>(hFile, Kind::File);
    if (!file)
        return SetError(ERROR_INVALID_HANDLE);
    // Asks the descriptor each time, so growth since the open is seen.
    struct stat info;
    if (fstat(file->fd, &info) != 0)
        return SetError(ErrnoToError(errno));
    lpFileSize->QuadPart = static_cast<LONGLONG>(info.st_size);
    return TRUE;
}

extern "C" HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                                            DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                                            LPCSTR lpName)
{
    (void)lpFileMappingAttributes;
    uint32_t code;
    if (Inject("CreateFileMappingA", &code))
    {
        SetError(code);
        return nullptr;
    }
    auto file = FindAs<FileObject>(hFile, Kind::File);
    if (!file)
    {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (flProtect != PAGE_READONLY || lpName != nullptr)
    {
        SetError(ERROR_INVALID_PARAMETER); // only unnamed read-only mappings are simulated
        return nullptr;
    }
    // The access is the one given to CreateFileA, so a write-only handle is turned away here
    // instead of failing later in mmap.
    if (!(file->access & GENERIC_READ))
    {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat info;
    if (fstat(file->fd, &info) != 0)
    {
        SetError(ErrnoToError(errno));
        return nullptr;
    }
    uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    // Joins the two halves: a high part of 1 with a low part of 0 is 4 GiB. A total of 0 asks for
    // the whole file at its present size.
    uint64_t size = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
    if (size == 0)
    {
        if (fileSize == 0)
        {
            SetError(ERROR_FILE_INVALID); // Windows maps no empty file
            return nullptr;
        }
        size = fileSize;
    }
    if (size > fileSize)
    {
        SetError(ERROR_NOT_ENOUGH_MEMORY); // a read-only mapping cannot grow its file
        return nullptr;
    }
    // A separate descriptor lets the file handle be closed before the mapping is used. It shares
    // the open file but has its own lifetime, ended by MappingObject's destructor.
    int fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
    {
        SetError(ErrnoToError(errno));
        return nullptr;
    }
    auto mapping = std::make_shared<MappingObject>();
    mapping->fd = fd;
    mapping->size = size;
    return AddHandle(std::move(mapping));
}

extern "C" LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                                       DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                                       SIZE_T dwNumberOfBytesToMap)
{
    uint32_t code;
    if (Inject("MapViewOfFile", &code))
    {
        SetError(code);
        return nullptr;
    }
    auto mapping = FindAs<MappingObject>(hFileMappingObject, Kind::Mapping);
    if (!mapping)
    {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (dwDesiredAccess != FILE_MAP_READ)
    {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The offset must be a multiple of 64 KiB, the Windows allocation granularity; 4096 is refused
    // although mmap would take it on a system with 4 KiB pages.
    uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    if (offset % 65536 != 0 || offset > mapping->size)
    {
        SetError(offset % 65536 ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Compared with the remainder instead of adding offset and length, so a huge length cannot
    // wrap. With a size of 70000 and an offset of 65536, 0 means 4464 bytes and 4465 is refused.
    // An offset equal to the size leaves nothing and fails.
    uint64_t bytes = dwNumberOfBytesToMap == 0 ? mapping->size - offset : dwNumberOfBytesToMap;
    if (bytes == 0 || bytes > mapping->size - offset)
    {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A 32-bit process has no room for a view of 4 GiB or more; Windows says 8 there, as it does
    // when mmap finds no room for a smaller one.
    if (bytes > SIZE_MAX)
    {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The view does not depend on the mapping handle afterwards: mmap keeps the file mapped even
    // when the descriptor is closed.
    void *view = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, mapping->fd,
                      static_cast<off_t>(offset));
    if (view == MAP_FAILED)
    {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.views.emplace(view, static_cast<size_t>(bytes));
    return view;
}

extern "C" BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress)
{
    uint32_t code;
    if (Inject("UnmapViewOfFile", &code))
        return SetError(code);
    State &s = S();
    size_t length;
    {
        // The entry goes before the memory does. In the other order another thread could be given
        // the same address by mmap while the old entry still stood, and its emplace would not
        // replace it.
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.views.find(lpBaseAddress);
        // Accepts just the base address that MapViewOfFile returned; an address inside a view is
        // not found.
        if (it == s.views.end())
            return SetError(ERROR_INVALID_ADDRESS);
        length = it->second;
        s.views.erase(it);
    }
    munmap(const_cast<void *>(lpBaseAddress), length);
    return TRUE;
}

extern "C" HANDLE WINAPI GetProcessHeap(void)
{
    return reinterpret_cast<HANDLE>(kProcessHeap);
}

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    uint32_t code;
    if (Inject("HeapAlloc", &code))
        return nullptr; // HeapAlloc does not set the last error
    if (reinterpret_cast<uintptr_t>(hHeap) != kProcessHeap || dwBytes > kLargestHeapBlock)
        return nullptr;
    // A request for 0 bytes still needs a unique, non-null block, so 1 byte is allocated while the
    // accounting below records 0.
    size_t size = dwBytes == 0 ? 1 : dwBytes;
    void *block = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
    if (block == nullptr)
        return nullptr;
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    // Allocation happens before the lock is taken, to keep the locked part short. The requested
    // size is stored so that HeapFree can subtract exactly what was added here.
    s.heap.emplace(block, dwBytes);
    s.heapBytes += dwBytes;
    s.heapPeak = std::max(s.heapPeak, s.heapBytes);
    return block;
}

extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem)
{
    (void)dwFlags;
    uint32_t code;
    if (Inject("HeapFree", &code))
        return SetError(code);
    if (reinterpret_cast<uintptr_t>(hHeap) != kProcessHeap)
        return SetError(ERROR_INVALID_HANDLE);
    if (lpMem == nullptr)
        return TRUE;
    State &s = S();
    {
        // The record is removed before the block is freed, since malloc may hand the same address
        // to another thread at once and that thread's record must find the slot empty. A second
        // free of a block fails here, unless the address is in use again.
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.heap.find(lpMem);
        if (it == s.heap.end())
            return SetError(ERROR_INVALID_PARAMETER);
        s.heapBytes -= it->second;
        s.heap.erase(it);
    }
    std::free(lpMem);
    return TRUE;
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                       LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    uint32_t code;
    if (Inject("DeviceIoControl", &code))
        return SetError(code);
    std::shared_ptr<Object> object = FindHandle(hDevice);
    if (!object)
        return SetError(ERROR_INVALID_HANDLE);
    if (object->kind != Kind::DeviceFile)
        return SetError(ERROR_INVALID_FUNCTION);
    if (lpOverlapped != nullptr)
        return SetError(ERROR_INVALID_PARAMETER); // overlapped requests are not simulated
    if (lpBytesReturned == nullptr)
        return SetError(ERROR_NOACCESS); // Windows writes the count: a synchronous call needs it
    if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0))
        return SetError(ERROR_NOACCESS);
    auto *file = static_cast<DeviceFileObject *>(object.get());
    // Declared after the object reference, so it is destroyed first: the mutex is unlocked before
    // the file that contains it can go away. Overlapped handles skip it and may have several
    // requests running at once.
    std::unique_lock<std::mutex> io(file->io, std::defer_lock);
    if (!(file->flags & FILE_FLAG_OVERLAPPED))
        io.lock();
    // The device reports through a local, so on failure the caller sees a count of 0 whatever the
    // device wrote.
    uint32_t returned = 0;
    uint32_t error = file->device->Control(file->context, dwIoControlCode, lpInBuffer, nInBufferSize,
                                           lpOutBuffer, nOutBufferSize, &returned);
    *lpBytesReturned = error == 0 ? returned : 0;
    if (error != 0)
        return SetError(error);
    return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    uint32_t code;
    if (Inject("WriteFile", &code))
        return SetError(code);
    std::shared_ptr<Object> object = FindHandle(hFile);
    if (!object)
        return SetError(ERROR_INVALID_HANDLE);
    if (lpOverlapped != nullptr)
        return SetError(ERROR_INVALID_PARAMETER); // overlapped writes are not simulated
    if (lpNumberOfBytesWritten == nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0))
        return SetError(ERROR_NOACCESS);
    // Disk files and devices share this entry point. The access check applies to disk files; for a
    // device, the requested access was passed to Open and is not tested again here.
    if (object->kind == Kind::File)
    {
        auto *file = static_cast<FileObject *>(object.get());
        if (!(file->access & GENERIC_WRITE))
            return SetError(ERROR_ACCESS_DENIED);
        // A single write call, so a short write succeeds and reports fewer bytes than requested;
        // the caller must compare the count.
        ssize_t n = write(file->fd, lpBuffer, nNumberOfBytesToWrite);
        if (n < 0)
            return SetError(ErrnoToError(errno));
        *lpNumberOfBytesWritten = static_cast<DWORD>(n);
        return TRUE;
    }
    if (object->kind != Kind::DeviceFile)
        return SetError(ERROR_INVALID_HANDLE);
    auto *file = static_cast<DeviceFileObject *>(object.get());
    std::unique_lock<std::mutex> io(file->io, std::defer_lock);
    if (!(file->flags & FILE_FLAG_OVERLAPPED))
        io.lock();
    uint32_t written = 0;
    uint32_t error = file->device->Write(file->context, lpBuffer, nNumberOfBytesToWrite, &written);
    *lpNumberOfBytesWritten = error == 0 ? written : 0;
    if (error != 0)
        return SetError(error);
    return TRUE;
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    uint32_t code;
    if (Inject("ReadFile", &code))
        return SetError(code);
    std::shared_ptr<Object> object = FindHandle(hFile);
    if (!object)
        return SetError(ERROR_INVALID_HANDLE);
    if (object->kind != Kind::DeviceFile)
        return SetError(ERROR_INVALID_FUNCTION); // files are mapped, never read
    auto *file = static_cast<DeviceFileObject *>(object.get());
    bool overlappedHandle = (file->flags & FILE_FLAG_OVERLAPPED) != 0;
    // The mode is fixed by the flags given at open. An overlapped handle needs a record to report
    // through, while a synchronous one returns its count directly and so needs the count pointer.
    if (overlappedHandle && lpOverlapped == nullptr)
        return SetError(ERROR_INVALID_PARAMETER);
    if (!overlappedHandle && lpNumberOfBytesRead == nullptr)
        return SetError(ERROR_NOACCESS);
    if (lpBuffer == nullptr && nNumberOfBytesToRead != 0)
        return SetError(ERROR_NOACCESS);

    // Gives a synchronous read a record of the same form, so CompleteRead and cancellation treat
    // both modes alike. It lives on this stack, so the function must not return while the read is
    // in the table.
    OVERLAPPED local = {};
    LPOVERLAPPED overlapped = overlappedHandle ? lpOverlapped : &local;
    std::shared_ptr<EventObject> event;
    if (overlappedHandle && lpOverlapped->hEvent != nullptr)
    {
        // Resolved before the read is entered, so a bad event handle fails without leaving a
        // pending record behind.
        event = FindAs<EventObject>(lpOverlapped->hEvent, Kind::Event);
        if (!event)
            return SetError(ERROR_INVALID_HANDLE);
    }

    State &s = S();
    Win32Sim::ReadId id;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // The I/O manager resets the caller's event when the read starts.
        if (event)
            event->signalled = false;
        overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
        overlapped->InternalHigh = 0;
        // Ids count up from 1 and are not reused, so a late completion cannot hit a newer read.
        // The record is entered before the device is called, because the device may call
        // CompleteRead from inside Read.
        id = s.nextRead++;
        s.reads.emplace(id, PendingRead{file, lpBuffer, nNumberOfBytesToRead, overlapped, event});
    }

    // For a synchronous handle this stays locked until the read has finished, including the wait
    // below, so other I/O on the same handle queues behind it.
    std::unique_lock<std::mutex> io(file->io, std::defer_lock);
    if (!overlappedHandle)
        io.lock();
    uint32_t bytes = 0;
    // The state's lock is not held here, which is what allows the device to complete the read from
    // within this call.
    uint32_t error = file->device->Read(file->context, id, lpBuffer, nNumberOfBytesToRead, &bytes);

    std::unique_lock<std::mutex> guard(s.lock);
    if (error == ERROR_IO_PENDING)
    {
        // The result arrives later through the OVERLAPPED, so the caller must keep it and the
        // buffer alive until then. If the device has already completed the read inside Read, this
        // is still returned and the event is already signalled.
        if (overlappedHandle)
            return SetError(ERROR_IO_PENDING);
        // Ends when CompleteRead or a close removes the record. If that has already happened the
        // predicate holds at once, so no wake-up can be missed.
        s.changed.wait(guard, [&] { return s.reads.find(id) == s.reads.end(); });
        if (local.Internal != 0)
            return SetError(StatusToError(local.Internal));
        *lpNumberOfBytesRead = static_cast<DWORD>(local.InternalHigh);
        return TRUE;
    }
    // The device answered directly. Erased by id rather than through an iterator, because the
    // table may have changed while the lock was free.
    s.reads.erase(id);
    overlapped->Internal = ErrorToStatus(error);
    // Limited to the requested size, so a device reporting 100 bytes for a 64-byte read yields 64.
    overlapped->InternalHigh = error == 0 ? std::min(bytes, nNumberOfBytesToRead) : 0;
    // An immediate failure leaves the event unsignalled: the return value tells the caller, and
    // there is nothing to wait for.
    if (error != 0)
        return SetError(error);
    if (event)
        SignalLocked(event.get());
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = static_cast<DWORD>(overlapped->InternalHigh);
    return TRUE;
}

extern "C" BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    uint32_t code;
    if (Inject("GetOverlappedResult", &code))
        return SetError(code);
    // The handle is only checked for being an open device file; the outcome comes entirely from
    // the OVERLAPPED record.
    if (!FindAs<DeviceFileObject>(hFile, Kind::DeviceFile))
        return SetError(ERROR_INVALID_HANDLE);
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return SetError(ERROR_NOACCESS);
    State &s = S();
    std::unique_lock<std::mutex> guard(s.lock);
    // Waits on the status itself rather than on the event, so it works for reads without one and
    // does not consume an auto-reset event. Closing the file ends the wait too, by setting the
    // aborted status.
    if (lpOverlapped->Internal == static_cast<ULONG_PTR>(STATUS_PENDING))
    {
        if (!bWait)
            return SetError(ERROR_IO_INCOMPLETE);
        s.changed.wait(guard,
                       [&] { return lpOverlapped->Internal != static_cast<ULONG_PTR>(STATUS_PENDING); });
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    // The count is written even for a failed read, where it is 0. A cancelled read, for example,
    // gives ERROR_OPERATION_ABORTED with no bytes.
    if (lpOverlapped->Internal != 0)
        return SetError(StatusToError(lpOverlapped->Internal));
    return TRUE;
}

extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCSTR lpName)
{
    (void)lpEventAttributes;
    uint32_t code;
    if (Inject("CreateEventA", &code))
    {
        SetError(code);
        return nullptr;
    }
    if (lpName != nullptr)
    {
        SetError(ERROR_INVALID_PARAMETER); // named events are not simulated
        return nullptr;
    }
    auto event = std::make_shared<EventObject>();
    // Win32 treats each non-zero BOOL as true, so both arguments are compared with FALSE instead
    // of TRUE.
    event->manualReset = bManualReset != FALSE;
    event->signalled = bInitialState != FALSE;
    return AddHandle(std::move(event));
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    uint32_t code;
    if (Inject("WaitForSingleObject", &code))
    {
        SetError(code);
        return WAIT_FAILED;
    }
    // Only events can be waited on here; other kinds fail as invalid handles. The reference keeps
    // the event alive if its handle is closed during the wait.
    auto event = FindAs<EventObject>(hHandle, Kind::Event);
    if (!event)
    {
        SetError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    State &s = S();
    std::unique_lock<std::mutex> guard(s.lock);
    auto signalled = [&] { return event->signalled; };
    // INFINITE is split off because it is a marker, not a duration. A timeout of 0 tests the flag
    // and returns at once, and a wake-up meant for something else does not cut the wait short.
    if (dwMilliseconds == INFINITE)
        s.changed.wait(guard, signalled);
    else if (!s.changed.wait_for(guard, std::chrono::milliseconds(dwMilliseconds), signalled))
        return WAIT_TIMEOUT;
    // Consumed under the same lock the wait returned with, so one signal of an auto-reset event
    // releases exactly one waiter.
    if (!event->manualReset)
        event->signalled = false;
    return WAIT_OBJECT_0;
}

extern "C" HANDLE WINAPI GetCurrentProcess(void)
{
    // A constant that is not in the handle table, so it needs no close, and CloseHandle would
    // reject it. The call is neither logged nor open to injected faults.
    return reinterpret_cast<HANDLE>(kCurrentProcess);
}

extern "C" BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
                                              PDWORD_PTR lpSystemAffinityMask)
{
    uint32_t code;
    if (Inject("GetProcessAffinityMask", &code))
        return SetError(code);
    if (reinterpret_cast<uintptr_t>(hProcess) != kCurrentProcess)
        return SetError(ERROR_INVALID_HANDLE);
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    *lpProcessAffinityMask = s.processMask;
    *lpSystemAffinityMask = s.systemMask;
    return TRUE;
}

extern "C" BOOL WINAPI SetProcessAffinityMask(HANDLE hProcess, DWORD_PTR dwProcessAffinityMask)
{
    uint32_t code;
    if (Inject("SetProcessAffinityMask", &code))
        return SetError(code);
    if (reinterpret_cast<uintptr_t>(hProcess) != kCurrentProcess)
        return SetError(ERROR_INVALID_HANDLE);
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    // The new mask must be a non-empty subset of the system mask: with 0xF, 0x5 passes and 0x1F
    // fails on bit 4.
    if (dwProcessAffinityMask == 0 || (dwProcessAffinityMask & ~s.systemMask) != 0)
        return SetError(ERROR_INVALID_PARAMETER);
    s.processMask = dwProcessAffinityMask;
    return TRUE;
}

// ---- ntdll ------------------------------------------------------------------------------------

namespace
{
// Length counts bytes, not characters, and the text need not end in a zero: a Length of 6 gives
// three characters. A null string or buffer gives an empty one.
std::u16string FromCounted(const UNICODE_STRING *text)
{
    if (text == nullptr || text->Buffer == nullptr)
        return std::u16string();
    return std::u16string(text->Buffer, text->Length / 2);
}
} // namespace

extern "C" NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes)
{
    if (ObjectAttributes != nullptr)
    {
        // The attributes are noted as passed, before any check, so tests can inspect opens that
        // later fail. The access mask is recorded but does not limit what the key handle can do.
        const UNICODE_STRING *name = ObjectAttributes->ObjectName;
        Win32Sim::KeyOpenCall call = {DesiredAccess,
                                      ObjectAttributes->Attributes,
                                      static_cast<uint16_t>(name != nullptr ? name->Length : 0u),
                                      static_cast<uint16_t>(name != nullptr ? name->MaximumLength : 0u),
                                      ObjectAttributes->SecurityDescriptor != nullptr,
                                      ObjectAttributes->SecurityQualityOfService != nullptr};
        State &s = S();
        std::lock_guard<std::mutex> guard(s.lock);
        s.keyOpens.push_back(call);
    }
    uint32_t code;
    // The injected code is returned unchanged as the status, so rules for the Zw calls should
    // carry NTSTATUS values, not Win32 errors.
    if (Inject("ZwOpenKey", &code))
        return static_cast<NTSTATUS>(code);
    if (KeyHandle == nullptr || ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr ||
        ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    std::u16string path = FromCounted(ObjectAttributes->ObjectName);
    if (ObjectAttributes->RootDirectory != nullptr)
    {
        // The root must be a handle from an earlier open. Its stored path is absolute, so the
        // joined path is too.
        auto root = FindAs<KeyObject>(ObjectAttributes->RootDirectory, Kind::Key);
        if (!root)
            return STATUS_INVALID_HANDLE;
        path = root->path + u"\\" + path;
    }
    else if (path.empty() || path[0] != u'\\')
    {
        return STATUS_OBJECT_PATH_SYNTAX_BAD; // a relative name needs a root, as on Windows and Wine
    }
    path = Lower(path);
    State &s = S();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.registry.find(path) == s.registry.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The handle holds the path and no reference to the registry entry, which leaves the registry
    // free to change while keys are open.
    auto key = std::make_shared<KeyObject>();
    key->path = path;
    *KeyHandle = AddHandle(std::move(key));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                          KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                          PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    uint32_t code;
    if (Inject("ZwQueryValueKey", &code))
        return static_cast<NTSTATUS>(code);
    auto key = FindAs<KeyObject>(KeyHandle, Kind::Key);
    if (!key)
        return STATUS_INVALID_HANDLE;
    if (KeyValueInformationClass != KeyValueFullInformation || ResultLength == nullptr)
        return STATUS_INVALID_PARAMETER; // only the full record is simulated
    // A null ValueName becomes the empty name, which finds a value stored under an empty name.
    std::u16string name = Lower(FromCounted(ValueName));
    State &s = S();
    RegistryValue value;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto k = s.registry.find(key->path);
        if (k == s.registry.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        auto v = k->second.find(name);
        if (v == k->second.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        value = v->second;
    }
    const ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    ULONG nameBytes = static_cast<ULONG>(value.name.size() * 2);
    // The data follows the name, aligned as ULONG data must be.
    ULONG dataOffset = (fixed + nameBytes + 3u) & ~3u;
    // Counts bytes of the stored data as they are; no terminator is added for string types.
    ULONG dataLength = static_cast<ULONG>(value.data.size());
    ULONG needed = dataOffset + dataLength;
    *ResultLength = needed;
    // Nothing is written to the record in this case. With room for the fixed part but not for the
    // rest, the header is filled and the result is STATUS_BUFFER_OVERFLOW instead.
    if (Length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    auto *record = static_cast<uint8_t *>(KeyValueInformation);
    KEY_VALUE_FULL_INFORMATION head = {};
    head.TitleIndex = 0;
    head.Type = value.type;
    head.DataOffset = dataOffset;
    head.DataLength = dataLength;
    head.NameLength = nameBytes;
    // Built in a local and copied as bytes, so the caller's buffer needs no particular alignment.
    std::memcpy(record, &head, fixed);
    if (Length < needed)
    {
        // Windows fills the fixed part and as much of the name as fits.
        std::memcpy(record + fixed, value.name.data(), std::min<ULONG>(nameBytes, Length - fixed));
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(record + fixed, value.name.data(), nameBytes);
    // Clears the 0 to 3 padding bytes between name and data, so no stale buffer contents remain
    // there.
    std::memset(record + fixed + nameBytes, 0, dataOffset - fixed - nameBytes);
    if (dataLength != 0)
        std::memcpy(record + dataOffset, value.data.data(), dataLength);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    uint32_t code;
    if (Inject("ZwClose", &code))
        return static_cast<NTSTATUS>(code);
    if (!FindHandle(Handle))
        return STATUS_INVALID_HANDLE;
    // Close without counting a second call.
    State &s = S();
    // Outlives the locked block, so a destructor that takes the lock can run. The second lookup
    // below is needed because another thread may have closed the handle since FindHandle.
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.handles.find(reinterpret_cast<uintptr_t>(Handle));
        if (it == s.handles.end())
            return STATUS_INVALID_HANDLE;
        object = std::move(it->second);
        s.handles.erase(it);
    }
    return STATUS_SUCCESS;
}

// ---- Control ----------------------------------------------------------------------------------

namespace Win32Sim
{

// All four figures are read under one lock and so belong to the same moment. Comparing two results
// shows what was leaked in between.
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

// Starts again from the bytes still allocated, not from zero, since the peak can never be below
// the current use.
void ResetHeapPeak()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.heapPeak = s.heapBytes;
}

// Returns the layer to an empty start for handles, views, heap, faults and logs. The registry, the
// registered devices, the affinity masks and the handle counter are kept.
void ReleaseAll()
{
    State &s = S();
    std::vector<std::shared_ptr<Object>> objects;
    std::vector<std::pair<DeviceFileObject *, ReadId>> cancelled;
    std::map<const void *, size_t> views;
    std::unordered_map<void *, size_t> heap;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto &entry : s.handles)
        {
            // Works like a close for each device file, but adds nothing to closedKinds.
            if (entry.second->kind == Kind::DeviceFile)
            {
                auto *file = static_cast<DeviceFileObject *>(entry.second.get());
                for (ReadId id : CancelReadsLocked(file))
                    cancelled.emplace_back(file, id);
            }
            // Moved out so that clearing the table does not run destructors under the lock, where
            // a file's destructor would deadlock.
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
    // The raw file pointers are valid because the objects vector still holds references. This must
    // come before the vector is cleared, or a device would hear of a cancelled read after its
    // Close.
    for (auto &c : cancelled)
        c.first->device->Cancelled(c.first->context, c.second);
    objects.clear();
    for (auto &v : views)
        munmap(const_cast<void *>(v.first), v.second);
    for (auto &b : heap)
        std::free(b.first);
}

// Adds to the rules already set instead of replacing them. An nth of 0 is treated as 1, the next
// matching call, and with always set the calls after the nth fail as well.
void FailCall(const char *function, uint32_t code, unsigned nth, bool always)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.rules.push_back(Rule{function, code, nth == 0 ? 1 : nth, always});
}

// The empty function name matches each call that passes through Inject, so counting runs across
// different functions. The rule fires once; raising nth step by step lets a test fail each call of
// a sequence in turn.
void FailNthCall(unsigned nth, uint32_t code)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.rules.push_back(Rule{std::string(), code, nth == 0 ? 1 : nth, false});
}

// Also resets the fired count, so read FaultsFired before calling this.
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

// Returns a copy in closing order, so the caller can go through it while other threads close
// handles.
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

// Empties the three records together, so later results all begin at the same point. Fault rules
// and their countdowns are untouched.
void ClearCallLog()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.callLog.clear();
    s.closedKinds.clear();
    s.keyOpens.clear();
}

// Stores both values as given, without the subset check that SetProcessAffinityMask makes, so a
// test can set up whatever machine it needs.
void SetAffinityMasks(uintptr_t process, uintptr_t system)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.processMask = process;
    s.systemMask = system;
}

uintptr_t ProcessAffinityMask()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.processMask;
}

// The pointer is borrowed, and a second registration under the same name replaces the first. Files
// already open keep the old pointer, so removing a name does not end them, and the device must
// live until they are closed.
void RegisterDevice(const char *name, Device *device)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    if (device == nullptr)
        s.devices.erase(Lower(name));
    else
        s.devices[Lower(name)] = device;
}

// Called by a device to finish a read it left pending, from whatever thread, but without the
// layer's lock held. False means the id is no longer pending because it was completed or
// cancelled, and then no memory is touched.
bool CompleteRead(ReadId id, uint32_t error, const void *data, uint32_t size)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.reads.find(id);
    if (it == s.reads.end())
        return false;
    PendingRead &read = it->second;
    DWORD bytes = 0;
    if (error == 0)
    {
        // Copies no more than the reader asked for: 100 bytes offered to a 64-byte read deliver 64
        // and the rest is dropped. The copy is made under the lock, so a close cannot cancel the
        // read halfway through it.
        bytes = std::min<DWORD>(size, read.size);
        if (bytes != 0)
            std::memcpy(read.buffer, data, bytes);
    }
    // Both fields are set before the lock is released, so a waiter that sees the final status also
    // sees the matching count.
    read.overlapped->InternalHigh = bytes;
    read.overlapped->Internal = ErrorToStatus(error);
    if (read.event)
        SignalLocked(read.event.get());
    s.reads.erase(it);
    // Wakes readers without an event too: a synchronous one waits for the record erased just above
    // to be gone.
    s.changed.notify_all();
    return true;
}

void RegistryCreateKey(const std::u16string &path)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    std::u16string lower = Lower(path);
    // Indexing the map creates a missing key and leaves an existing one alone, so repeated calls
    // are harmless. An empty path creates nothing.
    for (size_t i = 1; i <= lower.size(); ++i)
        if (i == lower.size() || lower[i] == u'\\')
            s.registry[lower.substr(0, i)];
}

void RegistrySetValue(const std::u16string &keyPath, const std::u16string &name, uint32_t type,
                      const std::vector<uint8_t> &data)
{
    RegistryCreateKey(keyPath);
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    // Replaces the spelling, type and data together, so setting a value as Size and then as SIZE
    // leaves one value, reported as SIZE.
    s.registry[Lower(keyPath)][Lower(name)] = RegistryValue{name, type, data};
}

void RegistryClear()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.registry.clear();
}

} // namespace Win32Sim
