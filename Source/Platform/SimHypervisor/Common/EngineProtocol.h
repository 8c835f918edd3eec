/*
 * The protocol between reference.sys and the engine server: the Linux program that runs a real
 * guest for the driver when the driver runs under Wine. The driver opens one stream connection per
 * VM and forwards on it what its model accepted for that VM; the server answers on the same
 * connection with what the guest does.
 *
 *   driver -> server: CHALLENGE (the driver's nonce; always the first frame), HELLO (the driver's
 *                     proof, the VM, its RAM; the second), SECTION chunks, INITRD chunks, START
 *                     (boot symbols, name, page offset, whose command line the guest gets and the
 *                     boot profile asked for, the driver's own command line), POWER (the payload of
 *                     an accepted power message), CLOSE
 *   server -> driver: SERVER_PROOF (the server's nonce and proof; the answer to the challenge),
 *                     START_ANSWER (0, or the code and line that refuse the start), GUEST_MESSAGE
 *                     (one whole guest message), POWER_READY, GUEST_OFF (code and reason), NOTE (a
 *                     line for the driver's log), REFUSED (code and line; the server closes next)
 *
 * The token never crosses the wire: each side proves it holds it with a keyed hash of its role and
 * both nonces (EngineProofMessage), and the server proves first, so that a driver that reached
 * some other listener has sent it nothing but a nonce of its own, and nothing about the VM. A
 * proof is good for the one connection whose nonces it covers, and the roles' prefixes differ, so
 * that neither side's proof passes for the other's.
 *
 * Every frame is a QvEngineHeader and Length bytes of body: the type's fixed record, then the
 * type's bytes (a chunk, a command line, a line of text, a guest message). All fields are
 * little-endian with fixed widths, the records are packed, and nothing is aligned on the wire,
 * so every field is read byte-wise (ByteOrder.h) through EngineDecodeFrame, the one reader.
 *
 * Sections and the initrd travel in chunks of at most QV_ENGINE_CHUNK_MAX bytes, each carrying the
 * whole piece's size and the chunk's offset in it. The largest frame is then a little over 1 MiB,
 * whatever the guest: a receiver holds one frame at a time in one buffer of QV_ENGINE_FRAME_MAX
 * bytes, refuses a header that announces more before a byte of the body arrives, and never
 * buffers tens of MiB of a kernel before it can check them; the server writes each chunk at its
 * place in the guest's boot image as it comes.
 *
 * Shared by the driver (kernel mode, freestanding) and the server, so it needs nothing but
 * <stddef.h> and <stdint.h> (through QvHypervisor.h) and compiles as C or C++.
 */
#ifndef QV_ENGINE_PROTOCOL_H
#define QV_ENGINE_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <QvHypervisor.h>

/* "QVEN" as a little-endian 32-bit value: the first four bytes of every frame. */
#define QV_ENGINE_MAGIC 0x4E455651u
#define QV_ENGINE_VERSION 3u

/* The server's token: random bytes that a client must prove it holds to be served. */
#define QV_ENGINE_TOKEN_SIZE 32u
/* A nonce of the handshake, from the sender's cryptographic generator, and a proof: the
 * HMAC-SHA-256 of the token over EngineProofMessage's bytes. */
#define QV_ENGINE_NONCE_SIZE 32u
#define QV_ENGINE_PROOF_SIZE 32u
/* EngineProofMessage's bytes: the role's prefix, then two nonces. */
#define QV_ENGINE_ROLE_SIZE 16u
#define QV_ENGINE_PROOF_MESSAGE_SIZE (QV_ENGINE_ROLE_SIZE + 2u * QV_ENGINE_NONCE_SIZE)
/* The roles, for EngineProofMessage. */
#define QV_ENGINE_ROLE_SERVER 0u
#define QV_ENGINE_ROLE_CLIENT 1u
/* Its file, which the server writes and the driver reads: each byte as two lowercase hex digits,
 * then a line end. */
