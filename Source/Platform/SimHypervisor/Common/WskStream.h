// A TCP byte stream for kernel drivers over Winsock Kernel (WSK): one IPv4 connection, blocking
// calls, bytes in and bytes out. It knows no protocol: what goes over it is its caller's.
//
// Every call is made at PASSIVE_LEVEL from a system thread (a worker of the driver, never a user
// thread's dispatch routine: the socket would then belong to that process). Every call returns
// once what it started has ended and every IRP, MDL and block it allocated is freed again; none
// waits on a call that the platform left unfinished (see WskStream.cpp for Wine's).
//
// Buffers given to Send and Receive must be nonpaged (pool or the driver's own data): the MDLs
// are built over them in place, with no copy and no page locking.
//
// One thread may send while another receives; two sends or two receives of one stream at the
// same time are not allowed. Close may come from any thread at any time: a call of another thread
// that waits then ends (a pending receive with STATUS_CANCELLED), and every later call fails.
//
// Freestanding like the drivers; linked with netio.
#ifndef QV_WSK_STREAM_H
#define QV_WSK_STREAM_H

#include "KernelWdm.h"

#include <stddef.h>
#include <stdint.h>

namespace QvKernel
{

// Registers the driver as a WSK client and captures the provider, waiting up to TimeoutMs for
// the WSK subsystem to come up: capture can block that long, so a driver calls it from its own
// system thread, not from DriverEntry. Once per driver; STATUS_SUCCESS when it was started already.
NTSTATUS WskStart(ULONG TimeoutMs);

// Releases the provider and deregisters; deregistering waits for every socket to be closed, so
// every stream is freed first. Nothing when not started.
void WskStop();

struct WskStream;

// A connection to Address:Port (Address in host order, 0x7F000001 is 127.0.0.1). A connect that
// has not completed in TimeoutMs is cancelled and fails with STATUS_IO_TIMEOUT; no listener gives
// STATUS_CONNECTION_REFUSED. *Stream is null on failure.
NTSTATUS WskStreamConnect(uint32_t Address, uint16_t Port, ULONG TimeoutMs, WskStream **Stream);

// Sends all Size bytes: STATUS_SUCCESS once the platform took every byte.
NTSTATUS WskStreamSend(WskStream *Stream, const void *Data, size_t Size);

// WskStreamSend, bounded: a piece of at most 1 MiB that the platform has not taken within
// TimeoutMs (0: no bound) closes the stream and fails with STATUS_IO_TIMEOUT, so that a peer that
// stopped reading holds its sender that long at most. The stream is of no use after that.
NTSTATUS WskStreamSendWithin(WskStream *Stream, const void *Data, size_t Size, ULONG TimeoutMs);

// Whether a send ran out of its time and closed the stream: the reason a receive of another
// thread ended (a receive that the close ends finds it true).
bool WskStreamTimedOut(WskStream *Stream);

// Receives between 1 and Size bytes (Size > 0), or 0 bytes with STATUS_SUCCESS when the peer has
// closed its side.
NTSTATUS WskStreamReceive(WskStream *Stream, void *Data, size_t Size, size_t *Received);

// Receives exactly Size bytes; STATUS_GRACEFUL_DISCONNECT when the peer closed before they all
// came. *Received counts what came in both cases.
NTSTATUS WskStreamReceiveExact(WskStream *Stream, void *Data, size_t Size, size_t *Received);

// Closes the socket (an abortive close when bytes are still in flight). Returns once no call of
// another thread is inside the socket any more; a call still waiting ends soon after. Idempotent.
void WskStreamClose(WskStream *Stream);

// Closes the stream if needed and frees it, once no other thread uses it. Null is allowed.
void WskStreamFree(WskStream *Stream);

// The IRPs, MDLs and blocks of this module that are allocated now: 0 whenever no call runs and no
// stream exists.
LONG WskOutstanding();

// "a.b.c.d" (Length characters, no terminator needed) as an address in host order; false for
// anything else.
bool WskParseIpv4(const WCHAR *Text, size_t Length, uint32_t *Address);

} // namespace QvKernel

#endif // QV_WSK_STREAM_H
