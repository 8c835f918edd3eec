// The engine protocol between reference.sys and the engine server, and the server's side of one
// connection: every frame type written and read back; a table of streams the server must refuse,
// each with its exact line and the connection closed after it (the handshake's wrong, replayed,
// reflected and missing proofs among them); a whole conversation; what the server makes of a start's
// command line and boot profile; the server's keyed hash against RFC 4231's vectors; the token file.
#include "CaseRows.h"

#include <EngineCrypto.h>
#include <EngineLines.h>
#include <EngineProtocol.h>
#include <EngineSession.h>
#include <EngineStart.h>
#include <EngineToken.h>
#include <QvHypervisor.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace
{

using QvTest::operator<<; // the tables' rows print as their names

using Bytes = std::vector<uint8_t>;

const uint8_t kToken[QV_ENGINE_TOKEN_SIZE] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kServerNonce[QV_ENGINE_NONCE_SIZE] = {'s', 'e', 'r', 'v', 'e', 'r',
                                                    '-', 'n', 'o', 'n', 'c', 'e'};
const uint8_t kOtherNonce[QV_ENGINE_NONCE_SIZE] = {'a', 'n', 'o', 't', 'h', 'e', 'r',
                                                   '-', 'n', 'o', 'n', 'c', 'e'};
const uint8_t kClientNonce[QV_ENGINE_NONCE_SIZE] = {'c', 'l', 'i', 'e', 'n', 't',
                                                    '-', 'n', 'o', 'n', 'c', 'e'};
const char kName[VM_NAME_SIZE] = "guest";
constexpr uint32_t kMaxMemoryMiB = 256;

Bytes Encode(const QvEngineFrame &frame)
{
    Bytes out(sizeof(QvEngineHeader) + 128 + frame.DataSize);
    uint32_t size = EngineEncodeFrame(&frame, out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_NE(size, 0u) << "frame of type " << frame.Type << " was not written";
    out.resize(size);
    return out;
}

QvEngineFrame Frame(uint32_t type, const std::string *data = nullptr)
{
    QvEngineFrame frame = {};
    frame.Type = type;
    if (data != nullptr)
    {
        frame.Data = reinterpret_cast<const uint8_t *>(data->data());
        frame.DataSize = static_cast<uint32_t>(data->size());
    }
    return frame;
}

// A session of the server with kServerNonce, or Nonce, and the server's own keyed hash.
void Init(QvEngineSession *session, const uint8_t *nonce = kServerNonce)
{
    EngineSessionInit(session, kToken, kMaxMemoryMiB, nonce, QvEngineServer::CryptoForSessions());
}

// A role's proof with Token over kClientNonce and ServerNonce, as either side makes it.
std::vector<uint8_t> Proof(uint32_t role, const uint8_t *token = kToken,
                           const uint8_t *serverNonce = kServerNonce)
{
    uint8_t message[QV_ENGINE_PROOF_MESSAGE_SIZE];
    EngineProofMessage(role, kClientNonce, serverNonce, message);
    std::vector<uint8_t> proof(QV_ENGINE_PROOF_SIZE);
    EXPECT_TRUE(QvEngineServer::CryptoHmacSha256(token, QV_ENGINE_TOKEN_SIZE, message, sizeof(message),
                                                 proof.data()));
    return proof;
}

Bytes Challenge()
{
    QvEngineFrame frame = Frame(QV_ENGINE_CHALLENGE);
    frame.Nonce = kClientNonce;
    return Encode(frame);
}

// The hello alone, with Proof.
Bytes ProvenHello(const std::vector<uint8_t> &proof, uint32_t memoryMiB = 64)
{
    QvEngineFrame frame = Frame(QV_ENGINE_HELLO);
    frame.Proof = proof.data();
    frame.VmId = 3;
    frame.MemoryMiB = memoryMiB;
    return Encode(frame);
}

// The driver's whole handshake: its challenge, then its hello with the proof of Token over the
// nonces of a server with kServerNonce.
Bytes Hello(const uint8_t *token = kToken, uint32_t memoryMiB = 64)
{
    Bytes out = Challenge();
    Bytes hello = ProvenHello(Proof(QV_ENGINE_ROLE_CLIENT, token), memoryMiB);
    out.insert(out.end(), hello.begin(), hello.end());
    return out;
}

Bytes Section(uint32_t address, uint32_t size, uint32_t offset, const std::string &chunk)
{
    QvEngineFrame frame = Frame(QV_ENGINE_SECTION, &chunk);
    frame.Address = address;
    frame.PieceSize = size;
    frame.Offset = offset;
    return Encode(frame);
}

Bytes ZeroFill(uint32_t address, uint32_t size)
{
    QvEngineFrame frame = Frame(QV_ENGINE_SECTION);
    frame.Address = address;
    frame.PieceSize = size;
    frame.ZeroFill = 1;
    return Encode(frame);
}

Bytes Initrd(uint32_t size, uint32_t offset, const std::string &chunk)
{
    QvEngineFrame frame = Frame(QV_ENGINE_INITRD, &chunk);
    frame.PieceSize = size;
    frame.Offset = offset;
    return Encode(frame);
}

// A start with the driver's own command line, or (source QV_ENGINE_COMMAND_LINE_ENGINE, no bytes)
// the engine's, and the boot profile asked for.
QvEngineFrame StartFrame(const std::string *commandLine, uint8_t source, uint8_t profile)
{
    QvEngineFrame frame = Frame(QV_ENGINE_START, commandLine);
    frame.Name = kName;
    frame.Symbols.Stext = 0xc1000000u;
    frame.Symbols.End = 0xc1400000u;
    frame.Symbols.EntryPoint = 0xc1000100u;
    frame.PageOffset = 0xc0000000u;
    frame.CommandLineSource = source;
    frame.BootProfile = profile;
    return frame;
}

Bytes Start(const std::string &commandLine = "console=hvc0")
{
    return Encode(StartFrame(&commandLine, QV_ENGINE_COMMAND_LINE_DRIVER, QV_ENGINE_PROFILE_SERVER));
}

Bytes Power()
{
    QvEngineFrame frame = Frame(QV_ENGINE_POWER);
    frame.Payload = POWER_MESSAGE_POWER_OFF;
    return Encode(frame);
}

Bytes Close()
{
    return Encode(Frame(QV_ENGINE_CLOSE));
}

// A header and a body as given, for the frames no writer makes.
Bytes Raw(uint32_t type, const Bytes &body, uint32_t length, uint32_t version = QV_ENGINE_VERSION,
          uint32_t magic = QV_ENGINE_MAGIC)
{
    Bytes out(sizeof(QvEngineHeader));
    for (int i = 0; i < 4; i++)
    {
        out[i] = static_cast<uint8_t>(magic >> (8 * i));
        out[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    out[4] = static_cast<uint8_t>(version);
    out[5] = static_cast<uint8_t>(version >> 8);
    out[6] = static_cast<uint8_t>(type);
    out[7] = static_cast<uint8_t>(type >> 8);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes Raw(uint32_t type, const Bytes &body)
{
    return Raw(type, body, static_cast<uint32_t>(body.size()));
}

// A written frame with one byte of its body changed.
Bytes Patched(Bytes frame, size_t bodyOffset, uint8_t value)
{
    frame.at(sizeof(QvEngineHeader) + bodyOffset) = value;
    return frame;
}

Bytes Stream(std::initializer_list<Bytes> frames)
{
    Bytes out;
    for (const Bytes &frame : frames)
        out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

Bytes GuestMessage(const std::string &text)
{
    Bytes message(sizeof(GuestMessageHeader) + text.size() + 1);
    message[8] = 's'; // TAG_LOGS, little-endian
    message[9] = 'g';
    message[10] = 'o';
    message[11] = 'l';
    message[16] = static_cast<uint8_t>(text.size() + 1);
    std::memcpy(message.data() + sizeof(GuestMessageHeader), text.c_str(), text.size() + 1);
    return message;
}

// A guest message whose header announces 40 bytes of payload, and 3 follow.
Bytes LongerThanItsBytes()
{
    Bytes message = GuestMessage("hi");
    message[16] = 40;
    return message;
}

// ---- Every frame type, written and read back -----------------------------------------------------

struct RoundTripCase
{
    const char *name;
    QvEngineFrame frame; // Data and DataSize: data's, set where the case runs
    std::string data;
};

std::vector<RoundTripCase> RoundTripCases()
{
    std::vector<RoundTripCase> cases;
    auto add = [&](const char *name, uint32_t type, std::string data) -> QvEngineFrame & {
        cases.push_back({name, Frame(type), std::move(data)});
        return cases.back().frame;
    };
    QvEngineFrame *f = &add("Challenge", QV_ENGINE_CHALLENGE, "");
    f->Nonce = kClientNonce;
    f = &add("ServerProof", QV_ENGINE_SERVER_PROOF, "");
    f->Nonce = kServerNonce;
    f->Proof = kToken;
    f = &add("Hello", QV_ENGINE_HELLO, "");
    f->Proof = kToken;
    f->VmId = 7;
    f->MemoryMiB = 512;
    f = &add("SectionChunk", QV_ENGINE_SECTION, std::string("\x01\x02\x03\x00\x05", 5));
    f->Address = 0xc1000000u;
    f->PieceSize = 4096;
    f->Offset = 1024;
    f = &add("SectionZeroFill", QV_ENGINE_SECTION, "");
    f->Address = 0xc1200000u;
    f->PieceSize = 0x300000u;
    f->ZeroFill = 1;
    f = &add("InitrdChunk", QV_ENGINE_INITRD, std::string(3000, '\x7f'));
    f->PieceSize = 10000;
    f->Offset = 7000;
    f = &add("Start", QV_ENGINE_START, "console=hvc0 quiet");
    f->Name = kName;
    f->Symbols = {0xc1000000u, 0xc1400000u, 0xc1300000u, 0xc1000100u, 0xc1350000u,
                  0xc1360000u, 0xc1370000u, 0xc1380000u, 0xc1390000u, 0xc13a0000u};
    f->PageOffset = 0x80000000u;
    f->CommandLineSource = QV_ENGINE_COMMAND_LINE_DRIVER;
    f->BootProfile = QV_ENGINE_PROFILE_EMULATION;
    // The engine's own command line: no bytes; a profile the reader does not know is the server's
    // to refuse, and reads back as it was written.
    f = &add("StartOfTheEngine", QV_ENGINE_START, "");
    f->Name = kName;
    f->BootProfile = 0xff;
    f = &add("Power", QV_ENGINE_POWER, "");
    f->Payload = POWER_MESSAGE_POWER_OFF;
    add("Close", QV_ENGINE_CLOSE, "");
    f = &add("StartAnswer", QV_ENGINE_START_ANSWER,
             "its boot image cannot be built: section lies below 1 MiB");
    f->Code = 13;
    Bytes message = GuestMessage("Linux version 6.1");
    add("GuestMessage", QV_ENGINE_GUEST_MESSAGE, std::string(message.begin(), message.end()));
    f = &add("PowerReady", QV_ENGINE_POWER_READY, "");
    f->Ready = 1;
    f = &add("GuestOff", QV_ENGINE_GUEST_OFF, "QEMU ended with status 1");
    f->Code = 31;
    add("Note", QV_ENGINE_NOTE, "QEMU 8.2.2 runs the guest with TCG");
    f = &add("Refused", QV_ENGINE_REFUSED, "hello with a wrong token");
    f->Code = 5;
    return cases;
}

class EngineRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
};

// Each frame reads back as it was written, only once all of it is there, only from its own side,
// and writes again to the same bytes.
TEST_P(EngineRoundTrip, ReadsBackAsWritten)
{
    QvEngineFrame sent = GetParam().frame;
    sent.Data = reinterpret_cast<const uint8_t *>(GetParam().data.data());
    sent.DataSize = static_cast<uint32_t>(GetParam().data.size());
    Bytes bytes = Encode(sent);
    ASSERT_FALSE(bytes.empty());
    uint32_t side =
        (sent.Type & QV_ENGINE_FROM_SERVER) ? QV_ENGINE_FROM_SERVER_SIDE : QV_ENGINE_FROM_DRIVER_SIDE;
    QvEngineFrame got;
    char why[QV_ENGINE_WHY_SIZE];
    ASSERT_EQ(
        EngineDecodeFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), side, &got, why, sizeof(why)),
        QV_ENGINE_DECODE_FRAME)
        << why;
    EXPECT_EQ(got.Type, sent.Type);
    EXPECT_EQ(got.Size, bytes.size());
    EXPECT_EQ(got.VmId, sent.VmId);
    EXPECT_EQ(got.MemoryMiB, sent.MemoryMiB);
    EXPECT_EQ(got.Address, sent.Address);
    EXPECT_EQ(got.PieceSize, sent.PieceSize);
    EXPECT_EQ(got.Offset, sent.Offset);
    EXPECT_EQ(got.ZeroFill, sent.ZeroFill);
    EXPECT_EQ(got.Ready, sent.Ready);
    EXPECT_EQ(std::memcmp(&got.Symbols, &sent.Symbols, sizeof(VmBootSymbols)), 0);
    EXPECT_EQ(got.PageOffset, sent.PageOffset);
    EXPECT_EQ(got.CommandLineSource, sent.CommandLineSource);
    EXPECT_EQ(got.BootProfile, sent.BootProfile);
    EXPECT_EQ(got.Payload, sent.Payload);
    EXPECT_EQ(got.Code, sent.Code);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.Data), got.DataSize), GetParam().data);
    if (sent.Nonce != nullptr)
        EXPECT_EQ(std::memcmp(got.Nonce, sent.Nonce, QV_ENGINE_NONCE_SIZE), 0);
    if (sent.Proof != nullptr)
        EXPECT_EQ(std::memcmp(got.Proof, sent.Proof, QV_ENGINE_PROOF_SIZE), 0);
    if (sent.Name != nullptr)
        EXPECT_STREQ(got.Name, sent.Name);

    Bytes again = Encode(got);
    EXPECT_EQ(again, bytes);
    for (uint32_t cut = 0; cut < bytes.size(); cut++)
        ASSERT_EQ(EngineDecodeFrame(bytes.data(), cut, side, &got, why, sizeof(why)),
                  QV_ENGINE_DECODE_NEED_MORE)
            << cut << " bytes";
    EXPECT_EQ(EngineDecodeFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), 1 - side, &got, why,
                                sizeof(why)),
              QV_ENGINE_DECODE_MALFORMED);
}

