// The reference model of the hypervisor driver. Freestanding on purpose: own copy, fill and text
// helpers, every table fixed in the QvModel that the caller owns, no allocation, no library call.

#include "ReferenceModel.h"

// ---- Small helpers ----------------------------------------------------------------------------

static void ModelCopy(void *To, const void *From, uint32_t Size)
{
    uint8_t *T = static_cast<uint8_t *>(To);
    const uint8_t *F = static_cast<const uint8_t *>(From);
    for (uint32_t i = 0; i < Size; i++)
        T[i] = F[i];
}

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

static uint32_t ModelRead32(const void *Field)
{
    const uint8_t *B = static_cast<const uint8_t *>(Field);
    return static_cast<uint32_t>(B[0]) | static_cast<uint32_t>(B[1]) << 8 |
           static_cast<uint32_t>(B[2]) << 16 | static_cast<uint32_t>(B[3]) << 24;
}

static uint64_t ModelRead64(const void *Field)
{
    const uint8_t *B = static_cast<const uint8_t *>(Field);
    return static_cast<uint64_t>(ModelRead32(B)) | static_cast<uint64_t>(ModelRead32(B + 4)) << 32;
}

static void ModelWrite32(void *Field, uint32_t Value)
{
    uint8_t *B = static_cast<uint8_t *>(Field);
    for (unsigned i = 0; i < 4; i++)
        B[i] = static_cast<uint8_t>(Value >> (8 * i));
}

static void ModelWrite64(void *Field, uint64_t Value)
{
    ModelWrite32(Field, static_cast<uint32_t>(Value));
    ModelWrite32(static_cast<uint8_t *>(Field) + 4, static_cast<uint32_t>(Value >> 32));
}

static bool ModelAllZero(const uint8_t *Bytes, uint32_t Size)
{
    for (uint32_t i = 0; i < Size; i++)
        if (Bytes[i] != 0)
            return false;
    return true;
}

// A line being written into a fixed buffer; text that does not fit is cut.
typedef struct ModelText
{
    char *Buffer;
    uint32_t Capacity;
    uint32_t Length;
} ModelText;

static ModelText TextBegin(char *Buffer, uint32_t Capacity)
{
    ModelText Text = {Buffer, Capacity, 0};
    Buffer[0] = 0;
    return Text;
}

static void TextChar(ModelText *Text, char C)
{
    if (Text->Length + 1 < Text->Capacity)
    {
        Text->Buffer[Text->Length++] = C;
        Text->Buffer[Text->Length] = 0;
    }
}

static void TextPut(ModelText *Text, const char *S)
{
    while (*S != 0)
        TextChar(Text, *S++);
}

// At most Size characters of S, stopping at a NUL: the VM name is a field, not a string.
static void TextPutField(ModelText *Text, const char *S, uint32_t Size)
{
    for (uint32_t i = 0; i < Size && S[i] != 0; i++)
        TextChar(Text, S[i]);
}

