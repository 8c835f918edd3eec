// The registry value helpers over the platform's registry: in the Linux build the layer's
// in-memory registry, on Windows the real one through ntdll, with the same fixture filling the
// keys either way. The 128-unit bounds of paths and names, formatted key paths, the byte-for-unit
// widening of names, DWORD and string reads with their type checks, the one log line of a failed
// query, and the record parsers on hostile records held in heap blocks of their exact size. Runs
// on both platforms (DeviceTest.h), over the platform's TestRegistry; what needs the call log and
// faults of our Win32 layer is skipped elsewhere.
#include "CaseRows.h"
#include "DeviceTest.h"
#include "TestRegistry.h"

#include <Platform.h>
#include <Registry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace QvTest;

namespace
{

using QvTest::operator<<; // the tables' rows print as their names

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005u);
constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS kTypeMismatch = static_cast<NTSTATUS>(0xC0000024u);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS kPathSyntaxBad = static_cast<NTSTATUS>(0xC000003Bu);

// Why a case does not run under Wine.
constexpr const char *kNeedsLayerCallLog = "needs the call log of our Win32 layer";

// The UTF-16LE bytes of a text, with a NUL unit behind it when `terminated`.
Bytes Utf16(const WideString &text, bool terminated = true)
{
    Bytes out;
    for (WCHAR unit : text)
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

Bytes Dword(uint32_t value)
{
    Bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

WideString Units(WCHAR unit, size_t count)
{
    return WideString(count, unit);
}

WideString Widened(const std::string &text)
{
    return WideString(text.begin(), text.end());
}

// The text with the case of every ASCII letter swapped.
WideString OtherCase(WideString text)
{
    for (WCHAR &unit : text)
        if (unit >= 'a' && unit <= 'z')
            unit = static_cast<WCHAR>(unit - 'a' + 'A');
        else if (unit >= 'A' && unit <= 'Z')
            unit = static_cast<WCHAR>(unit - 'A' + 'a');
    return text;
}

std::string QueryFailed(uint32_t status)
{
    char line[64];
    std::snprintf(line, sizeof(line), "ZwQueryValueKey failed: 0x%08x", status);
    return line;
}

} // namespace

// Each test starts with an empty test key of the platform's TestRegistry, named by its full native
// path or relative to its parent.
class Registry : public PlatformTest
{
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        std::string problem;
        registry_ = OpenTestRegistry(&problem);
        ASSERT_NE(registry_, nullptr) << problem;
        parentPath_ = registry_->ParentPath();
        keyName_ = registry_->KeyName();
        keyPath_ = parentPath_ + QV_W("\\") + Widened(keyName_);
    }
    void TearDown() override
    {
        for (HANDLE key : opened_)
            RegistryCloseKey(key); // those the test left open; closed ones just fail
        registry_.reset();
        PlatformTest::TearDown();
    }

    // Opens the test key, into which the tests put their values, by its full path.
    HANDLE OpenVelvane()
    {
        HANDLE key = nullptr;
        EXPECT_EQ(RegistryOpenKey(nullptr, &key, QV_W("%s"), keyPath_.c_str()), 0);
        EXPECT_NE(key, nullptr);
        opened_.push_back(key);
        registry_->ClearCalls();
        return key;
    }
    // Opens the key that holds the test key, the root of relative paths.
    HANDLE OpenParent()
    {
        HANDLE key = nullptr;
        EXPECT_EQ(RegistryOpenKey(nullptr, &key, QV_W("%s"), parentPath_.c_str()), 0);
        return key;
    }
    // A key under the test key, with every key on the way.
    void CreateKey(const WideString &relative)
    {
        registry_->CreateKey(relative);
    }
    void Set(const WideString &name, uint32_t type, const Bytes &data)
    {
        registry_->SetValue(name, type, data);
    }
    // Where the calls can be watched: clears the log, or tells whether `function` was called since.
    void ClearCalls()
    {
        registry_->ClearCalls();
    }
    bool Called(const char *function) const
    {
        const std::vector<std::string> calls = registry_->Calls();
        return std::find(calls.begin(), calls.end(), function) != calls.end();
    }
    void ExpectCalls(const std::vector<std::string> &calls) const
    {
        if (registry_->Instrumented())
            EXPECT_EQ(registry_->Calls(), calls);
    }
    // The handles our layer holds; the real registry counts none the test could compare.
    void ExpectLiveHandles(unsigned count) const
    {
        if (registry_->Instrumented())
            EXPECT_EQ(registry_->LiveHandles(), count);
    }

    std::unique_ptr<TestRegistry> registry_;
    WideString parentPath_; // the full native path of the test key's parent
    std::string keyName_;   // the test key's name in its parent
    WideString keyPath_;    // the full native path of the test key
    std::vector<HANDLE> opened_;
};

