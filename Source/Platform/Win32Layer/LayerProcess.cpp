// The process of the Linux Win32 layer: the current-process pseudo handle and simulated affinity
// masks, which tests set and read back.

#include "LayerInternal.h"

using namespace Layer;

namespace
{

// Answers affinity queries from two masks kept in the shared State rather than asking the kernel,
// so no real scheduling changes. The two Win32 mask calls go through Inject first, then check for
// the pseudo handle -1, and take the state's lock only after that, since Inject must be called
// without it. The Win32Sim functions reach the same masks directly, without being counted and
// without a handle.
const uintptr_t kCurrentProcess = static_cast<uintptr_t>(-1);

} // namespace

extern "C" HANDLE WINAPI GetCurrentProcess(void)
{
    return reinterpret_cast<HANDLE>(kCurrentProcess);
}

extern "C" BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
                                              PDWORD_PTR lpSystemAffinityMask)
{
    uint32_t code;
    if (Inject(__func__, &code))
        return SetError(code);
    if (reinterpret_cast<uintptr_t>(hProcess) != kCurrentProcess)
        return SetError(ERROR_INVALID_HANDLE);
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    *lpProcessAffinityMask = s.processMask;
    *lpSystemAffinityMask = s.systemMask;
    return TRUE;
}

extern "C" BOOL WINAPI SetProcessAffinityMask(HANDLE hProcess, DWORD_PTR dwProcessAffinityMask)
{
    uint32_t code;
    if (Inject(__func__, &code))
        return SetError(code);
    if (reinterpret_cast<uintptr_t>(hProcess) != kCurrentProcess)
        return SetError(ERROR_INVALID_HANDLE);
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    // Zero is refused by its own test because it would pass the subset test. With a system mask of
    // 0xF, 0x3 is accepted, while 0x10 has a bit left over after the masking and fails.
    if (dwProcessAffinityMask == 0 || (dwProcessAffinityMask & ~s.systemMask) != 0)
        return SetError(ERROR_INVALID_PARAMETER);
    s.processMask = dwProcessAffinityMask;
    return TRUE;
}

// ---- Control: affinity ------------------------------------------------------------------------

namespace Win32Sim
{

void SetAffinityMasks(uintptr_t process, uintptr_t system)
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.processMask = process;
    s.systemMask = system;
}

uintptr_t ProcessAffinityMask()
{
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.processMask;
}

} // namespace Win32Sim