static void TextDecimal(ModelText *Text, uint64_t Value)
{
    char Digits[20];
    unsigned Count = 0;
    do
    {
        Digits[Count++] = static_cast<char>('0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    while (Count != 0)
        TextChar(Text, Digits[--Count]);
}

// "0x" and eight lower-case digits.
static void TextHex(ModelText *Text, uint32_t Value)
{
    static const char Digits[] = "0123456789abcdef";
    TextPut(Text, "0x");
    for (int Shift = 28; Shift >= 0; Shift -= 4)
        TextChar(Text, Digits[(Value >> Shift) & 0xF]);
}

// "[0xc1000000, +4096)"
static void TextRange(ModelText *Text, uint32_t Address, uint32_t Size)
{
    TextPut(Text, "[");
    TextHex(Text, Address);
    TextPut(Text, ", +");
    TextDecimal(Text, Size);
    TextPut(Text, ")");
}

// ---- Refusals ---------------------------------------------------------------------------------

// Every refusal line starts like this; the caller finishes it and calls ModelRefuse.
static ModelText RefusalBegin(QvModel *Model)
{
    ModelText Text = TextBegin(Model->Line, sizeof(Model->Line));
    TextPut(&Text, "driver: ");
    return Text;
}

static uint32_t ModelRefuse(QvModel *Model, uint32_t Error)
{
    Model->Host.Print(Model->Host.Context, Model->Line);
    return Error;
}

static uint32_t ModelRefuseText(QvModel *Model, uint32_t Error, const char *Reason)
{
    ModelText Text = RefusalBegin(Model);
    TextPut(&Text, Reason);
    return ModelRefuse(Model, Error);
}

// "driver: <what> of N bytes, expected M"
static uint32_t ModelRefuseLength(QvModel *Model, const char *What, uint32_t Size, uint32_t Expected)
{
    ModelText Text = RefusalBegin(Model);
    TextPut(&Text, What);
    TextPut(&Text, " of ");
    TextDecimal(&Text, Size);
    TextPut(&Text, " bytes, expected ");
    TextDecimal(&Text, Expected);
    return ModelRefuse(Model, QV_MODEL_ERROR_BAD_LENGTH);
}

// ---- Guest messages ---------------------------------------------------------------------------

// Appends one whole message to a channel, or drops it when the queue is full.
static void ChannelQueue(QvModelChannel *Channel, const uint8_t *Message, uint32_t Size)
{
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
    uint32_t Taken = 0;
    while (Channel->Count - Taken >= sizeof(GuestMessageHeader))
    {
        uint32_t Length = static_cast<uint32_t>(sizeof(GuestMessageHeader)) +
                          ModelRead32(Channel->Bytes + Taken + offsetof(GuestMessageHeader, PayloadLength));
        if (Length > Size - Taken)
            break;
        Taken += Length;
    }
    ModelCopy(Buffer, Channel->Bytes, Taken);
    ModelMove(Channel->Bytes, Channel->Bytes + Taken, Channel->Count - Taken);
    Channel->Count -= Taken;
    return Taken;
}

// Completes the channel file's pending read if messages wait for it.
static void ChannelFlush(QvModel *Model, uint32_t FileIndex)
{
    QvModelFile *File = &Model->Files[FileIndex];
    QvModelChannel *Channel = &Model->Channels[File->Channel];
    if (!File->ReadPending || Channel->Count == 0)
        return;
    uint32_t Size = File->ReadSize < sizeof(Model->Message) ? File->ReadSize : sizeof(Model->Message);
    uint32_t Taken = ChannelTake(Channel, Model->Message, Size);
    if (Taken == 0)
        return; // the read is smaller than the next message: it waits for a larger one
    File->ReadPending = 0;
    Model->Host.CompleteRead(Model->Host.Context, FileIndex, File->Read, 0, Model->Message, Taken);
}

// One guest kernel log line, with its NUL, on every channel attached to the VM.
static void GuestLog(QvModel *Model, const QvModelVm *Vm, const char *Line)
{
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

    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *File = &Model->Files[i];
        if (File->Role == QV_FILE_CHANNEL && File->VmId == Vm->Id)
            ChannelQueue(&Model->Channels[File->Channel], Message, Size);
    }
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *File = &Model->Files[i];
        if (File->Role == QV_FILE_CHANNEL && File->VmId == Vm->Id)
            ChannelFlush(Model, i);
    }
}

// A guest line that starts "QV reference model: "; built in a buffer of its own, since GuestLog
// builds the message in Model->Message.
static ModelText GuestLineBegin(char *Buffer, uint32_t Size)
{
    ModelText Text = TextBegin(Buffer, Size);
    TextPut(&Text, "QV reference model: ");
    return Text;
}

// What the VM was given, reported once, at its first run request.
static void GuestBootReport(QvModel *Model, const QvModelVm *Vm)
{
    char Line[QV_MODEL_LINE_SIZE];
    ModelText Text = GuestLineBegin(Line, sizeof(Line));
    TextPut(&Text, "VM '");
    TextPutField(&Text, Vm->Name, sizeof(Vm->Name));
    TextPut(&Text, "' (id ");
    TextDecimal(&Text, Vm->Id);
    TextPut(&Text, ") runs; no guest code runs in this model");
    GuestLog(Model, Vm, Line);

    for (uint32_t i = 0; i < Vm->SectionCount; i++)
    {
        const QvModelSection *Section = &Vm->Sections[i];
        Text = GuestLineBegin(Line, sizeof(Line));
        TextPut(&Text, "section ");
        TextRange(&Text, Section->Address, Section->Size);
        TextPut(&Text, Section->ZeroFill ? " zero-filled" : " loaded with data");
        GuestLog(Model, Vm, Line);
    }

    Text = GuestLineBegin(Line, sizeof(Line));
    TextPut(&Text, "entry point ");
    TextHex(&Text, Vm->Symbols.EntryPoint);
    TextPut(&Text, " in [_stext ");
    TextHex(&Text, Vm->Symbols.Stext);
    TextPut(&Text, ", _end ");
    TextHex(&Text, Vm->Symbols.End);
    TextPut(&Text, ")");
    GuestLog(Model, Vm, Line);

    Text = GuestLineBegin(Line, sizeof(Line));
    if (Vm->HaveInitrd)
    {
        TextPut(&Text, "initrd of ");
        TextDecimal(&Text, Vm->InitrdSize);
        TextPut(&Text, " bytes");
    }
    else
    {
        TextPut(&Text, "no initrd");
    }
    GuestLog(Model, Vm, Line);

    // A kernel's console line ends in CR LF; the library cuts the text at the first of them.
    Text = GuestLineBegin(Line, sizeof(Line));
    TextPut(&Text, "console up, this line ends in CR LF\r\n");
    GuestLog(Model, Vm, Line);
}

