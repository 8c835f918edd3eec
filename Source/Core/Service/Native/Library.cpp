// The library frame: the entry routine and the log sink through which every line reaches the host.

#include "Format.h"
#include "Log.h"
#include "QvServiceNative.h"

#include <atomic>
#include <type_traits>

// The one process-wide variable of the library. Constant-initialised, so nothing runs at load;
// relaxed loads and stores are the plain moves of x86 and keep the replacement of the callback
// free of a data race.
static std::atomic<LogCallback> RegisteredCallback{nullptr};

static_assert(std::is_same<decltype(&LogSetCallback), QV_LOG_SET_CALLBACK_FUNC *>::value,
              "LogSetCallback and its typedef disagree");

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved)
{
    (void)Instance;
    (void)Reason;
    (void)Reserved;
    return TRUE;
}
#endif

extern "C" void WINAPI LogSetCallback(LogCallback Callback)
{
    RegisteredCallback.store(Callback, std::memory_order_relaxed);
}

// A host may declare its callback stdcall (a .NET delegate is) or cdecl. A stdcall callee pops its
// argument, which an optimised caller without a frame pointer does not expect, so the call keeps
// the stack pointer in a callee-saved register and restores it afterwards.
static void LogCallCallback(LogCallback Callback, const char *Line)
{
#if defined(_WIN32) && defined(__i386__)
    __asm__ __volatile__("movl %%esp, %%esi\n\t"
                         "pushl %[Line]\n\t"
                         "call *%[Callback]\n\t"
                         "movl %%esi, %%esp"
                         :
                         : [Callback] "r"(Callback), [Line] "r"(Line)
                         : "eax", "ecx", "edx", "esi", "memory", "cc");
#else
    Callback(Line);
#endif
}

void LogVPrintf(const char *Format, va_list Arguments)
{
    char Line[LOG_LINE_SIZE];
    // The formatter stops at 159 characters and terminates in every case, a failed conversion
    // included; the cut is not reported.
    (void)FormatNarrowV(Line, sizeof(Line), Format, Arguments);
    Line[sizeof(Line) - 1] = 0;

    LogCallback Callback = RegisteredCallback.load(std::memory_order_relaxed);
    if (Callback == nullptr)
        return; // the host has not registered one yet: nobody to tell
    // Callers take their error code before they log; a callback that calls Windows must not
    // change what they return or leave as the last error.
    DWORD LastError = GetLastError();
    LogCallCallback(Callback, Line);
    SetLastError(LastError);
}

void LogPrintf(const char *Format, ...)
{
    va_list Arguments;
    va_start(Arguments, Format);
    LogVPrintf(Format, Arguments);
    va_end(Arguments);
}

DWORD LogFailure(const char *Action, DWORD Error)
{
    LogPrintf("%s: %d", Action, static_cast<int>(Error));
    return Error;
}
