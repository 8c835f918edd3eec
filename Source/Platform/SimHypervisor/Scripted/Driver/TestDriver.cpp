// The test driver: the scriptable hypervisor device (HYPERVISOR_DEVICE_PATH) as a Windows kernel
// driver, a thin shell around the core of ../TestDeviceCore.h, which the Linux build's TestDevice
// runs as well. The Windows test program scripts it and reads its record back through the private
// codes of a second device, the control device (../TestDriverProtocol.h).
//
// The shell owns the core, its record (one buffer of non-paged pool) and the memory of waiting
// deliveries, and serialises every call into the core with one spin lock. Reads and run requests
// that the core keeps stay pending with a cancel routine (CancelIo); the IRPs the core ends during
// a call are completed once the lock is released. Wine sends IRP_MJ_CLOSE while IRPs of the file
// are still pending, and no IRP_MJ_CLEANUP: the core ends a file's kept IRPs at its close.
//
// Built freestanding (no C runtime, exceptions, RTTI or static constructors); it needs ntoskrnl
// and hal only.

// mingw-w64's wdm.h defines these two as static inline functions of its own, which C++ does not
// accept after the gnu_inline intrinsics of <intrin.h>: keep the intrinsics out.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
extern "C" {
#include <ddk/wdm.h>
}

#include "TestDeviceCore.h"

namespace
{

constexpr ULONG kPoolTag = 0x54765651u; // "QVvT"
const WCHAR kDeviceName[] = HYPERVISOR_KERNEL_DEVICE_NAME;
const WCHAR kLinkName[] = HYPERVISOR_KERNEL_LINK_NAME;
const WCHAR kControlName[] = QV_TEST_CONTROL_NAME;
const WCHAR kControlLink[] = QV_TEST_CONTROL_LINK;

// Everything but the two device objects is guarded by Lock.
struct DriverState
{
    KSPIN_LOCK Lock;
    PDEVICE_OBJECT HypervisorDevice;
    PDEVICE_OBJECT ControlDevice;
    BOOLEAN LinkPresent;
    UCHAR *Record;
    ULONG RecordBytes;
    BOOLEAN RecordOverflowed;
    // IRPs the core ended during the current call, completed once the lock is released: chained
    // through the first driver context of each, which the driver owns once it claimed the IRP.
    PIRP DoneFirst;
    PIRP DoneLast;
    QvTestCore Core;
};

// Zero-filled at load: no constructor runs.
DriverState State;

UNICODE_STRING String(PCWSTR Text)
{
    UNICODE_STRING S;
    RtlInitUnicodeString(&S, Text);
    return S;
}

NTSTATUS CompleteNow(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

KIRQL Lock()
{
    KIRQL Irql;
    KeAcquireSpinLock(&State.Lock, &Irql);
    return Irql;
}

// Releases the lock, then completes what the core ended while it was held.
void Unlock(KIRQL Irql)
{
    PIRP Irp = State.DoneFirst;
    State.DoneFirst = nullptr;
    State.DoneLast = nullptr;
    KeReleaseSpinLock(&State.Lock, Irql);
    while (Irp != nullptr)
    {
        PIRP Next = static_cast<PIRP>(Irp->Tail.Overlay.DriverContext[0]);
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        Irp = Next;
    }
}

uint32_t FileOf(PIO_STACK_LOCATION Stack)
{
    return Stack->FileObject != nullptr
               ? static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(Stack->FileObject->FsContext))
               : 0;
}

PIRP IrpOf(uint64_t Request)
{
    return reinterpret_cast<PIRP>(static_cast<ULONG_PTR>(Request));
}

uint64_t RequestOf(PIRP Irp)
{
    return reinterpret_cast<ULONG_PTR>(Irp);
}

// ---- The core's host --------------------------------------------------------------------------

void *HostAllocate(void *Context, uint32_t Size)
{
    (void)Context;
    return ExAllocatePoolWithTag(NonPagedPool, Size, kPoolTag);
}

void HostFree(void *Context, void *Block)
{
    (void)Context;
    ExFreePoolWithTag(Block, kPoolTag);
}

// Appends an event, its bytes padded to a multiple of 4; its offset, or QV_TEST_NO_EVENT when
// the record is full.
uint32_t HostRecord(void *Context, const QvTestEvent *Event, const void *Bytes, uint32_t Count)
{
    (void)Context;
    ULONG Size = static_cast<ULONG>(sizeof(QvTestEvent)) + ((Count + 3u) & ~3u);
    ULONG Offset = State.RecordBytes;
    if (Count > QV_TEST_RECORD_CAPACITY || QV_TEST_RECORD_CAPACITY - State.RecordBytes < Size)
    {
        State.RecordOverflowed = TRUE;
        return QV_TEST_NO_EVENT;
    }
    auto *E = reinterpret_cast<QvTestEvent *>(State.Record + Offset);
    *E = *Event;
    E->Size = Size;
    E->ByteCount = Count;
    if (Count != 0)
        RtlCopyMemory(State.Record + Offset + sizeof(QvTestEvent), Bytes, Count);
    State.RecordBytes += Size;
    return Offset;
}

void HostAnswered(void *Context, uint32_t Event, uint64_t Clock)
{
    (void)Context;
    if (Event < State.RecordBytes)
        reinterpret_cast<QvTestEvent *>(State.Record + Event)->Answered = Clock;
}

// Takes a kept IRP away from its cancel routine: false when the routine is already on the way
// and completes it.
bool Claim(PIRP Irp)
{
    return IoSetCancelRoutine(Irp, nullptr) != nullptr;
}

// Queues a claimed IRP for completion once the lock is released.
void Queue(PIRP Irp, uint32_t Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = static_cast<NTSTATUS>(Status);
    Irp->IoStatus.Information = Status == 0 ? Information : 0;
    Irp->Tail.Overlay.DriverContext[0] = nullptr;
    if (State.DoneLast != nullptr)
        State.DoneLast->Tail.Overlay.DriverContext[0] = Irp;
    else
        State.DoneFirst = Irp;
    State.DoneLast = Irp;
}

int HostCompleteRead(void *Context, uint64_t Read, uint32_t Status, const void *Data, uint32_t Size)
{
    (void)Context;
    PIRP Irp = IrpOf(Read);
    if (!Claim(Irp))
        return 0;
    if (Status == 0 && Size != 0)
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Data, Size);
    Queue(Irp, Status, Size);
    return 1;
}

