// The host's side of the guest's power agent; see PowerAgent.h for the protocol.

#include "PowerAgent.h"

namespace QvQemu
{

size_t PowerAgent::Feed(const char *data, size_t size)
{
    size_t ready = 0;
    for (const std::string &line : lines_.Feed(data, size))
        ready += line == "qv-agent: ready" ? 1 : 0;
    return ready;
}

PowerAgent::Queued PowerAgent::Queue(uint32_t payload)
{
    std::string line = "power " + std::to_string(payload) + "\n";
    // The same message still waiting says it already; the first may be half written.
    for (size_t i = written_ == 0 ? 0 : 1; i < out_.size(); i++)
        if (out_[i] == line)
            return Queued::Waiting;
    if (out_.size() >= kAgentQueue)
    {
        refused_++;
        return Queued::Refused;
    }
    out_.push_back(std::move(line));
    return Queued::Added;
}

bool PowerAgent::Waiting() const
{
    return !out_.empty() || refused_ != 0;
}

void PowerAgent::Close()
{
    open_ = false;
}

std::vector<std::string> PowerAgent::Write(const Send &send)
{
    const size_t refused = refused_;
    refused_ = 0;
    while (open_ && !out_.empty())
    {
        const std::string &line = out_.front();
        const long n = send(line.data() + written_, line.size() - written_);
        if (n == 0)
            break; // the rest waits until the port takes more
        if (n < 0)
        {
            open_ = false;
            break;
        }
        written_ += static_cast<size_t>(n);
        if (written_ == line.size())
        {
            out_.pop_front();
            written_ = 0;
        }
    }
    size_t dropped = 0;
    if (!open_)
    {
        dropped = out_.size();
        out_.clear();
        written_ = 0;
    }
    std::vector<std::string> notes;
    // Said once: the port stays closed, so the line holds for every later message as well.
    if (dropped != 0 && !closedSaid_)
        notes.emplace_back("power messages are not delivered any more: the agent's port is closed");
    closedSaid_ = closedSaid_ || dropped != 0;
    if (refused != 0)
        notes.push_back(std::to_string(refused) + " power message" + (refused == 1 ? " was" : "s were") +
                        " not sent: the guest's agent has not taken the " + std::to_string(kAgentQueue) +
                        " before");
    return notes;
}

} // namespace QvQemu