#define QV_ENGINE_TOKEN_FILE_SIZE (2u * QV_ENGINE_TOKEN_SIZE + 1u)
/* The largest chunk of a section or of the initrd. */
#define QV_ENGINE_CHUNK_MAX (1024u * 1024u)
/* The longest command line: what the kernel copies, its NUL aside. */
#define QV_ENGINE_COMMAND_LINE_MAX 2047u
/* The longest line of text a frame carries; a receiver's copy with its NUL fits 256 bytes. */
#define QV_ENGINE_TEXT_MAX 255u
/* What EngineDecodeFrame's reason needs, its NUL included. */
#define QV_ENGINE_WHY_SIZE 160u

/* Frame types. The high bit says who sends it: a receiver refuses the types of its own side. */
#define QV_ENGINE_HELLO 0x01u
#define QV_ENGINE_SECTION 0x02u
#define QV_ENGINE_INITRD 0x03u
#define QV_ENGINE_START 0x04u
#define QV_ENGINE_POWER 0x05u
#define QV_ENGINE_CLOSE 0x06u
#define QV_ENGINE_CHALLENGE 0x07u
#define QV_ENGINE_START_ANSWER 0x81u
#define QV_ENGINE_GUEST_MESSAGE 0x82u
#define QV_ENGINE_POWER_READY 0x83u
#define QV_ENGINE_GUEST_OFF 0x84u
#define QV_ENGINE_NOTE 0x85u
#define QV_ENGINE_REFUSED 0x86u
#define QV_ENGINE_SERVER_PROOF 0x87u
#define QV_ENGINE_FROM_SERVER 0x80u

/* The sender a receiver expects, for EngineDecodeFrame. */
#define QV_ENGINE_FROM_DRIVER_SIDE 0u
#define QV_ENGINE_FROM_SERVER_SIDE 1u

#pragma pack(push, 1)

typedef struct QvEngineHeader
{
    uint32_t Magic;   /* QV_ENGINE_MAGIC */
    uint16_t Version; /* QV_ENGINE_VERSION; a receiver refuses any other */
    uint16_t Type;    /* QV_ENGINE_* */
    uint32_t Length;  /* bytes of the body that follows */
} QvEngineHeader;

QV_STATIC_ASSERT(sizeof(QvEngineHeader) == 12);
QV_STATIC_ASSERT(offsetof(QvEngineHeader, Magic) == 0);
QV_STATIC_ASSERT(offsetof(QvEngineHeader, Version) == 4);
QV_STATIC_ASSERT(offsetof(QvEngineHeader, Type) == 6);
QV_STATIC_ASSERT(offsetof(QvEngineHeader, Length) == 8);

/* CHALLENGE, the whole body: the driver's nonce. */
typedef struct QvEngineChallenge
{
    uint8_t Nonce[QV_ENGINE_NONCE_SIZE];
} QvEngineChallenge;

QV_STATIC_ASSERT(sizeof(QvEngineChallenge) == 32);

/* SERVER_PROOF, the whole body: the server's nonce, and its proof over the driver's nonce and its
 * own (QV_ENGINE_ROLE_SERVER). */
typedef struct QvEngineServerProof
{
    uint8_t Nonce[QV_ENGINE_NONCE_SIZE];
    uint8_t Proof[QV_ENGINE_PROOF_SIZE];
} QvEngineServerProof;

QV_STATIC_ASSERT(sizeof(QvEngineServerProof) == 64);
QV_STATIC_ASSERT(offsetof(QvEngineServerProof, Proof) == 32);

/* HELLO, the whole body: the driver's proof (QV_ENGINE_ROLE_CLIENT), sent once the server's
 * checked out. The guest's RAM comes first so that the server can hold every section against it
 * as it arrives, before the start. */
typedef struct QvEngineHello
{
    uint8_t Proof[QV_ENGINE_PROOF_SIZE];
    uint32_t VmId;      /* the driver's identifier of the VM, for the server's lines */
    uint32_t MemoryMiB; /* the guest's RAM */
} QvEngineHello;

