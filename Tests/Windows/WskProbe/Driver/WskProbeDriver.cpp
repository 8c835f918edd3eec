// The WSK probe driver, wskprobe.sys: a test driver around the kernel stream of
// Source/Platform/SimHypervisor/Common/WskStream.h. Its control device (WskProbe.h) takes one
// request per scenario, which its system thread runs against a peer on the Linux side and answers
// with the statuses, the byte counts and what the stream module still holds afterwards. Where the
// peer listens comes from the service key: Parameters\Address (REG_SZ, "127.0.0.1" when absent)
// and Parameters\Port (REG_DWORD), read in DriverEntry.
//
// The system thread starts the WSK client first (capturing the provider can wait), then serves
// the requests one at a time; unloading ends it, which stops the client.

#include "KernelIrp.h"
#include "KernelRegistry.h"
#include "KernelThread.h"
#include "WskProbe.h"
#include "WskStream.h"

namespace
{

using namespace QvKernel;

constexpr ULONG kDeviceType = 0x8301;
constexpr ULONG kPoolTag = 0x62705751; // "QWpb" in a pool dump
// How long the WSK subsystem may take to come up.
constexpr ULONG kStartTimeoutMs = 10000;
constexpr ULONG kConnectTimeoutMs = 5000;
// How long an echo's receiver may take after the last byte went out, before the stream is closed
// under it.
constexpr ULONG kEchoDrainMs = 60000;
// How long the receive of CLOSE_WHILE_RECEIVING is left waiting before the close.
constexpr ULONG kPendingMs = 300;
// How long a thread whose stream was closed may take to end.
constexpr ULONG kEndMs = 10000;
constexpr ULONG kPiece = 1u << 20;
const WCHAR kDeviceName[] = QV_WSK_PROBE_DEVICE_NAME;
const WCHAR kLinkName[] = QV_WSK_PROBE_LINK_NAME;

struct ProbeState
{
    uint32_t Address;
    uint32_t Port; // 0 when the service key names none
    KSPIN_LOCK Lock;
    LIST_ENTRY Queue; // requests for the thread (Lock)
    KEVENT Work;
    KEVENT Stop;
    HANDLE Thread;
    NTSTATUS Started; // of WskStart, once the thread has run it
    LARGE_INTEGER Frequency;
};

ProbeState *StateOf(PDEVICE_OBJECT Device)
{
    return static_cast<ProbeState *>(Device->DeviceExtension);
}

// ---- Helpers ------------------------------------------------------------------------------------

void *Allocate(size_t Size)
{
    return ExAllocatePoolWithTag(NonPagedPool, Size, kPoolTag);
}

void Release(void *Block)
{
    if (Block != nullptr)
        ExFreePoolWithTag(Block, kPoolTag);
}

void Fill(UCHAR *Data, uint32_t Size, uint32_t Offset)
{
    for (uint32_t i = 0; i < Size; i++)
        Data[i] = QvWskProbePattern(Offset + i);
}

// The first offset in [Offset, Offset + Size) whose byte is not the pattern's, or 0xFFFFFFFF.
uint32_t FirstChanged(const UCHAR *Data, uint32_t Size, uint32_t Offset)
{
    for (uint32_t i = 0; i < Size; i++)
        if (Data[i] != QvWskProbePattern(Offset + i))
            return Offset + i;
    return 0xFFFFFFFFu;
}

uint64_t Elapsed100ns(ProbeState *State, LARGE_INTEGER Since)
{
    LARGE_INTEGER Now = KeQueryPerformanceCounter(nullptr);
    uint64_t Ticks = static_cast<uint64_t>(Now.QuadPart - Since.QuadPart);
    return Ticks * 10000000u / static_cast<uint64_t>(State->Frequency.QuadPart);
}

// ---- Scenarios ----------------------------------------------------------------------------------

// The receiving side of an echo, or the waiting receive of CLOSE_WHILE_RECEIVING.
struct Receiver
{
    WskStream *Stream;
    uint32_t Bytes;
    KEVENT Started;
    NTSTATUS Status;
    uint32_t Received;
    uint32_t Mismatch;
};

VOID NTAPI EchoReceiver(PVOID Context)
{
    auto *R = static_cast<Receiver *>(Context);
    R->Status = STATUS_SUCCESS;
    R->Mismatch = 0xFFFFFFFFu;
    auto *Piece = static_cast<UCHAR *>(Allocate(kPiece));
    if (Piece == nullptr)
        R->Status = STATUS_INSUFFICIENT_RESOURCES;
    while (Piece != nullptr && R->Received < R->Bytes)
    {
        uint32_t Want = R->Bytes - R->Received < kPiece ? R->Bytes - R->Received : kPiece;
        size_t Got = 0;
        R->Status = WskStreamReceiveExact(R->Stream, Piece, Want, &Got);
        if (R->Mismatch == 0xFFFFFFFFu)
            R->Mismatch = FirstChanged(Piece, static_cast<uint32_t>(Got), R->Received);
        R->Received += static_cast<uint32_t>(Got);
        if (!NT_SUCCESS(R->Status))
            break;
    }
    Release(Piece);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID NTAPI WaitingReceiver(PVOID Context)
{
    auto *R = static_cast<Receiver *>(Context);
    UCHAR Byte[16];
    size_t Got = 0;
    KeSetEvent(&R->Started, IO_NO_INCREMENT, FALSE);
    R->Status = WskStreamReceive(R->Stream, Byte, sizeof(Byte), &Got);
    R->Received = static_cast<uint32_t>(Got);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Runs Routine on a thread of its own over Stream, with a receiver record of its own.
NTSTATUS StartReceiver(PKSTART_ROUTINE Routine, WskStream *Stream, uint32_t Bytes, Receiver **Started,
                       HANDLE *Thread)
{
    auto *R = static_cast<Receiver *>(Allocate(sizeof(Receiver)));
    if (R == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(R, sizeof(*R));
    R->Stream = Stream;
    R->Bytes = Bytes;
    KeInitializeEvent(&R->Started, NotificationEvent, FALSE);
    NTSTATUS Status = StartThread(Routine, R, Thread);
    if (!NT_SUCCESS(Status))
    {
        Release(R);
        return Status;
    }
    *Started = R;
    return STATUS_SUCCESS;
}

// Waits for a receiver thread, Ms at first, then closes the stream under it and waits again.
// False when it never ended: then the stream and the receiver stay allocated (it may use them).
bool EndReceiver(WskStream *Stream, HANDLE Thread, ULONG Ms)
{
    if (JoinThread(Thread, Ms))
        return true;
    WskStreamClose(Stream);
    return JoinThread(Thread, kEndMs);
}

// False when the receiver never ended: the stream must then stay allocated.
bool Echo(ProbeState *State, WskStream *Stream, QvWskProbeRequest *Request)
{
    auto *Out = static_cast<UCHAR *>(Allocate(Request->Bytes > 0 ? Request->Bytes : 1));
    if (Out == nullptr)
    {
        Request->Status = static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES);
        return true;
    }
    Fill(Out, Request->Bytes, 0);
    Receiver *R = nullptr;
    HANDLE Thread = nullptr;
    NTSTATUS Status = StartReceiver(EchoReceiver, Stream, Request->Bytes, &R, &Thread);
    if (!NT_SUCCESS(Status))
    {
        Release(Out);
        Request->Status = static_cast<uint32_t>(Status);
        return true;
    }
    LARGE_INTEGER Start = KeQueryPerformanceCounter(nullptr);
    Status = WskStreamSend(Stream, Out, Request->Bytes);
    if (NT_SUCCESS(Status))
        Request->Sent = Request->Bytes;
    else
        WskStreamClose(Stream); // the receiver would wait for bytes that never went out
    if (!EndReceiver(Stream, Thread, kEchoDrainMs))
    {
        Release(Out);
        Request->Status = static_cast<uint32_t>(STATUS_IO_TIMEOUT);
        return false;
    }
    Request->Elapsed100ns = Elapsed100ns(State, Start);
    Request->Received = R->Received;
    Request->Mismatch = R->Mismatch;
    Request->Status = static_cast<uint32_t>(NT_SUCCESS(Status) ? R->Status : Status);
    Release(R);
    Release(Out);
    return true;
}

void PeerClose(WskStream *Stream, QvWskProbeRequest *Request)
{
    auto *Data = static_cast<UCHAR *>(Allocate(Request->Bytes > 0 ? Request->Bytes : 1));
    if (Data == nullptr)
    {
        Request->Status = static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    Fill(Data, Request->Bytes, 0);
    NTSTATUS Status = WskStreamSend(Stream, Data, Request->Bytes);
    if (NT_SUCCESS(Status))
    {
        Request->Sent = Request->Bytes;
        RtlZeroMemory(Data, Request->Bytes);
        size_t Got = 0;
        Status = WskStreamReceiveExact(Stream, Data, Request->Bytes, &Got);
        Request->Received = static_cast<uint32_t>(Got);
        Request->Mismatch = FirstChanged(Data, Request->Received, 0);
    }
    if (NT_SUCCESS(Status))
    {
        // The peer closes a while after its echo: this receive waits for that.
        size_t Got = 0;
        Status = WskStreamReceive(Stream, Data, Request->Bytes > 0 ? Request->Bytes : 1, &Got);
        Request->Last = static_cast<uint32_t>(Got);
    }
    Request->Status = static_cast<uint32_t>(Status);
    Release(Data);
}

// False when the receiver never ended: the stream must then stay allocated.
bool CloseWhileReceiving(WskStream *Stream, QvWskProbeRequest *Request)
{
    Receiver *R = nullptr;
    HANDLE Thread = nullptr;
    NTSTATUS Status = StartReceiver(WaitingReceiver, Stream, 0, &R, &Thread);
    if (!NT_SUCCESS(Status))
    {
        Request->Status = static_cast<uint32_t>(Status);
        return true;
    }
    KeWaitForSingleObject(&R->Started, Executive, KernelMode, FALSE, nullptr);
    Delay(kPendingMs);
    WskStreamClose(Stream);
    if (!JoinThread(Thread, kEndMs))
    {
        Request->Status = static_cast<uint32_t>(STATUS_IO_TIMEOUT);
        return false;
    }
    Request->Status = static_cast<uint32_t>(R->Status);
    Request->Received = R->Received;
    Release(R);
    return true;
}

void RoundTrips(ProbeState *State, WskStream *Stream, QvWskProbeRequest *Request)
{
    auto *Data = static_cast<UCHAR *>(Allocate(Request->Bytes > 0 ? Request->Bytes : 1));
    if (Data == nullptr)
    {
        Request->Status = static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    NTSTATUS Status = STATUS_SUCCESS;
    LARGE_INTEGER Start = KeQueryPerformanceCounter(nullptr);
    for (uint32_t i = 0; i < Request->Repeat && NT_SUCCESS(Status); i++)
    {
        Fill(Data, Request->Bytes, i);
        Status = WskStreamSend(Stream, Data, Request->Bytes);
        if (!NT_SUCCESS(Status))
            break;
        Request->Sent += Request->Bytes;
        size_t Got = 0;
        Status = WskStreamReceiveExact(Stream, Data, Request->Bytes, &Got);
        // The message of round trip i is the pattern from offset i.
        uint32_t Changed = FirstChanged(Data, static_cast<uint32_t>(Got), i);
        if (Request->Mismatch == 0xFFFFFFFFu && Changed != 0xFFFFFFFFu)
            Request->Mismatch = Request->Received + (Changed - i);
        Request->Received += static_cast<uint32_t>(Got);
    }
    Request->Elapsed100ns = Elapsed100ns(State, Start);
    Request->Status = static_cast<uint32_t>(Status);
    Release(Data);
}

void Run(ProbeState *State, QvWskProbeRequest *Request)
{
    Request->Status = 0;
    Request->Sent = 0;
    Request->Received = 0;
    Request->Last = 0;
    Request->Mismatch = 0xFFFFFFFFu;
    Request->Elapsed100ns = 0;
    uint32_t Port = Request->Port != 0 ? Request->Port : State->Port;
    WskStream *Stream = nullptr;
    NTSTATUS Status = State->Started;
    if (NT_SUCCESS(Status) && (Port == 0 || Port > 0xFFFF))
        Status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(Status))
        Status = WskStreamConnect(State->Address, static_cast<uint16_t>(Port),
                                  Request->TimeoutMs != 0 ? Request->TimeoutMs : kConnectTimeoutMs, &Stream);
    Request->Status = static_cast<uint32_t>(Status);
    bool Free = true;
    if (NT_SUCCESS(Status))
    {
        switch (Request->Scenario)
        {
        case QV_WSK_PROBE_ECHO:
            Free = Echo(State, Stream, Request);
            break;
        case QV_WSK_PROBE_CONNECT:
            break;
        case QV_WSK_PROBE_PEER_CLOSE:
            PeerClose(Stream, Request);
            break;
        case QV_WSK_PROBE_CLOSE_WHILE_RECEIVING:
            Free = CloseWhileReceiving(Stream, Request);
            break;
        case QV_WSK_PROBE_ROUND_TRIPS:
            RoundTrips(State, Stream, Request);
            break;
        default:
            Request->Status = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
            break;
        }
    }
    if (Free)
        WskStreamFree(Stream);
    Request->Outstanding = static_cast<uint32_t>(WskOutstanding());
}

// ---- The system thread --------------------------------------------------------------------------

PIRP NextRequest(ProbeState *State)
{
    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    PIRP Irp = nullptr;
    if (!IsListEmpty(&State->Queue))
        Irp = CONTAINING_RECORD(RemoveHeadList(&State->Queue), IRP, Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&State->Lock, Irql);
    return Irp;
}

VOID NTAPI ProbeThread(PVOID Context)
{
    auto *State = static_cast<ProbeState *>(Context);
    State->Started = WskStart(kStartTimeoutMs);
    PVOID Events[2] = {&State->Stop, &State->Work};
    for (;;)
    {
        NTSTATUS Woken =
            KeWaitForMultipleObjects(2, Events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        bool Stopping = Woken == STATUS_WAIT_0;
        for (PIRP Irp = NextRequest(State); Irp != nullptr; Irp = NextRequest(State))
        {
            if (Stopping)
            {
                CompleteNow(Irp, STATUS_CANCELLED, 0);
                continue;
            }
            auto *Request = static_cast<QvWskProbeRequest *>(Irp->AssociatedIrp.SystemBuffer);
            Run(State, Request);
            CompleteNow(Irp, STATUS_SUCCESS, sizeof(QvWskProbeRequest));
        }
        if (Stopping)
            break;
    }
    WskStop();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- Dispatch -----------------------------------------------------------------------------------

NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT Device, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->Parameters.DeviceIoControl.IoControlCode != QV_WSK_PROBE_IOCTL_RUN)
        return CompleteNow(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (Stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(QvWskProbeRequest) ||
        Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(QvWskProbeRequest))
        return CompleteNow(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    // The scenario runs on the system thread, at PASSIVE_LEVEL, where the sockets belong to no
    // process; it ends within its time limits, so the request needs no cancel routine.
    ProbeState *State = StateOf(Device);
    IoMarkIrpPending(Irp);
    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    InsertTailList(&State->Queue, &Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&State->Lock, Irql);
    KeSetEvent(&State->Work, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS NTAPI DispatchOther(PDEVICE_OBJECT Device, PIRP Irp)
{
    (void)Device;
    return CompleteNow(Irp, STATUS_SUCCESS, 0);
}

// ---- The service key ----------------------------------------------------------------------------

// Parameters\Address and Parameters\Port of the service key; the defaults stay where a value is
// missing or malformed.
void ReadParameters(ProbeState *State, PUNICODE_STRING RegistryPath)
{
    HANDLE Key = nullptr;
    if (!NT_SUCCESS(OpenParameters(RegistryPath, kPoolTag, &Key)))
        return;
    alignas(KEY_VALUE_PARTIAL_INFORMATION) UCHAR Buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 64];
    size_t Count = 0;
    const WCHAR *Text = QueryText(Key, L"Address", Buffer, sizeof(Buffer), &Count);
    uint32_t Address;
    if (Text != nullptr && WskParseIpv4(Text, Count, &Address))
        State->Address = Address;
    ULONG Port = 0;
    if (QueryDword(Key, L"Port", &Port))
        State->Port = Port;
    ZwClose(Key);
}

// ---- Load and unload ----------------------------------------------------------------------------

VOID NTAPI DriverUnload(PDRIVER_OBJECT Driver)
{
    DeleteLink(kLinkName);
    PDEVICE_OBJECT Device = Driver->DeviceObject;
    if (Device == nullptr)
        return;
    ProbeState *State = StateOf(Device);
    StopThread(&State->Stop, State->Thread);
    IoDeleteDevice(Device);
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    PDEVICE_OBJECT Device = nullptr;
    NTSTATUS Status = CreateDevice(Driver, sizeof(ProbeState), kDeviceName, kDeviceType, &Device);
    if (!NT_SUCCESS(Status))
        return Status;
    ProbeState *State = StateOf(Device);
    RtlZeroMemory(State, sizeof(*State));
    State->Address = 0x7F000001u;
    KeInitializeSpinLock(&State->Lock);
    InitializeListHead(&State->Queue);
    KeInitializeEvent(&State->Work, SynchronizationEvent, FALSE);
    KeInitializeEvent(&State->Stop, NotificationEvent, FALSE);
    KeQueryPerformanceCounter(&State->Frequency);
    State->Started = STATUS_DEVICE_NOT_READY;
    ReadParameters(State, RegistryPath);

    Status = StartThread(ProbeThread, State, &State->Thread);
    if (!NT_SUCCESS(Status))
    {
        IoDeleteDevice(Device);
        return Status;
    }
    Status = CreateLink(kLinkName, kDeviceName);
    if (!NT_SUCCESS(Status))
    {
        DriverUnload(Driver);
        return Status;
    }
    Driver->MajorFunction[IRP_MJ_CREATE] = DispatchOther;
    Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOther;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOther;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    Driver->DriverUnload = DriverUnload;
    DeviceReady(Device);
    return STATUS_SUCCESS;
}