int HostCompleteRun(void *Context, uint64_t Run, uint32_t Status)
{
    (void)Context;
    PIRP Irp = IrpOf(Run);
    if (!Claim(Irp))
        return 0;
    Queue(Irp, Status, 0);
    return 1;
}

// ---- Kept IRPs --------------------------------------------------------------------------------

VOID NTAPI CancelKept(PDEVICE_OBJECT Device, PIRP Irp)
{
    (void)Device;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KIRQL Irql = Lock();
    TestCoreCancelRead(&State.Core, FileOf(IoGetCurrentIrpStackLocation(Irp)), RequestOf(Irp));
    TestCoreCancelRun(&State.Core, RequestOf(Irp));
    Unlock(Irql);
    CompleteNow(Irp, STATUS_CANCELLED, 0);
}

// Keeps an IRP the core kept, under the lock; false when it was cancelled before (the caller makes
// the core forget it and completes it as cancelled).
bool Keep(PIRP Irp)
{
    IoSetCancelRoutine(Irp, CancelKept);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr)
        return false;
    IoMarkIrpPending(Irp);
    return true;
}

// ---- The hypervisor device --------------------------------------------------------------------

NTSTATUS HypervisorCreate(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    QvTestEvent Open;
    RtlZeroMemory(&Open, sizeof(Open));
    if (Stack->Parameters.Create.SecurityContext != nullptr)
    {
        Open.Access = Stack->Parameters.Create.SecurityContext->DesiredAccess;
        Open.Seen |= QV_TEST_SEEN_ACCESS;
    }
    Open.Share = Stack->Parameters.Create.ShareAccess;
    Open.Options = Stack->Parameters.Create.Options;
    Open.Attributes = Stack->Parameters.Create.FileAttributes;
    Open.FileFlags = Stack->FileObject != nullptr ? Stack->FileObject->Flags : 0;
    KIRQL Irql = Lock();
    uint32_t File = 0;
    uint32_t Status = TestCoreOpen(&State.Core, &Open, &File);
    if (Status == 0)
        Stack->FileObject->FsContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(File));
    Unlock(Irql);
    return CompleteNow(Irp, static_cast<NTSTATUS>(Status), 0);
}

