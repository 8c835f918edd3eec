#include "FuzzTargets.h"

#include "QvHost.h"
#include "Win32Sim.h"

#include <EngineCrypto.h>
#include <EngineProtocol.h>
#include <EngineSession.h>
#include <EngineStart.h>
#include <GuestChannel.h>
#include <KernelImage.h>
#include <Log.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>
#include <Registry.h>
#include <VmControl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace QvFuzz
{

const char *const kTargetNames[5] = {"kernel_image", "guest_messages", "registry_record", "prepare_kernel",
                                     "engine_protocol"};

namespace
{

// A device that accepts every request, so that section loading runs to its end on any image.
class NullDevice : public Win32Sim::Device
{
public:
    uint32_t Open(void **file, uint32_t, uint32_t, uint32_t) override
    {
        *file = this;
        return 0;
    }
    uint32_t Control(void *, uint32_t, void *, uint32_t, void *, uint32_t, uint32_t *returned) override
    {
        *returned = 0;
        return 0;
    }
    uint32_t Write(void *, const void *, uint32_t size, uint32_t *written) override
    {
        *written = size;
        return 0;
    }
    uint32_t Read(void *, Win32Sim::ReadId, void *, uint32_t, uint32_t *) override
    {
        return ERROR_INVALID_FUNCTION;
    }
    void Close(void *) override {}
};

const char kNullDeviceName[] = "Qv-Fuzz-Null-Device";
const char kNullDevicePath[] = "\\\\.\\Qv-Fuzz-Null-Device";

NullDevice &TheNullDevice()
{
    static NullDevice *device = new NullDevice; // never destroyed: the layer may still hold it at exit
    return *device;
}

// The lines of the current run. The callback reads at most the sink's 160 bytes of each line.
std::vector<std::string> g_lines;
bool g_unterminatedLine = false;

void CheckLine(const char *line)
{
    if (std::memchr(line, 0, LOG_LINE_SIZE) == nullptr)
    {
        g_unterminatedLine = true;
        return;
    }
    g_lines.emplace_back(line);
}

void StartCapture()
{
    g_lines.clear();
    g_unterminatedLine = false;
    LogSetCallback(CheckLine);
}

// A heap block of exactly the input's length: a read one byte past it is an AddressSanitizer report.
struct ExactCopy
{
    ExactCopy(const uint8_t *data, size_t size)
        : bytes(static_cast<uint8_t *>(std::malloc(size == 0 ? 0 : size)))
    {
        if (size != 0)
            std::memcpy(bytes, data, size);
    }
    ~ExactCopy()
    {
        std::free(bytes);
    }
    ExactCopy(const ExactCopy &) = delete;
    ExactCopy &operator=(const ExactCopy &) = delete;
    uint8_t *bytes;
};

bool OneOf(uint32_t value, std::initializer_list<uint32_t> allowed)
{
    for (uint32_t a : allowed)
        if (value == a)
            return true;
    return false;
}

std::string Describe(const char *what, uint32_t value)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%s: %u (0x%08x)", what, value, value);
    return text;
}

uint32_t Le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string LeakCheck(const Win32Sim::Counts &before)
{
    Win32Sim::Counts after = Win32Sim::Live();
    if (after.Handles != before.Handles)
        return Describe("handles left live", static_cast<uint32_t>(after.Handles - before.Handles));
    if (after.Views != before.Views)
        return Describe("views left live", static_cast<uint32_t>(after.Views - before.Views));
    if (after.HeapBlocks != before.HeapBlocks)
        return Describe("heap blocks left live", static_cast<uint32_t>(after.HeapBlocks - before.HeapBlocks));
    return std::string();
}

// The line the sink makes of a text: its first 159 characters.
std::string SinkLine(const std::string &text)
{
    return text.substr(0, LOG_LINE_SIZE - 1);
}

std::string Formatted(const char *format, int a, int b = 0)
{
    char text[160];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

// The boot symbols two ways on copies of the parsed record: the library's one pass, and the ten
// lookups from the table's start that it stands for, in the order of the request's fields. Both
// must give the same code, write the same fields (over a fill that no value of a short image
// need be) with the same values, log the same line for the first missing name, and keep for the
// bootstrap bytes the record that the lookup finds.
std::string BootSymbolsAgainstLookups(const ElfImage &parsed)
{
    const char *const names[10] = {
        "_stext",    "_end",     "init_thread_union",       "qv_EntryPoint", "initial_page_table",
        "idt_table", "gdt_page", "qv_InitialHardwareState", "__init_begin",  "__init_end"};
    ElfImage pass = parsed;
    VmBootSymbols fast;
    std::memset(&fast, 0xEE, sizeof(fast));
    size_t linesBefore = g_lines.size();
    uint32_t fastCode = LookupRequiredSymbols(&pass, &fast);
    std::vector<std::string> fastLines(g_lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                       g_lines.end());

    VmBootSymbols simple;
    std::memset(&simple, 0xEE, sizeof(simple));
    uint32_t simpleCode = 0;
    std::vector<std::string> simpleLines;
    uint8_t *fields = reinterpret_cast<uint8_t *>(&simple);
    for (unsigned k = 0; k < 10 && simpleCode == 0; k++)
    {
        const uint8_t *symbol = ElfLookupSymbol(&parsed, names[k]);
        if (symbol == nullptr)
        {
            simpleCode = ERROR_NOT_FOUND;
            simpleLines.push_back(std::string("Cannot lookup symbol ") + names[k]);
        }
        else
        {
            std::memcpy(fields + 4 * k, symbol + ELF_ST_VALUE, 4);
        }
    }

    if (fastCode != simpleCode)
        return Describe("boot symbols result", fastCode) + ", ten lookups give " + std::to_string(simpleCode);
    for (unsigned k = 0; k < 10; k++)
    {
        uint32_t a, b;
        std::memcpy(&a, reinterpret_cast<const uint8_t *>(&fast) + 4 * k, 4);
        std::memcpy(&b, fields + 4 * k, 4);
        if (a != b)
            return Describe(names[k], a) + "; " + Describe("ten lookups give", b);
    }
    if (fastLines != simpleLines)
        return "boot symbols lines differ from those of ten lookups: " +
               (fastLines.empty() ? std::string("none") : fastLines[0]);
    const uint8_t *state = ElfLookupSymbol(&parsed, names[7]);
    if (pass.BootstrapSymbol != nullptr ? pass.BootstrapSymbol != state : fastCode == 0)
        return "the bootstrap symbol kept is not the one a lookup finds";
    return std::string();
}
} // namespace

// ---- Kernel image -----------------------------------------------------------------------------

KernelImageOutcome RunKernelImage(const uint8_t *data, size_t size)
{
    KernelImageOutcome out;
    if (size > MAXDWORD)
        return out; // the mapping reports 32-bit lengths; such a file never reaches the parser
    StartCapture();
    Win32Sim::Counts before = Win32Sim::Live();
    ExactCopy copy(data, size);
    const uint8_t *base = copy.bytes;
    const uint8_t *end = base + size;

    ElfImage image;
    std::memset(&image, 0, sizeof(image));
    uint32_t parse = ElfParseImage(&image, base, static_cast<DWORD>(size));
    if (!OneOf(parse, {0, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_DATA, ERROR_BAD_FORMAT}))
        out.Violation = Describe("parser result", parse);
    if (parse != 0)
    {
        out.Step = "parse";
        out.Code = parse;
    }
    else
    {
        // Every section's name, at the parser's stride and at the 40 bytes at which symbols and
        // section loading step through the table: inside the image and terminated there, or the
        // empty name. A name is terminated inside the image exactly when it starts at or before
        // the image's last NUL, found once: sections times image bytes would be too slow for the
        // images of many sections that name one long string.
        const uint8_t *lastNul = nullptr;
        for (const uint8_t *p = end; p != base && lastNul == nullptr;)
            if (*--p == 0)
                lastNul = p;
        for (uint32_t i = 0; i < image.SectionCount && out.Violation.empty(); i++)
        {
            for (uint32_t stride : {static_cast<uint32_t>(image.SectionEntrySize), ELF_SECTION_HEADER_SIZE})
            {
                const uint8_t *header = image.SectionTable + static_cast<size_t>(i) * stride;
                const char *name = ElfGetSectionName(&image, ElfSectionField(header, ELF_SH_NAME));
                const uint8_t *at = reinterpret_cast<const uint8_t *>(name);
                bool inside = at >= base && at < end && lastNul != nullptr && at <= lastNul;
                if (!inside && name[0] != 0)
                    out.Violation = Describe("section name outside the image, section", i);
            }
        }

        if (out.Violation.empty())
            out.Violation = BootSymbolsAgainstLookups(image);

        VmCreateRequest request;
        std::memset(&request, 0, sizeof(request));
        uint32_t symbols = LookupRequiredSymbols(&image, &request.Symbols);
        if (!OneOf(symbols, {0, ERROR_NOT_FOUND}))
            out.Violation = Describe("boot symbols result", symbols);
        // Run whether or not the boot symbols were all there: without them it looks the symbol up
        // itself, which VmCreate never has it do.
        uint32_t bootstrap = LoadBootstrapInfo(&image, &request.Bootstrap);
        if (!OneOf(bootstrap, {0, ERROR_NOT_FOUND, ERROR_INVALID_DATA}) ||
            (symbols == 0 && bootstrap == ERROR_NOT_FOUND))
            out.Violation = Describe("bootstrap info result", bootstrap);

        Win32Sim::RegisterDevice(kNullDeviceName, &TheNullDevice());
        HANDLE vm = CreateFileA(kNullDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        if (vm == INVALID_HANDLE_VALUE)
        {
            out.Violation = Describe("cannot open the null device", GetLastError());
            return out;
        }
        uint32_t sections = VmLoadSections(vm, &image);
        CloseHandle(vm);
        // The layer logs every call it counts; over millions of runs that log is the only thing
        // that would grow.
        Win32Sim::ClearCallLog();
        if (!OneOf(sections, {0, ERROR_NOT_FOUND, ERROR_NOT_ENOUGH_MEMORY}))
            out.Violation = Describe("section loading result", sections);

        if (symbols != 0)
        {
            out.Step = "symbols";
            out.Code = symbols;
        }
        else if (bootstrap != 0)
        {
            out.Step = "bootstrap";
            out.Code = bootstrap;
        }
        else if (sections != 0)
        {
            out.Step = "sections";
            out.Code = sections;
        }
    }
    if (g_unterminatedLine)
        out.Violation = "a line is not terminated within the sink's 160 bytes";
    if (out.Violation.empty())
        out.Violation = LeakCheck(before);
    return out;
}

std::string KernelImageEntry(const uint8_t *data, size_t size)
{
    return RunKernelImage(data, size).Violation;
}

// ---- Guest messages ---------------------------------------------------------------------------

std::string RunGuestMessages(const uint8_t *data, size_t size)
{
    if (size > GUEST_MESSAGE_READ_SIZE)
        size = GUEST_MESSAGE_READ_SIZE;

    // What the message format gives for these bytes, line by line.
    std::vector<std::string> expected;
    uint32_t expectedCode = 0;
    for (size_t at = 0, left = size; left != 0;)
    {
        const uint8_t *message = data + at;
        if (left < sizeof(GuestMessageHeader))
        {
            expected.push_back(Formatted("Incomplete message header, %d bytes", static_cast<int>(left)));
            expectedCode = ERROR_INSUFFICIENT_BUFFER;
            break;
        }
        uint32_t target = Le32(message + 8);
        uint32_t length = Le32(message + 16);
        if (sizeof(GuestMessageHeader) + static_cast<uint64_t>(length) > left)
        {
            expected.push_back(
                Formatted("Incomplete message, %d bytes, expecting %d", static_cast<int>(left),
                          static_cast<int>(static_cast<uint32_t>(sizeof(GuestMessageHeader) + length))));
            expectedCode = ERROR_INSUFFICIENT_BUFFER;
            break;
        }
        const uint8_t *payload = message + sizeof(GuestMessageHeader);
        if (target == TAG_LOGS)
        {
            if (std::memchr(payload, 0, length) == nullptr)
            {
                expected.push_back("PRINTK string not null termianted");
                expectedCode = ERROR_INVALID_DATA;
                break;
            }
            std::string text;
            for (uint32_t i = 0; payload[i] != 0 && payload[i] != '\r' && payload[i] != '\n'; i++)
                text.push_back(static_cast<char>(payload[i]));
            expected.push_back(SinkLine("Guest: " + text));
        }
        else
        {
            expected.push_back(Formatted("Message to unexpected target %d", static_cast<int>(target)));
        }
        at += sizeof(GuestMessageHeader) + length;
        left -= sizeof(GuestMessageHeader) + length;
    }

    StartCapture();
    ExactCopy copy(data, size);
    uint32_t code = IoDispatchMessages(copy.bytes, static_cast<DWORD>(size));
    if (g_unterminatedLine)
        return "a line is not terminated within the sink's 160 bytes";
    if (code != expectedCode)
        return Describe("dispatch result", code) + ", expected " + std::to_string(expectedCode);
    if (g_lines != expected)
    {
        std::string report = "lines differ: " + std::to_string(g_lines.size()) + " reported, " +
                             std::to_string(expected.size()) + " expected";
        for (size_t i = 0; i < g_lines.size() && i < expected.size(); i++)
            if (g_lines[i] != expected[i])
                return report + "; first difference at " + std::to_string(i) + ": \"" + g_lines[i] +
                       "\" vs \"" + expected[i] + "\"";
        return report;
    }
    return std::string();
}

// ---- Registry records -------------------------------------------------------------------------

std::string RunRegistryRecord(const uint8_t *data, size_t size)
{
    if (size == 0)
        return std::string();
    const DWORD bufferSize = 1 + data[0] % 128u;
    const uint8_t *record = data + 1;
    const ULONG recordSize = static_cast<ULONG>(size - 1);
    const size_t head = offsetof(KEY_VALUE_FULL_INFORMATION, Name);

    // What the record gives, by the rules of the readers: the record's fixed part must be there,
    // the type (and for the integer its length) must match, and the data must lie in the record.
    bool haveHead = recordSize >= head;
    uint32_t type = haveHead ? Le32(record + 4) : 0;
    uint32_t offset = haveHead ? Le32(record + 8) : 0;
    uint32_t length = haveHead ? Le32(record + 12) : 0;

    uint32_t expectedDword = STATUS_BUFFER_OVERFLOW;
    if (haveHead && (type != REG_DWORD || length != 4))
        expectedDword = static_cast<uint32_t>(STATUS_OBJECT_TYPE_MISMATCH);
    else if (haveHead && offset <= recordSize && recordSize - offset >= 4)
        expectedDword = 0;

    uint32_t expectedString = STATUS_BUFFER_OVERFLOW;
    std::string expectedText;
    if (haveHead && type != REG_SZ)
    {
        expectedString = static_cast<uint32_t>(STATUS_OBJECT_TYPE_MISMATCH);
    }
    else if (haveHead && offset <= recordSize && length <= recordSize - offset)
    {
        uint32_t bytes = length;
        bool fits = true;
        for (uint32_t u = 0; u < bytes / 2; u++)
        {
            const uint8_t *at = record + offset + 2 * u;
            uint32_t unit = at[0] | static_cast<uint32_t>(at[1]) << 8;
            if (unit == 0)
                break;
            if (unit > 0xFF)
                fits = false;
            expectedText.push_back(static_cast<char>(unit));
        }
        if (fits && expectedText.size() <= bufferSize - 1)
            expectedString = 0;
    }

    ExactCopy copy(record, recordSize);
    DWORD value = 0xDEADBEEF;
    uint32_t dword = static_cast<uint32_t>(RegistryParseDword(copy.bytes, recordSize, &value));
    if (dword != expectedDword)
        return Describe("integer reader result", dword) + ", expected " + Describe("", expectedDword);
    if (dword == 0 && value != Le32(record + offset))
        return Describe("integer reader value", value);
    if (dword != 0 && value != 0xDEADBEEF)
        return "the integer reader wrote its variable on failure";

    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char *>(std::malloc(bufferSize)),
                                                       &std::free);
    std::memset(buffer.get(), 'x', bufferSize);
    uint32_t string =
        static_cast<uint32_t>(RegistryParseString(copy.bytes, recordSize, buffer.get(), bufferSize));
    if (string != expectedString)
        return Describe("string reader result", string) + ", expected " + Describe("", expectedString);
    if (string == 0)
    {
        if (std::memchr(buffer.get(), 0, bufferSize) == nullptr)
            return "the string reader's text is not terminated inside the buffer";
        if (expectedText != buffer.get())
            return "the string reader's text differs: \"" + std::string(buffer.get()) + "\"";
    }
    return std::string();
}

// ---- prepare-kernel ---------------------------------------------------------------------------

std::string RunPrepareKernel(const uint8_t *data, size_t size)
{
    if (size > MAXDWORD)
        return std::string(); // no such file is read: the library maps less than 4 GiB
    Win32Sim::Counts before = Win32Sim::Live();
    ExactCopy copy(data, size);
    QvHost::PreparedKernel prepared;
    std::string why;
    if (!QvHost::PrepareKernelImage(copy.bytes, size, "input", &prepared, &why))
    {
        if (why.empty() || why.find('\n') != std::string::npos)
            return "a refusal is not one line: \"" + why + "\"";
        if (!prepared.bytes.empty())
            return "a refused image left a result";
        return LeakCheck(before);
    }

    // Every byte of the input stays, but the sh_offset and sh_size of at most two section headers.
    const std::vector<uint8_t> &out = prepared.bytes;
    if (out.size() < size)
        return Describe("the result is shorter than the input", static_cast<uint32_t>(out.size()));
    const uint32_t shoff = Le32(data + 32);
    std::vector<uint64_t> headers;
    for (size_t i = 0; i < size; i++)
    {
        if (out[i] == data[i])
            continue;
        const uint64_t within = i >= shoff ? (i - shoff) % ELF_SECTION_HEADER_SIZE : 0;
        if (i < shoff || within < ELF_SH_OFFSET || within >= ELF_SH_SIZE + 4)
            return Describe("a byte of the input changed at", static_cast<uint32_t>(i));
        const uint64_t header = (i - shoff) / ELF_SECTION_HEADER_SIZE;
        if (std::find(headers.begin(), headers.end(), header) == headers.end())
            headers.push_back(header);
    }
    if (headers.size() > 2)
        return Describe("section headers rewritten", static_cast<uint32_t>(headers.size()));

    // The library finds both symbols where prepare-kernel says it put them.
    ElfImage image;
    std::memset(&image, 0, sizeof(image));
    uint32_t parse = ElfParseImage(&image, out.data(), static_cast<DWORD>(out.size()));
    if (parse != 0)
        return Describe("the library cannot parse an accepted result", parse);
    const uint8_t *entry = ElfLookupSymbol(&image, "qv_EntryPoint");
    const uint8_t *state = ElfLookupSymbol(&image, "qv_InitialHardwareState");
    if (entry == nullptr || ElfSymbolField(entry, ELF_ST_VALUE) != prepared.entry)
        return Describe("qv_EntryPoint is not where prepare-kernel put it", prepared.entry);
    if (state == nullptr || ElfSymbolField(state, ELF_ST_VALUE) != prepared.state ||
        ElfSymbolField(state, ELF_ST_SIZE) != 8)
        return Describe("qv_InitialHardwareState is not where prepare-kernel put it", prepared.state);
    return LeakCheck(before);
}

// ---- The engine protocol ----

namespace
{

bool Visible(const char *text, size_t size)
{
    size_t length = strnlen(text, size);
    if (length == size || length == 0)
        return false;
    for (size_t i = 0; i < length; i++)
        if (text[i] < 0x20 || text[i] > 0x7E)
            return false;
    return true;
}

// The checks of one frame the reader took at `at` of `left` bytes: inside them, written back to
// exactly its bytes, and not taken from any shorter part of them.
std::string CheckFrame(const uint8_t *at, size_t left, uint32_t side, const QvEngineFrame &frame)
{
    if (frame.Size < sizeof(QvEngineHeader) || frame.Size > left || frame.Size > QV_ENGINE_FRAME_MAX)
        return Describe("a frame's size is outside the bytes", frame.Size);
    if (frame.DataSize != 0 && (frame.Data < at || frame.Data + frame.DataSize > at + frame.Size))
        return Describe("a frame's data lies outside the frame", frame.DataSize);
    std::vector<uint8_t> again(frame.Size);
    if (EngineEncodeFrame(&frame, again.data(), frame.Size) != frame.Size ||
        std::memcmp(again.data(), at, frame.Size) != 0)
        return Describe("a frame read does not write back to its bytes; its type", frame.Type);
    QvEngineFrame partial;
    char why[QV_ENGINE_WHY_SIZE];
    for (uint32_t cut : {0u, frame.Size / 2, frame.Size - 1})
        if (EngineDecodeFrame(at, cut, side, &partial, why, sizeof(why)) != QV_ENGINE_DECODE_NEED_MORE)
            return Describe("part of a whole frame was not 'need more'; its length", cut);
    return std::string();
}

// The server's reading of a start taken, against the protocol's own words: a source and profile it
// knows give the engine the driver's bytes exactly (or none, for the engine's own command line) and
// the profile asked for (the server's own, Plain here, where none is); any other is refused with 13
// and one visible line.
std::string CheckStart(const QvEngineFrame &f)
{
    const QvEngineServer::StartChoice choice =
        QvEngineServer::StartChoose(f, QvQemu::BootProfile::Plain, f.PageOffset);
    if (f.CommandLineSource > QV_ENGINE_COMMAND_LINE_DRIVER || f.BootProfile > QV_ENGINE_PROFILE_PLAIN)
        return choice.code == 13 && Visible(choice.why.c_str(), choice.why.size() + 1)
                   ? std::string()
                   : Describe("a start of a source or profile the server does not know was not refused; its "
                              "profile",
                              f.BootProfile);
    if (choice.code != 0)
        return Describe("a start of a known source and profile was refused; its profile", f.BootProfile);
    const std::string bytes(reinterpret_cast<const char *>(f.Data), f.DataSize);
    if (f.CommandLineSource == QV_ENGINE_COMMAND_LINE_DRIVER
            ? !choice.driverCommandLine || choice.commandLine != bytes
            : choice.driverCommandLine)
        return Describe("a start's command line did not reach the engine as its source says; its length",
                        f.DataSize);
    if (choice.profile != (f.BootProfile == QV_ENGINE_PROFILE_EMULATION ? QvQemu::BootProfile::Emulation
                                                                        : QvQemu::BootProfile::Plain))
        return Describe("a start's boot profile is not the one it asked for; its profile", f.BootProfile);
    return std::string();
}

// What one connection may take, kept apart from the session's own bookkeeping.
struct EngineOracle
{
    bool challenge = false, hello = false, started = false, closed = false;
    uint8_t clientNonce[QV_ENGINE_NONCE_SIZE] = {};
    uint32_t memoryMiB = 0, sections = 0, pieceType = 0, pieceSize = 0, pieceDone = 0;
    uint64_t sectionBytes = 0;
    bool initrd = false;

    std::string Take(const QvEngineFrame &f)
    {
        if (closed)
            return Describe("a frame was taken after the close; its type", f.Type);
        if (!challenge)
        {
            if (f.Type != QV_ENGINE_CHALLENGE)
                return Describe("the first frame taken is not a challenge; its type", f.Type);
            challenge = true;
            std::memcpy(clientNonce, f.Nonce, sizeof(clientNonce));
            return std::string();
        }
        if (!hello)
        {
            uint8_t proof[QV_ENGINE_PROOF_SIZE];
            if (f.Type == QV_ENGINE_HELLO)
                EngineClientProof(clientNonce, proof);
            if (f.Type != QV_ENGINE_HELLO || std::memcmp(f.Proof, proof, sizeof(proof)) != 0 ||
                f.MemoryMiB == 0 || f.MemoryMiB > kEngineMaxMemoryMiB)
                return Describe("the second frame taken is not a hello that proves the token; its type",
                                f.Type);
            hello = true;
            memoryMiB = f.MemoryMiB;
            return std::string();
        }
        switch (f.Type)
        {
        case QV_ENGINE_SECTION:
        case QV_ENGINE_INITRD:
            if (started)
                return Describe("a piece was taken after the start; its type", f.Type);
            if (pieceType == 0)
            {
                if (f.Offset != 0)
                    return Describe("a piece began at an offset", f.Offset);
                if (f.Type == QV_ENGINE_SECTION)
                {
                    sectionBytes += f.PieceSize;
                    if (++sections > 64 || sectionBytes > memoryMiB * uint64_t{1024 * 1024})
                        return Describe("sections beyond the guest's RAM or count were taken", sections);
                }
                else
                {
                    if (initrd || f.PieceSize > 16u * 1024u * 1024u)
                        return Describe("a second or oversized initrd was taken", f.PieceSize);
                    initrd = true;
                }
                pieceType = f.Type;
                pieceSize = f.PieceSize;
                pieceDone = 0;
            }
            else if (f.Type != pieceType || f.Offset != pieceDone || f.PieceSize != pieceSize)
                return Describe("a chunk out of order was taken at offset", f.Offset);
            pieceDone += f.DataSize;
            if (f.ZeroFill || pieceDone == pieceSize)
                pieceType = 0;
            return std::string();
        case QV_ENGINE_START:
        case QV_ENGINE_POWER:
            if (pieceType != 0 || started != (f.Type == QV_ENGINE_POWER))
                return Describe("a start or power frame was taken out of order; its type", f.Type);
            started = true;
            return f.Type == QV_ENGINE_START ? CheckStart(f) : std::string();
        case QV_ENGINE_CLOSE:
            closed = true;
            return std::string();
        default:
            return Describe("the session took a frame it never takes; its type", f.Type);
        }
    }
};

} // namespace

void EngineClientProof(const uint8_t *clientNonce, uint8_t *proof)
{
    uint8_t message[QV_ENGINE_PROOF_MESSAGE_SIZE];
    EngineProofMessage(QV_ENGINE_ROLE_CLIENT, clientNonce, kEngineServerNonce, message);
    QvEngineServer::CryptoHmacSha256(kEngineToken, sizeof(kEngineToken), message, sizeof(message), proof);
}

std::string RunEngineProtocol(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size); // exactly its length, for AddressSanitizer
    const uint32_t total = static_cast<uint32_t>(std::min<size_t>(size, QV_ENGINE_FRAME_MAX * 2u));

    // The driver's bytes, at the server.
    QvEngineSession session;
    EngineSessionInit(&session, kEngineToken, kEngineMaxMemoryMiB, kEngineServerNonce,
                      QvEngineServer::CryptoForSessions());
    EngineOracle oracle;
    uint32_t at = 0;
    for (;;)
    {
        QvEngineFrame frame;
        uint32_t result = EngineSessionFeed(&session, bytes.data() + at, total - at, &frame);
        if (result == QV_SESSION_NEED_MORE)
            break;
        if (result == QV_SESSION_REFUSED)
        {
            if (!Visible(session.Line, sizeof(session.Line)) || session.Error == 0)
                return "a refusal without a line of visible text or a code";
            std::string line = session.Line;
            if (EngineSessionFeed(&session, bytes.data(), total, &frame) != QV_SESSION_REFUSED ||
                line != session.Line)
                return "a refused session took more bytes or changed its line";
            break;
        }
        std::string violation = CheckFrame(bytes.data() + at, total - at, QV_ENGINE_FROM_DRIVER_SIDE, frame);
        if (violation.empty())
            violation = oracle.Take(frame);
        if (!violation.empty())
            return violation;
        at += frame.Size;
    }

    // The same bytes as the server's, at the driver.
    for (at = 0;;)
    {
        QvEngineFrame frame;
        char why[QV_ENGINE_WHY_SIZE];
        uint32_t result = EngineDecodeFrame(bytes.data() + at, total - at, QV_ENGINE_FROM_SERVER_SIDE, &frame,
                                            why, sizeof(why));
        if (result == QV_ENGINE_DECODE_NEED_MORE)
            break;
        if (result == QV_ENGINE_DECODE_MALFORMED)
            return Visible(why, sizeof(why)) ? std::string()
                                             : "a malformed frame without a line of visible text";
        std::string violation = CheckFrame(bytes.data() + at, total - at, QV_ENGINE_FROM_SERVER_SIDE, frame);
        if (!violation.empty())
            return violation;
        if ((frame.Type & QV_ENGINE_FROM_SERVER) == 0)
            return Describe("the driver's reader took a driver's frame; its type", frame.Type);
        at += frame.Size;
    }
    return std::string();
}

Entry FindTarget(const std::string &name)
{
    if (name == kTargetNames[0])
        return KernelImageEntry;
    if (name == kTargetNames[1])
        return RunGuestMessages;
    if (name == kTargetNames[2])
        return RunRegistryRecord;
    if (name == kTargetNames[3])
        return RunPrepareKernel;
    if (name == kTargetNames[4])
        return RunEngineProtocol;
    return nullptr;
}

} // namespace QvFuzz