// ---- RegistryOpenKey and RegistryCloseKey ----------------------------------------------------

TEST_F(Registry, OpensAndClosesAKeyByItsFullPath)
{
    HANDLE key = nullptr;
    ASSERT_EQ(RegistryOpenKey(nullptr, &key, QV_W("%s"), OtherCase(keyPath_).c_str()), 0);
    ASSERT_NE(key, nullptr);
    ExpectLiveHandles(1);
    EXPECT_EQ(RegistryCloseKey(key), 0);
    ExpectLiveHandles(0);
    // The handle is gone: closing or reading through it again fails as on Windows.
    EXPECT_EQ(RegistryCloseKey(key), kInvalidHandle);
    DWORD value = 0;
    EXPECT_EQ(RegistryReadDword(key, "Any", &value), kInvalidHandle);
    EXPECT_EQ(LogLines(), Lines{"ZwQueryValueKey failed: 0xc0000008"});
}

TEST_F(Registry, CloseReturnsTheStatusOfZwClose)
{
    if (!registry_->Instrumented())
        GTEST_SKIP() << kNeedsLayerFaults;
    HANDLE key = OpenVelvane();
    registry_->FailCall("ZwClose", 0xC0000235u); // STATUS_HANDLE_NOT_CLOSABLE
    EXPECT_EQ(RegistryCloseKey(key), static_cast<NTSTATUS>(0xC0000235u));
    EXPECT_EQ(registry_->Calls(), std::vector<std::string>{"ZwClose"});
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, OpenFailureReturnsTheStatusUnchangedAndLogsNothing)
{
    HANDLE key = nullptr;
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, QV_W("%s\\Missing"), keyPath_.c_str()), kNameNotFound);
    EXPECT_TRUE(LogLines().empty());
    ExpectLiveHandles(0);
}

