// The engine-server client of reference.sys: with an engine server named in the service key's
// Parameters (DriverParameters.h), every VM runs on the server instead of the model's own guest.
// Each VM has a link of its own: a TCP stream to the server (EngineProtocol.h over WskStream.h), a
// link thread that connects (the token, the hello), sends what the model's commands ask for and
// tears down, and a receive thread that hands what the server reports to the model, under the
// driver's lock.
//
// No dispatch routine waits here. The dispatch routine takes the model's commands under its lock
// and hands each to EngineRunCommand once the lock is released; that queues it for the VM's link
// thread and returns. A section's or the initrd's request stays pending until the link thread has
// sent its bytes, which go out straight from the request's system buffer, and is completed there.
// The start request is kept by the model; the server's answer, or the link's failure, goes to
// ModelEngineStarted, which ends it. A close hands the link over to its own teardown.
//
// Every wait of a link is bounded: a send the server does not take (it stopped reading), the
// start's answer and the server's end after a close. A VM whose server stops reading or answering
// ends with a driver line, and its link after it; other VMs' links go on meanwhile.
//
// Freestanding like the driver; every function runs at PASSIVE_LEVEL.
#ifndef QV_ENGINE_CLIENT_H
#define QV_ENGINE_CLIENT_H

#include "DriverParameters.h"
#include "EngineProtocol.h"
#include "KernelIrp.h"
#include "ReferenceModel.h"
#include "WskStream.h"

#include <stdint.h>

