// The TCP stream of WskStream.h over Winsock Kernel.
//
// What the platforms do, and what this file does about it:
// - Every WSK call takes an IRP of ours, completed through our routine, which only sets an event
//   and keeps the IRP (STATUS_MORE_PROCESSING_REQUIRED); the caller waits for the event and frees
//   the IRP. The routine takes no lock: under Wine it often runs inside the WSK call itself, on the
//   caller's thread, while Wine's netio holds its lock of the socket.
// - Wine's implemented calls return STATUS_PENDING even when they are done; the result is in
//   IoStatus. Its unimplemented ones (WskSocketConnect, WskControlSocket, WskDisconnect, the
//   address queries, ...) return STATUS_NOT_IMPLEMENTED at once and never complete the IRP. So a
//   return other than STATUS_PENDING is final: the IRP is freed there, whether or not the routine
//   ran (on Windows it has run by then). This file calls none of the unimplemented ones.
// - A socket must be bound (to 0.0.0.0:0) before it connects, as on Windows. A connect past its
//   time limit is cancelled; Wine leaves a cancelled connect pending, so after a short grace the
//   socket is closed under it, which ends it.
// - Wine refuses chained MDLs and ignores WSK_FLAG_WAITALL: one MDL per call, over one chunk of at
//   most kChunk bytes, and ReceiveExact loops. It keeps at most 10 I/Os pending per socket; a
//   stream has at most one send and one receive pending.
// - The MDLs describe the caller's nonpaged buffer in place (MmBuildMdlForNonPagedPool): no copy,
//   and no MmProbeAndLockPages, whose failure is an exception that a driver of this compiler cannot
//   catch.
// - WskCloseSocket cancels and completes the IRPs still pending on the socket (under Wine a receive
//   ends with STATUS_CANCELLED), but no other call of the socket may be running inside WSK when it
//   is made: each call counts itself in (Enter/Leave) for the time it is inside a WSK function, and
//   Close waits for that count to fall to 0. The waits for the IRPs are not counted.

#include "KernelThread.h"
#include "KernelWdm.h"
#include "WskStream.h"

extern "C" {
// netio's registration functions (libnetio.a). The records are declared below, so the imports
// take them untyped.
NTSTATUS NTAPI WskRegister(PVOID ClientNpi, PVOID Registration);
VOID NTAPI WskDeregister(PVOID Registration);
NTSTATUS NTAPI WskCaptureProviderNPI(PVOID Registration, ULONG WaitTimeout, PVOID ProviderNpi);
VOID NTAPI WskReleaseProviderNPI(PVOID Registration);
}

