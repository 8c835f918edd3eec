// The product's side of the QEMU engine's rows; see GuestRun.h.
#include "GuestRun.h"

#include "HostSession.h"

#include <QvServiceNative.h>

#include <cstdio>
#include <cstring>

namespace QvBench
{
namespace
{

GuestWatch *g_watch = nullptr;
// The run's gate, while it runs: /init's line asks its stop.
QvSession::RunGate *g_gate = nullptr;
bool g_stopAtInit = false;

void OnLine(const char *line)
{
    Clock::time_point now = Clock::now();
    GuestWatch &w = *g_watch;
    bool askStop = false;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.lines++;
        if (std::strncmp(line, "Guest: ", 7) != 0)
            return;
        const char *text = line + 7;
        if (!w.haveFirst)
            w.haveFirst = true, w.firstLine = now;
        if (!w.haveInit && std::strncmp(text, "qv-init: /init runs", 19) == 0)
            w.haveInit = true, w.initLine = now, askStop = g_stopAtInit;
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
    if (askStop)
        g_gate->AskStop();
}

unsigned Lines()
{
    std::lock_guard<std::mutex> guard(g_watch->lock);
    return g_watch->lines;
}

} // namespace

bool GuestRun(const char *kernel, const char *initrd, bool selfPowerOff, GuestWatch *watch)
{
    const QvSession::Exports qv = QvSession::LinkedExports();
    QvSession::RunGate gate;
    g_watch = watch;
    g_gate = &gate;
    g_stopAtInit = !selfPowerOff;
    qv.LogSetCallback(OnLine);
    DWORD id = 0;
    HANDLE vm = qv.VmCreate("bench", kernel, &id);
    if (vm == nullptr)
        return false;
    if (qv.VmLoadInitrd(vm, initrd) != 0)
    {
        CloseHandle(vm);
        return false;
    }
    watch->start = Clock::now();
    IoContext *channel = nullptr;
    if (qv.VmStart(vm) != 0 || (channel = qv.IoAttach(id)) == nullptr)
    {
        CloseHandle(vm);
        return false;
    }
    QvSession::Settings settings;
    // A TCG boot to the agent on a busy machine takes far longer than qv-host's default allows.
    settings.patience = 120;
    settings.linesSeen = Lines;
    // The pump's pace of the rows so far: a poll 1 ms after one that brought nothing, and a drain
    // of 20 such polls.
    settings.pumpIdle = std::chrono::milliseconds(1);
    settings.drainQuietPolls = 20;
    QvSession::Outcome outcome{};
    {
        QvSession::HostSession session(qv, vm, channel, settings, gate, [](QvSession::Note) {});
        outcome = session.Run();
    }
    if (outcome.end == QvSession::Outcome::End::Failed)
        std::fprintf(stderr, "GuestRun: %s failed: error %u\n", outcome.step, outcome.code);
    if (outcome.end != QvSession::Outcome::End::ClosedVm)
        CloseHandle(vm);
    // The next run's lines reach their own watch only.
    qv.LogSetCallback([](const char *) {});
    g_gate = nullptr;
    return outcome.end == QvSession::Outcome::End::OffByItself ||
           outcome.end == QvSession::Outcome::End::PoweredOff;
}

} // namespace QvBench