namespace QvReferenceDriver
{

// A VM being closed keeps its link while the next VM of its slot may already want one.
constexpr uint32_t kEngineLinks = 2 * QV_MODEL_MAX_VMS;
// The largest frame the server sends: a whole guest message after its header. A link receives
// into room for two, so that a receive can take the rest of one frame and the start of the next.
constexpr uint32_t kEngineReceiveSize = sizeof(QvEngineHeader) + GUEST_MESSAGE_READ_SIZE;
// The commands a link holds before its thread has sent them: a host's sections, initrd and start
// come one request at a time, and each request waits for its own.
constexpr uint32_t kEngineQueueSize = 16;

// A command of the model for a link thread, and the request that waits for it (null for none).
struct EngineWork
{
    QvModelCommand Command;
    PIRP Irp; // completed with Status and Information once the command's bytes went out
    NTSTATUS Status;
    ULONG_PTR Information;
};

struct EngineClient;

// Where a link's start is: what the receive thread and the link thread agree on (the link's Lock).
enum EngineStartPhase : uint32_t
{
    START_NONE = 0, // no start sent yet
    START_WAITING,  // sent: the answer is due by AnswerDue
    START_RUNNING,  // answered 0 and reported: the guest runs
    START_ENDED     // answered with a failure, or not in time: reported, the VM is off
};

// One VM's connection to the server. InUse, Attached, Started, NoThread and the queue are guarded
// by the client's lock; the start's phase, the failure and ReceiveEnded by the link's own lock; the
// rest belongs to the link's threads.
struct EngineLink
{
    // Kept when the link is taken again: the link's thread, which ends right after it gave the link
    // up. The next VM's thread takes the last one's over (Former), waits for it and closes it, so
    // that no dispatch routine waits; unloading waits for what is left.
    HANDLE Sender;
    HANDLE Former;
    // Cleared for each VM, from here on.
    uint8_t InUse;    // (client lock) a VM's, until its thread has torn it down
    uint8_t Attached; // (client lock) the model's VM is still there: no close yet
    uint8_t Started;  // (client lock) its thread was started, or the attempt failed
    uint8_t NoThread; // (client lock) the attempt failed: commands end at once, with the failure
    uint32_t VmId;
    EngineClient *Client;
    HANDLE Receiver; // the receive thread
    QvKernel::WskStream *Stream;
    volatile LONG Closing;   // the close was queued: the receive thread offers no more messages
    volatile LONG Unloading; // the driver unloads under the VM: the link ends without its close
    KEVENT Wake;             // work was queued, the start was answered, or the receive thread ended
    uint32_t QueueHead;      // (client lock) the queue: QueueCount commands from QueueHead
    uint32_t QueueCount;
    EngineWork Queue[kEngineQueueSize];
    KSPIN_LOCK Lock;
    uint32_t FailCode; // the first failure of the connection, and its line (Lock)
    char FailLine[QV_MODEL_LINE_SIZE];
    uint32_t StartPhase;   // EngineStartPhase (Lock)
    uint64_t AnswerDue;    // the link thread's: when START_WAITING ends without an answer
    uint8_t ReceiveEnded;  // the receive thread has handed over its last frame (Lock)
    uint8_t Off;           // the receive thread's: the server reported the guest's end
    uint32_t ReceiveStart; // the receive thread's: where the unread bytes of Receive begin,
    uint32_t ReceiveHave;  // how many there are,
    uint32_t ReceiveTaken; // and how many of them the frame handed out last holds
    // The handshake: the token, read at each connect, kept until the driver's proof is made; the
    // driver's nonce; Proven once the server's proof checked out and the hello went out, which
    // Handshake signals (or the receive thread's end).
    uint8_t Token[QV_ENGINE_TOKEN_SIZE];
    uint8_t ClientNonce[QV_ENGINE_NONCE_SIZE];
    uint8_t Proven;
    KEVENT Handshake;
    // The two buffers stay last: a new link clears everything before them.
    uint8_t Frame[sizeof(QvEngineHeader) + sizeof(QvEngineStart) + QV_ENGINE_COMMAND_LINE_MAX];
    uint8_t Receive[2 * kEngineReceiveSize];
};

// The client, inside the device extension (nonpaged: the links' buffers are the streams').
struct EngineClient
{
    const DriverParameters *Parameters;
    // The driver's lock, which guards the model and the requests it ended (completed once the lock
    // is released). The client's own Lock is never held while it is taken.
    KSPIN_LOCK *ModelLock;
    QvKernel::DoneList *Done;
    QvModel *Model;
    LARGE_INTEGER Frequency; // of the performance counter, for the links' deadlines
    KSPIN_LOCK Lock;         // the links' table and queues
    KEVENT WskReady;         // EngineClientWskStart has run: WskStatus holds its status
    NTSTATUS WskStatus;
    EngineLink Links[kEngineLinks];
};

// Sets the client up over the driver's model and lock; with an engine server in the Parameters,
// every VM created from now on runs on the server (ModelSetExternal).
void EngineClientInit(EngineClient *Client, const DriverParameters *Parameters, KSPIN_LOCK *ModelLock,
                      QvKernel::DoneList *Done, QvModel *Model);

// Capturing the WSK provider can wait: the driver's own system thread calls this once, not
// DriverEntry; the links wait for it. Nothing without a server.
void EngineClientWskStart(EngineClient *Client);
// Once every link has ended (EngineClientStop), as before unloading.
void EngineClientWskStop(EngineClient *Client);

// Hands one command that the dispatch routine took from the model (ModelTakeCommand) to its VM's
// link thread, the driver's lock released; never waits for the server. Irp, when not null, is the
// request whose system buffer holds the command's Bytes, and Status and Information what it ends
// with: true when the client took it (the link thread completes it once the bytes went out, and
// the dispatch routine returns STATUS_PENDING), false when the dispatch routine completes it.
bool EngineRunCommand(EngineClient *Client, const QvModelCommand *Command, PIRP Irp, NTSTATUS Status,
                      ULONG_PTR Information);

// Unloading: a VM that is still open (Wine unloads a driver whose handles are open) ends with
// the driver's line "the driver is unloading" and its run request with 31, and its connection is
// cut, which ends its guest on the server; then waits for the link threads that still tear down
// (each within its bounds) and closes their handles.
void EngineClientStop(EngineClient *Client);

} // namespace QvReferenceDriver

#endif // QV_ENGINE_CLIENT_H
