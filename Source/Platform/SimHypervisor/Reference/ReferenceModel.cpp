// The reference model of the hypervisor driver. Freestanding on purpose: own copy and fill helpers,
// the drivers' line builder (LineText.h), every table fixed in the QvModel that the caller owns, no
// allocation, no library call.

#include "ReferenceModel.h"

#include <ByteOrder.h>
#include <LineText.h>

#include <stdarg.h>

// ---- Small helpers ----------------------------------------------------------------------------

static void ModelCopy(void *To, const void *From, uint32_t Size)
{
    // Bytes go from the lowest address up, so overlapping buffers only come out right when To lies
    // below From. ModelCreate skips the call when its input and output are the same buffer.
    uint8_t *T = static_cast<uint8_t *>(To);
    const uint8_t *F = static_cast<const uint8_t *>(From);
    for (uint32_t i = 0; i < Size; i++)
        T[i] = F[i];
}

// Going upward is what makes the overlap harmless: each source byte is read before the loop
// reaches its address as a destination. Moving data up with this loop would repeat the first bytes
// instead.
static void ModelMove(uint8_t *To, const uint8_t *From, uint32_t Size)
{
    // Only ever moves down (a queue drops its head).
    for (uint32_t i = 0; i < Size; i++)
        To[i] = From[i];
}

static void ModelZero(void *To, uint32_t Size)
{
    uint8_t *T = static_cast<uint8_t *>(To);
    for (uint32_t i = 0; i < Size; i++)
        T[i] = 0;
}

// Writes the low half at the lower address, so 0x1122334455667788 puts 0x55667788 at Field and
// 0x11223344 four bytes on. Field is a plain byte position and need not be aligned for a 64-bit
// store by this function itself.
static void ModelWrite64(void *Field, uint64_t Value)
{
    QvWrite32(Field, static_cast<uint32_t>(Value));
    QvWrite32(static_cast<uint8_t *>(Field) + 4, static_cast<uint32_t>(Value >> 32));
}

// True for a Size of 0 as well, since there is no byte that could differ. The request checks use
// it for fields a sender has to leave zero.
static bool ModelAllZero(const uint8_t *Bytes, uint32_t Size)
{
    for (uint32_t i = 0; i < Size; i++)
        if (Bytes[i] != 0)
            return false;
    return true;
}

// ---- Refusals ---------------------------------------------------------------------------------

// Prints "driver: " and the formatted reason as one refusal line; returns Error.
static uint32_t ModelRefuse(QvModel *Model, uint32_t Error, const char *Format, ...)
{
    // The line is built in Model->Line, which every refusal shares: the text handed to Host.Print
    // is overwritten by the next refusal. Error itself is not printed; it is passed through so
    // that a caller can print and return in one statement.
    LineText Text = LineBegin(Model->Line, sizeof(Model->Line));
    LinePut(&Text, "driver: ");
    va_list Args;
    va_start(Args, Format);
    LineFormatList(&Text, Format, Args);
    va_end(Args);
    Model->Host.Print(Model->Host.Context, Model->Line);
    return Error;
}

// "driver: <what> of N bytes, expected M"
static uint32_t ModelRefuseLength(QvModel *Model, const char *What, uint32_t Size, uint32_t Expected)
{
    return ModelRefuse(Model, QV_MODEL_ERROR_BAD_LENGTH, "%s of %u bytes, expected %u", What, Size, Expected);
}

// ---- The engine's outbox ----------------------------------------------------------------------

// A request that would leave a command refuses itself here first, so that nothing is lost.
static bool OutboxFull(const QvModel *Model)
{
    return Model->OutboxCount == QV_MODEL_OUTBOX_SIZE;
}

// Callers test OutboxFull before they change any state, so a request refused here has recorded
// nothing and can be sent again once ModelTakeCommand has freed a slot.
static uint32_t ModelRefuseOutbox(QvModel *Model, uint32_t VmId)
{
    return ModelRefuse(Model, QV_MODEL_ERROR_NO_RESOURCES,
                       "every slot of the engine's outbox is in use (VM %u)", VmId);
}

// A command of that kind for the VM, zeroed but for those two, at the end of the ring; the caller
// has seen that there is room.
static QvModelCommand *OutboxPut(QvModel *Model, uint32_t Kind, uint32_t VmId)
{
    // The free slot lies Count places behind the head, wrapped round. In a ring of 8, a head of 6
    // and a count of 3 give (6 + 3) % 8 = slot 1. With a full ring the same formula gives the head
    // slot, and the oldest command would be overwritten; hence the callers' OutboxFull test.
    QvModelCommand *Command = &Model->Outbox[(Model->OutboxHead + Model->OutboxCount) % QV_MODEL_OUTBOX_SIZE];
    Model->OutboxCount++;
    // A slot still holds the command that used it last. Clearing it keeps an old Bytes pointer or
    // Size out of a kind that does not set them, and ModelStart counts NameLength up from this
    // zero.
    ModelZero(Command, sizeof(*Command));
    Command->Kind = Kind;
    Command->VmId = VmId;
    return Command;
}

// Hands out the oldest command, so the engine sees sections, initrd, start and close in the order
// the requests were accepted. Returns 1 with a command, or 0 with *Command untouched when the ring
// is empty. The command is copied out first, because its slot may be filled again as soon as the
// count drops.
uint32_t ModelTakeCommand(QvModel *Model, QvModelCommand *Command)
{
    if (Model->OutboxCount == 0)
        return 0;
    *Command = Model->Outbox[Model->OutboxHead];
    Model->OutboxHead = (Model->OutboxHead + 1) % QV_MODEL_OUTBOX_SIZE;
    Model->OutboxCount--;
    return 1;
}

// ---- Guest messages ---------------------------------------------------------------------------

// Appends one whole message to a channel, or drops it when the queue is full.
static void ChannelQueue(QvModelChannel *Channel, const uint8_t *Message, uint32_t Size)
{
    // Written as a subtraction because Count never exceeds the queue size, so it cannot wrap,
    // while Count + Size could for a huge Size. A message that exactly fills the remaining room is
    // still accepted.
    if (Size > QV_MODEL_QUEUE_SIZE - Channel->Count)
    {
        Channel->Dropped++;
        return;
    }
    ModelCopy(Channel->Bytes + Channel->Count, Message, Size);
    Channel->Count += Size;
}

// Takes the whole messages at the head of the queue that fit in Size bytes into Buffer.
static uint32_t ChannelTake(QvModelChannel *Channel, uint8_t *Buffer, uint32_t Size)
{
    // The queue holds whole messages only: the walk ends at the read's size or the queue's end.
    uint32_t Bound = Channel->Count < Size ? Channel->Count : Size;
    // Taken is both the offset of the next header and the sum of the messages accepted so far.
    // With messages of 40 and 60 bytes queued and a read of 64, Bound is 64: the first message
    // fits, the second would end at 100, so Taken stays 40. The remaining 60 bytes then move to
    // the front. A result of 0 leaves the queue as it was.
    uint32_t Taken = 0;
    GuestMessageFields Fields;
    while (GuestMessageConsume(Channel->Bytes, Bound, Taken, &Fields) == GUEST_MESSAGE_WHOLE)
        Taken += static_cast<uint32_t>(sizeof(GuestMessageHeader)) + Fields.Length;
    ModelCopy(Buffer, Channel->Bytes, Taken);
    ModelMove(Channel->Bytes, Channel->Bytes + Taken, Channel->Count - Taken);
    Channel->Count -= Taken;
    return Taken;
}

