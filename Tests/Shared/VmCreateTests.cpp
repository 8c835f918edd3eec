// VmCreate: the create record built from a kernel image, the handle it opens, the section requests
// that follow, and every way the creation fails, each with its lines, its code and nothing left
// behind. Runs on both platforms (DeviceTest.h); what needs our Win32 layer is compiled for it only.
#include "CaseRows.h"
#include "DeviceTest.h"
#include "ElfBuilder.h"

#include <KernelImage.h>
#include <Log.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>
#include <VmControl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

using namespace QvTest;

namespace
{

using QvTest::operator<<; // the tables' rows print as their names

// Seeds the id that VmCreate is given a pointer to. The failure tests check that it comes back
// unchanged, which a seed of 0 could not tell apart from a call that had cleared it.
constexpr DWORD kUntouchedId = 0xA5A5A5A5u;

// The counter is shared by every stem and rises with each call, so two files written in one run
// never get the same name. The first call with "kernel" gives vmctl-create-kernel-1.elf, a next
// one with "open" gives vmctl-create-open-2.elf.
std::string TempName(const char *stem)
{
    static int counter = 0;
    return std::string("vmctl-create-") + stem + "-" + std::to_string(++counter) + ".elf";
}

// Returns the path to hand to VmCreate. The stem only helps to tell the files apart by eye, since
// the counter in TempName already makes the names unique.
std::string WriteKernel(const std::vector<uint8_t> &bytes, const char *stem = "kernel")
{
    return WriteTempFile(TempName(stem), bytes);
}

// A file that cannot be opened counts as 0 bytes, the same as an empty one, so the caller needs
// another way to tell the two apart.
size_t FileSize(const std::string &path)
{
    // Opening at the end (ios::ate) makes the first tellg the length, without a seek or a read.
    // Binary mode keeps the position a plain byte count on Windows.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return 0;
    return static_cast<size_t>(file.tellg());
}

// Builds the bytes by shifting, so the expected records do not depend on the byte order of the
// machine the tests run on. 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> Le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// A range that runs past the end gives an empty vector and not a shortened one. A device record
// that is too short therefore cannot equal the 48 bytes VmPrepareAgrees expects, and the
// comparison fails instead of reading out of bounds.
std::vector<uint8_t> Slice(const std::vector<uint8_t> &bytes, size_t offset, size_t count)
{
    if (offset + count > bytes.size())
        return {};
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + count);
}

// The line of the parser: the view's address as %p renders it, and the file's length.
void ExpectVerifyingLine(const std::string &line, size_t length)
{
    // The address differs from run to run, so only its form is fixed: 0x and exactly PointerDigits
    // upper-case hex digits. The length must match to the digit, and regex_match, unlike
    // regex_search, allows nothing before or after the pattern.
    std::regex pattern("Verifying ELF kernel image \\(buf: 0x[0-9A-F]{" + std::to_string(PointerDigits) +
                       "}, len: " + std::to_string(length) + "\\)");
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
}

// BootableKernel() with its sections and symbols edited before the image is built.
ElfBuilder EditedKernel(const std::function<void(std::vector<ElfSection> &, std::vector<ElfSymbol> &)> &edit)
{
    // The edit works on copies of the two lists, and the result is assembled in a new builder.
    // Only sections and symbols are carried over, so a case that changes another setting, such as
    // machine or withSymtab, sets it on a builder directly and does not go through here.
    ElfBuilder base = BootableKernel();
    std::vector<ElfSection> sections = base.Sections();
    std::vector<ElfSymbol> symbols = base.Symbols();
    // The edit may append sections at the end without harm, but symbols refer to their section by
    // index, so inserting one in front would shift what the existing symbols point to.
    edit(sections, symbols);
    ElfBuilder out;
    for (const ElfSection &s : sections)
        out.AddSection(s);
    for (const ElfSymbol &s : symbols)
        out.AddSymbol(s);
    return out;
}

// Gives a pointer into the caller's vector so that an edit can change the symbol in place. It
// holds only until the vector grows. The edits below use it without a null check, so the name they
// ask for must be one that BootableKernel() defines.
ElfSymbol *FindSymbol(std::vector<ElfSymbol> &symbols, const std::string &name)
{
    for (ElfSymbol &s : symbols)
        if (s.name == name)
            return &s;
    return nullptr;
}

// An explicit size wins over the data, even when it is 0 and sizeSet marks it as meant. ".late"
// with four data bytes and a size of 0x100000 yields 0x100000, while ".note.alloc" with 20 bytes
// and no size yields 20.
uint32_t SectionSize(const ElfSection &s)
{
    return (s.sizeSet || s.size != 0) ? s.size : static_cast<uint32_t>(s.data.size());
}

