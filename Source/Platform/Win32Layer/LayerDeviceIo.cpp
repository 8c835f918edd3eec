// Device I/O and events of the Linux Win32 layer: opens of `\\.\NAME` reach the registered
// simulated device, requests and writes run synchronously, and reads complete at once or stay
// pending until the device completes them (Win32Sim::CompleteRead), signalling the caller's
// manual-reset event as the I/O manager does.

#include "LayerInternal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Layer
{

namespace
{

// An I/O error kept in OVERLAPPED.Internal, in the NTSTATUS form that wraps a Win32 code.
ULONG_PTR ErrorToStatus(DWORD error)
{
    return error == 0 ? 0 : (0xC0070000u | (error & 0xFFFFu));
}

DWORD StatusToError(ULONG_PTR status)
{
    return static_cast<DWORD>(status & 0xFFFFu);
}

void SignalLocked(EventObject *event)
{
    event->signalled = true;
    S().changed.notify_all();
}

} // namespace

HANDLE OpenDeviceFile(const char *name, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    State &s = S();
    Win32Sim::Device *device = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.devices.find(Lower(name));
        if (it != s.devices.end())
            device = it->second;
    }
    if (device == nullptr || disposition != OPEN_EXISTING)
    {
        SetError(device == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    void *context = nullptr;
    uint32_t error = device->Open(&context, access, share, flags);
    if (error != 0)
    {
        SetError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<DeviceFileObject>();
    file->device = device;
    file->context = context;
    file->flags = flags;
    return AddHandle(std::move(file));
}

// The handle is gone: every read still pending on it ends as aborted in the same step, under the
// lock, so that a reader waiting on its event or its overlapped record sees the close at once.
void DeviceFileObject::OnCloseLocked()
{
    State &s = S();
    for (auto it = s.reads.begin(); it != s.reads.end();)
    {
        if (it->second.file != this)
        {
            ++it;
            continue;
        }
        PendingRead &read = it->second;
        read.overlapped->Internal = ErrorToStatus(ERROR_OPERATION_ABORTED);
        read.overlapped->InternalHigh = 0;
        if (read.event)
            SignalLocked(read.event.get());
        cancelled.push_back(it->first);
        it = s.reads.erase(it);
    }
    s.changed.notify_all();
}

// The device hears of each cancelled read outside the lock, since it may call back into the
// layer, and before the closer drops the last reference, so that it hears of them before Close.
void DeviceFileObject::OnCloseUnlocked()
{
    std::vector<Win32Sim::ReadId> ids;
    ids.swap(cancelled);
    for (Win32Sim::ReadId id : ids)
        device->Cancelled(context, id);
}

} // namespace Layer

using namespace Layer;

// Like Windows, the layer serialises all I/O on a handle opened without FILE_FLAG_OVERLAPPED: the
// returned lock is held for the call on such a handle and is empty on an overlapped one.
static std::unique_lock<std::mutex> SerialiseSynchronous(DeviceFileObject *file)
{
    std::unique_lock<std::mutex> io(file->io, std::defer_lock);
    if (!(file->flags & FILE_FLAG_OVERLAPPED))
        io.lock();
    return io;
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                       LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    uint32_t code;
    if (Inject(__func__, &code))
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
    std::unique_lock<std::mutex> io = SerialiseSynchronous(file);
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
    if (Inject(__func__, &code))
        return SetError(code);
    std::shared_ptr<Object> object = FindHandle(hFile);
    if (!object)
        return SetError(ERROR_INVALID_HANDLE);
    if (lpOverlapped != nullptr)
        return SetError(ERROR_INVALID_PARAMETER); // overlapped writes are not simulated
    if (lpNumberOfBytesWritten == nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0))
        return SetError(ERROR_NOACCESS);
    if (object->kind == Kind::File)
    {
        auto *file = static_cast<FileObject *>(object.get());
        if (!(file->access & GENERIC_WRITE))
            return SetError(ERROR_ACCESS_DENIED);
        ssize_t n = write(file->fd, lpBuffer, nNumberOfBytesToWrite);
        if (n < 0)
            return SetError(ErrnoToError(errno));
        *lpNumberOfBytesWritten = static_cast<DWORD>(n);
        return TRUE;
    }
    if (object->kind != Kind::DeviceFile)
        return SetError(ERROR_INVALID_HANDLE);
    auto *file = static_cast<DeviceFileObject *>(object.get());
    std::unique_lock<std::mutex> io = SerialiseSynchronous(file);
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
    if (Inject(__func__, &code))
        return SetError(code);
    std::shared_ptr<Object> object = FindHandle(hFile);
    if (!object)
        return SetError(ERROR_INVALID_HANDLE);
    if (object->kind != Kind::DeviceFile)
        return SetError(ERROR_INVALID_FUNCTION); // files are mapped, never read
    auto *file = static_cast<DeviceFileObject *>(object.get());
    bool overlappedHandle = (file->flags & FILE_FLAG_OVERLAPPED) != 0;
    if (overlappedHandle && lpOverlapped == nullptr)
        return SetError(ERROR_INVALID_PARAMETER);
    if (!overlappedHandle && lpNumberOfBytesRead == nullptr)
        return SetError(ERROR_NOACCESS);
    if (lpBuffer == nullptr && nNumberOfBytesToRead != 0)
        return SetError(ERROR_NOACCESS);

    OVERLAPPED local = {};
    LPOVERLAPPED overlapped = overlappedHandle ? lpOverlapped : &local;
    std::shared_ptr<EventObject> event;
    if (overlappedHandle && lpOverlapped->hEvent != nullptr)
    {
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
        id = s.nextRead++;
        s.reads.emplace(id, PendingRead{file, lpBuffer, nNumberOfBytesToRead, overlapped, event});
    }

    std::unique_lock<std::mutex> io = SerialiseSynchronous(file);
    uint32_t bytes = 0;
    uint32_t error = file->device->Read(file->context, id, lpBuffer, nNumberOfBytesToRead, &bytes);

    std::unique_lock<std::mutex> guard(s.lock);
    if (error == ERROR_IO_PENDING)
    {
        if (overlappedHandle)
            return SetError(ERROR_IO_PENDING);
        s.changed.wait(guard, [&] { return s.reads.find(id) == s.reads.end(); });
        if (local.Internal != 0)
            return SetError(StatusToError(local.Internal));
        *lpNumberOfBytesRead = static_cast<DWORD>(local.InternalHigh);
        return TRUE;
    }
    s.reads.erase(id);
    overlapped->Internal = ErrorToStatus(error);
    overlapped->InternalHigh = error == 0 ? std::min(bytes, nNumberOfBytesToRead) : 0;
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
    if (Inject(__func__, &code))
        return SetError(code);
    if (!FindAs<DeviceFileObject>(hFile, Kind::DeviceFile))
        return SetError(ERROR_INVALID_HANDLE);
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return SetError(ERROR_NOACCESS);
    State &s = S();
    std::unique_lock<std::mutex> guard(s.lock);
    if (lpOverlapped->Internal == static_cast<ULONG_PTR>(STATUS_PENDING))
    {
        if (!bWait)
            return SetError(ERROR_IO_INCOMPLETE);
        s.changed.wait(guard,
                       [&] { return lpOverlapped->Internal != static_cast<ULONG_PTR>(STATUS_PENDING); });
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (lpOverlapped->Internal != 0)
        return SetError(StatusToError(lpOverlapped->Internal));
    return TRUE;
}

extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCSTR lpName)
{
    (void)lpEventAttributes;
    uint32_t code;
    if (Inject(__func__, &code))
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
    event->manualReset = bManualReset != FALSE;
    event->signalled = bInitialState != FALSE;
    return AddHandle(std::move(event));
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    uint32_t code;
    if (Inject(__func__, &code))
    {
        SetError(code);
        return WAIT_FAILED;
    }
    auto event = FindAs<EventObject>(hHandle, Kind::Event);
    if (!event)
    {
        SetError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    State &s = S();
    std::unique_lock<std::mutex> guard(s.lock);
    auto signalled = [&] { return event->signalled; };
    if (dwMilliseconds == INFINITE)
        s.changed.wait(guard, signalled);
    else if (!s.changed.wait_for(guard, std::chrono::milliseconds(dwMilliseconds), signalled))
        return WAIT_TIMEOUT;
    if (!event->manualReset)
        event->signalled = false;
    return WAIT_OBJECT_0;
}

// ---- Control: devices -------------------------------------------------------------------------

namespace Win32Sim
{

void RegisterDevice(const char *name, Device *device)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    if (device == nullptr)
        s.devices.erase(Lower(name));
    else
        s.devices[Lower(name)] = device;
}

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
        bytes = std::min<DWORD>(size, read.size);
        if (bytes != 0)
            std::memcpy(read.buffer, data, bytes);
    }
    read.overlapped->InternalHigh = bytes;
    read.overlapped->Internal = ErrorToStatus(error);
    if (read.event)
        SignalLocked(read.event.get());
    s.reads.erase(it);
    s.changed.notify_all();
    return true;
}

} // namespace Win32Sim