TEST_F(Registry, OpenTurnsEveryNonNegativeStatusIntoZero)
{
    if (!registry_->Instrumented())
        GTEST_SKIP() << kNeedsLayerFaults;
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
        registry_->FailCall("ZwOpenKey", c.status);
        EXPECT_EQ(RegistryOpenKey(nullptr, &key, QV_W("%s"), keyPath_.c_str()), c.result)
            << std::hex << c.status;
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, OpensRelativeToARootKey)
{
    CreateKey(QV_W("Vm3\\Channel"));
    HANDLE root = OpenParent();
    ASSERT_NE(root, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(RegistryOpenKey(root, &key, QV_W("%hs\\Vm%u\\%hs"), keyName_.c_str(), 3u, "Channel"), 0);
    EXPECT_NE(key, root);
    // A name relative to the root that does not exist under it is not found, even though it does
    // exist further down.
    HANDLE other = nullptr;
    CreateKey(QV_W("Elsewhere"));
    EXPECT_EQ(RegistryOpenKey(root, &other, QV_W("Elsewhere")), kNameNotFound);
    EXPECT_EQ(RegistryCloseKey(key), 0);
    EXPECT_EQ(RegistryCloseKey(root), 0);
    ExpectLiveHandles(0);
}

TEST_F(Registry, OpensKeysByFormattedRelativeAndFullPaths)
{
    CreateKey(QV_W("Vm7\\Name"));
    HANDLE root = OpenParent();
    ASSERT_NE(root, nullptr);
    // The test key's name starts each relative format; the formats' own conversions follow it.
    const WideString name = Widened(keyName_);
    const WideString otherCase = OtherCase(name) + QV_W("\\VM7\\name");
    const WideString formatted = name + QV_W("\\%s%d\\Name"), missing = name + QV_W("\\Vm%d");
    struct Case
    {
        const char *what;
        HANDLE root;
        NTSTATUS status;
        const WCHAR *format;
        const WCHAR *text;
        int number;
    } cases[] = {
        {"relative", root, 0, name.c_str(), nullptr, 0},
        {"relative, other case", root, 0, otherCase.c_str(), nullptr, 0},
        {"formatted", root, 0, formatted.c_str(), QV_W("Vm"), 7},
        {"full path of the test key", nullptr, 0, QV_W("%s"), keyPath_.c_str(), 0},
        {"full path of the machine's software", nullptr, 0, QV_W("\\Registry\\Machine\\Software"), nullptr,
         0},
        {"missing key", root, kNameNotFound, missing.c_str(), nullptr, 8},
        {"relative path without a root", nullptr, kPathSyntaxBad, name.c_str(), nullptr, 0},
    };
    for (const Case &c : cases)
    {
        HANDLE key = nullptr;
        NTSTATUS status = c.text != nullptr ? RegistryOpenKey(c.root, &key, c.format, c.text, c.number)
                                            : RegistryOpenKey(c.root, &key, c.format, c.number);
        EXPECT_EQ(status, c.status) << c.what << std::hex << " 0x" << status;
        if (c.status == 0)
        {
            EXPECT_NE(key, nullptr) << c.what;
            EXPECT_EQ(RegistryCloseKey(key), 0) << c.what;
        }
    }
    EXPECT_EQ(RegistryCloseKey(root), 0);
    EXPECT_TRUE(LogLines().empty()) << "opening reports nothing";
}

TEST_F(Registry, OpenAsksForReadAccessCaseInsensitivelyWithTheCountedName)
{
    if (!registry_->Instrumented())
        GTEST_SKIP() << kNeedsLayerCallLog;
    // The layer finds keys whatever the access and the case, so only what ZwOpenKey was given
    // shows the read access, the case-insensitive name and both lengths without the NUL.
    const WideString prefix = keyPath_ + QV_W("\\");
    const WideString path127 = prefix + Units(QV_W('k'), 127 - prefix.size());
    CreateKey(path127.substr(prefix.size()));
    // The test key's name, its first four units in the format and the rest from its argument.
    const WideString format = Widened(keyName_.substr(0, 4)) + QV_W("%hs");
    HANDLE root = nullptr, relative = nullptr, longest = nullptr;
    ClearCalls();
    ASSERT_EQ(RegistryOpenKey(nullptr, &root, parentPath_.c_str()), 0);
    ASSERT_EQ(RegistryOpenKey(root, &relative, format.c_str(), keyName_.substr(4).c_str()), 0);
    ASSERT_EQ(RegistryOpenKey(nullptr, &longest, path127.c_str()), 0);

    const std::vector<KeyOpenSeen> calls = registry_->KeyOpens();
    ASSERT_EQ(calls.size(), 3u);
    const size_t lengths[3] = {2 * parentPath_.size(), 2 * keyName_.size(), 2 * 127};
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
    // The path of a key under the test key, and the same path relative to the test key's parent.
    const WideString prefix = keyPath_ + QV_W("\\");
    const WideString relativePrefix = Widened(keyName_) + QV_W("\\");
    auto name = [&](const WideString &start, size_t length) {
        return Units(QV_W('k'), length - start.size());
    };
    ASSERT_EQ((prefix + name(prefix, 127)).size(), 127u);
    CreateKey(name(prefix, 127));
    CreateKey(name(prefix, 128)); // present, so that only the length can refuse it
    CreateKey(name(relativePrefix, 127));
    CreateKey(name(relativePrefix, 128));
    HANDLE root = OpenParent();
    ASSERT_NE(root, nullptr);

    HANDLE key = nullptr;
    ClearCalls();
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, (prefix + name(prefix, 127)).c_str()), 0);
    ExpectCalls(std::vector<std::string>{"ZwOpenKey"});
    ExpectLiveHandles(2);
    EXPECT_EQ(RegistryCloseKey(key), 0);
    EXPECT_EQ(RegistryOpenKey(root, &key, QV_W("%s"), (relativePrefix + name(relativePrefix, 127)).c_str()),
              0);
    EXPECT_EQ(RegistryCloseKey(key), 0);

    for (size_t length : {128u, 129u, 400u})
    {
        const WideString full = prefix + Units(QV_W('k'), length - prefix.size());
        const WideString relative = relativePrefix + Units(QV_W('k'), length - relativePrefix.size());
        HANDLE untouched = reinterpret_cast<HANDLE>(0x5A5A);
        ClearCalls();
        EXPECT_EQ(RegistryOpenKey(nullptr, &untouched, full.c_str()), kBufferOverflow) << length;
        EXPECT_EQ(RegistryOpenKey(root, &untouched, QV_W("%s"), relative.c_str()), kBufferOverflow) << length;
        if (registry_->Instrumented())
            EXPECT_TRUE(registry_->Calls().empty()) << length;
        EXPECT_EQ(untouched, reinterpret_cast<HANDLE>(0x5A5A));
    }
    EXPECT_EQ(RegistryCloseKey(root), 0);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, KeyPathIsFormattedFromItsArguments)
{
    CreateKey(QV_W("Vm4294967295\\Channel-beef\\caf\u00e9\\n-12"));
    HANDLE key = nullptr;
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, QV_W("%s\\%hs\\Vm%u\\Channel-%x\\%hs\\n%d"), parentPath_.c_str(),
                              keyName_.c_str(), 0xFFFFFFFFu, 0xBEEFu, "caf\xE9", -12),
              0);
    ExpectLiveHandles(1);
    // The wide form of %s given explicitly reads the same.
    HANDLE same = nullptr;
    EXPECT_EQ(
        RegistryOpenKey(nullptr, &same, QV_W("%s\\%ls"), parentPath_.c_str(), Widened(keyName_).c_str()), 0);
    ExpectLiveHandles(2);
    EXPECT_EQ(RegistryCloseKey(same), 0);
    EXPECT_EQ(RegistryCloseKey(key), 0);
}

