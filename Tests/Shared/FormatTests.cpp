// The library's own bounded formatter: every conversion it knows, widths and the '0' flag, what a
// cut leaves in the buffer, what an unknown conversion returns, and the narrow/wide string rules;
// then the log sink over it in each build's process and C runtime: a pointer in as many upper-case
// digits as the build's pointers have, agreement with the C runtime on the conversions that mean
// the same there, the 159-character bound, the last error kept across the host's callback, and
// delivery on the reporting thread. Runs on both platforms (DeviceTest.h).
#include "DeviceTest.h"
#include "ElfBuilder.h"

#include <Format.h>
#include <KernelImage.h>
#include <Log.h>
#include <Platform.h>
#include <QvServiceNative.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef QV_WIN32_LAYER
#include <thread>
#endif

using namespace QvTest;

namespace
{

using WideString = std::basic_string<WCHAR>;

struct Narrow
{
    int Result;
    std::string Text;
};

// Formats into a roomy buffer; no format attribute, so that tests may hand it wide strings for
// %ls and conversions the formatter does not know.
Narrow FormatN(const char *format, ...)
{
    char buffer[256];
    std::memset(buffer, 'Z', sizeof(buffer));
    va_list arguments;
    va_start(arguments, format);
    int result = FormatNarrowV(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return {result, std::string(buffer, strnlen(buffer, sizeof(buffer)))};
}

int FormatInto(char *buffer, size_t capacity, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int result = FormatNarrowV(buffer, capacity, format, arguments);
    va_end(arguments);
    return result;
}

std::string Zeros(size_t count)
{
    return std::string(count, '0');
}

struct NarrowCase
{
    const char *What;
    Narrow Got;
    std::string Expected;
};

} // namespace

TEST(Format, EachNarrowConversionRendersAsDocumented)
{
    const std::vector<NarrowCase> cases = {
        {"%d zero", FormatN("%d", 0), "0"},
        {"%d positive", FormatN("%d", 1234567), "1234567"},
        {"%d negative", FormatN("%d", -42), "-42"},
        {"%d INT_MAX", FormatN("%d", INT_MAX), "2147483647"},
        {"%d INT_MIN", FormatN("%d", INT_MIN), "-2147483648"},
        {"%d of 2^31", FormatN("%d", 0x80000000u), "-2147483648"},
        {"%d of a tag with its top bit set", FormatN("%d", 0xC0FFEE00u), "-1056969216"},
        {"%d of 2^32-1", FormatN("%d", 0xFFFFFFFFu), "-1"},
        {"%i", FormatN("%i", -7), "-7"},
        {"%u of 2^32-1", FormatN("%u", 0xFFFFFFFFu), "4294967295"},
        {"%u of 2^31", FormatN("%u", 0x80000000u), "2147483648"},
        {"%x", FormatN("%x", 0xDEADBEEFu), "deadbeef"},
        {"%X", FormatN("%X", 0xDEADBEEFu), "DEADBEEF"},
        {"%x zero", FormatN("%x", 0u), "0"},
        {"%08x of a native status", FormatN("%08x", 0xC0000024u), "c0000024"},
        {"%08x pads", FormatN("%08x", 0x24u), "00000024"},
        {"%08x of zero", FormatN("%08x", 0u), "00000000"},
        {"%8x pads with spaces", FormatN("%8x", 0x24u), "      24"},
        {"%2x wider than its width", FormatN("%2x", 0x12345u), "12345"},
        {"%5d pads before the sign", FormatN("%5d", -42), "  -42"},
        {"%05d pads after the sign", FormatN("%05d", -42), "-0042"},
        {"%05u", FormatN("%05u", 42u), "00042"},
        {"%1d narrower than the number", FormatN("%1d", 12345), "12345"},
        {"%c", FormatN("%c", 'A'), "A"},
        {"%c of a high byte", FormatN("%c", 0xE9), "\xE9"},
        {"%s", FormatN("%s", "kernel"), "kernel"},
        {"%s empty", FormatN("[%s]", ""), "[]"},
        {"%s with high bytes, unchanged", FormatN("%s", "\x80\xFF\xE9"), "\x80\xFF\xE9"},
        {"%6s pads on the left", FormatN("%6s", "ab"), "    ab"},
        {"%s of null", FormatN("%s", static_cast<const char *>(nullptr)), "(null)"},
        {"%hs", FormatN("%hs", "narrow"), "narrow"},
        {"%ls of a wide string", FormatN("%ls", QV_W("wide")), "wide"},
        {"%ls keeps units up to 0xFF", FormatN("%ls", QV_W("\u00E9\u0080\u00FF")), "\xE9\x80\xFF"},
        {"%ls turns larger units into ?", FormatN("%ls", QV_W("a\u0100\u20ACb")), "a??b"},
        {"%ls of null", FormatN("%ls", static_cast<const WCHAR *>(nullptr)), "(null)"},
        {"%%", FormatN("100%%"), "100%"},
        {"text around conversions", FormatN("Cannot load section %s: %d", ".text", 1168),
         "Cannot load section .text: 1168"},
        {"%p of zero", FormatN("%p", static_cast<void *>(nullptr)), Zeros(PointerDigits)},
        {"%p pads and upper-cases", FormatN("%p", reinterpret_cast<void *>(static_cast<uintptr_t>(0xABCDEF))),
         Zeros(PointerDigits - 6) + "ABCDEF"},
        {"%p of the largest address", FormatN("%p", reinterpret_cast<void *>(UINTPTR_MAX)),
         std::string(PointerDigits, 'F')},
    };
    for (const NarrowCase &c : cases)
    {
        EXPECT_EQ(c.Got.Text, c.Expected) << c.What;
        EXPECT_EQ(c.Got.Result, static_cast<int>(c.Expected.size())) << c.What;
    }
}

TEST(Format, CutTextReturnsTheWholeLengthAndStaysTerminated)
{
    const std::string whole = "Cannot lookup symbol qv_InitialHardwareState: 1168";
    for (size_t capacity = 1; capacity <= whole.size() + 2; capacity++)
    {
        // Exactly `capacity` bytes on the heap: a write past them fails under the sanitizers.
        std::unique_ptr<char[]> buffer(new char[capacity]);
        std::memset(buffer.get(), 'Z', capacity);
        int result = FormatInto(buffer.get(), capacity, "Cannot lookup symbol %s: %d",
                                "qv_InitialHardwareState", 1168);
        EXPECT_EQ(result, static_cast<int>(whole.size())) << capacity;
        size_t kept = std::min(capacity - 1, whole.size());
        EXPECT_EQ(std::string(buffer.get(), kept), whole.substr(0, kept)) << capacity;
        EXPECT_EQ(buffer[kept], '\0') << capacity;
    }
}

TEST(Format, CutInsideEachKindOfConversion)
{
    struct Case
    {
        const char *Format;
        uint32_t Value;
        const char *Whole;
    } cases[] = {
        {"x%dy", 0x80000000u, "x-2147483648y"},
        {"x%08xy", 0xC0000024u, "xc0000024y"},
        {"x%10uy", 7u, "x         7y"},
    };
    for (const Case &c : cases)
    {
        const std::string whole = c.Whole;
        for (size_t capacity = 1; capacity <= whole.size() + 1; capacity++)
        {
            std::unique_ptr<char[]> buffer(new char[capacity]);
            int result = FormatInto(buffer.get(), capacity, c.Format, c.Value);
            EXPECT_EQ(result, static_cast<int>(whole.size())) << c.Format << " " << capacity;
            EXPECT_EQ(std::string(buffer.get()), whole.substr(0, capacity - 1))
                << c.Format << " " << capacity;
        }
    }
}

TEST(Format, ZeroCapacityWritesNothingAndMeasures)
{
    char guard = 'Z';
    EXPECT_EQ(FormatInto(&guard, 0, "len: %d %s", 1234, "abc"), 13);
    EXPECT_EQ(guard, 'Z');
    EXPECT_EQ(FormatInto(nullptr, 0, "len: %d %s", 1234, "abc"), 13);
}

TEST(Format, UnknownConversionReturnsMinusOneAndTerminates)
{
    struct Case
    {
        const char *Format;
        const char *Kept;
    } cases[] = {
        {"ab%qcd", "ab"},
        {"%y", ""},
        {"ab%", "ab"},   // a format that ends inside a conversion
        {"ab%08", "ab"}, // ... after its width
        {"ab%l", "ab"},  // ... after its size
        {"%d then %k", "1 then "},
    };
    for (const Case &c : cases)
    {
        char buffer[32];
        std::memset(buffer, 'Z', sizeof(buffer));
        EXPECT_EQ(FormatInto(buffer, sizeof(buffer), c.Format, 1), -1) << c.Format;
        EXPECT_EQ(std::string(buffer, strnlen(buffer, sizeof(buffer))), c.Kept) << c.Format;
    }
}

namespace
{

struct Wide
{
    int Result;
    WideString Text;
};

Wide FormatW(const WCHAR *format, ...)
{
    WCHAR buffer[128];
    for (WCHAR &unit : buffer)
        unit = QV_W('Z');
    va_list arguments;
    va_start(arguments, format);
    int result = FormatWideV(buffer, 128, format, arguments);
    va_end(arguments);
    size_t length = 0;
    while (length < 128 && buffer[length] != 0)
        length++;
    return {result, WideString(buffer, length)};
}

struct WideCase
{
    const char *What;
    Wide Got;
    WideString Expected;
};

} // namespace

TEST(Format, EachWideConversionRendersAsDocumented)
{
    WideString pointerDigits(PointerDigits - 4, QV_W('0'));
    const std::vector<WideCase> cases = {
        {"%s is a wide string", FormatW(QV_W("%s"), QV_W("Velvane")), QV_W("Velvane")},
        {"%ls is a wide string", FormatW(QV_W("%ls"), QV_W("Velvane")), QV_W("Velvane")},
        {"%s keeps units above 0xFF", FormatW(QV_W("%s"), QV_W("\u20AC\u0100")), QV_W("\u20AC\u0100")},
        {"%hs is a narrow string", FormatW(QV_W("%hs"), "Velvane"), QV_W("Velvane")},
        {"%hs widens 0x80..0xFF to the same unit", FormatW(QV_W("%hs"), "\x80\xA0\xE9\xFF"),
         QV_W("\u0080\u00A0\u00E9\u00FF")},
        {"%hs of null", FormatW(QV_W("%hs"), static_cast<const char *>(nullptr)), QV_W("(null)")},
        {"%s of null", FormatW(QV_W("%s"), static_cast<const WCHAR *>(nullptr)), QV_W("(null)")},
        {"%4hs pads", FormatW(QV_W("%4hs"), "ab"), QV_W("  ab")},
        {"format text above 0xFF", FormatW(QV_W("\u20AC%d\u00E9"), 5), QV_W("\u20AC5\u00E9")},
        {"%d", FormatW(QV_W("%d"), 0x80000000u), QV_W("-2147483648")},
        {"%u", FormatW(QV_W("%u"), 0xFFFFFFFFu), QV_W("4294967295")},
        {"%08x", FormatW(QV_W("%08x"), 0xC0000024u), QV_W("c0000024")},
        {"%X", FormatW(QV_W("%X"), 0xABCu), QV_W("ABC")},
        {"%p", FormatW(QV_W("%p"), reinterpret_cast<void *>(static_cast<uintptr_t>(0xBEEF))),
         pointerDigits + QV_W("BEEF")},
        {"registry path", FormatW(QV_W("\\Registry\\Machine\\%hs\\%s"), "Software", QV_W("Velvane")),
         QV_W("\\Registry\\Machine\\Software\\Velvane")},
        {"%%", FormatW(QV_W("%%")), QV_W("%")},
    };
    for (const WideCase &c : cases)
    {
        EXPECT_TRUE(c.Got.Text == c.Expected) << c.What;
        EXPECT_EQ(c.Got.Result, static_cast<int>(c.Expected.size())) << c.What;
    }
}

TEST(Format, WideCutAndUnknownConversion)
{
    const WideString whole = QV_W("\\Registry\\Machine\\Software");
    for (size_t capacity = 1; capacity <= whole.size() + 1; capacity++)
    {
        std::unique_ptr<WCHAR[]> buffer(new WCHAR[capacity]);
        EXPECT_EQ(FormatWide(buffer.get(), capacity, QV_W("\\Registry\\Machine\\%hs"), "Software"),
                  static_cast<int>(whole.size()))
            << capacity;
        EXPECT_TRUE(WideString(buffer.get()) == whole.substr(0, capacity - 1)) << capacity;
    }

    WCHAR buffer[16];
    EXPECT_EQ(FormatWide(buffer, 16, QV_W("ab%qcd")), -1);
    EXPECT_TRUE(WideString(buffer) == QV_W("ab"));
}

// Once the text has been cut, later conversions store nothing: the guard bytes behind a buffer of
// exactly its capacity stay as they were, and a null buffer of capacity 0 only measures. Strings
// of the format's own width are copied in one piece, so each row cuts before, inside and behind
// one of them.
TEST(Format, NothingIsStoredOnceTheTextIsCut)
{
    const std::string whole = "abcdefghijk-7";
    const size_t guard = 16;
    for (size_t capacity : {0, 1, 2, 6, 7, 9, 10, 12, 13, 14})
    {
        std::vector<char> block(capacity + guard, 'Z');
        char *buffer = capacity == 0 ? nullptr : block.data();
        EXPECT_EQ(FormatInto(buffer, capacity, "%s%s%s%c%d", "abcdef", "ghi", "jk", '-', 7),
                  static_cast<int>(whole.size()))
            << capacity;
        if (capacity != 0)
            EXPECT_EQ(std::string(block.data()), whole.substr(0, capacity - 1)) << capacity;
        EXPECT_EQ(std::string(block.begin() + static_cast<long>(capacity), block.end()),
                  std::string(guard, 'Z'))
            << capacity;
    }

    const WideString wide = QV_W("Software\\Velvane");
    for (size_t capacity : {0, 1, 5, 9, 10, 16, 17})
    {
        std::vector<WCHAR> block(capacity + guard, QV_W('Z'));
        WCHAR *buffer = capacity == 0 ? nullptr : block.data();
        EXPECT_EQ(FormatWide(buffer, capacity, QV_W("%s\\%s"), QV_W("Software"), QV_W("Velvane")),
                  static_cast<int>(wide.size()))
            << capacity;
        if (capacity != 0)
            EXPECT_TRUE(WideString(block.data()) == wide.substr(0, capacity - 1)) << capacity;
        EXPECT_TRUE(WideString(block.begin() + static_cast<long>(capacity), block.end()) ==
                    WideString(guard, QV_W('Z')))
            << capacity;
    }
}

// ---- The log sink in the build's process and C runtime ---------------------------------------

namespace
{

std::vector<std::string> CallbackLines;
// The reporting thread as the callback saw it: the address of a variable each thread has its own.
const void *CallbackThread = nullptr;
thread_local int ThreadMarker = 0;

void ClobberingCallback(const char *Line)
{
    CallbackLines.emplace_back(Line);
    CallbackThread = &ThreadMarker;
    // A host that calls Windows in its callback leaves a last error of its own.
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xBAD0)));
    SetLastError(ERROR_ACCESS_DENIED);
}

