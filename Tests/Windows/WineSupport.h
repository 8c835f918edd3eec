// What the Windows suites share: the lines the statically linked library reports, files in the
// temporary folder, QV-Service-Native.dll loaded as a host loads it, and a call thunk that
// measures what a stdcall call leaves of the caller's stack and registers.
#pragma once

#include <Platform.h>
#include <QvServiceNative.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QvWine
{

using Lines = std::vector<std::string>;

// ---- Lines of the statically linked library -------------------------------------------------

// Registers the capturing callback with the static library and forgets earlier lines.
void CaptureLog();
Lines LogLines();

// Every test of the static library starts with the capture registered and no lines.
class CaptureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CaptureLog();
    }
};

// printf into a std::string (the C runtime's formatter: the tests' own expected lines).
std::string Printf(const char *format, ...);

// ---- Files ----------------------------------------------------------------------------------

// A file in the temporary folder, removed again when the object goes.
class TempFile
{
public:
    TempFile(const std::string &name, const std::vector<uint8_t> &bytes);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *Path() const
    {
        return path_.c_str();
    }

private:
    std::string path_;
};

// A file of `size` bytes in the temporary folder that occupies no disk beyond `head`, its first
// bytes: the rest is never written (and marked sparse where the file system knows that). Made()
// is false when the folder takes no file of that size. Removed again when the object goes.
class SparseFile
{
public:
    SparseFile(const std::string &name, ULONGLONG size, const std::vector<uint8_t> &head = {});
    ~SparseFile();
    SparseFile(const SparseFile &) = delete;
    SparseFile &operator=(const SparseFile &) = delete;
    bool Made() const
    {
        return made_;
    }
    const char *Path() const
    {
        return path_.c_str();
    }

private:
    std::string path_;
    bool made_ = false;
};

// A path in the temporary folder that does not exist (a file or an empty folder of that name is
// removed).
std::string MissingPath(const std::string &name);

// The handles this process holds, counted in the system's handle table (ntdll's
// SystemHandleInformation, which Wine keeps too); -1 when the platform does not answer.
int OpenHandleCount();

// ---- What the process holds -------------------------------------------------------------------

// What a real Win32 reports of this process, for the leak checks of the suites: its handles
// (GetProcessHandleCount, or OpenHandleCount where that answers 0, as Wine 8's does), its mapped
// views (the MEM_MAPPED regions of a VirtualQuery walk over the whole address space, counted once
// per allocation base, since a view can span regions of different protection) and the busy
// blocks of the process heap with their bytes (HeapWalk over GetProcessHeap). The library
// allocates from the process heap only; the C runtime's allocations (the tests' strings and
// vectors, gtest's own) come from the runtime's heap and are not counted.
struct ProcessHoldings
{
    DWORD Handles = 0;
    size_t MappedViews = 0;
    size_t HeapBlocks = 0;
    size_t HeapBytes = 0;
    bool Counted = false; // every count answered
};
ProcessHoldings CountHoldings();

// What differs between two counts, one line per kind ("handles 13 -> 14"); empty when nothing.
Lines HoldingsDifferences(const ProcessHoldings &then, const ProcessHoldings &now);

// Expects the process to hold exactly what it held at `baseline`: a case takes its baseline once
// the harness holds what it keeps for the whole case (the test driver's control handle, a VM
// made in the fixture), so whatever differs is the library's. `what` names the case in the
// failure. (Not SCOPED_TRACE nor any failure before the check: the first use of gtest's per-thread
// state on Windows starts a watcher thread, whose handle and heap blocks would be counted.)
void ExpectHoldingsAsAt(const ProcessHoldings &baseline, const std::string &what = std::string());

// ---- QV-Service-Native.dll ------------------------------------------------------------------

// The DLL beside the test program.
std::string DllPath();

struct DllExport
{
    const char *Name; // decorated, as exported
    WORD Ordinal;
};
extern const DllExport kDllExports[9];

// The DLL loaded with LoadLibrary for one test and freed after it, with its exports resolved by
// their decorated names.
class LoadedDll
{
public:
    LoadedDll();
    ~LoadedDll();
    LoadedDll(const LoadedDll &) = delete;
    LoadedDll &operator=(const LoadedDll &) = delete;

    HMODULE Module = nullptr;
    QV_IO_ATTACH_FUNC *IoAttach = nullptr;
    QV_IO_PROCESS_MESSAGES_FUNC *IoProcessMessages = nullptr;
    QV_LOG_SET_CALLBACK_FUNC *LogSetCallback = nullptr;
    QV_VM_CAN_RECEIVE_POWER_MESSAGES_FUNC *VmCanReceivePowerMessages = nullptr;
    QV_VM_CREATE_FUNC *VmCreate = nullptr;
    QV_VM_LOAD_INITRD_FUNC *VmLoadInitrd = nullptr;
    QV_VM_RUN_FUNC *VmRun = nullptr;
    QV_VM_START_FUNC *VmStart = nullptr;
    QV_VM_STOP_FUNC *VmStop = nullptr;
};

// The DLL's lines: a cdecl callback that the tests register through the DLL's LogSetCallback.
void DllCapture(const char *Line);
void ClearDllLines();
Lines DllLines();

// ---- Call thunk (CallThunk.cpp) ---------------------------------------------------------------

// What the callee left behind: the stack pointer after the call against the one before the
// arguments were pushed (0 when the callee removed exactly its arguments), and the callee-saved
// registers, which the thunk loads with the kCalleeSaved values before the call.
struct CallRecord
{
    int32_t StackDelta;
    uint32_t Ebx;
    uint32_t Esi;
    uint32_t Edi;
};
constexpr uint32_t kCalleeSavedEbx = 0x0B0B0B0Bu, kCalleeSavedEsi = 0x51515151u,
                   kCalleeSavedEdi = 0xD1D1D1D1u;

extern "C" uint32_t QvCallMeasured(const void *Function, const uint32_t *Arguments, uint32_t Count,
                                   CallRecord *Record);

} // namespace QvWine
