// Read-only file mapping: the error of the step that failed, the size output written only once a
// mapping object exists, no handle left open on any path, and files too large for 32 bits refused.
#include "ElfBuilder.h"
#include "LogCapture.h"

#include <NativeInternal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace QvTest;

namespace
{

// Drives MapFileReadOnly against temp files and compares four things it leaves behind: the
// returned view, the last error, the size output and the simulated Win32 layer's record of calls
// and live objects. Most failures are provoked by arming a fault for one named call through
// Win32Sim, the others by the files themselves. Each test clears the call log after preparing its
// file wherever the log is compared, since preparation may add calls. The size output usually
// starts at this marker, which is none of the sizes mapped here, so an unwritten output can be
// told from a written one.
constexpr DWORD kUntouched = 0xDEADBEEFu;

// The i >> 8 term keeps blocks of 256 bytes from being alike: i * 31 alone repeats after 256
// bytes, but here byte 0 is 0 and byte 256 is 1. A view that showed the wrong page of the file
// would therefore fail the memcmp. The pattern as a whole repeats after 65536 bytes.
std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    return bytes;
}

// The folder WriteTempFile writes into.
std::string TempFolder()
{
    // A file has to be written to learn the folder, since the path is known only from what
    // WriteTempFile returns. The result has no slash at its end, so callers add their own.
    std::string path = WriteTempFile("map-probe", {1});
    return path.substr(0, path.find_last_of('/'));
}

// Adds nothing to LayerTest; the class exists because TEST_F takes the suite's name from its
// fixture.
class FileMapping : public LayerTest
{
};

} // namespace

TEST_F(FileMapping, MapsTheWholeFileAndClosesBothHandles)
{
    // One byte, exactly 4096 bytes, and a length that is no multiple of 4096 and passes 64 KiB, so
    // the end of the view falls both on and off a page boundary.
    const size_t sizes[] = {1, 52, 4096, 70000};
    for (size_t size : sizes)
    {
        std::vector<uint8_t> bytes = Pattern(size);
        std::string path = WriteTempFile("map-whole", bytes);
        DWORD mapped = kUntouched;
        const void *view = MapFileReadOnly(path.c_str(), &mapped);
        ASSERT_NE(view, nullptr) << size << " " << GetLastError();
        EXPECT_EQ(mapped, size);
        // Checked while the view is still in use: a view keeps its mapping object alive by itself,
        // so no handle has to stay open for the memcmp below to work.
        EXPECT_EQ(Live().Handles, 0u) << "the file and the mapping object are closed";
        EXPECT_EQ(Live().Views, 1u);
        EXPECT_EQ(std::memcmp(view, bytes.data(), size), 0) << size;
        EXPECT_TRUE(UnmapViewOfFile(view));
        ExpectNothingLive();
    }
}

TEST_F(FileMapping, CallsTheStepsInOrder)
{
    std::string path = WriteTempFile("map-order", Pattern(100));
    DWORD mapped = 0;
    // Cleared after the temp file is written, so the list compared below holds the calls of
    // MapFileReadOnly alone.
    Win32Sim::ClearCallLog();
    const void *view = MapFileReadOnly(path.c_str(), &mapped);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(Win32Sim::CallLog(),
              (std::vector<std::string>{"CreateFileA", "GetFileSizeEx", "CreateFileMappingA", "MapViewOfFile",
                                        "CloseHandle", "CloseHandle"}));
    UnmapViewOfFile(view);
}

