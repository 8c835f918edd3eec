// The engine-server client of reference.sys (EngineClient.h).

#include "EngineClient.h"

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
constexpr ULONG kAnswerMs = 60000;
constexpr ULONG kCloseMs = 10000;
// A guest message that no channel has room for yet is offered again this often.
constexpr ULONG kRetryMs = 10;

// Releases the driver's lock, then completes what the model ended while it was held.
void ModelUnlock(EngineClient *Client, KIRQL Irql)
{
    Unlock(Client->ModelLock, Irql, Client->Done);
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

// ---- The link's failure and the start's answer --------------------------------------------------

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

// A send that failed: the connection is no use any more.
void LinkSendFailed(EngineLink *Link, NTSTATUS Status)
{
    char Line[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Line, sizeof(Line));
    LinePut(&Text, "the connection to the engine server failed (status ");
    LineHex(&Text, static_cast<uint32_t>(Status));
    LinePut(&Text, ")");
    LinkFail(Link, QV_MODEL_ERROR_GEN_FAILURE, Line);
}

// ---- The token ----------------------------------------------------------------------------------

// The server's token from its file: the token's hex digits and a line end. The text is wiped
// again; only the link's nonpaged copy stays, until the hello has gone out.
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
    NTSTATUS Status = WskStreamSend(Link->Stream, Head, Size);
    if (NT_SUCCESS(Status) && Frame->DataSize != 0)
        Status = WskStreamSend(Link->Stream, Frame->Data, Frame->DataSize);
    return Status;
}

// A small frame in one send, from the link's buffer: the server reads it whole at once (no
// TCP_NODELAY on Wine's side, so a frame in two sends could wait for an acknowledgement).
NTSTATUS SendWhole(EngineLink *Link, const QvEngineFrame *Frame)
{
    uint32_t Size = EngineEncodeFrame(Frame, Link->Frame, sizeof(Link->Frame));
    if (Size == 0)
        return STATUS_INVALID_PARAMETER;
    return WskStreamSend(Link->Stream, Link->Frame, Size);
}

// A section or the initrd, in chunks of at most QV_ENGINE_CHUNK_MAX bytes.
NTSTATUS SendPiece(EngineLink *Link, const EngineWork *Work)
{
    QvEngineFrame Frame;
    RtlZeroMemory(&Frame, sizeof(Frame));
    Frame.Type = Work->Kind == WORK_SECTION ? QV_ENGINE_SECTION : QV_ENGINE_INITRD;
    Frame.Address = Work->Address;
    Frame.PieceSize = Work->Size;
    if (Work->Bytes == nullptr)
    {
        Frame.ZeroFill = 1;
        return SendWhole(Link, &Frame);
    }
    uint32_t Offset = 0;
    do
    {
        uint32_t Left = Work->Size - Offset;
        Frame.Offset = Offset;
        Frame.Data = Work->Bytes + Offset;
        Frame.DataSize = Left < QV_ENGINE_CHUNK_MAX ? Left : QV_ENGINE_CHUNK_MAX;
        NTSTATUS Status = SendFrame(Link, &Frame);
        if (!NT_SUCCESS(Status))
            return Status;
        Offset += Frame.DataSize;
    } while (Offset < Work->Size);
    return STATUS_SUCCESS;
}

