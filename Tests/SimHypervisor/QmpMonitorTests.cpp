// The engine's side of QEMU's monitor, without QEMU: bytes from QMP in, the events and commands
// they give out.

#include "Qemu/QmpMonitor.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace QvQemu
{
// For the messages of failed checks.
void PrintTo(const QmpEvent &event, std::ostream *out)
{
    *out << (event.kind == QmpEvent::Kind::Shutdown ? "Shutdown(" : "Halted(") << event.text << ")";
}
} // namespace QvQemu

namespace
{

using QvQemu::QmpEvent;
using QvQemu::QmpMonitor;
using QvQemu::QmpStep;

// The answer to "info registers" as QEMU gives it: the registers' text, lines ended by CR LF.
std::string Registers(const std::string &eip, const std::string &flags, char halted)
{
    // The text sits in raw strings, so its \r\n stay two-character JSON escapes inside the value,
    // and only the "\n" added last is a real LF, the one that ends the message. Callers pass eight
    // hex digits for eip and flags and '0' or '1' for halted; Registers("01000101", "00000002",
    // '1') reads EIP=01000101 EFL=00000002 and HLT=1.
    return R"({"return": "EAX=00000000 EBX=00000000 ECX=00000000 EDX=00000663\r\nEIP=)" + eip +
           " EFL=" + flags + R"( [-------] CPL=0 II=0 A20=1 SMM=0 HLT=)" + std::string(1, halted) +
           R"(\r\nES =0000 00000000 0000ffff 00009300\r\n", "id": "qv-registers"})" + "\n";
}

// Each input goes through two monitors, one fed in a single call and one fed a byte at a time, and
// both must give the same events and commands. That pins the buffering: a message may be split
// anywhere between calls, and several may arrive in one.
TEST(QmpMonitor, BytesFromQmpGiveTheGuestsEndAndTheCommandsItNeeds)
{
    // Interrupts are off when bit 9 of EFLAGS, 0x200, is clear. 00000002 has it clear, while the
    // 00000202 and 00000246 of the cases below have it set, so the same HLT=1 counts as a halt for
    // good only with the first.
    const std::string halted = Registers("01000101", "00000002", '1');
    const std::string shutdown =
        R"({"event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})"
        "\n";
    // The event that the shutdown line above must give; its text is the reason field alone,
    // without the rest of the data.
    const QmpEvent off{QmpEvent::Kind::Shutdown, "guest-shutdown"};
    struct Case
    {
        const char *what;
        std::string input;
        std::vector<QmpEvent> events;
        // Every command of the input joined in order, each ended by its own LF; empty when the
        // monitor has nothing to send.
        std::string commands;
    };
    // The halt cases turn on two registers answers in a row. An answer between them with HLT=0, or
    // one without an HLT field, breaks the row, so halted, other, halted gives no event although
    // two of the three answers show a halt.
    const Case cases[] = {
        {"a power-off gives its reason",
         R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "SHUTDOWN", )"
         R"("data": {"guest": true, "reason": "guest-shutdown"}})"
         "\n",
         {off},
         ""},
        {"the reason is the field's value, escapes and all",
         R"({"event": "SHUTDOWN", "data": {"guest": true, "reason": "guest\u002dreset"}})"
         "\n",
         {{QmpEvent::Kind::Shutdown, "guest-reset"}},
         ""},
        {"every SHUTDOWN in order, a line ended by CR LF as well",
         R"({"event": "SHUTDOWN", "data": {"reason": "host-qmp-quit"}})"
         "\r\n" +
             shutdown,
         {{QmpEvent::Kind::Shutdown, "host-qmp-quit"}, off},
         ""},
        {"QEMU's greeting and the answer to the capabilities say nothing",
         R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": ["oob"]}})"
         "\n"
         R"({"return": {}})"
         "\n",
         {},
         ""},
        {"an event not yet ended by its LF waits", shutdown.substr(0, shutdown.size() - 1), {}, ""},
        // QMP is JSON: a line that only holds the event's words is no power-off.
        {"a line that names the power-off but is not JSON",
         R"(SHUTDOWN? "event": "SHUTDOWN", "reason": "guest-shutdown")"
         "\n",
         {},
         ""},
        {"garbage, other JSON and events without a usable reason pass, the power-off after them counts",
         "not json at all\n"
         R"({"event": "SHUTDOWN")"
         "\n"
         R"(["SHUTDOWN", {"reason": "guest-reset"}])"
         "\n"
         R"({"event": "STOP", "data": {"reason": "guest-reset"}})"
         "\n"
         R"({"event": "SHUTDOWN", "data": {"reason": 7}})"
         "\n"
         R"({"event": "SHUTDOWN", "data": "guest-reset"})"
         "\n"
         R"({"event": "SHUTDOWN"})"
         "\n"
         R"({"return": {}, "id": "qv-registers"})"
         "\n" +
             shutdown,
         {off},
         ""},
        {"a CPU halted with interrupts off in two answers in a row is dead: QEMU is told to quit",
         halted + halted,
         {{QmpEvent::Kind::Halted, "the guest's CPU halted with interrupts off at EIP=0x01000101, for good"}},
         "{\"execute\": \"quit\"}\n"},
        {"halted in one answer is a passing state", halted, {}, ""},
        {"halted with interrupts on waits for the next interrupt",
         Registers("01000101", "00000202", '1') + Registers("01000101", "00000246", '1'),
         {},
         ""},
        {"a CPU that ran between two halts starts the count again",
         halted + Registers("01000200", "00000002", '0') + halted,
         {},
         ""},
        {"an answer that is not the registers' is no halt",
         R"({"return": "EIP=01000101 EFL=00000002 HLT=1", "id": "another"})"
         "\n"
         R"({"return": "EIP=01000101 EFL=00000002 HLT=1", "id": "another"})"
         "\n",
         {},
         ""},
        {"an answer without the halt field is no halt",
         halted +
             R"({"return": "EIP=01000101 EFL=00000002", )"
             R"("id": "qv-registers"})"
             "\n" +
             halted,
         {},
         ""},
    };
    for (const Case &c : cases)
    {
        // Names the case in every failed check of this round, as all cases share the same
        // expectations.
        SCOPED_TRACE(c.what);
        // All at once and byte by byte give the same.
        QmpMonitor whole;
        const QmpStep step = whole.Feed(c.input.data(), c.input.size());
        EXPECT_EQ(step.events, c.events);
        EXPECT_EQ(step.commands, c.commands);
        // A second monitor is needed because a monitor carries state from call to call: an
        // unfinished line and the halt seen last would otherwise leak from the first pass into
        // this one.
        QmpMonitor bytes;
        QmpStep sum;
        for (char b : c.input)
        {
            // A step holds only what this one byte completed, so most steps are empty and the
            // results have to be added up. Were events repeated in later steps, the sum would grow
            // past the expected list.
            QmpStep one = bytes.Feed(&b, 1);
            sum.events.insert(sum.events.end(), one.events.begin(), one.events.end());
            sum.commands += one.commands;
        }
        EXPECT_EQ(sum.events, c.events);
        EXPECT_EQ(sum.commands, c.commands);
    }
}

} // namespace

