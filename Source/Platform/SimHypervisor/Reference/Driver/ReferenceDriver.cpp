// The reference driver as a Windows kernel driver: the hypervisor device (HYPERVISOR_DEVICE_PATH) around
// the model of ../ReferenceModel.h, as ../ReferenceDevice.cpp is on the Linux Win32 layer. It
// owns the model's memory (the device extension), serialises every call into it with a spin lock,
// gives it a clock, and runs a system thread that ends run requests after their time slice and
// lets the guest report. Run requests and channel reads that the model keeps stay pending with a
// cancel routine, and are completed when the model ends them. Refusal lines go to DbgPrint.
//
// With an engine server named in the service key's Parameters (EnginePort REG_DWORD, EngineAddress
// REG_SZ, "127.0.0.1" when absent, EngineTokenFile REG_SZ, the Z: path of the server's token file,
// EngineMemoryMiB REG_DWORD, 256 when absent, and EngineCommandLine REG_SZ, the guest kernel's
// command line, "console=ttyS0 panic=-1" when absent), every VM runs on the server instead of the
// model's own guest: the model's engine table forwards each VM over a TCP stream of its own
// (EngineProtocol.h over WskStream.h). The table is called under the spin lock, so it only records
// what is to be sent; the dispatch routine hands that to the VM's link thread once the lock is
// released, and waits for it before the request completes, so that a section's bytes go out
// straight from the request's system buffer. The link's receive thread hands what the server
// reports to the model, under the lock.
//
// Built freestanding (no C runtime, exceptions, RTTI or static constructors); it needs ntoskrnl,
// hal, netio and libgcc only.

#include "EngineProtocol.h"
#include "KernelIrp.h"
#include "KernelRegistry.h"
#include "KernelThread.h"
#include "ReferenceModel.h"
#include "WskStream.h"

#include <ByteOrder.h>

namespace
{

using namespace QvKernel;

// How often the system thread advances the model: well inside the time slice.
constexpr ULONG kTickMs = 5;
const WCHAR kDeviceName[] = HYPERVISOR_KERNEL_DEVICE_NAME;
const WCHAR kLinkName[] = HYPERVISOR_KERNEL_LINK_NAME;

// ---- The engine server's side -------------------------------------------------------------------

// How long the WSK subsystem may take to come up, a connect to the server, the server's answer to
// a start (it builds the boot image and starts QEMU), and its end of a closed VM's connection
// (it ends the VM's QEMU first).
constexpr ULONG kWskStartMs = 10000;
constexpr ULONG kConnectMs = 5000;
constexpr ULONG kAnswerMs = 60000;
constexpr ULONG kCloseMs = 10000;
// A guest message that no channel has room for yet is offered again this often.
constexpr ULONG kRetryMs = 10;
// A VM being closed keeps its link while the next VM of its slot may already want one.
constexpr uint32_t kLinks = 2 * QV_MODEL_MAX_VMS;
constexpr uint32_t kDefaultMemoryMiB = 256;
// What the server's QEMU engine boots a stock i386 kernel with, unless the Parameters say otherwise.
const char kDefaultCommandLine[] = "console=ttyS0 panic=-1";
constexpr uint32_t kPageOffset = 0xC0000000u;
// The largest frame the server sends: a whole guest message after its header. A link receives
// into room for two, so that a receive can take the rest of one frame and the start of the next.
constexpr uint32_t kReceiveSize = sizeof(QvEngineHeader) + GUEST_MESSAGE_READ_SIZE;
constexpr uint32_t kPathSize = 260;
constexpr ULONG kPoolTag = 0x72507651u; // "QvPr" in a pool dump

// What a table call leaves for the dispatch routine to carry out once the lock is released.
enum WorkKind : uint32_t
{
    WORK_NONE = 0,
    WORK_SECTION,
    WORK_INITRD,
    WORK_START,
    WORK_POWER,
    WORK_CLOSE
};

struct EngineLink;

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
    struct DriverState *State;
    HANDLE Sender;   // the link thread: connects, sends, and tears down
    HANDLE Receiver; // the receive thread
    WskStream *Stream;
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
    uint8_t Receive[2 * kReceiveSize];
};