// The request a section must produce: the 12-byte head, and its file bytes unless it is NOBITS.
std::vector<uint8_t> ExpectedSectionRequest(const ElfSection &s)
{
    // The section type alone decides between the two forms of request. ".tdata", NOBITS with
    // 0x2000 bytes at 0xC1040000, becomes just 01 00 00 00, 00 00 04 C1, 00 20 00 00.
    // ".note.alloc" with its 20 bytes becomes a head that starts with 0 and a request of 32 bytes
    // in all.
    bool zeroFill = s.type == kShtNobits;
    std::vector<uint8_t> out = {static_cast<uint8_t>(zeroFill ? 1 : 0), 0, 0, 0};
    std::vector<uint8_t> addr = Le32(s.addr), size = Le32(SectionSize(s));
    out.insert(out.end(), addr.begin(), addr.end());
    out.insert(out.end(), size.begin(), size.end());
    if (!zeroFill)
        out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

// Adds the comparison itself, which counts as 1 when the kind matches and 0 when it does not.
size_t CountKind(const std::vector<DeviceEvent> &events, DeviceEvent::Kind kind)
{
    size_t n = 0;
    for (const DeviceEvent &e : events)
        n += e.kind == kind;
    return n;
}

// Gives the tests without parameters a suite name of their own. The device and log helpers they
// use come from DeviceTest.
class VmCreateTest : public DeviceTest
{
};

// ---- The create record ------------------------------------------------------------------------

struct NameCase
{
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique within the
    // table and made of letters and digits.
    const char *label;
    std::string name;
    std::string field; // the 32 bytes expected at offset 0
};

// Fills up with NUL bytes to the full 32, which std::string keeps and compares like any other
// character. The text must be at most 31 characters long here, because resize would cut a longer
// one without leaving a terminator.
std::string Padded(const std::string &text)
{
    std::string out = text;
    out.resize(32, '\0');
    return out;
}

// 62 characters with none repeated, so a name cut at the wrong place, or taken from the wrong
// offset, shows up in the comparison.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// DeviceTest already brings in testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would add a second Test base and make the fixture ambiguous. The other
// parameterised fixtures are built the same way.
class VmCreateRecord : public DeviceTest, public ::testing::WithParamInterface<NameCase>
{
};

// Compares the whole record byte for byte: 32 bytes of name, the boot values, 8 bytes of bootstrap
// and 4 of identifier. With 84 bytes in all, 40 are left for the boot values, which is ten of four
// bytes each.
TEST_P(VmCreateRecord, CarriesNameSymbolsBootstrapAndZeroId)
{
    const NameCase &c = GetParam();
    DeviceScript &device = *device_;
    // A value that can only come from the device's answer. The record goes out with 0 in that
    // place, so finding 0x12345678 in id proves that the reply was read back.
    device.SetVmId(0x12345678u);
    std::string path = WriteKernel(BootableKernel().Build(), "record");
    DWORD id = kUntouchedId;

    HANDLE vm = VmCreate(c.name.c_str(), path.c_str(), &id);
    ASSERT_NE(vm, nullptr) << GetLastError();
    EXPECT_EQ(id, 0x12345678u);

    std::vector<DeviceEvent> creates = device.Requests(IOCTL_VM_CREATE);
    ASSERT_EQ(creates.size(), 1u);
    const DeviceEvent &r = creates[0];
    EXPECT_EQ(r.inSize, 84u);
    EXPECT_EQ(r.outSize, 84u);
#ifdef QV_WIN32_LAYER
    EXPECT_TRUE(r.sameBuffer); // a driver gets one system buffer either way
#endif
    // An ASSERT, because comparing the contents says little once the length is wrong.
    ASSERT_EQ(r.bytes.size(), 84u);

    // The record is put together in wire order, with no use of the request struct, so a change of
    // the struct's layout is noticed here.
    std::vector<uint8_t> expected(c.field.begin(), c.field.end());
    for (uint32_t value : kBootValues)
    {
        std::vector<uint8_t> le = Le32(value);
        expected.insert(expected.end(), le.begin(), le.end());
    }
    expected.insert(expected.end(), kBootstrapBytes, kBootstrapBytes + 8);
    expected.insert(expected.end(), 4, 0); // the identifier goes out as 0
    EXPECT_EQ(r.bytes, expected);
}

// The cases sit around the limit of the 32-byte field, whose last byte stays NUL. 31 characters
// fit whole. With 32 the last one, 'F', is dropped, and the 62-character name ends at the same
// place. An empty name is accepted and sent as 32 zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Names, VmCreateRecord,
    ::testing::Values(NameCase{"Short", "QV", Padded("QV")},
                      NameCase{"ThirtyOneWhole", kAlphabet.substr(0, 31), Padded(kAlphabet.substr(0, 31))},
                      NameCase{"ThirtyTwoCut", kAlphabet.substr(0, 32), Padded(kAlphabet.substr(0, 31))},
                      NameCase{"SixtyTwoCut", kAlphabet, Padded(kAlphabet.substr(0, 31))},
                      NameCase{"Empty", "", std::string(32, '\0')}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

// Follows one successful creation from start to end: the result, the log, the events in their
// order, what stays open, and what is left after the caller closes the handle.
TEST_F(VmCreateTest, OpensOneSynchronousHandleAndLogsTwoLines)
{
    DeviceScript &device = *device_;
    device.SetVmId(9);
    std::vector<uint8_t> image = BootableKernel().Build();
    std::string path = WriteKernel(image, "open");
    DWORD id = kUntouchedId;
    // Leaves an old error behind on purpose. A successful VmCreate has to reset the last error to
    // 0, which would go unnoticed if it had been 0 before.
    SetLastError(ERROR_ACCESS_DENIED);

    HANDLE vm = VmCreate("vm", path.c_str(), &id);
    ASSERT_NE(vm, nullptr);
    // CreateFileA reports failure as INVALID_HANDLE_VALUE while VmCreate reports it as null, so a
    // success must be neither.
    EXPECT_NE(vm, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(id, 9u);

    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    ExpectVerifyingLine(lines[0], image.size());
    EXPECT_EQ(lines[1], "Creating VM monitor");

    std::vector<DeviceEvent> events = device.Events();
    ASSERT_FALSE(events.empty());
    // The open must be the first thing the device sees and the create request the second. The
    // section requests can only follow, since they are sent for a VM that exists.
    EXPECT_EQ(events[0].kind, DeviceEvent::Open);
    // Our layer hands the device every argument of the open; Wine 8 hands a driver neither the
    // access nor the attributes.
    if (events[0].accessSeen)
        EXPECT_EQ(events[0].access, static_cast<uint32_t>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(events[0].share, 0u);
    if (events[0].attributesSeen)
        EXPECT_EQ(events[0].flags, static_cast<uint32_t>(FILE_ATTRIBUTE_NORMAL));
#ifdef QV_WIN32_LAYER
    EXPECT_TRUE(events[0].attributesSeen && events[0].accessSeen);
#endif
    // Without the overlapped flag the handle is synchronous, so each DeviceIoControl returns only
    // when its request is complete.
    EXPECT_EQ(events[0].flags & FILE_FLAG_OVERLAPPED, 0u);
    EXPECT_EQ(CountKind(events, DeviceEvent::Open), 1u);
    EXPECT_EQ(CountKind(events, DeviceEvent::Close), 0u);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1].kind, DeviceEvent::Control);
    EXPECT_EQ(events[1].code, static_cast<uint32_t>(IOCTL_VM_CREATE));
    // BootableKernel has four sections, one of which is not allocatable and is not sent.
    EXPECT_EQ(device.Requests(IOCTL_VM_LOAD_SECTION).size(), 3u) << "the bootable kernel's three sections";
    for (const DeviceEvent &e : events)
        EXPECT_EQ(e.file, 1) << "every request goes to the VM handle";

    // The VM handle is the only thing the call leaves behind; the image is unmapped and every
    // request block freed.
    EXPECT_EQ(device.OpenFiles(), 1);
#ifdef QV_WIN32_LAYER
    // The single live handle is the one returned. The handles used to map the kernel file must be
    // closed by now, or the count would be higher.
    Win32Sim::Counts live = Live();
    EXPECT_EQ(live.Handles, 1u);
    EXPECT_EQ(live.Views, 0u);
    EXPECT_EQ(live.HeapBlocks, 0u);
#endif

    EXPECT_TRUE(CloseHandle(vm));
    // Waits for the count to reach 0 instead of reading it once, because the device may see the
    // close some time after CloseHandle has returned.
    EXPECT_TRUE(device.WaitOpenFiles(0)) << device.OpenFiles();
    ExpectNothingLive();
}

// Each call must open the device anew and deliver the identifier of its own request. The script's
// id is changed between the calls so that a value kept from the first would be seen in the second.
TEST_F(VmCreateTest, EachCallOpensANewHandle)
{
    DeviceScript &device = *device_;
    std::string path = WriteKernel(BootableKernel().Build(), "twice");
    DWORD first = 0, second = 0;
    device.SetVmId(1);
    HANDLE a = VmCreate("a", path.c_str(), &first);
    device.SetVmId(2);
    HANDLE b = VmCreate("b", path.c_str(), &second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both handles are still open when they are compared. Windows may give a closed handle's value
    // to the next one, so closing the first earlier would make this check unreliable.
    EXPECT_NE(a, b);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
#ifdef QV_WIN32_LAYER
    EXPECT_EQ(Live().Handles, 2u);
#endif
    EXPECT_EQ(device.OpenFiles(), 2);
}

// ---- Sections ---------------------------------------------------------------------------------

struct SectionCase
{
    const char *label;
    std::vector<ElfSection> extra;    // added behind BootableKernel's four
    // These are indexes into the ELF section table, where 0 is the null section, 1 to 4 are
    // BootableKernel's own, and the first extra section is 5.
    std::vector<uint16_t> sent;       // indexes of the sections expected, in request order
    bool allocateNullSection = false; // set SHF_ALLOC on section 0 in the built image
};

class VmCreateSections : public DeviceTest, public ::testing::WithParamInterface<SectionCase>
{
};

// Checks content, number and order of the section requests against the layout of each case. On the
// Win32 layer it also checks how the request blocks are allocated.
TEST_P(VmCreateSections, SendsEveryAllocatableSectionInTableOrder)
{
    const SectionCase &c = GetParam();
    ElfBuilder builder = EditedKernel([&](std::vector<ElfSection> &sections, std::vector<ElfSymbol> &) {
        sections.insert(sections.end(), c.extra.begin(), c.extra.end());
    });
    ElfLayout layout;
    std::vector<uint8_t> image = builder.Build(&layout);
    // Sets the flags word, at offset 8 of a section header, in the first entry of the table. It is
    // patched in the finished image because the builder's section list does not hold the null
    // section.
    if (c.allocateNullSection)
        Put32(image, layout.shoff + 8, kShfAlloc);
    DeviceScript &device = *device_;
    std::string path = WriteKernel(image, "sections");
    DWORD id = 0;

    HANDLE vm = VmCreate("sections", path.c_str(), &id);
    ASSERT_NE(vm, nullptr) << GetLastError();

    std::vector<DeviceEvent> requests = device.Requests(IOCTL_VM_LOAD_SECTION);
    // Stops here on a wrong count, as the loop below indexes requests by the expected list.
    ASSERT_EQ(requests.size(), c.sent.size());
    // Read only under QV_WIN32_LAYER, so other builds would warn about an unused variable without
    // the attribute.
    [[maybe_unused]] size_t largestBlock = 0;
    for (size_t i = 0; i < c.sent.size(); i++)
    {
        SCOPED_TRACE("request " + std::to_string(i));
        // Sections() starts with table index 1, hence the subtraction. The null section has no
        // entry there; with address and size 0 and a type other than NOBITS, its request is a head
        // of twelve zero bytes.
        std::vector<uint8_t> expected = c.sent[i] == 0
                                            ? std::vector<uint8_t>(12, 0)
                                            : ExpectedSectionRequest(builder.Sections()[c.sent[i] - 1]);
        EXPECT_EQ(requests[i].bytes, expected);
        EXPECT_EQ(requests[i].inSize, expected.size());
        EXPECT_EQ(requests[i].outSize, expected.size());
#ifdef QV_WIN32_LAYER
        EXPECT_TRUE(requests[i].sameBuffer);
#endif
        // A first byte of 0 marks a data request, and only those enter the maximum. The heap peak
        // must equal the largest single one: if a block of 32 bytes were still held while one of
        // 16 was taken, the two would count as 48.
        if (expected[0] == 0)
            largestBlock = std::max(largestBlock, expected.size());
    }
    // Every data request's block is freed before the next is taken, and none is left.
#ifdef QV_WIN32_LAYER
    EXPECT_EQ(Win32Sim::HeapPeak(), largestBlock);
    EXPECT_EQ(Live().HeapBlocks, 0u);
    EXPECT_EQ(Live().Views, 0u);
#endif
    // Sections that are skipped or sent add nothing to the log. It holds just the parser's line
    // and "Creating VM monitor", whatever the number of sections.
    EXPECT_EQ(LogLines().size(), 2u);
}

// Neighbouring bytes differ by 13 modulo 256, so Bytes(3, 5) is 5, 18, 31. As 13 is odd, a value
// comes back only after 256 bytes. Data shifted by a few bytes or taken from another section
// therefore does not match, and each section has its own seed.
std::vector<uint8_t> Bytes(size_t count, uint8_t seed)
{
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<uint8_t>(seed + 13 * i);
    return out;
}

// Being allocatable is what gets a section sent; its type only picks the form of the request. Size
// 0 is no reason to skip, and such a section goes out as the bare 12-byte head. In the interleaved
// case the extras have indexes 5 to 9, of which 5 and 8 are not allocatable, so 6, 7 and 9 follow
// the kernel's own. ".init" has the lowest address of these extras but stays second, since order
// comes from the table and not from addresses.
INSTANTIATE_TEST_SUITE_P(
    Layouts, VmCreateSections,
    ::testing::Values(
        SectionCase{"BootableKernel", {}, {kTextIndex, kDataIndex, kBssIndex}},
        SectionCase{"NotAllocatableOfAnyTypeSkipped",
                    {{".nobits.noalloc", kShtNobits, kShfWrite, 0xC1010000, {}, 0x100, true},
                     {".progbits.noalloc", kShtProgbits, kShfWrite | kShfExec, 0xC1011000, Bytes(16, 1)},
                     {".note.noalloc", kShtNote, 0, 0, Bytes(12, 2)},
                     {".symbols.noalloc", kShtSymtab, 0, 0, std::vector<uint8_t>(16, 0)}},
                    {kTextIndex, kDataIndex, kBssIndex}},
        SectionCase{"SizeZeroSectionsStillSent",
                    {{".bss.empty", kShtNobits, kShfAlloc | kShfWrite, 0xC1020000, {}, 0, true},
                     {".data.empty", kShtProgbits, kShfAlloc, 0xC1021000, {}}},
                    {kTextIndex, kDataIndex, kBssIndex, 5, 6}},
        SectionCase{"AnyOtherTypeSentAsData",
                    {{".note.alloc", kShtNote, kShfAlloc, 0xC1030000, Bytes(20, 3)},
                     {".strings.alloc", kShtStrtab, kShfAlloc, 0xC1031000, {'a', 0, 'b', 0}, 0, false, 1},
                     {".hash", 0x6FFFFFF6u, kShfAlloc, 0xC1032000, Bytes(8, 4)}},
                    {kTextIndex, kDataIndex, kBssIndex, 5, 6, 7}},
        SectionCase{"InterleavedKeepTableOrder",
                    {{".debug", kShtProgbits, 0, 0, Bytes(32, 5)},
                     {".tdata", kShtNobits, kShfAlloc, 0xC1040000, {}, 0x2000, true},
                     {".init", kShtProgbits, kShfAlloc | kShfExec, 0xC1000800, Bytes(0x300, 6)},
                     {".unused", kShtNobits, 0, 0xC1050000, {}, 0x10, true},
                     {".rodata", kShtProgbits, kShfAlloc, 0xC1042000, Bytes(7, 7), 0, false, 1}},
                    {kTextIndex, kDataIndex, kBssIndex, 6, 7, 9}},
        SectionCase{"NullSectionCountsWhenAllocatable", {}, {0, kTextIndex, kDataIndex, kBssIndex}, true}),
    [](const ::testing::TestParamInfo<SectionCase> &info) { return std::string(info.param.label); });

// ---- Failures of the section step -------------------------------------------------------------

struct SectionFailureCase
{
    const char *label;
    std::vector<ElfSection> extra;
    // Runs on the finished image for damage the builder cannot express, with the layout telling
    // where the headers lie.
    std::function<void(std::vector<uint8_t> &, const ElfLayout &)> patch; // may be empty
    std::function<void(DeviceScript &)> arm;                              // right before VmCreate
    // The section expected in the log line, which is the first one that fails.
    std::string section;
    DWORD code;
    // Counts requests that reached the device, the refused one included. A section refused before
    // its request is sent, for a bad range or lack of memory, does not count.
    size_t requestsSent;
    const char *notOnWine = nullptr; // why the case cannot run under Wine, or null
};

class VmCreateSectionFailure : public DeviceTest, public ::testing::WithParamInterface<SectionFailureCase>
{
};

// A section that fails after the VM was created must undo everything: no further section is sent,
// the handle is closed, the image unmapped, and the caller sees null, the code and an untouched
// id.
TEST_P(VmCreateSectionFailure, ClosesHandleAndReportsSection)
{
    const SectionFailureCase &c = GetParam();
    // Comes before any setup, so a case that cannot work under Wine leaves no armed fault behind.
    QV_SKIP_ON_WINE_IF(c.notOnWine);
    ElfBuilder builder = EditedKernel([&](std::vector<ElfSection> &sections, std::vector<ElfSymbol> &) {
        sections.insert(sections.end(), c.extra.begin(), c.extra.end());
    });
    ElfLayout layout;
    std::vector<uint8_t> image = builder.Build(&layout);
    if (c.patch)
        c.patch(image, layout);
    DeviceScript &device = *device_;
    std::string path = WriteKernel(image, "section-failure");
    DWORD id = kUntouchedId;
    // Armed after the image is built and written, so that a fault counted by calls, such as the
    // second HeapAlloc, falls on VmCreate's work and not on the preparation.
    c.arm(device);
#ifdef QV_WIN32_LAYER
    // Drops what the preparation may have logged, so the call tail checked below belongs to
    // VmCreate.
    Win32Sim::ClearCallLog();
#endif

    HANDLE vm = VmCreate("vm", path.c_str(), &id);
    EXPECT_EQ(vm, nullptr);
    // The code is that of the failed section, although CloseHandle and UnmapViewOfFile run after
    // it. The cleanup must not leave its own last error in its place.
    EXPECT_EQ(GetLastError(), c.code);
    // The device had already accepted the create request, so an identifier was available. It may
    // be stored for the caller only once all sections are loaded.
    EXPECT_EQ(id, kUntouchedId);

    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 4u);
    ExpectVerifyingLine(lines[0], image.size());
    EXPECT_EQ(lines[1], "Creating VM monitor");
    // The failure is logged twice, first with the section's name and then by the step as a whole,
    // both with the same code.
    EXPECT_EQ(lines[2], "Cannot load section " + c.section + ": " + std::to_string(c.code));
    EXPECT_EQ(lines[3], "Cannot load required sections: " + std::to_string(c.code));

    EXPECT_EQ(device.Requests(IOCTL_VM_CREATE).size(), 1u);
    EXPECT_EQ(device.Requests(IOCTL_VM_LOAD_SECTION).size(), c.requestsSent);
    // The close reaches a driver only after CloseHandle has returned (DeviceScript.h).
    EXPECT_TRUE(device.WaitOpenFiles(0)) << device.OpenFiles();
    // Read only after the wait above. Taken earlier, the list could still lack the close event
    // that the next checks look for.
    std::vector<DeviceEvent> events = device.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, DeviceEvent::Close);
    EXPECT_EQ(events.back().file, 1);
#ifdef QV_WIN32_LAYER
    // The handle is closed before the image is unmapped.
    EXPECT_EQ(CallTail(2), (std::vector<std::string>{"CloseHandle", "UnmapViewOfFile"}));
#endif
    ExpectNothingLive();
}

// The number given to FailControl or FailCall says which request or allocation fails, and
// requestsSent follows from it. The second request refused leaves 2 sent, while the second
// allocation refused leaves 1, since ".data" never gets a request. HeapAlloc sets no last error,
// so the loader has to supply ERROR_NOT_ENOUGH_MEMORY itself. ".late" comes behind the kernel's
// own sections, so all three of those are sent before it is refused.
INSTANTIATE_TEST_SUITE_P(
    Failures, VmCreateSectionFailure,
    ::testing::Values(
        SectionFailureCase{
            "FirstRequestRefused",
            {},
            nullptr,
            [](DeviceScript &d) { d.FailControl(IOCTL_VM_LOAD_SECTION, ERROR_GEN_FAILURE, 1); },
            ".text",
            ERROR_GEN_FAILURE,
            1},
        SectionFailureCase{
            "SecondOfThreeRefused",
            {},
            nullptr,
            [](DeviceScript &d) { d.FailControl(IOCTL_VM_LOAD_SECTION, ERROR_GEN_FAILURE, 2); },
            ".data",
            ERROR_GEN_FAILURE,
            2},
        SectionFailureCase{
            "ZeroFillRefused",
            {},
            nullptr,
            [](DeviceScript &d) { d.FailControl(IOCTL_VM_LOAD_SECTION, ERROR_DEVICE_NOT_CONNECTED, 3); },
            ".bss",
            ERROR_DEVICE_NOT_CONNECTED,
            3},
        SectionFailureCase{"FirstBlockNotAllocated",
                           {},
                           nullptr,
                           [](DeviceScript &) { QV_LAYER_FAULT(Win32Sim::FailCall("HeapAlloc", 0, 1)); },
                           ".text",
                           ERROR_NOT_ENOUGH_MEMORY,
                           0,
                           kNeedsLayerFaults},
        SectionFailureCase{"SecondBlockNotAllocated",
                           {},
                           nullptr,
                           [](DeviceScript &) { QV_LAYER_FAULT(Win32Sim::FailCall("HeapAlloc", 0, 2)); },
                           ".data",
                           ERROR_NOT_ENOUGH_MEMORY,
                           1,
                           kNeedsLayerFaults},
        SectionFailureCase{"DataSizePastEndOfFile",
                           {{".late", kShtProgbits, kShfAlloc, 0xC1060000, {1, 2, 3, 4}, 0x100000, true}},
                           nullptr,
                           [](DeviceScript &) {},
                           ".late",
                           ERROR_NOT_FOUND,
                           3},
        SectionFailureCase{"DataOffsetPastEndOfFile",
                           {},
                           [](std::vector<uint8_t> &image, const ElfLayout &layout) {
                               // Offset 16 in a 40-byte section header is the section's file
                               // offset. Set to the image's length, it points just behind the last
                               // byte, so none of the section's data lies in the file and nothing
                               // is sent for it.
                               Put32(image, layout.shoff + 40u * kTextIndex + 16u,
                                     static_cast<uint32_t>(image.size()));
                           },
                           [](DeviceScript &) {},
                           ".text",
                           ERROR_NOT_FOUND,
                           0}),
    [](const ::testing::TestParamInfo<SectionFailureCase> &info) { return std::string(info.param.label); });

// A request whose length does not fit in 32 bits is refused as unallocatable before anything is
// copied: the image claims 4 GiB but the loader must not read it.
TEST_F(VmCreateTest, DataRequestLongerThan32BitsIsNotAllocated)
{
    DeviceScript &device = *device_;
    std::string path = WriteKernel(BootableKernel().Build(), "huge");
    DWORD id = 0;
    // A real VM is created first so that VmLoadDataSection gets a handle on which a request would
    // be seen by the device.
    HANDLE vm = VmCreate("huge", path.c_str(), &id);
    ASSERT_NE(vm, nullptr);
    // Forgets the open and the requests of the creation. The list must still be empty after the
    // refused load.
    device.ClearEvents();

    uint8_t base[16] = {};
    ElfImage image;
    memset(&image, 0, sizeof(image));
    image.Base = base;
    // Only 16 bytes stand behind Base, and the claimed length is there to let the section pass the
    // range check. Offset 0 plus 0xFFFFFFF8 is not more than 0xFFFFFFFF, so the length of the
    // request is what must stop it.
    image.Length = 0xFFFFFFFFu;
    uint8_t header[40] = {};
    // With the 12-byte head the request would take 0x100000004 bytes. Cut to 32 bits that is 4, so
    // a sum made without care would allocate a tiny block and then copy almost 4 GiB into it.
    uint32_t type = 1, flags = SHF_ALLOC, addr = 0xC1000000u, offset = 0, size = 0xFFFFFFF8u;
    memcpy(header + ELF_SH_TYPE, &type, 4);
    memcpy(header + ELF_SH_FLAGS, &flags, 4);
    memcpy(header + ELF_SH_ADDR, &addr, 4);
    memcpy(header + ELF_SH_OFFSET, &offset, 4);
    memcpy(header + ELF_SH_SIZE, &size, 4);

    EXPECT_EQ(VmLoadDataSection(vm, &image, header), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(device.Events().empty());
    // The device-free check refuses it alike, and so does the walk that a tool runs.
    const uint8_t *data = nullptr;
    // The data pointer is set even though the section is refused: the range was accepted and
    // offset 0 gives Base itself. A caller must go by the returned code and not by the pointer.
    EXPECT_EQ(VmCheckDataSection(&image, header, &data), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(data, base);
    // Makes the single header a table of one entry, which is all the walk needs. With the rest of
    // the image zeroed there are no section names, so the logged line has nothing between
    // "section" and the colon.
    image.SectionTable = header;
    image.SectionCount = 1;
    // Removes the lines of the earlier calls, so that the comparison sees only what the walk
    // writes.
    ClearLog();
    ElfRefusal refusal;
    memset(&refusal, 0, sizeof(refusal));
    EXPECT_EQ(VmCheckSections(&image, &refusal), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Cannot load section : 8"});
    // The walk keeps why: section 0, too large for one request.
    EXPECT_EQ(refusal.Kind, ELF_REFUSED_SECTION_TOO_LARGE);
    EXPECT_EQ(refusal.Section, 0u);
    // The record keeps the size the section claims, not the length of the request with its head.
    EXPECT_EQ(refusal.Size, size);
#ifdef QV_WIN32_LAYER
    EXPECT_EQ(Live().HeapBlocks, 0u);
#endif
}

// ---- Failures of every other step -------------------------------------------------------------

struct CreateFailureCase
{
    const char *label;
    // A function and not a ready path, so the file is written when the case runs and not when the
    // table is built.
    std::function<std::string()> kernel;     // the path to pass
    bool withDevice;                         // false: the device is absent
    std::function<void(DeviceScript &)> arm; // right before VmCreate; may be empty
    bool verifies;                           // the parser's line comes first
    std::vector<std::string> lines;          // the lines after it
    DWORD code;
    size_t opens; // open attempts that reached the device
    bool opened;  // one of them succeeded: the handle must have been closed
    // The last Win32 calls of the failed creation, oldest first. They pin down which step failed
    // and in what order things were released, and are compared only where the Win32 layer keeps a
    // call log.
    std::vector<std::string> callTail;
    const char *notOnWine = nullptr; // why the case cannot run under Wine, or null
};

// Writes a file and deletes it again, so the directory exists and only the file is absent. That
// gives ERROR_FILE_NOT_FOUND and not an error about the path.
std::string MissingPath()
{
    std::string path = WriteKernel({0}, "missing");
    std::remove(path.c_str());
    return path;
}

std::string KernelFrom(ElfBuilder builder)
{
    return WriteKernel(builder.Build(), "failure");
}

class VmCreateFailure : public DeviceTest, public ::testing::WithParamInterface<CreateFailureCase>
{
};

// Runs a creation that fails at one step and checks that later steps did not start, that earlier
// ones were undone, and that the code survives the cleanup.
TEST_P(VmCreateFailure, ReturnsNullWithCodeAndLeavesNothing)
{
    const CreateFailureCase &c = GetParam();
    QV_SKIP_ON_WINE_IF(c.notOnWine);
    DeviceScript &device = *device_;
    // Takes the device away before the kernel is even mapped, yet VmCreate is expected to notice
    // only after it has parsed the image and read its symbols.
    if (!c.withDevice)
        device.SetPresent(false);
    std::string path = c.kernel();
    // Needed only where the parser's line is expected. For a missing file it is 0 and is not used.
    size_t length = FileSize(path);
    if (c.arm)
        c.arm(device);
    DWORD id = kUntouchedId;
#ifdef QV_WIN32_LAYER
    Win32Sim::ClearCallLog();
#endif

    HANDLE vm = VmCreate("vm", path.c_str(), &id);
    EXPECT_EQ(vm, nullptr);
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(id, kUntouchedId);

    std::vector<std::string> lines = LogLines();
    // The parser's line holds an address that changes, so it is matched by pattern and taken off.
    // What remains can then be compared exactly. Cases that fail while mapping the file never
    // reach the parser and have no such line.
    if (c.verifies)
    {
        ASSERT_EQ(lines.size(), c.lines.size() + 1);
        ExpectVerifyingLine(lines[0], length);
        lines.erase(lines.begin());
    }
    EXPECT_EQ(lines, c.lines);

    // An absent device sees nothing. The close reaches a driver only after CloseHandle has
    // returned (DeviceScript.h).
    EXPECT_TRUE(device.WaitOpenFiles(0)) << device.OpenFiles();
    std::vector<DeviceEvent> events = device.Events();
    EXPECT_EQ(CountKind(events, DeviceEvent::Open), c.opens);
    EXPECT_EQ(CountKind(events, DeviceEvent::Close), c.opened ? 1u : 0u);
    // Without an open handle there is nothing to send a request to, so one seen here would mean
    // that VmCreate went on after a failed step.
    if (!c.opened)
        EXPECT_EQ(CountKind(events, DeviceEvent::Control), 0u);
#ifdef QV_WIN32_LAYER
    EXPECT_EQ(CallTail(c.callTail.size()), c.callTail);
#endif
    ExpectNothingLive();
}

// Built from the constant and not written out like the other lines; it ends in the code 5.
const std::string kSizeQueryFailed = "Cannot map kernel file: " + std::to_string(ERROR_ACCESS_DENIED);

// The cases follow the order of VmCreate's steps: map the file, parse it, look up the symbols,
// read the bootstrap, open the device, create the VM, load the sections. Until the image is
// mapped, cleanup ends with closing the file; afterwards it ends with UnmapViewOfFile. An empty
// file fails in CreateFileMappingA, which cannot map zero bytes. Only the last two cases get a
// device handle, and both close it before unmapping.
INSTANTIATE_TEST_SUITE_P(
    Steps, VmCreateFailure,
    ::testing::Values(
        CreateFailureCase{"KernelFileMissing",
                          MissingPath,
                          true,
                          nullptr,
                          false,
                          {"Cannot map kernel file: 2"},
                          ERROR_FILE_NOT_FOUND,
                          0,
                          false,
                          {"CreateFileA"}},
        CreateFailureCase{"KernelFileEmpty",
                          [] { return WriteKernel({}, "empty"); },
                          true,
                          nullptr,
                          false,
                          {"Cannot map kernel file: 1006"},
                          ERROR_FILE_INVALID,
                          0,
                          false,
                          {"CreateFileMappingA", "CloseHandle"}},
        CreateFailureCase{
            "KernelSizeQueryFails",
            [] { return KernelFrom(BootableKernel()); },
            true,
            [](DeviceScript &) { QV_LAYER_FAULT(Win32Sim::FailCall("GetFileSizeEx", ERROR_ACCESS_DENIED)); },
            false,
            {kSizeQueryFailed},
            ERROR_ACCESS_DENIED,
            0,
            false,
            {"GetFileSizeEx", "CloseHandle"},
            kNeedsLayerFaults},
        CreateFailureCase{"ShorterThanHeader",
                          [] {
                              std::vector<uint8_t> image = BootableKernel().Build();
                              // An ELF32 header has 52 bytes, so this is the longest file that is
                              // still too short to hold one.
                              image.resize(51);
                              return WriteKernel(image, "short");
                          },
                          true,
                          nullptr,
                          true,
                          {"Cannot parse ELF image: 122"},
                          ERROR_INSUFFICIENT_BUFFER,
                          0,
                          false,
                          {"UnmapViewOfFile"}},
        CreateFailureCase{"NotElf",
                          [] {
                              std::vector<uint8_t> image = BootableKernel().Build();
                              // Changes the first byte of the ELF magic, 0x7F, by one and leaves
                              // the rest a valid kernel, so nothing but the magic can cause the
                              // refusal.
                              image[0] = 0x7E;
                              return WriteKernel(image, "notelf");
                          },
                          true,
                          nullptr,
                          true,
                          {"Cannot parse ELF image: 13"},
                          ERROR_INVALID_DATA,
                          0,
                          false,
                          {"UnmapViewOfFile"}},
        CreateFailureCase{"NotI386",
                          [] {
                              ElfBuilder b = BootableKernel();
                              // Only the machine differs, so magic and class still pass. The code
                              // is ERROR_BAD_FORMAT, which sets a valid ELF file of the wrong kind
                              // apart from damaged data.
                              b.machine = 62;
                              return KernelFrom(b);
                          },
                          true,
                          nullptr,
                          true,
                          {"Cannot parse ELF image: 11"},
                          ERROR_BAD_FORMAT,
                          0,
                          false,
                          {"UnmapViewOfFile"}},
        CreateFailureCase{"GdtPageMissing",
                          [] {
                              return KernelFrom(
                                  EditedKernel([](std::vector<ElfSection> &, std::vector<ElfSymbol> &y) {
                                      // The changed name still begins with the wanted one, so a
                                      // lookup that compared only a prefix would wrongly succeed.
                                      FindSymbol(y, "gdt_page")->name = "gdt_page_";
                                  }));
                          },
                          true,
                          nullptr,
                          true,
                          {"Cannot lookup symbol gdt_page", "Cannot lookup required symbols: 1168"},
                          ERROR_NOT_FOUND,
                          0,
                          false,
                          {"UnmapViewOfFile"}},
        CreateFailureCase{"NoSymbolTable",
                          [] {
                              ElfBuilder b = BootableKernel();
                              // With no table every lookup must fail, and the log names _stext
                              // because that is the first symbol asked for. The search stops there
                              // instead of reporting each missing one.
                              b.withSymtab = false;
                              return KernelFrom(b);
                          },
                          true,
                          nullptr,
                          true,
                          {"Cannot lookup symbol _stext", "Cannot lookup required symbols: 1168"},
                          ERROR_NOT_FOUND,
                          0,
                          false,
                          {"UnmapViewOfFile"}},
        CreateFailureCase{"BootstrapOfFourBytes",
                          [] {
                              return KernelFrom(
                                  EditedKernel([](std::vector<ElfSection> &, std::vector<ElfSymbol> &y) {
                                      // The symbol is found, but the record has room for exactly 8
                                      // bytes of bootstrap. Four would leave half of it unfilled,
                                      // so the size must match.
                                      FindSymbol(y, "qv_InitialHardwareState")->size = 4;
                                  }));
                          },
                          true,
                          nullptr,
                          true,
                          {"Cannot load bootstrap info: 13"},
                          ERROR_INVALID_DATA,
                          0,
                          false,
                          {"UnmapViewOfFile"}},
        CreateFailureCase{"BootstrapOutsideItsSection",
                          [] {
                              return KernelFrom(
                                  EditedKernel([](std::vector<ElfSection> &, std::vector<ElfSymbol> &y) {
                                      // Moves the symbol's address while its section index stays
                                      // the same. The offset worked out from the two then lies
                                      // beyond the section's end, and no bytes may be read from
                                      // there.
                                      FindSymbol(y, "qv_InitialHardwareState")->value = 0xC1002000u;
                                  }));
                          },
                          true,
                          nullptr,
                          true,
                          {"ElfGetSymbolData() section offset too large", "Cannot load bootstrap info: 13"},
                          ERROR_INVALID_DATA,
                          0,
                          false,
                          {"UnmapViewOfFile"}},
        CreateFailureCase{"NoDeviceRegistered",
                          [] { return KernelFrom(BootableKernel()); },
                          false,
                          nullptr,
                          true,
                          {"Cannot open hypervisor device: 2"},
                          ERROR_FILE_NOT_FOUND,
                          0,
                          false,
                          {"CreateFileA", "UnmapViewOfFile"}},
        CreateFailureCase{"DeviceRefusesOpen",
                          [] { return KernelFrom(BootableKernel()); },
                          true,
                          [](DeviceScript &d) { d.FailOpen(ERROR_ACCESS_DENIED); },
                          true,
                          {"Cannot open hypervisor device: 5"},
                          ERROR_ACCESS_DENIED,
                          1,
                          false,
                          {"CreateFileA", "UnmapViewOfFile"},
                          kWineIgnoresFailedCreate},
        CreateFailureCase{"CreateRequestRefused",
                          [] { return KernelFrom(BootableKernel()); },
                          true,
                          [](DeviceScript &d) { d.FailControl(IOCTL_VM_CREATE, ERROR_DEVICE_NOT_CONNECTED); },
                          true,
                          {"Creating VM monitor", "Cannot create VM monitor: 1167"},
                          ERROR_DEVICE_NOT_CONNECTED,
                          1,
                          true,
                          {"DeviceIoControl", "CloseHandle", "UnmapViewOfFile"}},
        CreateFailureCase{
            "SectionRefused",
            [] { return KernelFrom(BootableKernel()); },
            true,
            [](DeviceScript &d) { d.FailControl(IOCTL_VM_LOAD_SECTION, ERROR_GEN_FAILURE, 2); },
            true,
            {"Creating VM monitor", "Cannot load section .data: 31", "Cannot load required sections: 31"},
            ERROR_GEN_FAILURE,
            1,
            true,
            {"DeviceIoControl", "HeapFree", "CloseHandle", "UnmapViewOfFile"}}),
    [](const ::testing::TestParamInfo<CreateFailureCase> &info) { return std::string(info.param.label); });

// ---- Null arguments ---------------------------------------------------------------------------

struct NullCase
{
    const char *label;
    // Each flag replaces one argument with null; the others stay valid.
    bool nullName, nullPath, nullId;
};

class VmCreateNullArgument : public DeviceTest, public ::testing::WithParamInterface<NullCase>
{
};

// Null arguments are refused before any work: no line is logged, no Win32 call made and the device
// is not touched.
TEST_P(VmCreateNullArgument, IsRefusedWithInvalidParameter)
{
    const NullCase &c = GetParam();
    DeviceScript &device = *device_;
    std::string path = WriteKernel(BootableKernel().Build(), "null");
    DWORD id = kUntouchedId;
    // Clears the last error so that ERROR_INVALID_PARAMETER must come from the call itself.
    SetLastError(0);

    HANDLE vm =
        VmCreate(c.nullName ? nullptr : "vm", c.nullPath ? nullptr : path.c_str(), c.nullId ? nullptr : &id);
    EXPECT_EQ(vm, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(id, kUntouchedId);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_TRUE(device.Events().empty());
#ifdef QV_WIN32_LAYER
    EXPECT_TRUE(Win32Sim::CallLog().empty());
#endif
    ExpectNothingLive();
}

// One argument is null at a time, so a check that is missing for one of them cannot hide behind
// another.
INSTANTIATE_TEST_SUITE_P(Arguments, VmCreateNullArgument,
                         ::testing::Values(NullCase{"Name", true, false, false},
                                           NullCase{"Path", false, true, false},
                                           NullCase{"Identifier", false, false, true}),
                         [](const ::testing::TestParamInfo<NullCase> &info) {
                             return std::string(info.param.label);
                         });

// ---- The steps before the device, as a tool runs them ------------------------------------------

// One image through VmCreate against the device, and through the steps a tool takes to learn
// whether it would boot (VmExamineKernel): both must refuse it with the same lines and the same
// code, the tool's without the device's "Creating VM monitor"; the tool's record says why.
struct PrepareCase
{
    const char *label;
    std::function<std::string()> kernel;
    VmCreateStep step;               // where the tool's steps stop; VM_STEP_DEVICE: they pass
    DWORD code;                      // VmCreate's and the tool's
    std::function<ElfRefusal()> why; // the refusal and its subject that the tool's record keeps
};

// Builds the expected record. Everything not named is 0, and the test compares those fields too,
// so a refusal that fills in more than its case lists is noticed.
ElfRefusal Why(ElfRefusalKind kind, uint32_t section = 0, uint32_t symbol = 0, uint32_t offset = 0,
               uint64_t size = 0, uint32_t value = 0)
{
    ElfRefusal why;
    memset(&why, 0, sizeof(why));
    why.Kind = kind;
    why.Section = section;
    why.Symbol = symbol;
    why.Offset = offset;
    why.Size = size;
    why.Value = value;
    return why;
}

// The index of the bootable kernel's section that holds the symbol Name.
uint32_t SectionOfSymbol(const std::string &name)
{
    // Kept in a named variable so that it outlives the loop. A temporary used inside the range
    // expression could be destroyed before the first pass.
    const ElfBuilder kernel = BootableKernel();
    for (const ElfSymbol &s : kernel.Symbols())
        if (s.name == name)
            return s.shndx;
    return 0;
}

class VmPrepareAgrees : public DeviceTest, public ::testing::WithParamInterface<PrepareCase>
{
};

// The lines with the verifying line's address left out: each call maps the file anew.
std::vector<std::string> WithoutAddresses(std::vector<std::string> lines)
{
    // Works on the function's own copy and replaces the address alone. The length after it stays
    // and is still compared, and the anchored pattern leaves other lines as they are.
    for (std::string &line : lines)
        line = std::regex_replace(line, std::regex("^Verifying ELF kernel image \\(buf: 0x[0-9A-F]+,"),
                                  "Verifying ELF kernel image (buf: 0x?,");
    return lines;
}

// Runs VmCreate first and keeps its code, lines and requests, then clears the log and lets
// VmExamineKernel do the same image, and compares the two.
TEST_P(VmPrepareAgrees, WithVmCreateOnLinesAndCode)
{
    const PrepareCase &c = GetParam();
    std::string path = c.kernel();
    DWORD id = kUntouchedId;
    HANDLE vm = VmCreate("vm", path.c_str(), &id);
    // Read at once, before the log and device helpers can change the last error. A creation that
    // succeeds counts as code 0, which is what VmExamineKernel returns for a kernel that passes.
    DWORD created = vm == nullptr ? GetLastError() : 0;
    std::vector<std::string> createLines = WithoutAddresses(LogLines());
    std::vector<DeviceEvent> creates = device_->Requests(IOCTL_VM_CREATE);
    if (vm != nullptr)
        CloseHandle(vm);
    EXPECT_EQ(created, c.code);
    // Removes the one line that belongs to the device. Where the creation failed earlier the line
    // is absent and nothing is removed.
    createLines.erase(std::remove(createLines.begin(), createLines.end(), "Creating VM monitor"),
                      createLines.end());

    ClearLog();
    VmKernelImage kernel;
    VmCreateRequest request;
    // Zeroed by the caller, so that fields the steps do not fill have a known value.
    memset(&request, 0, sizeof(request));
    DWORD prepared = VmExamineKernel(&kernel, path.c_str(), &request);
    EXPECT_EQ(kernel.Step, c.step);
    const ElfRefusal why = c.why();
    EXPECT_EQ(kernel.Refusal.Kind, why.Kind);
    EXPECT_EQ(kernel.Refusal.Section, why.Section);
    EXPECT_EQ(kernel.Refusal.Symbol, why.Symbol);
    EXPECT_EQ(kernel.Refusal.Offset, why.Offset);
    EXPECT_EQ(kernel.Refusal.Size, why.Size);
    EXPECT_EQ(kernel.Refusal.Value, why.Value);
    // This step is also reached when a section is refused afterwards: ".late" ends here with
    // ERROR_NOT_FOUND. The step alone does not mean success, the code decides. In both cases
    // VmCreate has sent its create request, so there is one to compare.
    if (kernel.Step == VM_STEP_DEVICE)
    {
        // What the device received is what the steps filled.
        ASSERT_EQ(creates.size(), 1u);
        // Only the 40 bytes of symbols at offset 32 and the 8 bytes of bootstrap at offset 72 are
        // compared. The name in front and the identifier behind them are not part of what the
        // examination fills.
        std::vector<uint8_t> filled(84, 0);
        memcpy(filled.data() + 32, &request.Symbols, sizeof(request.Symbols));
        memcpy(filled.data() + 72, &request.Bootstrap, sizeof(request.Bootstrap));
        EXPECT_EQ(Slice(creates[0].bytes, 32, 48), Slice(filled, 32, 48));
    }
    // Called after a failure at any step as well as after success, and must leave View null each
    // time.
    VmReleaseKernel(&kernel);
    EXPECT_EQ(kernel.View, nullptr);
    EXPECT_EQ(prepared, c.code);
    EXPECT_EQ(WithoutAddresses(LogLines()), createLines);
    // Guards against two empty logs agreeing with each other.
    EXPECT_FALSE(createLines.empty());
#ifdef QV_WIN32_LAYER
    ExpectNothingLive();
#endif
}

// Used for both the kernel file and the expected refusal, so the two are always worked out from
// the same sections.
ElfBuilder KernelWithSectionPastEnd()
{
    return EditedKernel([](std::vector<ElfSection> &x, std::vector<ElfSymbol> &) {
        x.push_back({".late", kShtProgbits, kShfAlloc, 0xC1060000, {1, 2, 3, 4}, 0x100000, true});
    });
}

std::string WithSectionPastEnd()
{
    return KernelFrom(KernelWithSectionPastEnd());
}

// The walk stops at ".late", the last section added (index 0 is the null section), whose size
// claims a megabyte behind its four bytes.
ElfRefusal SectionPastEndRefusal()
{
    ElfBuilder builder = KernelWithSectionPastEnd();
    ElfLayout layout;
    builder.Build(&layout);
    // The builder's list leaves out the null section, so its length is the table index of its last
    // entry. BootableKernel's four and ".late" give 5.
    uint32_t index = static_cast<uint32_t>(builder.Sections().size());
    return Why(ELF_REFUSED_SECTION_OUTSIDE, index, 0, layout.sectionOffsets[index], 0x100000);
}

// The bootable kernel cut by one byte: its section table, at the stride of 40, runs past the end.
ElfRefusal SectionTableCutRefusal()
{
    ElfLayout layout;
    std::vector<uint8_t> image = BootableKernel().Build(&layout);
    uint16_t count;
    // Takes the number of entries from the built image and not from the builder's list, which does
    // not show the null section. memcpy avoids any demand on the alignment of the field.
    memcpy(&count, image.data() + ELF_E_SHNUM, sizeof(count));
    // The record holds the table's start and full size, not the part that is missing: a table of
    // ten entries would give 400.
    return Why(ELF_REFUSED_SECTION_TABLE_CUT, 0, 0, layout.shoff, 40ull * count);
}

// Each image stops the steps at a known place, and the last function of a row gives the subject to
// expect: a section, a symbol's position in the list of boot symbols, an offset, a size or the
// offending value.
INSTANTIATE_TEST_SUITE_P(
    Images, VmPrepareAgrees,
    ::testing::Values(
        PrepareCase{"Bootable", [] { return KernelFrom(BootableKernel()); }, VM_STEP_DEVICE, 0,
                    [] { return Why(ELF_REFUSED_NONE); }},
        PrepareCase{"Missing", MissingPath, VM_STEP_MAP, ERROR_FILE_NOT_FOUND,
                    [] { return Why(ELF_REFUSED_MAP); }},
        PrepareCase{"Empty", [] { return WriteKernel({}, "empty"); }, VM_STEP_MAP, ERROR_FILE_INVALID,
                    [] { return Why(ELF_REFUSED_MAP); }},
        PrepareCase{"ShorterThanHeader",
                    [] {
                        std::vector<uint8_t> image = BootableKernel().Build();
                        // The refusal keeps 51, the length of the file, as its offset.
                        image.resize(51);
                        return WriteKernel(image, "short");
                    },
                    VM_STEP_PARSE, ERROR_INSUFFICIENT_BUFFER,
                    [] { return Why(ELF_REFUSED_SHORT, 0, 0, 51); }},
        PrepareCase{"SectionTableCut",
                    [] {
                        std::vector<uint8_t> image = BootableKernel().Build();
                        image.resize(image.size() - 1);
                        return WriteKernel(image, "cut");
                    },
                    VM_STEP_PARSE, ERROR_INVALID_DATA, SectionTableCutRefusal},
        PrepareCase{"Elf64",
                    [] {
                        ElfBuilder b = BootableKernel();
                        // Only the class byte changes. It is refused with the same code as a wrong
                        // machine, and the record is what tells the two apart, by its kind and the
                        // value 2.
                        b.elfClass = 2;
                        return KernelFrom(b);
                    },
                    VM_STEP_PARSE, ERROR_BAD_FORMAT, [] { return Why(ELF_REFUSED_ELF64, 0, 0, 0, 0, 2); }},
        PrepareCase{"NotI386",
                    [] {
                        ElfBuilder b = BootableKernel();
                        b.machine = 62;
                        return KernelFrom(b);
                    },
                    VM_STEP_PARSE, ERROR_BAD_FORMAT, [] { return Why(ELF_REFUSED_MACHINE, 0, 0, 0, 0, 62); }},
        PrepareCase{"NoSymbolTable",
                    [] {
                        ElfBuilder b = BootableKernel();
                        b.withSymtab = false;
                        return KernelFrom(b);
                    },
                    VM_STEP_SYMBOLS, ERROR_NOT_FOUND, [] { return Why(ELF_REFUSED_SYMBOL_MISSING, 0, 0); }},
        PrepareCase{"LastBootSymbolMissing",
                    [] {
                        return KernelFrom(
                            EditedKernel([](std::vector<ElfSection> &, std::vector<ElfSymbol> &y) {
                                // The shortened name is a prefix of the wanted one, the reverse of
                                // "gdt_page_" above. This symbol is the last in the list, so all
                                // the others must have been found before the refusal names index
                                // BOOT_SYMBOL_COUNT - 1.
                                FindSymbol(y, "__init_end")->name = "__init_en";
                            }));
                    },
                    VM_STEP_SYMBOLS, ERROR_NOT_FOUND,
                    [] { return Why(ELF_REFUSED_SYMBOL_MISSING, 0, BOOT_SYMBOL_COUNT - 1); }},
        PrepareCase{"BootstrapOfSixteenBytes",
                    [] {
                        return KernelFrom(
                            EditedKernel([](std::vector<ElfSection> &, std::vector<ElfSymbol> &y) {
                                // Too large is refused as well as too small, and the record keeps
                                // the size that was found.
                                FindSymbol(y, "qv_InitialHardwareState")->size = 16;
                            }));
                    },
                    VM_STEP_BOOTSTRAP, ERROR_INVALID_DATA,
                    [] { return Why(ELF_REFUSED_BOOTSTRAP_SIZE, 0, BOOT_SYMBOL_HARDWARE_STATE, 0, 0, 16); }},
        PrepareCase{"BootstrapOutsideItsSection",
                    [] {
                        return KernelFrom(
                            EditedKernel([](std::vector<ElfSection> &, std::vector<ElfSymbol> &y) {
                                FindSymbol(y, "qv_InitialHardwareState")->value = 0xC1002000u;
                            }));
                    },
                    VM_STEP_BOOTSTRAP, ERROR_INVALID_DATA,
                    [] {
                        // The section is the one the symbol still names, although its address has
                        // been moved out of it.
                        return Why(ELF_REFUSED_BOOTSTRAP_OUTSIDE, SectionOfSymbol("qv_InitialHardwareState"),
                                   BOOT_SYMBOL_HARDWARE_STATE);
                    }},
        PrepareCase{"DataSectionPastEndOfFile", WithSectionPastEnd, VM_STEP_DEVICE, ERROR_NOT_FOUND,
                    SectionPastEndRefusal}),
    [](const ::testing::TestParamInfo<PrepareCase> &info) { return std::string(info.param.label); });

} // namespace
