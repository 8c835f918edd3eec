// The engine server's state machine of one connection (EngineSession.h).
#include "EngineSession.h"

#include <ByteOrder.h>
#include <ReferenceModel.h>

#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace
{

// Runs one driver connection through a fixed order: challenge, hello, loading, started, closed,
// with refusal as a dead end. EngineSessionFeed decodes a frame from raw bytes and hands it to
// EngineSessionTake, which picks the handler by the session's state first and by the frame's type
// second. The handlers share the session struct: nonces and token for the proofs, running totals
// for the memory caps, and a single piece record for a section or initrd that arrives in chunks. A
// failed check goes through SessionRefuse, which leaves the reason in the session.
// EngineSessionInit must come first, and EngineSessionEnded judges how the connection finished.
constexpr uint64_t kMiB = 1024u * 1024u;

uint32_t SessionRefuse(QvEngineSession *Session, uint32_t Error, const char *Format, ...)
    __attribute__((format(printf, 3, 4)));

// Returns QV_SESSION_REFUSED so that a check can record the failure and leave in one statement.
// Text longer than Line is cut and still terminated. No argument may point into Session->Line,
// since that buffer is being written while the arguments are read.
uint32_t SessionRefuse(QvEngineSession *Session, uint32_t Error, const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    std::vsnprintf(Session->Line, sizeof(Session->Line), Format, Args);
    va_end(Args);
    Session->Error = Error;
    Session->State = QV_SESSION_REFUSED_STATE;
    return QV_SESSION_REFUSED;
}

// The keyed hash of the token over a role's message for this connection's nonces.
bool SessionProof(const QvEngineSession *Session, uint32_t Role, uint8_t *Proof)
{
    uint8_t Message[QV_ENGINE_PROOF_MESSAGE_SIZE];
    // Both nonces must already be in the session: the server's is put there by EngineSessionInit,
    // the driver's by SessionChallenge.
    EngineProofMessage(Role, Session->ClientNonce, Session->ServerNonce, Message);
    return Session->Crypto->Mac(Session->Token, QV_ENGINE_TOKEN_SIZE, Message, sizeof(Message), Proof);
}

// The challenge: the server's proof over the driver's nonce and its own.
uint32_t SessionChallenge(QvEngineSession *Session, const QvEngineFrame *Frame)
{
    // The driver's nonce has to be stored before the proof is made, because SessionProof reads it
    // from the session and not from the frame. The same copy serves again when the hello is
    // checked.
    std::memcpy(Session->ClientNonce, Frame->Nonce, QV_ENGINE_NONCE_SIZE);
    if (!SessionProof(Session, QV_ENGINE_ROLE_SERVER, Session->ServerProof))
        return SessionRefuse(Session, QV_MODEL_ERROR_NOT_ENOUGH_MEMORY,
                             "the server's proof could not be made");
    Session->State = QV_SESSION_WAIT_HELLO;
    return QV_SESSION_FRAME;
}

// Checks the proof before any other field, so a driver without the token learns nothing of the
// server's memory limit. The VM's number and size are stored only once every check has passed, so
// later code can rely on both being nonzero and the size being within MaxMemoryMiB.
uint32_t SessionHello(QvEngineSession *Session, const QvEngineFrame *Frame)
{
    // The proof is compared whole whatever its first difference, so that the time a refusal takes
    // says nothing about how much of a guess was right.
    uint8_t Expected[QV_ENGINE_PROOF_SIZE];
    if (!SessionProof(Session, QV_ENGINE_ROLE_CLIENT, Expected))
        return SessionRefuse(Session, QV_MODEL_ERROR_NOT_ENOUGH_MEMORY,
                             "the driver's proof could not be checked");
    if (Session->Crypto->Differ(Expected, Frame->Proof, QV_ENGINE_PROOF_SIZE) != 0)
        return SessionRefuse(Session, QV_SESSION_ERROR_ACCESS_DENIED, "hello with a wrong token");
    if (Frame->VmId == 0)
        return SessionRefuse(Session, QV_MODEL_ERROR_INVALID_DATA, "hello for VM 0");
    if (Frame->MemoryMiB == 0)
        return SessionRefuse(Session, QV_MODEL_ERROR_INVALID_DATA, "hello for a guest of 0 MiB");
    if (Frame->MemoryMiB > Session->MaxMemoryMiB)
        return SessionRefuse(Session, QV_MODEL_ERROR_NOT_ENOUGH_MEMORY,
                             "hello for a guest of %u MiB, more than the %u MiB this server runs",
                             Frame->MemoryMiB, Session->MaxMemoryMiB);
    Session->VmId = Frame->VmId;
    Session->MemoryMiB = Frame->MemoryMiB;
    Session->State = QV_SESSION_LOADING;
    return QV_SESSION_FRAME;
}

// A piece's first chunk: what the guest's memory and the model's caps allow.
uint32_t SessionBegin(QvEngineSession *Session, const QvEngineFrame *Frame)
{
    // Only two types get here, as EngineSessionTake sends nothing but section and initrd frames to
    // SessionChunk; the else branch is therefore the initrd.
    if (Frame->Type == QV_ENGINE_SECTION)
    {
        if (Session->SectionCount == QV_MODEL_MAX_SECTIONS)
            return SessionRefuse(Session, QV_MODEL_ERROR_NO_RESOURCES,
                                 "section at 0x%x beyond the %u sections a VM holds", Frame->Address,
                                 QV_MODEL_MAX_SECTIONS);
        // kMiB is 64 bits wide, which makes the product so too: a guest of 4096 MiB gives
        // 4294967296, one more than 32 bits can hold.
        uint64_t Ram = Session->MemoryMiB * kMiB;
        // Comparing with what is left avoids a sum, and the subtraction cannot wrap because this
        // check keeps SectionBytes at or below Ram. With 1 MiB of memory and 1000000 bytes taken,
        // 48576 remain, so a section of 48577 is refused.
        if (Frame->PieceSize > Ram - Session->SectionBytes)
            return SessionRefuse(Session, QV_MODEL_ERROR_NOT_ENOUGH_MEMORY,
                                 "section at 0x%x of %u bytes takes the sections to %" PRIu64
                                 " bytes, more than the guest's %u MiB",
                                 Frame->Address, Frame->PieceSize, Session->SectionBytes + Frame->PieceSize,
                                 Session->MemoryMiB);
        // The whole section is charged at its first chunk, so one that could never fit is turned
        // away before the rest of its data is sent.
        Session->SectionCount++;
        Session->SectionBytes += Frame->PieceSize;
    }
    else
    {
        if (Session->HaveInitrd)
            return SessionRefuse(Session, QV_MODEL_ERROR_BAD_COMMAND, "a second initrd");
        if (Frame->PieceSize > QV_MODEL_MAX_INITRD)
            return SessionRefuse(Session, QV_MODEL_ERROR_FILE_TOO_LARGE,
                                 "initrd of %u bytes exceeds the %u bytes of guest memory set aside for it",
                                 Frame->PieceSize, QV_MODEL_MAX_INITRD);
        Session->HaveInitrd = 1;
    }
    // Done starts at 0 even though this chunk may carry data; SessionChunk adds the chunk's bytes
    // after this returns.
    Session->Piece = QvSessionPiece{Frame->Type, Frame->Address, Frame->PieceSize, 0, Frame->ZeroFill};
    return QV_SESSION_FRAME;
}

// A chunk of a section or of the initrd: the next of the piece being loaded, or a new piece's first.
uint32_t SessionChunk(QvEngineSession *Session, const QvEngineFrame *Frame)
{
    const char *Name = EngineFrameName(Frame->Type);
    if (Session->State == QV_SESSION_STARTED)
        return SessionRefuse(Session, QV_MODEL_ERROR_BAD_COMMAND, "%s frame after the start", Name);
    QvSessionPiece *Piece = &Session->Piece;
    // A type of 0 means that no piece is open; the record's other fields may then be left over
    // from the last one.
    if (Piece->Type == 0)
    {
        if (Frame->Offset != 0)
            return SessionRefuse(Session, QV_MODEL_ERROR_BAD_COMMAND, "%s chunk at offset %u with none begun",
                                 Name, Frame->Offset);
        uint32_t Begun = SessionBegin(Session, Frame);
        if (Begun != QV_SESSION_FRAME)
            return Begun;
    }
    else if (Piece->Type != Frame->Type || Piece->Address != Frame->Address ||
             Piece->Size != Frame->PieceSize || Piece->ZeroFill != Frame->ZeroFill ||
             Piece->Done != Frame->Offset)
    {
        // Chunks must arrive in order with no gap or repeat, and each must restate the piece's
        // type, address, size and fill. With 4 of 10 bytes done, only offset 4 is taken.
        return SessionRefuse(Session, QV_MODEL_ERROR_BAD_COMMAND,
                             "%s chunk at offset %u while the %s at 0x%x has %u of its %u bytes", Name,
                             Frame->Offset, EngineFrameName(Piece->Type), Piece->Address, Piece->Done,
                             Piece->Size);
    }
    Piece->Done += Frame->DataSize;
    // A zero-filled piece is finished by its first chunk, whatever its size. Otherwise a 10-byte
    // piece sent as 6 and 4 closes when Done reaches 10, and the next chunk must begin a new piece
    // at offset 0.
    if (Piece->ZeroFill || Piece->Done == Piece->Size)
        Piece->Type = 0;
    return QV_SESSION_FRAME;
}

} // namespace

