/*
 * Gives the Windows test suites captured log lines, temporary files, counts of what the process
 * holds and a loaded DLL. Two callbacks append to two separate file-level lists, one for the
 * static library and one for the DLL, and readers get copies. The file helpers settle a path in
 * the constructor and delete it in the destructor. A leak check calls CountHoldings for a baseline
 * and again in ExpectHoldingsAsAt, and HoldingsDifferences turns the two counts into the text of
 * the failure.
 */
#include "WineSupport.h"

#include <ElfBuilder.h>

#include <process.h>
#include <winioctl.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace QvWine
{

namespace
{

Lines StaticLines;
// Grows for the life of the process and is never reset, so two files asked for as "disk" become
// "disk-1" and "disk-2".
unsigned FileSequence = 0;
Lines DllLinesSeen;

void StaticCapture(const char *Line)
{
    // Builds a std::string from the text, so the library's pointer is needed only during the call.
    StaticLines.emplace_back(Line);
}

std::string TempFolder()
{
    char folder[MAX_PATH + 1] = {};
    // On success the result is the length without the terminator; when the buffer is too small it
    // is the size required. Both 0 and anything above MAX_PATH therefore mean that folder holds no
    // usable path.
    DWORD length = GetTempPathA(sizeof(folder), folder);
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("GetTempPathA failed");
    return folder; // ends with a backslash
}

// The folder in which the image builder writes, removed at the end once the tests emptied it.
class TempFolderCleanup : public ::testing::Environment
{
public:
    void TearDown() override
    {
        // RemoveDirectoryA removes only an empty folder, so a file that a test left behind keeps
        // the folder in place.
        const char *base = std::getenv("TEMP");
        if (base != nullptr)
            RemoveDirectoryA((std::string(base) + "\\qv-tests-" + std::to_string(_getpid())).c_str());
    }
};
::testing::Environment *const Cleanup = ::testing::AddGlobalTestEnvironment(new TempFolderCleanup);

// What the harness sets up for itself the first time it does something, before any case counts
// what the process holds: the C++ runtime's first file stream takes blocks of the process heap
// that it keeps for the life of the process.
class HarnessWarmUp : public ::testing::Environment
{
public:
    void SetUp() override
    {
        DeleteFileA(QvTest::WriteTempFile("warm-up", {0x7F}).c_str());
    }
};
::testing::Environment *const WarmUp = ::testing::AddGlobalTestEnvironment(new HarnessWarmUp);

} // namespace

void CaptureLog()
{
    // Clearing comes after registering, so a line reported during registration is forgotten too.
    LogSetCallback(StaticCapture);
    StaticLines.clear();
}

Lines LogLines()
{
    return StaticLines;
}

std::string Printf(const char *format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    // Text beyond 511 characters is cut off; the result is still terminated.
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

// Each file gets a name of its own: a file whose view is still mapped cannot be rewritten.
TempFile::TempFile(const std::string &name, const std::vector<uint8_t> &bytes)
    : path_(QvTest::WriteTempFile(name + "-" + std::to_string(++FileSequence), bytes))
{
}

TempFile::~TempFile()
{
    DeleteFileA(path_.c_str());
}

SparseFile::SparseFile(const std::string &name, ULONGLONG size, const std::vector<uint8_t> &head)
    : path_(MissingPath(name))
{
    HANDLE file = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD returned = 0;
    // The result is ignored on purpose of the fallback: without sparse support the file is still
    // extended below, and made_ depends on that alone.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    DWORD written = 0;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // The chain stops at the first failure and leaves made_ false. With size 4096 and a 16-byte
    // head, 16 bytes are written, the pointer moves to absolute offset 4096 and the file ends
    // there. An empty head skips the write.
    made_ =
        head.size() <= size &&
        (head.empty() || (WriteFile(file, head.data(), static_cast<DWORD>(head.size()), &written, nullptr) &&
                          written == head.size())) &&
        SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    // The file was opened with no sharing, so nobody can open it by its path until this handle is
    // closed.
    CloseHandle(file);
}

SparseFile::~SparseFile()
{
    DeleteFileA(path_.c_str());
}

std::string MissingPath(const std::string &name)
{
    std::string path = TempFolder() + "qv-missing-" + std::to_string(GetCurrentProcessId()) + "-" + name;
    // Process identifiers come again in later runs: whatever an earlier run left goes.
    DeleteFileA(path.c_str());
    // Of the two removals at most one applies; the other fails without effect, as both do when
    // nothing has that name.
    RemoveDirectoryA(path.c_str());
    return path;
}

int OpenHandleCount()
{
    // SYSTEM_HANDLE_INFORMATION: a count, then 16-byte entries whose first field is the owner's
    // process identifier (16 bits).
    struct Entry
    {
        USHORT ProcessId;
        USHORT CreatorBackTraceIndex;
        UCHAR ObjectTypeIndex;
        UCHAR HandleAttributes;
        USHORT HandleValue;
        PVOID Object;
        ACCESS_MASK GrantedAccess;
    };
    // Holds only with 4-byte pointers: 8 bytes of small fields, then 4 for Object and 4 for
    // GrantedAccess. With 8-byte pointers the entry would take 24 bytes and the build stops here.
    static_assert(sizeof(Entry) == 16, "SYSTEM_HANDLE_TABLE_ENTRY_INFO");
    const SYSTEM_INFORMATION_CLASS SystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
    std::vector<uint8_t> buffer(1u << 20);
    for (int attempt = 0; attempt < 4; attempt++)
    {
        ULONG needed = 0;
        NTSTATUS status = NtQuerySystemInformation(SystemHandleInformation, buffer.data(),
                                                   static_cast<ULONG>(buffer.size()), &needed);
        if (status == static_cast<NTSTATUS>(0xC0000004L)) // STATUS_INFO_LENGTH_MISMATCH
        {
            // The table's size is unknown beforehand and can change between calls, so the buffer
            // grows generously: the four attempts use 1, 4, 16 and 64 MiB.
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (status != 0)
            return -1;
        ULONG count;
        std::memcpy(&count, buffer.data(), sizeof(count));
        // The entries are pointer-aligned, so they start sizeof(ULONG_PTR) bytes in, not directly
        // after the ULONG count on every platform.
        const Entry *entries = reinterpret_cast<const Entry *>(buffer.data() + sizeof(ULONG_PTR));
        // Cut to 16 bits like the field it is compared with: process 0x12345 is looked up as
        // 0x2345.
        const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
        int mine = 0;
        for (ULONG i = 0; i < count; i++)
            mine += entries[i].ProcessId == self ? 1 : 0;
        return mine;
    }
    return -1;
}

ProcessHoldings CountHoldings()
{
    ProcessHoldings h;
    bool handles = GetProcessHandleCount(GetCurrentProcess(), &h.Handles) != FALSE;
    // A running process always holds handles; Wine 8 answers 0 all the same. There the count
    // comes from the system's handle table, which Wine keeps.
    if (handles && h.Handles == 0)
    {
        int counted = OpenHandleCount();
        // Covers both -1 (no answer) and 0 (not believable for a running process); either leaves
        // Counted false at the end.
        handles = counted > 0;
        h.Handles = handles ? static_cast<DWORD>(counted) : 0;
    }

    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    std::vector<const void *> bases;
    const char *at = static_cast<const char *>(system.lpMinimumApplicationAddress);
    const char *end = static_cast<const char *>(system.lpMaximumApplicationAddress);
    MEMORY_BASIC_INFORMATION region = {};
    while (at < end && VirtualQuery(at, &region, sizeof(region)) == sizeof(region))
    {
        // The walk goes upwards, so regions of one view follow each other and comparing with the
        // last base is enough. A view split into three regions by protection adds one entry.
        // Loaded modules are MEM_IMAGE and stay out.
        if (region.State == MEM_COMMIT && region.Type == MEM_MAPPED &&
            (bases.empty() || bases.back() != region.AllocationBase))
            bases.push_back(region.AllocationBase);
        // A region of size 0 would leave the address where it is and the loop would never end.
        if (region.RegionSize == 0)
            break;
        at = static_cast<const char *>(region.BaseAddress) + region.RegionSize;
    }
    h.MappedViews = bases.size();

    // The heap stays locked for the walk: another thread's allocation would break it off.
    HANDLE heap = GetProcessHeap();
    bool walked = false;
    if (HeapLock(heap))
    {
        // HeapWalk starts at the first block only when lpData is null, which the zeroed entry
        // provides.
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heap, &entry))
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0)
            {
                h.HeapBlocks++;
                h.HeapBytes += entry.cbData;
            }
        // HeapWalk returns FALSE at the end of the heap and on an error alike; only the last error
        // tells them apart. It is read before HeapUnlock, which could overwrite it.
        walked = GetLastError() == ERROR_NO_MORE_ITEMS;
        HeapUnlock(heap);
    }
    h.Counted = handles && walked;
    return h;
}

