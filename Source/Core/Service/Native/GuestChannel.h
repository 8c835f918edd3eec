/*
 * The guest message channel (GuestChannel.cpp): the exports IoAttach and IoProcessMessages
 * (declared in QvServiceNative.h) and the walk over a buffer of guest messages.
 *
 * A caller may rely on: IoProcessMessages never waits; each message of a buffer turns into one
 * line up to the first bad one, which ends the walk with a line of its own, and no read leaves
 * the buffer whatever lengths its headers claim.
 */
#pragma once

#include "Platform.h"
#include "QvHypervisor.h"

#include <stdint.h>

/* The channel of one VM: its overlapped device handle, the read that may be outstanding, and the
 * buffer that read fills. The host never sees inside it. */
struct IoContext
{
    HANDLE IoHandle;
    BOOLEAN ReadPending;
    OVERLAPPED Overlapped;
    uint8_t Buffer[GUEST_MESSAGE_READ_SIZE];
};

/* 0, 122 or 13; logs every message of the buffer up to the first bad one. */
DWORD IoDispatchMessages(uint8_t *Buffer, DWORD Count);
