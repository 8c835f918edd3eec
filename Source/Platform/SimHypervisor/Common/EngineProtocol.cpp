// The engine protocol's reader and writer (EngineProtocol.h), shared by reference.sys and the
// engine server. Freestanding like the drivers: no C runtime (not even memcpy), no allocation.
#include "EngineProtocol.h"

#include <ByteOrder.h>

#include <stdarg.h>

namespace
{

// What a frame of each type may hold: the fixed record, and the bounds of the bytes behind it.
struct EngineRule
{
    uint32_t Type;
    // Also appears in refusal texts and as the result of EngineFrameName.
    const char *Name;
    // Zero for types without a record; their data then starts right behind the header.
    uint32_t Head;
    // Nonzero only for guest messages, whose own header is counted as data.
    uint32_t MinData;
    // Together with Head this caps the body, so an oversized length is refused from the header
    // alone.
    uint32_t MaxData;
};

// Reader and writer both take their bounds from this table. A new row also needs a case in
// EngineDecodeBody and EngineEncodeHead: without one the decoder reads its body as a line record,
// and the encoder leaves its record all zero.
constexpr EngineRule kRules[] = {
    {QV_ENGINE_CHALLENGE, "challenge", sizeof(QvEngineChallenge), 0, 0},
    {QV_ENGINE_HELLO, "hello", sizeof(QvEngineHello), 0, 0},
    {QV_ENGINE_SECTION, "section", sizeof(QvEngineSection), 0, QV_ENGINE_CHUNK_MAX},
    {QV_ENGINE_INITRD, "initrd", sizeof(QvEngineInitrd), 0, QV_ENGINE_CHUNK_MAX},
    {QV_ENGINE_START, "start", sizeof(QvEngineStart), 0, QV_ENGINE_COMMAND_LINE_MAX},
    {QV_ENGINE_POWER, "power", sizeof(QvEnginePower), 0, 0},
    {QV_ENGINE_CLOSE, "close", 0, 0, 0},
    {QV_ENGINE_START_ANSWER, "start answer", sizeof(QvEngineLine), 0, QV_ENGINE_TEXT_MAX},
    {QV_ENGINE_GUEST_MESSAGE, "guest message", 0, sizeof(GuestMessageHeader), GUEST_MESSAGE_READ_SIZE},
    {QV_ENGINE_POWER_READY, "power ready", sizeof(QvEnginePowerReady), 0, 0},
    {QV_ENGINE_GUEST_OFF, "guest off", sizeof(QvEngineLine), 0, QV_ENGINE_TEXT_MAX},
    {QV_ENGINE_NOTE, "note", sizeof(QvEngineLine), 0, QV_ENGINE_TEXT_MAX},
    {QV_ENGINE_REFUSED, "refused", sizeof(QvEngineLine), 0, QV_ENGINE_TEXT_MAX},
    {QV_ENGINE_SERVER_PROOF, "server proof", sizeof(QvEngineServerProof), 0, 0},
};

// The largest frame is a section chunk; every other type's bounds lie inside it.
static_assert(sizeof(QvEngineSection) + QV_ENGINE_CHUNK_MAX == QV_ENGINE_BODY_MAX, "section bounds");
// A receive buffer of QV_ENGINE_FRAME_MAX bytes can therefore hold any frame the decoder accepts.
static_assert(sizeof(QvEngineHeader) + QV_ENGINE_BODY_MAX == QV_ENGINE_FRAME_MAX, "frame bound");

// The boot symbols in their record's order, four bytes each.
constexpr uint32_t VmBootSymbols::*kSymbols[] = {&VmBootSymbols::Stext,
                                                 &VmBootSymbols::End,
                                                 &VmBootSymbols::InitThreadUnion,
                                                 &VmBootSymbols::EntryPoint,
                                                 &VmBootSymbols::InitialPageTable,
                                                 &VmBootSymbols::IdtTable,
                                                 &VmBootSymbols::GdtPage,
                                                 &VmBootSymbols::InitialHardwareState,
                                                 &VmBootSymbols::InitBegin,
                                                 &VmBootSymbols::InitEnd};
// Both directions loop over the table by index, so an entry's position is its place in the frame:
// entry 3, EntryPoint, occupies bytes 12 to 15 of the symbols.
constexpr uint32_t kSymbolCount = sizeof(kSymbols) / sizeof(kSymbols[0]);
// Ten entries of four bytes make 40. A field added to the struct but not to the table stops the
// build; a wrong order in the table is not noticed here.
static_assert(sizeof(VmBootSymbols) == 4 * sizeof(kSymbols) / sizeof(kSymbols[0]), "every boot symbol");

// Null for a type that is not in the table; callers test for it before using the rule.
const EngineRule *EngineRuleOf(uint32_t Type)
{
    for (const EngineRule &Rule : kRules)
        if (Rule.Type == Type)
            return &Rule;
    return nullptr;
}

// Copies forward byte by byte. With Size 0 neither pointer is touched, which EngineEncodeFrame
// relies on for a frame whose Data is null.
void EngineCopy(void *To, const void *From, uint32_t Size)
{
    uint8_t *T = static_cast<uint8_t *>(To);
    const uint8_t *F = static_cast<const uint8_t *>(From);
    for (uint32_t i = 0; i < Size; i++)
        T[i] = F[i];
}

// An empty range counts as all zero. Used for reserved bytes and for the tail of a name.
bool EngineAllZero(const uint8_t *Bytes, uint32_t Size)
{
    for (uint32_t i = 0; i < Size; i++)
        if (Bytes[i] != 0)
            return false;
    return true;
}

// The reason of a refusal, in Out: %s, %u and %x (written without its "0x") of 32-bit values;
// cut at the buffer's end, always terminated. False, for the checks that return it.
bool EngineWhy(char *Out, uint32_t OutSize, const char *Format, ...)
{
    // Without a buffer the reason is dropped, but the result is still false, so the checks decide
    // the same way whether or not a caller wants the text.
    if (Out == nullptr || OutSize == 0)
        return false;
    uint32_t At = 0;
    auto Put = [&](char C) {
        // Keeps one byte for the NUL: a buffer of 4 takes three characters and silently drops the
        // rest.
        if (At + 1 < OutSize)
            Out[At++] = C;
    };
    va_list Args;
    va_start(Args, Format);
    for (const char *F = Format; *F != 0; F++)
    {
        // A percent sign that ends the format is written as it is, so the scan does not step past
        // the NUL.
        if (*F != '%' || F[1] == 0)
        {
            Put(*F);
            continue;
        }
        F++;
        if (*F == 's')
        {
            for (const char *S = va_arg(Args, const char *); *S != 0; S++)
                Put(*S);
            continue;
        }
        // Any letter other than s takes a 32-bit argument, and any other than x prints it in
        // decimal.
        uint32_t Value = va_arg(Args, uint32_t);
        uint32_t Base = *F == 'x' ? 16u : 10u;
        // Enough for the longest case: 4294967295 has ten decimal digits, and hexadecimal needs at
        // most eight.
        char Digits[10];
        uint32_t Count = 0;
        // The body runs at least once, so 0 prints as one digit. Digits come out lowest first: 300
        // is stored as 0, 0, 3 and written backwards by the loop below.
        do
        {
            Digits[Count++] = "0123456789abcdef"[Value % Base];
            Value /= Base;
        } while (Value != 0);
        while (Count != 0)
            Put(Digits[--Count]);
    }
    va_end(Args);
    Out[At] = 0;
    return false;
}

// Visible ASCII only: the text goes into a log line as it is. The first other byte's position, or
// Size when there is none.
uint32_t EngineFirstInvisible(const uint8_t *Text, uint32_t Size)
{
    // Returning Size for a good text lets callers compare the result with the size; an empty text
    // passes, since 0 equals 0.
    for (uint32_t i = 0; i < Size; i++)
        if (Text[i] < 0x20 || Text[i] > 0x7E)
            return i;
    return Size;
}

// The checks of a body that is all there. Body is Length bytes; Rule's record fits in it.
bool EngineDecodeBody(const EngineRule *Rule, const uint8_t *Body, uint32_t Length, QvEngineFrame *Frame,
                      char *Why, uint32_t WhySize)
{
    const uint8_t *Data = Body + Rule->Head;
    // Cannot wrap, because EngineCheckHeader has refused bodies shorter than the record.
    uint32_t DataSize = Length - Rule->Head;
    // Data, Name, Nonce and Proof point into the caller's buffer and are not copied. The frame is
    // usable only while those bytes stay in place.
    Frame->Data = Data;
    Frame->DataSize = DataSize;
    switch (Rule->Type)
    {
    case QV_ENGINE_CHALLENGE:
        Frame->Nonce = Body + offsetof(QvEngineChallenge, Nonce);
        return true;
    case QV_ENGINE_SERVER_PROOF:
        Frame->Nonce = Body + offsetof(QvEngineServerProof, Nonce);
        Frame->Proof = Body + offsetof(QvEngineServerProof, Proof);
        return true;
    case QV_ENGINE_HELLO:
        Frame->Proof = Body + offsetof(QvEngineHello, Proof);
        Frame->VmId = QvRead32(Body + offsetof(QvEngineHello, VmId));
        Frame->MemoryMiB = QvRead32(Body + offsetof(QvEngineHello, MemoryMiB));
        return true;
    case QV_ENGINE_SECTION:
    {
        Frame->Address = QvRead32(Body + offsetof(QvEngineSection, GuestAddress));
        Frame->PieceSize = QvRead32(Body + offsetof(QvEngineSection, Size));
        Frame->Offset = QvRead32(Body + offsetof(QvEngineSection, Offset));
        uint8_t ZeroFill = Body[offsetof(QvEngineSection, ZeroFill)];
        Frame->ZeroFill = ZeroFill;
        if (ZeroFill > 1)
            return EngineWhy(Why, WhySize, "section frame with a zero-fill flag of %u", ZeroFill);
        if (!EngineAllZero(Body + offsetof(QvEngineSection, Reserved), 3))
            return EngineWhy(Why, WhySize, "section frame with reserved bytes set");
        // A zero-filled section is described whole by one frame, so neither a position within it
        // nor bytes of its own make sense.
        if (ZeroFill && (Frame->Offset != 0 || DataSize != 0))
            return EngineWhy(Why, WhySize, "zero-filled section at 0x%x carries %u bytes at offset %u",
                             Frame->Address, DataSize, Frame->Offset);
        // Compared by subtraction because a sum could wrap: offset 0xFFFFFFF0 plus 0x20 bytes
        // would come out as 0x10 and pass. The first test keeps the subtraction from going below
        // zero.
        if (Frame->Offset > Frame->PieceSize || DataSize > Frame->PieceSize - Frame->Offset)
            return EngineWhy(Why, WhySize,
                             "section chunk of %u bytes at offset %u runs past the section's %u bytes",
                             DataSize, Frame->Offset, Frame->PieceSize);
        // An empty chunk would bring a nonempty section no further. A section of size 0 is
        // allowed, as its single empty chunk is all there is.
        if (!ZeroFill && DataSize == 0 && Frame->PieceSize != 0)
            return EngineWhy(Why, WhySize, "empty chunk of a section of %u bytes", Frame->PieceSize);
        return true;
    }
    case QV_ENGINE_INITRD:
        Frame->PieceSize = QvRead32(Body + offsetof(QvEngineInitrd, Size));
        Frame->Offset = QvRead32(Body + offsetof(QvEngineInitrd, Offset));
        // Unlike a section, an initrd may not be empty. This test comes first, so the message
        // names the total and not the chunk.
        if (Frame->PieceSize == 0)
            return EngineWhy(Why, WhySize, "initrd frame of an initrd of 0 bytes");
        if (DataSize == 0)
            return EngineWhy(Why, WhySize, "empty chunk of an initrd of %u bytes", Frame->PieceSize);
        // The same wrap-proof test as for section chunks: with a size of 100 and an offset of 96,
        // four bytes pass and five are refused.
        if (Frame->Offset > Frame->PieceSize || DataSize > Frame->PieceSize - Frame->Offset)
            return EngineWhy(Why, WhySize,
                             "initrd chunk of %u bytes at offset %u runs past the initrd's %u bytes",
                             DataSize, Frame->Offset, Frame->PieceSize);
        return true;
    case QV_ENGINE_START:
    {
        const uint8_t *Name = Body + offsetof(QvEngineStart, Name);
        uint32_t End = 0;
        // Bounded by the field, because the bytes come from the other side and may hold no NUL.
        while (End < VM_NAME_SIZE && Name[End] != 0)
            End++;
        if (End == VM_NAME_SIZE)
            return EngineWhy(Why, WhySize, "start frame with a name of %u bytes and no NUL", VM_NAME_SIZE);
        // With every byte after the NUL zero, a name has just one encoding and nothing can hide
        // behind its end.
        if (!EngineAllZero(Name + End, VM_NAME_SIZE - End))
            return EngineWhy(Why, WhySize, "start frame with bytes after the name's NUL");
        // The checks above make this a terminated string, so it can be read in place.
        Frame->Name = reinterpret_cast<const char *>(Name);
        for (uint32_t i = 0; i < kSymbolCount; i++)
            Frame->Symbols.*kSymbols[i] = QvRead32(Body + offsetof(QvEngineStart, Symbols) + 4 * i);
        Frame->PageOffset = QvRead32(Body + offsetof(QvEngineStart, PageOffset));
        // The length stands twice, here and in the header's total. Both must agree, otherwise the
        // two sides could cut the command line differently.
        uint32_t Said = QvRead32(Body + offsetof(QvEngineStart, CommandLineLength));
        if (Said != DataSize)
            return EngineWhy(Why, WhySize, "start frame's command line length says %u bytes, %u follow", Said,
                             DataSize);
        // Data[Bad] in the message is read only when Bad is below DataSize, so it stays inside the
        // body.
        uint32_t Bad = EngineFirstInvisible(Data, DataSize);
        if (Bad != DataSize)
            return EngineWhy(Why, WhySize, "start frame's command line holds byte 0x%x at %u", Data[Bad],
                             Bad);
        // Unknown values of these two are the server's to answer (EngineProtocol.h): only what
        // cannot mean anything is refused here.
        Frame->CommandLineSource = Body[offsetof(QvEngineStart, CommandLineSource)];
        Frame->BootProfile = Body[offsetof(QvEngineStart, BootProfile)];
        if (!EngineAllZero(Body + offsetof(QvEngineStart, Reserved), 2))
            return EngineWhy(Why, WhySize, "start frame with reserved bytes set");
        // The source field says where the command line comes from. Text sent along with the
        // engine's own would leave two candidates, so the frame is refused.
        if (Frame->CommandLineSource == QV_ENGINE_COMMAND_LINE_ENGINE && DataSize != 0)
            return EngineWhy(Why, WhySize,
                             "start frame names the engine's own command line and carries %u bytes of one",
                             DataSize);
        return true;
    }
    case QV_ENGINE_POWER:
        Frame->Payload = QvRead32(Body + offsetof(QvEnginePower, Payload));
        return true;
    case QV_ENGINE_CLOSE:
        return true;
    case QV_ENGINE_GUEST_MESSAGE:
    {
        GuestMessageFields Fields;
        uint32_t Found = GuestMessageConsume(Body, Length, 0, &Fields);
        // The body must be exactly one message: a partial one fails the first test, and spare
        // bytes behind a whole one fail the second. The subtraction cannot wrap, since the rule
        // demands at least a message header.
        if (Found != GUEST_MESSAGE_WHOLE || Length - sizeof(GuestMessageHeader) != Fields.Length)
            return EngineWhy(Why, WhySize, "guest message frame of %u bytes is not one whole message",
                             Length);
        return true;
    }
    case QV_ENGINE_POWER_READY:
        Frame->Ready = Body[offsetof(QvEnginePowerReady, Ready)];
        if (Frame->Ready > 1)
            return EngineWhy(Why, WhySize, "power ready frame with a flag of %u", Frame->Ready);
        if (!EngineAllZero(Body + offsetof(QvEnginePowerReady, Reserved), 3))
            return EngineWhy(Why, WhySize, "power ready frame with reserved bytes set");
        return true;
    default: // the lines
    {
        // Start answer, guest off, note and refused share this record, so the messages below take
        // the frame's name from the rule.
        Frame->Code = QvRead32(Body + offsetof(QvEngineLine, Code));
        uint32_t Said = QvRead32(Body + offsetof(QvEngineLine, Length));
        if (Said != DataSize)
            return EngineWhy(Why, WhySize, "%s frame's line length says %u bytes, %u follow", Rule->Name,
                             Said, DataSize);
        uint32_t Bad = EngineFirstInvisible(Data, DataSize);
        if (Bad != DataSize)
            return EngineWhy(Why, WhySize, "%s frame's line holds byte 0x%x at %u", Rule->Name, Data[Bad],
                             Bad);
        return true;
    }
    }
}

// The checks of a header that is all there. The body's bounds come from the header alone: an
// oversized frame is refused before its body is waited for, a short one before its record is read.
bool EngineCheckHeader(const uint8_t *Header, uint32_t From, const EngineRule **Rule, uint32_t *Length,
                       char *Why, uint32_t WhySize)
{
    uint32_t Magic = QvRead32(Header + offsetof(QvEngineHeader, Magic));
    uint32_t Version = QvRead16(Header + offsetof(QvEngineHeader, Version));
    uint32_t Type = QvRead16(Header + offsetof(QvEngineHeader, Type));
    *Length = QvRead32(Header + offsetof(QvEngineHeader, Length));
    // Checked before the version and type, which mean nothing if the bytes are not a frame of this
    // protocol.
    if (Magic != QV_ENGINE_MAGIC)
        return EngineWhy(Why, WhySize, "frame with magic 0x%x, not 0x%x", Magic, QV_ENGINE_MAGIC);
    if (Version != QV_ENGINE_VERSION)
        return EngineWhy(Why, WhySize, "frame of protocol version %u, this side speaks %u", Version,
                         QV_ENGINE_VERSION);
    *Rule = EngineRuleOf(Type);
    if (*Rule == nullptr)
        return EngineWhy(Why, WhySize, "frame of unknown type 0x%x", Type);
    // The type itself carries the sender in one bit, so a frame that comes back to the side that
    // sends its kind is refused whatever its body holds.
    bool FromServer = (Type & QV_ENGINE_FROM_SERVER) != 0;
    // On a mismatch the actual sender is the opposite of the one the type names, hence the two
    // reversed choices in the arguments.
    if (FromServer != (From == QV_ENGINE_FROM_SERVER_SIDE))
        return EngineWhy(Why, WhySize, "%s frame from the %s, which only the %s sends", (*Rule)->Name,
                         FromServer ? "driver" : "server", FromServer ? "server" : "driver");
    // For a guest message this is the size of its own header; for a type with a record and no
    // minimum it is the record alone.
    uint32_t Least = (*Rule)->Head + (*Rule)->MinData;
    uint32_t Most = (*Rule)->Head + (*Rule)->MaxData;
    if (*Length < Least)
        return EngineWhy(Why, WhySize, "%s frame of %u body bytes, shorter than the %u it takes",
                         (*Rule)->Name, *Length, Least);
    if (*Length > Most)
        return EngineWhy(Why, WhySize, "%s frame of %u body bytes, more than the %u it may have",
                         (*Rule)->Name, *Length, Most);
    return true;
}

} // namespace

