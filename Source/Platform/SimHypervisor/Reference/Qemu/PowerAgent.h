// The host's side of the guest's power agent, without the port: lines from the agent in, "ready"
// events out; power messages in, the bytes to write to the agent out, as the port takes them.
//
// Protocol (the guest's second serial port, one ASCII line each, LF-terminated):
//   guest -> host  "qv-agent: ready"   the agent listens; power messages may be sent from now on
//   host -> guest  "power N"           a power message with payload N; "power 1" powers off
// Any other line is ignored by both sides.
//
// Messages wait here until the port takes them, so that the device never waits for the guest; a
// message that waits already is not queued twice, and at most kAgentQueue wait: what the queue
// does not take, or a closed port drops, is said in a note for the host. Not thread-safe: its
// caller serialises it.
#pragma once

#include "StreamLines.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace QvQemu
{

// Power messages that wait for the agent at most.
constexpr size_t kAgentQueue = 16;

class PowerAgent
{
public:
    enum class Queued
    {
        Added,   // it waits for the port now
        Waiting, // the same message waits already
        Refused, // the queue is full; a note will say so
    };

    // Bytes read from the agent's port, in any pieces; how many "ready" lines they complete (each
    // one is an event of its own).
    size_t Feed(const char *data, size_t size);

    // A power message for the agent.
    Queued Queue(uint32_t payload);
    // Whether Write has anything to do: a message to write, or a refusal to report.
    bool Waiting() const;
    // The port was found closed (its end read, or a write failed): it takes nothing any more.
    void Close();
    bool Open() const
    {
        return open_;
    }

    // Takes up to size bytes of data: how many it took, 0 if it takes nothing now, -1 if the port
    // is closed.
    using Send = std::function<long(const char *data, size_t size)>;
    // Hands what waits to send until it takes no more; the notes for the host, in order.
    std::vector<std::string> Write(const Send &send);

private:
    StreamLines lines_;           // from the agent
    std::deque<std::string> out_; // lines for the agent, the first partly written
    size_t written_ = 0;          // of the first line
    size_t refused_ = 0;          // messages the full queue did not take since the last Write
    bool open_ = true;            // the port takes bytes
    bool closedSaid_ = false;     // the note that the port is closed was given
};

} // namespace QvQemu
