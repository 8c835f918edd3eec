// The layer's fault injection by name: every counted call answers to its own function name, and a
// name the layer does not count stops the test at once instead of arming a fault that never fires.

#include "LogCapture.h"

#include <functional>
#include <string>
#include <vector>

using namespace QvTest;

namespace
{

// A code that none of the calls below fails with by itself, so only the injected fault gives it.
constexpr uint32_t kInjected = 0x1234;

uint32_t LastErrorIf(bool failed)
{
    return failed ? GetLastError() : 0;
}

struct CountedCallCase
{
    const char *Name;
    // Makes the call with arguments it refuses anyway (so that nothing is left behind when the
    // fault does not fire) and returns what it failed with: the last error, the status of a Zw
    // call, or kInjected for a failed HeapAlloc, which sets no error; 0 when it did not fail.
    std::function<uint32_t()> Call;
};

const std::vector<CountedCallCase> &CountedCallCases()
{
    static const std::vector<CountedCallCase> cases = {
        {"CreateFileA",
         [] {
             return LastErrorIf(CreateFileA("/nonexistent/qv-layer", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr) == INVALID_HANDLE_VALUE);
         }},
        {"GetFileSizeEx",
         [] {
             LARGE_INTEGER size;
             return LastErrorIf(!GetFileSizeEx(nullptr, &size));
         }},
        {"CreateFileMappingA",
         [] {
             return LastErrorIf(CreateFileMappingA(nullptr, nullptr, PAGE_READONLY, 0, 0, nullptr) ==
                                nullptr);
         }},
        {"MapViewOfFile",
         [] { return LastErrorIf(MapViewOfFile(nullptr, FILE_MAP_READ, 0, 0, 0) == nullptr); }},
        {"UnmapViewOfFile", [] { return LastErrorIf(!UnmapViewOfFile(nullptr)); }},
        {"CloseHandle", [] { return LastErrorIf(!CloseHandle(nullptr)); }},
        {"HeapAlloc",
         [] {
             void *block = HeapAlloc(GetProcessHeap(), 0, 16);
             if (block == nullptr)
                 return kInjected;
             HeapFree(GetProcessHeap(), 0, block);
             return 0u;
         }},
        {"HeapFree", [] { return LastErrorIf(!HeapFree(GetProcessHeap(), 0, nullptr)); }},
        {"DeviceIoControl",
         [] {
             DWORD returned = 0;
             return LastErrorIf(!DeviceIoControl(nullptr, 0, nullptr, 0, nullptr, 0, &returned, nullptr));
         }},
        {"WriteFile",
         [] {
             DWORD written = 0;
             return LastErrorIf(!WriteFile(nullptr, nullptr, 0, &written, nullptr));
         }},
        {"ReadFile",
         [] {
             DWORD read = 0;
             return LastErrorIf(!ReadFile(nullptr, nullptr, 0, &read, nullptr));
         }},
        {"GetOverlappedResult",
         [] { return LastErrorIf(!GetOverlappedResult(nullptr, nullptr, nullptr, FALSE)); }},
        {"CreateEventA",
         [] {
             HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
             if (event == nullptr)
                 return GetLastError();
             CloseHandle(event);
             return 0u;
         }},
        {"WaitForSingleObject", [] { return LastErrorIf(WaitForSingleObject(nullptr, 0) == WAIT_FAILED); }},
        {"GetProcessAffinityMask",
         [] {
             DWORD_PTR process = 0, system = 0;
             return LastErrorIf(!GetProcessAffinityMask(nullptr, &process, &system));
         }},
        {"SetProcessAffinityMask", [] { return LastErrorIf(!SetProcessAffinityMask(nullptr, 1)); }},
        {"ZwOpenKey", [] { return static_cast<uint32_t>(ZwOpenKey(nullptr, KEY_READ, nullptr)); }},
        {"ZwQueryValueKey",
         [] {
             return static_cast<uint32_t>(
                 ZwQueryValueKey(nullptr, nullptr, KeyValueFullInformation, nullptr, 0, nullptr));
         }},
        {"ZwClose", [] { return static_cast<uint32_t>(ZwClose(nullptr)); }},
    };
    return cases;
}

class LayerFaults : public LayerTest
{
};

using LayerFaultsDeathTest = LayerFaults;

} // namespace

TEST_F(LayerFaults, EveryCountedCallFailsUnderItsOwnName)
{
    std::vector<std::string> names;
    for (const CountedCallCase &c : CountedCallCases())
        names.emplace_back(c.Name);
    ASSERT_EQ(names, Win32Sim::CountedCalls()) << "one case per counted call, in the documented order";

    for (const CountedCallCase &c : CountedCallCases())
    {
        SCOPED_TRACE(c.Name);
        Win32Sim::ClearFaults();
        Win32Sim::ClearCallLog();
        Win32Sim::FailCall(c.Name, kInjected);
        SetLastError(0);
        EXPECT_EQ(c.Call(), kInjected);
        EXPECT_EQ(Win32Sim::FaultsFired(), 1u);
        // The call logged itself under the name it answers to, and nothing else ran.
        EXPECT_EQ(Win32Sim::CallLog(), std::vector<std::string>{c.Name});
    }
    ExpectNothingLive();
}

TEST_F(LayerFaultsDeathTest, NameTheLayerDoesNotCountAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A misspelling, the wrong case, a function the layer does not have, one it has but does not
    // count, and no name at all (which inside the layer would mean "any call").
    for (const char *name : {"CreateFileW", "createfilea", "HeapAllocate", "GetLastError", ""})
    {
        SCOPED_TRACE(name);
        EXPECT_DEATH(Win32Sim::FailCall(name, kInjected),
                     std::string("no counted call named \"") + name + "\"");
    }
}
