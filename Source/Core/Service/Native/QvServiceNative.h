/*
 * QV-Service-Native.dll as the host sees it: nine exports and the log callback.
 *
 * Order of use for one VM: LogSetCallback first (every other export may report through the
 * callback, which is called on the calling thread, inside the call); VmCreate; VmLoadInitrd;
 * VmStart; IoAttach with the VM identifier; then VmRun on one thread while another calls
 * IoProcessMessages again and again. To power the guest off: VmCanReceivePowerMessages until it
 * answers nonzero (the guest's power agent listens), then VmStop; VmRun answers 21 once the guest
 * is off. Samples/MinimalHost/MinimalHost.c is a whole host in this order.
 *
 * VmRun runs the guest for one time slice of the driver (tens of milliseconds) and returns: 0
 * when the slice is over and the guest still runs (call VmRun again), 21 (ERROR_NOT_READY) once
 * the guest is off (powered off by VmStop or by itself; every later VmRun answers 21 too), 31
 * (ERROR_GEN_FAILURE) when the guest faulted or its engine ended (the driver says why in a line),
 * any other code when the request failed. A host sends the power query and VmStop between two
 * run requests on the handle: a host on one thread does it between two VmRun calls.
 *
 * Results: the exports that return a DWORD return 0 or a Win32 error code and carry nothing in
 * the thread's last error. VmCreate returns the VM handle or NULL and always sets the last error
 * (0 on success). IoAttach returns the context or NULL with the code as the last error. Output
 * arguments are written only on success.
 *
 * Ownership: the host owns every VM handle (close it with CloseHandle) and every I/O context
 * (never released; it lives until the process ends). The library keeps no other state than the
 * registered callback.
 *
 * Every export uses the stdcall convention and is exported under its decorated name only
 * (_VmCreate@12); the QV_*_FUNC typedefs serve hosts that resolve them with GetProcAddress.
 */
#ifndef QV_SERVICE_NATIVE_H
#define QV_SERVICE_NATIVE_H

#ifdef _WIN32
#include <windows.h>
#else
#include <Win32Layer.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One NUL-terminated 8-bit line, valid only while the callback runs. The library restores its own
 * stack after the call, so a callback that removes its argument itself (stdcall) works as well as
 * this cdecl declaration.
 */
typedef void (*LogCallback)(const char *Line);

/* The state of one guest message channel; opaque to the host. */
typedef struct IoContext IoContext;

typedef IoContext *WINAPI QV_IO_ATTACH_FUNC(DWORD VmId);
typedef DWORD WINAPI QV_IO_PROCESS_MESSAGES_FUNC(IoContext *Context);
typedef void WINAPI QV_LOG_SET_CALLBACK_FUNC(LogCallback Callback);
typedef DWORD WINAPI QV_VM_CAN_RECEIVE_POWER_MESSAGES_FUNC(HANDLE Vm, DWORD *Answer);
typedef HANDLE WINAPI QV_VM_CREATE_FUNC(const char *Name, const char *KernelPath, DWORD *VmId);
typedef DWORD WINAPI QV_VM_LOAD_INITRD_FUNC(HANDLE Vm, const char *InitrdPath);
typedef DWORD WINAPI QV_VM_RUN_FUNC(HANDLE Vm);
typedef DWORD WINAPI QV_VM_START_FUNC(HANDLE Vm);
typedef DWORD WINAPI QV_VM_STOP_FUNC(HANDLE Vm);

#if defined(_WIN32) && !defined(QV_SERVICE_NATIVE_BUILDING)
#define QV_API __declspec(dllimport)
#else
#define QV_API
#endif

/* Opens the guest message channel of a VM; the first IoProcessMessages starts reading. */
QV_API IoContext *WINAPI IoAttach(DWORD VmId);
/* Delivers the guest log lines that have arrived, as "Guest: ..." lines; never waits. */
QV_API DWORD WINAPI IoProcessMessages(IoContext *Context);
/* Registers the callback for every later line; replaces any earlier one. */
QV_API void WINAPI LogSetCallback(LogCallback Callback);
/* *Answer receives the driver's answer (nonzero: the guest takes power messages). */
QV_API DWORD WINAPI VmCanReceivePowerMessages(HANDLE Vm, DWORD *Answer);
/* Creates a VM monitor from a kernel image; *VmId receives the VM identifier. */
QV_API HANDLE WINAPI VmCreate(const char *Name, const char *KernelPath, DWORD *VmId);
/* Hands the initial RAM disk to the VM monitor. */
QV_API DWORD WINAPI VmLoadInitrd(HANDLE Vm, const char *InitrdPath);
/* Runs the VM for one time slice: 0 (slice over, call again), 21 (the guest is off), 31 (a fault). */
QV_API DWORD WINAPI VmRun(HANDLE Vm);
/* Moves the process off processor 0 and starts the VM. */
QV_API DWORD WINAPI VmStart(HANDLE Vm);
/* Asks the guest to power off. */
QV_API DWORD WINAPI VmStop(HANDLE Vm);

#ifdef __cplusplus
}
#endif

#endif /* QV_SERVICE_NATIVE_H */
