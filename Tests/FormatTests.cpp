// The library's own bounded formatter: every conversion it knows, widths and the '0' flag, what a
// cut leaves in the buffer, what an unknown conversion returns, and the narrow/wide string rules.
#include "LogCapture.h"

#include <NativeInternal.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace QvTest;

namespace
{

// Runs FormatNarrowV, FormatWideV and FormatWide on literal formats and compares both the stored
// text and the returned number. The small variadic wrappers only turn their arguments into a
// va_list, and the table tests call them while the table is being built, so a loop afterwards just
// compares. The rule behind most checks is that the result is the length of the full text without
// its terminator, however little of it fits, and -1 for a conversion that is not known. Other
// tests walk the capacity across the text so that the cut falls at many different places.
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
    // The filler makes a missing terminator visible: the text would then run on into Z characters,
    // and strnlen below still stops at the end of the buffer.
    std::memset(buffer, 'Z', sizeof(buffer));
    va_list arguments;
    va_start(arguments, format);
    int result = FormatNarrowV(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return {result, std::string(buffer, strnlen(buffer, sizeof(buffer)))};
}

// Unlike FormatN, this leaves the buffer and its capacity to the caller, so that tests can pass a
// tight buffer, a capacity of 0 or a null pointer.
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

// Got is filled by a FormatN call inside the table row, so the formatting has finished before the
// first comparison; What names the row when one fails.
struct NarrowCase
{
    const char *What;
    Narrow Got;
    std::string Expected;
};

} // namespace

TEST(Format, EachNarrowConversionRendersAsDocumented)
{
    // Unsigned arguments to %d check that the 32 bits are read as signed: 0xC0FFEE00 is
    // 3237998080, and less 2^32 that is -1056969216. The width counts the sign, so %05d of -42 has
    // room for two zeros and puts them after the minus, while %5d puts two spaces before it. A
    // width never shortens a number. For %p the zeros fill up to PointerDigits, six fewer than
    // that for ABCDEF.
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
        {"%ls of a wide string", FormatN("%ls", u"wide"), "wide"},
        {"%ls keeps units up to 0xFF", FormatN("%ls", u"\u00E9\u0080\u00FF"), "\xE9\x80\xFF"},
        {"%ls turns larger units into ?", FormatN("%ls", u"a\u0100\u20ACb"), "a??b"},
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
        // The returned length leaves out the terminating zero, and padding counts as text: 8 for
        // %08x of zero.
        EXPECT_EQ(c.Got.Result, static_cast<int>(c.Expected.size())) << c.What;
    }
}

TEST(Format, CutTextReturnsTheWholeLengthAndStaysTerminated)
{
    const std::string whole = "Cannot lookup symbol qv_InitialHardwareState: 1168";
    // The whole text has 50 characters. Capacity 1 leaves room for the terminator only, 51 is the
    // first that holds everything, and 52 has one byte to spare.
    for (size_t capacity = 1; capacity <= whole.size() + 2; capacity++)
    {
        // Exactly `capacity` bytes on the heap: a write past them fails under the sanitizers.
        std::unique_ptr<char[]> buffer(new char[capacity]);
        std::memset(buffer.get(), 'Z', capacity);
        int result = FormatInto(buffer.get(), capacity, "Cannot lookup symbol %s: %d",
                                "qv_InitialHardwareState", 1168);
        EXPECT_EQ(result, static_cast<int>(whole.size())) << capacity;
        // One byte is always reserved for the terminator. With capacity 10, kept is 9: the buffer
        // holds "Cannot lo", buffer[9] is zero, and the result is still 50.
        size_t kept = std::min(capacity - 1, whole.size());
        EXPECT_EQ(std::string(buffer.get(), kept), whole.substr(0, kept)) << capacity;
        EXPECT_EQ(buffer[kept], '\0') << capacity;
    }
}

TEST(Format, CutInsideEachKindOfConversion)
{
    // The rows put a sign with digits, zero-padded hex and space padding between two letters. The
    // cut passes through each of them, and the final y would show up if text behind the cut were
    // still stored. With capacity 5 the first row keeps "x-21".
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
            // Reads up to the first zero, so this also depends on the terminator being in place at
            // every capacity.
            EXPECT_EQ(std::string(buffer.get()), whole.substr(0, capacity - 1))
                << c.Format << " " << capacity;
        }
    }
}