INSTANTIATE_TEST_SUITE_P(Frames, EngineRoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const ::testing::TestParamInfo<RoundTripCase> &info) { return info.param.name; });

// The wire layout itself: little-endian "QVEN", version 3, type, length, then the record.
TEST(EngineProtocol, PowerFrameBytes)
{
    EXPECT_EQ(Power(), (Bytes{'Q', 'V', 'E', 'N', 3, 0, QV_ENGINE_POWER, 0, 4, 0, 0, 0,
                              POWER_MESSAGE_POWER_OFF, 0, 0, 0}));
}

// The writer makes no frame that the reader would refuse.
TEST(EngineProtocol, WriterRefusesWhatTheReaderWould)
{
    std::string newline = "QEMU said\n";
    QvEngineFrame note = Frame(QV_ENGINE_NOTE, &newline);
    uint8_t out[64];
    EXPECT_EQ(EngineEncodeFrame(&note, out, sizeof(out)), 0u);
    std::string chunk(9, 'x');
    QvEngineFrame section = Frame(QV_ENGINE_SECTION, &chunk);
    section.PieceSize = 8;
    EXPECT_EQ(EngineEncodeFrame(&section, out, sizeof(out)), 0u);
    std::string fits = "ok";
    QvEngineFrame small = Frame(QV_ENGINE_NOTE, &fits);
    EXPECT_EQ(EngineEncodeFrame(&small, out, sizeof(QvEngineHeader) + sizeof(QvEngineLine) + 1), 0u);
    EXPECT_EQ(EngineEncodeFrame(&small, out, sizeof(QvEngineHeader) + sizeof(QvEngineLine) + 2),
              sizeof(QvEngineHeader) + sizeof(QvEngineLine) + 2);
}