TEST_F(Registry, BoundAppliesToTheFormattedPath)
{
    // A short format whose arguments make the path 127 units opens; one more digit refuses it.
    const WideString prefix = keyPath_ + QV_W("\\");
    WideString stem = Units(QV_W('s'), 127 - prefix.size() - 10);
    CreateKey(stem + QV_W("4000000000"));
    CreateKey(stem + QV_W("x4000000000"));

    WideString format = prefix + QV_W("%s%u");
    HANDLE key = nullptr;
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, format.c_str(), stem.c_str(), 4000000000u), 0);
    EXPECT_EQ(RegistryCloseKey(key), 0);
    WideString longer = prefix + QV_W("%sx%u");
    ClearCalls();
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, longer.c_str(), stem.c_str(), 4000000000u), kBufferOverflow);
    if (registry_->Instrumented())
        EXPECT_FALSE(Called("ZwOpenKey"));
}

TEST_F(Registry, PathThatCannotBeFormattedIsRefused)
{
    HANDLE key = nullptr;
    ClearCalls();
    EXPECT_EQ(RegistryOpenKey(nullptr, &key, (keyPath_ + QV_W("\\%q")).c_str()), kBufferOverflow);
    if (registry_->Instrumented())
        EXPECT_FALSE(Called("ZwOpenKey"));
    EXPECT_TRUE(LogLines().empty());
}