TEST(Format, ZeroCapacityWritesNothingAndMeasures)
{
    // With capacity 0 not even a terminator may be written, so the one byte handed over must stay
    // as it is. The result is still the full length: "len: 1234 abc" has 13 characters.
    char guard = 'Z';
    EXPECT_EQ(FormatInto(&guard, 0, "len: %d %s", 1234, "abc"), 13);
    EXPECT_EQ(guard, 'Z');
    // A null buffer is accepted together with capacity 0, which lets a caller measure first.
    EXPECT_EQ(FormatInto(nullptr, 0, "len: %d %s", 1234, "abc"), 13);
}

TEST(Format, UnknownConversionReturnsMinusOneAndTerminates)
{
    // Kept is the text before the conversion that stopped the formatter; nothing behind it is
    // stored, so "cd" is missing in the first row. The last row shows that conversions before the
    // unknown one are still rendered.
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
        // The argument 1 is passed to every format, but only the last row has a known conversion
        // that uses it.
        EXPECT_EQ(FormatInto(buffer, sizeof(buffer), c.Format, 1), -1) << c.Format;
        EXPECT_EQ(std::string(buffer, strnlen(buffer, sizeof(buffer))), c.Kept) << c.Format;
    }
}

namespace
{

// The counterpart of Narrow in 16-bit units: Text holds what comes before the first zero unit, and
// Result counts units, not bytes.
struct Wide
{
    int Result;
    std::u16string Text;
};

Wide FormatW(const WCHAR *format, ...)
{
    WCHAR buffer[128];
    for (WCHAR &unit : buffer)
        unit = u'Z';
    va_list arguments;
    va_start(arguments, format);
    // The capacity is given in units, so it is the array's length and not sizeof(buffer), which
    // would be twice as much.
    int result = FormatWideV(buffer, 128, format, arguments);
    va_end(arguments);
    size_t length = 0;
    // The bound keeps the search inside the array when no zero unit was written; the text then has
    // all 128 units and the row fails.
    while (length < 128 && buffer[length] != 0)
        length++;
    return {result, std::u16string(buffer, length)};
}

// Built like NarrowCase, with Got computed by FormatW while the table is set up.
struct WideCase
{
    const char *What;
    Wide Got;
    std::u16string Expected;
};

} // namespace

TEST(Format, EachWideConversionRendersAsDocumented)
{
    // 0xBEEF has four digits, so the zeros in front of it fill the remaining PointerDigits - 4
    // places.
    std::u16string pointerDigits(PointerDigits - 4, u'0');
    // In a wide format %s takes a wide string, as %ls does, and %hs a narrow one. The row with
    // bytes from 0x80 up guards against sign extension: where char is signed, a plain conversion
    // would turn 0x80 into the unit 0xFF80 instead of 0x0080.
    const std::vector<WideCase> cases = {
        {"%s is a wide string", FormatW(u"%s", u"Velvane"), u"Velvane"},
        {"%ls is a wide string", FormatW(u"%ls", u"Velvane"), u"Velvane"},
        {"%s keeps units above 0xFF", FormatW(u"%s", u"\u20AC\u0100"), u"\u20AC\u0100"},
        {"%hs is a narrow string", FormatW(u"%hs", "Velvane"), u"Velvane"},
        {"%hs widens 0x80..0xFF to the same unit", FormatW(u"%hs", "\x80\xA0\xE9\xFF"),
         u"\u0080\u00A0\u00E9\u00FF"},
        {"%hs of null", FormatW(u"%hs", static_cast<const char *>(nullptr)), u"(null)"},
        {"%s of null", FormatW(u"%s", static_cast<const WCHAR *>(nullptr)), u"(null)"},
        {"%4hs pads", FormatW(u"%4hs", "ab"), u"  ab"},
        {"format text above 0xFF", FormatW(u"\u20AC%d\u00E9", 5), u"\u20AC5\u00E9"},
        {"%d", FormatW(u"%d", 0x80000000u), u"-2147483648"},
        {"%u", FormatW(u"%u", 0xFFFFFFFFu), u"4294967295"},
        {"%08x", FormatW(u"%08x", 0xC0000024u), u"c0000024"},
        {"%X", FormatW(u"%X", 0xABCu), u"ABC"},
        {"%p", FormatW(u"%p", reinterpret_cast<void *>(static_cast<uintptr_t>(0xBEEF))),
         pointerDigits + u"BEEF"},
        {"registry path", FormatW(u"\\Registry\\Machine\\%hs\\%s", "Software", u"Velvane"),
         u"\\Registry\\Machine\\Software\\Velvane"},
        {"%%", FormatW(u"%%"), u"%"},
    };
    for (const WideCase &c : cases)
    {
        // The texts are compared inside EXPECT_TRUE, so a failure reports the row's name but not
        // the two strings.
        EXPECT_TRUE(c.Got.Text == c.Expected) << c.What;
        EXPECT_EQ(c.Got.Result, static_cast<int>(c.Expected.size())) << c.What;
    }
}