Lines HoldingsDifferences(const ProcessHoldings &then, const ProcessHoldings &now)
{
    Lines out;
    // Equal counts add nothing, so an empty result means no difference. Blocks and bytes are
    // compared separately: a block replaced by a larger one shows up in the bytes alone.
    auto compare = [&out](const char *what, size_t before, size_t after) {
        if (before != after)
            out.push_back(std::string(what) + " " + std::to_string(before) + " -> " + std::to_string(after));
    };
    compare("handles", then.Handles, now.Handles);
    compare("mapped views", then.MappedViews, now.MappedViews);
    compare("heap blocks", then.HeapBlocks, now.HeapBlocks);
    compare("heap bytes", then.HeapBytes, now.HeapBytes);
    return out;
}

void ExpectHoldingsAsAt(const ProcessHoldings &baseline, const std::string &what)
{
    ProcessHoldings now = CountHoldings();
    // ASSERT_TRUE returns from this function only; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(baseline.Counted && now.Counted) << "the platform did not count what the process holds";
    EXPECT_EQ(HoldingsDifferences(baseline, now), Lines{})
        << what << (what.empty() ? "" : ": ")
        << "left behind: handles (GetProcessHandleCount), mapped views (VirtualQuery: MEM_MAPPED), "
           "busy blocks and bytes of the process heap (HeapWalk)";
}