// ---- Streams the server refuses ------------------------------------------------------------------

struct RefusalCase
{
    const char *name;
    Bytes stream;
    uint32_t accepted; // frames taken before the refusal
    uint32_t error;
    const char *line;
};

constexpr uint32_t kText = 0xc1000000u;

Bytes ManySections(uint32_t count)
{
    Bytes out = Hello();
    for (uint32_t i = 0; i < count; i++)
    {
        Bytes section = ZeroFill(kText + 0x1000u * i, 0x1000u);
        out.insert(out.end(), section.begin(), section.end());
    }
    return out;
}

std::vector<RefusalCase> RefusalCases()
{
    Bytes hello = Hello();
    const Bytes challenge = Challenge();
    const Bytes alone = ProvenHello(Proof(QV_ENGINE_ROLE_CLIENT));
    Bytes helloBody(alone.begin() + sizeof(QvEngineHeader), alone.end());
    Bytes start = Start("root=/dev/ram0");
    uint8_t wrongToken[QV_ENGINE_TOKEN_SIZE];
    std::memcpy(wrongToken, kToken, sizeof(wrongToken));
    wrongToken[31] ^= 1;
    return {
        {"Short", Raw(QV_ENGINE_HELLO, Bytes(10, 0)), 0, 13,
         "malformed frame: hello frame of 10 body bytes, shorter than the 40 it takes"},
        {"Oversized", Stream({hello, Raw(QV_ENGINE_SECTION, {}, 0x7FFFFFFFu)}), 2, 13,
         "malformed frame: section frame of 2147483647 body bytes, more than the 1048592 it may have"},
        // The version before the start said whose command line it carries.
        {"WrongVersion", Raw(QV_ENGINE_HELLO, helloBody, 40, 2), 0, 13,
         "malformed frame: frame of protocol version 2, this side speaks 3"},
        {"WrongMagic", Raw(QV_ENGINE_HELLO, helloBody, 40, 1, 0x4E455650u), 0, 13,
         "malformed frame: frame with magic 0x4e455650, not 0x4e455651"},
        {"UnknownType", Stream({hello, Raw(0x08, {})}), 2, 13, "malformed frame: frame of unknown type 0x8"},
        {"ServerTypeFromDriver", Stream({hello, Raw(QV_ENGINE_POWER_READY, {1, 0, 0, 0})}), 2, 13,
         "malformed frame: power ready frame from the driver, which only the server sends"},
        // The command line's own length runs past the frame's end.
        {"LengthPastTheEnd", Stream({hello, Patched(start, offsetof(QvEngineStart, CommandLineLength), 100)}),
         2, 13, "malformed frame: start frame's command line length says 100 bytes, 14 follow"},
        {"StartReservedSet", Stream({hello, Patched(start, offsetof(QvEngineStart, Reserved) + 1, 1)}), 2, 13,
         "malformed frame: start frame with reserved bytes set"},
        {"EngineCommandLineWithBytes",
         Stream({hello,
                 Patched(start, offsetof(QvEngineStart, CommandLineSource), QV_ENGINE_COMMAND_LINE_ENGINE)}),
         2, 13,
         "malformed frame: start frame names the engine's own command line and carries 14 bytes of one"},
        {"ChunkPastTheSection",
         Stream({hello, Raw(QV_ENGINE_SECTION,
                            {0, 0, 0, 0xc1, 8, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})}),
         2, 13, "malformed frame: section chunk of 8 bytes at offset 4 runs past the section's 8 bytes"},
        {"ZeroFillFlag",
         Stream({hello, Patched(ZeroFill(kText, 16), offsetof(QvEngineSection, ZeroFill), 2)}), 2, 13,
         "malformed frame: section frame with a zero-fill flag of 2"},
        {"BeforeTheToken", Stream({ZeroFill(kText, 16), hello}), 0, 5, "section frame before the hello"},
        // Refused at its header: the mebibyte it announces is never waited for.
        {"HeaderBeforeTheToken", Raw(QV_ENGINE_SECTION, {}, QV_ENGINE_BODY_MAX), 0, 5,
         "section frame before the hello"},
        // The handshake: a proof by another token, one made for another connection's nonce (a
        // replay), the server's own proof sent back (a reflection), none at all.
        {"WrongToken", Stream({Hello(wrongToken), ZeroFill(kText, 16)}), 1, 5, "hello with a wrong token"},
        {"ProofOfAnotherConnection",
         Stream({challenge, ProvenHello(Proof(QV_ENGINE_ROLE_CLIENT, kToken, kOtherNonce))}), 1, 5,
         "hello with a wrong token"},
        {"ServerProofReflected", Stream({challenge, ProvenHello(Proof(QV_ENGINE_ROLE_SERVER))}), 1, 5,
         "hello with a wrong token"},
        {"HelloWithoutChallenge", Stream({alone, ZeroFill(kText, 16)}), 0, 5,
         "hello frame before the challenge"},
        {"SectionBeforeTheProof", Stream({challenge, ZeroFill(kText, 16)}), 1, 5,
         "section frame before the hello"},
        {"SecondChallenge", Stream({challenge, challenge}), 1, 5, "a second challenge"},
        {"ChallengeAfterTheHello", Stream({hello, challenge}), 2, 22, "a second challenge"},
        {"SecondHello", Stream({hello, alone}), 2, 22, "a second hello"},
        {"GuestTooLarge", Hello(kToken, 512), 1, 8,
         "hello for a guest of 512 MiB, more than the 256 MiB this server runs"},
        {"SecondStart", Stream({hello, start, start}), 3, 22, "a second start"},
        {"SectionAfterStart", Stream({hello, start, ZeroFill(kText, 16)}), 3, 22,
         "section frame after the start"},
        {"PowerBeforeStart", Stream({hello, Power()}), 2, 22, "power frame before the start"},
        {"AfterClose", Stream({hello, start, Close(), Power()}), 4, 22, "power frame after the close"},
        {"SectionsBeyondRam",
         Stream({Hello(kToken, 2), ZeroFill(kText, 0x100000u), ZeroFill(kText + 0x100000u, 0x100000u),
                 ZeroFill(kText + 0x200000u, 1)}),
         4, 8,
         "section at 0xc1200000 of 1 bytes takes the sections to 2097153 bytes, more than the guest's 2 MiB"},
        {"TooManySections", ManySections(65), 66, 1450,
         "section at 0xc1040000 beyond the 64 sections a VM holds"},
        {"InitrdBeyondItsCap", Stream({hello, Initrd(16u * 1024u * 1024u + 1u, 0, "x")}), 2, 223,
         "initrd of 16777217 bytes exceeds the 16777216 bytes of guest memory set aside for it"},
        {"SecondInitrd", Stream({hello, Initrd(2, 0, "ab"), Initrd(2, 0, "ab")}), 3, 22, "a second initrd"},
        {"ChunkOutOfOrder", Stream({hello, Section(kText, 8, 0, "abcd"), Section(kText, 8, 6, "ef")}), 3, 22,
         "section chunk at offset 6 while the section at 0xc1000000 has 4 of its 8 bytes"},
        {"ChunkWithoutItsStart", Stream({hello, Initrd(8, 4, "abcd")}), 2, 22,
         "initrd chunk at offset 4 with none begun"},
        {"StartInsideASection", Stream({hello, Section(kText, 8, 0, "abcd"), start}), 3, 22,
         "start frame while the section at 0xc1000000 has 4 of its 8 bytes"},
    };
}

