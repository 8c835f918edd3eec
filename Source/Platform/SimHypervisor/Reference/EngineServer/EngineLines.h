// The engine server's lines about its peers, bounded: a peer that connects and is refused in a
// loop must not fill the log. Each address may have a few lines a second; the rest are left out
// and counted, and the count comes as one line of its own when that address's second is over
// (with its next line, or from Flush).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace QvEngineServer
{

class LineLimiter
{
public:
    // perSecond lines a second for each of at most `addresses` addresses; more addresses share one
    // allowance.
    explicit LineLimiter(uint32_t perSecond = 5, size_t addresses = 256);

    // Whether a line about a peer at that address may go out at nowMs (a steady clock's
    // milliseconds). When lines of it were left out before, *count receives the line that says how
    // many, to go first; else it is emptied.
    bool Admit(const std::string &address, uint64_t nowMs, std::string *count);
    // The count lines of the addresses whose second is over; forgets the addresses idle for long.
    std::vector<std::string> Flush(uint64_t nowMs);

private:
    struct Allowance
    {
        uint64_t since = 0; // the start of its second
        uint32_t used = 0;  // lines in it
        uint64_t dropped = 0;
    };
    static std::string CountLine(const std::string &address, uint64_t dropped);

    const uint32_t perSecond_;
    const size_t addresses_;
    std::mutex lock_;
    std::map<std::string, Allowance> seen_; // under lock_
};

} // namespace QvEngineServer