// What the reporting thread itself takes for its marker.
const void *ReporterThread = nullptr;

void ReportFromThread()
{
    ReporterThread = &ThreadMarker;
    LogPrintf("from another thread");
}

#ifdef QV_WIN32_LAYER
void RunOnAnotherThread(void (*body)())
{
    std::thread(body).join();
}
#else
DWORD WINAPI ThreadBody(LPVOID body)
{
    reinterpret_cast<void (*)()>(body)();
    return 0;
}

void RunOnAnotherThread(void (*body)())
{
    HANDLE thread = CreateThread(nullptr, 0, ThreadBody, reinterpret_cast<LPVOID>(body), 0, nullptr);
    ASSERT_NE(thread, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
}
#endif

// A pointer as the library renders it: upper-case hex digits, as many as a pointer of this build
// has.
std::string PointerText(uintptr_t value)
{
    std::ostringstream out;
    out << std::uppercase << std::hex << std::setw(static_cast<int>(PointerDigits)) << std::setfill('0')
        << value;
    return out.str();
}

class FormattedLog : public PlatformTest
{
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        CallbackLines.clear();
        CallbackThread = nullptr;
    }
    void TearDown() override
    {
        CaptureLog(); // leave the shared capture registered for the next suite
        PlatformTest::TearDown();
    }
};

} // namespace