NTSTATUS SendWork(EngineLink *Link, const EngineWork *Work)
{
    QvEngineFrame Frame;
    RtlZeroMemory(&Frame, sizeof(Frame));
    switch (Work->Kind)
    {
    case WORK_SECTION:
    case WORK_INITRD:
        return SendPiece(Link, Work);
    case WORK_START:
        Frame.Type = QV_ENGINE_START;
        Frame.Name = Link->Name;
        Frame.Symbols = Link->Symbols;
        Frame.PageOffset = QV_GUEST_DEFAULT_PAGE_OFFSET;
        Frame.Data = reinterpret_cast<const uint8_t *>(Link->Client->Parameters->CommandLine);
        Frame.DataSize = Link->Client->Parameters->CommandLineLength;
        return SendWhole(Link, &Frame);
    case WORK_POWER:
        Frame.Type = QV_ENGINE_POWER;
        Frame.Payload = Work->Payload;
        return SendWhole(Link, &Frame);
    case WORK_CLOSE:
        Frame.Type = QV_ENGINE_CLOSE;
        return SendWhole(Link, &Frame);
    default:
        return STATUS_SUCCESS;
    }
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
            LinkSendFailed(Link, Status);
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
    while (Open && ReceiveFrame(Link, &Frame))
    {
        KIRQL Irql;
        switch (Frame.Type)
        {
        case QV_ENGINE_START_ANSWER:
            KeAcquireSpinLock(&Link->Lock, &Irql);
            Link->Answered = 1;
            Link->AnswerCode = Frame.Code;
            {
                LineText Text = LineBegin(Link->AnswerLine, sizeof(Link->AnswerLine));
                LinePutField(&Text, reinterpret_cast<const char *>(Frame.Data), Frame.DataSize);
            }
            KeReleaseSpinLock(&Link->Lock, Irql);
            KeSetEvent(&Link->AnswerEvent, IO_NO_INCREMENT, FALSE);
            break;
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
            break;
        }
        default:
            break;
        }
    }
    // A start that waits has its answer now: the failure.
    KeSetEvent(&Link->AnswerEvent, IO_NO_INCREMENT, FALSE);
    KIRQL Irql;
    KeAcquireSpinLock(&Link->Lock, &Irql);
    bool Running = Link->Answered && Link->AnswerCode == 0;
    uint32_t Code = Link->FailCode;
    char Line[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Line, sizeof(Line));
    LinePut(&Text, Link->FailLine);
    KeReleaseSpinLock(&Link->Lock, Irql);
    if (Running && !Link->Off && !Link->Closing)
    {
        // The guest cannot go on without its server: it is off, as if it had failed.
        KeAcquireSpinLock(Client->ModelLock, &Irql);
        DbgPrint("driver: VM %u is off: %s\n", Link->VmId, Line);
        ModelGuestOff(Client->Model, Link->VmId, Code != 0 ? Code : QV_MODEL_ERROR_GEN_FAILURE);
        ModelUnlock(Client, Irql);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- The link thread ----------------------------------------------------------------------------

// The connection and the hello; a failure is recorded with its line.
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
    QvEngineFrame Hello;
    RtlZeroMemory(&Hello, sizeof(Hello));
    Hello.Type = QV_ENGINE_HELLO;
    Hello.Token = Link->Token;
    Hello.VmId = Link->VmId;
    Hello.MemoryMiB = Config->MemoryMiB;
    Status = SendWhole(Link, &Hello);
    RtlSecureZeroMemory(Link->Token, sizeof(Link->Token));
    RtlSecureZeroMemory(Link->Frame, sizeof(QvEngineHeader) + sizeof(QvEngineHello));
    if (NT_SUCCESS(Status))
        Status = StartThread(ReceiveThread, Link, &Link->Receiver);
    if (!NT_SUCCESS(Status))
        LinkSendFailed(Link, Status);
}

VOID NTAPI LinkThread(PVOID Context)
{
    auto *Link = static_cast<EngineLink *>(Context);
    Connect(Link);
    bool Closed = false;
    while (!Closed)
    {
        KeWaitForSingleObject(&Link->WorkReady, Executive, KernelMode, FALSE, nullptr);
        Closed = Link->Work.Kind == WORK_CLOSE;
        if (Link->Stream != nullptr && !LinkFailed(Link))
        {
            NTSTATUS Status = SendWork(Link, &Link->Work);
            if (!NT_SUCCESS(Status))
                LinkSendFailed(Link, Status);
        }
        if (!Closed)
            KeSetEvent(&Link->WorkDone, IO_NO_INCREMENT, FALSE);
    }
    // After the close the server ends the VM's QEMU, then its side of the connection, which ends
    // the receive thread; a server that does not is cut off.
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
    KeSetEvent(&Link->WorkDone, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- The model's engine table -------------------------------------------------------------------

// The link of a VM, under the driver's lock; a free one is taken for it when Create.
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
        RtlZeroMemory(Link, sizeof(*Link) - sizeof(Link->Frame) - sizeof(Link->Receive));
        Link->InUse = 1;
        Link->Attached = 1;
        Link->VmId = VmId;
        Link->Client = Client;
        KeInitializeEvent(&Link->Gate, SynchronizationEvent, TRUE);
        KeInitializeEvent(&Link->WorkReady, SynchronizationEvent, FALSE);
        KeInitializeEvent(&Link->WorkDone, SynchronizationEvent, FALSE);
        KeInitializeEvent(&Link->AnswerEvent, NotificationEvent, FALSE);
        KeInitializeSpinLock(&Link->Lock);
        return Link;
    }
    return nullptr;
}