// Completes the channel file's pending read if messages wait for it.
static void ChannelFlush(QvModel *Model, uint32_t FileIndex)
{
    // Safe to call at any time for a file that holds a channel: without a pending read or without
    // messages it does nothing. It completes one read at most, since a file holds only one.
    QvModelFile *File = &Model->Files[FileIndex];
    QvModelChannel *Channel = &Model->Channels[File->Channel];
    if (!File->ReadPending || Channel->Count == 0)
        return;
    // The data is gathered in Model->Message, so a read larger than that buffer is cut to its
    // size. Whatever does not fit stays queued for the next read.
    uint32_t Size = File->ReadSize < sizeof(Model->Message) ? File->ReadSize : sizeof(Model->Message);
    uint32_t Taken = ChannelTake(Channel, Model->Message, Size);
    if (Taken == 0)
        return; // the read is smaller than the next message: it waits for a larger one
    // Cleared before the callback, so that the model already shows the read as finished when the
    // host is called. A new ModelRead on this file would otherwise be refused as busy.
    File->ReadPending = 0;
    Model->Host.CompleteRead(Model->Host.Context, FileIndex, File->Read, 0, Model->Message, Taken);
}

// Completes the pending reads of the VM's channels for which messages wait.
static void ChannelFlushVm(QvModel *Model, uint32_t VmId)
{
    for (uint32_t i = 0; i < QV_MODEL_MAX_CHANNELS; i++)
    {
        const QvModelChannel *Channel = &Model->Channels[i];
        if (Channel->InUse && Channel->VmId == VmId)
            ChannelFlush(Model, Channel->File);
    }
}

// One guest kernel log line, with its NUL, on every channel attached to the VM.
static void GuestLog(QvModel *Model, const QvModelVm *Vm, const char *Line)
{
    // The payload counts the NUL: a line "abc" has Length 3 and Payload 4. Both tags are TAG_LOGS,
    // the one tag ModelAttach accepts. A VM without an attached channel loses the line, as nothing
    // keeps it for a later attach.
    uint32_t Length = 0;
    while (Line[Length] != 0)
        Length++;
    uint32_t Payload = Length + 1;
    uint8_t *Message = Model->Message;
    ModelWrite64(Message + offsetof(GuestMessageHeader, SourceTag), TAG_LOGS);
    ModelWrite64(Message + offsetof(GuestMessageHeader, TargetTag), TAG_LOGS);
    ModelWrite64(Message + offsetof(GuestMessageHeader, PayloadLength), Payload);
    ModelCopy(Message + sizeof(GuestMessageHeader), Line, Payload);
    uint32_t Size = static_cast<uint32_t>(sizeof(GuestMessageHeader)) + Payload;

    for (uint32_t i = 0; i < QV_MODEL_MAX_CHANNELS; i++)
    {
        QvModelChannel *Channel = &Model->Channels[i];
        if (Channel->InUse && Channel->VmId == Vm->Id)
            ChannelQueue(Channel, Message, Size);
    }
    // Flushing has to wait until every channel has its copy. ChannelFlush fills Model->Message
    // with what it takes from a queue, and that is the buffer this message was built in; a flush
    // inside the loop above could hand the next channel other bytes.
    ChannelFlushVm(Model, Vm->Id);
}

// One guest line, "QV reference model: " and the formatted text; built in a buffer of its own,
// since GuestLog builds the message in Model->Message.
static void GuestReport(QvModel *Model, const QvModelVm *Vm, const char *Format, ...)
{
    char Line[QV_MODEL_LINE_SIZE];
    LineText Text = LineBegin(Line, sizeof(Line));
    LinePut(&Text, "QV reference model: ");
    va_list Args;
    va_start(Args, Format);
    LineFormatList(&Text, Format, Args);
    va_end(Args);
    GuestLog(Model, Vm, Line);
}

// What the VM was given, reported once, at its first run request.
static void GuestBootReport(QvModel *Model, const QvModelVm *Vm)
{
    // The arguments pass through a variable argument list, so their types must match the format
    // exactly: sizeof is cast to 32 bits for that reason. %f takes two arguments, the text and the
    // size of its field; %r takes an address and a size.
    GuestReport(Model, Vm, "VM '%f' (id %u) runs; no guest code runs in this model", Vm->Name,
                static_cast<uint32_t>(sizeof(Vm->Name)), Vm->Id);
    for (uint32_t i = 0; i < Vm->SectionCount; i++)
    {
        const QvModelSection *Section = &Vm->Sections[i];
        GuestReport(Model, Vm, "section %r%s", Section->Address, Section->Size,
                    Section->ZeroFill ? " zero-filled" : " loaded with data");
    }
    GuestReport(Model, Vm, "entry point %x in [_stext %x, _end %x)", Vm->Symbols.EntryPoint,
                Vm->Symbols.Stext, Vm->Symbols.End);
    if (Vm->HaveInitrd)
        GuestReport(Model, Vm, "initrd of %u bytes", Vm->InitrdSize);
    else
        GuestReport(Model, Vm, "no initrd");
    // A kernel's console line ends in CR LF; the library cuts the text at the first of them.
    GuestReport(Model, Vm, "console up, this line ends in CR LF\r\n");
}

// ---- Tables -----------------------------------------------------------------------------------

static QvModelFile *ModelFile(QvModel *Model, uint32_t File)
{
    // The index is tested before the table is touched, so a number from outside the range is
    // harmless. Role 0 marks a free entry, which makes a closed file and one that was never opened
    // look the same to callers.
    if (File >= QV_MODEL_MAX_FILES || Model->Files[File].Role == 0)
        return nullptr;
    return &Model->Files[File];
}

// Looks up by identifier, not by slot, because a slot is reused after a close while ModelCreate
// hands out a new number each time. An engine's late answer for a closed VM thus finds nothing
// instead of the VM that took over its slot.
static QvModelVm *ModelFindVm(QvModel *Model, uint32_t Id)
{
    for (uint32_t i = 0; i < QV_MODEL_MAX_VMS; i++)
        if (Model->Vms[i].InUse && Model->Vms[i].Id == Id)
            return &Model->Vms[i];
    return nullptr;
}

