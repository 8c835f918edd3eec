// The engine's side of QEMU's monitor (QMP), without the socket: bytes from QEMU in, what they
// mean for the guest's end and the commands to write back out. The caller owns the socket and the
// clock; this keeps only what one QMP stream needs between reads.
//
// What the engine says: the capabilities' negotiation as soon as QEMU runs (QMP takes no command
// and sends no event before it; QEMU's greeting is not waited for), "info registers" when the
// caller asks whether the CPU still runs, and "quit". What it takes: each line is one JSON
// object; a SHUTDOWN event carries the reason of the guest's end ("guest-shutdown" for a
// power-off, "guest-reset" for a triple fault or a reboot after a panic under -no-reboot), the
// answer to "info registers" (its id "qv-registers") the CPU's state. A CPU that is halted with
// interrupts off in two answers in a row never runs again: the guest is dead, and the monitor
// tells QEMU to quit. A line that does not parse, or lacks the fields by those names, is passed
// over.
#pragma once

#include "StreamLines.h"

#include <cstddef>
#include <string>
#include <vector>

namespace QvQemu
{

struct QmpEvent
{
    enum class Kind
    {
        Shutdown, // text: the reason QEMU gives for the guest's end
        Halted,   // text: why the guest cannot go on, one clause of the VM's end
    };
    Kind kind;
    std::string text;

    bool operator==(const QmpEvent &other) const
    {
        return kind == other.kind && text == other.text;
    }
};

// What a read from QEMU's monitor brought.
struct QmpStep
{
    std::vector<QmpEvent> events; // in the order of their lines
    std::string commands;         // bytes to write to the monitor, in order; empty: none
    // QEMU answered a command: its main loop runs, so its start is over, the machine's reset
    // included (the loaders have put their images in guest memory by then).
    bool answered = false;
};

class QmpMonitor
{
public:
    // The first command, written once QEMU has started.
    static std::string Open();
    // The question whether the CPU has halted for good, its answer coming through Feed; empty
    // while the last one is unanswered. One question at a time: a QEMU whose main loop is held
    // (blocked on a console nobody reads) answers none, and questions written every half second
    // would fill the monitor's socket until the writer blocks too, and with it the reader of the
    // console that would let QEMU go on.
    std::string AskRegisters();
    // Tells QEMU to end.
    static std::string Quit();

    // Bytes read from QEMU's monitor, in any pieces.
    QmpStep Feed(const char *data, size_t size);

private:
    void TakeRegisters(const std::string &registers, QmpStep *step);

    StreamLines lines_;
    int haltSeen_ = 0;    // answers in a row that found the CPU halted with interrupts off
    bool asking_ = false; // "info registers" was written and not answered yet
};

} // namespace QvQemu