// Leaves the work for the dispatch routine: the table is called under the lock.
void Defer(EngineClient *Client, EngineLink *Link, uint32_t Kind, uint32_t Address, uint32_t Size,
           const uint8_t *Bytes, uint32_t Payload)
{
    Client->Deferred = {Kind, Link, Address, Size, Bytes, Payload};
}

void TableSection(void *Context, uint32_t VmId, uint32_t Address, uint32_t Size, const uint8_t *Bytes)
{
    auto *Client = static_cast<EngineClient *>(Context);
    EngineLink *Link = LinkOf(Client, VmId, true);
    if (Link != nullptr)
        Defer(Client, Link, WORK_SECTION, Address, Size, Bytes, 0);
}

void TableInitrd(void *Context, uint32_t VmId, const uint8_t *Bytes, uint32_t Size)
{
    auto *Client = static_cast<EngineClient *>(Context);
    EngineLink *Link = LinkOf(Client, VmId, true);
    if (Link != nullptr)
        Defer(Client, Link, WORK_INITRD, 0, Size, Bytes, 0);
}

// The server checks and starts in one: its answer comes to the start request once the lock is
// released (AnswerStart), so the check keeps the symbols and lets the start go on.
uint32_t TableCheck(void *Context, uint32_t VmId, const VmBootSymbols *Symbols, char *Why, uint32_t WhySize)
{
    auto *Client = static_cast<EngineClient *>(Context);
    EngineLink *Link = LinkOf(Client, VmId, true);
    if (Link == nullptr)
    {
        LineText Text = LineBegin(Why, WhySize);
        LinePut(&Text, "every link of the driver to the engine server is in use");
        return QV_MODEL_ERROR_NO_RESOURCES;
    }
    Link->Symbols = *Symbols;
    return 0;
}

uint32_t TableStart(void *Context, uint32_t VmId, const char *Name, uint32_t NameLength,
                    const VmBootSymbols *Symbols, char *Why, uint32_t WhySize)
{
    (void)Symbols;
    (void)Why;
    (void)WhySize;
    auto *Client = static_cast<EngineClient *>(Context);
    EngineLink *Link = LinkOf(Client, VmId, false);
    if (Link == nullptr)
        return 0; // the check took one
    RtlZeroMemory(Link->Name, sizeof(Link->Name));
    RtlCopyMemory(Link->Name, Name, NameLength < VM_NAME_SIZE ? NameLength : VM_NAME_SIZE - 1);
    Defer(Client, Link, WORK_START, 0, 0, nullptr, 0);
    return 0;
}

void TablePower(void *Context, uint32_t VmId, uint32_t Payload)
{
    auto *Client = static_cast<EngineClient *>(Context);
    EngineLink *Link = LinkOf(Client, VmId, false);
    if (Link != nullptr)
        Defer(Client, Link, WORK_POWER, 0, 0, nullptr, Payload);
}

void TableClose(void *Context, uint32_t VmId)
{
    auto *Client = static_cast<EngineClient *>(Context);
    EngineLink *Link = LinkOf(Client, VmId, false);
    if (Link == nullptr)
        return;
    Link->Attached = 0;
    InterlockedExchange(&Link->Closing, 1);
    Defer(Client, Link, WORK_CLOSE, 0, 0, nullptr, 0);
}