QV_STATIC_ASSERT(sizeof(QvEngineHello) == 40);
QV_STATIC_ASSERT(offsetof(QvEngineHello, Proof) == 0);
QV_STATIC_ASSERT(offsetof(QvEngineHello, VmId) == 32);
QV_STATIC_ASSERT(offsetof(QvEngineHello, MemoryMiB) == 36);

/* SECTION: this record, then the chunk's bytes [Offset, Offset + chunk) of the section. A
 * zero-filled section is one frame with no bytes at offset 0; a section with data is its chunks in
 * order, the first at offset 0, each but the last of any size up to QV_ENGINE_CHUNK_MAX. */
typedef struct QvEngineSection
{
    uint32_t GuestAddress; /* as the driver received it */
    uint32_t Size;         /* the whole section */
    uint32_t Offset;       /* of this chunk in the section */
    uint8_t ZeroFill;      /* 0 or 1, as in VmSectionRequest */
    uint8_t Reserved[3];   /* 0 */
} QvEngineSection;

QV_STATIC_ASSERT(sizeof(QvEngineSection) == 16);
QV_STATIC_ASSERT(offsetof(QvEngineSection, GuestAddress) == 0);
QV_STATIC_ASSERT(offsetof(QvEngineSection, Size) == 4);
QV_STATIC_ASSERT(offsetof(QvEngineSection, Offset) == 8);
QV_STATIC_ASSERT(offsetof(QvEngineSection, ZeroFill) == 12);
QV_STATIC_ASSERT(offsetof(QvEngineSection, Reserved) == 13);

/* INITRD: this record, then the chunk's bytes; chunks in order from offset 0, as for sections. */
typedef struct QvEngineInitrd
{
    uint32_t Size;   /* the whole initrd, at least 1 byte */
    uint32_t Offset; /* of this chunk in it */
} QvEngineInitrd;

QV_STATIC_ASSERT(sizeof(QvEngineInitrd) == 8);
QV_STATIC_ASSERT(offsetof(QvEngineInitrd, Size) == 0);
QV_STATIC_ASSERT(offsetof(QvEngineInitrd, Offset) == 4);

/* START's CommandLineSource: whose kernel command line the guest gets. ENGINE: the engine's own
 * (the driver's Parameters name none); no bytes follow, and the server's engine builds it, with the
 * boot profile's options on TCG. DRIVER: the driver's own (its EngineCommandLine), the bytes that
 * follow, kept exactly and never given a profile. */
#define QV_ENGINE_COMMAND_LINE_ENGINE 0u
#define QV_ENGINE_COMMAND_LINE_DRIVER 1u
/* START's BootProfile: what the driver asks for the engine's own command line on TCG. */
#define QV_ENGINE_PROFILE_SERVER 0u    /* the server's choice (its --boot-profile) */
#define QV_ENGINE_PROFILE_EMULATION 1u /* the options of QV_GUEST_TCG_BOOT_OPTIONS */
#define QV_ENGINE_PROFILE_PLAIN 2u     /* none: the kernel's own defaults */

/* START: this record, then CommandLineLength bytes of visible ASCII, no NUL (none for the engine's
 * own command line). The reader takes any value of CommandLineSource and BootProfile: the server
 * answers the start with a refusal that names one it does not know, rather than closing the
 * connection over it. */
typedef struct QvEngineStart
{
    char Name[VM_NAME_SIZE]; /* NUL-terminated, the rest zero, as in VmCreateRequest */
    VmBootSymbols Symbols;
    uint32_t PageOffset; /* where the kernel's direct map starts: 0xC0000000 for a stock i386 kernel */
    uint32_t CommandLineLength;
    uint8_t CommandLineSource; /* QV_ENGINE_COMMAND_LINE_* */
    uint8_t BootProfile;       /* QV_ENGINE_PROFILE_* */
    uint8_t Reserved[2];       /* 0 */
} QvEngineStart;