// Never null, so the result can go straight into a log line.
extern "C" const char *EngineFrameName(uint32_t Type)
{
    const EngineRule *Rule = EngineRuleOf(Type);
    return Rule != nullptr ? Rule->Name : "unknown";
}

// Meant for a growing receive buffer: on NEED_MORE the caller appends bytes and calls again from
// the same start, and on FRAME it moves on by Frame->Size. Bytes beyond the first frame are
// ignored. Only MALFORMED comes with a reason in Why.
extern "C" uint32_t EngineDecodeFrame(const uint8_t *Bytes, uint32_t Size, uint32_t From,
                                      QvEngineFrame *Frame, char *Why, uint32_t WhySize)
{
    *Frame = QvEngineFrame();
    // The empty format leaves an empty, terminated text, so Why can be read after every result.
    EngineWhy(Why, WhySize, "");
    if (Size < sizeof(QvEngineHeader))
        return QV_ENGINE_DECODE_NEED_MORE;
    const EngineRule *Rule = nullptr;
    uint32_t Length = 0;
    // Runs as soon as the header is there, so a wrong magic or an impossible length is reported at
    // once instead of waiting for a body that may never come.
    if (!EngineCheckHeader(Bytes, From, &Rule, &Length, Why, WhySize))
        return QV_ENGINE_DECODE_MALFORMED;
    // Written as a subtraction, which cannot wrap after the size test above. Length is already
    // within its type's bounds here.
    if (Size - sizeof(QvEngineHeader) < Length)
        return QV_ENGINE_DECODE_NEED_MORE;
    // Set before the body is checked, so after a body refusal Type and Size still tell which frame
    // it was; after a header refusal both are zero.
    Frame->Type = Rule->Type;
    Frame->Size = static_cast<uint32_t>(sizeof(QvEngineHeader)) + Length;
    if (!EngineDecodeBody(Rule, Bytes + sizeof(QvEngineHeader), Length, Frame, Why, WhySize))
        return QV_ENGINE_DECODE_MALFORMED;
    return QV_ENGINE_DECODE_FRAME;
}

