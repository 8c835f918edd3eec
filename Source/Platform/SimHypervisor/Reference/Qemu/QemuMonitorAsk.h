// The asking side of the human monitor socket a QEMU of the engine gets when QV_QEMU_MONITOR_DIR
// names a folder (QemuArgs.h): for a test or the bench to keep where a guest that did not end in
// time stands, before its VM is closed. Not used by the engine itself.
#pragma once

#include <string>
#include <vector>

namespace QvQemu
{

// The questions asked of a guest that does not end in time: QEMU's run state, the CPU's registers
// (EIP, and EFLAGS' interrupt flag beside HLT), the interrupt controllers, the count of each
// interrupt, the local APIC, the chardevs, and the words at the top of the kernel's stack.
std::vector<std::string> QemuMonitorQuestions();

// The sockets in dir of guests named `name` (QemuMonitorPath's file names end in "-NAME.sock");
// every socket there if name is empty.
std::vector<std::string> QemuMonitorSockets(const std::string &dir, const std::string &name);

// Connects to the monitor at path and asks each question in turn, each answer waited for up to
// 5 s: the questions and answers as text, or why there are none (connect failed, no prompt).
std::string QemuMonitorAsk(const std::string &path, const std::vector<std::string> &questions);

} // namespace QvQemu