// ---- Value names -----------------------------------------------------------------------------

TEST_F(Registry, ValueNameOf127BytesIsQueried)
{
    // 20 fixed bytes, 254 of name, aligned to 276, and 4 of data: exactly the 280-byte record.
    Set(Units(QV_W('n'), 127), REG_DWORD, Dword(0x01020304u));
    HANDLE key = OpenVelvane();
    DWORD value = 0;
    EXPECT_EQ(RegistryReadDword(key, std::string(127, 'n').c_str(), &value), 0);
    EXPECT_EQ(value, 0x01020304u);
    ExpectCalls(std::vector<std::string>{"ZwQueryValueKey"});
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, ValueNameOf128BytesIsRefusedWithoutAQuery)
{
    Set(Units(QV_W('n'), 128), REG_SZ, Utf16(QV_W("v")));
    HANDLE key = OpenVelvane();
    for (size_t length : {128u, 129u, 1000u})
    {
        std::string name(length, 'n');
        DWORD value = 0xA5A5A5A5u;
        EXPECT_EQ(RegistryReadDword(key, name.c_str(), &value), kBufferOverflow);
        EXPECT_EQ(value, 0xA5A5A5A5u);
        char buffer[8] = "unknown";
        EXPECT_EQ(RegistryReadString(key, name.c_str(), buffer, sizeof(buffer)), kBufferOverflow);
    }
    if (registry_->Instrumented())
        EXPECT_TRUE(registry_->Calls().empty());
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, NameBytesWidenToUnitsOfTheSameValue)
{
    Set(QV_W("Caf\u00e9"), REG_DWORD, Dword(0xE9u));
    Set(QV_W("\u00ff\u0001"), REG_DWORD, Dword(0xFFu));
    HANDLE key = OpenVelvane();
    DWORD value = 0;
    EXPECT_EQ(RegistryReadDword(key, "Caf\xE9", &value), 0);
    EXPECT_EQ(value, 0xE9u);
    EXPECT_EQ(RegistryReadDword(key, "\xFF\x01", &value), 0);
    EXPECT_EQ(value, 0xFFu);
    EXPECT_TRUE(LogLines().empty());
    // No code page: the UTF-8 spelling of the same letter is another name.
    EXPECT_EQ(RegistryReadDword(key, "Caf\xC3\xA9", &value), kNameNotFound);
    EXPECT_EQ(LogLines(), Lines{"ZwQueryValueKey failed: 0xc0000034"});
}

// ---- RegistryReadDword -----------------------------------------------------------------------