// ---- Tables -----------------------------------------------------------------------------------

static QvModelFile *ModelFile(QvModel *Model, uint32_t File)
{
    if (File >= QV_MODEL_MAX_FILES || Model->Files[File].Role == 0)
        return nullptr;
    return &Model->Files[File];
}

static QvModelVm *ModelFindVm(QvModel *Model, uint32_t Id)
{
    for (uint32_t i = 0; i < QV_MODEL_MAX_VMS; i++)
        if (Model->Vms[i].InUse && Model->Vms[i].Id == Id)
            return &Model->Vms[i];
    return nullptr;
}

void ModelInit(QvModel *Model, const QvModelHost *Host)
{
    ModelZero(Model, sizeof(*Model));
    Model->Host = *Host;
    Model->NextVmId = 1;
}

uint32_t ModelOpen(QvModel *Model, uint32_t FlagsAndAttributes, uint32_t *File)
{
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        if (Model->Files[i].Role != 0)
            continue;
        ModelZero(&Model->Files[i], sizeof(Model->Files[i]));
        Model->Files[i].Role = QV_FILE_OPEN;
        Model->Files[i].Overlapped = (FlagsAndAttributes & 0x40000000u) != 0; // FILE_FLAG_OVERLAPPED
        *File = i;
        return 0;
    }
    return ModelRefuseText(Model, QV_MODEL_ERROR_NO_RESOURCES, "every file of the device is in use");
}

// The VM of a file that must hold one; refuses other files with a line naming the request.
static QvModelVm *ModelFileVm(QvModel *Model, QvModelFile *File, const char *Request, uint32_t *Error)
{
    if (File->Role != QV_FILE_VM)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, Request);
        TextPut(&Text, File->Role == QV_FILE_CHANNEL ? " on a channel handle"
                                                     : " before a VM was created on this handle");
        *Error = ModelRefuse(Model, QV_MODEL_ERROR_BAD_COMMAND);
        return nullptr;
    }
    return &Model->Vms[File->Vm];
}

// "driver: <request> after VM n started" and the like: the VM is past the state the request needs.
static uint32_t ModelRefuseState(QvModel *Model, const QvModelVm *Vm, const char *Request, const char *State)
{
    ModelText Text = RefusalBegin(Model);
    TextPut(&Text, Request);
    TextPut(&Text, State);
    TextPut(&Text, " (VM ");
    TextDecimal(&Text, Vm->Id);
    TextPut(&Text, ")");
    return ModelRefuse(Model, QV_MODEL_ERROR_BAD_COMMAND);
}

// ---- IOCTL_VM_CREATE --------------------------------------------------------------------------

// Value lies in [_stext, _end).
static uint32_t CheckInsideKernel(QvModel *Model, const VmBootSymbols *S, const char *Name, uint32_t Value)
{
    if (Value >= S->Stext && Value < S->End)
        return 0;
    ModelText Text = RefusalBegin(Model);
    TextPut(&Text, Name);
    TextPut(&Text, " ");
    TextHex(&Text, Value);
    TextPut(&Text, " lies outside [_stext ");
    TextHex(&Text, S->Stext);
    TextPut(&Text, ", _end ");
    TextHex(&Text, S->End);
    TextPut(&Text, ")");
    return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA);
}

