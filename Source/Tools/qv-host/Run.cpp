// qv-host run: boots a VM through the exports in their documented order, then runs it as the
// hosts' session (HostSession.h): run requests on one thread, the channel pumped on another, and
// the power-off on Ctrl-C or when the timeout passes. A guest that does not answer or does not
// power off within the patience has its VM closed. This file words what the session tells.

#include "QvHost.h"

#include <QvHypervisor.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace QvHost
{

namespace
{

std::mutex g_output;
unsigned g_lines = 0;          // under g_output: the library's lines so far
std::string g_lastLibraryLine; // under g_output: which step the closing line of a failure names
// Set once before the first line: a stream that is a terminal shows the guest's control bytes
// visibly, unless --raw asked for them as they are; its UTF-8 too where the terminal takes it.
bool g_visibleOut = false, g_visibleErr = false;
Shown g_shown = Shown::Line;

void PrintLine(FILE *stream, const std::string &line)
{
    std::lock_guard<std::mutex> guard(g_output);
    std::fflush(stdout); // our lines and the driver's come after the library's lines before them
    const bool visible = stream == stdout ? g_visibleOut : g_visibleErr;
    std::fputs(visible ? VisibleText(line.data(), line.size(), g_shown).c_str() : line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Every line the library reports, on the thread and inside the call that reports it.
void OnLibraryLine(const char *line)
{
    PrintLine(stdout, line);
    std::lock_guard<std::mutex> guard(g_output);
    g_lastLibraryLine = line;
    g_lines++;
}

unsigned LibraryLines()
{
    std::lock_guard<std::mutex> guard(g_output);
    return g_lines;
}

std::string LastLibraryLine()
{
    std::lock_guard<std::mutex> guard(g_output);
    return g_lastLibraryLine;
}

[[noreturn]] void Fail(const std::string &line)
{
    PrintLine(stderr, line);
    // Threads may still be inside the library: end the process as it stands.
    std::_Exit(1);
}

// Never destroyed: the platform's handler may still reach it while the process ends, and it may
// ask the stop before the session has started.
QvSession::RunGate &Gate()
{
    static QvSession::RunGate *gate = new QvSession::RunGate;
    return *gate;
}

// "15", "0.5": the patience as the user gave it.
std::string SecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

// What the session tells, as qv-host says it: on stdout, and on stderr the lines of a VM it
// closes.
void SayNote(QvSession::Note note, double patience)
{
    using QvSession::Note;
    switch (note)
    {
    case Note::StopAsked:
        PrintLine(stdout, "qv-host: interrupted; asking the guest to power off (Ctrl-C again exits at once)");
        break;
    case Note::TimedOut:
        PrintLine(stdout, "qv-host: timeout passed; asking the guest to power off");
        break;
    case Note::LateStopPowersOff:
        PrintLine(
            stdout,
            "qv-host: interrupted; the guest is being powered off already (Ctrl-C again exits at once)");
        break;
    case Note::LateStopRunEnds:
        PrintLine(stdout, "qv-host: interrupted; the run is ending already (Ctrl-C again exits at once)");
        break;
    case Note::AgentWaits:
        // A guest without an agent would keep the run silent for the whole patience.
        PrintLine(stdout, "qv-host: the guest's power agent has not answered yet; waiting up to " +
                              SecondsText(patience) +
                              " s for it (--patience sets how long; the initramfs from "
                              "scripts/guest-kernel.sh runs one)");
        break;
    case Note::AgentNeverAnswered:
        PrintLine(stderr, "qv-host: the guest's power agent never answered; closing its VM");
        break;
    case Note::NotOffInTime:
        PrintLine(stderr, "qv-host: the guest did not power off within " + SecondsText(patience) +
                              " s of VmStop; closing its VM");
        break;
    }
}

// Ctrl-C, on the platform's thread of its own; also before the run has started. A note only when
// the session had taken its reason to stop already.
void OnInterrupt()
{
    const std::optional<QvSession::Note> late = Gate().AskStop();
    if (late)
        SayNote(*late, 0);
}

// The session's end as qv-host's exit: 0 after a power-off, with its line; every failure ends the
// process with its line at once, since threads may still be inside the library.
int SessionExit(const Exports &qv, HANDLE vm, IoContext *channel, const RunOptions &options)
{
    QvSession::Settings settings;
    settings.timeout = options.timeout;
    settings.patience = options.patience;
    settings.linesSeen = LibraryLines;
    QvSession::HostSession session(qv, vm, channel, settings, Gate(),
                                   [&](QvSession::Note note) { SayNote(note, options.patience); });
    const QvSession::Outcome outcome = session.Run();
    switch (outcome.end)
    {
    case QvSession::Outcome::End::OffByItself:
    case QvSession::Outcome::End::PoweredOff:
        PrintLine(stdout, outcome.end == QvSession::Outcome::End::OffByItself
                              ? "qv-host: the guest powered off by itself"
                              : "qv-host: the guest powered off");
        CloseHandle(vm);
        return 0;
    case QvSession::Outcome::End::Failed:
        Fail(FailureLine(outcome.step, outcome.code));
    case QvSession::Outcome::End::ClosedVm:
        break;
    }
    std::_Exit(1);
}

} // namespace

int Run(const RunOptions &requested)
{
    g_visibleOut = !requested.raw && IsTerminal(stdout);
    g_visibleErr = !requested.raw && IsTerminal(stderr);
    g_shown = (g_visibleOut || g_visibleErr) && TerminalTakesUtf8() ? Shown::Utf8Line : Shown::Line;
    // A named pipe or a device is refused before anything opens it: the library's open of a
    // named pipe would wait for a writer for good.
    for (const auto &[role, path] :
         {std::pair{"kernel", &requested.kernel}, std::pair{"initrd", &requested.initrd}})
    {
        const std::string problem = NonFileProblem(*path);
        if (!problem.empty())
        {
            PrintLine(stderr, std::string("qv-host: ") + role + " " + *path + ": " + problem);
            return 1;
        }
    }
    RunOptions options = requested;
    Exports qv;
    std::string failure, note;
    if (!ConfigureDriver(&options, &note, &failure))
    {
        PrintLine(stderr, failure);
        return 1;
    }
    if (!note.empty())
        PrintLine(stdout, note);
    if (!LoadExports(&qv, &failure))
    {
        PrintLine(stderr, failure);
        return 1;
    }
    InstallInterruptHandler(OnInterrupt);

    // The documented order: the callback first, since every later export may report through it.
    qv.LogSetCallback(OnLibraryLine);
    DWORD vmId = 0;
    HANDLE vm = qv.VmCreate(options.name.c_str(), options.kernel.c_str(), &vmId);
    if (vm == nullptr)
    {
        const DWORD code = GetLastError(); // before the lock of the output, which may change it
        Fail(CreateFailureLine(code, options.kernel, LastLibraryLine()));
    }
    DWORD error = qv.VmLoadInitrd(vm, options.initrd.c_str());
    if (error != 0)
        Fail(InitrdFailureLine(error, options.initrd, LastLibraryLine()));
    error = qv.VmStart(vm);
    if (error != 0)
        Fail(FailureLine("VmStart", error));
    IoContext *channel = qv.IoAttach(vmId);
    if (channel == nullptr)
        Fail(FailureLine("IoAttach", GetLastError()));

    PrintLine(stdout, "qv-host: VM '" + options.name + "' (id " + std::to_string(vmId) +
                          ") runs; Ctrl-C powers it off");
    return SessionExit(qv, vm, channel, options);
}

} // namespace QvHost