TEST(Format, WideCutAndUnknownConversion)
{
    const std::u16string whole = u"\\Registry\\Machine\\Software";
    // The text has 26 units, 18 of them from the format itself. Capacities up to 19 therefore keep
    // format text only, 20 to 26 cut inside the narrow string while it is being widened, and 27
    // holds everything.
    for (size_t capacity = 1; capacity <= whole.size() + 1; capacity++)
    {
        std::unique_ptr<WCHAR[]> buffer(new WCHAR[capacity]);
        EXPECT_EQ(FormatWide(buffer.get(), capacity, u"\\Registry\\Machine\\%hs", "Software"),
                  static_cast<int>(whole.size()))
            << capacity;
        EXPECT_TRUE(std::u16string(buffer.get()) == whole.substr(0, capacity - 1)) << capacity;
    }

    WCHAR buffer[16];
    // The wide formatter follows the narrow one here: -1, with the text before the unknown
    // conversion kept and terminated.
    EXPECT_EQ(FormatWide(buffer, 16, u"ab%qcd"), -1);
    EXPECT_TRUE(std::u16string(buffer) == u"ab");
}

// Once the text has been cut, later conversions store nothing: the guard bytes behind a buffer of
// exactly its capacity stay as they were, and a null buffer of capacity 0 only measures. Strings
// of the format's own width are copied in one piece, so each row cuts before, inside and behind
// one of them.
TEST(Format, NothingIsStoredOnceTheTextIsCut)
{
    const std::string whole = "abcdefghijk-7";
    const size_t guard = 16;
    // The pieces end after 6, 9, 11, 12 and 13 characters, and one place goes to the terminator.
    // Capacity 6 thus cuts inside "abcdef" and 7 just behind it, 9 and 10 do the same for "ghi",
    // 12 ends after "jk", 13 loses only the digit, and 14 fits the whole text.
    for (size_t capacity : {0, 1, 2, 6, 7, 9, 10, 12, 13, 14})
    {
        // The block is larger than the capacity told to the formatter, so a write past the limit
        // lands in the guard, where the comparison below finds it.
        std::vector<char> block(capacity + guard, 'Z');
        char *buffer = capacity == 0 ? nullptr : block.data();
        EXPECT_EQ(FormatInto(buffer, capacity, "%s%s%s%c%d", "abcdef", "ghi", "jk", '-', 7),
                  static_cast<int>(whole.size()))
            << capacity;
        // With capacity 0 there is no terminator to read up to, so the text is compared only from
        // capacity 1 on.
        if (capacity != 0)
            EXPECT_EQ(std::string(block.data()), whole.substr(0, capacity - 1)) << capacity;
        EXPECT_EQ(std::string(block.begin() + static_cast<long>(capacity), block.end()),
                  std::string(guard, 'Z'))
            << capacity;
    }

    const std::u16string wide = u"Software\\Velvane";
    // "Software" has 8 units and the whole text 16. Capacity 5 cuts inside the first string, 9
    // keeps exactly that string, 10 adds the backslash, 16 loses the last unit and 17 fits
    // everything.
    for (size_t capacity : {0, 1, 5, 9, 10, 16, 17})
    {
        std::vector<WCHAR> block(capacity + guard, u'Z');
        WCHAR *buffer = capacity == 0 ? nullptr : block.data();
        EXPECT_EQ(FormatWide(buffer, capacity, u"%s\\%s", u"Software", u"Velvane"),
                  static_cast<int>(wide.size()))
            << capacity;
        if (capacity != 0)
            EXPECT_TRUE(std::u16string(block.data()) == wide.substr(0, capacity - 1)) << capacity;
        // The guard is counted in units as well, so it starts at index capacity of the block,
        // right behind the last unit the formatter may use.
        EXPECT_TRUE(std::u16string(block.begin() + static_cast<long>(capacity), block.end()) ==
                    std::u16string(guard, u'Z'))
            << capacity;
    }
}
