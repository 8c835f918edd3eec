// The engine server's bounded lines (EngineLines.h).
#include "EngineLines.h"

namespace QvEngineServer
{

namespace
{
constexpr uint64_t kSecondMs = 1000;
// An address without a line for this long is forgotten, so the table keeps the recent ones.
constexpr uint64_t kForgetMs = 60 * kSecondMs;
const char kOthers[] = "other addresses";
} // namespace

LineLimiter::LineLimiter(uint32_t perSecond, size_t addresses) : perSecond_(perSecond), addresses_(addresses)
{
}

std::string LineLimiter::CountLine(const std::string &address, uint64_t dropped)
{
    return std::to_string(dropped) + " more line" + (dropped == 1 ? "" : "s") + " about connections from " +
           address + " left out";
}

bool LineLimiter::Admit(const std::string &address, uint64_t nowMs, std::string *count)
{
    count->clear();
    std::lock_guard<std::mutex> guard(lock_);
    auto found = seen_.find(address);
    if (found == seen_.end())
    {
        const bool room = seen_.size() < addresses_;
        // emplace leaves an existing entry alone, so once the table is full, new addresses join
        // the shared allowance without resetting it. The table thus holds at most addresses_ + 1
        // entries.
        found = seen_.emplace(room ? address : kOthers, Allowance{nowMs, 0, 0}).first;
    }
    Allowance &a = found->second;
    if (nowMs - a.since >= kSecondMs)
    {
        // The entry's key, not address, names the count: an overflow address reports under the
        // shared name.
        if (a.dropped != 0)
            *count = CountLine(found->first, a.dropped);
        a = Allowance{nowMs, 0, 0};
    }
    // With perSecond_ 5, eight lines within a second give five admitted and dropped 3; the first
    // line after that second brings the count of 3.
    if (a.used == perSecond_)
    {
        a.dropped++;
        return false;
    }
    a.used++;
    return true;
}

std::vector<std::string> LineLimiter::Flush(uint64_t nowMs)
{
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> guard(lock_);
    for (auto at = seen_.begin(); at != seen_.end();)
    {
        Allowance &a = at->second;
        if (nowMs - a.since >= kSecondMs && a.dropped != 0)
        {
            lines.push_back(CountLine(at->first, a.dropped));
            // Restarting the second keeps the entry past the check below, so an entry is erased
            // only when it has no unreported count.
            a = Allowance{nowMs, 0, 0};
        }
        if (nowMs - a.since >= kForgetMs)
            at = seen_.erase(at);
        else
            ++at;
    }
    return lines;
}

} // namespace QvEngineServer
