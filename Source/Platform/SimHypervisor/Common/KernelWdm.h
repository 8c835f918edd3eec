// <ddk/wdm.h> of mingw-w64 as the kernel drivers and the kernel stream include it, with the one
// declaration they need that it lacks. The other kernel headers of this folder include it, so a
// driver may include them in any order.
#ifndef QV_KERNEL_WDM_H
#define QV_KERNEL_WDM_H

// mingw-w64's wdm.h defines these two as static inline functions of its own, which C++ does not
// accept after the gnu_inline intrinsics of <intrin.h>: keep the intrinsics out.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
extern "C" {
#include <ddk/wdm.h>

// Declared by ntifs.h, which a driver of this kind does not include.
NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
}

#endif // QV_KERNEL_WDM_H