void ModelInit(QvModel *Model, const QvModelHost *Host)
{
    // Zero is the empty state of every table: Role 0 is a free file, InUse 0 a free VM or channel,
    // OutboxCount 0 an empty ring. The host's callbacks are copied after that, since the clearing
    // covers them too.
    ModelZero(Model, sizeof(*Model));
    Model->Host = *Host;
    // Numbering starts at 1, so 0 stays free to mean "no identifier yet", which is what a create
    // request has to carry.
    Model->NextVmId = 1;
}

uint32_t ModelOpen(QvModel *Model, uint32_t FlagsAndAttributes, uint32_t *File)
{
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        if (Model->Files[i].Role != 0)
            continue;
        // Clears what a former user of the entry may have left, above all the pending flags. The
        // file starts without a purpose: ModelCreate turns it into a VM handle or ModelAttach into
        // a channel handle, and neither accepts it a second time.
        ModelZero(&Model->Files[i], sizeof(Model->Files[i]));
        Model->Files[i].Role = QV_FILE_OPEN;
        Model->Files[i].Overlapped = (FlagsAndAttributes & QV_MODEL_FILE_FLAG_OVERLAPPED) != 0;
        *File = i;
        return 0;
    }
    return ModelRefuse(Model, QV_MODEL_ERROR_NO_RESOURCES, "every file of the device is in use");
}

// The VM of a file that must hold one; refuses other files with a line naming the request.
static QvModelVm *ModelFileVm(QvModel *Model, QvModelFile *File, const char *Request, uint32_t *Error)
{
    // The one gate to File->Vm: that index only means something while the role is QV_FILE_VM, and
    // an open file holds a zero there that would pass for slot 0. On nullptr, *Error holds the
    // code to return; on success it is left alone.
    if (File->Role != QV_FILE_VM)
    {
        *Error = ModelRefuse(Model, QV_MODEL_ERROR_BAD_COMMAND, "%s%s", Request,
                             File->Role == QV_FILE_CHANNEL || File->Role == QV_FILE_ENDED
                                 ? " on a channel handle"
                                 : " before a VM was created on this handle");
        return nullptr;
    }
    return &Model->Vms[File->Vm];
}

// "driver: <request> after VM n started" and the like: the VM is past the state the request needs.
static uint32_t ModelRefuseState(QvModel *Model, const QvModelVm *Vm, const char *Request, const char *State)
{
    return ModelRefuse(Model, QV_MODEL_ERROR_BAD_COMMAND, "%s%s (VM %u)", Request, State, Vm->Id);
}

// ---- IOCTL_VM_CREATE --------------------------------------------------------------------------

// Value lies in [_stext, _end).
static uint32_t CheckInsideKernel(QvModel *Model, const VmBootSymbols *S, const char *Name, uint32_t Value)
{
    // The range is half open: an address equal to _stext passes, one equal to _end does not.
    if (Value >= S->Stext && Value < S->End)
        return 0;
    return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA, "%s %x lies outside [_stext %x, _end %x)", Name,
                       Value, S->Stext, S->End);
}

// The symbols as a kernel lays them out: everything the monitor uses lies inside the kernel.
static uint32_t CheckBootSymbols(QvModel *Model, const VmBootSymbols *S)
{
    if (S->Stext >= S->End)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA, "_stext %x is not below _end %x", S->Stext,
                           S->End);
    uint32_t Error;
    // The chain stops at the first symbol that fails, so just one refusal line is printed and
    // Error holds its code.
    if ((Error = CheckInsideKernel(Model, S, "qv_EntryPoint", S->EntryPoint)) != 0 ||
        (Error = CheckInsideKernel(Model, S, "init_thread_union", S->InitThreadUnion)) != 0 ||
        (Error = CheckInsideKernel(Model, S, "initial_page_table", S->InitialPageTable)) != 0 ||
        (Error = CheckInsideKernel(Model, S, "idt_table", S->IdtTable)) != 0 ||
        (Error = CheckInsideKernel(Model, S, "gdt_page", S->GdtPage)) != 0 ||
        (Error = CheckInsideKernel(Model, S, "qv_InitialHardwareState", S->InitialHardwareState)) != 0)
        return Error;
    if (S->InitBegin > S->InitEnd)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA, "__init_begin %x lies above __init_end %x",
                           S->InitBegin, S->InitEnd);
    // InitEnd may equal _end, since it is the end of a range and not an address in use. An empty
    // range, with both ends equal, passes too.
    if (S->InitBegin < S->Stext || S->InitEnd > S->End)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA,
                           "init range %x..%x leaves [_stext %x, _end %x]", S->InitBegin, S->InitEnd,
                           S->Stext, S->End);
    return 0;
}

// Checks the whole request before it changes anything. A refused create therefore uses up neither
// a VM slot nor an identifier, and leaves the handle open for another try. Input and output have
// the same layout; the reply is the request with its VmId filled in.
static uint32_t ModelCreate(QvModel *Model, QvModelFile *File, const uint8_t *In, uint32_t InSize,
                            uint8_t *Out, uint32_t OutSize, uint32_t *Returned)
{
    if (InSize != sizeof(VmCreateRequest) || OutSize != sizeof(VmCreateRequest))
        return ModelRefuseLength(Model, "create request",
                                 InSize != sizeof(VmCreateRequest) ? InSize : OutSize,
                                 sizeof(VmCreateRequest));
    if (File->Role != QV_FILE_OPEN)
        return ModelRefuse(Model, QV_MODEL_ERROR_BAD_COMMAND,
                           File->Role == QV_FILE_VM ? "create request on a handle that already holds a VM"
                                                    : "create request on a channel handle");

    const uint8_t *Name = In + offsetof(VmCreateRequest, Name);
    uint32_t NameLength = 0;
    while (NameLength < VM_NAME_SIZE && Name[NameLength] != 0)
        NameLength++;
    if (NameLength == VM_NAME_SIZE)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA,
                           "VM name is not terminated within its 32 bytes");
    // For the name "vm1" the loop stops at 3, and bytes 3 to 31 must be zero. Vm->Name is thus
    // terminated and padded with zeros, which the loop over it in ModelStart can build on.
    if (!ModelAllZero(Name + NameLength, VM_NAME_SIZE - NameLength))
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA, "VM name field holds bytes after its NUL");
    uint32_t SentId = QvRead32(In + offsetof(VmCreateRequest, VmId));
    if (SentId != 0)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA,
                           "create request carries VM identifier %u; it must be 0", SentId);

    // The driver runs on a little-endian processor, as the library does: the record is copied.
    VmBootSymbols Symbols;
    ModelCopy(&Symbols, In + offsetof(VmCreateRequest, Symbols), sizeof(Symbols));
    uint32_t Error = CheckBootSymbols(Model, &Symbols);
    if (Error != 0)
        return Error;

    // Vm doubles as the loop's stop condition: the first free slot sets it, and VmIndex is
    // assigned inside the subscript so that pointer and index belong to the same entry.
    QvModelVm *Vm = nullptr;
    uint32_t VmIndex = 0;
    for (uint32_t i = 0; i < QV_MODEL_MAX_VMS && Vm == nullptr; i++)
        if (!Model->Vms[i].InUse)
            Vm = &Model->Vms[VmIndex = i];
    if (Vm == nullptr)
        return ModelRefuse(Model, QV_MODEL_ERROR_NO_RESOURCES, "every VM slot of the model is in use");

    ModelZero(Vm, sizeof(*Vm));
    Vm->InUse = 1;
    Vm->State = QV_VM_CREATED;
    // The setting is copied at creation, so a later ModelSetExternal changes only VMs created
    // after it. A VM keeps to one way of running from create to close.
    Vm->External = Model->External;
    Vm->Id = Model->NextVmId++;
    ModelCopy(Vm->Name, Name, VM_NAME_SIZE);
    Vm->Symbols = Symbols;
    ModelCopy(&Vm->Bootstrap, In + offsetof(VmCreateRequest, Bootstrap), sizeof(Vm->Bootstrap));
    File->Role = QV_FILE_VM;
    File->Vm = VmIndex;

    // When the host passes one buffer for both directions the record is already in place, and only
    // the identifier is written over it.
    if (Out != In)
        ModelCopy(Out, In, sizeof(VmCreateRequest));
    QvWrite32(Out + offsetof(VmCreateRequest, VmId), Vm->Id);
    *Returned = sizeof(VmCreateRequest);
    return 0;
}