// Writes the header and the fixed record only, and returns their size or 0. Data is counted but
// not read, so a caller can send a large chunk from where it lies, right behind these bytes. Field
// values are not checked against the decoder's rules here; EngineEncodeFrame does that.
extern "C" uint32_t EngineEncodeHead(const QvEngineFrame *Frame, uint8_t *Out, uint32_t OutSize)
{
    const EngineRule *Rule = EngineRuleOf(Frame->Type);
    if (Rule == nullptr || Frame->DataSize < Rule->MinData || Frame->DataSize > Rule->MaxData)
        return 0;
    uint32_t HeadSize = static_cast<uint32_t>(sizeof(QvEngineHeader)) + Rule->Head;
    if (OutSize < HeadSize)
        return 0;
    QvWrite32(Out + offsetof(QvEngineHeader, Magic), QV_ENGINE_MAGIC);
    QvWrite16(Out + offsetof(QvEngineHeader, Version), QV_ENGINE_VERSION);
    QvWrite16(Out + offsetof(QvEngineHeader, Type), static_cast<uint16_t>(Frame->Type));
    // The length counts the record and the data but not the header, just as the decoder subtracts
    // it.
    QvWrite32(Out + offsetof(QvEngineHeader, Length), Rule->Head + Frame->DataSize);
    uint8_t *Body = Out + sizeof(QvEngineHeader);
    // Clears the reserved bytes, which the decoder insists on finding zero and which no case below
    // writes.
    for (uint32_t i = 0; i < Rule->Head; i++)
        Body[i] = 0;
    switch (Frame->Type)
    {
    case QV_ENGINE_CHALLENGE:
        if (Frame->Nonce == nullptr)
            return 0;
        EngineCopy(Body + offsetof(QvEngineChallenge, Nonce), Frame->Nonce, QV_ENGINE_NONCE_SIZE);
        break;
    case QV_ENGINE_SERVER_PROOF:
        if (Frame->Nonce == nullptr || Frame->Proof == nullptr)
            return 0;
        EngineCopy(Body + offsetof(QvEngineServerProof, Nonce), Frame->Nonce, QV_ENGINE_NONCE_SIZE);
        EngineCopy(Body + offsetof(QvEngineServerProof, Proof), Frame->Proof, QV_ENGINE_PROOF_SIZE);
        break;
    case QV_ENGINE_HELLO:
        if (Frame->Proof == nullptr)
            return 0;
        EngineCopy(Body + offsetof(QvEngineHello, Proof), Frame->Proof, QV_ENGINE_PROOF_SIZE);
        QvWrite32(Body + offsetof(QvEngineHello, VmId), Frame->VmId);
        QvWrite32(Body + offsetof(QvEngineHello, MemoryMiB), Frame->MemoryMiB);
        break;
    case QV_ENGINE_SECTION:
        QvWrite32(Body + offsetof(QvEngineSection, GuestAddress), Frame->Address);
        QvWrite32(Body + offsetof(QvEngineSection, Size), Frame->PieceSize);
        QvWrite32(Body + offsetof(QvEngineSection, Offset), Frame->Offset);
        Body[offsetof(QvEngineSection, ZeroFill)] = Frame->ZeroFill;
        break;
    case QV_ENGINE_INITRD:
        QvWrite32(Body + offsetof(QvEngineInitrd, Size), Frame->PieceSize);
        QvWrite32(Body + offsetof(QvEngineInitrd, Offset), Frame->Offset);
        break;
    case QV_ENGINE_START:
    {
        if (Frame->Name == nullptr)
            return 0;
        // Copies the whole field, not just up to the NUL. Name must therefore point to
        // VM_NAME_SIZE readable bytes, with zeros behind the text, or the decoder refuses the
        // frame.
        EngineCopy(Body + offsetof(QvEngineStart, Name), Frame->Name, VM_NAME_SIZE);
        for (uint32_t i = 0; i < kSymbolCount; i++)
            QvWrite32(Body + offsetof(QvEngineStart, Symbols) + 4 * i, Frame->Symbols.*kSymbols[i]);
        QvWrite32(Body + offsetof(QvEngineStart, PageOffset), Frame->PageOffset);
        // Derived from DataSize, so it cannot disagree with the header's length.
        QvWrite32(Body + offsetof(QvEngineStart, CommandLineLength), Frame->DataSize);
        Body[offsetof(QvEngineStart, CommandLineSource)] = Frame->CommandLineSource;
        Body[offsetof(QvEngineStart, BootProfile)] = Frame->BootProfile;
        break;
    }
    case QV_ENGINE_POWER:
        QvWrite32(Body + offsetof(QvEnginePower, Payload), Frame->Payload);
        break;
    case QV_ENGINE_POWER_READY:
        Body[offsetof(QvEnginePowerReady, Ready)] = Frame->Ready;
        break;
    case QV_ENGINE_START_ANSWER:
    case QV_ENGINE_GUEST_OFF:
    case QV_ENGINE_NOTE:
    case QV_ENGINE_REFUSED:
        QvWrite32(Body + offsetof(QvEngineLine, Code), Frame->Code);
        QvWrite32(Body + offsetof(QvEngineLine, Length), Frame->DataSize);
        break;
    default: // CLOSE and GUEST_MESSAGE have no record
        break;
    }
    return HeadSize;
}

