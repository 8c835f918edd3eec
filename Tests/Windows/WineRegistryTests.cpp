// The registry value helpers on the platform's own registry through ntdll. Each test makes its
// keys and values with RegCreateKeyExW/RegSetValueExW under
// HKEY_CURRENT_USER\Software\VelvaneQvTests, reads them with the helpers, and deletes the tree
// after. Relative paths open under a root handle of HKCU\Software from RegOpenKeyExW (a registry
// key handle is a native key handle); full native paths name the user's hive by its SID.
#include "WineSupport.h"

#include <sddl.h>

#include <cstring>

using namespace QvWine;

namespace
{

const wchar_t *const kTestKey = L"Software\\VelvaneQvTests";

constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005u);
constexpr NTSTATUS kTypeMismatch = static_cast<NTSTATUS>(0xC0000024u);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS kPathSyntaxBad = static_cast<NTSTATUS>(0xC000003Bu);
constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008u);
constexpr DWORD kUntouched = 0xDEADBEEFu;

std::wstring UserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return L"";
    uint8_t buffer[256];
    DWORD length = 0;
    std::wstring text;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &length))
    {
        LPWSTR sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &sid))
        {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

class WineRegistry : public CaptureTest
{
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &test_,
                                  nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &software_), ERROR_SUCCESS);
    }
    void TearDown() override
    {
        if (software_ != nullptr)
            RegCloseKey(software_);
        if (test_ != nullptr)
            RegCloseKey(test_);
        EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey), ERROR_SUCCESS);
    }

    void Set(const std::wstring &name, DWORD type, const void *data, DWORD size)
    {
        ASSERT_EQ(RegSetValueExW(test_, name.c_str(), 0, type, static_cast<const BYTE *>(data), size),
                  ERROR_SUCCESS);
    }
    void SetDword(const std::wstring &name, DWORD value)
    {
        Set(name, REG_DWORD, &value, sizeof(value));
    }
    void SetText(const std::wstring &name, const std::wstring &text)
    {
        Set(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    // The test key opened with the helper, relative to HKCU\Software.
    HANDLE Open()
    {
        HANDLE key = nullptr;
        EXPECT_EQ(RegistryOpenKey(software_, &key, L"VelvaneQvTests"), 0);
        return key;
    }

    HKEY test_ = nullptr;
    HKEY software_ = nullptr;
};

} // namespace