struct EngineConfig
{
    uint8_t Have; // EnginePort is set: the VMs run on the server
    uint32_t Address;
    uint32_t Port;
    uint32_t MemoryMiB;
    WCHAR TokenFile[kPathSize]; // "\??\" and the Parameters' path, NUL-terminated; empty when unset
    uint32_t CommandLineLength;
    char CommandLine[QV_ENGINE_COMMAND_LINE_MAX]; // visible ASCII, no NUL
};

// What the driver keeps of one file of the model: its file object and its pending requests.
struct DriverFile
{
    PFILE_OBJECT Object;
    PIRP Run;
    PIRP Read;
};

// The device extension. Everything but Thread and Stop is guarded by Lock.
struct DriverState
{
    KSPIN_LOCK Lock;
    KEVENT Stop;
    HANDLE Thread;           // a kernel handle of the system thread
    LARGE_INTEGER Frequency; // of the performance counter, per second
    DriverFile Files[QV_MODEL_MAX_FILES];
    // Requests the model ended during the current call, completed once the lock is released.
    DoneList Done;
    // What the engine table asked for during the current call (WORK_NONE: nothing).
    EngineWork Deferred;
    EngineConfig Engine;
    KEVENT WskReady; // the system thread has run WskStart: WskStatus holds its status
    NTSTATUS WskStatus;
    EngineLink Links[kLinks];
    QvModel Model;
};

// The model's file of a request. FsContext holds the model's file number plus one; 0 (never
// opened) becomes an unknown file.
uint32_t ModelFileOf(PIO_STACK_LOCATION Stack)
{
    return FileOf(Stack) - 1u;
}

DriverState *StateOf(PDEVICE_OBJECT Device)
{
    return static_cast<DriverState *>(Device->DeviceExtension);
}

// ---- Completion ---------------------------------------------------------------------------------

// Takes a pending request away from its cancel routine and queues it for completion with Status.
// A request whose cancel routine is already running is left to that routine.
void Finish(DriverState *State, PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    if (Claim(Irp))
        Queue(&State->Done, Irp, Status, Information);
}

// Releases the lock, then completes what the model ended while it was held.
void Unlock(DriverState *State, KIRQL Irql)
{
    QvKernel::Unlock(&State->Lock, Irql, &State->Done);
}

// ---- The model's host ---------------------------------------------------------------------------

uint64_t HostNow(void *Context)
{
    // The performance counter: it never goes back. (Wine 8's KeQueryInterruptTime counts in
    // milliseconds, not in 100 ns units.)
    auto *State = static_cast<DriverState *>(Context);
    uint64_t Count = static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart);
    uint64_t PerSecond = static_cast<uint64_t>(State->Frequency.QuadPart);
    return Count / PerSecond * 1000u + Count % PerSecond * 1000u / PerSecond;
}

void HostPrint(void *Context, const char *Line)
{
    (void)Context;
    DbgPrint("%s\n", Line);
}

void HostCompleteRun(void *Context, uint32_t File, uint32_t Error)
{
    auto *State = static_cast<DriverState *>(Context);
    PIRP Irp = State->Files[File].Run;
    if (Irp == nullptr)
        return; // cancelled meanwhile
    State->Files[File].Run = nullptr;
    Finish(State, Irp, StatusOfError(Error), 0);
}

void HostCompleteRead(void *Context, uint32_t File, uint64_t Read, uint32_t Error, const uint8_t *Data,
                      uint32_t Size)
{
    auto *State = static_cast<DriverState *>(Context);
    PIRP Irp = State->Files[File].Read;
    if (Irp == nullptr || static_cast<uint64_t>(reinterpret_cast<ULONG_PTR>(Irp)) != Read)
        return;
    State->Files[File].Read = nullptr;
    if (Error == 0 && Size != 0)
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, Data, Size);
    Finish(State, Irp, StatusOfError(Error), Error == 0 ? Size : 0);
}