// Clears everything from an earlier use, then copies the token and nonce. Crypto is kept as a
// pointer, so what it points to must outlive the session.
void EngineSessionInit(QvEngineSession *Session, const uint8_t *Token, uint32_t MaxMemoryMiB,
                       const uint8_t *ServerNonce, const QvSessionCrypto *Crypto)
{
    *Session = QvEngineSession();
    std::memcpy(Session->Token, Token, QV_ENGINE_TOKEN_SIZE);
    std::memcpy(Session->ServerNonce, ServerNonce, QV_ENGINE_NONCE_SIZE);
    Session->Crypto = Crypto;
    Session->MaxMemoryMiB = MaxMemoryMiB;
    Session->State = QV_SESSION_WAIT_CHALLENGE;
}

// Applies one decoded frame. QV_SESSION_FRAME means the frame was accepted and the caller may act
// on it; any refusal is final for the session.
uint32_t EngineSessionTake(QvEngineSession *Session, const QvEngineFrame *Frame)
{
    const char *Name = EngineFrameName(Frame->Type);
    switch (Session->State)
    {
    // Returns without calling SessionRefuse, so the first error and its text are not overwritten
    // by later frames.
    case QV_SESSION_REFUSED_STATE:
        return QV_SESSION_REFUSED;
    case QV_SESSION_CLOSED:
        return SessionRefuse(Session, QV_MODEL_ERROR_BAD_COMMAND, "%s frame after the close", Name);
    case QV_SESSION_WAIT_CHALLENGE:
        if (Frame->Type == QV_ENGINE_CHALLENGE)
            return SessionChallenge(Session, Frame);
        // A hello without a challenge holds no proof of this connection: there was no nonce of
        // the server's to prove it over.
        if (Frame->Type == QV_ENGINE_HELLO)
            return SessionRefuse(Session, QV_SESSION_ERROR_ACCESS_DENIED, "hello frame before the challenge");
        return SessionRefuse(Session, QV_SESSION_ERROR_ACCESS_DENIED, "%s frame before the hello", Name);
    case QV_SESSION_WAIT_HELLO:
        if (Frame->Type == QV_ENGINE_CHALLENGE)
            return SessionRefuse(Session, QV_SESSION_ERROR_ACCESS_DENIED, "a second challenge");
        if (Frame->Type != QV_ENGINE_HELLO)
            return SessionRefuse(Session, QV_SESSION_ERROR_ACCESS_DENIED, "%s frame before the hello", Name);
        return SessionHello(Session, Frame);
    // Loading and started sessions go on to the checks below, which they share.
    default:
        break;
    }
    // A piece being loaded takes its own chunks only; the close may still come.
    const QvSessionPiece *Piece = &Session->Piece;
    if (Piece->Type != 0 && Frame->Type != QV_ENGINE_SECTION && Frame->Type != QV_ENGINE_INITRD &&
        Frame->Type != QV_ENGINE_CLOSE)
        return SessionRefuse(Session, QV_MODEL_ERROR_BAD_COMMAND,
                             "%s frame while the %s at 0x%x has %u of its %u bytes", Name,
                             EngineFrameName(Piece->Type), Piece->Address, Piece->Done, Piece->Size);
    switch (Frame->Type)
    {
    case QV_ENGINE_HELLO:
        return SessionRefuse(Session, QV_MODEL_ERROR_BAD_COMMAND, "a second hello");
    case QV_ENGINE_CHALLENGE:
        return SessionRefuse(Session, QV_MODEL_ERROR_BAD_COMMAND, "a second challenge");
    case QV_ENGINE_SECTION:
    case QV_ENGINE_INITRD:
        return SessionChunk(Session, Frame);
    case QV_ENGINE_START:
        if (Session->State == QV_SESSION_STARTED)
            return SessionRefuse(Session, QV_MODEL_ERROR_BAD_COMMAND, "a second start");
        Session->State = QV_SESSION_STARTED;
        return QV_SESSION_FRAME;
    // Power leaves the state as it is, so it may come repeatedly between the start and the close.
    case QV_ENGINE_POWER:
        if (Session->State != QV_SESSION_STARTED)
            return SessionRefuse(Session, QV_MODEL_ERROR_BAD_COMMAND, "power frame before the start");
        return QV_SESSION_FRAME;
    // Accepted from loading as well as started, even with a piece half loaded.
    case QV_ENGINE_CLOSE:
        Session->State = QV_SESSION_CLOSED;
        return QV_SESSION_FRAME;
    default: // the decoder takes no server frame from the driver
        return SessionRefuse(Session, QV_MODEL_ERROR_INVALID_DATA, "%s frame from the driver", Name);
    }
}

