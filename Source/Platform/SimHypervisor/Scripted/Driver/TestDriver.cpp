// The test driver: the scriptable hypervisor device (HYPERVISOR_DEVICE_PATH) as a Windows kernel
// driver, a thin shell around the core of ../TestDeviceCore.h, which the Linux build's TestDevice
// runs as well. The Windows test program scripts it and reads its record back through the private
// codes of a second device, the control device (../TestDriverProtocol.h).
//
// The shell owns the core, the memory of its record (one buffer of non-paged pool) and of waiting
// deliveries, hands it the control device's requests unread, and serialises every call into the core with one
// spin lock. Reads and run requests that the core keeps stay pending with a cancel routine (CancelIo); the
// IRPs the core ends during a call are completed once the lock is released. Wine sends IRP_MJ_CLOSE while
// IRPs of the file are still pending, and no IRP_MJ_CLEANUP: the core ends a file's kept IRPs at its close.
//
// Built freestanding (no C runtime, exceptions, RTTI or static constructors); it needs ntoskrnl
// and hal only.

#include "KernelIrp.h"
#include "TestDeviceCore.h"

namespace
{

using namespace QvKernel;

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
    // What the script asked of the device's link during a control request: the link changes
    // only at PASSIVE_LEVEL, once the lock is released. -1: nothing.
    int LinkWanted;
    UCHAR *Record; // lent to the core
    // IRPs the core ended during the current call, completed once the lock is released.
    DoneList Done;
    QvTestCore Core;
};

// Zero-filled at load: no constructor runs.
DriverState State;

KIRQL Lock()
{
    KIRQL Irql;
    KeAcquireSpinLock(&State.Lock, &Irql);
    return Irql;
}

// Releases the lock, then completes what the core ended while it was held.
void Unlock(KIRQL Irql)
{
    QvKernel::Unlock(&State.Lock, Irql, &State.Done);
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

int HostCompleteRead(void *Context, uint64_t Read, uint32_t Status, const void *Data, uint32_t Size)
{
    (void)Context;
    PIRP Irp = IrpOf(Read);
    if (!Claim(Irp))
        return 0;
    if (Status == 0 && Size != 0)
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Data, Size);
    Queue(&State.Done, Irp, static_cast<NTSTATUS>(Status), Size);
    return 1;
}

int HostCompleteRun(void *Context, uint64_t Run, uint32_t Status)
{
    (void)Context;
    PIRP Irp = IrpOf(Run);
    if (!Claim(Irp))
        return 0;
    Queue(&State.Done, Irp, static_cast<NTSTATUS>(Status), 0);
    return 1;
}

void HostSetPresent(void *Context, int Present)
{
    (void)Context;
    State.LinkWanted = Present ? 1 : 0;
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
    return QvKernel::Keep(Irp, CancelKept);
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
    // CreateFileA passes the attributes on (FILE_ATTRIBUTE_NORMAL at least): none arrived, none
    // were handed on.
    if (Open.Attributes != 0)
        Open.Seen |= QV_TEST_SEEN_ATTRIBUTES;
    Open.FileFlags = Stack->FileObject != nullptr ? Stack->FileObject->Flags : 0;
    KIRQL Irql = Lock();
    uint32_t File = 0;
    uint32_t Status = TestCoreOpen(&State.Core, &Open, &File);
    if (Status == 0)
        SetFileOf(Stack, File);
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
    if (Present && !State.LinkPresent)
        State.LinkPresent = NT_SUCCESS(CreateLink(kLinkName, kDeviceName));
    else if (!Present && State.LinkPresent)
        State.LinkPresent = !NT_SUCCESS(DeleteLink(kLinkName));
}

// The script's requests go to the core as they came: it checks and answers them.
NTSTATUS ControlRequest(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    PVOID Buffer = Irp->AssociatedIrp.SystemBuffer;
    KIRQL Irql = Lock();
    State.LinkWanted = -1;
    uint32_t Returned = 0;
    uint32_t Status = TestCoreScript(&State.Core, Stack->Parameters.DeviceIoControl.IoControlCode, Buffer,
                                     Stack->Parameters.DeviceIoControl.InputBufferLength, Buffer,
                                     Stack->Parameters.DeviceIoControl.OutputBufferLength, &Returned);
    int LinkWanted = State.LinkWanted;
    Unlock(Irql);
    if (LinkWanted >= 0)
        SetLink(LinkWanted != 0);
    return CompleteNow(Irp, static_cast<NTSTATUS>(Status), Status == 0 ? Returned : 0);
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
    SetLink(FALSE);
    DeleteLink(kControlLink);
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
    KeInitializeSpinLock(&State.Lock);
    State.Record =
        static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, QV_TEST_RECORD_CAPACITY, kPoolTag));
    if (State.Record == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The codes the core answers with are the driver's NTSTATUS values.
    QvTestHost Host = {nullptr,
                       static_cast<uint32_t>(STATUS_PENDING),
                       static_cast<uint32_t>(STATUS_CANCELLED),
                       static_cast<uint32_t>(STATUS_DEVICE_BUSY),
                       static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES),
                       static_cast<uint32_t>(STATUS_INVALID_PARAMETER),
                       static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST),
                       static_cast<uint32_t>(STATUS_BUFFER_TOO_SMALL),
                       State.Record,
                       QV_TEST_RECORD_CAPACITY,
                       HostAllocate,
                       HostFree,
                       HostCompleteRead,
                       HostCompleteRun,
                       HostSetPresent};
    TestCoreInit(&State.Core, &Host);
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        Driver->MajorFunction[i] = Dispatch;
    Driver->DriverUnload = Unload;

    NTSTATUS Status = CreateDevice(Driver, 0, kDeviceName, QV_DEVICE_TYPE, &State.HypervisorDevice);
    if (NT_SUCCESS(Status))
    {
        DeviceReady(State.HypervisorDevice);
        Status = CreateDevice(Driver, 0, kControlName, QV_TEST_CONTROL_TYPE, &State.ControlDevice);
    }
    if (NT_SUCCESS(Status))
    {
        DeviceReady(State.ControlDevice);
        Status = CreateLink(kControlLink, kControlName);
    }
    if (NT_SUCCESS(Status))
    {
        SetLink(TRUE);
        if (!State.LinkPresent)
        {
            DeleteLink(kControlLink);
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