// Carries out the work at PASSIVE_LEVEL, the lock released: hands it to the link's thread
// (started by the first work) and waits until it went out. A close waits for the link's end too
// and frees the link.
void RunWork(EngineClient *Client, const EngineWork *Work)
{
    if (Work->Kind == WORK_NONE)
        return;
    EngineLink *Link = Work->Link;
    KeWaitForSingleObject(&Link->Gate, Executive, KernelMode, FALSE, nullptr);
    if (Link->Sender == nullptr && Work->Kind != WORK_CLOSE)
    {
        NTSTATUS Status = StartThread(LinkThread, Link, &Link->Sender);
        if (!NT_SUCCESS(Status))
        {
            Link->Sender = nullptr;
            LinkSendFailed(Link, Status);
        }
    }
    if (Link->Sender != nullptr)
    {
        Link->Work = *Work;
        KeSetEvent(&Link->WorkReady, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&Link->WorkDone, Executive, KernelMode, FALSE, nullptr);
    }
    if (Work->Kind == WORK_CLOSE)
    {
        if (Link->Sender != nullptr)
        {
            WaitThread(Link->Sender, 0);
            ZwClose(Link->Sender);
            Link->Sender = nullptr;
        }
        KIRQL Irql;
        KeAcquireSpinLock(Client->ModelLock, &Irql);
        Link->InUse = 0;
        KeReleaseSpinLock(Client->ModelLock, Irql);
        return;
    }
    KeSetEvent(&Link->Gate, IO_NO_INCREMENT, FALSE);
}

// The server's answer to a start the model took: 0, or the start request's code. A refusal
// leaves the VM off, as the model leaves one its engine's check refused; a guest that could not be
// started (QV_MODEL_ERROR_GEN_FAILURE) is off with the start request answered 0, and the next run
// request is told.
uint32_t AnswerStart(EngineClient *Client, const EngineWork *Work)
{
    EngineLink *Link = Work->Link;
    LARGE_INTEGER Timeout = RelativeMs(kAnswerMs);
    bool Came = Link->Receiver != nullptr && KeWaitForSingleObject(&Link->AnswerEvent, Executive, KernelMode,
                                                                   FALSE, &Timeout) == STATUS_SUCCESS;
    KIRQL Irql;
    KeAcquireSpinLock(&Link->Lock, &Irql);
    uint32_t Code = 0;
    char Why[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Why, sizeof(Why));
    if (Link->Answered)
    {
        Code = Link->AnswerCode;
        LinePut(&Text, Link->AnswerLine);
    }
    else if (Link->FailCode != 0)
    {
        Code = Link->FailCode;
        LinePut(&Text, Link->FailLine);
    }
    else
    {
        Code = QV_MODEL_ERROR_GEN_FAILURE;
        LinePut(&Text, Came ? "the engine server did not answer the start"
                            : "no answer from the engine server in time");
    }
    KeReleaseSpinLock(&Link->Lock, Irql);
    if (Code == 0)
        return 0;
    KeAcquireSpinLock(Client->ModelLock, &Irql);
    bool Failed = Code == QV_MODEL_ERROR_GEN_FAILURE;
    DbgPrint(Failed ? "driver: VM %u is off: %s\n" : "driver: VM %u cannot start: %s\n", Link->VmId, Why);
    ModelGuestOff(Client->Model, Link->VmId, Failed ? Code : 0);
    ModelUnlock(Client, Irql);
    return Failed ? 0 : Code;
}

} // namespace

void EngineClientInit(EngineClient *Client, const DriverParameters *Parameters, KSPIN_LOCK *ModelLock,
                      DoneList *Done, QvModel *Model)
{
    Client->Parameters = Parameters;
    Client->ModelLock = ModelLock;
    Client->Done = Done;
    Client->Model = Model;
    KeInitializeEvent(&Client->WskReady, NotificationEvent, FALSE);
    if (!Parameters->Engine)
        return; // the model's own guest, as ever
    QvModelEngine Table = {Client, TableSection, TableInitrd, TableCheck, TableStart, TablePower, TableClose};
    ModelSetEngine(Model, &Table);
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

EngineWork EngineTakeWork(EngineClient *Client)
{
    EngineWork Work = Client->Deferred;
    Client->Deferred.Kind = WORK_NONE;
    return Work;
}

uint32_t EngineRunWork(EngineClient *Client, const EngineWork *Work, uint32_t Error)
{
    RunWork(Client, Work);
    // The start waits for its answer.
    return Work->Kind == WORK_START ? AnswerStart(Client, Work) : Error;
}

} // namespace QvReferenceDriver