// The symbols as a kernel lays them out: everything the monitor uses lies inside the kernel.
static uint32_t CheckBootSymbols(QvModel *Model, const VmBootSymbols *S)
{
    if (S->Stext >= S->End)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "_stext ");
        TextHex(&Text, S->Stext);
        TextPut(&Text, " is not below _end ");
        TextHex(&Text, S->End);
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA);
    }
    uint32_t Error;
    if ((Error = CheckInsideKernel(Model, S, "qv_EntryPoint", S->EntryPoint)) != 0 ||
        (Error = CheckInsideKernel(Model, S, "init_thread_union", S->InitThreadUnion)) != 0 ||
        (Error = CheckInsideKernel(Model, S, "initial_page_table", S->InitialPageTable)) != 0 ||
        (Error = CheckInsideKernel(Model, S, "idt_table", S->IdtTable)) != 0 ||
        (Error = CheckInsideKernel(Model, S, "gdt_page", S->GdtPage)) != 0 ||
        (Error = CheckInsideKernel(Model, S, "qv_InitialHardwareState", S->InitialHardwareState)) != 0)
        return Error;
    if (S->InitBegin > S->InitEnd)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "__init_begin ");
        TextHex(&Text, S->InitBegin);
        TextPut(&Text, " lies above __init_end ");
        TextHex(&Text, S->InitEnd);
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA);
    }
    if (S->InitBegin < S->Stext || S->InitEnd > S->End)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "init range ");
        TextHex(&Text, S->InitBegin);
        TextPut(&Text, "..");
        TextHex(&Text, S->InitEnd);
        TextPut(&Text, " leaves [_stext ");
        TextHex(&Text, S->Stext);
        TextPut(&Text, ", _end ");
        TextHex(&Text, S->End);
        TextPut(&Text, "]");
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA);
    }
    return 0;
}

