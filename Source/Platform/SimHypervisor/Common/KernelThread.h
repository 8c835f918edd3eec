// Times and system threads as the kernel drivers and the kernel stream use them: every time in
// milliseconds, every wait for a thread with a bound where something may keep it from ending.
//
// Freestanding like the drivers; called at PASSIVE_LEVEL.
#ifndef QV_KERNEL_THREAD_H
#define QV_KERNEL_THREAD_H

#include "KernelWdm.h"

namespace QvKernel
{

// Ms from now, as the kernel's waits and delays take a relative time: negative, in 100 ns units.
inline LARGE_INTEGER RelativeMs(ULONG Ms)
{
    LARGE_INTEGER Time;
    Time.QuadPart = -static_cast<LONGLONG>(Ms) * 10000;
    return Time;
}

inline void Delay(ULONG Ms)
{
    LARGE_INTEGER Interval = RelativeMs(Ms);
    KeDelayExecutionThread(KernelMode, FALSE, &Interval);
}

// A system thread running Routine(Context). Its handle is a kernel handle: no process holds it,
// whichever thread calls, and any thread of the driver may wait for it and close it.
inline NTSTATUS StartThread(PKSTART_ROUTINE Routine, PVOID Context, HANDLE *Thread)
{
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return PsCreateSystemThread(Thread, THREAD_ALL_ACCESS, &Attributes, nullptr, nullptr, Routine, Context);
}

// Waits up to Ms for a thread (no bound for 0); true once it has ended. The handle stays open.
inline bool WaitThread(HANDLE Thread, ULONG Ms)
{
    LARGE_INTEGER Timeout = RelativeMs(Ms);
    return ZwWaitForSingleObject(Thread, FALSE, Ms != 0 ? &Timeout : nullptr) == STATUS_SUCCESS;
}

// WaitThread, and the handle closed once the thread has ended; false leaves it open for a wait
// after whatever is to end the thread.
inline bool JoinThread(HANDLE Thread, ULONG Ms)
{
    if (!WaitThread(Thread, Ms))
        return false;
    ZwClose(Thread);
    return true;
}

// What unloading does with a driver's worker: sets the event the worker watches, then waits for
// it to end (no bound: it ends once it sees the event) and closes its handle. Only the event for
// a worker that never started (a null handle).
inline void StopThread(PKEVENT Stop, HANDLE Thread)
{
    KeSetEvent(Stop, IO_NO_INCREMENT, FALSE);
    if (Thread == nullptr)
        return;
    WaitThread(Thread, 0);
    ZwClose(Thread);
}

} // namespace QvKernel

#endif // QV_KERNEL_THREAD_H
