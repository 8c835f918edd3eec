// One connection of the engine server, as a state machine over the bytes the driver sent: no
// sockets, no allocation, so that the suites and the fuzz target drive it directly. It admits the
// frames of one VM in the order the driver's model accepts them:
//
//   challenge (the driver's nonce; the server answers with its nonce and proof) -> hello (the
//   driver's proof) -> sections and the initrd, chunk by chunk -> start -> power messages; close
//   at any point after the hello
//
// and refuses anything else with a Win32 code and one line: a malformed frame, a frame before the
// hello, a hello before the challenge, a proof that is not the token's over this connection's
// nonces ("hello with a wrong token"), pieces beyond the guest's RAM or the model's caps
// (QV_MODEL_MAX_SECTIONS, QV_MODEL_MAX_INITRD), a chunk out of order, a second hello or start, any frame
// after the close. A refused session stays refused with its first line: the server sends it as a REFUSED
// frame and closes the connection.
#pragma once

#include <EngineProtocol.h>

#include <stdint.h>

#define QV_SESSION_LINE_SIZE 200u
// The model's codes (ReferenceModel.h), and the one it has no use for: a client without the token.
#define QV_SESSION_ERROR_ACCESS_DENIED 5u

// What EngineSessionFeed finds.
#define QV_SESSION_FRAME 0u     // *Frame is the next frame to act on; Frame->Size bytes are used
#define QV_SESSION_NEED_MORE 1u // nothing refused so far, the next frame is not all there
#define QV_SESSION_REFUSED 2u   // Error and Line say why; the connection closes

// The keyed hash and the comparison the handshake needs, from outside, so that the session holds
// no cryptography of its own: the server's are libcrypto's (EngineCrypto.h).
struct QvSessionCrypto
{
    // HMAC-SHA-256 of Key over Message into Out (QV_ENGINE_PROOF_SIZE bytes); false if it failed.
    bool (*Mac)(const uint8_t *Key, uint32_t KeySize, const uint8_t *Message, uint32_t Size, uint8_t *Out);
    // 0 when Size bytes at A and B are the same, in a time that does not depend on where they differ.
    int (*Differ)(const void *A, const void *B, size_t Size);
};

enum QvSessionState : uint8_t
{
    QV_SESSION_WAIT_CHALLENGE = 1,
    QV_SESSION_WAIT_HELLO, // the server's proof is the server's to send
    QV_SESSION_LOADING,    // sections and the initrd; the start
    QV_SESSION_STARTED,    // power messages
    QV_SESSION_CLOSED,     // the close came: nothing more is taken
    QV_SESSION_REFUSED_STATE
};

// A piece whose chunks are still coming.
struct QvSessionPiece
{
    uint32_t Type; // QV_ENGINE_SECTION, QV_ENGINE_INITRD, or 0 for none
    uint32_t Address;
    uint32_t Size;
    uint32_t Done; // bytes received, the next chunk's offset
    uint8_t ZeroFill;
};

struct QvEngineSession
{
    uint8_t Token[QV_ENGINE_TOKEN_SIZE];
    const QvSessionCrypto *Crypto;
    uint8_t ServerNonce[QV_ENGINE_NONCE_SIZE]; // this connection's, from the server's generator
    uint8_t ClientNonce[QV_ENGINE_NONCE_SIZE]; // the challenge's
    uint8_t ServerProof[QV_ENGINE_PROOF_SIZE]; // once the challenge came: what the server sends
    uint32_t MaxMemoryMiB;                     // the largest guest this server runs
    uint8_t State;                             // QvSessionState
    uint32_t VmId;
    uint32_t MemoryMiB;
    uint32_t SectionCount;
    uint64_t SectionBytes; // of every section begun, zero-filled ones included: all take guest RAM
    uint8_t HaveInitrd;
    QvSessionPiece Piece;
    uint32_t Error; // the refusal's Win32 code
    char Line[QV_SESSION_LINE_SIZE];
};

// A session that waits for a challenge, then a hello that proves Token, for a guest of at most
// MaxMemoryMiB. ServerNonce is this connection's own (fresh from a cryptographic generator); the
// session keeps Crypto's address.
void EngineSessionInit(QvEngineSession *Session, const uint8_t *Token, uint32_t MaxMemoryMiB,
                       const uint8_t *ServerNonce, const QvSessionCrypto *Crypto);

// Decodes the next frame of the Size bytes received and not yet used, and takes it.
uint32_t EngineSessionFeed(QvEngineSession *Session, const uint8_t *Bytes, uint32_t Size,
                           QvEngineFrame *Frame);

// Takes one decoded frame from the driver: QV_SESSION_FRAME or QV_SESSION_REFUSED. A challenge
// taken leaves the server's answer in ServerNonce and ServerProof.
uint32_t EngineSessionTake(QvEngineSession *Session, const QvEngineFrame *Frame);

// The largest frame the session may take next, so a receiver's buffer needs no more: the hello's
// size until the hello came (a header of a type other than the handshake's is refused before its
// body is awaited), QV_ENGINE_FRAME_MAX after it.
uint32_t EngineSessionRoom(const QvEngineSession *Session);

// The connection ended with Left bytes of a frame not yet used: a line for the log when a frame
// was cut off or the driver never sent its close, else nullptr.
const char *EngineSessionEnded(QvEngineSession *Session, uint32_t Left);