TEST_F(WineRegistry, OpensKeysByFormattedRelativeAndFullPaths)
{
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExW(test_, L"Vm7\\Name", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    const std::wstring sid = UserSid();
    ASSERT_FALSE(sid.empty());

    struct Case
    {
        const char *what;
        HANDLE root;
        NTSTATUS status;
        const wchar_t *format;
        const wchar_t *text;
        int number;
    } cases[] = {
        {"relative", software_, 0, L"VelvaneQvTests", nullptr, 0},
        {"relative, other case", software_, 0, L"velvaneqvtests\\VM7\\name", nullptr, 0},
        {"formatted", software_, 0, L"VelvaneQvTests\\%s%d\\Name", L"Vm", 7},
        {"full path of the user's hive", nullptr, 0, L"\\Registry\\User\\%s\\Software\\VelvaneQvTests",
         sid.c_str(), 0},
        {"full path of the machine's software", nullptr, 0, L"\\Registry\\Machine\\Software", nullptr, 0},
        {"missing key", software_, kNameNotFound, L"VelvaneQvTests\\Vm%d", nullptr, 8},
        {"relative path without a root", nullptr, kPathSyntaxBad, L"VelvaneQvTests", nullptr, 0},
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
    EXPECT_TRUE(LogLines().empty()) << "opening reports nothing";
}

TEST_F(WineRegistry, KeyPathsOf127UnitsOpenAnd128AreRefused)
{
    // "VelvaneQvTests\" is 15 units; the key names fill the path to 127 and 128 units.
    const std::wstring prefix = L"VelvaneQvTests\\";
    const std::wstring name127(127 - prefix.size(), L'k');
    const std::wstring name128(128 - prefix.size(), L'k');
    for (const std::wstring &name : {name127, name128})
    {
        HKEY sub = nullptr;
        ASSERT_EQ(RegCreateKeyExW(test_, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(sub);
    }
    HANDLE key = nullptr;
    EXPECT_EQ(RegistryOpenKey(software_, &key, L"%s", (prefix + name127).c_str()), 0);
    EXPECT_EQ(RegistryCloseKey(key), 0);
    // The key exists, so only the bound refuses it.
    key = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kUntouched));
    EXPECT_EQ(RegistryOpenKey(software_, &key, L"%s", (prefix + name128).c_str()), kBufferOverflow);
    EXPECT_EQ(key, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kUntouched)));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(WineRegistry, ReadsDwordsAndChecksTheirType)
{
    SetDword(L"Dword", 0x12345678u);
    SetDword(L"D", 0x0BADF00Du); // an odd name length: the data need not be aligned in the record
    SetText(L"Text", L"abc");
    const uint8_t four[4] = {1, 2, 3, 4};
    Set(L"Binary4", REG_BINARY, four, 4);
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Set(L"Dword8", REG_DWORD, eight, 8);
    Set(L"Qword", REG_QWORD, eight, 8);

    HANDLE key = Open();
    ASSERT_NE(key, nullptr);
    struct Case
    {
        const char *name;
        NTSTATUS status;
        DWORD value;
    } cases[] = {
        {"Dword", 0, 0x12345678u},
        {"dword", 0, 0x12345678u},
        {"D", 0, 0x0BADF00Du},
        {"Text", kTypeMismatch, kUntouched},
        {"Binary4", kTypeMismatch, kUntouched},
        {"Dword8", kTypeMismatch, kUntouched},
        {"Qword", kTypeMismatch, kUntouched},
    };
    for (const Case &c : cases)
    {
        DWORD value = kUntouched;
        EXPECT_EQ(RegistryReadDword(key, c.name, &value), c.status) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    EXPECT_TRUE(LogLines().empty()) << "type mismatches report nothing";
    EXPECT_EQ(RegistryCloseKey(key), 0);
}

TEST_F(WineRegistry, ReadsStringsIntoNarrowBuffers)
{
    SetText(L"Text", L"abc");
    SetText(L"Latin", L"caf\u00E9");
    SetText(L"Wide", L"a\u0100b");
    SetText(L"Empty", L"");
    SetDword(L"Dword", 7);
    // Data without a terminating NUL unit: the text ends with the data.
    Set(L"Unterminated", REG_SZ, L"xyz", 6);
    // A NUL unit inside the data ends the text.
    Set(L"Inner", REG_SZ, L"ab\0cd", 12);

    HANDLE key = Open();
    ASSERT_NE(key, nullptr);
    struct Case
    {
        const char *name;
        DWORD size;
        NTSTATUS status;
        const char *text;
    } cases[] = {
        {"Text", 4, 0, "abc"},
        {"Text", 64, 0, "abc"},
        {"Text", 3, kBufferOverflow, nullptr},
        {"Latin", 5, 0, "caf\xE9"},
        {"Wide", 64, kBufferOverflow, nullptr},
        {"Empty", 1, 0, ""},
        {"Unterminated", 4, 0, "xyz"},
        {"Inner", 64, 0, "ab"},
        {"Dword", 64, kTypeMismatch, nullptr},
    };
    for (const Case &c : cases)
    {
        char buffer[64];
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(RegistryReadString(key, c.name, buffer, c.size), c.status) << c.name << " " << c.size;
        if (c.text != nullptr)
            EXPECT_STREQ(buffer, c.text) << c.name << " " << c.size;
    }
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(RegistryCloseKey(key), 0);
}

TEST_F(WineRegistry, ValueNamesAreWidenedByteForUnitAndBoundedAt127)
{
    SetDword(L"Name\u00E9", 0xE9u);
    const std::wstring name127(127, L'n'), name128(128, L'n');
    SetDword(name127, 127);
    SetDword(name128, 128);

    HANDLE key = Open();
    ASSERT_NE(key, nullptr);
    DWORD value = kUntouched;
    EXPECT_EQ(RegistryReadDword(key, "Name\xE9", &value), 0);
    EXPECT_EQ(value, 0xE9u);
    // 20 fixed bytes, 254 of name and 4 of data: the record of a 127-unit name still fits.
    value = kUntouched;
    EXPECT_EQ(RegistryReadDword(key, std::string(127, 'n').c_str(), &value), 0);
    EXPECT_EQ(value, 127u);
    // The value exists, so only the bound refuses it, before any query and without a line.
    value = kUntouched;
    EXPECT_EQ(RegistryReadDword(key, std::string(128, 'n').c_str(), &value), kBufferOverflow);
    char text[8] = "#";
    EXPECT_EQ(RegistryReadString(key, std::string(128, 'n').c_str(), text, sizeof(text)), kBufferOverflow);
    EXPECT_EQ(value, kUntouched);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(RegistryCloseKey(key), 0);
}

TEST_F(WineRegistry, AFailedQueryIsReportedWithItsStatusInLowerCaseHex)
{
    // A string whose record exceeds 280 bytes: 20 fixed, 8 of name, 402 of text.
    SetText(L"Long", std::wstring(200, L'x'));
    HANDLE key = Open();
    ASSERT_NE(key, nullptr);

    DWORD value = kUntouched;
    EXPECT_EQ(RegistryReadDword(key, "Missing", &value), kNameNotFound);
    EXPECT_EQ(value, kUntouched);
    char text[512];
    EXPECT_EQ(RegistryReadString(key, "Missing", text, sizeof(text)), kNameNotFound);
    EXPECT_EQ(RegistryReadString(key, "Long", text, sizeof(text)), kBufferOverflow);
    EXPECT_EQ(LogLines(), (Lines{"ZwQueryValueKey failed: 0xc0000034", "ZwQueryValueKey failed: 0xc0000034",
                                 "ZwQueryValueKey failed: 0x80000005"}));

    // A closed key: closing again and reading through it fail with the handle's status.
    EXPECT_EQ(RegistryCloseKey(key), 0);
    CaptureLog();
    EXPECT_EQ(RegistryCloseKey(key), kInvalidHandle);
    EXPECT_EQ(RegistryReadDword(key, "Missing", &value), kInvalidHandle);
    EXPECT_EQ(LogLines(), Lines{"ZwQueryValueKey failed: 0xc0000008"});
}