NTSTATUS HypervisorClose(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    KIRQL Irql = Lock();
    TestCoreClose(&State.Core, FileOf(Stack));
    Unlock(Irql);
    return CompleteNow(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS HypervisorControl(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    // METHOD_BUFFERED: one system buffer holds the input and receives the output.
    PVOID Buffer = Irp->AssociatedIrp.SystemBuffer;
    KIRQL Irql = Lock();
    uint32_t Returned = 0;
    uint32_t Status =
        TestCoreControl(&State.Core, FileOf(Stack), Stack->Parameters.DeviceIoControl.IoControlCode, Buffer,
                        Stack->Parameters.DeviceIoControl.InputBufferLength, Buffer,
                        Stack->Parameters.DeviceIoControl.OutputBufferLength, 0, RequestOf(Irp), &Returned);
    if (Status == static_cast<uint32_t>(STATUS_PENDING))
    {
        // A held run request: the script answers it.
        if (Keep(Irp))
        {
            Unlock(Irql);
            return STATUS_PENDING;
        }
        TestCoreCancelRun(&State.Core, RequestOf(Irp));
        Unlock(Irql);
        return CompleteNow(Irp, STATUS_CANCELLED, 0);
    }
    Unlock(Irql);
    return CompleteNow(Irp, static_cast<NTSTATUS>(Status), Status == 0 ? Returned : 0);
}

NTSTATUS HypervisorWrite(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    KIRQL Irql = Lock();
    uint32_t Written = 0;
    uint32_t Status = TestCoreWrite(&State.Core, FileOf(Stack), Irp->AssociatedIrp.SystemBuffer,
                                    Stack->Parameters.Write.Length, &Written);
    Unlock(Irql);
    return CompleteNow(Irp, static_cast<NTSTATUS>(Status), Written);
}

NTSTATUS HypervisorRead(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    uint32_t File = FileOf(Stack);
    KIRQL Irql = Lock();
    uint32_t Bytes = 0;
    uint32_t Status = TestCoreRead(&State.Core, File, RequestOf(Irp), Irp->AssociatedIrp.SystemBuffer,
                                   Stack->Parameters.Read.Length, &Bytes);
    if (Status == static_cast<uint32_t>(STATUS_PENDING))
    {
        if (Keep(Irp))
        {
            Unlock(Irql);
            return STATUS_PENDING;
        }
        TestCoreCancelRead(&State.Core, File, RequestOf(Irp));
        Unlock(Irql);
        return CompleteNow(Irp, STATUS_CANCELLED, 0);
    }
    Unlock(Irql);
    return CompleteNow(Irp, static_cast<NTSTATUS>(Status), Status == 0 ? Bytes : 0);
}

// ---- The control device -----------------------------------------------------------------------

void SetLink(BOOLEAN Present)
{
    UNICODE_STRING Link = String(kLinkName);
    UNICODE_STRING Name = String(kDeviceName);
    if (Present && !State.LinkPresent)
        State.LinkPresent = NT_SUCCESS(IoCreateSymbolicLink(&Link, &Name));
    else if (!Present && State.LinkPresent)
        State.LinkPresent = !NT_SUCCESS(IoDeleteSymbolicLink(&Link));
}

void ClearRecord()
{
    State.RecordBytes = 0;
    State.RecordOverflowed = FALSE;
    TestCoreRecordCleared(&State.Core);
}

NTSTATUS ControlRequest(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    ULONG Code = Stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG InSize = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG OutSize = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto *Buffer = static_cast<UCHAR *>(Irp->AssociatedIrp.SystemBuffer);
    ULONG Value = InSize >= sizeof(ULONG) ? *reinterpret_cast<ULONG *>(Buffer) : 0;
    const auto *Channel = reinterpret_cast<const QvTestChannel *>(Buffer);
    uint32_t Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
    KIRQL Irql;

    switch (Code)
    {
    case QV_TEST_RESET:
        Irql = Lock();
        TestCoreReset(&State.Core);
        ClearRecord();
        Unlock(Irql);
        SetLink(TRUE);
        break;
    case QV_TEST_SET_VM_ID:
        if (InSize < sizeof(ULONG))
            return CompleteNow(Irp, STATUS_INVALID_PARAMETER, 0);
        Irql = Lock();
        TestCoreSetVmId(&State.Core, Value);
        Unlock(Irql);
        break;
    case QV_TEST_SET_POWER_REPLY:
        if (InSize != sizeof(VmPowerQuery))
            return CompleteNow(Irp, STATUS_INVALID_PARAMETER, 0);
        Irql = Lock();
        TestCoreSetPowerReply(&State.Core, Buffer);
        Unlock(Irql);
        break;
    case QV_TEST_FAIL:
    {
        const auto *Failure = reinterpret_cast<const QvTestFailure *>(Buffer);
        if (InSize != sizeof(QvTestFailure) || Failure->Nth == 0 || Failure->What == 0 ||
            Failure->What > QV_TEST_FAIL_WRITE)
            return CompleteNow(Irp, STATUS_INVALID_PARAMETER, 0);
        Irql = Lock();
        Status = TestCoreFail(&State.Core, Failure->What, Failure->Code, Failure->Status, Failure->Nth);
        Unlock(Irql);
        break;
    }
    case QV_TEST_HOLD_RUN:
        Irql = Lock();
        TestCoreHoldRun(&State.Core, Value != 0);
        Unlock(Irql);
        break;
    case QV_TEST_RELEASE_RUN:
        Irql = Lock();
        TestCoreReleaseRun(&State.Core);
        Unlock(Irql);
        break;
    case QV_TEST_DELIVER:
    {
        if (InSize < sizeof(QvTestChannel) || Channel->Size > QV_TEST_DELIVER_MAX ||
            InSize - sizeof(QvTestChannel) != Channel->Size || OutSize < sizeof(ULONG))
            return CompleteNow(Irp, STATUS_INVALID_PARAMETER, 0);
        uint32_t Taken = 0;
        Irql = Lock();
        Status = TestCoreDeliver(&State.Core, Channel->VmId, Buffer + sizeof(QvTestChannel), Channel->Size,
                                 &Taken);
        Unlock(Irql);
        *reinterpret_cast<ULONG *>(Buffer) = Taken;
        Information = sizeof(ULONG);
        break;
    }
    case QV_TEST_FAIL_PENDING_READ:
    {
        if (InSize != sizeof(QvTestChannel) || OutSize < sizeof(ULONG))
            return CompleteNow(Irp, STATUS_INVALID_PARAMETER, 0);
        Irql = Lock();
        uint32_t Failed = TestCoreFailPendingRead(&State.Core, Channel->VmId, Channel->Status);
        Unlock(Irql);
        *reinterpret_cast<ULONG *>(Buffer) = Failed;
        Information = sizeof(ULONG);
        break;
    }
    case QV_TEST_FAIL_NEXT_READ:
        if (InSize != sizeof(QvTestChannel))
            return CompleteNow(Irp, STATUS_INVALID_PARAMETER, 0);
        Irql = Lock();
        TestCoreFailNextRead(&State.Core, Channel->VmId, Channel->Status);
        Unlock(Irql);
        break;
    case QV_TEST_QUERY:
    {
        QvTestState Query;
        if (OutSize < sizeof(Query))
            return CompleteNow(Irp, STATUS_INVALID_PARAMETER, 0);
        Irql = Lock();
        TestCoreQuery(&State.Core, Value, &Query);
        Query.RecordBytes = State.RecordBytes;
        Query.Overflowed = State.RecordOverflowed;
        Unlock(Irql);
        RtlCopyMemory(Buffer, &Query, sizeof(Query));
        Information = sizeof(Query);
        break;
    }
    case QV_TEST_GET_RECORD:
        Irql = Lock();
        if (OutSize < State.RecordBytes)
        {
            Status = STATUS_BUFFER_TOO_SMALL;
        }
        else
        {
            RtlCopyMemory(Buffer, State.Record, State.RecordBytes);
            Information = State.RecordBytes;
        }
        Unlock(Irql);
        break;
    case QV_TEST_CLEAR_RECORD:
        Irql = Lock();
        ClearRecord();
        Unlock(Irql);
        break;
    case QV_TEST_SET_PRESENT:
        if (InSize < sizeof(ULONG))
            return CompleteNow(Irp, STATUS_INVALID_PARAMETER, 0);
        SetLink(Value != 0);
        break;
    default:
        Status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    return CompleteNow(Irp, static_cast<NTSTATUS>(Status), Status == 0 ? Information : 0);
}

// ---- Dispatch ---------------------------------------------------------------------------------

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT Device, PIRP Irp)
{
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Device == State.ControlDevice)
    {
        if (Stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
            return ControlRequest(Irp, Stack);
        if (Stack->MajorFunction == IRP_MJ_CREATE || Stack->MajorFunction == IRP_MJ_CLOSE ||
            Stack->MajorFunction == IRP_MJ_CLEANUP)
            return CompleteNow(Irp, STATUS_SUCCESS, 0);
        return CompleteNow(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    switch (Stack->MajorFunction)
    {
    case IRP_MJ_CREATE:
        return HypervisorCreate(Irp, Stack);
    case IRP_MJ_CLOSE:
        return HypervisorClose(Irp, Stack);
    case IRP_MJ_CLEANUP:
        return CompleteNow(Irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
        return HypervisorControl(Irp, Stack);
    case IRP_MJ_WRITE:
        return HypervisorWrite(Irp, Stack);
    case IRP_MJ_READ:
        return HypervisorRead(Irp, Stack);
    default:
        return CompleteNow(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

VOID NTAPI Unload(PDRIVER_OBJECT Driver)
{
    (void)Driver;
    UNICODE_STRING ControlLink = String(kControlLink);
    SetLink(FALSE);
    IoDeleteSymbolicLink(&ControlLink);
    if (State.ControlDevice != nullptr)
        IoDeleteDevice(State.ControlDevice);
    if (State.HypervisorDevice != nullptr)
        IoDeleteDevice(State.HypervisorDevice);
    // A reset frees what waits for a read and ends what the core kept.
    KIRQL Irql = Lock();
    TestCoreReset(&State.Core);
    Unlock(Irql);
    if (State.Record != nullptr)
        ExFreePoolWithTag(State.Record, kPoolTag);
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    (void)RegistryPath;
    UNICODE_STRING Name = String(kDeviceName);
    UNICODE_STRING ControlName = String(kControlName);
    UNICODE_STRING ControlLink = String(kControlLink);

    KeInitializeSpinLock(&State.Lock);
    // The codes the core answers with are the driver's NTSTATUS values.
    QvTestHost Host = {nullptr,
                       static_cast<uint32_t>(STATUS_PENDING),
                       static_cast<uint32_t>(STATUS_CANCELLED),
                       static_cast<uint32_t>(STATUS_DEVICE_BUSY),
                       static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES),
                       HostAllocate,
                       HostFree,
                       HostRecord,
                       HostAnswered,
                       HostCompleteRead,
                       HostCompleteRun};
    TestCoreInit(&State.Core, &Host);
    State.Record =
        static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, QV_TEST_RECORD_CAPACITY, kPoolTag));
    if (State.Record == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        Driver->MajorFunction[i] = Dispatch;
    Driver->DriverUnload = Unload;

    NTSTATUS Status = IoCreateDevice(Driver, 0, &Name, QV_DEVICE_TYPE, 0, FALSE, &State.HypervisorDevice);
    if (NT_SUCCESS(Status))
    {
        State.HypervisorDevice->Flags |= DO_BUFFERED_IO;
        State.HypervisorDevice->Flags &= ~DO_DEVICE_INITIALIZING;
        Status =
            IoCreateDevice(Driver, 0, &ControlName, QV_TEST_CONTROL_TYPE, 0, FALSE, &State.ControlDevice);
    }
    if (NT_SUCCESS(Status))
    {
        State.ControlDevice->Flags |= DO_BUFFERED_IO;
        State.ControlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
        Status = IoCreateSymbolicLink(&ControlLink, &ControlName);
    }
    if (NT_SUCCESS(Status))
    {
        SetLink(TRUE);
        if (!State.LinkPresent)
        {
            IoDeleteSymbolicLink(&ControlLink);
            Status = STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(Status))
    {
        if (State.ControlDevice != nullptr)
            IoDeleteDevice(State.ControlDevice);
        if (State.HypervisorDevice != nullptr)
            IoDeleteDevice(State.HypervisorDevice);
        ExFreePoolWithTag(State.Record, kPoolTag);
        State.Record = nullptr;
        return Status;
    }
    return STATUS_SUCCESS;
}