// ---- IOCTL_VM_LOAD_SECTION --------------------------------------------------------------------

static uint32_t ModelLoadSection(QvModel *Model, QvModelFile *File, const uint8_t *In, uint32_t InSize,
                                 uint32_t OutSize, uint32_t *Returned)
{
    uint32_t Error = 0;
    QvModelVm *Vm = ModelFileVm(Model, File, "section request", &Error);
    if (Vm == nullptr)
        return Error;
    // Sections are accepted only between create and start. The start hands the VM over as it is
    // then, so a section added later would not be part of it.
    if (Vm->State != QV_VM_CREATED)
        return ModelRefuseState(Model, Vm, "section request", " after the VM started");
    if (InSize < sizeof(VmSectionRequest))
        return ModelRefuseLength(Model, "section request", InSize, sizeof(VmSectionRequest));
    if (OutSize != InSize)
        return ModelRefuseLength(Model, "section reply buffer", OutSize, InSize);

    uint8_t ZeroFill = In[offsetof(VmSectionRequest, ZeroFill)];
    uint32_t Address = QvRead32(In + offsetof(VmSectionRequest, GuestAddress));
    uint32_t Size = QvRead32(In + offsetof(VmSectionRequest, Size));
    if (ZeroFill > 1)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA,
                           "section request with a zero-fill flag other than 0 or 1");
    if (!ModelAllZero(In + offsetof(VmSectionRequest, Reserved), 3))
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA, "section request with reserved bytes set");
    // A zero-fill request is the header alone, with Size saying how much to clear; otherwise Size
    // bytes follow the header. The sum is 64 bits wide because a Size near 4 GiB would wrap in 32
    // bits and could match a short request.
    uint64_t Expected = sizeof(VmSectionRequest) + (ZeroFill ? 0 : static_cast<uint64_t>(Size));
    if (InSize != Expected)
        return ModelRefuse(Model, QV_MODEL_ERROR_BAD_LENGTH, "%s of %u bytes for %r, expected %U",
                           ZeroFill ? "zero-fill request" : "section request", InSize, Address, Size,
                           Expected);
    // Also 64 bits wide: 0xFFFFF000 with a size of 0x1000 ends at exactly 0x100000000, which the
    // next test still lets through, where a 32-bit sum would be 0 and look like a small end. The
    // test against _end follows and has its own message.
    uint64_t End = static_cast<uint64_t>(Address) + Size;
    if (End > 0x100000000ull)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA,
                           "section %r runs past the end of the address space", Address, Size);
    if (End > Vm->Symbols.End)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA, "section %r ends past _end %x", Address, Size,
                           Vm->Symbols.End);
    for (uint32_t i = 0; i < Vm->SectionCount; i++)
    {
        const QvModelSection *Loaded = &Vm->Sections[i];
        uint64_t LoadedEnd = static_cast<uint64_t>(Loaded->Address) + Loaded->Size;
        // Two half-open ranges meet when each begins before the other ends. With 0x1000 to 0x3000
        // loaded, a section at 0x3000 is accepted and one at 0x2FFF is refused. Empty sections
        // overlap nothing, so they are left out of the comparison.
        if (Size != 0 && Loaded->Size != 0 && Address < LoadedEnd && Loaded->Address < End)
            return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA, "section %r overlaps the one loaded at %x",
                               Address, Size, Loaded->Address);
    }
    if (Vm->SectionCount == QV_MODEL_MAX_SECTIONS)
        return ModelRefuse(Model, QV_MODEL_ERROR_NO_RESOURCES, "every section slot of the VM is in use");
    // The last check before the section is recorded. Were it made after SectionCount had grown, a
    // repeat of the refused request would be turned away as overlapping itself.
    if (Vm->External && OutboxFull(Model))
        return ModelRefuseOutbox(Model, Vm->Id);

    QvModelSection *Section = &Vm->Sections[Vm->SectionCount++];
    Section->Address = Address;
    Section->Size = Size;
    Section->ZeroFill = ZeroFill;
    if (Vm->External)
    {
        QvModelCommand *Command = OutboxPut(Model, QV_COMMAND_SECTION, Vm->Id);
        Command->Address = Address;
        Command->Size = Size;
        // The pointer leads into the request's own buffer; the data is not copied here. The
        // command has to be used while that buffer still exists. For a zero-fill there is no data,
        // and the null pointer says so.
        Command->Bytes = ZeroFill ? nullptr : In + sizeof(VmSectionRequest);
    }
    *Returned = 0;
    return 0;
}

// ---- IOCTL_VM_LOAD_INITRD ---------------------------------------------------------------------

