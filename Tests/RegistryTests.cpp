// The registry value helpers over the layer's in-memory registry: the 128-unit bounds of paths and
// names, formatted key paths, the byte-for-unit widening of names, DWORD and string reads with
// their type checks, the one log line of a failed query, and the record parsers on hostile
// records held in heap blocks of their exact size.

#include "LogCapture.h"

#include <NativeInternal.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace QvTest;

namespace
{

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// 26 units long. With a trailing backslash it is 27, so the length tests below need 100 units of
// filler to make a path of 127.
const std::u16string SoftwarePath = u"\\Registry\\Machine\\Software";
const std::u16string VelvanePath = u"\\Registry\\Machine\\Software\\Velvane";

// The UTF-16LE bytes of a text, with a NUL unit behind it when `terminated`.
Bytes Utf16(const std::u16string &text, bool terminated = true)
{
    // Each unit is split low byte first by arithmetic, so the result does not depend on the host's
    // byte order: U+20AC gives AC 20, and then 00 00 when terminated.
    Bytes out;
    for (char16_t unit : text)
    {
        out.push_back(static_cast<uint8_t>(unit & 0xFF));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    if (terminated)
        out.insert(out.end(), {0, 0});
    return out;
}

Bytes Concat(const Bytes &first, const Bytes &second)
{
    Bytes out = first;
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// Copies the value in the host's own byte order; on a little-endian machine 7 becomes 07 00 00 00.
Bytes Dword(uint32_t value)
{
    Bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

std::u16string Units(char16_t unit, size_t count)
{
    return std::u16string(count, unit);
}

bool Called(const char *function)
{
    // Searches the calls logged since the last ClearCallLog, so a test clears the log first;
    // otherwise an earlier open would answer for the one under test.
    for (const std::string &call : Win32Sim::CallLog())
        if (call == function)
            return true;
    return false;
}

std::string QueryFailed(uint32_t status)
{
    // The line is 34 characters long for any status, because %08x pads a 32-bit value to exactly
    // eight digits, so 64 bytes hold it with its NUL.
    char line[64];
    std::snprintf(line, sizeof(line), "ZwQueryValueKey failed: 0x%08x", status);
    return line;
}

} // namespace

// Each test starts from a cleared registry with the Velvane key in it and clears the registry
// again afterwards, so values set by one test cannot decide the result of another.
class Registry : public LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        Win32Sim::RegistryClear();
        // The keys above it come into being with it: several tests open Software without having
        // created it.
        Win32Sim::RegistryCreateKey(VelvanePath);
    }
    void TearDown() override
    {
        Win32Sim::RegistryClear();
        LayerTest::TearDown();
    }
    // Opens the Velvane key, into which the tests put their values.
    HANDLE OpenVelvane()
    {
        HANDLE key = nullptr;
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so
        // cannot stand in a function that returns a handle.
        EXPECT_EQ(RegistryOpenKey(nullptr, &key, u"\\Registry\\Machine\\Software\\Velvane"), 0);
        EXPECT_NE(key, nullptr);
        // Drops the open just made, so that a test sees only its own calls:
        // ValueNameOf127BytesIsQueried expects a log of exactly one ZwQueryValueKey.
        Win32Sim::ClearCallLog();
        return key;
    }
    // Writes by path and not through a handle, so values can be put in place before the key is
    // opened and leave no handle to close.
    static void Set(const std::u16string &name, uint32_t type, const Bytes &data)
    {
        Win32Sim::RegistrySetValue(VelvanePath, name, type, data);
    }
};

// ---- RegistryOpenKey and RegistryCloseKey ----------------------------------------------------

TEST_F(Registry, OpensAndClosesAKeyByItsFullPath)
{
    HANDLE key = nullptr;
    // Three of the four components differ in case from VelvanePath, so the open succeeds only when
    // names are compared without regard to case.
    ASSERT_EQ(RegistryOpenKey(nullptr, &key, u"\\REGISTRY\\Machine\\SOFTWARE\\velvane"), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(Live().Handles, 1u);
    EXPECT_EQ(RegistryCloseKey(key), 0);
    EXPECT_EQ(Live().Handles, 0u);
    // The handle is gone: closing or reading through it again fails as on Windows.
    EXPECT_EQ(RegistryCloseKey(key), STATUS_INVALID_HANDLE);
    DWORD value = 0;
    EXPECT_EQ(RegistryReadDword(key, "Any", &value), STATUS_INVALID_HANDLE);
    // One line for two failed calls: the read logs its failed query, while the second close
    // reports the same status through its return value alone.
    EXPECT_EQ(LogLines(), Lines{"ZwQueryValueKey failed: 0xc0000008"});
}

TEST_F(Registry, CloseReturnsTheStatusOfZwClose)
{
    HANDLE key = OpenVelvane();
    Win32Sim::FailCall("ZwClose", 0xC0000235u); // STATUS_HANDLE_NOT_CLOSABLE
    EXPECT_EQ(RegistryCloseKey(key), static_cast<NTSTATUS>(0xC0000235u));
    // One call shows that a failed close is not tried again.
    EXPECT_EQ(Win32Sim::CallLog(), std::vector<std::string>{"ZwClose"});
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, OpenFailureReturnsTheStatusUnchangedAndLogsNothing)
{
    HANDLE key = nullptr;
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, u"\\Registry\\Machine\\Software\\Missing"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(Live().Handles, 0u);
}

TEST_F(Registry, OpenTurnsEveryNonNegativeStatusIntoZero)
{
    // The boundary is the sign bit. 0x7FFFFFFF is the largest status that becomes 0, while
    // 0x80000005 is negative as an NTSTATUS and comes back unchanged.
    struct Case
    {
        uint32_t status;
        NTSTATUS result;
    } cases[] = {
        {0x00000000u, 0},
        {0x00000103u, 0}, // STATUS_PENDING
        {0x40000000u, 0}, // STATUS_OBJECT_NAME_EXISTS, informational
        {0x7FFFFFFFu, 0},
        {0x80000005u, static_cast<NTSTATUS>(0x80000005u)}, // a warning is negative
        {0xC0000022u, static_cast<NTSTATUS>(0xC0000022u)}, // STATUS_ACCESS_DENIED
    };
    for (const Case &c : cases)
    {
        HANDLE key = nullptr;
        // The forced status may also be a successful one, so only the returned status is checked
        // here and the handle is left out of it.
        Win32Sim::FailCall("ZwOpenKey", c.status);
        EXPECT_EQ(RegistryOpenKey(nullptr, &key, u"\\Registry\\Machine\\Software\\Velvane"), c.result)
            << std::hex << c.status;
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, OpensRelativeToARootKey)
{
    Win32Sim::RegistryCreateKey(VelvanePath + u"\\Vm3\\Channel");
    HANDLE root = nullptr;
    ASSERT_EQ(RegistryOpenKey(nullptr, &root, u"\\Registry\\Machine\\Software"), 0);
    HANDLE key = nullptr;
    // Formats to Velvane\Vm3\Channel. It has no leading backslash because the name is resolved
    // beneath root and not from the top of the namespace.
    ASSERT_EQ(RegistryOpenKey(root, &key, u"Velvane\\Vm%u\\%hs", 3u, "Channel"), 0);
    EXPECT_NE(key, root);
    // A name relative to the root that does not exist under it is not found, even though it does
    // exist as a path of its own.
    HANDLE other = nullptr;
    Win32Sim::RegistryCreateKey(u"\\Registry\\Machine\\Elsewhere");
    EXPECT_EQ(RegistryOpenKey(root, &other, u"Elsewhere"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RegistryCloseKey(key), 0);
    EXPECT_EQ(RegistryCloseKey(root), 0);
    EXPECT_EQ(Live().Handles, 0u);
}

TEST_F(Registry, OpenAsksForReadAccessCaseInsensitivelyWithTheCountedName)
{
    // The layer finds keys whatever the access and the case, so only what ZwOpenKey was given
    // shows the read access, the case-insensitive name and both lengths without the NUL.
    const std::u16string prefix = SoftwarePath + u"\\";
    const std::u16string path127 = prefix + Units(u'k', 127 - prefix.size());
    Win32Sim::RegistryCreateKey(path127);
    HANDLE root = nullptr, relative = nullptr, longest = nullptr;
    Win32Sim::ClearCallLog();
    ASSERT_EQ(RegistryOpenKey(nullptr, &root, u"\\Registry\\Machine\\Software"), 0);
    ASSERT_EQ(RegistryOpenKey(root, &relative, u"Velv%hs", "ane"), 0);
    ASSERT_EQ(RegistryOpenKey(nullptr, &longest, path127.c_str()), 0);

    const std::vector<Win32Sim::KeyOpenCall> calls = Win32Sim::KeyOpenCalls();
    ASSERT_EQ(calls.size(), 3u);
    // Byte counts, two for each unit: the Software path has 26 units, Velvane 7 and the longest
    // path 127, which gives 52, 14 and 254.
    const uint16_t lengths[3] = {2 * 26, 2 * 7, 2 * 127};
    for (size_t i = 0; i < 3; i++)
    {
        EXPECT_EQ(calls[i].Access, 0x20019u) << i;  // KEY_READ
        EXPECT_EQ(calls[i].Attributes, 0x40u) << i; // OBJ_CASE_INSENSITIVE
        EXPECT_EQ(calls[i].NameLength, lengths[i]) << i;
        EXPECT_EQ(calls[i].NameMaximumLength, lengths[i]) << i;
        EXPECT_FALSE(calls[i].SecurityDescriptor) << i;
        EXPECT_FALSE(calls[i].SecurityQualityOfService) << i;
    }
    EXPECT_EQ(RegistryCloseKey(longest), 0);
    EXPECT_EQ(RegistryCloseKey(relative), 0);
    EXPECT_EQ(RegistryCloseKey(root), 0);
}

TEST_F(Registry, KeyPathOf127UnitsOpensAnd128DoesNotReachZwOpenKey)
{
    // The bound of 128 units includes the NUL. 27 units of prefix and 100 of filler make 127 and
    // fit; with one more unit there is no room left for the terminator.
    const std::u16string prefix = SoftwarePath + u"\\";
    std::u16string path127 = prefix + Units(u'k', 127 - prefix.size());
    std::u16string path128 = prefix + Units(u'k', 128 - prefix.size());
    ASSERT_EQ(path127.size(), 127u);
    Win32Sim::RegistryCreateKey(path127);
    Win32Sim::RegistryCreateKey(path128); // present, so that only the length can refuse it

    HANDLE key = nullptr;
    Win32Sim::ClearCallLog();
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, path127.c_str()), 0);
    EXPECT_EQ(Win32Sim::CallLog(), std::vector<std::string>{"ZwOpenKey"});
    EXPECT_EQ(Live().Handles, 1u);

    for (size_t length : {128u, 129u, 400u})
    {
        std::u16string path = prefix + Units(u'k', length - prefix.size());
        // A recognisable value that is not null: a refused open must leave the caller's handle
        // variable as it was, and not clear it.
        HANDLE untouched = reinterpret_cast<HANDLE>(0x5A5A);
        Win32Sim::ClearCallLog();
        EXPECT_EQ(RegistryOpenKey(nullptr, &untouched, path.c_str()), STATUS_BUFFER_OVERFLOW) << length;
        // The empty log shows that the length was refused by the helper itself. The status alone
        // would not tell whether ZwOpenKey had been asked.
        EXPECT_TRUE(Win32Sim::CallLog().empty()) << length;
        EXPECT_EQ(untouched, reinterpret_cast<HANDLE>(0x5A5A));
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, KeyPathIsFormattedFromItsArguments)
{
    // The last component is n-12: the doubled backslash is a separator followed by the letter n,
    // not a newline. The arguments below must produce this path exactly, with %s taking a wide
    // text, %hs a narrow one whose byte 0xE9 becomes the unit 0x00E9, and %x giving lower-case
    // digits.
    Win32Sim::RegistryCreateKey(VelvanePath + u"\\Vm4294967295\\Channel-beef\\caf\u00e9\\n-12");
    HANDLE key = nullptr;
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, u"\\Registry\\Machine\\%s\\%hs\\Vm%u\\Channel-%x\\%hs\\n%d",
                              u"Software", "Velvane", 0xFFFFFFFFu, 0xBEEFu, "caf\xE9", -12),
              0);
    EXPECT_EQ(Live().Handles, 1u);
    // The wide form of %s given explicitly reads the same.
    HANDLE same = nullptr;
    EXPECT_EQ(RegistryOpenKey(nullptr, &same, u"\\Registry\\Machine\\Software\\%ls", u"Velvane"), 0);
    EXPECT_EQ(Live().Handles, 2u);
}

TEST_F(Registry, BoundAppliesToTheFormattedPath)
{
    // A short format whose arguments make the path 127 units opens; one more digit refuses it.
    const std::u16string prefix = SoftwarePath + u"\\";
    // Leaves ten units for the digits of 4000000000: 27 of prefix, 90 of stem and 10 digits make
    // 127. The second key has an x in between and is 128 long; it exists, so a refusal can only
    // come from its length.
    std::u16string stem = Units(u's', 127 - prefix.size() - 10);
    Win32Sim::RegistryCreateKey(prefix + stem + u"4000000000");
    Win32Sim::RegistryCreateKey(prefix + stem + u"x4000000000");

    // The format is only 31 units long and the longer one 32, so a bound checked against the
    // format instead of its result would let both paths through.
    std::u16string format = prefix + u"%s%u";
    HANDLE key = nullptr;
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, format.c_str(), stem.c_str(), 4000000000u), 0);
    std::u16string longer = prefix + u"%sx%u";
    Win32Sim::ClearCallLog();
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, longer.c_str(), stem.c_str(), 4000000000u),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_FALSE(Called("ZwOpenKey"));
}

