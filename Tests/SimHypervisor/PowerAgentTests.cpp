// The host's side of the guest's power agent, without a guest: lines from the agent in, "ready"
// events out; power messages in, the bytes a port of some room takes and the host's notes out.

#include "Qemu/PowerAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace
{

using QvQemu::PowerAgent;
using Queued = QvQemu::PowerAgent::Queued;

// Each input goes through Feed twice, whole and byte by byte, and both must find the same number
// of events. That shows the parser keeps an unfinished line between calls, so the count doesn't
// depend on how the port splits its reads.
TEST(PowerAgent, EachReadyLineOfTheAgentIsAnEvent)
{
    struct Case
    {
        const char *what;
        std::string input;
        // The sum of what Feed returns over the input. A line counts when its newline arrives, so
        // the same text without one gives 0.
        size_t ready;
    };
    const Case cases[] = {
        {"the agent's line", "qv-agent: ready\n", 1},
        {"ended by CR LF", "qv-agent: ready\r\n", 1},
        {"among other lines", "booting\nqv-agent: ready\nbye\n", 1},
        {"each one", "qv-agent: ready\nqv-agent: ready\n", 2},
        {"not yet ended", "qv-agent: ready", 0},
        {"a line that holds more", "qv-agent: ready now\n", 0},
        {"a line that begins otherwise", " qv-agent: ready\n", 0},
        {"after a line far longer than any the agent writes", std::string(70000, 'x') + "\nqv-agent: ready\n",
         1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        PowerAgent whole;
        EXPECT_EQ(whole.Feed(c.input.data(), c.input.size()), c.ready);
        // A second agent, so that no partial line left over from the whole feed can join the first
        // byte here.
        PowerAgent bytes;
        size_t ready = 0;
        for (char b : c.input)
            ready += bytes.Feed(&b, 1);
        EXPECT_EQ(ready, c.ready);
    }
}

// The agent with a port that takes at most `room` bytes until it is read, and the host's notes.
struct AgentRun
{
    PowerAgent agent;
    std::string written;
    // Bytes the port still takes, summed over calls to Write until a step sets it anew. SIZE_MAX
    // stands for no limit.
    size_t room = SIZE_MAX;
    bool closed = false; // a write fails
    // Gathered over all the writes of a case, so a note repeated by a later Write would show as an
    // extra entry.
    std::vector<std::string> notes;

    void Queue(uint32_t payload, Queued expected)
    {
        EXPECT_EQ(agent.Queue(payload), expected) << "power " << payload;
    }
    void Write()
    {
        std::vector<std::string> more = agent.Write([this](const char *data, size_t size) -> long {
            if (closed)
                return -1;
            // With no room this gives 0, which tells the agent to keep the message and try later;
            // a negative result is what reports a failed write.
            const size_t n = std::min(size, room);
            room -= n;
            written.append(data, n);
            return static_cast<long>(n);
        });
        notes.insert(notes.end(), more.begin(), more.end());
    }
};

TEST(PowerAgent, PowerMessagesGoOutAsThePortTakesThemAndWhatCannotIsSaid)
{
    const std::string closedNote = "power messages are not delivered any more: the agent's port is closed";
    // The count comes with its noun and verb, since the note's wording differs between one message
    // and several.
    auto refusedNote = [](const char *count) {
        return std::string(count) + " not sent: the guest's agent has not taken the 16 before";
    };
    struct Case
    {
        const char *what;
        std::function<void(AgentRun &)> steps;
        std::string written;
        std::vector<std::string> notes;
        bool waiting; // afterwards
    };
    const Case cases[] = {
        {"a message, written whole",
         [](AgentRun &r) {
             r.Queue(1, Queued::Added);
             r.Write();
         },
         "power 1\n",
         {},
         false},
        {"the same message waiting is not queued twice; others go in order",
         [](AgentRun &r) {
             r.Queue(1, Queued::Added);
             r.Queue(2, Queued::Added);
             r.Queue(1, Queued::Waiting);
             r.Write();
         },
         "power 1\npower 2\n",
         {},
         false},
        {"a port that takes a few bytes now gets the rest later, in whole lines",
         [](AgentRun &r) {
             r.room = 3;
             r.Queue(1, Queued::Added);
             r.Write();
             // The first is half out: the same message waits again behind it.
             r.Queue(1, Queued::Added);
             // Each line is 8 bytes and 3 of the first are out. This is room for its other 5 and
             // for 4 of the second, so the port can again stop in the middle of a line.
             r.room = 9;
             r.Write();
             r.room = SIZE_MAX;
             r.Write();
         },
         "power 1\npower 1\n",
         {},
         false},
        {"a full queue refuses, and a note says how many",
         [](AgentRun &r) {
             r.room = 0;
             for (uint32_t payload = 0; payload < 16; payload++)
                 r.Queue(payload, Queued::Added);
             for (uint32_t payload = 16; payload < 20; payload++)
                 r.Queue(payload, Queued::Refused);
             // Payload 3 is among the 16 queued, so even a full queue answers Waiting and doesn't
             // count it as refused; the note stays at 4.
             r.Queue(3, Queued::Waiting);
             r.Write();
             r.Write(); // said once
         },
         "",
         {refusedNote("4 power messages were")},
         true},
        {"one refused",
         [](AgentRun &r) {
             r.room = 0;
             for (uint32_t payload = 0; payload < 17; payload++)
                 r.Queue(payload, payload < 16 ? Queued::Added : Queued::Refused);
             // The note about the refused message comes with this write although the port takes
             // nothing. The next write sends the 16 that waited and adds no second note.
             r.Write();
             r.room = SIZE_MAX;
             r.Write();
         },
         "power 0\npower 1\npower 2\npower 3\npower 4\npower 5\npower 6\npower 7\npower 8\npower 9\npower "
         "10\npower 11\npower 12\npower 13\npower 14\npower 15\n",
         {refusedNote("1 power message was")},
         false},
        {"a port whose write fails drops what waits, said once",
         [](AgentRun &r) {
             r.Queue(1, Queued::Added);
             r.closed = true;
             r.Write();
             // Queue still answers Added after the port has failed; the message is dropped and
             // Waiting ends up false.
             r.Queue(2, Queued::Added);
             r.Write();
         },
         "",
         {closedNote},
         false},
        {"a port whose end was read takes nothing",
         [](AgentRun &r) {
             // The port itself would still take bytes here, as closed is false and room is
             // unlimited, so the empty output comes from the agent's own state.
             r.agent.Close();
             r.Queue(1, Queued::Added);
             r.Write();
         },
         "",
         {closedNote},
         false},
        {"the port closed and the queue full, in one write",
         [](AgentRun &r) {
             r.room = 0;
             for (uint32_t payload = 0; payload < 17; payload++)
                 r.Queue(payload, payload < 16 ? Queued::Added : Queued::Refused);
             // Both reasons fall due in the same Write, and the expected order is the closed port
             // first, then the refused count.
             r.closed = true;
             r.Write();
         },
         "",
         {closedNote, refusedNote("1 power message was")},
         false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        AgentRun run;
        c.steps(run);
        EXPECT_EQ(run.written, c.written);
        EXPECT_EQ(run.notes, c.notes);
        EXPECT_EQ(run.agent.Waiting(), c.waiting);
    }
}

} // namespace