static uint32_t ModelLoadInitrd(QvModel *Model, QvModelFile *File, const uint8_t *In, uint32_t InSize,
                                uint32_t OutSize, uint32_t *Returned)
{
    uint32_t Error = 0;
    QvModelVm *Vm = ModelFileVm(Model, File, "initrd request", &Error);
    if (Vm == nullptr)
        return Error;
    if (Vm->State != QV_VM_CREATED)
        return ModelRefuseState(Model, Vm, "initrd request", " after the VM started");
    // A VM takes one initrd. HaveInitrd is set only after every check has passed, so a refused
    // attempt does not use up the chance.
    if (Vm->HaveInitrd)
        return ModelRefuseState(Model, Vm, "initrd request", " for a VM that holds one already");
    if (InSize < sizeof(VmInitrdRequest))
        return ModelRefuseLength(Model, "initrd request", InSize, sizeof(VmInitrdRequest));
    if (OutSize != InSize)
        return ModelRefuseLength(Model, "initrd reply buffer", OutSize, InSize);
    uint32_t Size = QvRead32(In + offsetof(VmInitrdRequest, Size));
    // Cannot wrap, because the length check above has made sure that InSize covers the header. A
    // request with 4096 bytes behind the header must carry 4096 in its size field; anything else
    // is refused, whether larger or smaller.
    uint32_t Follow = InSize - static_cast<uint32_t>(sizeof(VmInitrdRequest));
    if (Size != Follow)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA, "initrd length field says %u bytes, %u follow",
                           Size, Follow);
    if (Size == 0)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA, "initrd is empty");
    if (Size > QV_MODEL_MAX_INITRD)
        return ModelRefuse(Model, QV_MODEL_ERROR_FILE_TOO_LARGE,
                           "initrd of %u bytes exceeds the %u bytes of guest memory set aside for it", Size,
                           static_cast<uint32_t>(QV_MODEL_MAX_INITRD));
    if (Vm->External && OutboxFull(Model))
        return ModelRefuseOutbox(Model, Vm->Id);
    Vm->HaveInitrd = 1;
    Vm->InitrdSize = Size;
    if (Vm->External)
    {
        QvModelCommand *Command = OutboxPut(Model, QV_COMMAND_INITRD, Vm->Id);
        // As with a section, this points into the caller's request buffer and holds only as long
        // as that buffer does.
        Command->Bytes = In + sizeof(VmInitrdRequest);
        Command->Size = Size;
    }
    *Returned = 0;
    return 0;
}

// ---- Power query, start, run ------------------------------------------------------------------

static uint32_t ModelPowerQuery(QvModel *Model, QvModelFile *File, const uint8_t *In, uint32_t InSize,
                                uint8_t *Out, uint32_t OutSize, uint32_t *Returned)
{
    uint32_t Error = 0;
    QvModelVm *Vm = ModelFileVm(Model, File, "power query", &Error);
    if (Vm == nullptr)
        return Error;
    if (InSize != sizeof(VmPowerQuery) || OutSize != sizeof(VmPowerQuery))
        return ModelRefuseLength(Model, "power query", InSize != sizeof(VmPowerQuery) ? InSize : OutSize,
                                 sizeof(VmPowerQuery));
    // The input has to be checked before Out is cleared: if both are the same buffer, clearing
    // first would wipe out the very bytes being tested.
    if (!ModelAllZero(In, sizeof(VmPowerQuery)))
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA, "power query with nonzero bytes");
    ModelZero(Out, sizeof(VmPowerQuery));
    // Answers 1 only for a running VM, and for an external one only once ModelGuestPowerReady has
    // reported it ready. A VM that is created, started or off gets 0 as a regular answer, not an
    // error, so a caller can ask repeatedly.
    Out[offsetof(VmPowerQuery, Answer)] =
        Vm->State == QV_VM_RUNNING && (!Vm->External || Vm->PowerReady) ? 1 : 0;
    *Returned = sizeof(VmPowerQuery);
    return 0;
}

static uint32_t ModelStart(QvModel *Model, uint32_t FileIndex, QvModelFile *File, uint32_t InSize,
                           uint32_t OutSize, uint32_t *Returned)
{
    uint32_t Error = 0;
    QvModelVm *Vm = ModelFileVm(Model, File, "start request", &Error);
    if (Vm == nullptr)
        return Error;
    if (InSize != 0 || OutSize != 0)
        return ModelRefuseLength(Model, "start request", InSize != 0 ? InSize : OutSize, 0);
    if (Vm->State != QV_VM_CREATED)
        return ModelRefuseState(Model, Vm, "start request", " for a VM that was started already");
    *Returned = 0;
    if (!Vm->External)
    {
        // Without an engine the start has nothing to wait for. The VM turns to running at its
        // first run request, in ModelRun.
        Vm->State = QV_VM_STARTED;
        return 0;
    }
    if (OutboxFull(Model))
        return ModelRefuseOutbox(Model, Vm->Id);
    // The engine checks what it was given (overlap, RAM, entry) and starts the guest in one step,
    // outside the shell's lock; the request waits for its answer (ModelEngineStarted), which
    // decides the state. Until then the VM is started as far as any other request is concerned.
    Vm->State = QV_VM_STARTED;
    QvModelCommand *Command = OutboxPut(Model, QV_COMMAND_START, Vm->Id);
    // The file index goes along with the command, but ModelEngineStarted does not depend on it: it
    // is given the VM identifier and searches for the file whose start is pending.
    Command->File = FileIndex;
    while (Command->NameLength < VM_NAME_SIZE && Vm->Name[Command->NameLength] != 0)
        Command->NameLength++;
    ModelCopy(Command->Name, Vm->Name, VM_NAME_SIZE);
    Command->Symbols = Vm->Symbols;
    // Marks the request that ModelEngineStarted has to complete, and makes ModelRun refuse with
    // busy until then.
    File->StartPending = 1;
    return QV_MODEL_ERROR_IO_PENDING;
}

// Takes a run request and leaves it pending. It ends when its time slice is over (ModelTick), when
// the model's guest is powered off (ModelWrite) or when the engine reports its guest off
// (ModelGuestOff). A caller keeps a VM going by sending the next request after each completion.
static uint32_t ModelRun(QvModel *Model, QvModelFile *File, uint32_t InSize, uint32_t OutSize)
{
    uint32_t Error = 0;
    QvModelVm *Vm = ModelFileVm(Model, File, "run request", &Error);
    if (Vm == nullptr)
        return Error;
    if (InSize != 0 || OutSize != 0)
        return ModelRefuseLength(Model, "run request", InSize != 0 ? InSize : OutSize, 0);
    // Tested before the other states, so that a VM that is off gets its answer at once. If the
    // engine left an error in OffError, the first run request returns that code and the next one
    // VM_RUN_GUEST_OFF.
    if (Vm->State == QV_VM_OFF)
    {
        uint32_t OffError = Vm->OffError; // an engine's fault is told once, then the VM is just off
        Vm->OffError = 0;
        return OffError != 0 ? OffError : VM_RUN_GUEST_OFF; // the answer, not a fault of the request
    }
    if (Vm->State == QV_VM_CREATED)
        return ModelRefuseState(Model, Vm, "run request", " before the VM was started");
    if (File->RunPending)
        return ModelRefuse(Model, QV_MODEL_ERROR_BUSY, "run request while another one runs on this handle");
    // ModelStart has already set the state to started, so the state alone would let this run
    // through and turn the VM to running before the engine has answered.
    if (File->StartPending)
        return ModelRefuse(Model, QV_MODEL_ERROR_BUSY, "run request while the start waits on this handle");

    uint64_t Now = Model->Host.Now(Model->Host.Context);
    // Only the first run request takes this branch; later ones find the VM running and just begin
    // a new slice. RunningSince is thus the time of the first run, from which the reports count.
    // The boot lines reach only channels attached by now.
    if (Vm->State == QV_VM_STARTED)
    {
        Vm->State = QV_VM_RUNNING;
        Vm->RunningSince = Now;
        Vm->NextReport = Now + QV_MODEL_REPORT_MS;
        if (!Vm->External)
            GuestBootReport(Model, Vm);
    }
    File->RunPending = 1;
    File->RunEnds = Now + QV_MODEL_SLICE_MS;
    return QV_MODEL_ERROR_IO_PENDING;
}