// Takes the frame at the front of Bytes. QV_SESSION_NEED_MORE changes nothing in the session, so
// the caller can try again once more bytes have come.
uint32_t EngineSessionFeed(QvEngineSession *Session, const uint8_t *Bytes, uint32_t Size,
                           QvEngineFrame *Frame)
{
    if (Session->State == QV_SESSION_REFUSED_STATE)
        return QV_SESSION_REFUSED;
    char Why[QV_ENGINE_WHY_SIZE];
    uint32_t Found = EngineDecodeFrame(Bytes, Size, QV_ENGINE_FROM_DRIVER_SIDE, Frame, Why, sizeof(Why));
    if (Found == QV_ENGINE_DECODE_NEED_MORE)
    {
        // Before the hello, nothing but the handshake's frames is waited for: a header of another
        // type is refused as it comes, not after a body of up to a mebibyte.
        const bool Handshake =
            Session->State == QV_SESSION_WAIT_CHALLENGE || Session->State == QV_SESSION_WAIT_HELLO;
        // The type can be read only when the whole header is in the buffer; with fewer bytes the
        // answer is simply to wait.
        if (Handshake && Size >= sizeof(QvEngineHeader))
        {
            const uint32_t Type = QvRead16(Bytes + offsetof(QvEngineHeader, Type));
            if (Type != QV_ENGINE_HELLO && Type != QV_ENGINE_CHALLENGE)
                return SessionRefuse(Session, QV_SESSION_ERROR_ACCESS_DENIED, "%s frame before the hello",
                                     EngineFrameName(Type));
        }
        return QV_SESSION_NEED_MORE;
    }
    if (Found == QV_ENGINE_DECODE_MALFORMED)
        return SessionRefuse(Session, QV_MODEL_ERROR_INVALID_DATA, "malformed frame: %s", Why);
    return EngineSessionTake(Session, Frame);
}