// An answer to a command says QEMU's start is over: QEMU answers from its main loop. Its greeting
// and events do not.
TEST(QmpMonitor, AnAnswerSaysQemuHasStarted)
{
    struct Case
    {
        const char *what;
        std::string input;
        // Whether the step of the single Feed call reports an answer; one answer among other
        // messages is enough, as the greeting before the "return" line shows.
        bool answered;
    };
    const Case cases[] = {
        {"the greeting alone",
         R"({"QMP": {"version": {}, "capabilities": ["oob"]}})"
         "\n",
         false},
        {"an event",
         R"({"event": "RESUME", "timestamp": {"seconds": 1, "microseconds": 2}})"
         "\n",
         false},
        {"the answer to the capabilities",
         R"({"QMP": {"capabilities": []}})"
         "\n"
         R"({"return": {}})"
         "\n",
         true},
        {"an answer not yet ended by its LF", R"({"return": {}})", false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        QmpMonitor monitor;
        // Both the "return" line and its LF are needed: the same {"return": {}} gives true with
        // the LF and false without it.
        EXPECT_EQ(monitor.Feed(c.input.data(), c.input.size()).answered, c.answered);
    }
}

// One "info registers" at a time: a QEMU whose main loop is held answers none, and the questions
// must not pile up in its socket until the engine's writer blocks.
TEST(QmpMonitor, AsksTheRegistersAgainOnlyOnceTheLastQuestionWasAnswered)
{
    // A running CPU, HLT=0, so this answer can only release the next question and does not add to
    // a count of halts.
    const std::string running = Registers("c1000000", "00000202", '0');
    // An error answers the question as well, and it is matched by the same id. If only a "return"
    // released the next question, one failed command would end the asking for good.
    const std::string error = R"({"error": {"class": "GenericError", "desc": "busy"}, "id": "qv-registers"})"
                              "\n";
    // An answer with a different id leaves the question open, so the id decides and not the mere
    // arrival of an answer.
    const std::string other = R"({"return": {}, "id": "something-else"})"
                              "\n";
    struct Case
    {
        const char *what;
        std::string answer; // fed between the first question and the next
        bool asksAgain;
    };
    const Case cases[] = {
        {"no answer yet", "", false},
        {"an answer to another command", other, false},
        {"the registers' answer cut before its LF", running.substr(0, running.size() - 1), false},
        {"the registers", running, true},
        {"an error in its place", error, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        QmpMonitor monitor;
        // A fresh monitor has no question open, so the first call must give the command's text; it
        // also opens the question that the case's answer then does or does not settle.
        EXPECT_EQ(monitor.AskRegisters().find("info registers") != std::string::npos, true);
        monitor.Feed(c.answer.data(), c.answer.size());
        // An empty string means that the last question is still open and there is nothing to send.
        EXPECT_EQ(!monitor.AskRegisters().empty(), c.asksAgain);
    }
}