// ---- Pending requests ---------------------------------------------------------------------------

VOID NTAPI CancelPending(PDEVICE_OBJECT Device, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    DriverState *State = StateOf(Device);
    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        if (State->Files[i].Run == Irp)
            State->Files[i].Run = nullptr;
        if (State->Files[i].Read == Irp)
        {
            State->Files[i].Read = nullptr;
            ModelCancelRead(&State->Model, i, reinterpret_cast<ULONG_PTR>(Irp));
        }
    }
    Unlock(State, Irql);
    CompleteNow(Irp, STATUS_CANCELLED, 0);
}

// Keeps a request that the model will end later, then releases the lock.
NTSTATUS KeepAndUnlock(DriverState *State, uint32_t File, bool Read, PIRP Irp, KIRQL Irql)
{
    if (Keep(Irp, CancelPending))
    {
        *(Read ? &State->Files[File].Read : &State->Files[File].Run) = Irp;
        Unlock(State, Irql);
        return STATUS_PENDING;
    }
    // Cancelled before the routine was set: nobody else ends it. A run the model ends later finds
    // no request to complete.
    if (Read)
        ModelCancelRead(&State->Model, File, reinterpret_cast<ULONG_PTR>(Irp));
    Unlock(State, Irql);
    return CompleteNow(Irp, STATUS_CANCELLED, 0);
}

// ---- Lines --------------------------------------------------------------------------------------

// A line being written into a fixed buffer; text that does not fit is cut.
struct LineText
{
    char *Buffer;
    uint32_t Capacity;
    uint32_t Length;
};

LineText LineBegin(char *Buffer, uint32_t Capacity)
{
    Buffer[0] = 0;
    return {Buffer, Capacity, 0};
}

void LinePut(LineText *Line, const char *Text, uint32_t Size = 0xFFFFFFFFu)
{
    for (uint32_t i = 0; i < Size && Text[i] != 0; i++)
    {
        if (Line->Length + 1 >= Line->Capacity)
            return;
        Line->Buffer[Line->Length++] = Text[i];
        Line->Buffer[Line->Length] = 0;
    }
}