static uint32_t ModelCreate(QvModel *Model, QvModelFile *File, uint32_t FileIndex, const uint8_t *In,
                            uint32_t InSize, uint8_t *Out, uint32_t OutSize, uint32_t *Returned)
{
    if (InSize != sizeof(VmCreateRequest) || OutSize != sizeof(VmCreateRequest))
        return ModelRefuseLength(Model, "create request",
                                 InSize != sizeof(VmCreateRequest) ? InSize : OutSize,
                                 sizeof(VmCreateRequest));
    if (File->Role != QV_FILE_OPEN)
        return ModelRefuseText(Model, QV_MODEL_ERROR_BAD_COMMAND,
                               File->Role == QV_FILE_VM ? "create request on a handle that already holds a VM"
                                                        : "create request on a channel handle");

    const uint8_t *Name = In + offsetof(VmCreateRequest, Name);
    uint32_t NameLength = 0;
    while (NameLength < VM_NAME_SIZE && Name[NameLength] != 0)
        NameLength++;
    if (NameLength == VM_NAME_SIZE)
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_DATA,
                               "VM name is not terminated within its 32 bytes");
    if (!ModelAllZero(Name + NameLength, VM_NAME_SIZE - NameLength))
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_DATA, "VM name field holds bytes after its NUL");
    uint32_t SentId = ModelRead32(In + offsetof(VmCreateRequest, VmId));
    if (SentId != 0)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "create request carries VM identifier ");
        TextDecimal(&Text, SentId);
        TextPut(&Text, "; it must be 0");
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA);
    }

    // The driver runs on a little-endian processor, as the library does: the record is copied.
    VmBootSymbols Symbols;
    ModelCopy(&Symbols, In + offsetof(VmCreateRequest, Symbols), sizeof(Symbols));
    uint32_t Error = CheckBootSymbols(Model, &Symbols);
    if (Error != 0)
        return Error;

    QvModelVm *Vm = nullptr;
    uint32_t VmIndex = 0;
    for (uint32_t i = 0; i < QV_MODEL_MAX_VMS && Vm == nullptr; i++)
        if (!Model->Vms[i].InUse)
            Vm = &Model->Vms[VmIndex = i];
    if (Vm == nullptr)
        return ModelRefuseText(Model, QV_MODEL_ERROR_NO_RESOURCES, "every VM slot of the model is in use");

    ModelZero(Vm, sizeof(*Vm));
    Vm->InUse = 1;
    Vm->State = QV_VM_CREATED;
    Vm->Id = Model->NextVmId++;
    ModelCopy(Vm->Name, Name, VM_NAME_SIZE);
    Vm->Symbols = Symbols;
    ModelCopy(&Vm->Bootstrap, In + offsetof(VmCreateRequest, Bootstrap), sizeof(Vm->Bootstrap));
    File->Role = QV_FILE_VM;
    File->Vm = VmIndex;
    (void)FileIndex;

    if (Out != In)
        ModelCopy(Out, In, sizeof(VmCreateRequest));
    ModelWrite32(Out + offsetof(VmCreateRequest, VmId), Vm->Id);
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
    if (Vm->State != QV_VM_CREATED)
        return ModelRefuseState(Model, Vm, "section request", " after the VM started");
    if (InSize < sizeof(VmSectionRequest))
        return ModelRefuseLength(Model, "section request", InSize, sizeof(VmSectionRequest));
    if (OutSize != InSize)
        return ModelRefuseLength(Model, "section reply buffer", OutSize, InSize);

    uint8_t ZeroFill = In[offsetof(VmSectionRequest, ZeroFill)];
    uint32_t Address = ModelRead32(In + offsetof(VmSectionRequest, GuestAddress));
    uint32_t Size = ModelRead32(In + offsetof(VmSectionRequest, Size));
    if (ZeroFill > 1)
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_DATA,
                               "section request with a zero-fill flag other than 0 or 1");
    if (!ModelAllZero(In + offsetof(VmSectionRequest, Reserved), 3))
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_DATA, "section request with reserved bytes set");
    uint64_t Expected = sizeof(VmSectionRequest) + (ZeroFill ? 0 : static_cast<uint64_t>(Size));
    if (InSize != Expected)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, ZeroFill ? "zero-fill request of " : "section request of ");
        TextDecimal(&Text, InSize);
        TextPut(&Text, " bytes for ");
        TextRange(&Text, Address, Size);
        TextPut(&Text, ", expected ");
        TextDecimal(&Text, Expected);
        return ModelRefuse(Model, QV_MODEL_ERROR_BAD_LENGTH);
    }
    uint64_t End = static_cast<uint64_t>(Address) + Size;
    if (End > 0x100000000ull)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "section ");
        TextRange(&Text, Address, Size);
        TextPut(&Text, " runs past the end of the address space");
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA);
    }
    if (End > Vm->Symbols.End)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "section ");
        TextRange(&Text, Address, Size);
        TextPut(&Text, " ends past _end ");
        TextHex(&Text, Vm->Symbols.End);
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA);
    }
    for (uint32_t i = 0; i < Vm->SectionCount; i++)
    {
        const QvModelSection *Loaded = &Vm->Sections[i];
        uint64_t LoadedEnd = static_cast<uint64_t>(Loaded->Address) + Loaded->Size;
        if (Size != 0 && Loaded->Size != 0 && Address < LoadedEnd && Loaded->Address < End)
        {
            ModelText Text = RefusalBegin(Model);
            TextPut(&Text, "section ");
            TextRange(&Text, Address, Size);
            TextPut(&Text, " overlaps the one loaded at ");
            TextHex(&Text, Loaded->Address);
            return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA);
        }
    }
    if (Vm->SectionCount == QV_MODEL_MAX_SECTIONS)
        return ModelRefuseText(Model, QV_MODEL_ERROR_NO_RESOURCES, "every section slot of the VM is in use");

    QvModelSection *Section = &Vm->Sections[Vm->SectionCount++];
    Section->Address = Address;
    Section->Size = Size;
    Section->ZeroFill = ZeroFill;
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
    if (Vm->HaveInitrd)
        return ModelRefuseState(Model, Vm, "initrd request", " for a VM that holds one already");
    if (InSize < sizeof(VmInitrdRequest))
        return ModelRefuseLength(Model, "initrd request", InSize, sizeof(VmInitrdRequest));
    if (OutSize != InSize)
        return ModelRefuseLength(Model, "initrd reply buffer", OutSize, InSize);
    uint32_t Size = ModelRead32(In + offsetof(VmInitrdRequest, Size));
    uint32_t Follow = InSize - static_cast<uint32_t>(sizeof(VmInitrdRequest));
    if (Size != Follow)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "initrd length field says ");
        TextDecimal(&Text, Size);
        TextPut(&Text, " bytes, ");
        TextDecimal(&Text, Follow);
        TextPut(&Text, " follow");
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA);
    }
    if (Size == 0)
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_DATA, "initrd is empty");
    if (Size > QV_MODEL_MAX_INITRD)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "initrd of ");
        TextDecimal(&Text, Size);
        TextPut(&Text, " bytes exceeds the ");
        TextDecimal(&Text, QV_MODEL_MAX_INITRD);
        TextPut(&Text, " bytes of guest memory set aside for it");
        return ModelRefuse(Model, QV_MODEL_ERROR_FILE_TOO_LARGE);
    }
    Vm->HaveInitrd = 1;
    Vm->InitrdSize = Size;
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
    if (!ModelAllZero(In, sizeof(VmPowerQuery)))
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_DATA, "power query with nonzero bytes");
    ModelZero(Out, sizeof(VmPowerQuery));
    Out[offsetof(VmPowerQuery, Answer)] =
        Vm->State == QV_VM_RUNNING && (!Vm->External || Vm->PowerReady) ? 1 : 0;
    *Returned = sizeof(VmPowerQuery);
    return 0;
}

