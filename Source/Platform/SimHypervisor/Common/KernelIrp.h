// The IRP plumbing both kernel drivers share (Reference/Driver, Scripted/Driver): completing a
// request, the file a request belongs to, keeping a request pending with a cancel routine and
// claiming it back, the requests a call ended that wait for the lock to be released, and the
// device and link that DriverEntry creates and unload deletes. Each driver keeps its own lock and
// its own cancel routine; what they do is the driver's, not the plumbing's.
//
// Freestanding like the drivers (no C runtime, allocation, exceptions or static constructors).
#ifndef QV_KERNEL_IRP_H
#define QV_KERNEL_IRP_H

#include "ErrorStatus.h"
#include "KernelWdm.h"

namespace QvKernel
{

// A Win32 code as the status of a request: one that the caller's GetLastError gives back.
inline NTSTATUS StatusOfError(uint32_t Error)
{
    return static_cast<NTSTATUS>(QvNtStatusOfError(Error));
}

inline UNICODE_STRING String(PCWSTR Text)
{
    UNICODE_STRING S;
    RtlInitUnicodeString(&S, Text);
    return S;
}

inline NTSTATUS CompleteNow(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The number the driver gave the request's file at its open (FsContext); 0 for a request without
// a file object or of a file never opened.
inline uint32_t FileOf(PIO_STACK_LOCATION Stack)
{
    return Stack->FileObject != nullptr
               ? static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(Stack->FileObject->FsContext))
               : 0;
}

inline void SetFileOf(PIO_STACK_LOCATION Stack, uint32_t File)
{
    if (Stack->FileObject != nullptr)
        Stack->FileObject->FsContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(File));
}

// ---- Kept requests ------------------------------------------------------------------------------

// Keeps a request pending with Cancel as its cancel routine, under the driver's lock (which the
// routine takes too, so it cannot end the request before the lock is released). False when the
// request was cancelled before the routine was set: nobody else ends it, the caller forgets it and
// completes it as cancelled.
inline bool Keep(PIRP Irp, PDRIVER_CANCEL Cancel)
{
    IoSetCancelRoutine(Irp, Cancel);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr)
        return false;
    IoMarkIrpPending(Irp);
    return true;
}

// Takes a kept request away from its cancel routine: false when the routine is already on the way
// and completes it.
inline bool Claim(PIRP Irp)
{
    return IoSetCancelRoutine(Irp, nullptr) != nullptr;
}

// The requests ended while the driver's lock is held, completed once it is released. They are
// chained through the first driver context of each, which the driver owns once it claimed it.
struct DoneList
{
    PIRP First;
    PIRP Last;
};

// Queues a claimed request for completion; Information counts only for a success.
inline void Queue(DoneList *Done, PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Status == STATUS_SUCCESS ? Information : 0;
    Irp->Tail.Overlay.DriverContext[0] = nullptr;
    if (Done->Last != nullptr)
        Done->Last->Tail.Overlay.DriverContext[0] = Irp;
    else
        Done->First = Irp;
    Done->Last = Irp;
}

// Releases the driver's lock, then completes what was queued while it was held, in order.
inline void Unlock(KSPIN_LOCK *Lock, KIRQL Irql, DoneList *Done)
{
    PIRP Irp = Done->First;
    Done->First = nullptr;
    Done->Last = nullptr;
    KeReleaseSpinLock(Lock, Irql);
    while (Irp != nullptr)
    {
        PIRP Next = static_cast<PIRP>(Irp->Tail.Overlay.DriverContext[0]);
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        Irp = Next;
    }
}

// ---- Devices and links --------------------------------------------------------------------------

// A device of buffered I/O with an extension of ExtensionSize bytes; still initialising until
// DeviceReady.
inline NTSTATUS CreateDevice(PDRIVER_OBJECT Driver, ULONG ExtensionSize, PCWSTR Name, ULONG Type,
                             PDEVICE_OBJECT *Device)
{
    UNICODE_STRING S = String(Name);
    *Device = nullptr;
    NTSTATUS Status = IoCreateDevice(Driver, ExtensionSize, &S, Type, 0, FALSE, Device);
    if (!NT_SUCCESS(Status))
    {
        *Device = nullptr;
        return Status;
    }
    (*Device)->Flags |= DO_BUFFERED_IO;
    return STATUS_SUCCESS;
}

inline void DeviceReady(PDEVICE_OBJECT Device)
{
    Device->Flags &= ~DO_DEVICE_INITIALIZING;
}

// The Win32 name (\DosDevices\...) of a device.
inline NTSTATUS CreateLink(PCWSTR Link, PCWSTR Device)
{
    UNICODE_STRING L = String(Link);
    UNICODE_STRING D = String(Device);
    return IoCreateSymbolicLink(&L, &D);
}

inline NTSTATUS DeleteLink(PCWSTR Link)
{
    UNICODE_STRING L = String(Link);
    return IoDeleteSymbolicLink(&L);
}

} // namespace QvKernel

#endif // QV_KERNEL_IRP_H
