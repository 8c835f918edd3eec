// Writes the seed corpora of the fuzz targets from the test image builder:
//   qv_fuzz_seeds OUTPUT_DIR
// makes OUTPUT_DIR/<target>/<seed> for every target. The committed seeds under Tests/Fuzz/corpus
// are this program's output, and kernel_image/realtool-kernel is a copy of the sample kernel that
// the real i386 toolchain built (Tests/Data/realtool/kernel.elf).
#include "ElfBuilder.h"
#include "FuzzTargets.h"
#include "SectionNamesImage.h"

#include <EngineProtocol.h>
#include <QvHypervisor.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

using namespace QvTest;

namespace
{

// Set once by main before the first generator runs; Write puts every seed under it.
std::string g_out;

// Makes the output folder and the target's folder on each call and ignores the results of mkdir,
// because from the second seed on both usually exist already. mkdir makes one level at a time, so
// the parent of the output folder has to be there beforehand. A seed of the same name is replaced,
// not appended to.
void Write(const char *target, const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::string dir = g_out + "/" + target;
    mkdir(g_out.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::ofstream file(dir + "/" + name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A folder that could not be made shows up here too, because the file inside it then fails to
    // open.
    if (!file)
    {
        std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
        std::exit(1);
    }
}

// ---- Kernel images ----

void KernelImages()
{
    const char *t = "kernel_image";
    Write(t, "bootable", BootableKernel().Build());

    // Each variant starts from a fresh bootable kernel and changes one property, so that an
    // outcome different from the bootable seed's comes from that property alone.
    ElfBuilder noSymtab = BootableKernel();
    noSymtab.withSymtab = false;
    Write(t, "no-symtab", noSymtab.Build());

    ElfBuilder noStrtab = BootableKernel();
    noStrtab.withStrtab = false;
    Write(t, "no-strtab", noStrtab.Build());

    ElfBuilder wide = BootableKernel();
    wide.shentsize = 48;
    Write(t, "shentsize-48", wide.Build());

    // The bootstrap information in a section without file bytes, and a note section.
    ElfBuilder bss;
    bss.AddSection({".text", kShtProgbits, kShfAlloc | kShfExec, 0xC1000000, std::vector<uint8_t>(64, 0x90),
                    0, false, 16});
    // The symbols below name their sections by index, 1 for .text and 2 for .bss, so the order of
    // these AddSection calls must not change.
    bss.AddSection({".bss", kShtNobits, kShfAlloc | kShfWrite, 0xC1002000, {}, 0x100, true, 16});
    bss.AddSection({".note", kShtNote, kShfAlloc, 0xC1003000, std::vector<uint8_t>(12, 1), 0, false, 4});
    // Symbol 7 is the bootstrap one: 8 bytes at 0xC1002010, which is 0x10 into the 0x100 bytes of
    // .bss, so its range is inside the section although the file holds no bytes for it. The other
    // nine are spaced 4 bytes apart in .text, for example symbol 3 at 0xC100000C.
    for (int i = 0; i < 10; i++)
        bss.AddSymbol({kBootSymbols[i], i == 7 ? 0xC1002010u : 0xC1000000u + 4u * i, i == 7 ? 8u : 0u,
                       static_cast<uint16_t>(i == 7 ? 2 : 1)});
    Write(t, "bootstrap-in-bss", bss.Build());

    // A bad index, a negative offset and an offset past the section for the bootstrap symbol.
    const uint32_t values[3] = {kBootValues[7], 0xC0000000u, 0xC1001000u + 0x1000u};
    // Read in step with values and names: entry v of the three arrays describes one seed. The
    // first keeps the right value and breaks only the index, the other two keep the index of .data
    // and break only the value.
    const uint16_t sections[3] = {40, kDataIndex, kDataIndex};
    const char *names[3] = {"bootstrap-bad-index", "bootstrap-negative", "bootstrap-too-large"};
    for (int v = 0; v < 3; v++)
    {
        // Built from an empty builder because the bootstrap symbol has to be replaced, not added a
        // second time. Copying the sections in their order keeps kDataIndex and kTextIndex valid.
        ElfBuilder b;
        const ElfBuilder kernel = BootableKernel();
        for (const ElfSection &s : kernel.Sections())
            b.AddSection(s);
        for (int i = 0; i < 10; i++)
            b.AddSymbol({kBootSymbols[i], i == 7 ? values[v] : kBootValues[i], i == 7 ? 8u : 0u,
                         i == 7 ? sections[v] : kTextIndex});
        Write(t, names[v], b.Build());
    }

    std::vector<uint8_t> header = BootableKernel().Build();
    // 52 bytes is the whole ELF32 header. The section table offset is then set to 52, exactly the
    // end of the file, with a count of 0, so the header describes an empty table and not one that
    // lies outside the image.
    header.resize(52);
    Put32(header, 32, 52); // e_shoff
    Put16(header, 48, 0);  // e_shnum
    Write(t, "header-only", header);

    // The shape of many sections all named at the start of one long string, small enough to
    // commit; the suite and the benchmarks generate its large forms.
    Write(t, "many-sections-one-name", QvFuzz::SectionNamesImage(256, 2048, QvFuzz::NamesShape::Hostile));
}

// ---- Stock kernels for prepare-kernel ----

void StockKernels()
{
    const char *t = "prepare_kernel";
    // BootableKernel without the two product symbols, its .data zero behind a sized gdt_page.
    const ElfBuilder kernel = BootableKernel();
    ElfBuilder stock;
    for (ElfSection s : kernel.Sections())
    {
        // The contents are cleared but the size stays, so the addresses of other symbols in .data
        // still fall inside it.
        if (s.name == ".data")
            s.data.assign(s.data.size(), 0);
        stock.AddSection(s);
    }
    for (const ElfSymbol &symbol : kernel.Symbols())
    {
        if (symbol.name == "qv_EntryPoint" || symbol.name == "qv_InitialHardwareState")
            continue;
        ElfSymbol copy = symbol;
        if (copy.name == "gdt_page")
            copy.size = 32;
        stock.AddSymbol(copy);
    }
    ElfLayout layout;
    // Build also fills in layout, which the header lambda below needs to find the section headers,
    // so the damaged variants can only be made after this call.
    const std::vector<uint8_t> image = stock.Build(&layout);
    Write(t, "stock", image);
    Write(t, "prepared-before", kernel.Build());

    // The tables prepare-kernel reads, typed NOBITS and placed past the end; without their NULs.
    auto header = [&](uint32_t index, uint32_t field) { return layout.shoff + 40 * index + field; };
    // One pass for the section name table and one for the symbol name table. Each variant patches
    // its own copy of the image, so the two kinds of damage never meet in one seed.
    for (uint32_t index : {layout.shstrtabIndex, layout.strtabIndex})
    {
        std::vector<uint8_t> far = image;
        // Fields 4, 16 and 20 of a 40-byte section header are sh_type, sh_offset and sh_size. For
        // section 3 the offset field is therefore at shoff + 136.
        Put32(far, header(index, 4), kShtNobits);
        Put32(far, header(index, 16), 0x40000000u);
        Write(t, index == layout.strtabIndex ? "strtab-nobits-far" : "shstrtab-nobits-far", far);
        std::vector<uint8_t> noNul = image;
        // Every byte of the table is overwritten, not just the last NUL, so no name that starts
        // inside it ends inside it.
        uint32_t offset = Get32(image, header(index, 16)), size = Get32(image, header(index, 20));
        for (uint32_t i = 0; i < size; i++)
            noNul[offset + i] = 'N';
        Write(t, index == layout.strtabIndex ? "strtab-without-nul" : "shstrtab-without-nul", noNul);
    }
    Write(t, "many-sections-one-name", QvFuzz::SectionNamesImage(256, 2048, QvFuzz::NamesShape::Hostile));
}

// ---- Guest messages ----

std::vector<uint8_t> Message(uint32_t target, const std::vector<uint8_t> &payload)
{
    // The header is 24 bytes: a tag at 0, the target at 8, the payload size at 16, and the rest
    // zero. Text("hi") is 3 bytes with its NUL, so its message is 27 bytes long with 3 in the size
    // field.
    std::vector<uint8_t> m(24, 0);
    Put32(m, 0, TAG_LOGS);
    Put32(m, 8, target);
    Put32(m, 16, static_cast<uint32_t>(payload.size()));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// The NUL is part of the returned bytes, so Message counts it in the payload size. Seeds that need
// a payload without one pass the bytes directly.
std::vector<uint8_t> Text(const std::string &text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// Puts the parts back to back with no padding, so a reader finds the next message or frame only
// through the sizes in the one before.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

void GuestMessages()
{
    const char *t = "guest_messages";
    Write(t, "one-line", Message(TAG_LOGS, Text("Linux version 6.1.0 (qv@build)")));
    // The newline after "def" comes as the first byte of the second message, so this line and its
    // end are split across two payloads.
    Write(t, "two-lines-crlf",
          Join({Message(TAG_LOGS, Text("abc\r\ndef")), Message(TAG_LOGS, Text("\nsecond"))}));
    // The log message comes last to show whether reading goes on after the two other targets, one
    // of which has an empty payload.
    Write(t, "unexpected-targets",
          Join({Message(TAG_POWR, {1, 0, 0, 0}), Message(TAG_HOST, {}), Message(TAG_LOGS, Text("after"))}));
    Write(t, "no-nul", Message(TAG_LOGS, {'a', 'b', 'c', '\n'}));
    Write(t, "empty-payload", Message(TAG_LOGS, {}));
    std::vector<uint8_t> trailing = Message(TAG_LOGS, Text("whole"));
    // Ten bytes are fewer than a 24-byte header, so they cannot form another message.
    trailing.insert(trailing.end(), 10, 0x55);
    Write(t, "trailing-bytes", trailing);
    std::vector<uint8_t> overrun = Message(TAG_LOGS, Text("short"));
    // The header now claims 256 payload bytes where 6 follow.
    Put32(overrun, 16, 0x100);
    Write(t, "length-past-end", overrun);
    // 200 characters do not fit in the log sink's 160 bytes.
    Write(t, "long-line", Message(TAG_LOGS, Text(std::string(200, 'x'))));
}

// ---- Registry records ----

// Byte 0 is the string reader's buffer size less one; then the record: TitleIndex, Type,
// DataOffset, DataLength, NameLength, the name in UTF-16, the data.
std::vector<uint8_t> Record(uint8_t bufferSize, uint32_t type, const std::u16string &name,
                            const std::vector<uint8_t> &data)
{
    // One byte for the buffer size, then the 20 fixed bytes of the record. Offsets inside the
    // record do not count that first byte, hence the "1 +" in each Put32. For the name "Path", 8
    // bytes in UTF-16, DataOffset is 28 and the data begins at byte 29 of the seed.
    std::vector<uint8_t> r(1 + 20, 0);
    // bufferSize must be at least 1, since 0 would wrap to 255.
    r[0] = static_cast<uint8_t>(bufferSize - 1);
    uint32_t dataOffset = 20 + static_cast<uint32_t>(name.size() * 2);
    Put32(r, 1 + 4, type);
    Put32(r, 1 + 8, dataOffset);
    Put32(r, 1 + 12, static_cast<uint32_t>(data.size()));
    Put32(r, 1 + 16, static_cast<uint32_t>(name.size() * 2));
    for (char16_t c : name)
    {
        // Low byte first, as Windows stores UTF-16, whatever the byte order of the machine that
        // runs the generator.
        r.push_back(static_cast<uint8_t>(c));
        r.push_back(static_cast<uint8_t>(c >> 8));
    }
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// Adds no terminator; a caller that wants one appends two zero bytes, as the abc value below does.
std::vector<uint8_t> Utf16(const std::u16string &text)
{
    std::vector<uint8_t> bytes;
    for (char16_t c : text)
    {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

void RegistryRecords()
{
    const char *t = "registry_record";
    const uint32_t regSz = 1, regDword = 4, regBinary = 3;
    Write(t, "dword", Record(16, regDword, u"Enabled", {0x78, 0x56, 0x34, 0x12}));
    Write(t, "dword-wrong-length", Record(16, regDword, u"Enabled", {1, 2, 3, 4, 5, 6, 7, 8}));
    Write(t, "binary", Record(16, regBinary, u"Blob", {1, 2, 3, 4}));
    std::vector<uint8_t> abc = Utf16(u"abc");
    abc.insert(abc.end(), {0, 0});
    // Three characters and the terminator need exactly 4 bytes of output; the next seed offers 3,
    // one too few.
    Write(t, "string-fits", Record(4, regSz, u"Path", abc));
    Write(t, "string-too-long", Record(3, regSz, u"Path", abc));
    Write(t, "string-unterminated", Record(8, regSz, u"Path", Utf16(u"abc")));
    // The first accented letter, 0xE9, still fits in one byte while 0x20AC does not, so the seed
    // has both kinds of unit beyond ASCII.
    Write(t, "string-wide-unit", Record(32, regSz, u"Path", Utf16(u"caf\u00e9 \u20ac")));
    std::vector<uint8_t> outside = Record(16, regDword, u"Enabled", {1, 2, 3, 4});
    // Adding the data length of 4 gives 0xFFFFFFF4, which does not wrap in 32 bits.
    Put32(outside, 1 + 8, 0xFFFFFFF0u); // DataOffset far past the record
    Write(t, "data-outside", outside);
}

} // namespace

// ---- Engine protocol streams ----

std::vector<uint8_t> Frame(QvEngineFrame frame, const std::string &data = std::string())
{
    // The frame only points into data, which lives until the encoder has written it out. The frame
    // is a copy, so a caller can change its own and encode it again, as the initrd pieces do.
    frame.Data = reinterpret_cast<const uint8_t *>(data.data());
    frame.DataSize = static_cast<uint32_t>(data.size());
    // Allows 128 bytes for the fields between header and data, then shrinks to the size the
    // encoder reports. A size of 0 means it wrote no frame, and the generator stops instead of
    // saving an empty seed.
    std::vector<uint8_t> out(sizeof(QvEngineHeader) + 128 + data.size());
    uint32_t size = EngineEncodeFrame(&frame, out.data(), static_cast<uint32_t>(out.size()));
    if (size == 0)
    {
        std::fprintf(stderr, "cannot write an engine frame of type %u\n", frame.Type);
        std::exit(1);
    }
    out.resize(size);
    return out;
}

// The challenge and the proof in the hello must use this same nonce, or the session refuses every
// seed meant to get past the handshake. The bytes after the text are zero.
const uint8_t kClientNonce[QV_ENGINE_NONCE_SIZE] = {'s', 'e', 'e', 'd', '-', 'c', 'l', 'i', 'e', 'n', 't'};

std::vector<uint8_t> EngineChallenge()
{
    QvEngineFrame f = {};
    f.Type = QV_ENGINE_CHALLENGE;
    f.Nonce = kClientNonce;
    return Frame(f);
}

// The hello with the proof of a driver with the fuzz target's token after EngineChallenge, or
// with Proof.
std::vector<uint8_t> EngineHello(const uint8_t *proof = nullptr)
{
    // Must outlive the call to Frame, because f.Proof points at it until the frame is encoded.
    uint8_t good[QV_ENGINE_PROOF_SIZE];
    QvFuzz::EngineClientProof(kClientNonce, good);
    QvEngineFrame f = {};
    f.Type = QV_ENGINE_HELLO;
    f.Proof = proof != nullptr ? proof : good;
    f.VmId = 1;
    f.MemoryMiB = QvFuzz::kEngineMaxMemoryMiB;
    return Frame(f);
}

// size is that of the whole section and offset the place of this chunk in it, so one section can
// be sent as several frames with the same address and size.
std::vector<uint8_t> EngineSection(uint32_t address, uint32_t size, uint32_t offset, const std::string &chunk,
                                   uint8_t zeroFill = 0)
{
    QvEngineFrame f = {};
    f.Type = QV_ENGINE_SECTION;
    f.Address = address;
    f.PieceSize = size;
    f.Offset = offset;
    f.ZeroFill = zeroFill;
    return Frame(f, chunk);
}

// Fills the fields of several frame types whatever the type, so that one helper serves start,
// power, close and the server's answers.
std::vector<uint8_t> EngineOfType(uint32_t type, uint32_t code = 0, const std::string &data = std::string(),
                                  uint8_t profile = QV_ENGINE_PROFILE_SERVER)
{
    static const char name[VM_NAME_SIZE] = "fuzz";
    QvEngineFrame f = {};
    f.Type = type;
    f.Code = code;
    f.Name = name;
    f.Symbols.Stext = 0xc1000000u;
    f.Symbols.End = 0xc1010000u;
    f.Symbols.EntryPoint = 0xc1000000u;
    f.PageOffset = 0xc0000000u;
    // A start's bytes are the driver's own command line; none, the engine's.
    f.CommandLineSource = data.empty() ? QV_ENGINE_COMMAND_LINE_ENGINE : QV_ENGINE_COMMAND_LINE_DRIVER;
    f.BootProfile = profile;
    f.Payload = POWER_MESSAGE_POWER_OFF;
    f.Ready = 1;
    return Frame(f, data);
}

void EngineStreams()
{
    const char *t = "engine_protocol";
    const std::vector<uint8_t> challenge = EngineChallenge();
    // Begins with the challenge, so a seed that starts with it has a complete handshake.
    const std::vector<uint8_t> hello = Join({challenge, EngineHello()});
    QvEngineFrame initrd = {};
    initrd.Type = QV_ENGINE_INITRD;
    initrd.PieceSize = 6;
    std::vector<uint8_t> initrdFirst = Frame(initrd, "abc");
    // Only the offset changes: both pieces state the total of 6 bytes, and "abc" at 0 and "def" at
    // 3 cover it exactly.
    initrd.Offset = 3;
    std::vector<uint8_t> initrdLast = Frame(initrd, "def");
    const std::vector<uint8_t> start = EngineOfType(QV_ENGINE_START, 0, "console=hvc0");
    // A whole session in the order the server takes it. The first section arrives as two chunks of
    // 4 at offsets 0 and 4; the second is 0x4000 bytes of zero fill and carries no data.
    Write(t, "whole-vm",
          Join({hello, EngineSection(0xc1000000u, 8, 0, "abcd"), EngineSection(0xc1000000u, 8, 4, "efgh"),
                EngineSection(0xc1001000u, 0x4000u, 0, "", 1), initrdFirst, initrdLast, start,
                EngineOfType(QV_ENGINE_POWER), EngineOfType(QV_ENGINE_CLOSE)}));
    uint8_t wrong[QV_ENGINE_PROOF_SIZE] = {};
    // The start after the refused hello checks that the session stays refused when more frames
    // come. The next two seeds do the same for frames out of order.
    Write(t, "wrong-token", Join({challenge, EngineHello(wrong), start}));
    Write(t, "before-hello", Join({start, hello}));
    // The proof is the right one for the nonce, so the missing challenge is the only thing wrong
    // with this hello.
    Write(t, "hello-before-challenge", Join({EngineHello(), start}));
    Write(t, "second-start", Join({hello, start, start}));
    // The engine's own command line with each profile, and one the server does not know.
    for (unsigned profile :
         {QV_ENGINE_PROFILE_SERVER, QV_ENGINE_PROFILE_EMULATION, QV_ENGINE_PROFILE_PLAIN, 7u})
        Write(t, "engine-command-line-profile-" + std::to_string(profile),
              Join({hello, EngineOfType(QV_ENGINE_START, 0, "", static_cast<uint8_t>(profile)),
                    EngineOfType(QV_ENGINE_CLOSE)}));
    std::vector<uint8_t> oversized = EngineSection(0xc1000000u, 4, 0, "abcd");
    // Patched after encoding, so that the encoder never sees the value and cannot refuse it.
    Put32(oversized, 8, 0x00200000u);
    Write(t, "oversized", Join({hello, oversized}));
    const std::vector<uint8_t> logs = Message(TAG_LOGS, Text("hi"));
    // Built from iterators because the message header contains zero bytes, at which a C string
    // would end.
    const std::string message(logs.begin(), logs.end());
    // These frames go from server to driver, so they are meant for the frame reader; the session
    // expects a challenge first.
    Write(t, "server-frames",
          Join({EngineOfType(QV_ENGINE_START_ANSWER, 0), EngineOfType(QV_ENGINE_NOTE, 0, "QEMU started"),
                EngineOfType(QV_ENGINE_GUEST_MESSAGE, 0, message), EngineOfType(QV_ENGINE_POWER_READY),
                EngineOfType(QV_ENGINE_GUEST_OFF, 31, "QEMU ended with status 1"),
                EngineOfType(QV_ENGINE_REFUSED, 5, "hello with a wrong token")}));
    QvEngineFrame proof = {};
    proof.Type = QV_ENGINE_SERVER_PROOF;
    proof.Nonce = QvFuzz::kEngineServerNonce;
    // The nonce's bytes fill the proof field, so the frame has a proof that was not computed from
    // any token.
    proof.Proof = kClientNonce;
    Write(t, "server-proof", Frame(proof));
}

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    // Must come before the generators, which write below this path. They share nothing else, so
    // their order does not matter.
    g_out = argv[1];
    KernelImages();
    StockKernels();
    GuestMessages();
    RegistryRecords();
    EngineStreams();
    return 0;
}