TEST_F(FileMapping, ClosesTheFileBeforeTheMapping)
{
    // The view keeps the mapping alive; the file goes first, the mapping object behind it, on
    // success and when the view fails alike.
    std::string path = WriteTempFile("map-close-order", Pattern(100));
    for (bool viewFails : {false, true})
    {
        // The success pass comes first and arms nothing; the second pass fails only the view, when
        // both handles are already open and have to be closed on the error path.
        if (viewFails)
            Win32Sim::FailCall("MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY);
        Win32Sim::ClearCallLog();
        DWORD mapped = 0;
        const void *view = MapFileReadOnly(path.c_str(), &mapped);
        EXPECT_EQ(view == nullptr, viewFails);
        EXPECT_EQ(Win32Sim::ClosedHandleKinds(), (std::vector<std::string>{"file", "mapping"})) << viewFails;
        if (view != nullptr)
            UnmapViewOfFile(view);
        ExpectNothingLive();
    }
}

TEST_F(FileMapping, OpenFailuresPassTheOpensError)
{
    std::string folder = TempFolder();
    // A missing file, a missing folder on the way and a folder opened as if it were a file each
    // give a different error, so a single fixed code for a failed open would not pass.
    struct Case
    {
        std::string Path;
        DWORD Error;
    } cases[] = {
        {folder + "/map-no-such-file", ERROR_FILE_NOT_FOUND},
        {folder + "/no-such-folder/kernel.elf", ERROR_PATH_NOT_FOUND},
        {folder, ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases)
    {
        DWORD mapped = kUntouched;
        Win32Sim::ClearCallLog();
        EXPECT_EQ(MapFileReadOnly(c.Path.c_str(), &mapped), nullptr) << c.Path;
        EXPECT_EQ(GetLastError(), c.Error) << c.Path;
        EXPECT_EQ(mapped, kUntouched) << c.Path;
        EXPECT_EQ(Win32Sim::CallLog(), std::vector<std::string>{"CreateFileA"}) << "no mapping is attempted";
        ExpectNothingLive();
    }
}

TEST_F(FileMapping, SharingConflictFailsTheOpen)
{
    std::string path = WriteTempFile("map-shared", Pattern(64));
    // Share mode 0 lets nobody else open the file while this handle lives, so the conflict comes
    // from a real second open and not from an armed fault.
    HANDLE writer =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD mapped = kUntouched;
    EXPECT_EQ(MapFileReadOnly(path.c_str(), &mapped), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(mapped, kUntouched);
    EXPECT_EQ(Live().Handles, 1u) << "only the writer's own handle";
    // The writer's handle belongs to the test and must be closed before the check that nothing is
    // live.
    CloseHandle(writer);
    ExpectNothingLive();
}

TEST_F(FileMapping, EmptyFileHasNoMapping)
{
    std::string path = WriteTempFile("map-empty", {});
    DWORD mapped = kUntouched;
    EXPECT_EQ(MapFileReadOnly(path.c_str(), &mapped), nullptr);
    // Windows makes no mapping object for a file of length 0 and reports this code; without a
    // mapping object the size output stays untouched, not 0.
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
    EXPECT_EQ(mapped, kUntouched);
    ExpectNothingLive();
}

TEST_F(FileMapping, EachFailingStepLeavesItsErrorAndNoHandle)
{
    std::string path = WriteTempFile("map-faults", Pattern(300));
    // SizeWritten is true just in the rows that get past CreateFileMappingA. Calls ends with one
    // CloseHandle for each handle opened by then: none after a failed open, one for the file, two
    // once the mapping exists. MapViewOfFile appears with two errors, so a constant code in its
    // place would fail one row.
    struct Case
    {
        const char *Function;
        DWORD Error;
        bool SizeWritten;
        std::vector<std::string> Calls;
    } cases[] = {
        {"CreateFileA", ERROR_SHARING_VIOLATION, false, {"CreateFileA"}},
        {"GetFileSizeEx", ERROR_INVALID_HANDLE, false, {"CreateFileA", "GetFileSizeEx", "CloseHandle"}},
        {"CreateFileMappingA",
         ERROR_NOT_ENOUGH_MEMORY,
         false,
         {"CreateFileA", "GetFileSizeEx", "CreateFileMappingA", "CloseHandle"}},
        {"MapViewOfFile",
         ERROR_NOT_ENOUGH_MEMORY,
         true,
         {"CreateFileA", "GetFileSizeEx", "CreateFileMappingA", "MapViewOfFile", "CloseHandle",
          "CloseHandle"}},
        {"MapViewOfFile",
         ERROR_INVALID_ADDRESS,
         true,
         {"CreateFileA", "GetFileSizeEx", "CreateFileMappingA", "MapViewOfFile", "CloseHandle",
          "CloseHandle"}},
    };
    for (const Case &c : cases)
    {
        Win32Sim::ClearCallLog();
        Win32Sim::FailCall(c.Function, c.Error);
        DWORD mapped = kUntouched;
        EXPECT_EQ(MapFileReadOnly(path.c_str(), &mapped), nullptr) << c.Function;
        EXPECT_EQ(GetLastError(), c.Error) << c.Function;
        // 300 is the length of the file written above.
        EXPECT_EQ(mapped, c.SizeWritten ? 300u : kUntouched) << c.Function;
        // Shows that the armed fault caused the failure, not some other problem with the file.
        EXPECT_EQ(Win32Sim::FaultsFired(), 1u) << c.Function;
        EXPECT_EQ(Win32Sim::CallLog(), c.Calls) << c.Function;
        ExpectNothingLive();
        // Disarms the row's fault before the next row arms its own.
        Win32Sim::ClearFaults();
    }
}

// CloseHandle sets the last error too when it fails, so the error of the failed step has to
// outlive the cleanup: ERROR_GEN_FAILURE must not show up in its place.
TEST_F(FileMapping, FailingCloseDoesNotChangeTheError)
{
    std::string path = WriteTempFile("map-close", Pattern(300));
    struct Case
    {
        const char *Function;
        DWORD Error;
        unsigned CloseFails; // the first n closes fail
    } cases[] = {
        {"GetFileSizeEx", ERROR_INVALID_HANDLE, 1},
        {"CreateFileMappingA", ERROR_NOT_ENOUGH_MEMORY, 1},
        {"MapViewOfFile", ERROR_INVALID_ADDRESS, 1},
        {"MapViewOfFile", ERROR_INVALID_ADDRESS, 2},
    };
    for (const Case &c : cases)
    {
        // Rows with failing closes can leave handles behind, so each row starts by releasing what
        // the one before it left.
        Win32Sim::ReleaseAll();
        Win32Sim::FailCall(c.Function, c.Error);
        // The last argument is true only for the row where two closes fail, which extends the
        // fault from the first CloseHandle to the second.
        Win32Sim::FailCall("CloseHandle", ERROR_GEN_FAILURE, 1, c.CloseFails > 1);
        Win32Sim::ClearCallLog();
        DWORD mapped = kUntouched;
        EXPECT_EQ(MapFileReadOnly(path.c_str(), &mapped), nullptr) << c.Function;
        EXPECT_EQ(GetLastError(), c.Error) << c.Function << " " << c.CloseFails;
        // A failed close does not stop the next one: both handles are closed whatever happens.
        std::vector<std::string> calls = Win32Sim::CallLog();
        size_t closes = std::count(calls.begin(), calls.end(), std::string("CloseHandle"));
        // A failing MapViewOfFile finds the file and the mapping open, hence two closes; the other
        // steps fail with only the file open.
        EXPECT_EQ(closes, std::string(c.Function) == "MapViewOfFile" ? 2u : 1u) << c.Function;
        // Only views are checked, because a close that was made to fail says nothing certain about
        // the handle count.
        EXPECT_EQ(Live().Views, 0u);
    }
}

// The layer and the tests use 64-bit file offsets at every width (_FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "files of 4 GiB and more need a 64-bit off_t");

TEST_F(FileMapping, FilesBeyond32BitsAreRefusedUnmapped)
{
    std::string path = WriteTempFile("map-huge", {});
    // Each size has a high half of 1, while the low halves are 0, 0x100000 and 0xFFFFFFFF. Code
    // that looked at the low 32 bits alone would take these files for an empty one, one of 1 MiB
    // and the largest allowed one.
    const off_t sizes[] = {static_cast<off_t>(0x100000000ll), static_cast<off_t>(0x100000000ll + 0x100000),
                           static_cast<off_t>(0x1FFFFFFFFll)};
    for (off_t size : sizes)
    {
        // truncate extends the file without writing data, so on a file system with sparse files
        // these sizes take almost no disk space.
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        Win32Sim::ClearCallLog();
        DWORD mapped = kUntouched;
        EXPECT_EQ(MapFileReadOnly(path.c_str(), &mapped), nullptr) << size;
        EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE) << size;
        EXPECT_EQ(mapped, kUntouched) << size;
        EXPECT_EQ(Win32Sim::CallLog(),
                  (std::vector<std::string>{"CreateFileA", "GetFileSizeEx", "CloseHandle"}))
            << "no mapping object for " << size;
        ExpectNothingLive();
    }
    unlink(path.c_str());
}

// The other side of the limit: 0xFFFFFFFF is the largest length a DWORD can hold, one byte less
// than the smallest size refused in the test before.
TEST_F(FileMapping, LargestFileOf32BitsIsMapped)
{
    std::string path = WriteTempFile("map-largest", {});
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(0xFFFFFFFFll)), 0);
    DWORD mapped = 0;
    const void *view = MapFileReadOnly(path.c_str(), &mapped);
    // The outcome depends on the width of the process, so both widths have their own expectations;
    // this branch removes the file itself because it returns early.
    if (sizeof(void *) == 4)
    {
        // No view of 4 GiB - 1 fits into a 32-bit process: 8, as on Windows, after the mapping
        // object has been made and the size written.
        EXPECT_EQ(view, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(mapped, 0xFFFFFFFFu);
        ExpectNothingLive();
        unlink(path.c_str());
        return;
    }
    ASSERT_NE(view, nullptr) << GetLastError();
    EXPECT_EQ(mapped, 0xFFFFFFFFu);
    // Index 0xFFFFFFFE is the length minus one. Reading it shows that the view reaches to the end
    // of the file, and the extended part of a file reads as zeros.
    EXPECT_EQ(static_cast<const uint8_t *>(view)[0xFFFFFFFEu], 0) << "the last byte of the sparse file";
    EXPECT_EQ(Live().Handles, 0u);
    EXPECT_TRUE(UnmapViewOfFile(view));
    ExpectNothingLive();
    unlink(path.c_str());
}