QV_STATIC_ASSERT(sizeof(QvEngineStart) == 84);
QV_STATIC_ASSERT(offsetof(QvEngineStart, Name) == 0);
QV_STATIC_ASSERT(offsetof(QvEngineStart, Symbols) == 32);
QV_STATIC_ASSERT(offsetof(QvEngineStart, PageOffset) == 72);
QV_STATIC_ASSERT(offsetof(QvEngineStart, CommandLineLength) == 76);
QV_STATIC_ASSERT(offsetof(QvEngineStart, CommandLineSource) == 80);
QV_STATIC_ASSERT(offsetof(QvEngineStart, BootProfile) == 81);
QV_STATIC_ASSERT(offsetof(QvEngineStart, Reserved) == 82);

/* POWER, the whole body: the payload of a power message the model accepted. */
typedef struct QvEnginePower
{
    uint32_t Payload;
} QvEnginePower;

QV_STATIC_ASSERT(sizeof(QvEnginePower) == 4);

/* POWER_READY, the whole body. */
typedef struct QvEnginePowerReady
{
    uint8_t Ready;       /* 1: the guest's power agent listens; 0: it no longer does */
    uint8_t Reserved[3]; /* 0 */
} QvEnginePowerReady;

QV_STATIC_ASSERT(sizeof(QvEnginePowerReady) == 4);
QV_STATIC_ASSERT(offsetof(QvEnginePowerReady, Ready) == 0);

/* START_ANSWER, GUEST_OFF, NOTE and REFUSED: this record, then Length bytes of visible ASCII (no
 * NUL, no line end). START_ANSWER: 0, or the Win32 code that refuses the start with the line that
 * says why. GUEST_OFF: 0 for a guest that powered off, else the code its run requests end with,
 * and the reason (may be empty). NOTE: code 0. REFUSED: the Win32 code and the line. */
typedef struct QvEngineLine
{
    uint32_t Code;
    uint32_t Length;
} QvEngineLine;

QV_STATIC_ASSERT(sizeof(QvEngineLine) == 8);
QV_STATIC_ASSERT(offsetof(QvEngineLine, Code) == 0);
QV_STATIC_ASSERT(offsetof(QvEngineLine, Length) == 4);

/* CLOSE has no body: the VM's handle was closed, the server ends its guest. GUEST_MESSAGE's body
 * is one whole guest message, its header included, of at most GUEST_MESSAGE_READ_SIZE bytes. */

#pragma pack(pop)

/* The largest body of any frame, and the largest frame: a section chunk of QV_ENGINE_CHUNK_MAX. */
#define QV_ENGINE_BODY_MAX (16u + QV_ENGINE_CHUNK_MAX)
#define QV_ENGINE_FRAME_MAX (12u + QV_ENGINE_BODY_MAX)

/*
 * One frame, decoded: the fields of its type, and Data pointing into the bytes it was decoded
 * from (a chunk, the command line, the line's text, the guest message), DataSize bytes long; text
 * is not NUL-terminated. What EngineEncodeFrame writes, the same fields. Not a wire record.
 */
typedef struct QvEngineFrame
{
    uint32_t Type;
    uint32_t Size;             /* of the whole frame, its header included: what the receiver consumes */
    const uint8_t *Nonce;      /* CHALLENGE, SERVER_PROOF: QV_ENGINE_NONCE_SIZE bytes */
    const uint8_t *Proof;      /* SERVER_PROOF, HELLO: QV_ENGINE_PROOF_SIZE bytes */
    uint32_t VmId;             /* HELLO */
    uint32_t MemoryMiB;        /* HELLO */
    uint32_t Address;          /* SECTION: the guest address */
    uint32_t PieceSize;        /* SECTION, INITRD: the whole piece */
    uint32_t Offset;           /* SECTION, INITRD: of the chunk */
    uint8_t ZeroFill;          /* SECTION */
    uint8_t Ready;             /* POWER_READY */
    const char *Name;          /* START: VM_NAME_SIZE bytes, NUL-terminated */
    VmBootSymbols Symbols;     /* START */
    uint32_t PageOffset;       /* START */
    uint8_t CommandLineSource; /* START */
    uint8_t BootProfile;       /* START */
    uint32_t Payload;          /* POWER */
    uint32_t Code;             /* START_ANSWER, GUEST_OFF, NOTE, REFUSED */
    const uint8_t *Data;
    uint32_t DataSize;
} QvEngineFrame;

