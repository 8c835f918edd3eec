// The engine-server client of reference.sys (EngineClient.h).

#include "EngineClient.h"

#include "DriverCrypto.h"
#include "KernelThread.h"
#include "LineText.h"
#include "Qemu/GuestDefaults.h"

#include <ByteOrder.h>

namespace QvReferenceDriver
{
namespace
{

using namespace QvKernel;

// How long the WSK subsystem may take to come up, a connect to the server, the server's answer to
// a start (it builds the boot image and starts QEMU), and its end of a closed VM's connection
// (it ends the VM's QEMU first).
constexpr ULONG kWskStartMs = 10000;
constexpr ULONG kConnectMs = 5000;
// How long the server may take to prove it holds the token once the challenge went out: the
// server's own bound on a whole handshake.
constexpr ULONG kProofMs = 5000;
constexpr ULONG kAnswerMs = 60000;
constexpr ULONG kCloseMs = 10000;
// How long the server may leave a piece of a send (up to 1 MiB) untaken: longer, and it stopped
// reading.
constexpr ULONG kSendMs = 10000;
// A guest message that no channel has room for yet is offered again this often.
constexpr ULONG kRetryMs = 10;

// ERROR_ACCESS_DENIED, which the model has no use for: a peer that cannot prove it holds the
// token, as the server answers a driver that cannot.
constexpr uint32_t kAccessDenied = 5;

const char kNoLink[] = "every link of the driver to the engine server is in use";
const char kQueueFull[] = "more requests wait for the engine server than the driver holds";
const char kNoAnswer[] = "no answer from the engine server in time";
const char kUnloading[] = "the driver is unloading";

// Releases the driver's lock, then completes what the model ended while it was held.
void ModelUnlock(EngineClient *Client, KIRQL Irql)
{
    Unlock(Client->ModelLock, Irql, Client->Done);
}

// Milliseconds of the performance counter, which never goes back.
uint64_t NowMs(const EngineClient *Client)
{
    uint64_t Count = static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart);
    uint64_t PerSecond = static_cast<uint64_t>(Client->Frequency.QuadPart);
    return Count / PerSecond * 1000u + Count % PerSecond * 1000u / PerSecond;
}

// "a.b.c.d:port", as the connect's line names the server.
void LineAddress(LineText *Line, uint32_t Address, uint32_t Port)
{
    for (int Shift = 24; Shift >= 0; Shift -= 8)
    {
        LineDecimal(Line, (Address >> Shift) & 0xFF);
        if (Shift != 0)
            LinePut(Line, ".");
    }
    LinePut(Line, ":");
    LineDecimal(Line, Port);
}

// ---- The link's failure -------------------------------------------------------------------------

// Records the connection's first failure: the start's answer when it has not come yet. The
// server's own refusal (Override) says more than the failed sends that may have come before it.
void LinkFail(EngineLink *Link, uint32_t Code, const char *Line, bool Override = false)
{
    KIRQL Irql;
    KeAcquireSpinLock(&Link->Lock, &Irql);
    if (Link->FailCode == 0 || Override)
    {
        Link->FailCode = Code;
        LineText Text = LineBegin(Link->FailLine, sizeof(Link->FailLine));
        LinePut(&Text, Line);
    }
    KeReleaseSpinLock(&Link->Lock, Irql);
}

bool LinkFailed(EngineLink *Link)
{
    KIRQL Irql;
    KeAcquireSpinLock(&Link->Lock, &Irql);
    bool Failed = Link->FailCode != 0;
    KeReleaseSpinLock(&Link->Lock, Irql);
    return Failed;
}

// A send or receive that failed: the connection is no use any more.
void LinkSendFailed(EngineLink *Link, NTSTATUS Status)
{
    char Line[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Line, sizeof(Line));
    LinePut(&Text, "the connection to the engine server failed (status ");
    LineHex(&Text, static_cast<uint32_t>(Status));
    LinePut(&Text, ")");
    LinkFail(Link, QV_MODEL_ERROR_GEN_FAILURE, Line);
}

// A send that failed; one the server did not take in time has closed the stream.
void LinkSendEnded(EngineLink *Link, NTSTATUS Status)
{
    if (Status == STATUS_IO_TIMEOUT)
        LinkFail(Link, QV_MODEL_ERROR_GEN_FAILURE, "the engine server stopped reading");
    else
        LinkSendFailed(Link, Status);
}

// ---- The token ----------------------------------------------------------------------------------

// The server's token from its file: the token's hex digits and a line end. The text is wiped
// again; only the link's nonpaged copy stays, until the driver's proof is made.
NTSTATUS ReadToken(const WCHAR *Path, uint8_t *Token)
{
    UNICODE_STRING Name = String(Path);
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    IO_STATUS_BLOCK Io;
    HANDLE File = nullptr;
    NTSTATUS Status = ZwCreateFile(&File, GENERIC_READ | SYNCHRONIZE, &Attributes, &Io, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (!NT_SUCCESS(Status))
        return Status;
    char Text[QV_ENGINE_TOKEN_FILE_SIZE + 1];
    RtlZeroMemory(Text, sizeof(Text));
    Status = ZwReadFile(File, nullptr, nullptr, nullptr, &Io, Text, sizeof(Text), nullptr, nullptr);
    ZwClose(File);
    if (NT_SUCCESS(Status) &&
        EngineTokenFromFile(Text, static_cast<uint32_t>(Io.Information), Token) != QV_ENGINE_TOKEN_READ)
        Status = STATUS_INVALID_PARAMETER;
    RtlSecureZeroMemory(Text, sizeof(Text));
    return Status;
}

// ---- Frames -------------------------------------------------------------------------------------

// Sends the frame's head, then its data from where it lies.
NTSTATUS SendFrame(EngineLink *Link, const QvEngineFrame *Frame)
{
    uint8_t Head[sizeof(QvEngineHeader) + sizeof(QvEngineStart)];
    uint32_t Size = EngineEncodeHead(Frame, Head, sizeof(Head));
    if (Size == 0)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS Status = WskStreamSendWithin(Link->Stream, Head, Size, kSendMs);
    if (NT_SUCCESS(Status) && Frame->DataSize != 0)
        Status = WskStreamSendWithin(Link->Stream, Frame->Data, Frame->DataSize, kSendMs);
    return Status;
}

// A small frame in one send, from the link's buffer: the server reads it whole at once (no
// TCP_NODELAY on Wine's side, so a frame in two sends could wait for an acknowledgement).
NTSTATUS SendWhole(EngineLink *Link, const QvEngineFrame *Frame)
{
    uint32_t Size = EngineEncodeFrame(Frame, Link->Frame, sizeof(Link->Frame));
    if (Size == 0)
        return STATUS_INVALID_PARAMETER;
    return WskStreamSendWithin(Link->Stream, Link->Frame, Size, kSendMs);
}

// A section or the initrd, in chunks of at most QV_ENGINE_CHUNK_MAX bytes, from the request's
// buffer.
NTSTATUS SendPiece(EngineLink *Link, const QvModelCommand *Command)
{
    QvEngineFrame Frame;
    RtlZeroMemory(&Frame, sizeof(Frame));
    Frame.Type = Command->Kind == QV_COMMAND_SECTION ? QV_ENGINE_SECTION : QV_ENGINE_INITRD;
    Frame.Address = Command->Address;
    Frame.PieceSize = Command->Size;
    if (Command->Bytes == nullptr)
    {
        Frame.ZeroFill = 1;
        return SendWhole(Link, &Frame);
    }
    uint32_t Offset = 0;
    do
    {
        uint32_t Left = Command->Size - Offset;
        Frame.Offset = Offset;
        Frame.Data = Command->Bytes + Offset;
        Frame.DataSize = Left < QV_ENGINE_CHUNK_MAX ? Left : QV_ENGINE_CHUNK_MAX;
        NTSTATUS Status = SendFrame(Link, &Frame);
        if (!NT_SUCCESS(Status))
            return Status;
        Offset += Frame.DataSize;
    } while (Offset < Command->Size);
    return STATUS_SUCCESS;
}

NTSTATUS SendCommand(EngineLink *Link, const QvModelCommand *Command)
{
    QvEngineFrame Frame;
    RtlZeroMemory(&Frame, sizeof(Frame));
    char Name[VM_NAME_SIZE];
    switch (Command->Kind)
    {
    case QV_COMMAND_SECTION:
    case QV_COMMAND_INITRD:
        return SendPiece(Link, Command);
    case QV_COMMAND_START:
        // The name as the create request had it: NUL-terminated, the rest zero.
        RtlZeroMemory(Name, sizeof(Name));
        RtlCopyMemory(Name, Command->Name,
                      Command->NameLength < VM_NAME_SIZE ? Command->NameLength : VM_NAME_SIZE - 1);
        Frame.Type = QV_ENGINE_START;
        Frame.Name = Name;
        Frame.Symbols = Command->Symbols;
        Frame.PageOffset = QV_GUEST_DEFAULT_PAGE_OFFSET;
        // The command line the Parameters name goes as the driver's own, kept exactly; without one
        // the server's engine gives the guest its own, with the boot profile the Parameters ask for.
        Frame.CommandLineSource = Link->Client->Parameters->CommandLineLength != 0
                                      ? QV_ENGINE_COMMAND_LINE_DRIVER
                                      : QV_ENGINE_COMMAND_LINE_ENGINE;
        Frame.BootProfile = Link->Client->Parameters->BootProfile;
        Frame.Data = reinterpret_cast<const uint8_t *>(Link->Client->Parameters->CommandLine);
        Frame.DataSize = Link->Client->Parameters->CommandLineLength;
        return SendWhole(Link, &Frame);
    case QV_COMMAND_POWER:
        Frame.Type = QV_ENGINE_POWER;
        Frame.Payload = Command->Payload;
        return SendWhole(Link, &Frame);
    case QV_COMMAND_CLOSE:
        Frame.Type = QV_ENGINE_CLOSE;
        return SendWhole(Link, &Frame);
    default:
        return STATUS_SUCCESS;
    }
}

// ---- The start's answer -------------------------------------------------------------------------

// Hands the start's answer to the model, which ends the kept start request and decides the VM's
// state and line: once per start, whichever of the link's threads comes first (the receive thread
// with the server's answer or the connection's end, the link thread with a failure before the
// start went out or with the answer's time up). The server's answer counts only for a start it
// was sent. Why is copied before the lock is taken.
void AnswerStart(EngineLink *Link, uint32_t Code, const char *Why, bool FromServer = false)
{
    KIRQL Irql;
    KeAcquireSpinLock(&Link->Lock, &Irql);
    bool Mine = Link->StartPhase == START_WAITING || (Link->StartPhase == START_NONE && !FromServer);
    if (Mine)
        Link->StartPhase = Code == 0 ? START_RUNNING : START_ENDED;
    KeReleaseSpinLock(&Link->Lock, Irql);
    if (!Mine)
        return;
    EngineClient *Client = Link->Client;
    KeAcquireSpinLock(Client->ModelLock, &Irql);
    ModelEngineStarted(Client->Model, Link->VmId, Code, Why);
    ModelUnlock(Client, Irql);
}

// The connection's failure as the start's answer: its first failure and line, or Otherwise.
void AnswerStartFailed(EngineLink *Link, const char *Otherwise)
{
    char Why[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Why, sizeof(Why));
    KIRQL Irql;
    KeAcquireSpinLock(&Link->Lock, &Irql);
    uint32_t Code = Link->FailCode != 0 ? Link->FailCode : QV_MODEL_ERROR_GEN_FAILURE;
    LinePut(&Text, Link->FailCode != 0 ? Link->FailLine : Otherwise);
    KeReleaseSpinLock(&Link->Lock, Irql);
    AnswerStart(Link, Code, Why);
}

// ---- The handshake ------------------------------------------------------------------------------

// The peer did not prove it holds the token: whatever listens on the port is not the server, or
// not one of this token. It has had nothing but the driver's nonce.
void ProveFailed(EngineLink *Link, bool Override = false)
{
    const DriverParameters *Config = Link->Client->Parameters;
    char Line[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Line, sizeof(Line));
    LinePut(&Text, "the engine server at ");
    LineAddress(&Text, Config->Address, Config->Port);
    LinePut(&Text, " could not prove it holds the token");
    LinkFail(Link, kAccessDenied, Line, Override);
}

// A keyed hash of the handshake that could not be made.
void HashFailed(EngineLink *Link, NTSTATUS Status)
{
    char Line[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Line, sizeof(Line));
    LinePut(&Text, "the driver's keyed hash for the engine server's handshake failed (status ");
    LineHex(&Text, static_cast<uint32_t>(Status));
    LinePut(&Text, ")");
    LinkFail(Link, QV_MODEL_ERROR_GEN_FAILURE, Line);
}

// The role's proof with the link's token over the driver's nonce and the server's.
NTSTATUS MakeProof(EngineLink *Link, uint32_t Role, const uint8_t *ServerNonce, uint8_t *Proof)
{
    uint8_t Message[QV_ENGINE_PROOF_MESSAGE_SIZE];
    EngineProofMessage(Role, Link->ClientNonce, ServerNonce, Message);
    return CryptoHmacSha256(Link->Token, sizeof(Link->Token), Message, sizeof(Message), Proof);
}

// The server's first frame: its proof, checked before the driver says anything about the VM; then
// the driver's own proof goes out in the hello, with the VM and its RAM. False when the
// connection is done.
bool Handshake(EngineLink *Link, const QvEngineFrame *Frame)
{
    if (Frame->Type != QV_ENGINE_SERVER_PROOF)
    {
        ProveFailed(Link);
        return false;
    }
    uint8_t Expected[QV_ENGINE_PROOF_SIZE];
    NTSTATUS Status = MakeProof(Link, QV_ENGINE_ROLE_SERVER, Frame->Nonce, Expected);
    if (!NT_SUCCESS(Status))
    {
        HashFailed(Link, Status);
        return false;
    }
    const bool Same = CryptoSame(Expected, Frame->Proof, QV_ENGINE_PROOF_SIZE);
    RtlSecureZeroMemory(Expected, sizeof(Expected));
    if (!Same)
    {
        ProveFailed(Link);
        return false;
    }
    uint8_t Proof[QV_ENGINE_PROOF_SIZE];
    Status = MakeProof(Link, QV_ENGINE_ROLE_CLIENT, Frame->Nonce, Proof);
    RtlSecureZeroMemory(Link->Token, sizeof(Link->Token));
    if (!NT_SUCCESS(Status))
    {
        HashFailed(Link, Status);
        return false;
    }
    // The link thread waits for the handshake: the link's frame buffer is this thread's meanwhile.
    QvEngineFrame Hello;
    RtlZeroMemory(&Hello, sizeof(Hello));
    Hello.Type = QV_ENGINE_HELLO;
    Hello.Proof = Proof;
    Hello.VmId = Link->VmId;
    Hello.MemoryMiB = Link->Client->Parameters->MemoryMiB;
    Status = SendWhole(Link, &Hello);
    RtlSecureZeroMemory(Proof, sizeof(Proof));
    if (!NT_SUCCESS(Status))
    {
        LinkSendEnded(Link, Status);
        return false;
    }
    Link->Proven = 1;
    KeSetEvent(&Link->Handshake, IO_NO_INCREMENT, FALSE);
    return true;
}

// ---- The receive thread -------------------------------------------------------------------------

void PrintText(const uint8_t *Data, uint32_t Size)
{
    char Line[QV_ENGINE_TEXT_MAX + 1];
    LineText Text = LineBegin(Line, sizeof(Line));
    LinePutField(&Text, reinterpret_cast<const char *>(Data), Size);
    DbgPrint("%s\n", Line);
}

// Offers a guest message to the model until a channel takes it, the VM is gone or closing.
void DeliverMessage(EngineLink *Link, const QvEngineFrame *Frame)
{
    EngineClient *Client = Link->Client;
    for (;;)
    {
        KIRQL Irql;
        KeAcquireSpinLock(Client->ModelLock, &Irql);
        uint32_t Error = ModelGuestMessage(Client->Model, Link->VmId, Frame->Data, Frame->DataSize);
        ModelUnlock(Client, Irql);
        if ((Error != QV_MODEL_ERROR_BUSY && Error != QV_MODEL_ERROR_NOT_READY) || Link->Closing)
            return;
        Delay(kRetryMs);
    }
}

// One frame from the server; false when the connection is done. Frame's data stays in the link's
// buffer until the next call. Each receive takes whatever has arrived, up to the buffer's room,
// so that a run of small frames (a guest's lines) costs one WSK receive, not two a frame.
bool ReceiveFrame(EngineLink *Link, QvEngineFrame *Frame)
{
    Link->ReceiveStart += Link->ReceiveTaken;
    Link->ReceiveHave -= Link->ReceiveTaken;
    Link->ReceiveTaken = 0;
    for (;;)
    {
        const uint8_t *At = Link->Receive + Link->ReceiveStart;
        char Why[QV_ENGINE_WHY_SIZE];
        uint32_t Found = QV_ENGINE_DECODE_NEED_MORE;
        if (Link->ReceiveHave != 0)
            Found =
                EngineDecodeFrame(At, Link->ReceiveHave, QV_ENGINE_FROM_SERVER_SIDE, Frame, Why, sizeof(Why));
        const bool Header = Link->ReceiveHave >= sizeof(QvEngineHeader);
        const uint32_t Body = Header ? QvRead32(At + offsetof(QvEngineHeader, Length)) : 0;
        if (Found == QV_ENGINE_DECODE_FRAME)
        {
            Link->ReceiveTaken = static_cast<uint32_t>(sizeof(QvEngineHeader)) + Body;
            return true;
        }
        if (Found == QV_ENGINE_DECODE_MALFORMED ||
            (Header && Body > kEngineReceiveSize - sizeof(QvEngineHeader)))
        {
            char Line[QV_MODEL_LINE_SIZE];
            LineText Text = LineBegin(Line, sizeof(Line));
            LinePut(&Text, "the engine server sent a frame this driver does not take: ");
            LinePut(&Text, Found == QV_ENGINE_DECODE_MALFORMED ? Why : "larger than any it sends");
            LinkFail(Link, QV_MODEL_ERROR_GEN_FAILURE, Line);
            return false;
        }
        // The frame is not all there: what is left goes to the front, and the rest is received.
        if (Link->ReceiveStart != 0)
        {
            RtlMoveMemory(Link->Receive, At, Link->ReceiveHave);
            Link->ReceiveStart = 0;
        }
        size_t Got = 0;
        NTSTATUS Status = WskStreamReceive(Link->Stream, Link->Receive + Link->ReceiveHave,
                                           sizeof(Link->Receive) - Link->ReceiveHave, &Got);
        if (NT_SUCCESS(Status) && Got == 0)
        {
            if (Link->ReceiveHave == 0)
                LinkFail(Link, QV_MODEL_ERROR_GEN_FAILURE, "the engine server closed the connection");
            else
                LinkSendFailed(Link, STATUS_GRACEFUL_DISCONNECT);
            return false;
        }
        if (!NT_SUCCESS(Status))
        {
            // A send of the link thread that the server did not take closed the stream under us.
            LinkSendEnded(Link, WskStreamTimedOut(Link->Stream) ? STATUS_IO_TIMEOUT : Status);
            return false;
        }
        Link->ReceiveHave += static_cast<uint32_t>(Got);
    }
}

VOID NTAPI ReceiveThread(PVOID Context)
{
    auto *Link = static_cast<EngineLink *>(Context);
    EngineClient *Client = Link->Client;
    QvEngineFrame Frame;
    bool Open = true;
    bool Refused = false;  // the server refused the connection, with a line of its own
    bool Answered = false; // a first frame came, which Handshake judged with a line of its own
    while (Open && ReceiveFrame(Link, &Frame))
    {
        KIRQL Irql;
        if (!Link->Proven && Frame.Type != QV_ENGINE_REFUSED)
        {
            Answered = true;
            Open = Handshake(Link, &Frame);
            continue;
        }
        switch (Frame.Type)
        {
        case QV_ENGINE_START_ANSWER:
        {
            char Why[QV_ENGINE_TEXT_MAX + 1];
            LineText Text = LineBegin(Why, sizeof(Why));
            LinePutField(&Text, reinterpret_cast<const char *>(Frame.Data), Frame.DataSize);
            AnswerStart(Link, Frame.Code, Why, true);
            break;
        }
        case QV_ENGINE_GUEST_MESSAGE:
            DeliverMessage(Link, &Frame);
            break;
        case QV_ENGINE_POWER_READY:
            KeAcquireSpinLock(Client->ModelLock, &Irql);
            ModelGuestPowerReady(Client->Model, Link->VmId, Frame.Ready);
            ModelUnlock(Client, Irql);
            break;
        case QV_ENGINE_GUEST_OFF:
            KeAcquireSpinLock(Client->ModelLock, &Irql);
            if (Frame.DataSize != 0)
                PrintText(Frame.Data, Frame.DataSize);
            ModelGuestOff(Client->Model, Link->VmId, Frame.Code);
            Link->Off = 1;
            ModelUnlock(Client, Irql);
            break;
        case QV_ENGINE_NOTE:
            PrintText(Frame.Data, Frame.DataSize);
            break;
        case QV_ENGINE_REFUSED:
        {
            char Line[QV_MODEL_LINE_SIZE];
            LineText Text = LineBegin(Line, sizeof(Line));
            LinePut(&Text, "the engine server refused it: ");
            LinePutField(&Text, reinterpret_cast<const char *>(Frame.Data), Frame.DataSize);
            LinkFail(Link, Frame.Code != 0 ? Frame.Code : QV_MODEL_ERROR_GEN_FAILURE, Line, true);
            Open = false;
            Refused = true;
            break;
        }
        default:
            break;
        }
    }
    // A connection that ended before the server's first frame, unless the server refused it: a
    // peer that did not prove it holds the token, whatever the connection's end.
    if (!Link->Proven && !Refused && !Answered)
        ProveFailed(Link, true);
    RtlSecureZeroMemory(Link->Token, sizeof(Link->Token));
    KeSetEvent(&Link->Handshake, IO_NO_INCREMENT, FALSE);
    KIRQL Irql;
    KeAcquireSpinLock(&Link->Lock, &Irql);
    Link->ReceiveEnded = 1;
    uint32_t Phase = Link->StartPhase;
    uint32_t Code = Link->FailCode;
    char Line[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Line, sizeof(Line));
    LinePut(&Text, Link->FailLine);
    KeReleaseSpinLock(&Link->Lock, Irql);
    if (Phase == START_WAITING)
    {
        // A start that waits has its answer now: the failure.
        AnswerStartFailed(Link, "the engine server did not answer the start");
    }
    else if (Phase == START_RUNNING && !Link->Off && !Link->Closing)
    {
        // The guest cannot go on without its server: it is off, as if it had failed.
        KeAcquireSpinLock(Client->ModelLock, &Irql);
        DbgPrint("driver: VM %u is off: %s\n", Link->VmId, Line);
        ModelGuestOff(Client->Model, Link->VmId, Code != 0 ? Code : QV_MODEL_ERROR_GEN_FAILURE);
        ModelUnlock(Client, Irql);
    }
    KeSetEvent(&Link->Wake, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- The link thread ----------------------------------------------------------------------------

// The connection and the handshake; a failure is recorded with its line. The challenge goes out,
// and the receive thread takes the server's proof and sends the hello (Handshake); until then this
// thread sends nothing.
void Connect(EngineLink *Link)
{
    EngineClient *Client = Link->Client;
    const DriverParameters *Config = Client->Parameters;
    char Line[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Line, sizeof(Line));
    LARGE_INTEGER Timeout = RelativeMs(kWskStartMs);
    NTSTATUS Status = KeWaitForSingleObject(&Client->WskReady, Executive, KernelMode, FALSE, &Timeout);
    if (Status == STATUS_SUCCESS)
        Status = Client->WskStatus;
    else
        Status = STATUS_IO_TIMEOUT;
    if (!NT_SUCCESS(Status))
    {
        LinePut(&Text, "the driver's WSK client did not start (status ");
        LineHex(&Text, static_cast<uint32_t>(Status));
        LinePut(&Text, ")");
        LinkFail(Link, QV_MODEL_ERROR_NOT_READY, Line);
        return;
    }
    if (Config->TokenFile[0] == 0)
    {
        LinkFail(Link, QV_MODEL_ERROR_NOT_READY, "the service's Parameters name no EngineTokenFile");
        return;
    }
    Status = ReadToken(Config->TokenFile, Link->Token);
    if (!NT_SUCCESS(Status))
    {
        LinePut(&Text, "cannot read the engine server's token file (status ");
        LineHex(&Text, static_cast<uint32_t>(Status));
        LinePut(&Text, ")");
        LinkFail(Link, QV_MODEL_ERROR_NOT_READY, Line);
        return;
    }
    Status =
        WskStreamConnect(Config->Address, static_cast<uint16_t>(Config->Port), kConnectMs, &Link->Stream);
    if (!NT_SUCCESS(Status))
    {
        RtlSecureZeroMemory(Link->Token, sizeof(Link->Token));
        LinePut(&Text, "no engine server at ");
        LineAddress(&Text, Config->Address, Config->Port);
        LinePut(&Text, Status == STATUS_CONNECTION_REFUSED ? " (connection refused)"
                       : Status == STATUS_IO_TIMEOUT       ? " (no answer to the connect)"
                                                           : " (status ");
        if (Status != STATUS_CONNECTION_REFUSED && Status != STATUS_IO_TIMEOUT)
        {
            LineHex(&Text, static_cast<uint32_t>(Status));
            LinePut(&Text, ")");
        }
        LinkFail(Link, QV_MODEL_ERROR_NOT_READY, Line);
        return;
    }
    Status = CryptoRandom(Link->ClientNonce, sizeof(Link->ClientNonce));
    if (!NT_SUCCESS(Status))
    {
        RtlSecureZeroMemory(Link->Token, sizeof(Link->Token));
        LinePut(&Text, "the driver cannot draw a nonce for the engine server's handshake (status ");
        LineHex(&Text, static_cast<uint32_t>(Status));
        LinePut(&Text, ")");
        LinkFail(Link, QV_MODEL_ERROR_GEN_FAILURE, Line);
        return;
    }
    QvEngineFrame Challenge;
    RtlZeroMemory(&Challenge, sizeof(Challenge));
    Challenge.Type = QV_ENGINE_CHALLENGE;
    Challenge.Nonce = Link->ClientNonce;
    Status = SendWhole(Link, &Challenge);
    if (NT_SUCCESS(Status))
        Status = StartThread(ReceiveThread, Link, &Link->Receiver);
    if (!NT_SUCCESS(Status))
    {
        RtlSecureZeroMemory(Link->Token, sizeof(Link->Token));
        LinkSendEnded(Link, Status);
        return;
    }
    // A peer that never proves itself holds nothing up for longer than the server's own bound.
    Timeout = RelativeMs(kProofMs);
    if (KeWaitForSingleObject(&Link->Handshake, Executive, KernelMode, FALSE, &Timeout) != STATUS_SUCCESS)
    {
        ProveFailed(Link);
        WskStreamClose(Link->Stream);
    }
}

// Takes the oldest command of the link's queue.
bool TakeWork(EngineLink *Link, EngineWork *Work)
{
    EngineClient *Client = Link->Client;
    KIRQL Irql;
    KeAcquireSpinLock(&Client->Lock, &Irql);
    bool Have = Link->QueueCount != 0;
    if (Have)
    {
        *Work = Link->Queue[Link->QueueHead];
        Link->QueueHead = (Link->QueueHead + 1) % kEngineQueueSize;
        Link->QueueCount--;
    }
    KeReleaseSpinLock(&Client->Lock, Irql);
    return Have;
}

// A request that waited for its command's bytes: they went out, or the link cannot send them;
// either way the request ends as the model answered it.
void EndWork(EngineWork *Work)
{
    if (Work->Irp != nullptr)
        CompleteNow(Work->Irp, Work->Status, Work->Status == STATUS_SUCCESS ? Work->Information : 0);
    Work->Irp = nullptr;
}

// The start goes out; it waits for its answer from the moment before it is sent, so that an
// answer as fast as the send finds it waiting. A link that failed before answers it at once.
void SendStart(EngineLink *Link, const QvModelCommand *Command)
{
    KIRQL Irql;
    KeAcquireSpinLock(&Link->Lock, &Irql);
    bool Go = Link->Stream != nullptr && Link->FailCode == 0 && !Link->ReceiveEnded;
    if (Go)
        Link->StartPhase = START_WAITING;
    KeReleaseSpinLock(&Link->Lock, Irql);
    if (!Go)
    {
        AnswerStartFailed(Link, "the engine server did not answer the start");
        return;
    }
    Link->AnswerDue = NowMs(Link->Client) + kAnswerMs;
    NTSTATUS Status = SendCommand(Link, Command);
    if (!NT_SUCCESS(Status))
    {
        LinkSendEnded(Link, Status);
        AnswerStartFailed(Link, "the engine server did not answer the start");
    }
}

void RunWork(EngineLink *Link, EngineWork *Work)
{
    if (Work->Command.Kind == QV_COMMAND_START)
    {
        SendStart(Link, &Work->Command);
        return;
    }
    if (Link->Stream != nullptr && !LinkFailed(Link))
    {
        NTSTATUS Status = SendCommand(Link, &Work->Command);
        if (!NT_SUCCESS(Status))
            LinkSendEnded(Link, Status);
    }
    EndWork(Work);
}

// Waits for the next command; while a start waits for its answer, no longer than the answer is
// due. A server that has not answered by then ends the VM, and its connection: a late answer
// finds nobody.
void AwaitWork(EngineLink *Link)
{
    KIRQL Irql;
    KeAcquireSpinLock(&Link->Lock, &Irql);
    bool Waiting = Link->StartPhase == START_WAITING;
    KeReleaseSpinLock(&Link->Lock, Irql);
    if (!Waiting)
    {
        KeWaitForSingleObject(&Link->Wake, Executive, KernelMode, FALSE, nullptr);
        return;
    }
    uint64_t Now = NowMs(Link->Client);
    if (Now < Link->AnswerDue)
    {
        LARGE_INTEGER Timeout = RelativeMs(static_cast<ULONG>(Link->AnswerDue - Now));
        KeWaitForSingleObject(&Link->Wake, Executive, KernelMode, FALSE, &Timeout);
        return;
    }
    LinkFail(Link, QV_MODEL_ERROR_GEN_FAILURE, kNoAnswer);
    AnswerStart(Link, QV_MODEL_ERROR_GEN_FAILURE, kNoAnswer);
    WskStreamClose(Link->Stream);
}

// After the close: the close goes out, and the server ends the VM's QEMU, then its side of the
// connection, which ends the receive thread; a server that does not is cut off. The link is free
// for another VM after that.
void TearDown(EngineLink *Link)
{
    // Unloading: the VM is not closed, and the server ends its guest at the connection's end.
    if (Link->Unloading && Link->Stream != nullptr)
        WskStreamClose(Link->Stream);
    if (Link->Stream != nullptr && !LinkFailed(Link))
    {
        QvModelCommand Close;
        RtlZeroMemory(&Close, sizeof(Close));
        Close.Kind = QV_COMMAND_CLOSE;
        NTSTATUS Status = SendCommand(Link, &Close);
        if (!NT_SUCCESS(Status))
            LinkSendEnded(Link, Status);
    }
    if (Link->Receiver != nullptr)
    {
        if (!WaitThread(Link->Receiver, kCloseMs))
        {
            WskStreamClose(Link->Stream);
            WaitThread(Link->Receiver, 0);
        }
        ZwClose(Link->Receiver);
        Link->Receiver = nullptr;
    }
    WskStreamFree(Link->Stream);
    Link->Stream = nullptr;
    // Nothing is queued after a close; a request that is ends all the same.
    EngineWork Work;
    while (TakeWork(Link, &Work))
        EndWork(&Work);
    EngineClient *Client = Link->Client;
    KIRQL Irql;
    KeAcquireSpinLock(&Client->Lock, &Irql);
    Link->InUse = 0;
    KeReleaseSpinLock(&Client->Lock, Irql);
}

VOID NTAPI LinkThread(PVOID Context)
{
    auto *Link = static_cast<EngineLink *>(Context);
    // The thread of the link's last VM has given the link up already: it ends at once.
    if (Link->Former != nullptr)
    {
        WaitThread(Link->Former, 0);
        ZwClose(Link->Former);
        Link->Former = nullptr;
    }
    Connect(Link);
    EngineWork Work;
    for (;;)
    {
        if (!TakeWork(Link, &Work))
        {
            if (Link->Unloading)
                break;
            AwaitWork(Link);
            continue;
        }
        if (Work.Command.Kind == QV_COMMAND_CLOSE)
            break;
        RunWork(Link, &Work);
    }
    TearDown(Link);
    // The link is another VM's from here on: this thread touches none of it any more. Its handle
    // stays in Sender for the next VM of the link, or unloading, to wait for.
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Without a thread of its own (it could not be started), a link ends each command at once, as a
// link whose connection failed does: the start is answered with the failure.
void RunWithoutThread(EngineLink *Link)
{
    EngineWork Work;
    while (TakeWork(Link, &Work))
    {
        if (Work.Command.Kind == QV_COMMAND_START)
            AnswerStartFailed(Link, "the engine server did not answer the start");
        EndWork(&Work);
        if (Work.Command.Kind == QV_COMMAND_CLOSE)
        {
            KIRQL Irql;
            KeAcquireSpinLock(&Link->Client->Lock, &Irql);
            Link->InUse = 0;
            KeReleaseSpinLock(&Link->Client->Lock, Irql);
        }
    }
}

// ---- The links ----------------------------------------------------------------------------------

// The link of a VM, under the client's lock; a free one is taken for it when Create.
EngineLink *LinkOf(EngineClient *Client, uint32_t VmId, bool Create)
{
    for (uint32_t i = 0; i < kEngineLinks; i++)
        if (Client->Links[i].InUse && Client->Links[i].Attached && Client->Links[i].VmId == VmId)
            return &Client->Links[i];
    if (!Create)
        return nullptr;
    for (uint32_t i = 0; i < kEngineLinks; i++)
    {
        EngineLink *Link = &Client->Links[i];
        if (Link->InUse)
            continue;
        uint8_t *Fresh = &Link->InUse;
        RtlZeroMemory(Fresh, static_cast<size_t>(reinterpret_cast<uint8_t *>(Link->Frame) - Fresh));
        Link->InUse = 1;
        Link->Attached = 1;
        Link->VmId = VmId;
        Link->Client = Client;
        KeInitializeEvent(&Link->Wake, SynchronizationEvent, FALSE);
        KeInitializeEvent(&Link->Handshake, NotificationEvent, FALSE);
        KeInitializeSpinLock(&Link->Lock);
        return Link;
    }
    return nullptr;
}

// The link's thread, once its first command is queued; it takes over the thread of the link's
// last VM.
void StartLink(EngineLink *Link)
{
    Link->Former = Link->Sender;
    Link->Sender = nullptr;
    NTSTATUS Status = StartThread(LinkThread, Link, &Link->Sender);
    if (NT_SUCCESS(Status))
        return;
    Link->Sender = nullptr;
    if (Link->Former != nullptr)
    {
        // Only here, where no thread of the link could be started: the last one is ending.
        WaitThread(Link->Former, 0);
        ZwClose(Link->Former);
        Link->Former = nullptr;
    }
    LinkSendFailed(Link, Status);
    KIRQL Irql;
    KeAcquireSpinLock(&Link->Client->Lock, &Irql);
    Link->NoThread = 1;
    KeReleaseSpinLock(&Link->Client->Lock, Irql);
    RunWithoutThread(Link);
}

// A command the client cannot queue: a start is answered at once with Code and Why.
void Refuse(EngineClient *Client, const QvModelCommand *Command, uint32_t Code, const char *Why)
{
    if (Command->Kind != QV_COMMAND_START)
        return;
    KIRQL Irql;
    KeAcquireSpinLock(Client->ModelLock, &Irql);
    ModelEngineStarted(Client->Model, Command->VmId, Code, Why);
    ModelUnlock(Client, Irql);
}

} // namespace

void EngineClientInit(EngineClient *Client, const DriverParameters *Parameters, KSPIN_LOCK *ModelLock,
                      DoneList *Done, QvModel *Model)
{
    Client->Parameters = Parameters;
    Client->ModelLock = ModelLock;
    Client->Done = Done;
    Client->Model = Model;
    KeQueryPerformanceCounter(&Client->Frequency);
    KeInitializeSpinLock(&Client->Lock);
    KeInitializeEvent(&Client->WskReady, NotificationEvent, FALSE);
    // Without a server, the model's own guest, as ever.
    ModelSetExternal(Model, Parameters->Engine);
}

void EngineClientWskStart(EngineClient *Client)
{
    if (!Client->Parameters->Engine)
        return;
    Client->WskStatus = WskStart(kWskStartMs);
    KeSetEvent(&Client->WskReady, IO_NO_INCREMENT, FALSE);
}

void EngineClientWskStop(EngineClient *Client)
{
    // Every link has ended, and its socket with it.
    if (Client->Parameters->Engine)
        WskStop();
}

bool EngineRunCommand(EngineClient *Client, const QvModelCommand *Command, PIRP Irp, NTSTATUS Status,
                      ULONG_PTR Information)
{
    const bool Create = Command->Kind == QV_COMMAND_SECTION || Command->Kind == QV_COMMAND_INITRD ||
                        Command->Kind == QV_COMMAND_START;
    KIRQL Irql;
    KeAcquireSpinLock(&Client->Lock, &Irql);
    EngineLink *Link = LinkOf(Client, Command->VmId, Create);
    if (Link == nullptr || Link->QueueCount == kEngineQueueSize)
    {
        KeReleaseSpinLock(&Client->Lock, Irql);
        // No link: a VM that never had one (a close or power message of it goes nowhere), or every
        // link is in use. A full queue: a host that sends faster than it waits for its requests.
        if (Link != nullptr)
            LinkFail(Link, QV_MODEL_ERROR_GEN_FAILURE, kQueueFull);
        if (Link == nullptr)
            Refuse(Client, Command, QV_MODEL_ERROR_NO_RESOURCES, kNoLink);
        else
            Refuse(Client, Command, QV_MODEL_ERROR_GEN_FAILURE, kQueueFull);
        return false;
    }
    EngineWork *Work = &Link->Queue[(Link->QueueHead + Link->QueueCount) % kEngineQueueSize];
    Link->QueueCount++;
    Work->Command = *Command;
    // Only a request whose bytes the link sends waits for it.
    Work->Irp = Command->Bytes != nullptr ? Irp : nullptr;
    Work->Status = Status;
    Work->Information = Information;
    if (Command->Kind == QV_COMMAND_CLOSE)
    {
        Link->Attached = 0;
        InterlockedExchange(&Link->Closing, 1);
    }
    const bool Start = !Link->Started;
    Link->Started = 1;
    const bool NoThread = Link->NoThread != 0;
    const bool Took = Work->Irp != nullptr;
    if (Took)
        IoMarkIrpPending(Irp);
    KeReleaseSpinLock(&Client->Lock, Irql);
    if (Start)
        StartLink(Link);
    else if (NoThread)
        RunWithoutThread(Link);
    else
        KeSetEvent(&Link->Wake, IO_NO_INCREMENT, FALSE);
    return Took;
}

void EngineClientStop(EngineClient *Client)
{
    // Every VM that is still open ends: its first failure is the unloading (a start that waits is
    // answered with it, a running guest is off with its line when the receive thread ends), and
    // its link thread ends at once.
    for (uint32_t i = 0; i < kEngineLinks; i++)
    {
        EngineLink *Link = &Client->Links[i];
        KIRQL Irql;
        KeAcquireSpinLock(&Client->Lock, &Irql);
        const bool Open = Link->InUse && Link->Sender != nullptr;
        KeReleaseSpinLock(&Client->Lock, Irql);
        if (!Open)
            continue;
        LinkFail(Link, QV_MODEL_ERROR_GEN_FAILURE, kUnloading, true);
        InterlockedExchange(&Link->Unloading, 1);
        KeSetEvent(&Link->Wake, IO_NO_INCREMENT, FALSE);
    }
    for (uint32_t i = 0; i < kEngineLinks; i++)
    {
        EngineLink *Link = &Client->Links[i];
        // A thread that took over its former one waits for it before it ends.
        if (Link->Sender == nullptr)
            continue;
        WaitThread(Link->Sender, 0);
        ZwClose(Link->Sender);
        Link->Sender = nullptr;
    }
}

} // namespace QvReferenceDriver