// Builds a complete frame in one buffer and returns its size. Zero means that nothing may be sent,
// although Out may already hold part of the frame.
extern "C" uint32_t EngineEncodeFrame(const QvEngineFrame *Frame, uint8_t *Out, uint32_t OutSize)
{
    uint32_t HeadSize = EngineEncodeHead(Frame, Out, OutSize);
    // The head is known to fit once HeadSize is nonzero, so the subtraction cannot wrap. Null data
    // is accepted only together with a size of 0.
    if (HeadSize == 0 || OutSize - HeadSize < Frame->DataSize ||
        (Frame->DataSize != 0 && Frame->Data == nullptr))
        return 0;
    EngineCopy(Out + HeadSize, Frame->Data, Frame->DataSize);
    // What this side writes is what the other side reads: the decoder's rules are the writer's.
    QvEngineFrame Check;
    char Why[QV_ENGINE_WHY_SIZE];
    // The sender is taken from the type, so the direction check in the decoder passes and only the
    // contents are judged.
    uint32_t From =
        (Frame->Type & QV_ENGINE_FROM_SERVER) != 0 ? QV_ENGINE_FROM_SERVER_SIDE : QV_ENGINE_FROM_DRIVER_SIDE;
    // Catches what the head writer lets through, such as a zero-fill flag of 2, a chunk past its
    // section's end or a control character in a line.
    if (EngineDecodeFrame(Out, HeadSize + Frame->DataSize, From, &Check, Why, sizeof(Why)) !=
        QV_ENGINE_DECODE_FRAME)
        return 0;
    return HeadSize + Frame->DataSize;
}