// ---- IOCTL_IO_ATTACH --------------------------------------------------------------------------

static uint32_t ModelAttach(QvModel *Model, QvModelFile *File, const uint8_t *In, uint32_t InSize,
                            uint32_t OutSize, uint32_t *Returned)
{
    if (InSize != sizeof(IoAttachRequest) || OutSize != sizeof(IoAttachRequest))
        return ModelRefuseLength(Model, "attach request",
                                 InSize != sizeof(IoAttachRequest) ? InSize : OutSize,
                                 sizeof(IoAttachRequest));
    if (File->Role != QV_FILE_OPEN)
        return ModelRefuse(Model, QV_MODEL_ERROR_BAD_COMMAND,
                           File->Role == QV_FILE_VM ? "attach request on a VM handle"
                                                    : "attach request on a channel already attached");
    // A read on a channel may stay pending for any length of time, which is why the handle must
    // have been opened for overlapped use; the flag was noted in ModelOpen.
    if (!File->Overlapped)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_PARAMETER,
                           "attach request on a handle opened without FILE_FLAG_OVERLAPPED");
    uint32_t VmId = QvRead32(In + offsetof(IoAttachRequest, VmId));
    uint32_t TagCount = QvRead32(In + offsetof(IoAttachRequest, TagCount));
    if (TagCount == 0 || TagCount > IO_ATTACH_MAX_TAGS)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_PARAMETER,
                           "attach request for %u tags; 1 to 32 are possible", TagCount);
    // Walks the whole array, not just the used part. With a count of 2, entries 0 and 1 must be
    // TAG_LOGS and entries 2 to 31 zero. Naming the same tag twice is accepted and still makes one
    // channel.
    for (uint32_t i = 0; i < IO_ATTACH_MAX_TAGS; i++)
    {
        uint64_t Tag = QvRead64(In + offsetof(IoAttachRequest, Tags) + sizeof(uint64_t) * i);
        if (i < TagCount && Tag != TAG_LOGS)
            return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_PARAMETER,
                               "attach request for tag %x; the model delivers guest logs only",
                               static_cast<uint32_t>(Tag));
        if (i >= TagCount && Tag != 0)
            return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA,
                               "attach request with tags set behind its tag count");
    }
    // Any existing VM will do, whatever its state. Attaching before the first run request is the
    // way to receive the boot lines.
    if (ModelFindVm(Model, VmId) == nullptr)
        return ModelRefuse(Model, QV_MODEL_ERROR_NOT_FOUND, "attach request for VM %u, which does not exist",
                           VmId);
    for (uint32_t i = 0; i < QV_MODEL_MAX_CHANNELS; i++)
    {
        QvModelChannel *Channel = &Model->Channels[i];
        if (Channel->InUse)
            continue;
        Channel->InUse = 1;
        // The subtraction gives the file's index in the table. File and channel point at each
        // other by index: ChannelFlushVm goes from channel to file, ModelRead from file to
        // channel, so both sides must be set together.
        Channel->File = static_cast<uint32_t>(File - Model->Files);
        Channel->VmId = VmId;
        // Old bytes may remain in the queue's buffer; a count of 0 puts them out of reach, so they
        // need no clearing.
        Channel->Count = 0;
        Channel->Dropped = 0;
        File->Role = QV_FILE_CHANNEL;
        File->VmId = VmId;
        File->Channel = i;
        *Returned = 0;
        return 0;
    }
    return ModelRefuse(Model, QV_MODEL_ERROR_NO_RESOURCES, "every channel of the model is in use");
}

// ---- Entry points -----------------------------------------------------------------------------

uint32_t ModelControl(QvModel *Model, uint32_t FileIndex, uint32_t Code, const void *In, uint32_t InSize,
                      void *Out, uint32_t OutSize, uint32_t *Returned)
{
    // Looked up once for every request, so the handlers below can rely on a file in use. *Returned
    // is set to 0 before any check and therefore holds a defined value after each refusal.
    QvModelFile *File = ModelFile(Model, FileIndex);
    *Returned = 0;
    if (File == nullptr)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_FUNCTION,
                           "request on a file the device does not know");
    // A null buffer is fine when its size is 0, as for start and run requests, which carry no
    // data.
    if ((In == nullptr && InSize != 0) || (Out == nullptr && OutSize != 0))
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_PARAMETER, "request without its buffer");
    const uint8_t *I = static_cast<const uint8_t *>(In);
    uint8_t *O = static_cast<uint8_t *>(Out);
    switch (Code)
    {
    case IOCTL_VM_CREATE:
        return ModelCreate(Model, File, I, InSize, O, OutSize, Returned);
    case IOCTL_IO_ATTACH:
        return ModelAttach(Model, File, I, InSize, OutSize, Returned);
    case IOCTL_VM_LOAD_SECTION:
        return ModelLoadSection(Model, File, I, InSize, OutSize, Returned);
    case IOCTL_VM_LOAD_INITRD:
        return ModelLoadInitrd(Model, File, I, InSize, OutSize, Returned);
    case IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES:
        return ModelPowerQuery(Model, File, I, InSize, O, OutSize, Returned);
    case IOCTL_VM_START:
        return ModelStart(Model, FileIndex, File, InSize, OutSize, Returned);
    case IOCTL_VM_RUN:
        // Run gets no Returned: it produces no bytes, and the 0 set above stands.
        return ModelRun(Model, File, InSize, OutSize);
    default:
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_FUNCTION, "unknown control code %x", Code);
    }
}

