#include "Table.h"

#include <algorithm>
#include <cstdio>

namespace QvBench
{

Spread SpreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.low = values.front();
    s.high = values.back();
    s.count = n;
    return s;
}

std::string Duration(double seconds)
{
    char text[32];
    if (seconds < 0)
        return "-";
    if (seconds >= 1)
        std::snprintf(text, sizeof(text), "%.3f s", seconds);
    else if (seconds >= 1e-3)
        std::snprintf(text, sizeof(text), "%.2f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof(text), "%.2f us", seconds * 1e6);
    return text;
}

namespace
{

const char kFormat[] = "%-2s %-56s %18s %30s %7s %-11s %-12s %-3s %s\n";

} // namespace

void PrintHeader()
{
    std::printf(kFormat, "#", "Measurement", "Product", "Baseline", "Ratio", "Spread", "Goal", "Met",
                "Rounds");
}

bool PrintRow(const char *number, const std::string &what, const std::string &product,
              const std::string &baseline, const Spread &ratio, const char *comparison, double goal)
{
    bool met = ratio.count != 0 && ratio.median > 0 &&
               (comparison[0] == '<' ? ratio.median <= goal : ratio.median >= goal);
    char median[32], spread[48], goalText[32], rounds[16];
    std::snprintf(median, sizeof(median), "%.2f", ratio.median);
    if (ratio.count > 1)
        std::snprintf(spread, sizeof(spread), "%.2f-%.2f", ratio.low, ratio.high);
    else
        std::snprintf(spread, sizeof(spread), "-");
    std::snprintf(goalText, sizeof(goalText), "%s %.2f", comparison, goal);
    std::snprintf(rounds, sizeof(rounds), "%zu", ratio.count);
    std::printf(kFormat, number, what.c_str(), product.c_str(), baseline.c_str(), median, spread, goalText,
                met ? "yes" : "NO", rounds);
    return met;
}

void PrintLine(const char *number, const std::string &what, const std::string &product,
               const std::string &baseline, const std::string &ratio, const std::string &goal, bool met)
{
    std::printf(kFormat, number, what.c_str(), product.c_str(), baseline.c_str(), ratio.c_str(), "-",
                goal.c_str(), met ? "yes" : "NO", "-");
}

} // namespace QvBench
