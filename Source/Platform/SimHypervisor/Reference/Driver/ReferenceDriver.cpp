// The reference driver as a Windows kernel driver: the hypervisor device (HYPERVISOR_DEVICE_PATH) around
// the model of ../ReferenceModel.h, as ../ReferenceDevice.cpp is on the Linux Win32 layer. It
// owns the model's memory (the device extension), serialises every call into it with a spin lock,
// gives it a clock, and runs a system thread that ends run requests after their time slice and
// lets the guest report. Run requests, starts and channel reads that the model keeps stay pending
// with a cancel routine, and are completed when the model ends them. Refusal lines go to DbgPrint.
//
// With an engine server named in the service key's Parameters (DriverParameters.h), every VM runs
// on the server instead of the model's own guest, through the engine-server client
// (EngineClient.h): the commands a model call leaves for the engine are taken under the lock and
// handed to the client once it is released. No dispatch routine waits for the server: a request
// whose bytes the client sends stays pending until they went out, and the start is kept by the
// model until the server answers it.
//
// Built freestanding (no C runtime, exceptions, RTTI or static constructors); it needs ntoskrnl,
// hal, netio and libgcc only.

#include "DriverParameters.h"
#include "EngineClient.h"
#include "KernelIrp.h"
#include "KernelThread.h"
#include "ReferenceModel.h"

namespace
{

using namespace QvKernel;
using namespace QvReferenceDriver;

// How often the system thread advances the model: well inside the time slice.
constexpr ULONG kTickMs = 5;
const WCHAR kDeviceName[] = HYPERVISOR_KERNEL_DEVICE_NAME;
const WCHAR kLinkName[] = HYPERVISOR_KERNEL_LINK_NAME;

// What the driver keeps of one file of the model: its file object and its pending requests.
struct DriverFile
{
    PFILE_OBJECT Object;
    PIRP Run; // a run request the model keeps, or a start that waits for the engine server
    PIRP Read;
};

// The device extension. Everything but Thread, Stop, Parameters and Engine (which has its own
// locks, see EngineClient.h) is guarded by Lock.
struct DriverState
{
    KSPIN_LOCK Lock;
    KEVENT Stop;
    HANDLE Thread;           // a kernel handle of the system thread
    LARGE_INTEGER Frequency; // of the performance counter, per second
    DriverFile Files[QV_MODEL_MAX_FILES];
    // Requests the model ended during the current call, completed once the lock is released.
    DoneList Done;
    DriverParameters Parameters;
    EngineClient Engine;
    QvModel Model;
};

// The model's file of a request. FsContext holds the model's file number plus one; 0 (never
// opened) becomes an unknown file.
uint32_t ModelFileOf(PIO_STACK_LOCATION Stack)
{
    return FileOf(Stack) - 1u;
}

DriverState *StateOf(PDEVICE_OBJECT Device)
{
    return static_cast<DriverState *>(Device->DeviceExtension);
}

// ---- Completion ---------------------------------------------------------------------------------

// Takes a pending request away from its cancel routine and queues it for completion with Status.
// A request whose cancel routine is already running is left to that routine.
void Finish(DriverState *State, PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    if (Claim(Irp))
        Queue(&State->Done, Irp, Status, Information);
}

// Releases the lock, then completes what the model ended while it was held.
void Unlock(DriverState *State, KIRQL Irql)
{
    QvKernel::Unlock(&State->Lock, Irql, &State->Done);
}

// ---- The model's host ---------------------------------------------------------------------------

uint64_t HostNow(void *Context)
{
    // The performance counter: it never goes back. (Wine 8's KeQueryInterruptTime counts in
    // milliseconds, not in 100 ns units.)
    auto *State = static_cast<DriverState *>(Context);
    uint64_t Count = static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart);
    uint64_t PerSecond = static_cast<uint64_t>(State->Frequency.QuadPart);
    return Count / PerSecond * 1000u + Count % PerSecond * 1000u / PerSecond;
}