namespace
{

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a lowercase hex digit; 16 for any other character.
uint32_t EngineHexDigit(char C)
{
    // Stops at 16 and so leaves out the array's closing NUL; a zero byte in the text is not taken
    // for a digit.
    for (uint32_t i = 0; i < 16; i++)
        if (kHexDigits[i] == C)
            return i;
    return 16;
}

} // namespace

// Builds the text that a proof is made over: the role's prefix, the other side's nonce, then the
// side's own. The prefixes have the same length but differ, so the two roles never give the same
// message, even with equal nonces. Any role but the server's counts as the client. Out needs room
// for the role and two nonces.
extern "C" void EngineProofMessage(uint32_t Role, const uint8_t *ClientNonce, const uint8_t *ServerNonce,
                                   uint8_t *Out)
{
    const bool Server = Role == QV_ENGINE_ROLE_SERVER;
    const char *Prefix = Server ? "qv-engine server" : "qv-engine client";
    EngineCopy(Out, Prefix, QV_ENGINE_ROLE_SIZE);
    EngineCopy(Out + QV_ENGINE_ROLE_SIZE, Server ? ClientNonce : ServerNonce, QV_ENGINE_NONCE_SIZE);
    EngineCopy(Out + QV_ENGINE_ROLE_SIZE + QV_ENGINE_NONCE_SIZE, Server ? ServerNonce : ClientNonce,
               QV_ENGINE_NONCE_SIZE);
}