TEST_F(FormattedLog, PointersAreUpperCaseDigitsAsWideAsAPointer)
{
#ifdef _WIN32
    static_assert(sizeof(void *) == 4, "the product is a 32-bit process");
    EXPECT_EQ(PointerDigits, 8u);
#endif
    const uintptr_t cases[] = {0x00000000u, 0x00000001u, 0x00000ABCu, 0x00410000u, 0x1234ABCDu, 0xFFFFFFFFu};
    for (uintptr_t value : cases)
    {
        ClearLog();
        LogPrintf("[%p]", reinterpret_cast<void *>(value));
        EXPECT_EQ(LogLines(), std::vector<std::string>{"[" + PointerText(value) + "]"}) << std::hex << value;
    }
}

TEST_F(FormattedLog, VerifyingLineShowsARealViewAddressWithOneHexPrefix)
{
    // A view of MapViewOfFile: on Windows it lies on a 64 KiB boundary, low in the 32-bit address
    // space, so that the rendering has leading zeros.
    const std::string path = WriteTempFile("log-view", std::vector<uint8_t>(100, 0));
    DWORD size = 0;
    const void *view = MapFileReadOnly(path.c_str(), &size);
    ASSERT_NE(view, nullptr) << GetLastError();
    ElfImage image = {};
    EXPECT_EQ(ElfParseImage(&image, view, size), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(LogLines(),
              std::vector<std::string>{"Verifying ELF kernel image (buf: 0x" +
                                       PointerText(reinterpret_cast<uintptr_t>(view)) + ", len: 100)"});
#ifndef QV_WIN32_LAYER
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view) & 0xFFFFu, 0u);
#endif
    EXPECT_TRUE(UnmapViewOfFile(view));
    std::remove(path.c_str());
}