static uint32_t ModelStart(QvModel *Model, QvModelFile *File, uint32_t InSize, uint32_t OutSize,
                           uint32_t *Returned)
{
    uint32_t Error = 0;
    QvModelVm *Vm = ModelFileVm(Model, File, "start request", &Error);
    if (Vm == nullptr)
        return Error;
    if (InSize != 0 || OutSize != 0)
        return ModelRefuseLength(Model, "start request", InSize != 0 ? InSize : OutSize, 0);
    if (Vm->State != QV_VM_CREATED)
        return ModelRefuseState(Model, Vm, "start request", " for a VM that was started already");
    Vm->State = QV_VM_STARTED;
    *Returned = 0;
    return 0;
}

static uint32_t ModelRun(QvModel *Model, QvModelFile *File, uint32_t FileIndex, uint32_t InSize,
                         uint32_t OutSize)
{
    uint32_t Error = 0;
    QvModelVm *Vm = ModelFileVm(Model, File, "run request", &Error);
    if (Vm == nullptr)
        return Error;
    if (InSize != 0 || OutSize != 0)
        return ModelRefuseLength(Model, "run request", InSize != 0 ? InSize : OutSize, 0);
    if (Vm->State == QV_VM_OFF)
    {
        uint32_t OffError = Vm->OffError; // an engine's fault is told once, then the VM is just off
        Vm->OffError = 0;
        return OffError != 0 ? OffError : QV_MODEL_ERROR_NOT_READY; // the answer, not a fault of the request
    }
    if (Vm->State == QV_VM_CREATED)
        return ModelRefuseState(Model, Vm, "run request", " before the VM was started");
    if (File->RunPending)
        return ModelRefuseText(Model, QV_MODEL_ERROR_BUSY,
                               "run request while another one runs on this handle");
    (void)FileIndex;

    uint64_t Now = Model->Host.Now(Model->Host.Context);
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
        return ModelRefuseText(Model, QV_MODEL_ERROR_BAD_COMMAND,
                               File->Role == QV_FILE_VM ? "attach request on a VM handle"
                                                        : "attach request on a channel already attached");
    if (!File->Overlapped)
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_PARAMETER,
                               "attach request on a handle opened without FILE_FLAG_OVERLAPPED");
    uint32_t VmId = ModelRead32(In + offsetof(IoAttachRequest, VmId));
    uint32_t TagCount = ModelRead32(In + offsetof(IoAttachRequest, TagCount));
    if (TagCount == 0 || TagCount > IO_ATTACH_MAX_TAGS)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "attach request for ");
        TextDecimal(&Text, TagCount);
        TextPut(&Text, " tags; 1 to 32 are possible");
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_PARAMETER);
    }
    for (uint32_t i = 0; i < IO_ATTACH_MAX_TAGS; i++)
    {
        uint64_t Tag = ModelRead64(In + offsetof(IoAttachRequest, Tags) + 8 * i);
        if (i < TagCount && Tag != TAG_LOGS)
        {
            ModelText Text = RefusalBegin(Model);
            TextPut(&Text, "attach request for tag ");
            TextHex(&Text, static_cast<uint32_t>(Tag));
            TextPut(&Text, "; the model delivers guest logs only");
            return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_PARAMETER);
        }
        if (i >= TagCount && Tag != 0)
            return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_DATA,
                                   "attach request with tags set behind its tag count");
    }
    if (ModelFindVm(Model, VmId) == nullptr)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "attach request for VM ");
        TextDecimal(&Text, VmId);
        TextPut(&Text, ", which does not exist");
        return ModelRefuse(Model, QV_MODEL_ERROR_NOT_FOUND);
    }
    for (uint32_t i = 0; i < QV_MODEL_MAX_CHANNELS; i++)
    {
        QvModelChannel *Channel = &Model->Channels[i];
        if (Channel->InUse)
            continue;
        Channel->InUse = 1;
        Channel->Count = 0;
        Channel->Dropped = 0;
        File->Role = QV_FILE_CHANNEL;
        File->VmId = VmId;
        File->Channel = i;
        *Returned = 0;
        return 0;
    }
    return ModelRefuseText(Model, QV_MODEL_ERROR_NO_RESOURCES, "every channel of the model is in use");
}

