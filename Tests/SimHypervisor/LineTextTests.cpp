// The line builder of the drivers and the model (Common/LineText.h): a table of what each piece
// and each format writes, and the cut at the buffer's end, which never writes past it.
#include "CaseRows.h"

#include <LineText.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace
{

using QvTest::operator<<; // the rows print as their names

struct LineCase
{
    const char *name;
    uint32_t capacity; // of the buffer, its NUL included
    std::function<void(LineText *)> write;
    const char *expected;
};

const LineCase kCases[] = {
    {"Put", 64,
     [](LineText *l) {
         LinePut(l, "driver: ");
         LinePut(l, "VM");
     },
     "driver: VM"},
    {"PutFieldStopsAtItsSize", 64, [](LineText *l) { LinePutField(l, "abcdef", 3); }, "abc"},
    {"PutFieldStopsAtANul", 64, [](LineText *l) { LinePutField(l, "ab\0cd", 5); }, "ab"},
    {"DecimalZero", 64, [](LineText *l) { LineDecimal(l, 0); }, "0"},
    {"DecimalLargest", 64, [](LineText *l) { LineDecimal(l, UINT64_MAX); }, "18446744073709551615"},
    {"Hex", 64,
     [](LineText *l) {
         LineHex(l, 0xC0000000u);
         LineHex(l, 0x1Fu);
     },
     "0xc00000000x0000001f"},
    {"FormatEveryConversion", 128,
     [](LineText *l) {
         LineFormat(l, "%s %f %u %U %x %r", "text", "name\0rest", 9u, 4294967295u,
                    static_cast<uint64_t>(1) << 40, 0xDEADBEEFu, 0xC1000000u, 4096u);
     },
     "text name 4294967295 1099511627776 0xdeadbeef [0xc1000000, +4096)"},
    {"FormatOtherCharacters", 64, [](LineText *l) { LineFormat(l, "100%% %q end%"); }, "100% q end%"},
    // Cut where the buffer ends, in the middle of a piece; whatever follows is dropped.
    {"CutInAPut", 6,
     [](LineText *l) {
         LinePut(l, "abcdefgh");
         LinePut(l, "ij");
     },
     "abcde"},
    {"CutInANumber", 5,
     [](LineText *l) {
         LineFormat(l, "%u", 123456u);
         LineChar(l, 'x');
     },
     "1234"},
    {"CutInAHex", 7, [](LineText *l) { LineHex(l, 0xABCDEF01u); }, "0xabcd"},
    {"OnlyTheNulFits", 1, [](LineText *l) { LineFormat(l, "%s%u", "a", 1u); }, ""},
};

class LineTextTable : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(LineTextTable, WritesWhatFits)
{
    const LineCase &row = GetParam();
    // A guard past the buffer's end shows a write beyond it.
    char buffer[160];
    std::memset(buffer, '#', sizeof(buffer));
    LineText line = LineBegin(buffer, row.capacity);
    row.write(&line);
    EXPECT_STREQ(buffer, row.expected);
    EXPECT_EQ(line.Length, std::strlen(row.expected));
    for (uint32_t i = row.capacity; i < sizeof(buffer); i++)
        ASSERT_EQ(buffer[i], '#') << "written at " << i;
}

INSTANTIATE_TEST_SUITE_P(Lines, LineTextTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LineCase> &info) { return info.param.name; });

} // namespace
