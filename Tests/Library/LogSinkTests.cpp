// The log sink: one bounded line per LogPrintf, one callback call per line, the registered
// callback replaced by the next LogSetCallback, the thread's last error left alone, and the
// renderings that every build must share.
#include "LogCapture.h"

#include <KernelImage.h>
#include <Log.h>
#include <Platform.h>
#include <QvServiceNative.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>

using namespace QvTest;

namespace
{

// Callbacks of their own, for the tests that count calls or change callbacks.
std::vector<std::string> g_first, g_second;
void First(const char *line)
{
    g_first.emplace_back(line);
}
void Second(const char *line)
{
    g_second.emplace_back(line);
}

// A callback that calls Windows and leaves its own error behind.
DWORD g_errorSeenInside;
void ChangesLastError(const char *line)
{
    g_first.emplace_back(line);
    g_errorSeenInside = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777)));
}

std::string Hex(uintptr_t value)
{
    std::ostringstream out;
    out << std::uppercase << std::hex << std::setw(static_cast<int>(PointerDigits)) << std::setfill('0')
        << value;
    return out.str();
}

std::string VerifyingLine(const void *buffer, const char *length)
{
    return "Verifying ELF kernel image (buf: 0x" + Hex(reinterpret_cast<uintptr_t>(buffer)) +
           ", len: " + length + ")";
}

class LogSink : public LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        g_first.clear();
        g_second.clear();
    }
    void TearDown() override
    {
        CaptureLog(); // leave the shared capture registered for the next suite
        LayerTest::TearDown();
    }
};

} // namespace

TEST_F(LogSink, LinesUpTo159CharactersArriveWholeLongerOnesAreCut)
{
    const size_t lengths[] = {0, 1, 158, 159, 160, 161, 300, 5000};
    for (size_t length : lengths)
    {
        ClearLog();
        std::string text(length, 'a');
        for (size_t i = 0; i < length; i++)
            text[i] = static_cast<char>('a' + i % 26);
        LogPrintf("%s", text.c_str());
        auto lines = LogLines();
        ASSERT_EQ(lines.size(), 1u) << length;
        EXPECT_EQ(lines[0], text.substr(0, 159)) << length;
    }
}

TEST_F(LogSink, CutAppliesToTheFormattedLineNotToItsParts)
{
    // The guest's text behind "Guest: ": 152 characters fit, the 153rd is cut.
    struct Case
    {
        size_t TextLength;
        size_t Kept;
    } cases[] = {{151, 151}, {152, 152}, {153, 152}, {400, 152}};
    for (const Case &c : cases)
    {
        ClearLog();
        std::string text(c.TextLength, 'g');
        text[0] = 'G';
        LogPrintf("Guest: %s", text.c_str());
        ASSERT_EQ(LogLines(), std::vector<std::string>{"Guest: " + text.substr(0, c.Kept)}) << c.TextLength;
    }

    // A format that is itself longer than a line, with a conversion past the cut.
    ClearLog();
    std::string format(200, 'f');
    format += "%d";
    LogPrintf(format.c_str(), 1168);
    ASSERT_EQ(LogLines(), std::vector<std::string>{std::string(159, 'f')});
}

TEST_F(LogSink, OneCallbackCallPerLine)
{
    LogSetCallback(First);
    LogPrintf("Creating VM monitor");
    LogPrintf("%s", "two\nlines in one message");
    LogPrintf("%s", "");
    std::string longText(1000, 'x');
    LogPrintf("%s", longText.c_str());
    ASSERT_EQ(g_first.size(), 4u);
    EXPECT_EQ(g_first[0], "Creating VM monitor");
    EXPECT_EQ(g_first[1], "two\nlines in one message");
    EXPECT_EQ(g_first[2], "");
    EXPECT_EQ(g_first[3], std::string(159, 'x'));
}