// ---- Entry points -----------------------------------------------------------------------------

uint32_t ModelControl(QvModel *Model, uint32_t FileIndex, uint32_t Code, const void *In, uint32_t InSize,
                      void *Out, uint32_t OutSize, uint32_t *Returned)
{
    QvModelFile *File = ModelFile(Model, FileIndex);
    *Returned = 0;
    if (File == nullptr)
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_FUNCTION,
                               "request on a file the device does not know");
    if ((In == nullptr && InSize != 0) || (Out == nullptr && OutSize != 0))
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_PARAMETER, "request without its buffer");
    const uint8_t *I = static_cast<const uint8_t *>(In);
    uint8_t *O = static_cast<uint8_t *>(Out);
    switch (Code)
    {
    case IOCTL_VM_CREATE:
        return ModelCreate(Model, File, FileIndex, I, InSize, O, OutSize, Returned);
    case IOCTL_IO_ATTACH:
        return ModelAttach(Model, File, I, InSize, OutSize, Returned);
    case IOCTL_VM_LOAD_SECTION:
        return ModelLoadSection(Model, File, I, InSize, OutSize, Returned);
    case IOCTL_VM_LOAD_INITRD:
        return ModelLoadInitrd(Model, File, I, InSize, OutSize, Returned);
    case IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES:
        return ModelPowerQuery(Model, File, I, InSize, O, OutSize, Returned);
    case IOCTL_VM_START:
        return ModelStart(Model, File, InSize, OutSize, Returned);
    case IOCTL_VM_RUN:
        return ModelRun(Model, File, FileIndex, InSize, OutSize);
    default:
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "unknown control code ");
        TextHex(&Text, Code);
        return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_FUNCTION);
    }
    }
}

uint32_t ModelWrite(QvModel *Model, uint32_t FileIndex, const void *Data, uint32_t Size, uint32_t *Written)
{
    QvModelFile *File = ModelFile(Model, FileIndex);
    *Written = 0;
    if (File == nullptr || File->Role != QV_FILE_VM)
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_FUNCTION, "write on a handle that holds no VM");
    QvModelVm *Vm = &Model->Vms[File->Vm];
    if (Size != sizeof(PowerMessage))
        return ModelRefuseLength(Model, "power message", Size, sizeof(PowerMessage));

    // Byte for byte as the library writes it: both tags and the length with their upper halves
    // zero, and the one payload it sends.
    uint8_t Expected[sizeof(PowerMessage)];
    ModelWrite64(Expected + offsetof(GuestMessageHeader, SourceTag), TAG_HOST);
    ModelWrite64(Expected + offsetof(GuestMessageHeader, TargetTag), TAG_POWR);
    ModelWrite64(Expected + offsetof(GuestMessageHeader, PayloadLength), 4);
    ModelWrite32(Expected + offsetof(PowerMessage, Payload), POWER_MESSAGE_POWER_OFF);
    const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
    for (uint32_t i = 0; i < sizeof(Expected); i++)
    {
        if (Bytes[i] != Expected[i])
        {
            ModelText Text = RefusalBegin(Model);
            TextPut(&Text, "power message differs from the one the library writes at byte ");
            TextDecimal(&Text, i);
            return ModelRefuse(Model, QV_MODEL_ERROR_INVALID_DATA);
        }
    }
    if (Vm->State != QV_VM_RUNNING)
    {
        ModelText Text = RefusalBegin(Model);
        TextPut(&Text, "power message for VM ");
        TextDecimal(&Text, Vm->Id);
        TextPut(&Text, Vm->State == QV_VM_OFF ? ", which is off already" : ", which does not run yet");
        return ModelRefuse(Model, QV_MODEL_ERROR_NOT_READY);
    }

    if (Vm->External)
    {
        // The engine hands it to the guest; the VM is off when the guest has powered off.
        *Written = Size;
        return 0;
    }
    char Line[QV_MODEL_LINE_SIZE];
    ModelText Text = GuestLineBegin(Line, sizeof(Line));
    TextPut(&Text, "power message received after ");
    TextDecimal(&Text, Model->Host.Now(Model->Host.Context) - Vm->RunningSince);
    TextPut(&Text, " ms; powering off");
    GuestLog(Model, Vm, Line);
    Text = GuestLineBegin(Line, sizeof(Line));
    TextPut(&Text, "reboot: Power down");
    GuestLog(Model, Vm, Line);
    Vm->State = QV_VM_OFF;

    // A run request in progress ends now (a platform that does not serialise the VM handle lets
    // the write overtake it); later ones are refused with 21.
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *Other = &Model->Files[i];
        if (Other->Role == QV_FILE_VM && Other->Vm == File->Vm && Other->RunPending)
        {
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
    if (File == nullptr || File->Role != QV_FILE_CHANNEL)
        return ModelRefuseText(Model, QV_MODEL_ERROR_INVALID_FUNCTION,
                               "read on a handle that is no attached channel");
    if (File->ReadPending)
        return ModelRefuseText(Model, QV_MODEL_ERROR_BUSY, "read on a channel while another read is pending");
    QvModelChannel *Channel = &Model->Channels[File->Channel];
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
    File->Read = Read;
    File->ReadSize = Size;
    return QV_MODEL_ERROR_IO_PENDING;
}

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
        Model->Vms[File->Vm].InUse = 0; // the driver sees its handle closed: the VM goes with it
    else if (File->Role == QV_FILE_CHANNEL)
        Model->Channels[File->Channel].InUse = 0;
    ModelZero(File, sizeof(*File));
}