std::string DllPath()
{
    char program[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string path(program, length);
    // Keeps everything up to the last separator. Without one, npos + 1 wraps to 0 and the bare DLL
    // name remains.
    return path.substr(0, path.find_last_of("\\/") + 1) + "QV-Service-Native.dll";
}

// Under stdcall decoration the number after @ is the size of the arguments in bytes: _VmCreate@12
// takes three 4-byte arguments.
const DllExport kDllExports[9] = {
    {"_IoAttach@4", 1},       {"_IoProcessMessages@4", 2},
    {"_LogSetCallback@4", 3}, {"_VmCanReceivePowerMessages@8", 4},
    {"_VmCreate@12", 5},      {"_VmLoadInitrd@8", 6},
    {"_VmRun@4", 7},          {"_VmStart@4", 8},
    {"_VmStop@4", 9},
};

// GetProcAddress gives null for a name the module does not export, and the target then becomes
// null.
template <typename Function>
static void Resolve(HMODULE module, const char *name, Function **target)
{
    *target = reinterpret_cast<Function *>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// When loading fails, Module and the function pointers keep their null initializers, so a test has
// to check Module before calling through them.
LoadedDll::LoadedDll()
{
    Module = LoadLibraryA(DllPath().c_str());
    if (Module == nullptr)
        return;
    Resolve(Module, "_IoAttach@4", &IoAttach);
    Resolve(Module, "_IoProcessMessages@4", &IoProcessMessages);
    Resolve(Module, "_LogSetCallback@4", &LogSetCallback);
    Resolve(Module, "_VmCanReceivePowerMessages@8", &VmCanReceivePowerMessages);
    Resolve(Module, "_VmCreate@12", &VmCreate);
    Resolve(Module, "_VmLoadInitrd@8", &VmLoadInitrd);
    Resolve(Module, "_VmRun@4", &VmRun);
    Resolve(Module, "_VmStart@4", &VmStart);
    Resolve(Module, "_VmStop@4", &VmStop);
}

LoadedDll::~LoadedDll()
{
    if (Module != nullptr)
        FreeLibrary(Module);
}

void DllCapture(const char *Line)
{
    DllLinesSeen.emplace_back(Line);
}

// Only forgets lines; unlike CaptureLog it registers no callback.
void ClearDllLines()
{
    DllLinesSeen.clear();
}

Lines DllLines()
{
    return DllLinesSeen;
}

} // namespace QvWine
