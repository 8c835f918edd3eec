// One guest from VmStart to its power-off through the library's exports, with the times and the
// numbered lines its log callback saw: the product's side of the QEMU engine's rows. qv_guest_bench
// runs it on Linux over the reference device in its own process; qv-guest-probe.exe runs it under
// Wine through QV-Service-Native.dll and reference.sys. Both run it as qv-host does, in the hosts'
// session (HostSession.h).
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
    unsigned lines = 0;    // every line the callback took
};

// Creates the VM, loads the initrd, starts it (watch->start is taken just before VmStart) and runs
// it to its power-off. Unless the guest powers itself off (selfPowerOff: it prints numbered lines
// and ends), the session's stop is asked once /init's line has come: the power query until its
// agent listens, then VmStop. False if a step failed or the guest had its VM closed.
bool GuestRun(const char *kernel, const char *initrd, bool selfPowerOff, GuestWatch *watch);

} // namespace QvBench
