// How a guest of the QEMU engine ended, from what the engine saw: the facts in, whether the run
// was whole and the reason's clauses out.

#include "Qemu/QemuEnd.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using QvQemu::QemuEndFacts;

// Wait statuses as waitpid(2) gives them.
constexpr int Exited(int code)
{
    // A normal exit keeps its code in bits 8 to 15 and leaves the low seven bits zero, which is
    // what WIFEXITED tests: Exited(1) is 0x0100.
    return code << 8;
}
constexpr int Killed(int signal)
{
    // A death by signal has the signal number in the low seven bits, so Killed(9) is plain 9, with
    // the core-dump bit 0x80 clear.
    return signal;
}

TEST(QemuEnd, OnlyAPowerOffWithEveryByteTakenIsClean)
{
    struct Case
    {
        const char *what;
        // Filled by position: wait status, shutdown reason, the engine's own reason for ending the
        // guest, last stderr line, lost console bytes, and whether QEMU was killed for not exiting
        // after its shutdown. Rows that give five values leave the last at its default.
        QemuEndFacts facts;
        bool clean;
        // Empty for a clean end. Otherwise the clauses are joined by "; " in a fixed order: why
        // the guest ended, how QEMU ended, its last stderr line, lost output. After a good
        // power-off, lost output is the only clause.
        std::string reason;
    };
    // Neighbouring rows often differ in one fact, to show which one decides. Killed(9) is a fault
    // by itself but clean after "guest-shutdown" with the last flag set; 20 lost bytes make that
    // same end a fault again.
    const Case cases[] = {
        {"the guest powered off", {Exited(0), "guest-shutdown", "", "qemu: warning", 0}, true, ""},
        {"QEMU exited without a power-off",
         {Exited(0), "", "", "", 0},
         false,
         "QEMU exited with status 0; its last stderr line: (none)"},
        {"the guest reset",
         {Exited(0), "guest-reset", "", "qemu: warning", 0},
         false,
         "the guest reset (a triple fault, or a reboot after a panic); QEMU exited with status 0; its last "
         "stderr "
         "line: qemu: warning"},
        {"QEMU shut down for another reason",
         {Exited(0), "host-signal", "", "", 0},
         false,
         "QEMU shut down (host-signal); QEMU exited with status 0; its last stderr line: (none)"},
        {"a power-off, but QEMU failed after it",
         {Exited(1), "guest-shutdown", "", "qemu: cannot flush", 0},
         false,
         "QEMU shut down (guest-shutdown); QEMU exited with status 1; its last stderr line: qemu: cannot "
         "flush"},
        {"QEMU killed",
         {Killed(9), "", "", "", 0},
         false,
         "QEMU was killed by signal 9; its last stderr line: (none)"},
        {"the engine ended a guest that cannot go on, whatever QEMU said after",
         {Exited(0), "guest-shutdown",
          "the guest's CPU halted with interrupts off at EIP=0x01000101, for good", "", 0},
         false,
         "the guest's CPU halted with interrupts off at EIP=0x01000101, for good; QEMU was told to quit; its "
         "last "
         "stderr line: (none)"},
        {"a power-off, QEMU killed since it did not exit after it",
         {Killed(9), "guest-shutdown", "", "", 0, true},
         true,
         ""},
        {"a reset, QEMU killed since it did not exit after it",
         {Killed(9), "guest-reset", "", "", 0, true},
         false,
         "the guest reset (a triple fault, or a reboot after a panic); QEMU did not exit within 5 s after it "
         "shut down and was killed; its last stderr line: (none)"},
        {"QEMU killed after its power-off, with output lost",
         {Killed(9), "guest-shutdown", "", "", 20, true},
         false,
         "20 bytes of guest console output were lost, since no channel took them within 3 s after QEMU "
         "ended"},
        {"a power-off with output lost",
         {Exited(0), "guest-shutdown", "", "", 1500},
         false,
         "1500 bytes of guest console output were lost, since no channel took them within 3 s after QEMU "
         "ended"},
        {"a reset with output lost",
         {Exited(0), "guest-reset", "", "", 15},
         false,
         "the guest reset (a triple fault, or a reboot after a panic); QEMU exited with status 0; its last "
         "stderr "
         "line: (none); 15 bytes of guest console output were lost, since no channel took them within 3 s "
         "after QEMU ended"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        const QvQemu::QemuEnd end = QvQemu::QemuEndJudge(c.facts);
        EXPECT_EQ(end.clean, c.clean);
        // The whole text is compared, so a change of wording must be made here and in the driver
        // lines that QemuEngineTests expects.
        EXPECT_EQ(end.reason, c.reason);
    }
}

} // namespace
