// The registry suite's registry on Windows: HKEY_CURRENT_USER\Software\VelvaneQvTests, made with
// RegCreateKeyExW and deleted with its tree afterwards (the user's hive needs no rights a test may
// lack), named by its native path under \Registry\User\<the user's SID>.
#include "TestRegistry.h"

#include <gtest/gtest.h>

#include <sddl.h>

namespace QvTest
{

namespace
{

constexpr const wchar_t *kTestKey = L"Software\\VelvaneQvTests";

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

class UserHiveRegistry : public TestRegistry
{
public:
    UserHiveRegistry(const std::wstring &sid, HKEY key)
        : parent_(L"\\Registry\\User\\" + sid + L"\\Software"), key_(key)
    {
    }
    ~UserHiveRegistry() override
    {
        RegCloseKey(key_);
        EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey), ERROR_SUCCESS);
    }

    const WideString &ParentPath() const override
    {
        return parent_;
    }
    const std::string &KeyName() const override
    {
        return name_;
    }
    void CreateKey(const WideString &relative) override
    {
        HKEY sub = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(key_, relative.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_SUCCESS);
        RegCloseKey(sub);
    }
    void SetValue(const WideString &name, uint32_t type, const std::vector<uint8_t> &data) override
    {
        ASSERT_EQ(RegSetValueExW(key_, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }

    bool Instrumented() const override
    {
        return false;
    }
    std::vector<std::string> Calls() const override
    {
        return {};
    }
    std::vector<KeyOpenSeen> KeyOpens() const override
    {
        return {};
    }
    void ClearCalls() override {}
    void FailCall(const char *, uint32_t) override
    {
        ADD_FAILURE() << "the real registry's calls cannot be failed";
    }
    unsigned LiveHandles() const override
    {
        return 0;
    }

    bool AlignsValueData() const override
    {
        return false;
    }

private:
    const WideString parent_;
    const std::string name_ = "VelvaneQvTests";
    HKEY key_;
};

} // namespace

std::unique_ptr<TestRegistry> OpenTestRegistry(std::string *problem)
{
    const std::wstring sid = UserSid();
    if (sid.empty())
    {
        *problem = "the user's SID cannot be read";
        return nullptr;
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
    {
        *problem = "RegCreateKeyExW failed: " + std::to_string(status);
        return nullptr;
    }
    problem->clear();
    return std::unique_ptr<TestRegistry>(new UserHiveRegistry(sid, key));
}

} // namespace QvTest