uint32_t ModelWrite(QvModel *Model, uint32_t FileIndex, const void *Data, uint32_t Size, uint32_t *Written)
{
    QvModelFile *File = ModelFile(Model, FileIndex);
    *Written = 0;
    // An unknown file and one in another role get the same answer, since only a VM handle takes
    // writes.
    if (File == nullptr || File->Role != QV_FILE_VM)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_FUNCTION, "write on a handle that holds no VM");
    QvModelVm *Vm = &Model->Vms[File->Vm];
    if (Size != sizeof(PowerMessage))
        return ModelRefuseLength(Model, "power message", Size, sizeof(PowerMessage));

    // Byte for byte as the library writes it: both tags and the length with their upper halves
    // zero, and the one payload it sends.
    uint8_t Expected[sizeof(PowerMessage)];
    ModelWrite64(Expected + offsetof(GuestMessageHeader, SourceTag), TAG_HOST);
    ModelWrite64(Expected + offsetof(GuestMessageHeader, TargetTag), TAG_POWR);
    ModelWrite64(Expected + offsetof(GuestMessageHeader, PayloadLength), 4);
    QvWrite32(Expected + offsetof(PowerMessage, Payload), POWER_MESSAGE_POWER_OFF);
    const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
    for (uint32_t i = 0; i < sizeof(Expected); i++)
    {
        if (Bytes[i] != Expected[i])
            return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA,
                               "power message differs from the one the library writes at byte %u", i);
    }
    // Comes after the comparison, so a malformed message is reported as such even when the VM
    // could not take it anyway.
    if (Vm->State != QV_VM_RUNNING)
        return ModelRefuse(Model, QV_MODEL_ERROR_NOT_READY, "power message for VM %u%s", Vm->Id,
                           Vm->State == QV_VM_OFF ? ", which is off already" : ", which does not run yet");

    if (Vm->External)
    {
        // The engine hands it to the guest; the VM is off when the guest has powered off.
        if (OutboxFull(Model))
            return ModelRefuseOutbox(Model, Vm->Id);
        // The state stays running here. It changes when the engine calls ModelGuestOff, which also
        // ends a pending run request.
        OutboxPut(Model, QV_COMMAND_POWER, Vm->Id)->Payload =
            QvRead32(Bytes + offsetof(PowerMessage, Payload));
        *Written = Size;
        return 0;
    }
    GuestReport(Model, Vm, "power message received after %U ms; powering off",
                static_cast<uint64_t>(Model->Host.Now(Model->Host.Context) - Vm->RunningSince));
    // Both lines are queued, and waiting reads completed, before the run request ends below. A
    // host that stops reading on that completion has then been offered the guest's last words
    // already.
    GuestReport(Model, Vm, "reboot: Power down");
    Vm->State = QV_VM_OFF;

    // A run request in progress ends now (a platform that does not serialise the VM handle lets
    // the write overtake it); later ones are refused with 21.
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *Other = &Model->Files[i];
        if (Other->Role == QV_FILE_VM && Other->Vm == File->Vm && Other->RunPending)
        {
            // This run ends with 0, like one whose slice is over; the next run request is the one
            // that learns the VM is off.
            Other->RunPending = 0;
            Model->Host.CompleteRun(Model->Host.Context, i, 0);
        }
    }
    *Written = Size;
    return 0;
}

uint32_t ModelRead(QvModel *Model, uint32_t FileIndex, uint64_t Read, void *Buffer, uint32_t Size,
                   uint32_t *Bytes)
{
    QvModelFile *File = ModelFile(Model, FileIndex);
    *Bytes = 0;
    if (File != nullptr && File->Role == QV_FILE_ENDED)
        return QV_MODEL_ERROR_BROKEN_PIPE; // the answer, not a fault: the VM went, and its channel
    if (File == nullptr || File->Role != QV_FILE_CHANNEL)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_FUNCTION,
                           "read on a handle that is no attached channel");
    if (File->ReadPending)
        return ModelRefuse(Model, QV_MODEL_ERROR_BUSY, "read on a channel while another read is pending");
    QvModelChannel *Channel = &Model->Channels[File->Channel];
    // Queued messages are handed over at once, without a callback. If the first message is larger
    // than Size, nothing is taken and the read goes pending as on an empty queue. Since that
    // message stays at the head, ChannelFlush passes the read over until it is cancelled or the VM
    // closes.
    if (Channel->Count != 0)
    {
        uint32_t Taken = ChannelTake(Channel, static_cast<uint8_t *>(Buffer), Size);
        if (Taken != 0)
        {
            *Bytes = Taken;
            return 0;
        }
    }
    File->ReadPending = 1;
    // The caller's own value for this read: it goes back through CompleteRead, and ModelCancelRead
    // compares it.
    File->Read = Read;
    File->ReadSize = Size;
    return QV_MODEL_ERROR_IO_PENDING;
}

// Compares the read's value, so that a cancel arriving after its read has completed does not hit a
// newer one on the same file. The host's callback is not called for a cancelled read, and queued
// messages stay for the next one.
void ModelCancelRead(QvModel *Model, uint32_t FileIndex, uint64_t Read)
{
    QvModelFile *File = ModelFile(Model, FileIndex);
    if (File != nullptr && File->ReadPending && File->Read == Read)
        File->ReadPending = 0;
}

void ModelClose(QvModel *Model, uint32_t FileIndex)
{
    QvModelFile *File = ModelFile(Model, FileIndex);
    if (File == nullptr)
        return;
    if (File->Role == QV_FILE_VM)
    {
        QvModelVm *Vm = &Model->Vms[File->Vm];
        // A close cannot be refused: with the outbox full (a shell that takes no commands), the
        // line says that the engine's guest was not told.
        if (Vm->External && OutboxFull(Model))
            ModelRefuseOutbox(Model, Vm->Id);
        else if (Vm->External)
            OutboxPut(Model, QV_COMMAND_CLOSE, Vm->Id);
        // Frees the slot for the next create but leaves its contents, so Vm->Id is still valid for
        // finding the VM's channels below.
        Vm->InUse = 0; // the driver sees its handle closed: the VM goes with it
        // And its channels: their files stay, ended, until their handles close.
        for (uint32_t i = 0; i < QV_MODEL_MAX_CHANNELS; i++)
        {
            QvModelChannel *Channel = &Model->Channels[i];
            if (!Channel->InUse || Channel->VmId != Vm->Id)
                continue;
            // The channel is free at once, and messages still queued in it are given up. The ended
            // role lets the file's later reads return a broken pipe instead of reaching into a
            // channel that may belong to another file by then.
            Channel->InUse = 0;
            QvModelFile *Ended = &Model->Files[Channel->File];
            Ended->Role = QV_FILE_ENDED;
            if (Ended->ReadPending)
            {
                // The reader gets its read back with an error and no data; otherwise it would wait
                // on a channel that no longer receives anything.
                Ended->ReadPending = 0;
                Model->Host.CompleteRead(Model->Host.Context, Channel->File, Ended->Read,
                                         QV_MODEL_ERROR_BROKEN_PIPE, nullptr, 0);
            }
        }
    }
    else if (File->Role == QV_FILE_CHANNEL)
        Model->Channels[File->Channel].InUse = 0;
    // Role 0 returns the entry to ModelOpen. An ended file comes here without passing either
    // branch: its channel was released with the VM and may be in use again, so it must not be
    // released a second time.
    ModelZero(File, sizeof(*File));
}

// Drives everything in the model that depends on time, so the host has to call it regularly:
// without it a run request would outlast its slice and the periodic lines would stop.
void ModelTick(QvModel *Model)
{
    uint64_t Now = Model->Host.Now(Model->Host.Context);
    for (uint32_t i = 0; i < QV_MODEL_MAX_VMS; i++)
    {
        QvModelVm *Vm = &Model->Vms[i];
        // An external VM has a real guest that writes its own log, so the model adds no lines for
        // it. Its run slices are still ended by the loop below.
        if (!Vm->InUse || Vm->External || Vm->State != QV_VM_RUNNING || Now < Vm->NextReport)
            continue;
        GuestReport(Model, Vm, "VM %u has run for %U ms", Vm->Id,
                    static_cast<uint64_t>(Now - Vm->RunningSince));
        // Counts from now, not from the time that was due, so a late tick gives one line and no
        // burst. With a period of 1000, a report due at 5000 and made at 7300 is followed by the
        // next at 8300.
        Vm->NextReport = Now + QV_MODEL_REPORT_MS;
    }
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *File = &Model->Files[i];
        // Applies to both kinds of VM. Completing with 0 ends only the request; the VM stays
        // running and waits for the next one.
        if (File->Role == QV_FILE_VM && File->RunPending && Now >= File->RunEnds)
        {
            File->RunPending = 0;
            Model->Host.CompleteRun(Model->Host.Context, i, 0);
        }
    }
}