// The largest frame the current state can accept, for sizing the receive buffer. The answer grows
// once the hello is accepted, so it must be asked for again after that.
uint32_t EngineSessionRoom(const QvEngineSession *Session)
{
    static_assert(sizeof(QvEngineHello) >= sizeof(QvEngineChallenge), "the handshake's largest frame");
    if (Session->State == QV_SESSION_WAIT_CHALLENGE || Session->State == QV_SESSION_WAIT_HELLO)
        return static_cast<uint32_t>(sizeof(QvEngineHeader) + sizeof(QvEngineHello));
    return QV_ENGINE_FRAME_MAX;
}

// Called when the connection is over, with the count of bytes not yet taken as a frame. Returns
// the reason if the ending itself is at fault, or null after a proper close or an earlier refusal.
const char *EngineSessionEnded(QvEngineSession *Session, uint32_t Left)
{
    if (Session->State == QV_SESSION_REFUSED_STATE)
        return nullptr;
    // Tested before the state, so stray bytes count as a broken ending even after a close.
    if (Left != 0)
        SessionRefuse(Session, QV_MODEL_ERROR_INVALID_DATA,
                      "the connection ended inside a frame, %u bytes into it", Left);
    else if (Session->State == QV_SESSION_WAIT_CHALLENGE || Session->State == QV_SESSION_WAIT_HELLO)
        SessionRefuse(Session, QV_SESSION_ERROR_ACCESS_DENIED,
                      "the connection ended before its handshake completed");
    else if (Session->State != QV_SESSION_CLOSED)
        SessionRefuse(Session, QV_MODEL_ERROR_INVALID_DATA, "the connection ended without a close");
    else
        return nullptr;
    // Points into the session, so it lasts only until the session is reused or freed.
    return Session->Line;
}