TEST_F(FormattedLog, AgreesWithTheCRuntimeWhereItsConversionsMeanTheSame)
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
        {"%u|%X|%5d|%05d|%c%%", 4000000000u, "4000000000|EE6B2800|   42|00042|q%"},
    };
    for (const Case &c : cases)
    {
        ClearLog();
        LogPrintf(c.format, c.value, c.value, 42, 42, 'q');
        ASSERT_EQ(LogLines().size(), 1u) << c.format;
        EXPECT_EQ(LogLines()[0], c.line);
        // std::snprintf is the C library's (on Windows mingw's C99 formatter in C++ builds), and
        // _snprintf msvcrt's own.
        char runtime[160];
        std::snprintf(runtime, sizeof(runtime), c.format, c.value, c.value, 42, 42, 'q');
        EXPECT_EQ(LogLines()[0], runtime) << c.format;
#ifdef _WIN32
        char msvcrt[160];
        _snprintf(msvcrt, sizeof(msvcrt), c.format, c.value, c.value, 42, 42, 'q');
        msvcrt[sizeof(msvcrt) - 1] = 0;
        EXPECT_EQ(LogLines()[0], msvcrt) << c.format;
#endif
    }
    ClearLog();
    LogPrintf("Cannot lookup symbol %s", "gdt_page");
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Cannot lookup symbol gdt_page"});
}