void HostPrint(void *Context, const char *Line)
{
    (void)Context;
    DbgPrint("%s\n", Line);
}

void HostCompleteRun(void *Context, uint32_t File, uint32_t Error)
{
    auto *State = static_cast<DriverState *>(Context);
    PIRP Irp = State->Files[File].Run;
    if (Irp == nullptr)
        return; // cancelled meanwhile
    State->Files[File].Run = nullptr;
    Finish(State, Irp, StatusOfError(Error), 0);
}

void HostCompleteRead(void *Context, uint32_t File, uint64_t Read, uint32_t Error, const uint8_t *Data,
                      uint32_t Size)
{
    auto *State = static_cast<DriverState *>(Context);
    PIRP Irp = State->Files[File].Read;
    if (Irp == nullptr || static_cast<uint64_t>(reinterpret_cast<ULONG_PTR>(Irp)) != Read)
        return;
    State->Files[File].Read = nullptr;
    if (Error == 0 && Size != 0)
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Data, Size);
    Finish(State, Irp, StatusOfError(Error), Error == 0 ? Size : 0);
}

// ---- Pending requests ---------------------------------------------------------------------------

VOID NTAPI CancelPending(PDEVICE_OBJECT Device, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    DriverState *State = StateOf(Device);
    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        if (State->Files[i].Run == Irp)
            State->Files[i].Run = nullptr;
        if (State->Files[i].Read == Irp)
        {
            State->Files[i].Read = nullptr;
            ModelCancelRead(&State->Model, i, reinterpret_cast<ULONG_PTR>(Irp));
        }
    }
    Unlock(State, Irql);
    CompleteNow(Irp, STATUS_CANCELLED, 0);
}

// Keeps a request that the model will end later, then releases the lock.
NTSTATUS KeepAndUnlock(DriverState *State, uint32_t File, bool Read, PIRP Irp, KIRQL Irql)
{
    if (Keep(Irp, CancelPending))
    {
        *(Read ? &State->Files[File].Read : &State->Files[File].Run) = Irp;
        Unlock(State, Irql);
        return STATUS_PENDING;
    }
    // Cancelled before the routine was set: nobody else ends it. A run the model ends later finds
    // no request to complete.
    if (Read)
        ModelCancelRead(&State->Model, File, reinterpret_cast<ULONG_PTR>(Irp));
    Unlock(State, Irql);
    return CompleteNow(Irp, STATUS_CANCELLED, 0);
}

// ---- The engine's commands ----------------------------------------------------------------------

// The commands the model's call left, taken under the lock (at most one a call: the rest is
// margin).
struct TakenCommands
{
    uint32_t Count;
    QvModelCommand Command[QV_MODEL_OUTBOX_SIZE];
};

void TakeCommands(DriverState *State, TakenCommands *Taken)
{
    Taken->Count = 0;
    while (Taken->Count < QV_MODEL_OUTBOX_SIZE &&
           ModelTakeCommand(&State->Model, &Taken->Command[Taken->Count]))
        Taken->Count++;
}

// Hands them to the engine-server client, the lock released. Irp, whose buffer a command's bytes
// may be, ends with Status and Information: true when the client took it to end it itself.
bool RunCommands(DriverState *State, const TakenCommands *Taken, PIRP Irp, NTSTATUS Status,
                 ULONG_PTR Information)
{
    bool Took = false;
    for (uint32_t i = 0; i < Taken->Count; i++)
        Took =
            EngineRunCommand(&State->Engine, &Taken->Command[i], Took ? nullptr : Irp, Status, Information) ||
            Took;
    return Took;
}

// Completes the request at once, or leaves it to the client that took it.
NTSTATUS CompleteOrPend(DriverState *State, const TakenCommands *Taken, PIRP Irp, uint32_t Error,
                        ULONG_PTR Information)
{
    NTSTATUS Status = StatusOfError(Error);
    ULONG_PTR Done = Error == 0 ? Information : 0;
    if (RunCommands(State, Taken, Irp, Status, Done))
        return STATUS_PENDING;
    return CompleteNow(Irp, Status, Done);
}

