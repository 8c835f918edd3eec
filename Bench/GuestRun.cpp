// The product's side of the QEMU engine's rows; see GuestRun.h.
#include "GuestRun.h"

#include <QvServiceNative.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace QvBench
{
namespace
{

GuestWatch *g_watch = nullptr;

void OnLine(const char *line)
{
    Clock::time_point now = Clock::now();
    GuestWatch &w = *g_watch;
    std::lock_guard<std::mutex> guard(w.lock);
    if (std::strncmp(line, "Guest: ", 7) != 0)
        return;
    const char *text = line + 7;
    if (!w.haveFirst)
        w.haveFirst = true, w.firstLine = now;
    if (!w.haveInit && std::strncmp(text, "qv-init: /init runs", 19) == 0)
        w.haveInit = true, w.initLine = now;
    unsigned number = 0;
    if (std::sscanf(text, "qv-line %u", &number) == 1)
    {
        if (number != w.numbered + 1)
            w.inOrder = false;
        w.numbered = number;
        if (number == 1)
            w.firstNumbered = now;
        w.lastNumbered = now;
    }
}

uint32_t Numbered(GuestWatch *watch)
{
    std::lock_guard<std::mutex> guard(watch->lock);
    return watch->numbered;
}

bool HaveInit(GuestWatch *watch)
{
    std::lock_guard<std::mutex> guard(watch->lock);
    return watch->haveInit;
}

} // namespace

bool GuestRun(const char *kernel, const char *initrd, bool selfPowerOff, GuestWatch *watch)
{
    g_watch = watch;
    LogSetCallback(OnLine);
    DWORD id = 0;
    HANDLE vm = VmCreate("bench", kernel, &id);
    if (vm == nullptr)
        return false;
    if (VmLoadInitrd(vm, initrd) != 0)
    {
        CloseHandle(vm);
        return false;
    }
    watch->start = Clock::now();
    IoContext *channel = nullptr;
    if (VmStart(vm) != 0 || (channel = IoAttach(id)) == nullptr)
    {
        CloseHandle(vm);
        return false;
    }
    std::atomic<bool> off{false};
    std::thread runner([&] {
        while (VmRun(vm) == 0)
        {
        }
        off.store(true);
    });
    std::thread pump([&] {
        int idle = 0;
        while (!off.load() || idle < 20)
        {
            uint32_t before = Numbered(watch);
            if (IoProcessMessages(channel) != 0)
                return;
            idle = Numbered(watch) == before ? idle + 1 : 0;
            if (idle != 0) // as qv-host does: a pause only after a poll that brought nothing
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool stopped = false;
    while (!off.load())
    {
        DWORD answer = 0;
        if (!selfPowerOff && !stopped && HaveInit(watch) && VmCanReceivePowerMessages(vm, &answer) == 0 &&
            answer == 1)
            stopped = VmStop(vm) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    pump.join();
    CloseHandle(vm);
    return true;
}

} // namespace QvBench
