// One guest from VmStart to its power-off through the library's exports, with the times and the
// numbered lines its log callback saw: the product's side of the QEMU engine's rows. qv_guest_bench
// runs it on Linux over the reference device in its own process; qv-guest-probe.exe runs it under
// Wine through QV-Service-Native.dll and reference.sys. Both hosts pump and stop the guest the way
// qv-host does.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace QvBench
{

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// What the log callback saw of one run, under `lock`.
struct GuestWatch
{
    std::mutex lock;
    Clock::time_point start, firstLine, initLine, firstNumbered, lastNumbered;
    bool haveFirst = false, haveInit = false;
    uint32_t numbered = 0; // the last "qv-line N" so far
    bool inOrder = true;   // every N was one more than the one before it
};

// Creates the VM, loads the initrd, starts it (watch->start is taken just before VmStart) and runs
// it to its power-off. Unless the guest powers itself off (selfPowerOff: it prints numbered lines
// and ends), it is powered off by VmStop once /init's line has come and its agent listens. False
// if a step failed.
bool GuestRun(const char *kernel, const char *initrd, bool selfPowerOff, GuestWatch *watch);

} // namespace QvBench