TEST_F(Registry, ReadsADword)
{
    Set(QV_W("Interval"), REG_DWORD, Dword(0xDEADBEEFu));
    Set(QV_W("D"), REG_DWORD, Dword(0x0BADF00Du)); // an odd name length: the data need not be aligned
    HANDLE key = OpenVelvane();
    struct Case
    {
        const char *name;
        DWORD value;
    } cases[] = {
        {"interval", 0xDEADBEEFu}, {"Interval", 0xDEADBEEFu}, {"D", 0x0BADF00Du}, {"d", 0x0BADF00Du}};
    for (const Case &c : cases)
    {
        DWORD value = 0;
        EXPECT_EQ(RegistryReadDword(key, c.name, &value), 0) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(Registry, DwordOfAnotherTypeOrLengthIsAMismatch)
{
    struct Case
    {
        const char *name;
        uint32_t type;
        Bytes data;
    } cases[] = {
        {"Text", REG_SZ, Utf16(QV_W("a"))}, // four bytes, like a DWORD
        {"TextLong", REG_SZ, Utf16(QV_W("12345"))},
        {"TextAbc", REG_SZ, Utf16(QV_W("abc"))},
        {"Binary", REG_BINARY, Dword(7)},
        {"Qword", REG_QWORD, Dword(7)},
        {"Qword8", REG_QWORD, Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
        {"None", REG_NONE, Dword(7)},
        {"Short", REG_DWORD, Bytes{1, 2}},
        {"Long", REG_DWORD, Bytes(8, 1)},
        {"Empty", REG_DWORD, {}},
    };
    for (const Case &c : cases)
        Set(WideString(c.name, c.name + std::strlen(c.name)), c.type, c.data);
    HANDLE key = OpenVelvane();
    for (const Case &c : cases)
    {
        DWORD value = 0xA5A5A5A5u;
        EXPECT_EQ(RegistryReadDword(key, c.name, &value), kTypeMismatch) << c.name;
        EXPECT_EQ(value, 0xA5A5A5A5u) << c.name;
    }
    EXPECT_TRUE(LogLines().empty());
}

// ---- RegistryReadString ----------------------------------------------------------------------

namespace
{
struct StringCase
{
    const char *name;
    Bytes data;
    DWORD size;
    NTSTATUS status;
    std::string buffer; // the whole buffer after a successful read; the caller filled it with 'x'
};

} // namespace

class RegistryString : public Registry, public ::testing::WithParamInterface<StringCase>
{
};

TEST_P(RegistryString, ConvertsIntoTheCallersBuffer)
{
    const StringCase &c = GetParam();
    Set(QV_W("Value"), REG_SZ, c.data);
    HANDLE key = OpenVelvane();
    std::unique_ptr<char[]> buffer(new char[c.size]); // exactly the size the helper is told
    std::memset(buffer.get(), 'x', c.size);
    EXPECT_EQ(RegistryReadString(key, "Value", buffer.get(), c.size), c.status);
    if (c.status == 0)
        EXPECT_EQ(std::string(buffer.get(), c.size), c.buffer);
    EXPECT_TRUE(LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryString,
    ::testing::Values(
        StringCase{"Fits", Utf16(QV_W("abc")), 4, 0, std::string("abc\0", 4)},
        StringCase{"OneShort", Utf16(QV_W("abc")), 3, kBufferOverflow, ""},
        StringCase{"TerminatedBehindTheText", Utf16(QV_W("abc")), 10, 0, std::string("abc\0xxxxx\0", 10)},
        StringCase{"EmptyIntoOneByte", Utf16(QV_W("")), 1, 0, std::string("\0", 1)},
        StringCase{"NoData", {}, 4, 0, std::string("\0xx\0", 4)},
        StringCase{"TextEndsWithTheData", Utf16(QV_W("abc"), false), 4, 0, std::string("abc\0", 4)},
        StringCase{"OddDataLength", Concat(Utf16(QV_W("abc"), false), Bytes{'d'}), 4, 0,
                   std::string("abc\0", 4)},
        StringCase{"TextEndsAtFirstNul", Utf16(WideString(QV_W("ab\0cd"), 5)), 8, 0,
                   std::string("ab\0xxxx\0", 8)},
        StringCase{"LatinOneUnitsBecomeBytes", Utf16(QV_W("\u00e9\u00ff\u0001")), 4, 0,
                   std::string("\xE9\xFF\x01\0", 4)},
        StringCase{"UnitAbove0xFF", Utf16(QV_W("a\u0100")), 100, kBufferOverflow, ""},
        StringCase{"UnitAbove0xFFFirst", Utf16(QV_W("\u20ac")), 2, kBufferOverflow, ""},
        StringCase{"UnitAbove0xFFInSmallBuffer", Utf16(QV_W("\u0100")), 1, kBufferOverflow, ""},
        StringCase{"UnitAbove0xFFBehindNulIgnored", Utf16(WideString(QV_W("ok\0\u0100"), 4)), 3, 0,
                   std::string("ok\0", 3)},
        StringCase{"LatinIntoItsExactSize", Utf16(QV_W("caf\u00e9")), 5, 0, std::string("caf\xE9\0", 5)},
        StringCase{"UnitAbove0xFFInTheMiddle", Utf16(QV_W("a\u0100b")), 64, kBufferOverflow, ""},
        StringCase{"RoomyBuffer", Utf16(QV_W("abc")), 64, 0,
                   std::string("abc\0", 4) + std::string(59, 'x') + '\0'},
        StringCase{"InnerNulInARoomyBuffer", Utf16(WideString(QV_W("ab\0cd"), 5)), 64, 0,
                   std::string("ab\0", 3) + std::string(60, 'x') + '\0'}),
    [](const ::testing::TestParamInfo<StringCase> &info) { return std::string(info.param.name); });

TEST_F(Registry, StringOfAnotherTypeIsAMismatch)
{
    Set(QV_W("Dword"), REG_DWORD, Dword(0x00410041u));
    Set(QV_W("Expand"), REG_EXPAND_SZ, Utf16(QV_W("%TEMP%")));
    Set(QV_W("Multi"), REG_MULTI_SZ, Utf16(QV_W("a")));
    Set(QV_W("Binary"), REG_BINARY, Utf16(QV_W("abc")));
    HANDLE key = OpenVelvane();
    for (const char *name : {"Dword", "Expand", "Multi", "Binary"})
    {
        char buffer[16];
        EXPECT_EQ(RegistryReadString(key, name, buffer, sizeof(buffer)), kTypeMismatch) << name;
    }
    EXPECT_TRUE(LogLines().empty());
}

// ---- A failed query --------------------------------------------------------------------------

TEST_F(Registry, MissingValueIsReportedWithItsStatus)
{
    HANDLE key = OpenVelvane();
    DWORD value = 0xA5A5A5A5u;
    EXPECT_EQ(RegistryReadDword(key, "Missing", &value), kNameNotFound);
    EXPECT_EQ(value, 0xA5A5A5A5u);
    char buffer[8];
    EXPECT_EQ(RegistryReadString(key, "Missing", buffer, sizeof(buffer)), kNameNotFound);
    EXPECT_EQ(LogLines(),
              (Lines{"ZwQueryValueKey failed: 0xc0000034", "ZwQueryValueKey failed: 0xc0000034"}));
}

TEST_F(Registry, RecordLargerThan280BytesIsTheQuerysOverflow)
{
    // Name "s": 20 fixed bytes and 2 of name, aligned to 24; 256 bytes of data fill 280 exactly.
    // Name "tt": 20 and 4, 24 whether the data is aligned or not; 258 bytes of data are 2 too many.
    Set(QV_W("s"), REG_SZ, Utf16(Units(QV_W('a'), 127)));
    Set(QV_W("tt"), REG_SZ, Utf16(Units(QV_W('a'), 128)));
    Set(QV_W("Big"), REG_SZ, Utf16(Units(QV_W('b'), 300)));
    Set(Units(QV_W('n'), 127), REG_BINARY, Bytes(8, 0));     // 276 + 8
    Set(QV_W("Long"), REG_SZ, Utf16(Units(QV_W('x'), 200))); // 20 + 8 + 402
    HANDLE key = OpenVelvane();

    std::vector<char> buffer(200, 'x');
    EXPECT_EQ(RegistryReadString(key, "s", buffer.data(), 128), 0);
    EXPECT_EQ(std::string(buffer.data()), std::string(127, 'a'));
    EXPECT_TRUE(LogLines().empty());

    EXPECT_EQ(RegistryReadString(key, "tt", buffer.data(), 200), kBufferOverflow);
    EXPECT_EQ(RegistryReadString(key, "Big", buffer.data(), 200), kBufferOverflow);
    DWORD value = 0;
    EXPECT_EQ(RegistryReadDword(key, std::string(127, 'n').c_str(), &value), kBufferOverflow);
    std::vector<char> large(512, 'x');
    EXPECT_EQ(RegistryReadString(key, "Long", large.data(), static_cast<DWORD>(large.size())),
              kBufferOverflow);
    EXPECT_EQ(LogLines(), Lines(4, "ZwQueryValueKey failed: 0x80000005"));

    // Our layer puts the data at the next multiple of four behind the name: 258 bytes behind a
    // one-unit name need 282. Wine's ntdll puts them right behind the name, at 22, where they fit.
    Set(QV_W("t"), REG_SZ, Utf16(Units(QV_W('a'), 128)));
    ClearLog();
    if (registry_->AlignsValueData())
    {
        EXPECT_EQ(RegistryReadString(key, "t", buffer.data(), 200), kBufferOverflow);
        EXPECT_EQ(LogLines(), Lines(1, "ZwQueryValueKey failed: 0x80000005"));
    }
    else
    {
        EXPECT_EQ(RegistryReadString(key, "t", buffer.data(), 200), 0);
        EXPECT_EQ(std::string(buffer.data()), std::string(128, 'a'));
        EXPECT_TRUE(LogLines().empty());
    }
}

TEST_F(Registry, AnyFailedQueryIsLoggedInLowerCaseHex)
{
    if (!registry_->Instrumented())
        GTEST_SKIP() << kNeedsLayerFaults;
    Set(QV_W("Value"), REG_DWORD, Dword(1));
    HANDLE key = OpenVelvane();
    for (uint32_t status : {0xC000009Au, 0xC0000023u, 0x8000001Au})
    {
        registry_->FailCall("ZwQueryValueKey", status);
        DWORD value = 0;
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
    std::unique_ptr<uint8_t[]> record(new uint8_t[size == 0 ? 1 : size]);
    std::memset(record.get(), fill, size);
    uint32_t head[5] = {0, type, offset, length, 0};
    std::memcpy(record.get(), head, std::min<size_t>(size, sizeof(head)));
    return record;
}

} // namespace

TEST(RegistryParse, RecordShorterThanItsFixedPartIsAnOverflow)
{
    for (uint32_t size = 0; size < 20; size++)
    {
        auto record = Record(size, REG_DWORD, 0, 4, 0);
        DWORD value = 0xA5A5A5A5u;
        EXPECT_EQ(RegistryParseDword(record.get(), size, &value), kBufferOverflow) << size;
        EXPECT_EQ(value, 0xA5A5A5A5u);
        char buffer[4];
        EXPECT_EQ(RegistryParseString(record.get(), size, buffer, sizeof(buffer)), kBufferOverflow) << size;
    }
}

TEST(RegistryParse, DwordOutsideTheRecordIsAnOverflow)
{
    const uint32_t size = 40;
    for (uint32_t offset : {37u, 38u, 39u, 40u, 41u, 0x7FFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFFFu})
    {
        auto record = Record(size, REG_DWORD, offset, 4, 0x11);
        DWORD value = 0xA5A5A5A5u;
        EXPECT_EQ(RegistryParseDword(record.get(), size, &value), kBufferOverflow) << offset;
        EXPECT_EQ(value, 0xA5A5A5A5u);
    }
    auto record = Record(size, REG_DWORD, 36, 4, 0x11);
    DWORD value = 0;
    EXPECT_EQ(RegistryParseDword(record.get(), size, &value), 0);
    EXPECT_EQ(value, 0x11111111u);
}

TEST(RegistryParse, StringDataOutsideTheRecordIsAnOverflow)
{
    const uint32_t size = 40;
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
                  kBufferOverflow)
            << c.offset << " " << c.length;
    }
    // Data that ends exactly at the record's end is read.
    auto record = Record(size, REG_SZ, 24, 16, 0);
    const WCHAR text[] = QV_W("textual");
    std::memcpy(record.get() + 24, text, 16);
    char buffer[16];
    EXPECT_EQ(RegistryParseString(record.get(), size, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "textual");
    // An empty text at the very end of the record too.
    auto empty = Record(size, REG_SZ, 40, 0, 'a');
    buffer[0] = 'x';
    EXPECT_EQ(RegistryParseString(empty.get(), size, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(buffer[0], 0);
}