/* What EngineDecodeFrame finds at the start of the bytes received so far. */
#define QV_ENGINE_DECODE_FRAME 0u     /* one whole, valid frame: *Frame holds it */
#define QV_ENGINE_DECODE_NEED_MORE 1u /* valid so far; the frame is not all there yet */
#define QV_ENGINE_DECODE_MALFORMED 2u /* Why says what is wrong; the connection closes */

/* What EngineTokenFromFile finds in the bytes read from a token file. */
#define QV_ENGINE_TOKEN_READ 0u         /* a token: *Token holds it */
#define QV_ENGINE_TOKEN_NOT_ONE_LINE 1u /* not QV_ENGINE_TOKEN_FILE_SIZE bytes that end a line */
#define QV_ENGINE_TOKEN_NOT_HEX 2u      /* a character other than a lowercase hex digit */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Decodes the frame at the start of Size bytes received so far, from the side From
 * (QV_ENGINE_FROM_*_SIDE). The header is checked as soon as it is all there (magic, version, a
 * type of that side, the body's length within the type's bounds), so that an oversized frame is
 * refused before its body arrives; the body only once it is all there. Reads nothing outside the
 * Size bytes and never formats a field it has not checked. A frame that is valid so far is never
 * called malformed when more bytes arrive, and vice versa. Why receives one line without a line
 * end (QV_ENGINE_WHY_SIZE bytes are enough) for QV_ENGINE_DECODE_MALFORMED.
 */
uint32_t EngineDecodeFrame(const uint8_t *Bytes, uint32_t Size, uint32_t From, QvEngineFrame *Frame,
                           char *Why, uint32_t WhySize);

/*
 * Writes the header and the fixed record of Frame (Type and the fields of its type, DataSize the
 * bytes that follow it) to Out: its size, or 0 if OutSize is too small or DataSize outside the
 * type's bounds. The caller sends Frame->Data after it, so that a large chunk is sent from where
 * it lies.
 */
uint32_t EngineEncodeHead(const QvEngineFrame *Frame, uint8_t *Out, uint32_t OutSize);

/* Writes the whole frame, Data included: its size, or 0 when it does not fit OutSize or is not a
 * frame that EngineDecodeFrame accepts (text that is not visible ASCII, a chunk past its piece). */
uint32_t EngineEncodeFrame(const QvEngineFrame *Frame, uint8_t *Out, uint32_t OutSize);

/* The type's name for lines ("section"), or "unknown". */
const char *EngineFrameName(uint32_t Type);

/* Writes the QV_ENGINE_PROOF_MESSAGE_SIZE bytes a side's proof covers to Out: "qv-engine server",
 * the client's nonce, then the server's, for QV_ENGINE_ROLE_SERVER; "qv-engine client", the
 * server's nonce, then the client's, for QV_ENGINE_ROLE_CLIENT. */
void EngineProofMessage(uint32_t Role, const uint8_t *ClientNonce, const uint8_t *ServerNonce, uint8_t *Out);

/* Writes the QV_ENGINE_TOKEN_FILE_SIZE bytes of Token's file to Text. */
void EngineTokenToFile(const uint8_t *Token, char *Text);

/* The token in the Size bytes read from its file (a reader asks for one byte more than the file
 * holds, so that a longer file is seen); Token is written only when the result is
 * QV_ENGINE_TOKEN_READ. */
uint32_t EngineTokenFromFile(const char *Text, uint32_t Size, uint8_t *Token);

#ifdef __cplusplus
}
#endif

#endif /* QV_ENGINE_PROTOCOL_H */