// Writes two lowercase digits per byte, high half first, so 0xA5 becomes a5. The text ends in a
// newline and not in a NUL, so it must be handled by its size and not as a C string.
extern "C" void EngineTokenToFile(const uint8_t *Token, char *Text)
{
    for (uint32_t i = 0; i < QV_ENGINE_TOKEN_SIZE; i++)
    {
        Text[2 * i] = kHexDigits[Token[i] >> 4];
        Text[2 * i + 1] = kHexDigits[Token[i] & 15];
    }
    Text[QV_ENGINE_TOKEN_FILE_SIZE - 1] = '\n';
}

// Accepts only the form that EngineTokenToFile writes. Uppercase digits, a carriage return, a
// missing newline or spaces around the text are all refused.
extern "C" uint32_t EngineTokenFromFile(const char *Text, uint32_t Size, uint8_t *Token)
{
    if (Size != QV_ENGINE_TOKEN_FILE_SIZE || Text[QV_ENGINE_TOKEN_FILE_SIZE - 1] != '\n')
        return QV_ENGINE_TOKEN_NOT_ONE_LINE;
    // All digits are checked before the first byte is stored, so a refused text leaves Token as it
    // was.
    for (uint32_t i = 0; i < 2 * QV_ENGINE_TOKEN_SIZE; i++)
        if (EngineHexDigit(Text[i]) > 15)
            return QV_ENGINE_TOKEN_NOT_HEX;
    // The shift binds tighter than the OR: the digits 3 and f give 3 times 16 plus 15, which is
    // 0x3F.
    for (uint32_t i = 0; i < QV_ENGINE_TOKEN_SIZE; i++)
        Token[i] = static_cast<uint8_t>(EngineHexDigit(Text[2 * i]) << 4 | EngineHexDigit(Text[2 * i + 1]));
    return QV_ENGINE_TOKEN_READ;
}
