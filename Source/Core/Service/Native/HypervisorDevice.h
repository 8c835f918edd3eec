/*
 * The hypervisor device: its one open, which VM control and the guest message channel share
 * (defined in VmControl.cpp). It stands alone so that the channel reaches the device without
 * taking in VM control and the kernel image behind it.
 *
 * A caller may rely on: the open is the only call made, and the handle is the caller's to close.
 */
#pragma once

#include "Platform.h"

/*
 * Opens the hypervisor device for reading and writing, exclusively; INVALID_HANDLE_VALUE on
 * failure with the open's last error. Two modes: FILE_ATTRIBUTE_NORMAL for the VM handle, whose
 * requests complete before the call returns, and FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED for
 * the channel, whose read stays pending with the driver while IoProcessMessages returns.
 */
HANDLE VmOpenHypervisor(DWORD FlagsAndAttributes);
