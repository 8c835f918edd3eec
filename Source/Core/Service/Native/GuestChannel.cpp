// The guest message channel: IoAttach opens a second, overlapped handle to the device for one VM,
// and IoProcessMessages polls it without ever waiting, turning each guest kernel log message into
// a "Guest: %s" line.

#include "GuestChannel.h"

#include "HypervisorDevice.h"
#include "Log.h"
#include "QvServiceNative.h"

#include <string.h>

#include <type_traits>

static_assert(std::is_same<decltype(&IoAttach), QV_IO_ATTACH_FUNC *>::value,
              "IoAttach and its typedef disagree");
static_assert(std::is_same<decltype(&IoProcessMessages), QV_IO_PROCESS_MESSAGES_FUNC *>::value,
              "IoProcessMessages and its typedef disagree");

extern "C" IoContext *WINAPI IoAttach(DWORD VmId)
{
    IoContext *Context =
        static_cast<IoContext *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(IoContext)));
    if (Context == nullptr)
    {
        LogPrintf("Cannot allocate memory for I/O context");
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    DWORD Error;
    IoAttachRequest Request;
    DWORD Returned = 0;

    Context->Overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (Context->Overlapped.hEvent == nullptr)
    {
        Error = LogFailure("Cannot create overlapped event", GetLastError());
        goto FreeContext;
    }
    Context->IoHandle = VmOpenHypervisor(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    if (Context->IoHandle == INVALID_HANDLE_VALUE)
    {
        Error = LogFailure("Cannot open hypervisor device", GetLastError());
        goto CloseEvent;
    }

    memset(&Request, 0, sizeof(Request));
    Request.VmId = VmId;
    Request.TagCount = 1;
    Request.Tags[0] = TAG_LOGS;
    // No overlapped record: the driver completes the attach before the call returns, even on
    // this overlapped handle.
    if (!DeviceIoControl(Context->IoHandle, IOCTL_IO_ATTACH, &Request, sizeof(Request), &Request,
                         sizeof(Request), &Returned, nullptr))
    {
        Error = LogFailure("Cannot attach to hypervisor", GetLastError());
        goto CloseDevice;
    }
    return Context;

CloseDevice:
    CloseHandle(Context->IoHandle);
CloseEvent:
    CloseHandle(Context->Overlapped.hEvent);
FreeContext:
    HeapFree(GetProcessHeap(), 0, Context);
    SetLastError(Error);
    return nullptr;
}

// The byte Offset bytes behind Start, for an Offset already known to lie inside the buffer.
// Positions in a buffer travel as integers and become an address only here, in integer
// arithmetic: in a 32-bit process a buffer of more than 2 GiB is larger than pointer arithmetic
// may span, and the dispatcher takes any 32-bit count.
static inline uint8_t *IoAt(uint8_t *Start, uint32_t Offset)
{
    return reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(Start) + Offset);
}

// How far At lies behind Start, both inside one buffer.
static inline uint32_t IoOffset(const uint8_t *Start, const uint8_t *At)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(At) - reinterpret_cast<uintptr_t>(Start));
}

// Overwrites every LF and CR among the Length bytes with a NUL. A line has one line end or two,
// so the C runtime's memchr finds them faster than a test of every byte would.
static void IoClearLineEnds(uint8_t *Payload, uint32_t Length)
{
    static const int LineEnds[2] = {'\n', '\r'};
    for (unsigned e = 0; e < 2; e++)
    {
        uint32_t Position = 0;
        while (Position < Length)
        {
            uint8_t *Next =
                static_cast<uint8_t *>(memchr(IoAt(Payload, Position), LineEnds[e], Length - Position));
            if (Next == nullptr)
                break;
            *Next = 0;
            Position = IoOffset(Payload, Next) + 1;
        }
    }
}

DWORD IoDispatchMessages(uint8_t *Buffer, DWORD Count)
{
    // Positions are counted from the buffer's start; a pointer is formed only to a payload that
    // the walk found whole inside the buffer.
    DWORD Position = 0;
    while (Position != Count)
    {
        GuestMessageFields Fields;
        switch (GuestMessageConsume(Buffer, Count, Position, &Fields))
        {
        case GUEST_MESSAGE_SHORT_HEADER:
            LogPrintf("Incomplete message header, %d bytes", static_cast<int>(Count - Position));
            return ERROR_INSUFFICIENT_BUFFER;
        case GUEST_MESSAGE_SHORT_PAYLOAD:
            LogPrintf("Incomplete message, %d bytes, expecting %d", static_cast<int>(Count - Position),
                      static_cast<int>(static_cast<uint32_t>(sizeof(GuestMessageHeader) + Fields.Length)));
            return ERROR_INSUFFICIENT_BUFFER;
        default:
            break;
        }
        DWORD PayloadPosition = Position + static_cast<DWORD>(sizeof(GuestMessageHeader));
        if (Fields.Target == TAG_LOGS)
        {
            uint8_t *Payload = IoAt(Buffer, PayloadPosition);
            // The NUL must be the guest's own, so it is looked for before the line ends become NULs.
            if (memchr(Payload, 0, Fields.Length) == nullptr)
            {
                LogPrintf("PRINTK string not null termianted");
                return ERROR_INVALID_DATA;
            }
            IoClearLineEnds(Payload, Fields.Length);
            LogPrintf("Guest: %s", reinterpret_cast<const char *>(Payload));
        }
        else
        {
            LogPrintf("Message to unexpected target %d", static_cast<int>(Fields.Target));
        }
        Position = PayloadPosition + Fields.Length;
    }
    return 0;
}

extern "C" DWORD WINAPI IoProcessMessages(IoContext *Context)
{
    if (Context->ReadPending)
    {
        DWORD Wait = WaitForSingleObject(Context->Overlapped.hEvent, 0);
        if (Wait == WAIT_FAILED)
            return GetLastError();
        if (Wait == WAIT_TIMEOUT)
            return 0; // the read is still outstanding
        DWORD Bytes = 0;
        // A completed read is consumed whatever becomes of it: one that failed, or that holds a
        // bad message, is reported once and the channel reads on; kept, it would be fetched and
        // logged again on every poll and no later guest line would ever arrive.
        BOOL Fetched = GetOverlappedResult(Context->IoHandle, &Context->Overlapped, &Bytes, TRUE);
        DWORD Error = Fetched ? 0 : GetLastError();
        Context->ReadPending = FALSE;
        if (!Fetched)
            return Error;
        Error = IoDispatchMessages(Context->Buffer, Bytes);
        if (Error != 0)
            return Error;
    }

    DWORD Bytes = 0;
    if (ReadFile(Context->IoHandle, Context->Buffer, sizeof(Context->Buffer), &Bytes, &Context->Overlapped))
        return IoDispatchMessages(Context->Buffer, Bytes);
    DWORD Error = GetLastError();
    if (Error == ERROR_IO_PENDING)
    {
        Context->ReadPending = TRUE;
        return 0;
    }
    return Error;
}