TEST_F(Registry, PathThatCannotBeFormattedIsRefused)
{
    HANDLE key = nullptr;
    Win32Sim::ClearCallLog();
    // %q is no conversion the formatter knows. The failure gets the same status as a path that is
    // too long, so a caller cannot tell the two apart.
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, u"\\Registry\\Machine\\Software\\%q"), STATUS_BUFFER_OVERFLOW);
    EXPECT_FALSE(Called("ZwOpenKey"));
    EXPECT_TRUE(LogLines().empty());
}

// ---- Value names -----------------------------------------------------------------------------

TEST_F(Registry, ValueNameOf127BytesIsQueried)
{
    // 20 fixed bytes, 254 of name, aligned to 276, and 4 of data: exactly the 280-byte record.
    Set(Units(u'n', 127), REG_DWORD, Dword(0x01020304u));
    HANDLE key = OpenVelvane();
    DWORD value = 0;
    EXPECT_EQ(RegistryReadDword(key, std::string(127, 'n').c_str(), &value), 0);
    EXPECT_EQ(value, 0x01020304u);
    // A single call: the helper does not ask for the record's size first, so a record that does
    // not fit fails at once and is not fetched again into a larger buffer.
    EXPECT_EQ(Win32Sim::CallLog(), std::vector<std::string>{"ZwQueryValueKey"});
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, ValueNameOf128BytesIsRefusedWithoutAQuery)
{
    // Present, so that for 128 bytes only the length of the name can be the reason for the
    // refusal. The two longer names have no value, but a query for them would end in not found and
    // not in an overflow.
    Set(Units(u'n', 128), REG_SZ, Utf16(u"v"));
    HANDLE key = OpenVelvane();
    for (size_t length : {128u, 129u, 1000u})
    {
        std::string name(length, 'n');
        DWORD value = 0xA5A5A5A5u;
        EXPECT_EQ(RegistryReadDword(key, name.c_str(), &value), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(value, 0xA5A5A5A5u);
        char buffer[8] = "unknown";
        EXPECT_EQ(RegistryReadString(key, name.c_str(), buffer, sizeof(buffer)), STATUS_BUFFER_OVERFLOW);
    }
    // Needed beside the status, because a query whose record is too large also returns
    // STATUS_BUFFER_OVERFLOW. Only the empty call log shows that the name was refused before any
    // query.
    EXPECT_TRUE(Win32Sim::CallLog().empty());
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, NameBytesWidenToUnitsOfTheSameValue)
{
    Set(u"Caf\u00e9", REG_DWORD, Dword(0xE9u));
    Set(u"\u00ff\u0001", REG_DWORD, Dword(0xFFu));
    HANDLE key = OpenVelvane();
    DWORD value = 0;
    EXPECT_EQ(RegistryReadDword(key, "Caf\xE9", &value), 0);
    EXPECT_EQ(value, 0xE9u);
    // Bytes above 0x7F must be widened as unsigned values. Where char is signed, a plain
    // conversion would turn 0xFF into the unit 0xFFFF and the name would not be found.
    EXPECT_EQ(RegistryReadDword(key, "\xFF\x01", &value), 0);
    EXPECT_EQ(value, 0xFFu);
    EXPECT_TRUE(LogLines().empty());
    // No code page: the UTF-8 spelling of the same letter is another name.
    EXPECT_EQ(RegistryReadDword(key, "Caf\xC3\xA9", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LogLines(), Lines{"ZwQueryValueKey failed: 0xc0000034"});
}

// ---- RegistryReadDword -----------------------------------------------------------------------

TEST_F(Registry, ReadsADword)
{
    Set(u"Interval", REG_DWORD, Dword(0xDEADBEEFu));
    HANDLE key = OpenVelvane();
    DWORD value = 0;
    // The name is given in another case than it was stored in.
    EXPECT_EQ(RegistryReadDword(key, "interval", &value), 0);
    EXPECT_EQ(value, 0xDEADBEEFu);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, DwordOfAnotherTypeOrLengthIsAMismatch)
{
    // Type and length are both checked. Binary, Qword and None carry four bytes, so only their
    // type can refuse them; Short, Long and Empty have the right type but 2, 8 and 0 bytes.
    struct Case
    {
        const char *name;
        uint32_t type;
        Bytes data;
    } cases[] = {
        {"Text", REG_SZ, Utf16(u"a")}, // four bytes, like a DWORD
        {"TextLong", REG_SZ, Utf16(u"12345")},
        {"Binary", REG_BINARY, Dword(7)},
        {"Qword", REG_QWORD, Dword(7)},
        {"None", REG_NONE, Dword(7)},
        {"Short", REG_DWORD, Bytes{1, 2}},
        {"Long", REG_DWORD, Bytes(8, 1)},
        {"Empty", REG_DWORD, {}},
    };
    for (const Case &c : cases)
        Set(std::u16string(c.name, c.name + std::strlen(c.name)), c.type, c.data);
    HANDLE key = OpenVelvane();
    for (const Case &c : cases)
    {
        // A pattern that no row's data contains, so that a value stored before the checks are
        // finished shows up in the comparison below.
        DWORD value = 0xA5A5A5A5u;
        EXPECT_EQ(RegistryReadDword(key, c.name, &value), STATUS_OBJECT_TYPE_MISMATCH) << c.name;
        EXPECT_EQ(value, 0xA5A5A5A5u) << c.name;
    }
    // The queries themselves succeeded, and a mismatch found afterwards is reported by the status
    // alone.
    EXPECT_TRUE(LogLines().empty());
}

// ---- RegistryReadString ----------------------------------------------------------------------

namespace
{
struct StringCase
{
    // Also becomes part of the test's name, so it must be unique among the rows and made of
    // characters GoogleTest accepts there, such as letters and digits.
    const char *name;
    Bytes data;
    // Counted in bytes with the NUL included: "abc" needs 4, and 3 is refused.
    DWORD size;
    NTSTATUS status;
    std::string buffer; // the whole buffer after a successful read; the caller filled it with 'x'
};

// The row's name, not its bytes, in the test's description.
void PrintTo(const StringCase &c, std::ostream *os)
{
    *os << c.name;
}
} // namespace

class RegistryString : public Registry, public ::testing::WithParamInterface<StringCase>
{
};

// The rows go through the whole path of a read: the value is stored, queried through an open key,
// and its record is parsed into the buffer.
TEST_P(RegistryString, ConvertsIntoTheCallersBuffer)
{
    const StringCase &c = GetParam();
    Set(u"Value", REG_SZ, c.data);
    HANDLE key = OpenVelvane();
    // A heap block of its own lets a memory checker notice a write even one byte past the end,
    // which a larger array would hide.
    std::unique_ptr<char[]> buffer(new char[c.size]); // exactly the size the helper is told
    std::memset(buffer.get(), 'x', c.size);
    EXPECT_EQ(RegistryReadString(key, "Value", buffer.get(), c.size), c.status);
    // Compared over the full size, NULs included, so that bytes changed behind the text count as
    // well. After a refusal the contents are not specified by these rows.
    if (c.status == 0)
        EXPECT_EQ(std::string(buffer.get(), c.size), c.buffer);
    // This holds for the refused rows too: their query succeeded, and the overflow comes from the
    // conversion.
    EXPECT_TRUE(LogLines().empty());
}

// A successful read writes the text, a NUL behind it and another NUL in the buffer's last byte,
// leaving what lies between untouched: "abc" into ten bytes gives abc, NUL, five x, NUL. Text ends
// at the first NUL or with the data, and an odd last byte is dropped as no whole unit. A unit
// above 0xFF before that end refuses the read however large the buffer is. Expected buffers are
// built with an explicit length, since a plain literal would stop at its first NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryString,
    ::testing::Values(
        StringCase{"Fits", Utf16(u"abc"), 4, 0, std::string("abc\0", 4)},
        StringCase{"OneShort", Utf16(u"abc"), 3, STATUS_BUFFER_OVERFLOW, ""},
        StringCase{"TerminatedBehindTheText", Utf16(u"abc"), 10, 0, std::string("abc\0xxxxx\0", 10)},
        StringCase{"EmptyIntoOneByte", Utf16(u""), 1, 0, std::string("\0", 1)},
        StringCase{"NoData", {}, 4, 0, std::string("\0xx\0", 4)},
        StringCase{"TextEndsWithTheData", Utf16(u"abc", false), 4, 0, std::string("abc\0", 4)},
        StringCase{"OddDataLength", Concat(Utf16(u"abc", false), Bytes{'d'}), 4, 0, std::string("abc\0", 4)},
        StringCase{"TextEndsAtFirstNul", Utf16(std::u16string(u"ab\0cd", 5)), 8, 0,
                   std::string("ab\0xxxx\0", 8)},
        StringCase{"LatinOneUnitsBecomeBytes", Utf16(u"\u00e9\u00ff\u0001"), 4, 0,
                   std::string("\xE9\xFF\x01\0", 4)},
        StringCase{"UnitAbove0xFF", Utf16(u"a\u0100"), 100, STATUS_BUFFER_OVERFLOW, ""},
        StringCase{"UnitAbove0xFFFirst", Utf16(u"\u20ac"), 2, STATUS_BUFFER_OVERFLOW, ""},
        StringCase{"UnitAbove0xFFInSmallBuffer", Utf16(u"\u0100"), 1, STATUS_BUFFER_OVERFLOW, ""},
        StringCase{"UnitAbove0xFFBehindNulIgnored", Utf16(std::u16string(u"ok\0\u0100", 4)), 3, 0,
                   std::string("ok\0", 3)}),
    [](const ::testing::TestParamInfo<StringCase> &info) { return std::string(info.param.name); });

TEST_F(Registry, StringOfAnotherTypeIsAMismatch)
{
    // Its bytes would read as two letters A, and Binary below holds a complete terminated text, so
    // only the type can refuse them. REG_EXPAND_SZ is refused as well, although its data has the
    // same layout as REG_SZ.
    Set(u"Dword", REG_DWORD, Dword(0x00410041u));
    Set(u"Expand", REG_EXPAND_SZ, Utf16(u"%TEMP%"));
    Set(u"Multi", REG_MULTI_SZ, Utf16(u"a"));
    Set(u"Binary", REG_BINARY, Utf16(u"abc"));
    HANDLE key = OpenVelvane();
    for (const char *name : {"Dword", "Expand", "Multi", "Binary"})
    {
        char buffer[16];
        EXPECT_EQ(RegistryReadString(key, name, buffer, sizeof(buffer)), STATUS_OBJECT_TYPE_MISMATCH) << name;
    }
    EXPECT_TRUE(LogLines().empty());
}

// ---- A failed query --------------------------------------------------------------------------

TEST_F(Registry, MissingValueIsReportedWithItsStatus)
{
    HANDLE key = OpenVelvane();
    DWORD value = 0xA5A5A5A5u;
    EXPECT_EQ(RegistryReadDword(key, "Missing", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 0xA5A5A5A5u);
    char buffer[8];
    EXPECT_EQ(RegistryReadString(key, "Missing", buffer, sizeof(buffer)), STATUS_OBJECT_NAME_NOT_FOUND);
    // Each failed query logs its own line, even when the same name has just failed with the same
    // status.
    EXPECT_EQ(LogLines(),
              (Lines{"ZwQueryValueKey failed: 0xc0000034", "ZwQueryValueKey failed: 0xc0000034"}));
}

TEST_F(Registry, RecordLargerThan280BytesIsTheQuerysOverflow)
{
    // Name "s": 20 fixed bytes and 2 of name, aligned to 24; 256 bytes of data fill 280 exactly.
    Set(u"s", REG_SZ, Utf16(Units(u'a', 127)));
    // One character more than "s": 128 units and the NUL are 258 bytes, which from offset 24 end
    // at 282, two past the record's 280.
    Set(u"t", REG_SZ, Utf16(Units(u'a', 128)));
    Set(u"Big", REG_SZ, Utf16(Units(u'b', 300)));
    Set(Units(u'n', 127), REG_BINARY, Bytes(8, 0)); // 276 + 8
    HANDLE key = OpenVelvane();

    std::vector<char> buffer(200, 'x');
    EXPECT_EQ(RegistryReadString(key, "s", buffer.data(), 128), 0);
    EXPECT_EQ(std::string(buffer.data()), std::string(127, 'a'));
    EXPECT_TRUE(LogLines().empty());

    // The caller's 200 bytes would hold these 128 characters, so the overflow comes from the
    // query's record and not from the buffer.
    EXPECT_EQ(RegistryReadString(key, "t", buffer.data(), 200), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RegistryReadString(key, "Big", buffer.data(), 200), STATUS_BUFFER_OVERFLOW);
    DWORD value = 0;
    // The value is REG_BINARY, yet the result is an overflow and not a type mismatch: the failed
    // query is returned before the type is looked at.
    EXPECT_EQ(RegistryReadDword(key, std::string(127, 'n').c_str(), &value), STATUS_BUFFER_OVERFLOW);
    // STATUS_BUFFER_OVERFLOW is only a warning, but it is negative and therefore counts as a
    // failed query, which is logged once for each of the three reads.
    EXPECT_EQ(LogLines(), Lines(3, "ZwQueryValueKey failed: 0x80000005"));
}

TEST_F(Registry, AnyFailedQueryIsLoggedInLowerCaseHex)
{
    // A valid DWORD, so that only the forced status can make the read fail.
    Set(u"Value", REG_DWORD, Dword(1));
    HANDLE key = OpenVelvane();
    for (uint32_t status : {0xC000009Au, 0xC0000023u, 0x8000001Au})
    {
        Win32Sim::FailCall("ZwQueryValueKey", status);
        DWORD value = 0;
        // Cleared for every row, so that the comparison below also shows that one failure logs
        // exactly one line.
        ClearLog();
        EXPECT_EQ(RegistryReadDword(key, "Value", &value), static_cast<NTSTATUS>(status));
        EXPECT_EQ(LogLines(), Lines{QueryFailed(status)});
    }
}

// ---- The record parsers ----------------------------------------------------------------------

namespace
{

// A KEY_VALUE_FULL_INFORMATION head with the given fields, padded with `fill` to `size` bytes, in
// a heap block of exactly that size.
std::unique_ptr<uint8_t[]> Record(uint32_t size, uint32_t type, uint32_t offset, uint32_t length,
                                  uint8_t fill)
{
    // A size of 0 still gets a block of one byte, while the parser is told 0.
    std::unique_ptr<uint8_t[]> record(new uint8_t[size == 0 ? 1 : size]);
    std::memset(record.get(), fill, size);
    // The five 32-bit fields are the title index, the type, the data's offset, its length and the
    // name's length, 20 bytes together. The name is left empty because the tests vary only where
    // the data lies.
    uint32_t head[5] = {0, type, offset, length, 0};
    // Copies only as much of the head as fits: a record of 10 bytes keeps the type and the first
    // two bytes of the offset.
    std::memcpy(record.get(), head, std::min<size_t>(size, sizeof(head)));
    return record;
}

} // namespace

// The parsers need only a pointer and a size, so these tests use neither the registry fixture nor
// a handle, and can hand over records that a query would not produce.
TEST(RegistryParse, RecordShorterThanItsFixedPartIsAnOverflow)
{
    // From 16 bytes on, the type, offset and length are all present and only the name's length is
    // cut off, yet the record is still refused as a whole.
    for (uint32_t size = 0; size < 20; size++)
    {
        auto record = Record(size, REG_DWORD, 0, 4, 0);
        DWORD value = 0xA5A5A5A5u;
        EXPECT_EQ(RegistryParseDword(record.get(), size, &value), STATUS_BUFFER_OVERFLOW) << size;
        EXPECT_EQ(value, 0xA5A5A5A5u);
        char buffer[4];
        EXPECT_EQ(RegistryParseString(record.get(), size, buffer, sizeof(buffer)), STATUS_BUFFER_OVERFLOW)
            << size;
    }
}

TEST(RegistryParse, DwordOutsideTheRecordIsAnOverflow)
{
    const uint32_t size = 40;
    // 37 is the first offset at which four bytes no longer fit into 40. The largest ones catch a
    // sum that wraps: in 32 bits 0xFFFFFFFC + 4 is 0 and 0xFFFFFFFF + 4 is 3, both of which would
    // seem to lie inside the record.
    for (uint32_t offset : {37u, 38u, 39u, 40u, 41u, 0x7FFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFFFu})
    {
        auto record = Record(size, REG_DWORD, offset, 4, 0x11);
        DWORD value = 0xA5A5A5A5u;
        EXPECT_EQ(RegistryParseDword(record.get(), size, &value), STATUS_BUFFER_OVERFLOW) << offset;
        EXPECT_EQ(value, 0xA5A5A5A5u);
    }
    // The last offset that fits, since 36 + 4 is exactly 40. The value read is the filler behind
    // the head, four bytes of 0x11.
    auto record = Record(size, REG_DWORD, 36, 4, 0x11);
    DWORD value = 0;
    EXPECT_EQ(RegistryParseDword(record.get(), size, &value), 0);
    EXPECT_EQ(value, 0x11111111u);
}

TEST(RegistryParse, StringDataOutsideTheRecordIsAnOverflow)
{
    const uint32_t size = 40;
    // The first four rows end or start just past the 40 bytes: 38 + 4 and 24 + 18 are both 42, and
    // 41 is outside even with no data. In the other four the 32-bit sum wraps to a small number:
    // 24 + 0xFFFFFFFF gives 23, and 8 + 0xFFFFFFF8 gives 0.
    struct Case
    {
        uint32_t offset;
        uint32_t length;
    } cases[] = {
        {41, 0},          {40, 2},           {38, 4},          {24, 18},
        {0xFFFFFFFEu, 4}, {24, 0xFFFFFFFFu}, {0xFFFFFFFFu, 2}, {8, 0xFFFFFFF8u},
    };
    for (const Case &c : cases)
    {
        // 'a' units everywhere and no NUL, so that a reader that left the record would go on.
        auto record = Record(size, REG_SZ, c.offset, c.length, 'a');
        std::vector<char> buffer(64, 'x');
        EXPECT_EQ(RegistryParseString(record.get(), size, buffer.data(), static_cast<DWORD>(buffer.size())),
                  STATUS_BUFFER_OVERFLOW)
            << c.offset << " " << c.length;
    }
    // Data that ends exactly at the record's end is read.
    auto record = Record(size, REG_SZ, 24, 16, 0);
    // Seven letters and the NUL are 8 units or 16 bytes, so from offset 24 they end at 40.
    const char16_t text[] = u"textual";
    std::memcpy(record.get() + 24, text, 16);
    char buffer[16];
    EXPECT_EQ(RegistryParseString(record.get(), size, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "textual");
    // An empty text at the very end of the record too.
    auto empty = Record(size, REG_SZ, 40, 0, 'a');
    buffer[0] = 'x';
    // An offset equal to the record's size is accepted when the length is 0, whereas 41 with
    // length 0 is refused above. The result is an empty text, and no byte of the record's filler
    // may be read for it.
    EXPECT_EQ(RegistryParseString(empty.get(), size, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(buffer[0], 0);
}
