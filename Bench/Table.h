// The table both benchmark programs print (scripts/bench.sh): one line per row, the same columns.
// A timed row is measured in rounds, a sample of the product and one of its baseline each; it
// shows the medians of the two, the median of the rounds' ratios, the lowest and highest ratio
// and the number of rounds, and its goal is judged on the median.
#pragma once

#include <string>
#include <vector>

namespace QvBench
{

// The median of a set of values and its extremes; count 0 for an empty set.
struct Spread
{
    double median = -1;
    double low = -1;
    double high = -1;
    size_t count = 0;
};

Spread SpreadOf(std::vector<double> values);

// "12.34 ms", "5.67 us", "1.234 s"; "-" for a negative time.
std::string Duration(double seconds);

void PrintHeader();

// A row judged on a ratio. comparison is "<=" or ">="; false when the goal is not met (a ratio
// that is not positive never meets it).
bool PrintRow(const char *number, const std::string &what, const std::string &product,
              const std::string &baseline, const Spread &ratio, const char *comparison, double goal);

// A row of one value or a result that is no ratio: every cell given as text.
void PrintLine(const char *number, const std::string &what, const std::string &product,
               const std::string &baseline, const std::string &ratio, const std::string &goal, bool met);

} // namespace QvBench