TEST_F(FormattedLog, LinesAreCutToTheirFirst159Characters)
{
    const size_t lengths[] = {0, 1, 158, 159, 160, 161, 400};
    for (size_t length : lengths)
    {
        std::string text(length, 'x');
        for (size_t i = 0; i < length; i++)
            text[i] = static_cast<char>('a' + i % 26);
        const std::vector<std::string> expected = {text.substr(0, 159)};

        ClearLog();
        LogPrintf("%s", text.c_str());
        EXPECT_EQ(LogLines(), expected) << length;

        // A format without conversions is bounded alike.
        ClearLog();
        LogPrintf(text.c_str());
        EXPECT_EQ(LogLines(), expected) << length;
    }
    // A guest line: 152 characters of text behind "Guest: ".
    std::string guest(200, 'g');
    ClearLog();
    LogPrintf("Guest: %s", guest.c_str());
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Guest: " + guest.substr(0, 152)});
}

TEST_F(FormattedLog, KeepsTheLastErrorAcrossTheHostsCallback)
{
    LogSetCallback(ClobberingCallback);
    const DWORD before[] = {0, ERROR_FILE_NOT_FOUND, ERROR_NOT_FOUND, 0xE0000001u};
    for (DWORD error : before)
    {
        SetLastError(error);
        LogPrintf("Cannot map kernel file: %d", static_cast<int>(error));
        EXPECT_EQ(GetLastError(), error);
    }
    EXPECT_EQ(CallbackLines, (std::vector<std::string>{
                                 "Cannot map kernel file: 0", "Cannot map kernel file: 2",
                                 "Cannot map kernel file: 1168", "Cannot map kernel file: -536870911"}));
}

TEST_F(FormattedLog, DeliversEachLineOnTheReportingThread)
{
    LogSetCallback(ClobberingCallback);
    LogPrintf("from the test thread");
    EXPECT_EQ(CallbackThread, &ThreadMarker);

    RunOnAnotherThread(ReportFromThread);
    ASSERT_NE(ReporterThread, nullptr);
    EXPECT_NE(ReporterThread, static_cast<const void *>(&ThreadMarker));
    EXPECT_EQ(CallbackThread, ReporterThread);
    EXPECT_EQ(CallbackLines, (std::vector<std::string>{"from the test thread", "from another thread"}));
}

TEST_F(FormattedLog, ALaterCallbackReplacesTheEarlierOne)
{
    LogPrintf("to the capture");
    LogSetCallback(ClobberingCallback);
    LogPrintf("to the second callback");
    EXPECT_EQ(LogLines(), std::vector<std::string>{"to the capture"});
    EXPECT_EQ(CallbackLines, std::vector<std::string>{"to the second callback"});
}
