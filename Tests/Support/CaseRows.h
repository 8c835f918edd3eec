// How a row of a case table shows in gtest's messages (a parameterised test's GetParam(), a
// failed comparison of rows): by the text that names it, its label or else its name, never as the
// raw bytes gtest falls back to for a struct. gtest finds a printer of a row in the row's own
// namespace, so a file whose rows print this way says `using QvTest::operator<<;` there.
#pragma once

#include <ostream>

namespace QvTest
{
namespace CaseRows
{

// A row with both names the case by its label (its name is then what the case checks).
template <typename Row>
auto Title(const Row &row, int) -> decltype(row.label)
{
    return row.label;
}

template <typename Row>
auto Title(const Row &row, long) -> decltype(row.name)
{
    return row.name;
}

} // namespace CaseRows

template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype(os << CaseRows::Title(row, 0))
{
    return os << CaseRows::Title(row, 0);
}

} // namespace QvTest