TEST_F(LogSink, SecondCallbackReplacesTheFirst)
{
    LogSetCallback(First);
    LogPrintf("Cannot map kernel file: %d", 2);
    LogSetCallback(Second);
    LogPrintf("Cannot map initrd file: %d", 3);
    LogPrintf("Creating VM monitor");
    EXPECT_EQ(g_first, std::vector<std::string>{"Cannot map kernel file: 2"});
    EXPECT_EQ(g_second, (std::vector<std::string>{"Cannot map initrd file: 3", "Creating VM monitor"}));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(LogSink, LineWithoutCallbackIsDropped)
{
    LogSetCallback(nullptr);
    SetLastError(1234);
    LogPrintf("Cannot open hypervisor device: %d", 2);
    EXPECT_EQ(GetLastError(), 1234u);

    // The dropped line is not kept for a callback registered later.
    LogSetCallback(First);
    LogPrintf("Creating VM monitor");
    EXPECT_EQ(g_first, std::vector<std::string>{"Creating VM monitor"});
}

TEST_F(LogSink, LastErrorSurvivesACallbackThatChangesIt)
{
    LogSetCallback(ChangesLastError);
    const DWORD errors[] = {0, 2, 1168, 0xC0000024u};
    for (DWORD error : errors)
    {
        g_errorSeenInside = 0xFFFFFFFFu;
        SetLastError(error);
        LogPrintf("Cannot create VM monitor: %d", static_cast<int>(error));
        EXPECT_EQ(g_errorSeenInside, error) << "the callback sees the caller's error";
        EXPECT_EQ(GetLastError(), error) << "and the caller keeps it";
    }
    EXPECT_EQ(g_first.size(), 4u);
}

TEST_F(LogSink, TheFourConversionsOfTheCatalogue)
{
    LogPrintf("ZwQueryValueKey failed: 0x%08x", 0xC0000024u);
    LogPrintf("ZwQueryValueKey failed: 0x%08x", 0x00000103u);
    LogPrintf("Message to unexpected target %d", 0xC0FFEE00u);
    LogPrintf("Message to unexpected target %d", 0x80000000u);
    LogPrintf("Incomplete message, %d bytes, expecting %d", 23, 0x7FFFFFFF);
    LogPrintf("Cannot lookup symbol %s", "qv_InitialHardwareState");
    LogPrintf("%s() bad section index", "ElfGetSymbolData");
    LogPrintf("Cannot map kernel file: %d", 2);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "ZwQueryValueKey failed: 0xc0000024",
                              "ZwQueryValueKey failed: 0x00000103",
                              "Message to unexpected target -1056969216",
                              "Message to unexpected target -2147483648",
                              "Incomplete message, 23 bytes, expecting 2147483647",
                              "Cannot lookup symbol qv_InitialHardwareState",
                              "ElfGetSymbolData() bad section index",
                              "Cannot map kernel file: 2",
                          }));
}

TEST_F(LogSink, VerifyingLineShowsTheAddressZeroPaddedInUpperCase)
{
    // Short images are refused before a byte is read, so any address will do.
    struct Case
    {
        uintptr_t Address;
        DWORD Length;
        const char *Shown;
    } cases[] = {
        {0x0, 0, "0"},
        {0xA, 1, "1"},
        {0xABC, 51, "51"},
        {0x1234ABCD, 7, "7"},
        {static_cast<uintptr_t>(-1) & ~static_cast<uintptr_t>(0xF), 51, "51"},
    };
    for (const Case &c : cases)
    {
        ClearLog();
        ElfImage image = {};
        const void *address = reinterpret_cast<const void *>(c.Address);
        EXPECT_EQ(ElfParseImage(&image, address, c.Length), ERROR_INSUFFICIENT_BUFFER);
        auto lines = LogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], VerifyingLine(address, c.Shown));
        // "0x" once, then exactly the width of a pointer in digits.
        size_t at = lines[0].find("0x");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(lines[0].find("0x", at + 1), std::string::npos);
        EXPECT_EQ(lines[0].find(',', at), at + 2 + PointerDigits);
    }
}

TEST_F(LogSink, VerifyingLineShowsLengthsOf2To31AndMoreAsNegative)
{
    // A zero-filled reservation of each length: the parser reads the header, finds e_ehsize 0 and
    // stops. A 32-bit process has room for 2 GiB but none for 4 GiB - 1: there the reservation
    // itself fails, as a view of that size fails with 8.
    struct Case
    {
        DWORD Length;
        const char *Shown;
        bool Fits;
    } cases[] = {{0x7FFFFFFFu, "2147483647", true},
                 {0x80000000u, "-2147483648", true},
                 {0xFFFFFFFFu, "-1", sizeof(void *) > 4}};
    for (const Case &c : cases)
    {
        void *view = mmap(nullptr, c.Length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (!c.Fits)
        {
            EXPECT_EQ(view, MAP_FAILED) << c.Length;
            EXPECT_EQ(errno, ENOMEM) << c.Length;
            if (view != MAP_FAILED)
                munmap(view, c.Length);
            continue;
        }
        ASSERT_NE(view, MAP_FAILED) << c.Length;
        ClearLog();
        ElfImage image = {};
        EXPECT_EQ(ElfParseImage(&image, view, c.Length), ERROR_INVALID_DATA);
        EXPECT_EQ(LogLines(), std::vector<std::string>{VerifyingLine(view, c.Shown)});
        munmap(view, c.Length);
    }
}