void LineDecimal(LineText *Line, uint32_t Value)
{
    char Digits[11];
    uint32_t Count = 0;
    do
    {
        Digits[Count++] = static_cast<char>('0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    char Text[12];
    for (uint32_t i = 0; i < Count; i++)
        Text[i] = Digits[Count - 1 - i];
    Text[Count] = 0;
    LinePut(Line, Text);
}

// "0x" and eight digits, as the statuses of the WSK probe's lines.
void LineStatus(LineText *Line, NTSTATUS Status)
{
    static const char Digits[] = "0123456789abcdef";
    char Text[11] = {'0', 'x'};
    uint32_t Value = static_cast<uint32_t>(Status);
    for (int i = 0; i < 8; i++)
        Text[2 + i] = Digits[(Value >> (28 - 4 * i)) & 0xF];
    Text[10] = 0;
    LinePut(Line, Text);
}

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
    LineStatus(&Text, Status);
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
        Frame.PageOffset = kPageOffset;
        Frame.Data = reinterpret_cast<const uint8_t *>(Link->State->Engine.CommandLine);
        Frame.DataSize = Link->State->Engine.CommandLineLength;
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
    LinePut(&Text, reinterpret_cast<const char *>(Data), Size);
    DbgPrint("%s\n", Line);
}

// Offers a guest message to the model until a channel takes it, the VM is gone or closing.
void DeliverMessage(EngineLink *Link, const QvEngineFrame *Frame)
{
    DriverState *State = Link->State;
    for (;;)
    {
        KIRQL Irql;
        KeAcquireSpinLock(&State->Lock, &Irql);
        uint32_t Error = ModelGuestMessage(&State->Model, Link->VmId, Frame->Data, Frame->DataSize);
        Unlock(State, Irql);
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
        if (Found == QV_ENGINE_DECODE_MALFORMED || (Header && Body > kReceiveSize - sizeof(QvEngineHeader)))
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
    DriverState *State = Link->State;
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
                LinePut(&Text, reinterpret_cast<const char *>(Frame.Data), Frame.DataSize);
            }
            KeReleaseSpinLock(&Link->Lock, Irql);
            KeSetEvent(&Link->AnswerEvent, IO_NO_INCREMENT, FALSE);
            break;
        case QV_ENGINE_GUEST_MESSAGE:
            DeliverMessage(Link, &Frame);
            break;
        case QV_ENGINE_POWER_READY:
            KeAcquireSpinLock(&State->Lock, &Irql);
            ModelGuestPowerReady(&State->Model, Link->VmId, Frame.Ready);
            Unlock(State, Irql);
            break;
        case QV_ENGINE_GUEST_OFF:
            KeAcquireSpinLock(&State->Lock, &Irql);
            if (Frame.DataSize != 0)
                PrintText(Frame.Data, Frame.DataSize);
            ModelGuestOff(&State->Model, Link->VmId, Frame.Code);
            Link->Off = 1;
            Unlock(State, Irql);
            break;
        case QV_ENGINE_NOTE:
            PrintText(Frame.Data, Frame.DataSize);
            break;
        case QV_ENGINE_REFUSED:
        {
            char Line[QV_MODEL_LINE_SIZE];
            LineText Text = LineBegin(Line, sizeof(Line));
            LinePut(&Text, "the engine server refused it: ");
            LinePut(&Text, reinterpret_cast<const char *>(Frame.Data), Frame.DataSize);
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
        KeAcquireSpinLock(&State->Lock, &Irql);
        DbgPrint("driver: VM %u is off: %s\n", Link->VmId, Line);
        ModelGuestOff(&State->Model, Link->VmId, Code != 0 ? Code : QV_MODEL_ERROR_GEN_FAILURE);
        Unlock(State, Irql);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- The link thread ----------------------------------------------------------------------------

// The connection and the hello; a failure is recorded with its line.
void Connect(EngineLink *Link)
{
    DriverState *State = Link->State;
    const EngineConfig *Config = &State->Engine;
    char Line[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Line, sizeof(Line));
    LARGE_INTEGER Timeout = RelativeMs(kWskStartMs);
    NTSTATUS Status = KeWaitForSingleObject(&State->WskReady, Executive, KernelMode, FALSE, &Timeout);
    if (Status == STATUS_SUCCESS)
        Status = State->WskStatus;
    else
        Status = STATUS_IO_TIMEOUT;
    if (!NT_SUCCESS(Status))
    {
        LinePut(&Text, "the driver's WSK client did not start (status ");
        LineStatus(&Text, Status);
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
        LineStatus(&Text, Status);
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
            LineStatus(&Text, Status);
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
EngineLink *LinkOf(DriverState *State, uint32_t VmId, bool Create)
{
    for (uint32_t i = 0; i < kLinks; i++)
        if (State->Links[i].InUse && State->Links[i].Attached && State->Links[i].VmId == VmId)
            return &State->Links[i];
    if (!Create)
        return nullptr;
    for (uint32_t i = 0; i < kLinks; i++)
    {
        EngineLink *Link = &State->Links[i];
        if (Link->InUse)
            continue;
        RtlZeroMemory(Link, sizeof(*Link) - sizeof(Link->Frame) - sizeof(Link->Receive));
        Link->InUse = 1;
        Link->Attached = 1;
        Link->VmId = VmId;
        Link->State = State;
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
void Defer(DriverState *State, EngineLink *Link, uint32_t Kind, uint32_t Address, uint32_t Size,
           const uint8_t *Bytes, uint32_t Payload)
{
    State->Deferred = {Kind, Link, Address, Size, Bytes, Payload};
}

void TableSection(void *Context, uint32_t VmId, uint32_t Address, uint32_t Size, const uint8_t *Bytes)
{
    auto *State = static_cast<DriverState *>(Context);
    EngineLink *Link = LinkOf(State, VmId, true);
    if (Link != nullptr)
        Defer(State, Link, WORK_SECTION, Address, Size, Bytes, 0);
}

void TableInitrd(void *Context, uint32_t VmId, const uint8_t *Bytes, uint32_t Size)
{
    auto *State = static_cast<DriverState *>(Context);
    EngineLink *Link = LinkOf(State, VmId, true);
    if (Link != nullptr)
        Defer(State, Link, WORK_INITRD, 0, Size, Bytes, 0);
}

// The server checks and starts in one: its answer comes to the start request once the lock is
// released (AnswerStart), so the check keeps the symbols and lets the start go on.
uint32_t TableCheck(void *Context, uint32_t VmId, const VmBootSymbols *Symbols, char *Why, uint32_t WhySize)
{
    auto *State = static_cast<DriverState *>(Context);
    EngineLink *Link = LinkOf(State, VmId, true);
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
    auto *State = static_cast<DriverState *>(Context);
    EngineLink *Link = LinkOf(State, VmId, false);
    if (Link == nullptr)
        return 0; // the check took one
    RtlZeroMemory(Link->Name, sizeof(Link->Name));
    RtlCopyMemory(Link->Name, Name, NameLength < VM_NAME_SIZE ? NameLength : VM_NAME_SIZE - 1);
    Defer(State, Link, WORK_START, 0, 0, nullptr, 0);
    return 0;
}

void TablePower(void *Context, uint32_t VmId, uint32_t Payload)
{
    auto *State = static_cast<DriverState *>(Context);
    EngineLink *Link = LinkOf(State, VmId, false);
    if (Link != nullptr)
        Defer(State, Link, WORK_POWER, 0, 0, nullptr, Payload);
}

void TableClose(void *Context, uint32_t VmId)
{
    auto *State = static_cast<DriverState *>(Context);
    EngineLink *Link = LinkOf(State, VmId, false);
    if (Link == nullptr)
        return;
    Link->Attached = 0;
    InterlockedExchange(&Link->Closing, 1);
    Defer(State, Link, WORK_CLOSE, 0, 0, nullptr, 0);
}

// Takes what the model's call left, under the lock.
EngineWork TakeDeferred(DriverState *State)
{
    EngineWork Work = State->Deferred;
    State->Deferred.Kind = WORK_NONE;
    return Work;
}

// Carries out the work at PASSIVE_LEVEL, the lock released: hands it to the link's thread
// (started by the first work) and waits until it went out. A close waits for the link's end too
// and frees the link.
void RunWork(DriverState *State, const EngineWork *Work)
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
        KeAcquireSpinLock(&State->Lock, &Irql);
        Link->InUse = 0;
        KeReleaseSpinLock(&State->Lock, Irql);
        return;
    }
    KeSetEvent(&Link->Gate, IO_NO_INCREMENT, FALSE);
}

// The server's answer to a start the model took: 0, or the start request's code. A refusal
// leaves the VM off, as the model leaves one its engine's check refused; a guest that could not be
// started (QV_MODEL_ERROR_GEN_FAILURE) is off with the start request answered 0, and the next run
// request is told.
uint32_t AnswerStart(DriverState *State, const EngineWork *Work)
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
    KeAcquireSpinLock(&State->Lock, &Irql);
    bool Failed = Code == QV_MODEL_ERROR_GEN_FAILURE;
    DbgPrint(Failed ? "driver: VM %u is off: %s\n" : "driver: VM %u cannot start: %s\n", Link->VmId, Why);
    ModelGuestOff(&State->Model, Link->VmId, Failed ? Code : 0);
    Unlock(State, Irql);
    return Failed ? 0 : Code;
}

// ---- Dispatch -----------------------------------------------------------------------------------

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT Device, PIRP Irp)
{
    DriverState *State = StateOf(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT Object = Stack->FileObject;
    ULONG Options = Stack->Parameters.Create.Options & 0x00FFFFFFu;
    bool Synchronous = (Options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0 ||
                       (Object->Flags & FO_SYNCHRONOUS_IO) != 0;

    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    uint32_t File = 0;
    uint32_t Error = ModelOpen(&State->Model, Synchronous ? 0 : QV_MODEL_FILE_FLAG_OVERLAPPED, &File);
    if (Error == 0)
    {
        State->Files[File].Object = Object;
        SetFileOf(Stack, File + 1);
    }
    Unlock(State, Irql);
    return CompleteNow(Irp, StatusOfError(Error), 0);
}

NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT Device, PIRP Irp)
{
    DriverState *State = StateOf(Device);
    uint32_t File = ModelFileOf(IoGetCurrentIrpStackLocation(Irp));

    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    if (File < QV_MODEL_MAX_FILES)
    {
        // The last handle is gone, yet requests of the file may still be pending (Wine sends the
        // close without a cleanup first): they end here.
        DriverFile *Slot = &State->Files[File];
        if (Slot->Run != nullptr)
            Finish(State, Slot->Run, STATUS_CANCELLED, 0);
        if (Slot->Read != nullptr)
            Finish(State, Slot->Read, STATUS_CANCELLED, 0);
        Slot->Run = nullptr;
        Slot->Read = nullptr;
        Slot->Object = nullptr;
        ModelClose(&State->Model, File);
    }
    EngineWork Work = TakeDeferred(State);
    Unlock(State, Irql);
    // A VM on the engine server: the close goes out, and the server ends its guest.
    RunWork(State, &Work);
    return CompleteNow(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT Device, PIRP Irp)
{
    DriverState *State = StateOf(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    uint32_t File = ModelFileOf(Stack);
    // METHOD_BUFFERED: one system buffer holds the input and receives the output.
    PVOID Buffer = Irp->AssociatedIrp.SystemBuffer;

    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    uint32_t Returned = 0;
    uint32_t Error = ModelControl(&State->Model, File, Stack->Parameters.DeviceIoControl.IoControlCode,
                                  Buffer, Stack->Parameters.DeviceIoControl.InputBufferLength, Buffer,
                                  Stack->Parameters.DeviceIoControl.OutputBufferLength, &Returned);
    if (Error == QV_MODEL_ERROR_IO_PENDING)
    {
        // A run request: the model ends it after its slice, or when the guest powers off.
        return KeepAndUnlock(State, File, false, Irp, Irql);
    }
    EngineWork Work = TakeDeferred(State);
    Unlock(State, Irql);
    // A section, the initrd or the start of a VM on the engine server goes out before the request
    // completes: the section's bytes are the system buffer's. The start waits for its answer.
    RunWork(State, &Work);
    if (Work.Kind == WORK_START)
        Error = AnswerStart(State, &Work);
    return CompleteNow(Irp, StatusOfError(Error), Error == 0 ? Returned : 0);
}

NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT Device, PIRP Irp)
{
    DriverState *State = StateOf(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    uint32_t Written = 0;
    uint32_t Error = ModelWrite(&State->Model, ModelFileOf(Stack), Irp->AssociatedIrp.SystemBuffer,
                                Stack->Parameters.Write.Length, &Written);
    EngineWork Work = TakeDeferred(State);
    Unlock(State, Irql);
    RunWork(State, &Work);
    return CompleteNow(Irp, StatusOfError(Error), Error == 0 ? Written : 0);
}

NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT Device, PIRP Irp)
{
    DriverState *State = StateOf(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    uint32_t File = ModelFileOf(Stack);

    KIRQL Irql;
    KeAcquireSpinLock(&State->Lock, &Irql);
    uint32_t Bytes = 0;
    // The request itself names the read, for the completion and for a cancellation.
    uint32_t Error = ModelRead(&State->Model, File, reinterpret_cast<ULONG_PTR>(Irp),
                               Irp->AssociatedIrp.SystemBuffer, Stack->Parameters.Read.Length, &Bytes);
    if (Error == QV_MODEL_ERROR_IO_PENDING)
    {
        return KeepAndUnlock(State, File, true, Irp, Irql);
    }
    Unlock(State, Irql);
    return CompleteNow(Irp, StatusOfError(Error), Error == 0 ? Bytes : 0);
}

NTSTATUS NTAPI DispatchOther(PDEVICE_OBJECT Device, PIRP Irp)
{
    (void)Device;
    return CompleteNow(Irp, STATUS_SUCCESS, 0);
}

// ---- Time ---------------------------------------------------------------------------------------

VOID NTAPI TickThread(PVOID Context)
{
    auto *State = static_cast<DriverState *>(Context);
    // Capturing the WSK provider can wait: here, not in DriverEntry. The links wait for it.
    if (State->Engine.Have)
    {
        State->WskStatus = WskStart(kWskStartMs);
        KeSetEvent(&State->WskReady, IO_NO_INCREMENT, FALSE);
    }
    LARGE_INTEGER Interval = RelativeMs(kTickMs);
    while (KeWaitForSingleObject(&State->Stop, Executive, KernelMode, FALSE, &Interval) == STATUS_TIMEOUT)
    {
        KIRQL Irql;
        KeAcquireSpinLock(&State->Lock, &Irql);
        ModelTick(&State->Model);
        Unlock(State, Irql);
    }
    // Unloading comes once every handle is closed: every link has ended, and its socket with it.
    if (State->Engine.Have)
        WskStop();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- The service key ----------------------------------------------------------------------------

// The EngineCommandLine value, if it is visible ASCII of at most QV_ENGINE_COMMAND_LINE_MAX
// characters: the server's frame takes nothing else.
bool TakeCommandLine(EngineConfig *Config, const WCHAR *Text, size_t Count)
{
    if (Count == 0 || Count > QV_ENGINE_COMMAND_LINE_MAX)
        return false;
    for (size_t i = 0; i < Count; i++)
        if (Text[i] < 0x20 || Text[i] > 0x7E)
            return false;
    for (size_t i = 0; i < Count; i++)
        Config->CommandLine[i] = static_cast<char>(Text[i]);
    Config->CommandLineLength = static_cast<uint32_t>(Count);
    return true;
}

// Where the engine server is, from the service key's Parameters: configured once EnginePort is
// set. A malformed address or command line leaves the default (the command line with a line);
// the token file is read at each connect.
void ReadParameters(EngineConfig *Config, PUNICODE_STRING RegistryPath)
{
    Config->Address = 0x7F000001u;
    Config->MemoryMiB = kDefaultMemoryMiB;
    Config->CommandLineLength = sizeof(kDefaultCommandLine) - 1;
    RtlCopyMemory(Config->CommandLine, kDefaultCommandLine, Config->CommandLineLength);
    HANDLE Key = nullptr;
    if (!NT_SUCCESS(OpenParameters(RegistryPath, kPoolTag, &Key)))
        return;
    // Room for the longest value, the command line, one unit over so that a longer one is seen;
    // from the pool, since it would take a third of a kernel stack.
    const ULONG Size =
        sizeof(KEY_VALUE_PARTIAL_INFORMATION) + (QV_ENGINE_COMMAND_LINE_MAX + 2) * sizeof(WCHAR);
    auto *Buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(PagedPool, Size, kPoolTag));
    if (Buffer == nullptr)
    {
        ZwClose(Key);
        return;
    }

    ULONG Port = 0;
    if (QueryDword(Key, L"EnginePort", &Port))
    {
        Config->Port = Port;
        Config->Have = Config->Port != 0 && Config->Port <= 0xFFFF;
    }
    size_t Count = 0;
    const WCHAR *Text = QueryText(Key, L"EngineAddress", Buffer, Size, &Count);
    uint32_t Address;
    if (Text != nullptr && WskParseIpv4(Text, Count, &Address))
        Config->Address = Address;
    ULONG MemoryMiB = 0;
    if (QueryDword(Key, L"EngineMemoryMiB", &MemoryMiB) && MemoryMiB != 0)
        Config->MemoryMiB = MemoryMiB;
    Text = QueryText(Key, L"EngineCommandLine", Buffer, Size, &Count);
    if (Text != nullptr && !TakeCommandLine(Config, Text, Count))
        DbgPrint("driver: the service's EngineCommandLine is not visible ASCII of 1 to %u characters; "
                 "the guests boot with \"%s\"\n",
                 QV_ENGINE_COMMAND_LINE_MAX, kDefaultCommandLine);
    Text = QueryText(Key, L"EngineTokenFile", Buffer, Size, &Count);
    const WCHAR Prefix[] = L"\\??\\";
    const size_t PrefixLength = sizeof(Prefix) / sizeof(WCHAR) - 1;
    if (Text != nullptr && Count != 0 && PrefixLength + Count < kPathSize)
    {
        RtlCopyMemory(Config->TokenFile, Prefix, PrefixLength * sizeof(WCHAR));
        RtlCopyMemory(Config->TokenFile + PrefixLength, Text, Count * sizeof(WCHAR));
        Config->TokenFile[PrefixLength + Count] = 0;
    }
    ExFreePoolWithTag(Buffer, kPoolTag);
    ZwClose(Key);
}

// ---- Load and unload ----------------------------------------------------------------------------

VOID NTAPI DriverUnload(PDRIVER_OBJECT Driver)
{
    DeleteLink(kLinkName);
    PDEVICE_OBJECT Device = Driver->DeviceObject;
    if (Device == nullptr)
        return;
    DriverState *State = StateOf(Device);
    StopThread(&State->Stop, State->Thread);
    IoDeleteDevice(Device);
}

} // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    PDEVICE_OBJECT Device = nullptr;
    NTSTATUS Status = CreateDevice(Driver, sizeof(DriverState), kDeviceName, QV_DEVICE_TYPE, &Device);
    if (!NT_SUCCESS(Status))
        return Status;

    DriverState *State = StateOf(Device);
    RtlZeroMemory(State, sizeof(*State));
    KeInitializeSpinLock(&State->Lock);
    KeInitializeEvent(&State->Stop, NotificationEvent, FALSE);
    KeQueryPerformanceCounter(&State->Frequency);
    QvModelHost Host = {State, HostNow, HostPrint, HostCompleteRun, HostCompleteRead};
    ModelInit(&State->Model, &Host);
    KeInitializeEvent(&State->WskReady, NotificationEvent, FALSE);
    ReadParameters(&State->Engine, RegistryPath);
    if (State->Engine.Have)
    {
        // A server named: every VM runs on it. Without one, the model's own guest, as ever.
        QvModelEngine Table = {State,      TableSection, TableInitrd, TableCheck,
                               TableStart, TablePower,   TableClose};
        ModelSetEngine(&State->Model, &Table);
    }

    Status = StartThread(TickThread, State, &State->Thread);
    if (!NT_SUCCESS(Status))
    {
        IoDeleteDevice(Device);
        return Status;
    }

    Status = CreateLink(kLinkName, kDeviceName);
    if (!NT_SUCCESS(Status))
    {
        Driver->DeviceObject = Device;
        DriverUnload(Driver);
        return Status;
    }

    Driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOther;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    Driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    Driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    Driver->DriverUnload = DriverUnload;
    DeviceReady(Device);
    return STATUS_SUCCESS;
}