void ModelTick(QvModel *Model)
{
    uint64_t Now = Model->Host.Now(Model->Host.Context);
    for (uint32_t i = 0; i < QV_MODEL_MAX_VMS; i++)
    {
        QvModelVm *Vm = &Model->Vms[i];
        if (!Vm->InUse || Vm->External || Vm->State != QV_VM_RUNNING || Now < Vm->NextReport)
            continue;
        char Line[QV_MODEL_LINE_SIZE];
        ModelText Text = GuestLineBegin(Line, sizeof(Line));
        TextPut(&Text, "VM ");
        TextDecimal(&Text, Vm->Id);
        TextPut(&Text, " has run for ");
        TextDecimal(&Text, Now - Vm->RunningSince);
        TextPut(&Text, " ms");
        GuestLog(Model, Vm, Line);
        Vm->NextReport = Now + QV_MODEL_REPORT_MS;
    }
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *File = &Model->Files[i];
        if (File->Role == QV_FILE_VM && File->RunPending && Now >= File->RunEnds)
        {
            File->RunPending = 0;
            Model->Host.CompleteRun(Model->Host.Context, i, 0);
        }
    }
}

// ---- An engine outside the model -------------------------------------------------------------

uint32_t ModelUseEngine(QvModel *Model, uint32_t VmId)
{
    QvModelVm *Vm = ModelFindVm(Model, VmId);
    if (Vm == nullptr)
        return QV_MODEL_ERROR_NOT_FOUND;
    Vm->External = 1;
    return 0;
}

uint32_t ModelGuestMessage(QvModel *Model, uint32_t VmId, const uint8_t *Message, uint32_t Size)
{
    QvModelVm *Vm = ModelFindVm(Model, VmId);
    if (Vm == nullptr)
        return QV_MODEL_ERROR_NOT_FOUND;
    // All or nothing: a message goes to every channel of the VM, or waits for room in each.
    uint32_t Channels = 0;
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *File = &Model->Files[i];
        if (File->Role != QV_FILE_CHANNEL || File->VmId != VmId)
            continue;
        Channels++;
        if (Size > QV_MODEL_QUEUE_SIZE - Model->Channels[File->Channel].Count)
            return QV_MODEL_ERROR_BUSY;
    }
    if (Channels == 0)
        return QV_MODEL_ERROR_NOT_READY;
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *File = &Model->Files[i];
        if (File->Role == QV_FILE_CHANNEL && File->VmId == VmId)
            ChannelQueue(&Model->Channels[File->Channel], Message, Size);
    }
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *File = &Model->Files[i];
        if (File->Role == QV_FILE_CHANNEL && File->VmId == VmId)
            ChannelFlush(Model, i);
    }
    return 0;
}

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
    Vm->OffError = Error;
    for (uint32_t i = 0; i < QV_MODEL_MAX_FILES; i++)
    {
        QvModelFile *File = &Model->Files[i];
        if (File->Role == QV_FILE_VM && &Model->Vms[File->Vm] == Vm && File->RunPending)
        {
            File->RunPending = 0;
            Vm->OffError = 0; // told by this run request
            Model->Host.CompleteRun(Model->Host.Context, i, Error);
        }
    }
}