// ---- An engine outside the model -------------------------------------------------------------

void ModelSetExternal(QvModel *Model, uint8_t External)
{
    // Reduced to 0 or 1. VMs that exist already keep the value they were created with.
    Model->External = External != 0;
}

void ModelEngineStarted(QvModel *Model, uint32_t VmId, uint32_t Code, const char *Why)
{
    QvModelVm *Vm = ModelFindVm(Model, VmId);
    if (Vm == nullptr)
        return; // closed while the engine started it: the close took the guest
    uint32_t FileIndex = QV_MODEL_NO_INDEX;
    // The start may have been answered already or the handle may be gone, so the waiting file is
    // searched for by its VM and its pending flag. The index bound to the loop condition stops the
    // search at the first match.
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES && FileIndex == QV_MODEL_NO_INDEX; i++)
    {
        const QvModelFile *File = &Model->Files[i];
        if (File->Role == QV_FILE_VM && &Model->Vms[File->Vm] == Vm && File->StartPending)
            FileIndex = i;
    }
    if (FileIndex == QV_MODEL_NO_INDEX)
        return; // no start waits: an answer the engine owes nobody
    // Cleared before the completion at the end, so that a run request following it is no longer
    // refused as busy.
    Model->Files[FileIndex].StartPending = 0;
    if (Why == nullptr)
        Why = "";
    // The status the waiting start request ends with. It stays 0 unless the engine refused the
    // start; the same host callback serves start and run requests.
    uint32_t Ended = 0;
    if (Code == QV_MODEL_ERROR_GEN_FAILURE)
    {
        // The start was right; the guest failed, as if it had ended at once: the next run
        // request is told.
        Vm->State = QV_VM_OFF;
        Vm->PowerReady = 0;
        Vm->OffError = QV_MODEL_ERROR_GEN_FAILURE;
        // Called only to print the line: 0 is passed as the error and the result dropped, because
        // the start itself succeeds. The reason goes through %f with a size limit.
        ModelRefuse(Model, 0, "VM %u is off: %f", Vm->Id, Why, QV_MODEL_LINE_SIZE);
    }
    else if (Code != 0)
    {
        // Refused before any guest exists, so that it is the start request's answer rather than
        // a fault of the first run; the VM is off, and its run requests get 21.
        Vm->State = QV_VM_OFF;
        Vm->PowerReady = 0;
        Vm->OffError = 0;
        Ended = ModelRefuse(Model, Code, "VM %u cannot start: %f", Vm->Id, Why, QV_MODEL_LINE_SIZE);
    }
    // Code 0: the guest runs, unless it has ended already (ModelGuestOff), which stays so.
    Model->Host.CompleteRun(Model->Host.Context, FileIndex, Ended);
}

// Message has to be exactly one message, header and payload, because ChannelTake finds the borders
// between messages by the lengths in their headers. Busy means that nothing was queued anywhere,
// so the engine can offer the same message again without any channel seeing it twice.
uint32_t ModelGuestMessage(QvModel *Model, uint32_t VmId, const uint8_t *Message, uint32_t Size)
{
    QvModelVm *Vm = ModelFindVm(Model, VmId);
    if (Vm == nullptr)
        return QV_MODEL_ERROR_NOT_FOUND;
    // A message must fit one read of the channel: a larger one could never be handed over, and
    // every message behind it would wait for good.
    if (Size > GUEST_MESSAGE_READ_SIZE)
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_PARAMETER,
                           "guest message of %u bytes for VM %u; a channel reads at most %u", Size, VmId,
                           GUEST_MESSAGE_READ_SIZE);
    // All or nothing: a message goes to every channel of the VM, or waits for room in each.
    uint32_t Channels = 0;
    for (uint32_t i = 0; i < QV_MODEL_MAX_CHANNELS; i++)
    {
        const QvModelChannel *Channel = &Model->Channels[i];
        if (!Channel->InUse || Channel->VmId != VmId)
            continue;
        Channels++;
        // One full channel holds the message back from all of them. Testing every queue before the
        // first copy is what keeps the channels in step.
        if (Size > QV_MODEL_QUEUE_SIZE - Channel->Count)
            return QV_MODEL_ERROR_BUSY;
    }
    // Tells the engine that nobody listens yet, so the message is not silently lost as a line from
    // GuestLog would be.
    if (Channels == 0)
        return QV_MODEL_ERROR_NOT_READY;
    // The first pass found room in each of these queues and nothing has changed since, so
    // ChannelQueue drops nothing here.
    for (uint32_t i = 0; i < QV_MODEL_MAX_CHANNELS; i++)
    {
        QvModelChannel *Channel = &Model->Channels[i];
        if (Channel->InUse && Channel->VmId == VmId)
            ChannelQueue(Channel, Message, Size);
    }
    ChannelFlushVm(Model, VmId);
    return 0;
}

// Sets what ModelPowerQuery answers for an external VM. A VM that has been closed in the meantime
// is ignored.
void ModelGuestPowerReady(QvModel *Model, uint32_t VmId, uint8_t Ready)
{
    QvModelVm *Vm = ModelFindVm(Model, VmId);
    if (Vm != nullptr)
        Vm->PowerReady = Ready;
}

void ModelGuestOff(QvModel *Model, uint32_t VmId, uint32_t Error)
{
    QvModelVm *Vm = ModelFindVm(Model, VmId);
    if (Vm == nullptr)
        return;
    Vm->State = QV_VM_OFF;
    Vm->PowerReady = 0;
    // Kept for the next run request in case none is pending now. An Error of 0 is an ordinary
    // power-off, which ModelRun then reports as VM_RUN_GUEST_OFF.
    Vm->OffError = Error;
    // Only run requests are completed here. A start that still waits is left to
    // ModelEngineStarted, which leaves the off state alone when its code is 0.
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *File = &Model->Files[i];
        if (File->Role == QV_FILE_VM && &Model->Vms[File->Vm] == Vm && File->RunPending)
        {
            File->RunPending = 0;
            // The error is delivered once: with a run pending it ends that request, and the run
            // after it gets VM_RUN_GUEST_OFF instead of the same error again.
            Vm->OffError = 0; // told by this run request
            Model->Host.CompleteRun(Model->Host.Context, i, Error);
        }
    }
}