class EngineRefusal : public ::testing::TestWithParam<RefusalCase>
{
};

// The stream's frames before the fault are taken; the fault gets its line and code; the session
// stays refused with that line whatever comes next.
TEST_P(EngineRefusal, RefusesWithItsLine)
{
    const RefusalCase &c = GetParam();
    QvEngineSession session;
    Init(&session);
    uint32_t at = 0, accepted = 0, result = QV_SESSION_FRAME;
    QvEngineFrame frame;
    while (at < c.stream.size())
    {
        result = EngineSessionFeed(&session, c.stream.data() + at,
                                   static_cast<uint32_t>(c.stream.size() - at), &frame);
        if (result != QV_SESSION_FRAME)
            break;
        at += frame.Size;
        accepted++;
    }
    ASSERT_EQ(result, QV_SESSION_REFUSED);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(session.Error, c.error);
    EXPECT_STREQ(session.Line, c.line);

    Bytes power = Power();
    EXPECT_EQ(EngineSessionFeed(&session, power.data(), static_cast<uint32_t>(power.size()), &frame),
              QV_SESSION_REFUSED);
    EXPECT_STREQ(session.Line, c.line);
    EXPECT_EQ(EngineSessionEnded(&session, 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Streams, EngineRefusal, ::testing::ValuesIn(RefusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// What the driver refuses of the server's frames: the reader's own checks of the server's types.
struct ServerFrameCase
{
    const char *name;
    Bytes frame;
    const char *why;
};

class EngineServerFrame : public ::testing::TestWithParam<ServerFrameCase>
{
};

TEST_P(EngineServerFrame, DriverRefuses)
{
    QvEngineFrame frame;
    char why[QV_ENGINE_WHY_SIZE];
    const Bytes &bytes = GetParam().frame;
    EXPECT_EQ(EngineDecodeFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), QV_ENGINE_FROM_SERVER_SIDE,
                                &frame, why, sizeof(why)),
              QV_ENGINE_DECODE_MALFORMED);
    EXPECT_STREQ(why, GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EngineServerFrame,
    ::testing::Values(ServerFrameCase{"LineEnd",
                                      Raw(QV_ENGINE_NOTE, {0, 0, 0, 0, 3, 0, 0, 0, 'o', 'k', '\n'}),
                                      "note frame's line holds byte 0xa at 2"},
                      ServerFrameCase{"LineLengthPastTheEnd",
                                      Raw(QV_ENGINE_GUEST_OFF, {31, 0, 0, 0, 9, 0, 0, 0, 'o', 'k'}),
                                      "guest off frame's line length says 9 bytes, 2 follow"},
                      ServerFrameCase{"MessageNotWhole", Raw(QV_ENGINE_GUEST_MESSAGE, LongerThanItsBytes()),
                                      "guest message frame of 27 bytes is not one whole message"},
                      ServerFrameCase{"ReadyFlag", Raw(QV_ENGINE_POWER_READY, {2, 0, 0, 0}),
                                      "power ready frame with a flag of 2"},
                      ServerFrameCase{"HelloFromServer", ProvenHello(Proof(QV_ENGINE_ROLE_CLIENT)),
                                      "hello frame from the server, which only the driver sends"}),
    [](const ::testing::TestParamInfo<ServerFrameCase> &info) { return info.param.name; });

// ---- A whole conversation ------------------------------------------------------------------------

// A VM's frames in the model's order, sections and the initrd in chunks, fed a few bytes at a
// time as a socket might deliver them: every frame is taken, the chunks rebuild the pieces, and
// the connection ends cleanly after the close.
TEST(EngineSession, TakesAWholeVm)
{
    Bytes stream = Stream({Hello(), Section(kText, 10, 0, "0123"), Section(kText, 10, 4, "456789"),
                           ZeroFill(kText + 0x1000u, 0x2000u), Section(kText + 0x3000u, 0, 0, ""),
                           Initrd(5, 0, "ab"), Initrd(5, 2, "cde"), Start(), Power(), Power(), Close()});
    QvEngineSession session;
    Init(&session);
    std::vector<uint32_t> types;
    std::string section, initrd;
    Bytes received;
    size_t sent = 0;
    while (sent < stream.size())
    {
        size_t step = std::min<size_t>(7, stream.size() - sent);
        received.insert(received.end(), stream.begin() + static_cast<long>(sent),
                        stream.begin() + static_cast<long>(sent + step));
        sent += step;
        QvEngineFrame frame;
        uint32_t result;
        while ((result = EngineSessionFeed(&session, received.data(), static_cast<uint32_t>(received.size()),
                                           &frame)) == QV_SESSION_FRAME)
        {
            types.push_back(frame.Type);
            std::string data(reinterpret_cast<const char *>(frame.Data), frame.DataSize);
            if (frame.Type == QV_ENGINE_SECTION && frame.Address == kText)
                section += data;
            if (frame.Type == QV_ENGINE_INITRD)
                initrd += data;
            received.erase(received.begin(), received.begin() + frame.Size);
        }
        ASSERT_EQ(result, QV_SESSION_NEED_MORE) << session.Line;
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{QV_ENGINE_CHALLENGE, QV_ENGINE_HELLO, QV_ENGINE_SECTION,
                                            QV_ENGINE_SECTION, QV_ENGINE_SECTION, QV_ENGINE_SECTION,
                                            QV_ENGINE_INITRD, QV_ENGINE_INITRD, QV_ENGINE_START,
                                            QV_ENGINE_POWER, QV_ENGINE_POWER, QV_ENGINE_CLOSE}));
    EXPECT_EQ(section, "0123456789");
    EXPECT_EQ(initrd, "abcde");
    EXPECT_EQ(session.SectionCount, 3u);
    EXPECT_EQ(session.SectionBytes, 10u + 0x2000u);
    EXPECT_EQ(EngineSessionEnded(&session, 0), nullptr);
}

// Feeds every whole frame of Bytes to the session: false at a refusal.
bool FeedAll(QvEngineSession *session, const Bytes &bytes)
{
    uint32_t at = 0;
    QvEngineFrame frame;
    while (at < bytes.size())
    {
        uint32_t result =
            EngineSessionFeed(session, bytes.data() + at, static_cast<uint32_t>(bytes.size() - at), &frame);
        if (result != QV_SESSION_FRAME)
            return result == QV_SESSION_NEED_MORE;
        at += frame.Size;
    }
    return true;
}

// A connection that ends inside a frame, inside its handshake, or without its close, gets a line.
TEST(EngineSession, EndWithoutCloseIsReported)
{
    QvEngineSession session;
    Init(&session);
    Bytes hello = Hello();
    QvEngineFrame frame;
    ASSERT_EQ(EngineSessionFeed(&session, hello.data(), 5, &frame), QV_SESSION_NEED_MORE);
    EXPECT_STREQ(EngineSessionEnded(&session, 5), "the connection ended inside a frame, 5 bytes into it");

    // A handshake that never completes: the challenge came and was answered, the hello never did.
    Init(&session);
    ASSERT_TRUE(FeedAll(&session, Challenge()));
    EXPECT_EQ(session.State, QV_SESSION_WAIT_HELLO);
    EXPECT_STREQ(EngineSessionEnded(&session, 0), "the connection ended before its handshake completed");

    Init(&session);
    ASSERT_TRUE(FeedAll(&session, hello));
    EXPECT_STREQ(EngineSessionEnded(&session, 0), "the connection ended without a close");
}

// ---- What the server makes of a start -----------------------------------------------------------

struct StartCase
{
    const char *name;
    uint8_t source;          // QV_ENGINE_COMMAND_LINE_*, or one the server does not know
    const char *commandLine; // the bytes that follow
    uint8_t profile;         // what the start asks for
    QvQemu::BootProfile server;
    uint32_t pageOffset; // what the start names
    uint32_t code;
    std::optional<std::string> kept; // the command line the engine keeps exactly
    QvQemu::BootProfile chosen;
    const char *why;
};

using QvQemu::BootProfile;
constexpr uint32_t kPage = 0xc0000000u;
constexpr uint8_t kEngine = QV_ENGINE_COMMAND_LINE_ENGINE;
constexpr uint8_t kDriver = QV_ENGINE_COMMAND_LINE_DRIVER;

// Each start through the writer and the reader, then the server's choice: the engine's own command
// line gets the profile asked for, or the server's own where the start asks for none; the driver's
// own is kept exactly, even where it is the guest defaults' text; a source, profile or page offset
// the server does not know is the start's refusal, with its line.
class EngineStartChoice : public ::testing::TestWithParam<StartCase>
{
};

TEST_P(EngineStartChoice, FollowsTheStartsWords)
{
    const StartCase &c = GetParam();
    const std::string text = c.commandLine;
    QvEngineFrame sent = StartFrame(&text, c.source, c.profile);
    sent.PageOffset = c.pageOffset;
    const Bytes bytes = Stream({Hello(), Encode(sent)});
    QvEngineSession session;
    Init(&session);
    QvEngineFrame frame;
    uint32_t at = 0;
    for (int i = 0; i < 3; i++)
    {
        ASSERT_EQ(
            EngineSessionFeed(&session, bytes.data() + at, static_cast<uint32_t>(bytes.size() - at), &frame),
            QV_SESSION_FRAME)
            << session.Line;
        at += frame.Size;
    }
    ASSERT_EQ(frame.Type, QV_ENGINE_START);
    const QvEngineServer::StartChoice choice = QvEngineServer::StartChoose(frame, c.server, kPage);
    EXPECT_EQ(choice.code, c.code);
    EXPECT_EQ(choice.why, c.why);
    if (c.code == 0)
    {
        EXPECT_EQ(choice.driverCommandLine ? std::optional<std::string>(choice.commandLine) : std::nullopt,
                  c.kept);
        EXPECT_EQ(choice.profile, c.chosen);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, EngineStartChoice,
    ::testing::Values(
        StartCase{"EngineLineServersEmulation", kEngine, "", QV_ENGINE_PROFILE_SERVER, BootProfile::Emulation,
                  kPage, 0, std::nullopt, BootProfile::Emulation, ""},
        StartCase{"EngineLineServersPlain", kEngine, "", QV_ENGINE_PROFILE_SERVER, BootProfile::Plain, kPage,
                  0, std::nullopt, BootProfile::Plain, ""},
        StartCase{"EngineLineAsksEmulation", kEngine, "", QV_ENGINE_PROFILE_EMULATION, BootProfile::Plain,
                  kPage, 0, std::nullopt, BootProfile::Emulation, ""},
        StartCase{"EngineLineAsksPlain", kEngine, "", QV_ENGINE_PROFILE_PLAIN, BootProfile::Emulation, kPage,
                  0, std::nullopt, BootProfile::Plain, ""},
        StartCase{"DriversLineServersChoice", kDriver, "console=ttyS0 panic=-1", QV_ENGINE_PROFILE_SERVER,
                  BootProfile::Emulation, kPage, 0, std::string("console=ttyS0 panic=-1"),
                  BootProfile::Emulation, ""},
        StartCase{"DriversLineAsksEmulation", kDriver, "console=ttyS0 panic=-1 quiet",
                  QV_ENGINE_PROFILE_EMULATION, BootProfile::Plain, kPage, 0,
                  std::string("console=ttyS0 panic=-1 quiet"), BootProfile::Emulation, ""},
        StartCase{"DriversLineAsksPlain", kDriver, "console=ttyS0 panic=-1", QV_ENGINE_PROFILE_PLAIN,
                  BootProfile::Emulation, kPage, 0, std::string("console=ttyS0 panic=-1"), BootProfile::Plain,
                  ""},
        StartCase{
            "UnknownProfile", kEngine, "", 3, BootProfile::Emulation, kPage, 13, std::nullopt,
            BootProfile::Emulation,
            "the start asks for boot profile 3; this server knows 0 (its own choice), 1 (emulation) and 2 "
            "(plain)"},
        StartCase{"UnknownSource", 2, "console=ttyS0", QV_ENGINE_PROFILE_SERVER, BootProfile::Emulation,
                  kPage, 13, std::nullopt, BootProfile::Emulation,
                  "the start names command line source 2; this server knows 0 (the engine's own) and 1 (the "
                  "driver's)"},
        StartCase{"OtherPageOffset", kEngine, "", QV_ENGINE_PROFILE_SERVER, BootProfile::Emulation,
                  0x80000000u, 13, std::nullopt, BootProfile::Emulation,
                  "the start names page offset 0x80000000; this server places sections by 0xc0000000"}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return info.param.name; });

// The server proves first: its answer to the challenge is the token's proof over the driver's
// nonce and its own, which the driver checks as its own keyed hash makes it; two connections'
// answers to the same challenge differ with their nonces.
TEST(EngineSession, ChallengeIsAnsweredWithTheServersProof)
{
    QvEngineSession session, other;
    Init(&session);
    Init(&other, kOtherNonce);
    ASSERT_TRUE(FeedAll(&session, Challenge()));
    ASSERT_TRUE(FeedAll(&other, Challenge()));
    EXPECT_EQ(std::memcmp(session.ServerNonce, kServerNonce, QV_ENGINE_NONCE_SIZE), 0);
    const std::vector<uint8_t> expected = Proof(QV_ENGINE_ROLE_SERVER);
    EXPECT_EQ(std::vector<uint8_t>(session.ServerProof, session.ServerProof + QV_ENGINE_PROOF_SIZE),
              expected);
    EXPECT_NE(std::memcmp(other.ServerProof, session.ServerProof, QV_ENGINE_PROOF_SIZE), 0);
    EXPECT_NE(expected, Proof(QV_ENGINE_ROLE_CLIENT));
}

// The server's keyed hash is HMAC-SHA-256: RFC 4231's test cases 1 to 4, 6 and 7 (5 truncates).
TEST(EngineCrypto, HmacSha256MatchesRfc4231)
{
    struct Vector
    {
        std::string key, data, mac;
    };
    auto hex = [](const std::string &text) {
        std::string out;
        for (size_t i = 0; i + 1 < text.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        return out;
    };
    const std::string aa131(131, '\xaa');
    const Vector vectors[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {aa131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {aa131,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
         "to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Vector &v : vectors)
    {
        uint8_t mac[QV_ENGINE_PROOF_SIZE];
        ASSERT_TRUE(QvEngineServer::CryptoHmacSha256(
            reinterpret_cast<const uint8_t *>(v.key.data()), static_cast<uint32_t>(v.key.size()),
            reinterpret_cast<const uint8_t *>(v.data.data()), static_cast<uint32_t>(v.data.size()), mac));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(mac), sizeof(mac)), hex(v.mac)) << v.data;
    }
}

// What a receiver must hold for the next frame: the hello's size, then any frame's.
TEST(EngineSession, RoomIsTheHellosUntilTheHello)
{
    QvEngineSession session;
    Init(&session);
    EXPECT_EQ(EngineSessionRoom(&session), sizeof(QvEngineHeader) + sizeof(QvEngineHello));
    ASSERT_TRUE(FeedAll(&session, Challenge()));
    EXPECT_EQ(EngineSessionRoom(&session), sizeof(QvEngineHeader) + sizeof(QvEngineHello));
    ASSERT_TRUE(FeedAll(&session, ProvenHello(Proof(QV_ENGINE_ROLE_CLIENT))));
    EXPECT_EQ(EngineSessionRoom(&session), QV_ENGINE_FRAME_MAX);
}

// ---- The server's lines --------------------------------------------------------------------------

// A few lines a second from one address, the rest counted in one line when its second is over;
// other addresses have their own allowance, and past the table's size share one.
TEST(EngineLines, AFewASecondThenTheirCount)
{
    QvEngineServer::LineLimiter lines(3, 2);
    std::string count;
    struct Step
    {
        const char *address;
        uint64_t ms;
        bool admitted;
        const char *count;
    } steps[] = {
        {"127.0.0.1", 0, true, ""},
        {"127.0.0.1", 10, true, ""},
        {"127.0.0.1", 20, true, ""},
        {"127.0.0.1", 30, false, ""},
        {"127.0.0.1", 999, false, ""},
        {"127.0.0.2", 999, true, ""},
        {"127.0.0.3", 999, true, ""}, // the table is full: the other addresses' allowance
        {"127.0.0.1", 1000, true, "2 more lines about connections from 127.0.0.1 left out"},
        {"127.0.0.1", 1001, true, ""},
    };
    for (const Step &step : steps)
    {
        SCOPED_TRACE(std::string(step.address) + " at " + std::to_string(step.ms));
        EXPECT_EQ(lines.Admit(step.address, step.ms, &count), step.admitted);
        EXPECT_EQ(count, step.count);
    }
    // The others' second began at 999 with 127.0.0.3's line: two more fit in it.
    EXPECT_TRUE(lines.Admit("127.0.0.4", 1500, &count));
    EXPECT_TRUE(lines.Admit("127.0.0.5", 1500, &count));
    EXPECT_FALSE(lines.Admit("127.0.0.4", 1500, &count));
    EXPECT_EQ(lines.Flush(1998), std::vector<std::string>{});
    EXPECT_EQ(lines.Flush(1999),
              std::vector<std::string>{"1 more line about connections from other addresses left out"});
    EXPECT_EQ(lines.Flush(3000), std::vector<std::string>{});
}

// ---- The token file ------------------------------------------------------------------------------

// The file's text, as the server writes it and the driver and the server read it: kToken's, and
// that text changed; only the text as written gives a token, and a refused one leaves the
// reader's token as it was.
TEST(EngineTokenText, ReadsBackOnlyAsWritten)
{
    char written[QV_ENGINE_TOKEN_FILE_SIZE];
    EngineTokenToFile(kToken, written);
    const std::string text(written, sizeof(written));
    EXPECT_EQ(text, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\n");
    struct Case
    {
        const char *name;
        std::string text;
        uint32_t found;
    } cases[] = {
        {"as written", text, QV_ENGINE_TOKEN_READ},
        {"without its line end", text.substr(0, 64), QV_ENGINE_TOKEN_NOT_ONE_LINE},
        {"a digit short", text.substr(1), QV_ENGINE_TOKEN_NOT_ONE_LINE},
        {"a second line", text + "0\n", QV_ENGINE_TOKEN_NOT_ONE_LINE},
        {"a space for its line end", text.substr(0, 64) + " ", QV_ENGINE_TOKEN_NOT_ONE_LINE},
        {"an uppercase digit", std::string(text).replace(19, 1, "A"), QV_ENGINE_TOKEN_NOT_HEX},
        {"a digit that is no hex digit", std::string(text).replace(0, 1, "g"), QV_ENGINE_TOKEN_NOT_HEX},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        uint8_t token[QV_ENGINE_TOKEN_SIZE];
        std::memset(token, 0xEE, sizeof(token));
        EXPECT_EQ(EngineTokenFromFile(c.text.data(), static_cast<uint32_t>(c.text.size()), token), c.found);
        if (c.found == QV_ENGINE_TOKEN_READ)
            EXPECT_EQ(std::memcmp(token, kToken, sizeof(token)), 0);
        else
            EXPECT_EQ(std::count(token, token + sizeof(token), 0xEE), static_cast<long>(sizeof(token)));
    }
}

class EngineTokenFile : public ::testing::Test
{
protected:
    std::string dir;

    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-token-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
    }
};

// The file is new, the user's alone (0600 even under a umask that would leave it unwritable),
// holds the token as one hex line, and reads back as the same bytes.
TEST_F(EngineTokenFile, CreatedForItsUserAlone)
{
    uint8_t token[QV_ENGINE_TOKEN_SIZE], again[QV_ENGINE_TOKEN_SIZE];
    std::string why;
    mode_t old = umask(0277);
    bool created = QvEngineServer::TokenCreate(dir, "token", token, &why);
    umask(old);
    ASSERT_TRUE(created) << why;
    struct stat st;
    ASSERT_EQ(stat((dir + "/token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 2 * QV_ENGINE_TOKEN_SIZE + 1);
    ASSERT_TRUE(QvEngineServer::TokenRead(dir, "token", again, &why)) << why;
    EXPECT_EQ(std::memcmp(token, again, sizeof(token)), 0);

    // Never over a file or a link that is there already.
    EXPECT_FALSE(QvEngineServer::TokenCreate(dir, "token", token, &why));
    EXPECT_EQ(why, "cannot create the token file " + dir + "/token: File exists");
    ASSERT_EQ(symlink((dir + "/token").c_str(), (dir + "/link").c_str()), 0);
    EXPECT_FALSE(QvEngineServer::TokenCreate(dir, "link", token, &why));
    EXPECT_FALSE(QvEngineServer::TokenRead(dir, "link", again, &why));
    EXPECT_EQ(why, "cannot open the token file " + dir + "/link: Too many levels of symbolic links");
}

// A token that others could have read is not taken back.
TEST_F(EngineTokenFile, ReadRefusesAFileOthersCanRead)
{
    uint8_t token[QV_ENGINE_TOKEN_SIZE];
    std::string why;
    ASSERT_TRUE(QvEngineServer::TokenCreate(dir, "token", token, &why)) << why;
    ASSERT_EQ(chmod((dir + "/token").c_str(), 0640), 0);
    EXPECT_FALSE(QvEngineServer::TokenRead(dir, "token", token, &why));
    EXPECT_EQ(why, "the token file " + dir + "/token may be read by others (mode 0640)");

    std::ofstream(dir + "/short") << "abcd\n";
    ASSERT_EQ(chmod((dir + "/short").c_str(), 0600), 0);
    EXPECT_FALSE(QvEngineServer::TokenRead(dir, "short", token, &why));
    EXPECT_EQ(why, "the token file " + dir + "/short does not hold one line of 64 hex digits");
}

// The folder of the server's files: its user's or root's, and writable by others only when sticky.
TEST_F(EngineTokenFile, FolderOthersMayChangeIsRefused)
{
    std::string why;
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_LT(QvEngineServer::FolderOpen(dir, &why), 0);
    EXPECT_EQ(why, "the folder " + dir + " may be changed by others (mode 0777)");
    uint8_t token[QV_ENGINE_TOKEN_SIZE];
    EXPECT_FALSE(QvEngineServer::TokenCreate(dir, "token", token, &why));
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    int fd = QvEngineServer::FolderOpen(dir, &why);
    EXPECT_GE(fd, 0) << why;
    close(fd);
}

// The port file comes whole by its rename, over an old one; never through what lies at its
// temporary name.
TEST_F(EngineTokenFile, PortFileReplacesTheOldNeverThroughALink)
{
    std::string why;
    std::ofstream(dir + "/port") << "1\n";
    ASSERT_TRUE(QvEngineServer::PortFileWrite(dir, "port", 40212, &why)) << why;
    std::ifstream port(dir + "/port");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(port), {}), "40212\n");
    std::ofstream(dir + "/victim") << "precious\n";
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/port.tmp").c_str()), 0);
    EXPECT_FALSE(QvEngineServer::PortFileWrite(dir, "port", 1, &why));
    EXPECT_EQ(why, "cannot create the port file's temporary " + dir + "/port.tmp: File exists");
    std::ifstream victim(dir + "/victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "precious\n");
    // Not a file of the server's own, so not one a server that is gone left.
    EXPECT_FALSE(QvEngineServer::FileRemoveLeft(dir, "port.tmp"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/port.tmp"));
}

// One server holds the lock; a second is told whose it is; the lock file of one that is gone
// names it to the next.
TEST_F(EngineTokenFile, LockHasOneOwner)
{
    std::string why;
    uint32_t left = 1;
    QvEngineServer::ServerLock first, second;
    ASSERT_EQ(QvEngineServer::LockTake(dir, "token", &first, &left, &why), QvEngineServer::LockTaken::Taken)
        << why;
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(QvEngineServer::LockTake(dir, "token", &second, &left, &why), QvEngineServer::LockTaken::Held);
    EXPECT_EQ(why, "another engine server (pid " + std::to_string(getpid()) + ") serves " + dir + "/token");
    QvEngineServer::LockRelease(&first);
    EXPECT_FALSE(std::filesystem::exists(dir + "/token.lock"));

    std::ofstream(dir + "/token.lock") << "4242\n";
    ASSERT_EQ(chmod((dir + "/token.lock").c_str(), 0600), 0);
    ASSERT_EQ(QvEngineServer::LockTake(dir, "token", &second, &left, &why), QvEngineServer::LockTaken::Taken)
        << why;
    EXPECT_EQ(left, 4242u);
    QvEngineServer::LockRelease(&second);
}

} // namespace