namespace QvKernel
{
namespace
{

// ---- The WSK interface, from its public documentation (wsk.h is not part of mingw-w64) --------

constexpr USHORT kWskVersion = 0x100; // 1.0, the version Wine offers
constexpr ULONG kFlagConnectionSocket = 0x2;
constexpr USHORT kAfInet = 2;
constexpr USHORT kSockStream = 1;
constexpr ULONG kProtocolTcp = 6;

struct WskSocketObject
{
    const void *Dispatch;
};

// An IPv4 address; port and address in network order.
struct SockAddrIn
{
    USHORT Family;
    USHORT Port;
    ULONG Address;
    UCHAR Zero[8];
};
static_assert(sizeof(SockAddrIn) == 16, "the size of an IPv4 socket address");

struct WskBuf
{
    PMDL Mdl;
    ULONG Offset;
    SIZE_T Length;
};
static_assert(sizeof(WskBuf) == 3 * sizeof(void *), "an MDL, an offset and a length");

struct WskClientDispatch
{
    USHORT Version;
    USHORT Reserved;
    PVOID ClientEvent; // no client events
};

struct WskClientNpi
{
    PVOID ClientContext;
    const WskClientDispatch *Dispatch;
};

struct WskRegistration
{
    ULONGLONG ReservedState;
    PVOID ReservedContext;
    KSPIN_LOCK ReservedLock;
};

typedef NTSTATUS(NTAPI *WskSocketFunction)(PVOID Client, USHORT Family, USHORT Type, ULONG Protocol,
                                           ULONG Flags, PVOID SocketContext, const void *Dispatch,
                                           PEPROCESS OwningProcess, PETHREAD OwningThread,
                                           PSECURITY_DESCRIPTOR Security, PIRP Irp);
typedef NTSTATUS(NTAPI *WskAddressFunction)(WskSocketObject *Socket, SockAddrIn *Address, ULONG Flags,
                                            PIRP Irp);
typedef NTSTATUS(NTAPI *WskBufFunction)(WskSocketObject *Socket, WskBuf *Buffer, ULONG Flags, PIRP Irp);
typedef NTSTATUS(NTAPI *WskCloseFunction)(WskSocketObject *Socket, PIRP Irp);

struct WskProviderDispatch
{
    USHORT Version;
    USHORT Reserved;
    WskSocketFunction Socket;
    PVOID SocketConnect;
    PVOID ControlClient;
};

struct WskProviderNpi
{
    PVOID Client;
    const WskProviderDispatch *Dispatch;
};

// The table of a connection-oriented socket, in the documented order.
struct WskConnectionDispatch
{
    PVOID ControlSocket;
    WskCloseFunction CloseSocket;
    WskAddressFunction Bind;
    WskAddressFunction Connect;
    PVOID GetLocalAddress;
    PVOID GetRemoteAddress;
    WskBufFunction Send;
    WskBufFunction Receive;
    PVOID Disconnect;
    PVOID Release;
    PVOID ConnectEx;
    PVOID SendEx;
    PVOID ReceiveEx;
};

// ---- The module's state -------------------------------------------------------------------------

// One WskSend or WskReceive moves at most this much: one MDL over one piece of the buffer.
constexpr ULONG kChunk = 1u << 20;
// How long a connect that was cancelled at its time limit may take to end before its socket is
// closed under it (which ends it for certain).
constexpr ULONG kCancelGraceMs = 250;
constexpr ULONG kPoolTag = 0x6B735751; // "QWsk" in a pool dump

// The dispatch table must stay valid while registered; both live in the driver's data.
const WskClientDispatch kClientDispatch = {kWskVersion, 0, nullptr};

struct WskClient
{
    WskClientNpi Npi;
    WskRegistration Registration;
    WskProviderNpi Provider;
    bool Registered;
    bool Captured;
};
WskClient Client;

LONG Outstanding;

} // namespace

struct WskStream
{
    WskSocketObject *Socket;
    const WskConnectionDispatch *Dispatch;
    KSPIN_LOCK Lock;
    LONG Inside;    // calls inside a WSK function of the socket now (Lock)
    bool Closed;    // (Lock)
    bool TimedOut;  // (Lock) a send ran out of its time and closed the stream
    KEVENT Left;    // set once Closed and the last call inside has left
    SockAddrIn Far; // the address of the connect, kept until it has ended
};

namespace
{

// ---- Allocations, counted -----------------------------------------------------------------------

PIRP NewIrp()
{
    PIRP Irp = IoAllocateIrp(1, FALSE);
    if (Irp != nullptr)
        InterlockedIncrement(&Outstanding);
    return Irp;
}

void FreeIrp(PIRP Irp)
{
    IoFreeIrp(Irp);
    InterlockedDecrement(&Outstanding);
}

PMDL NewMdl(void *Data, ULONG Length)
{
    PMDL Mdl = IoAllocateMdl(Data, Length, FALSE, FALSE, nullptr);
    if (Mdl == nullptr)
        return nullptr;
    MmBuildMdlForNonPagedPool(Mdl);
    InterlockedIncrement(&Outstanding);
    return Mdl;
}

void FreeMdl(PMDL Mdl)
{
    IoFreeMdl(Mdl);
    InterlockedDecrement(&Outstanding);
}

// ---- One WSK call -------------------------------------------------------------------------------

struct Call
{
    KEVENT Done;
    PIRP Irp;
};

NTSTATUS NTAPI CallDone(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    (void)Device;
    (void)Irp;
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

bool CallBegin(Call *C)
{
    C->Irp = NewIrp();
    if (C->Irp == nullptr)
        return false;
    KeInitializeEvent(&C->Done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(C->Irp, CallDone, &C->Done, TRUE, TRUE, TRUE);
    return true;
}

// Waits up to Ms milliseconds for the call's IRP; true when it has completed.
bool CallWait(Call *C, ULONG Ms)
{
    LARGE_INTEGER Timeout = RelativeMs(Ms);
    return KeWaitForSingleObject(&C->Done, Executive, KernelMode, FALSE, &Timeout) == STATUS_SUCCESS;
}

// Ends a call that returned Returned: waits for its IRP when it pends, takes the status and the
// information (0 unless the IRP completed), and frees the IRP. A call that did not pend is final:
// either the IRP completed inside it, or it never will (a stub).
NTSTATUS CallEnd(Call *C, NTSTATUS Returned, ULONG_PTR *Information)
{
    NTSTATUS Status = Returned;
    ULONG_PTR Info = 0;
    if (Returned == STATUS_PENDING)
        KeWaitForSingleObject(&C->Done, Executive, KernelMode, FALSE, nullptr);
    if (KeReadStateEvent(&C->Done) != 0)
    {
        Status = C->Irp->IoStatus.Status;
        Info = C->Irp->IoStatus.Information;
    }
    FreeIrp(C->Irp);
    C->Irp = nullptr;
    if (Information != nullptr)
        *Information = NT_SUCCESS(Status) ? Info : 0;
    return Status;
}

// ---- The socket of a stream ---------------------------------------------------------------------

bool Enter(WskStream *S)
{
    KIRQL Irql;
    KeAcquireSpinLock(&S->Lock, &Irql);
    bool Open = !S->Closed;
    if (Open)
        S->Inside++;
    KeReleaseSpinLock(&S->Lock, Irql);
    return Open;
}

void Leave(WskStream *S)
{
    KIRQL Irql;
    KeAcquireSpinLock(&S->Lock, &Irql);
    if (--S->Inside == 0 && S->Closed)
        KeSetEvent(&S->Left, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&S->Lock, Irql);
}

// Closes the socket once nothing else is inside it; the IRPs still pending on it complete.
void CloseSocket(WskStream *S)
{
    Call C;
    if (!CallBegin(&C))
    {
        // Without an IRP the socket cannot be closed: it stays open until the driver's WSK
        // registration ends, which closes what is left.
        S->Socket = nullptr;
        return;
    }
    CallEnd(&C, S->Dispatch->CloseSocket(S->Socket, C.Irp), nullptr);
    S->Socket = nullptr;
}

// One WskSend or WskReceive of Length bytes (at most kChunk) at Data. A call that has not ended
// within TimeoutMs (0: no bound) closes the stream, which ends it, and fails with STATUS_IO_TIMEOUT:
// the peer did not take the bytes, and a stream cut inside a chunk is no use any more.
NTSTATUS Transfer(WskStream *S, bool Send, void *Data, ULONG Length, ULONG *Done, ULONG TimeoutMs = 0)
{
    *Done = 0;
    PMDL Mdl = NewMdl(Data, Length);
    if (Mdl == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    Call C;
    if (!CallBegin(&C))
    {
        FreeMdl(Mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!Enter(S))
    {
        FreeIrp(C.Irp);
        FreeMdl(Mdl);
        return STATUS_FILE_CLOSED;
    }
    WskBuf Buffer = {Mdl, 0, Length};
    NTSTATUS Returned = Send ? S->Dispatch->Send(S->Socket, &Buffer, 0, C.Irp)
                             : S->Dispatch->Receive(S->Socket, &Buffer, 0, C.Irp);
    Leave(S);
    bool TimedOut = false;
    if (Returned == STATUS_PENDING && TimeoutMs != 0 && !CallWait(&C, TimeoutMs))
    {
        // Closing the socket completes the IRPs still pending on it; CallEnd waits for ours. The
        // reason is there before the close, for the receiver whose receive the close ends.
        TimedOut = true;
        KIRQL Irql;
        KeAcquireSpinLock(&S->Lock, &Irql);
        S->TimedOut = true;
        KeReleaseSpinLock(&S->Lock, Irql);
        WskStreamClose(S);
    }
    ULONG_PTR Information;
    NTSTATUS Status = CallEnd(&C, Returned, &Information);
    FreeMdl(Mdl);
    if (TimedOut)
        return STATUS_IO_TIMEOUT;
    if (NT_SUCCESS(Status))
        *Done = static_cast<ULONG>(Information < Length ? Information : Length);
    return Status;
}

} // namespace

// ---- Start and stop -----------------------------------------------------------------------------

NTSTATUS WskStart(ULONG TimeoutMs)
{
    if (Client.Captured)
        return STATUS_SUCCESS;
    Client.Npi.ClientContext = nullptr;
    Client.Npi.Dispatch = &kClientDispatch;
    NTSTATUS Status = WskRegister(&Client.Npi, &Client.Registration);
    if (!NT_SUCCESS(Status))
        return Status;
    Client.Registered = true;
    Status = WskCaptureProviderNPI(&Client.Registration, TimeoutMs, &Client.Provider);
    if (NT_SUCCESS(Status) &&
        (Client.Provider.Dispatch == nullptr || Client.Provider.Dispatch->Version >> 8 != 1))
    {
        WskReleaseProviderNPI(&Client.Registration);
        Status = STATUS_NOINTERFACE;
    }
    if (!NT_SUCCESS(Status))
    {
        WskDeregister(&Client.Registration);
        Client.Registered = false;
        return Status;
    }
    Client.Captured = true;
    return STATUS_SUCCESS;
}

void WskStop()
{
    if (Client.Captured)
        WskReleaseProviderNPI(&Client.Registration);
    if (Client.Registered)
        WskDeregister(&Client.Registration);
    Client.Captured = false;
    Client.Registered = false;
}

// ---- Streams ------------------------------------------------------------------------------------

NTSTATUS WskStreamConnect(uint32_t Address, uint16_t Port, ULONG TimeoutMs, WskStream **Stream)
{
    *Stream = nullptr;
    if (!Client.Captured)
        return STATUS_DEVICE_NOT_READY;
    auto *S = static_cast<WskStream *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WskStream), kPoolTag));
    if (S == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    InterlockedIncrement(&Outstanding);
    RtlZeroMemory(S, sizeof(*S));
    KeInitializeSpinLock(&S->Lock);
    KeInitializeEvent(&S->Left, NotificationEvent, FALSE);

    Call C;
    NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR Information = 0;
    if (CallBegin(&C))
        Status = CallEnd(&C,
                         Client.Provider.Dispatch->Socket(Client.Provider.Client, kAfInet, kSockStream,
                                                          kProtocolTcp, kFlagConnectionSocket, nullptr,
                                                          nullptr, nullptr, nullptr, nullptr, C.Irp),
                         &Information);
    if (NT_SUCCESS(Status) && Information == 0)
        Status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(Status))
    {
        WskStreamFree(S);
        return Status;
    }
    S->Socket = reinterpret_cast<WskSocketObject *>(Information);
    S->Dispatch = static_cast<const WskConnectionDispatch *>(S->Socket->Dispatch);

    // Any local address and port: the connect needs a bound socket.
    SockAddrIn Near = {kAfInet, 0, 0, {}};
    Status = STATUS_INSUFFICIENT_RESOURCES;
    if (CallBegin(&C))
        Status = CallEnd(&C, S->Dispatch->Bind(S->Socket, &Near, 0, C.Irp), nullptr);
    if (!NT_SUCCESS(Status))
    {
        WskStreamFree(S);
        return Status;
    }

    // Network order. (The Rtl byte swaps of mingw-w64 need a C runtime.)
    S->Far.Family = kAfInet;
    S->Far.Port = __builtin_bswap16(Port);
    S->Far.Address = __builtin_bswap32(Address);
    if (!CallBegin(&C))
    {
        WskStreamFree(S);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS Returned = S->Dispatch->Connect(S->Socket, &S->Far, 0, C.Irp);
    bool TimedOut = false;
    if (Returned == STATUS_PENDING && !CallWait(&C, TimeoutMs))
    {
        // The IRP is ours until it completes, so cancelling it is safe. Wine 8 does not end a
        // pending connect on cancellation; closing the socket does, there and on Windows.
        TimedOut = true;
        IoCancelIrp(C.Irp);
        if (!CallWait(&C, kCancelGraceMs))
        {
            S->Closed = true;
            CloseSocket(S);
        }
    }
    Status = CallEnd(&C, Returned, nullptr);
    if (TimedOut && (Status == STATUS_CANCELLED || S->Closed))
        Status = STATUS_IO_TIMEOUT;
    if (!NT_SUCCESS(Status))
    {
        WskStreamFree(S);
        return Status;
    }
    *Stream = S;
    return STATUS_SUCCESS;
}

NTSTATUS WskStreamSend(WskStream *Stream, const void *Data, size_t Size)
{
    return WskStreamSendWithin(Stream, Data, Size, 0);
}

NTSTATUS WskStreamSendWithin(WskStream *Stream, const void *Data, size_t Size, ULONG TimeoutMs)
{
    // The send MDL only reads the buffer.
    auto *Next = static_cast<UCHAR *>(const_cast<void *>(Data));
    while (Size > 0)
    {
        ULONG Sent;
        NTSTATUS Status =
            Transfer(Stream, true, Next, static_cast<ULONG>(Size < kChunk ? Size : kChunk), &Sent, TimeoutMs);
        if (!NT_SUCCESS(Status))
            return Status;
        // A send that succeeds without taking a byte would repeat forever.
        if (Sent == 0)
            return STATUS_UNEXPECTED_NETWORK_ERROR;
        Next += Sent;
        Size -= Sent;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WskStreamReceive(WskStream *Stream, void *Data, size_t Size, size_t *Received)
{
    *Received = 0;
    if (Size == 0)
        return STATUS_INVALID_PARAMETER;
    ULONG Got;
    NTSTATUS Status = Transfer(Stream, false, Data, static_cast<ULONG>(Size < kChunk ? Size : kChunk), &Got);
    *Received = Got;
    return Status;
}

NTSTATUS WskStreamReceiveExact(WskStream *Stream, void *Data, size_t Size, size_t *Received)
{
    *Received = 0;
    auto *Next = static_cast<UCHAR *>(Data);
    while (*Received < Size)
    {
        size_t Got;
        NTSTATUS Status = WskStreamReceive(Stream, Next, Size - *Received, &Got);
        if (!NT_SUCCESS(Status))
            return Status;
        if (Got == 0)
            return STATUS_GRACEFUL_DISCONNECT;
        Next += Got;
        *Received += Got;
    }
    return STATUS_SUCCESS;
}

void WskStreamClose(WskStream *Stream)
{
    KIRQL Irql;
    KeAcquireSpinLock(&Stream->Lock, &Irql);
    bool First = !Stream->Closed;
    Stream->Closed = true;
    bool Busy = Stream->Inside > 0;
    KeReleaseSpinLock(&Stream->Lock, Irql);
    if (!First)
        return;
    // Calls inside WSK return at once (the ones that pend return STATUS_PENDING): a short wait.
    if (Busy)
        KeWaitForSingleObject(&Stream->Left, Executive, KernelMode, FALSE, nullptr);
    if (Stream->Socket != nullptr)
        CloseSocket(Stream);
}

bool WskStreamTimedOut(WskStream *Stream)
{
    KIRQL Irql;
    KeAcquireSpinLock(&Stream->Lock, &Irql);
    bool TimedOut = Stream->TimedOut;
    KeReleaseSpinLock(&Stream->Lock, Irql);
    return TimedOut;
}

void WskStreamFree(WskStream *Stream)
{
    if (Stream == nullptr)
        return;
    WskStreamClose(Stream);
    ExFreePoolWithTag(Stream, kPoolTag);
    InterlockedDecrement(&Outstanding);
}

LONG WskOutstanding()
{
    return InterlockedCompareExchange(&Outstanding, 0, 0);
}

bool WskParseIpv4(const WCHAR *Text, size_t Length, uint32_t *Address)
{
    uint32_t Result = 0;
    size_t At = 0;
    for (int Part = 0; Part < 4; Part++)
    {
        if (Part > 0)
        {
            if (At >= Length || Text[At] != L'.')
                return false;
            At++;
        }
        uint32_t Value = 0;
        size_t Digits = 0;
        while (At < Length && Text[At] >= L'0' && Text[At] <= L'9' && Digits < 3)
        {
            Value = Value * 10 + static_cast<uint32_t>(Text[At] - L'0');
            At++;
            Digits++;
        }
        if (Digits == 0 || Value > 255)
            return false;
        Result = (Result << 8) | Value;
    }
    if (At != Length)
        return false;
    *Address = Result;
    return true;
}

} // namespace QvKernel
