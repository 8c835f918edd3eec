// The engine-server client of reference.sys: with an engine server named in the service key's
// Parameters (DriverParameters.h), every VM runs on the server instead of the model's own guest.
// Each VM has a link of its own: a TCP stream to the server (EngineProtocol.h over WskStream.h), a
// link thread that connects (the token, the hello), sends and tears down, and a receive thread
// that hands what the server reports to the model, under the driver's lock.
//
// The model's engine table forwards each VM's engine calls here. The table is called under the
// driver's lock, so it only records what is to be sent (EngineTakeWork takes it, still under the
// lock); the dispatch routine hands that to the VM's link thread once the lock is released
// (EngineRunWork), and waits for it before the request completes, so that a section's bytes go
// out straight from the request's system buffer.
//
// Freestanding like the driver; everything but the table and EngineTakeWork runs at PASSIVE_LEVEL.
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

// What a table call leaves for the dispatch routine to carry out once the lock is released.
enum EngineWorkKind : uint32_t
{
    WORK_NONE = 0,
    WORK_SECTION,
    WORK_INITRD,
    WORK_START,
    WORK_POWER,
    WORK_CLOSE
};

struct EngineLink;
struct EngineClient;

struct EngineWork
{
    uint32_t Kind;
    EngineLink *Link;
    uint32_t Address;
    uint32_t Size;
    const uint8_t *Bytes; // the request's; null for a zero-filled section
    uint32_t Payload;
};

// One VM's connection to the server. The fields the table sets are guarded by the driver's lock;
// Fail and Answer by the link's own lock; the rest belongs to the link's threads.
struct EngineLink
{
    uint8_t InUse;    // (driver lock)
    uint8_t Attached; // (driver lock) the model's VM is still there
    uint32_t VmId;
    VmBootSymbols Symbols;   // the start's, from the model's check
    char Name[VM_NAME_SIZE]; // the start's
    EngineClient *Client;
    HANDLE Sender;   // the link thread: connects, sends, and tears down
    HANDLE Receiver; // the receive thread
    QvKernel::WskStream *Stream;
    volatile LONG Closing;
    KEVENT Gate; // one dispatch routine at a time hands work over
    KEVENT WorkReady;
    KEVENT WorkDone;
    EngineWork Work;
    KSPIN_LOCK Lock;
    uint32_t FailCode; // the first failure of the connection, and its line (Lock)
    char FailLine[QV_MODEL_LINE_SIZE];
    uint8_t Answered; // the start's answer came (Lock)
    uint32_t AnswerCode;
    char AnswerLine[QV_ENGINE_TEXT_MAX + 1];
    KEVENT AnswerEvent;    // the answer came, or the connection ended
    uint8_t Off;           // the server reported the guest's end
    uint32_t ReceiveStart; // the receive thread's: where the unread bytes of Receive begin,
    uint32_t ReceiveHave;  // how many there are,
    uint32_t ReceiveTaken; // and how many of them the frame handed out last holds
    uint8_t Token[QV_ENGINE_TOKEN_SIZE];
    // The two buffers stay last: a new link clears everything before them.
    uint8_t Frame[sizeof(QvEngineHeader) + sizeof(QvEngineStart) + QV_ENGINE_COMMAND_LINE_MAX];
    uint8_t Receive[2 * kEngineReceiveSize];
};

// The client, inside the device extension (nonpaged: the links' buffers are the streams').
struct EngineClient
{
    const DriverParameters *Parameters;
    // The driver's lock, which guards the model, the requests it ended (completed once the lock is
    // released) and the table's fields of the links.
    KSPIN_LOCK *ModelLock;
    QvKernel::DoneList *Done;
    QvModel *Model;
    EngineWork Deferred; // what the table asked for during the current call (WORK_NONE: nothing)
    KEVENT WskReady;     // EngineClientWskStart has run: WskStatus holds its status
    NTSTATUS WskStatus;
    EngineLink Links[kEngineLinks];
};

// Sets the client up over the driver's model and lock; with an engine server in the Parameters it
// becomes the model's engine: every VM created from now on runs on the server.
void EngineClientInit(EngineClient *Client, const DriverParameters *Parameters, KSPIN_LOCK *ModelLock,
                      QvKernel::DoneList *Done, QvModel *Model);

// Capturing the WSK provider can wait: the driver's own system thread calls this once, not
// DriverEntry; the links wait for it. Nothing without a server.
void EngineClientWskStart(EngineClient *Client);
// Once every link has ended (every handle is closed, as before unloading).
void EngineClientWskStop(EngineClient *Client);

// Takes what the model's call left, under the driver's lock.
EngineWork EngineTakeWork(EngineClient *Client);

// Carries the work out, the lock released: hands it to the link's thread and waits until it went
// out. Error is the model's code of the request; the code the request ends with comes back: the
// server's answer for a start, Error otherwise.
uint32_t EngineRunWork(EngineClient *Client, const EngineWork *Work, uint32_t Error);

} // namespace QvReferenceDriver

#endif // QV_ENGINE_CLIENT_H
