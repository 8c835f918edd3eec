// The log sink in the Windows build: the library's own formatter in a 32-bit process (a pointer
// is eight upper-case digits), agreement with the C runtimes of this build on the conversions that
// mean the same there, the 159-character bound, the last error kept across the host's callback,
// and delivery on the reporting thread.
#include "WineSupport.h"

#include <cstdio>
#include <cstring>

using namespace QvWine;

namespace
{

class WineLogSink : public CaptureTest
{
};

} // namespace

TEST_F(WineLogSink, PointersAreEightUpperCaseDigits)
{
    static_assert(sizeof(void *) == 4, "the product is a 32-bit process");
    struct Case
    {
        uintptr_t value;
        const char *line;
    } cases[] = {
        {0x00000000u, "[00000000]"}, {0x00000001u, "[00000001]"}, {0x00000ABCu, "[00000ABC]"},
        {0x00410000u, "[00410000]"}, {0x1234ABCDu, "[1234ABCD]"}, {0xFFFFFFFFu, "[FFFFFFFF]"},
    };
    for (const Case &c : cases)
    {
        CaptureLog();
        LogPrintf("[%p]", reinterpret_cast<void *>(c.value));
        EXPECT_EQ(LogLines(), Lines{c.line}) << std::hex << c.value;
    }
}

TEST_F(WineLogSink, VerifyingLineShowsARealViewAddressWithOneHexPrefix)
{
    // A view of MapViewOfFile lies on a 64 KiB boundary, low in the 32-bit address space: leading
    // zeros in the rendering.
    TempFile file("log-view", std::vector<uint8_t>(100, 0));
    DWORD size = 0;
    const void *view = MapFileReadOnly(file.Path(), &size);
    ASSERT_NE(view, nullptr) << GetLastError();
    ElfImage image = {};
    EXPECT_EQ(ElfParseImage(&image, view, size), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(LogLines(), Lines{Printf("Verifying ELF kernel image (buf: 0x%08lX, len: 100)",
                                       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(view)))});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view) & 0xFFFFu, 0u);
    EXPECT_TRUE(UnmapViewOfFile(view));
}

TEST_F(WineLogSink, AgreesWithTheCRuntimesWhereTheirConversionsMeanTheSame)
{
    struct Case
    {
        const char *format;
        uint32_t value;
        const char *line;
    } cases[] = {
        {"Cannot open hypervisor device: %d", 2u, "Cannot open hypervisor device: 2"},
        {"Message to unexpected target %d", 0x80000000u, "Message to unexpected target -2147483648"},
        {"Message to unexpected target %d", 0xFFFFFFFFu, "Message to unexpected target -1"},
        {"ZwQueryValueKey failed: 0x%08x", 0xC0000024u, "ZwQueryValueKey failed: 0xc0000024"},
        {"ZwQueryValueKey failed: 0x%08x", 0x12u, "ZwQueryValueKey failed: 0x00000012"},
        {"%u|%X|%5d|%05d|%c%%", 4000000000u, nullptr},
    };
    for (const Case &c : cases)
    {
        CaptureLog();
        LogPrintf(c.format, c.value, c.value, 42, 42, 'q');
        // std::snprintf is mingw's C99 formatter in C++ builds, _snprintf msvcrt's own.
        char mingw[160], msvcrt[160];
        std::snprintf(mingw, sizeof(mingw), c.format, c.value, c.value, 42, 42, 'q');
        _snprintf(msvcrt, sizeof(msvcrt), c.format, c.value, c.value, 42, 42, 'q');
        msvcrt[sizeof(msvcrt) - 1] = 0;
        ASSERT_EQ(LogLines().size(), 1u);
        if (c.line != nullptr)
            EXPECT_EQ(LogLines()[0], c.line);
        else
            EXPECT_EQ(LogLines()[0], "4000000000|EE6B2800|   42|00042|q%");
        EXPECT_EQ(LogLines()[0], mingw) << c.format;
        EXPECT_EQ(LogLines()[0], msvcrt) << c.format;
    }
    CaptureLog();
    LogPrintf("Cannot lookup symbol %s", "gdt_page");
    EXPECT_EQ(LogLines(), Lines{"Cannot lookup symbol gdt_page"});
}

TEST_F(WineLogSink, LinesAreCutToTheirFirst159Characters)
{
    const size_t lengths[] = {0, 1, 158, 159, 160, 161, 400};
    for (size_t length : lengths)
    {
        std::string text(length, 'x');
        for (size_t i = 0; i < length; i++)
            text[i] = static_cast<char>('a' + i % 26);
        std::string expected = text.substr(0, 159);

        CaptureLog();
        LogPrintf("%s", text.c_str());
        EXPECT_EQ(LogLines(), Lines{expected}) << length;

        // A format without conversions is bounded alike.
        CaptureLog();
        LogPrintf(text.c_str());
        EXPECT_EQ(LogLines(), Lines{expected}) << length;
    }
    // A guest line: 152 characters of text behind "Guest: ".
    std::string guest(200, 'g');
    CaptureLog();
    LogPrintf("Guest: %s", guest.c_str());
    EXPECT_EQ(LogLines(), Lines{"Guest: " + guest.substr(0, 152)});
}

namespace
{
Lines CallbackLines;
DWORD CallbackThread = 0;

void ClobberingCallback(const char *Line)
{
    CallbackLines.emplace_back(Line);
    CallbackThread = GetCurrentThreadId();
    // A host that calls Windows in its callback leaves a last error of its own.
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xBAD0)));
    SetLastError(ERROR_ACCESS_DENIED);
}

DWORD WINAPI ReportFromThread(LPVOID)
{
    LogPrintf("from thread %u", static_cast<unsigned>(GetCurrentThreadId()));
    return 0;
}
} // namespace

TEST_F(WineLogSink, KeepsTheLastErrorAcrossTheHostsCallback)
{
    CallbackLines.clear();
    LogSetCallback(ClobberingCallback);
    const DWORD before[] = {0, ERROR_FILE_NOT_FOUND, ERROR_NOT_FOUND, 0xE0000001u};
    for (DWORD error : before)
    {
        SetLastError(error);
        LogPrintf("Cannot map kernel file: %d", static_cast<int>(error));
        EXPECT_EQ(GetLastError(), error);
    }
    EXPECT_EQ(CallbackLines, (Lines{"Cannot map kernel file: 0", "Cannot map kernel file: 2",
                                    "Cannot map kernel file: 1168", "Cannot map kernel file: -536870911"}));
}

TEST_F(WineLogSink, DeliversEachLineOnTheReportingThread)
{
    CallbackLines.clear();
    LogSetCallback(ClobberingCallback);
    LogPrintf("from the test thread");
    EXPECT_EQ(CallbackThread, GetCurrentThreadId());

    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, ReportFromThread, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(CallbackThread, id);
    EXPECT_EQ(CallbackLines,
              (Lines{"from the test thread", Printf("from thread %u", static_cast<unsigned>(id))}));
}

TEST_F(WineLogSink, ALaterCallbackReplacesTheEarlierOne)
{
    CallbackLines.clear();
    LogPrintf("to the capture");
    LogSetCallback(ClobberingCallback);
    LogPrintf("to the second callback");
    EXPECT_EQ(LogLines(), Lines{"to the capture"});
    EXPECT_EQ(CallbackLines, Lines{"to the second callback"});
}