// ---- Dispatch -----------------------------------------------------------------------------------

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT Device, PIRP Irp)
{
    DriverState *State = StateOf(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT Object = Stack->FileObject;
    ULONG Options = Stack->Parameters.Create.Options & 0x00FFFFFFu;
    bool Synchronous = (Options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0 ||
                       (Object->Flags & FO_SYNCHRONOUS_IO) != 0;

    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    uint32_t File = 0;
    uint32_t Error = ModelOpen(&State->Model, Synchronous ? 0 : QV_MODEL_FILE_FLAG_OVERLAPPED, &File);
    if (Error == 0)
    {
        State->Files[File].Object = Object;
        SetFileOf(Stack, File + 1);
    }
    Unlock(State, Irql);
    return CompleteNow(Irp, StatusOfError(Error), 0);
}

NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT Device, PIRP Irp)
{
    DriverState *State = StateOf(Device);
    uint32_t File = ModelFileOf(IoGetCurrentIrpStackLocation(Irp));

    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    if (File < QV_MODEL_MAX_FILES)
    {
        // The last handle is gone, yet requests of the file may still be pending (Wine sends the
        // close without a cleanup first): they end here.
        DriverFile *Slot = &State->Files[File];
        if (Slot->Run != nullptr)
            Finish(State, Slot->Run, STATUS_CANCELLED, 0);
        if (Slot->Read != nullptr)
            Finish(State, Slot->Read, STATUS_CANCELLED, 0);
        Slot->Run = nullptr;
        Slot->Read = nullptr;
        Slot->Object = nullptr;
        ModelClose(&State->Model, File);
    }
    TakenCommands Taken;
    TakeCommands(State, &Taken);
    Unlock(State, Irql);
    // A VM on the engine server: its link takes the close over, sends it, and the server ends its
    // guest; the close does not wait for that.
    RunCommands(State, &Taken, nullptr, STATUS_SUCCESS, 0);
    return CompleteNow(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT Device, PIRP Irp)
{
    DriverState *State = StateOf(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    uint32_t File = ModelFileOf(Stack);
    // METHOD_BUFFERED: one system buffer holds the input and receives the output.
    PVOID Buffer = Irp->AssociatedIrp.SystemBuffer;

    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    uint32_t Returned = 0;
    uint32_t Error = ModelControl(&State->Model, File, Stack->Parameters.DeviceIoControl.IoControlCode,
                                  Buffer, Stack->Parameters.DeviceIoControl.InputBufferLength, Buffer,
                                  Stack->Parameters.DeviceIoControl.OutputBufferLength, &Returned);
    TakenCommands Taken;
    TakeCommands(State, &Taken);
    if (Error == QV_MODEL_ERROR_IO_PENDING)
    {
        // A run request: the model ends it after its slice, or when the guest powers off. Or the
        // start of a VM on the engine server, which the model ends with the server's answer.
        NTSTATUS Status = KeepAndUnlock(State, File, false, Irp, Irql);
        RunCommands(State, &Taken, nullptr, STATUS_SUCCESS, 0);
        return Status;
    }
    Unlock(State, Irql);
    // A section or the initrd of a VM on the engine server: the request completes once its bytes,
    // the system buffer's, went out.
    return CompleteOrPend(State, &Taken, Irp, Error, Returned);
}

NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT Device, PIRP Irp)
{
    DriverState *State = StateOf(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    uint32_t Written = 0;
    uint32_t Error = ModelWrite(&State->Model, ModelFileOf(Stack), Irp->AssociatedIrp.SystemBuffer,
                                Stack->Parameters.Write.Length, &Written);
    TakenCommands Taken;
    TakeCommands(State, &Taken);
    Unlock(State, Irql);
    return CompleteOrPend(State, &Taken, Irp, Error, Written);
}

NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT Device, PIRP Irp)
{
    DriverState *State = StateOf(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    uint32_t File = ModelFileOf(Stack);

    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    uint32_t Bytes = 0;
    // The request itself names the read, for the completion and for a cancellation.
    uint32_t Error = ModelRead(&State->Model, File, reinterpret_cast<ULONG_PTR>(Irp),
                               Irp->AssociatedIrp.SystemBuffer, Stack->Parameters.Read.Length, &Bytes);
    if (Error == QV_MODEL_ERROR_IO_PENDING)
    {
        return KeepAndUnlock(State, File, true, Irp, Irql);
    }
    Unlock(State, Irql);
    return CompleteNow(Irp, StatusOfError(Error), Error == 0 ? Bytes : 0);
}

NTSTATUS NTAPI DispatchOther(PDEVICE_OBJECT Device, PIRP Irp)
{
    (void)Device;
    return CompleteNow(Irp, STATUS_SUCCESS, 0);
}

// ---- Time ---------------------------------------------------------------------------------------

VOID NTAPI TickThread(PVOID Context)
{
    auto *State = static_cast<DriverState *>(Context);
    // Capturing the WSK provider can wait: here, not in DriverEntry.
    EngineClientWskStart(&State->Engine);
    LARGE_INTEGER Interval = RelativeMs(kTickMs);
    while (KeWaitForSingleObject(&State->Stop, Executive, KernelMode, FALSE, &Interval) == STATUS_TIMEOUT)
    {
        KIRQL Irql;
        KeAcquireSpinLock(&State->Lock, &Irql);
        ModelTick(&State->Model);
        Unlock(State, Irql);
    }
    // Unloading comes once every handle is closed: every link has ended, and its socket with it.
    EngineClientWskStop(&State->Engine);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- Load and unload ----------------------------------------------------------------------------

VOID NTAPI DriverUnload(PDRIVER_OBJECT Driver)
{
    DeleteLink(kLinkName);
    PDEVICE_OBJECT Device = Driver->DeviceObject;
    if (Device == nullptr)
        return;
    DriverState *State = StateOf(Device);
    // The links that still tear down end first: the system thread ends the WSK client after them.
    EngineClientStop(&State->Engine);
    StopThread(&State->Stop, State->Thread);
    IoDeleteDevice(Device);
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    PDEVICE_OBJECT Device = nullptr;
    NTSTATUS Status = CreateDevice(Driver, sizeof(DriverState), kDeviceName, QV_DEVICE_TYPE, &Device);
    if (!NT_SUCCESS(Status))
        return Status;

    DriverState *State = StateOf(Device);
    RtlZeroMemory(State, sizeof(*State));
    KeInitializeSpinLock(&State->Lock);
    KeInitializeEvent(&State->Stop, NotificationEvent, FALSE);
    KeQueryPerformanceCounter(&State->Frequency);
    QvModelHost Host = {State, HostNow, HostPrint, HostCompleteRun, HostCompleteRead};
    ModelInit(&State->Model, &Host);
    DriverReadParameters(&State->Parameters, RegistryPath);
    // A server named: every VM runs on it. Without one, the model's own guest, as ever.
    EngineClientInit(&State->Engine, &State->Parameters, &State->Lock, &State->Done, &State->Model);

    Status = StartThread(TickThread, State, &State->Thread);
    if (!NT_SUCCESS(Status))
    {
        IoDeleteDevice(Device);
        return Status;
    }

    Status = CreateLink(kLinkName, kDeviceName);
    if (!NT_SUCCESS(Status))
    {
        Driver->DeviceObject = Device;
        DriverUnload(Driver);
        return Status;
    }

    Driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOther;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    Driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    Driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    Driver->DriverUnload = DriverUnload;
    DeviceReady(Device);
    return STATUS_SUCCESS;
}
