// Lines of a text stream; see StreamLines.h.

#include "StreamLines.h"

namespace QvQemu
{

namespace
{
// A line without end is cut back to its tail once it holds this much, so that a stream that never
// writes an LF holds bounded memory.
constexpr size_t kLineLimit = 65536, kLineTail = 4096;
} // namespace

std::vector<std::string> StreamLines::Feed(const char *data, size_t size)
{
    std::vector<std::string> lines;
    pending_.append(data, size);
    size_t start = 0, end;
    while ((end = pending_.find('\n', start)) != std::string::npos)
    {
        std::string one = pending_.substr(start, end - start);
        if (!one.empty() && one.back() == '\r')
            one.pop_back();
        lines.push_back(std::move(one));
        start = end + 1;
    }
    pending_.erase(0, start);
    if (pending_.size() > kLineLimit)
        pending_.erase(0, pending_.size() - kLineTail);
    return lines;
}

} // namespace QvQemu
