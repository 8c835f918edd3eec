// The failure sweep: every export, on a scenario that succeeds, is run once per Win32 layer call
// it makes, with that one call failing with a code that the function really returns. Each run
// must report the failure as the export's failure table gives it (result, lines and the release
// calls that follow, in order), and leave nothing live beyond what the export hands to the host
// on success. The release calls (CloseHandle, UnmapViewOfFile, HeapFree), whose failure leaves
// their object live by definition and which the library does not check, and
// GetProcessAffinityMask, whose failure VmStart ignores by design, are judged by the result and
// the absence of a crash alone: the export succeeds as if nothing had failed.
#include "ElfBuilder.h"
#include "LogCapture.h"
#include "DeviceScript.h"

#include <GuestChannel.h>
#include <Platform.h>
#include <QvServiceNative.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>

using namespace QvTest;

namespace
{

// The device script reports this identifier in every run. RunVmCreate expects it back and the
// channels attach to it, so the value only has to stay the same in all of these places.
const uint32_t kVmId = 7;
// Output variables are filled with this pattern before a call, so a write on failure shows up as a
// changed value. It must differ from the real answers, here 7 for the identifier and 1 for the
// power query.
const uint32_t kUnwritten = 0xA5A5A5A5u;

// One row of an export's failure table: the call that fails (the occurrence-th call of that
// function within the export) and what the export then does.
struct Row
{
    const char *call;
    // Counted from 1 and separately for each function name, so a second CloseHandle is occurrence
    // 2 however many other calls lie between the two.
    unsigned occurrence;
    uint32_t inject; // the code the call fails with (HeapAlloc returns null and sets none)
    bool exempt;     // a release call or the ignored affinity query: the export succeeds regardless
    // This can differ from the injected code: a failing HeapAlloc row injects 0, yet the export
    // has to report 8.
    uint32_t code;   // the export's result
    std::vector<std::string> lines;    // every line the export reports; "{verify}" is the parser's line
    std::vector<std::string> after;    // the counted calls the export makes after the failed one
    std::function<std::string()> next; // where set: checks the state left and the next call
};

// Builds a row whose failure must surface. Lines and later calls are compared exactly and in
// order, so an empty list means that none may occur.
Row Fails(const char *call, unsigned occurrence, uint32_t inject, uint32_t code,
          std::vector<std::string> lines, std::vector<std::string> after)
{
    return Row{call, occurrence, inject, false, code, std::move(lines), std::move(after), nullptr};
}

// The empty lists here are not expectations. Sweep skips the comparison of later calls for such a
// row and compares its lines with those of the successful run.
Row Exempt(const char *call, unsigned occurrence, uint32_t inject)
{
    return Row{call, occurrence, inject, true, 0, {}, {}, nullptr};
}

// Attaches a follow-up check to a finished row. Sweep runs it after the fault is cleared and the
// logs and live counts are saved, so the check may make new calls itself.
Row Then(Row row, std::function<std::string()> next)
{
    row.next = std::move(next);
    return row;
}

// What one run of an export gave: its result, and anything it broke along the way (an output
// written on failure, a result that contradicts the last error).
struct Outcome
{
    uint32_t code = 0;
    std::string problem;
};

// Sweep calls prepare and run once for the success and once more per failing call, so both must be
// repeatable after Fresh has released what the previous run made.
struct Scenario
{
    const char *name;
    std::function<void()> prepare; // makes what the export acts on; not part of the sweep
    std::function<Outcome()> run;
    // In the order handles, views, heap blocks; the last number is not compared. This is the
    // growth beyond what prepare already left live, so a VM handle opened by prepare does not
    // belong here.
    Win32Sim::Counts handed; // what the export hands to the host on success
    std::vector<Row> table;
};

// Renders a list for failure messages: two items give "[a, b]", and an empty list gives "[]",
// which keeps "no calls" visible in the text.
std::string Join(const std::vector<std::string> &items)
{
    std::string all;
    for (const std::string &item : items)
        all += (all.empty() ? "" : ", ") + item;
    return "[" + all + "]";
}

} // namespace

// Drives the sweep: Scenarios supplies the tables, and Sweep runs each scenario once to learn its
// calls and then once per call with that call failing. Fresh separates the runs, and vm_ and
// context_ carry what prepare made to the run that follows.
class FailureSweep : public LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        // The image is built and written once and shared by all runs. The bytes are kept because
        // VerifyingLine needs their exact length.
        kernelBytes_ = BootableKernel().Build();
        kernelPath_ = WriteTempFile("sweep-kernel.elf", kernelBytes_);
        std::vector<uint8_t> initrd(1000);
        // The pattern wraps at 256, so byte 19 is 247 and byte 20 is 260 - 256 = 4.
        for (size_t i = 0; i < initrd.size(); i++)
            initrd[i] = static_cast<uint8_t>(i * 13);
        initrdPath_ = WriteTempFile("sweep-initrd.img", initrd);
    }

    void TearDown() override
    {
        device_.reset();
        LayerTest::TearDown();
    }

    // A clean layer and a new device for every run.
    void Fresh()
    {
        // The old device is destroyed before the new one is constructed. Assigning the new one
        // directly would construct it while the old one still exists.
        device_.reset();
        Win32Sim::ReleaseAll();
        // Both masks have four bits set and are put back before each run, so VmStart meets the
        // same affinity whatever an earlier run did.
        Win32Sim::SetAffinityMasks(0xF, 0xF);
        device_ = std::make_unique<DeviceScript>();
        device_->SetVmId(kVmId);
        // RunCanReceive accepts exactly this answer on success.
        device_->SetPowerAnswer(1);
        CaptureLog();
    }

    // ---- Scenarios ----

    void CreateVm()
    {
        // A failed assertion leaves only this helper, not its caller, which is why Sweep asks
        // HasFatalFailure after prepare. The handle is not closed here; the next Fresh releases
        // it.
        DWORD id = 0;
        vm_ = VmCreate("sweep", kernelPath_.c_str(), &id);
        ASSERT_NE(vm_, nullptr) << GetLastError();
    }

    void AttachChannel()
    {
        // The context belongs to the current run alone. After the next Fresh the pointer is stale
        // until a prepare step attaches again.
        context_ = IoAttach(kVmId);
        ASSERT_NE(context_, nullptr) << GetLastError();
    }

    // The channel after a failed IoProcessMessages: whether it holds a read (`reading`; one that
    // the device has completed in the meantime counts) and whether the device still has it
    // outstanding, then what the next call does: success, its lines, a new read when the channel
    // was idle, and a read outstanding afterwards or not.
    std::function<std::string()> ChannelThen(bool reading, bool outstanding, std::vector<std::string> lines,
                                             bool readingAfter)
    {
        // Everything is captured by copy because the check runs long after this function has
        // returned, when its parameters are gone. The context is reached through the fixture, so
        // the check sees the one attached for the current run.
        return [=]() -> std::string {
            auto state = [this](bool known, bool held, const char *when) -> std::string {
                // Two views of one read: what the library believes and what the device still
                // holds. They differ once the device has completed a read that the library has not
                // collected yet, which gives 1 and 0.
                bool isKnown = context_->ReadPending != 0, isHeld = device_->HasPendingRead(kVmId);
                if (isKnown == known && isHeld == held)
                    return std::string();
                return std::string("channel ") + when + ": ReadPending " + std::to_string(isKnown) +
                       " and device read pending " + std::to_string(isHeld) + ", expected " +
                       std::to_string(known) + " and " + std::to_string(held);
            };
            std::string problem = state(reading, outstanding, "after the failure");
            if (!problem.empty())
                return problem;
            // Drops the lines and calls of the failed run, which Sweep has already copied, so that
            // the checks below see the next call alone.
            ClearLog();
            Win32Sim::ClearCallLog();
            uint32_t code = IoProcessMessages(context_);
            if (code != 0)
                return "the next call returned " + std::to_string(code);
            if (LogLines() != lines)
                return "the next call logged " + Join(LogLines()) + ", expected " + Join(lines);
            const std::vector<std::string> read = {"ReadFile"};
            const std::vector<std::string> calls = Win32Sim::CallLog();
            // An idle channel has no read to wait for, so recovery must consist of a single
            // ReadFile. With a read already known the sequence depends on whether it has
            // completed, and the calls are not checked.
            if (!reading && calls != read)
                return "the next call made " + Join(calls) + ", expected " + Join(read);
            // One flag serves for both views because they must agree again: either a read is
            // outstanding on both sides or on neither.
            return state(readingAfter, readingAfter, "after the next call");
        };
    }

    Outcome RunVmCreate()
    {
        DWORD id = kUnwritten;
        // A nonzero last error is planted so that success must clear it. If VmCreate returned a
        // handle and left 1234 in place, the check below would report a disagreement.
        SetLastError(1234);
        HANDLE vm = VmCreate("sweep", kernelPath_.c_str(), &id);
        Outcome out;
        out.code = GetLastError();
        // True when exactly one side signals failure: a null handle with last error 0, or a valid
        // handle with a nonzero last error.
        if ((vm == nullptr) != (out.code != 0))
            out.problem = "the handle and the last error disagree";
        else if (vm != nullptr && id != kVmId)
            out.problem = "the VM identifier was not stored";
        else if (vm == nullptr && id != kUnwritten)
            out.problem = "the VM identifier was written on failure";
        return out;
    }

    Outcome RunIoAttach()
    {
        // Cleared so that a null context without an error code is noticed. A stale code from an
        // earlier call would otherwise pass for the reason of the failure.
        SetLastError(0);
        IoContext *context = IoAttach(kVmId);
        Outcome out;
        // The last error counts only when the context is null, so a leftover code after a
        // successful attach is no failure. The new context is not stored and stays live until the
        // next Fresh.
        out.code = context == nullptr ? GetLastError() : 0;
        if (context == nullptr && out.code == 0)
            out.problem = "null context with last error 0";
        return out;
    }

    Outcome RunCanReceive()
    {
        // The same prefill as for the VM identifier: on failure the pattern must survive, on
        // success it must have become 1.
        DWORD answer = kUnwritten;
        Outcome out;
        out.code = VmCanReceivePowerMessages(vm_, &answer);
        if (out.code == 0 && answer != 1)
            out.problem = "the answer was not stored";
        else if (out.code != 0 && answer != kUnwritten)
            out.problem = "the answer was written on failure";
        return out;
    }

    // Wraps an export that reports through its return value alone, with no output to check, so the
    // problem text stays empty.
    static Outcome Code(uint32_t code)
    {
        Outcome out;
        out.code = code;
        return out;
    }

    // Rows may stand in any order, since Sweep finds them by function name and occurrence. They
    // follow the order of the calls here so that a table reads like the export's run. The lambdas
    // hold the fixture pointer and must not outlive the test.
    std::vector<Scenario> Scenarios()
    {
        const std::string v = "{verify}";
        const std::string monitor = "Creating VM monitor";
        // A section failure is reported twice, once with the section's name and once for the whole
        // load, with the same code: for .text and 8, "Cannot load section .text: 8" and then
        // "Cannot load required sections: 8".
        auto section = [&](const char *name, int code) {
            return std::vector<std::string>{
                v, monitor, "Cannot load section " + std::string(name) + ": " + std::to_string(code),
                "Cannot load required sections: " + std::to_string(code)};
        };
        // Cleanup after the device is open: its handle is closed before the kernel view is
        // unmapped.
        const std::vector<std::string> closeAndUnmap{"CloseHandle", "UnmapViewOfFile"};
        // The same cleanup when the load of a section fails while its heap buffer is still held;
        // the buffer goes first.
        const std::vector<std::string> freeCloseUnmap{"HeapFree", "CloseHandle", "UnmapViewOfFile"};
        // When mapping the view fails, two handles are open by then, the file and the mapping, and
        // both must be closed.
        const std::vector<std::string> mapCleanup{"CloseHandle", "CloseHandle"};
        const Win32Sim::Counts nothing{0, 0, 0, 0};

        std::vector<Scenario> all;
        // On success only the device handle remains. The two CloseHandle rows belong to the
        // mapping step of the successful run, and closes made during cleanup have no rows. When
        // the second HeapAlloc fails, the .text buffer is already freed, so no HeapFree follows.
        // The .bss load has a device call but no allocation, so its failure frees nothing either.
        all.push_back(
            {"VmCreate",
             [] {},
             [this] { return RunVmCreate(); },
             {1, 0, 0, 0},
             {
                 Fails("CreateFileA", 1, ERROR_FILE_NOT_FOUND, 2, {"Cannot map kernel file: 2"}, {}),
                 Fails("GetFileSizeEx", 1, ERROR_ACCESS_DENIED, 5, {"Cannot map kernel file: 5"},
                       {"CloseHandle"}),
                 Fails("CreateFileMappingA", 1, ERROR_NOT_ENOUGH_MEMORY, 8, {"Cannot map kernel file: 8"},
                       {"CloseHandle"}),
                 Fails("MapViewOfFile", 1, ERROR_NOT_ENOUGH_MEMORY, 8, {"Cannot map kernel file: 8"},
                       mapCleanup),
                 Exempt("CloseHandle", 1, ERROR_INVALID_HANDLE),
                 Exempt("CloseHandle", 2, ERROR_INVALID_HANDLE),
                 Fails("CreateFileA", 2, ERROR_ACCESS_DENIED, 5, {v, "Cannot open hypervisor device: 5"},
                       {"UnmapViewOfFile"}),
                 Fails("DeviceIoControl", 1, ERROR_GEN_FAILURE, 31,
                       {v, monitor, "Cannot create VM monitor: 31"}, closeAndUnmap),
                 Fails("HeapAlloc", 1, 0, 8, section(".text", 8), closeAndUnmap),
                 Fails("DeviceIoControl", 2, ERROR_GEN_FAILURE, 31, section(".text", 31), freeCloseUnmap),
                 Exempt("HeapFree", 1, ERROR_INVALID_PARAMETER),
                 Fails("HeapAlloc", 2, 0, 8, section(".data", 8), closeAndUnmap),
                 Fails("DeviceIoControl", 3, ERROR_GEN_FAILURE, 31, section(".data", 31), freeCloseUnmap),
                 Exempt("HeapFree", 2, ERROR_INVALID_PARAMETER),
                 Fails("DeviceIoControl", 4, ERROR_GEN_FAILURE, 31, section(".bss", 31), closeAndUnmap),
                 Exempt("UnmapViewOfFile", 1, ERROR_INVALID_ADDRESS),
             }});
        // The VM handle comes from prepare and is part of the starting count, so nothing new may
        // remain, and a failure must leave that handle open. A failed allocation has just the view
        // to undo; a failed device call has the buffer and then the view.
        all.push_back(
            {"VmLoadInitrd",
             [this] { CreateVm(); },
             [this] { return Code(VmLoadInitrd(vm_, initrdPath_.c_str())); },
             nothing,
             {
                 Fails("CreateFileA", 1, ERROR_FILE_NOT_FOUND, 2, {"Cannot map initrd file: 2"}, {}),
                 Fails("GetFileSizeEx", 1, ERROR_ACCESS_DENIED, 5, {"Cannot map initrd file: 5"},
                       {"CloseHandle"}),
                 Fails("CreateFileMappingA", 1, ERROR_NOT_ENOUGH_MEMORY, 8, {"Cannot map initrd file: 8"},
                       {"CloseHandle"}),
                 Fails("MapViewOfFile", 1, ERROR_NOT_ENOUGH_MEMORY, 8, {"Cannot map initrd file: 8"},
                       mapCleanup),
                 Exempt("CloseHandle", 1, ERROR_INVALID_HANDLE),
                 Exempt("CloseHandle", 2, ERROR_INVALID_HANDLE),
                 Fails("HeapAlloc", 1, 0, 8, {"Cannot allocate memory: 8"}, {"UnmapViewOfFile"}),
                 Fails("DeviceIoControl", 1, ERROR_GEN_FAILURE, 31, {"Cannot load initrd: 31"},
                       {"HeapFree", "UnmapViewOfFile"}),
                 Exempt("HeapFree", 1, ERROR_INVALID_PARAMETER),
                 Exempt("UnmapViewOfFile", 1, ERROR_INVALID_ADDRESS),
             }});
        // Failing to read the affinity is tolerated, but failing to set it stops the start before
        // the device call. A failing device call is reported by the result alone, without a line.
        all.push_back({"VmStart",
                       [this] { CreateVm(); },
                       [this] { return Code(VmStart(vm_)); },
                       nothing,
                       {
                           Exempt("GetProcessAffinityMask", 1, ERROR_ACCESS_DENIED),
                           Fails("SetProcessAffinityMask", 1, ERROR_INVALID_PARAMETER, 87,
                                 {"Cannot set process affinity: 87"}, {}),
                           Fails("DeviceIoControl", 1, ERROR_GEN_FAILURE, 31, {}, {}),
                       }});
        // VmRun makes a single device call and passes its error on without logging or cleanup.
        all.push_back({"VmRun",
                       [this] { CreateVm(); },
                       [this] { return Code(VmRun(vm_)); },
                       nothing,
                       {Fails("DeviceIoControl", 1, ERROR_GEN_FAILURE, 31, {}, {})}});
        // Stopping goes through WriteFile rather than DeviceIoControl, so that is the call to
        // fail.
        all.push_back({"VmStop",
                       [this] { CreateVm(); },
                       [this] { return Code(VmStop(vm_)); },
                       nothing,
                       {Fails("WriteFile", 1, ERROR_GEN_FAILURE, 31, {}, {})}});
        all.push_back({"VmCanReceivePowerMessages",
                       [this] { CreateVm(); },
                       [this] { return RunCanReceive(); },
                       nothing,
                       {Fails("DeviceIoControl", 1, ERROR_GEN_FAILURE, 31, {}, {})}});
        // A successful attach leaves two handles, the event and the device, and one heap block for
        // the context. Cleanup runs in reverse order of creation: device handle, event, context.
        // For a failed HeapAlloc the result 8 must be set by the library, since the injected
        // failure sets no code and RunIoAttach starts from 0.
        all.push_back(
            {"IoAttach",
             [] {},
             [this] { return RunIoAttach(); },
             {2, 0, 1, 0},
             {
                 Fails("HeapAlloc", 1, 0, 8, {"Cannot allocate memory for I/O context"}, {}),
                 Fails("CreateEventA", 1, ERROR_NO_SYSTEM_RESOURCES, 1450,
                       {"Cannot create overlapped event: 1450"}, {"HeapFree"}),
                 Fails("CreateFileA", 1, ERROR_ACCESS_DENIED, 5, {"Cannot open hypervisor device: 5"},
                       {"CloseHandle", "HeapFree"}),
                 Fails("DeviceIoControl", 1, ERROR_GEN_FAILURE, 31, {"Cannot attach to hypervisor: 31"},
                       {"CloseHandle", "CloseHandle", "HeapFree"}),
             }});
        // Shared by the four channel scenarios. The context is read when the call is made, so each
        // run uses the one its own prepare attached.
        auto pump = [this] { return Code(IoProcessMessages(context_)); };
        // The message is delivered before a read exists. A failing ReadFile must not lose it: the
        // next call reads and logs it at once, and no read is left outstanding.
        all.push_back({"IoProcessMessages (idle, a message waiting)",
                       [this] {
                           AttachChannel();
                           device_->Deliver(kVmId, GuestLog("hello"));
                       },
                       pump,
                       nothing,
                       {Then(Fails("ReadFile", 1, ERROR_GEN_FAILURE, 31, {}, {}),
                             ChannelThen(false, false, {"Guest: hello"}, false))}});
        // With nothing to read, the call after the failure issues a new read that stays
        // outstanding on both sides.
        all.push_back({"IoProcessMessages (idle, nothing arrived)",
                       [this] { AttachChannel(); },
                       pump,
                       nothing,
                       {Then(Fails("ReadFile", 1, ERROR_GEN_FAILURE, 31, {}, {}),
                             ChannelThen(false, false, {}, true))}});
        all.push_back({"IoProcessMessages (pending)",
                       [this] {
                           AttachChannel();
                           // This first call issues the read that the swept call then finds
                           // pending.
                           ASSERT_EQ(IoProcessMessages(context_), 0u);
                       },
                       pump,
                       nothing,
                       {Then(Fails("WaitForSingleObject", 1, ERROR_INVALID_HANDLE, 6, {}, {}),
                             ChannelThen(true, true, {}, true))}});
        all.push_back({"IoProcessMessages (completed)",
                       [this] {
                           AttachChannel();
                           ASSERT_EQ(IoProcessMessages(context_), 0u);
                           // The result 1 confirms that the delivery was accepted before the swept
                           // call, which therefore finds its read completed and goes on to collect
                           // it.
                           ASSERT_EQ(device_->Deliver(kVmId, GuestLog("hello")), 1);
                       },
                       pump,
                       nothing,
                       {
                           Then(Fails("WaitForSingleObject", 1, ERROR_INVALID_HANDLE, 6, {}, {}),
                                ChannelThen(true, false, {"Guest: hello"}, true)),
                           Then(Fails("GetOverlappedResult", 1, ERROR_GEN_FAILURE, 31, {}, {}),
                                ChannelThen(false, false, {}, true)),
                           Then(Fails("ReadFile", 1, ERROR_GEN_FAILURE, 31, {"Guest: hello"}, {}),
                                ChannelThen(false, false, {}, true)),
                       }});
        return all;
    }

    // ---- The sweep of one scenario ----

    // The parser's line: the view's address as %p renders it, and the kernel file's length.
    std::regex VerifyingLine() const
    {
        // The address may vary but its width and uppercase digits may not, and the length must be
        // exact. The doubled backslashes make the parentheses literal in the expression.
        return std::regex("Verifying ELF kernel image \\(buf: 0x[0-9A-F]{" + std::to_string(PointerDigits) +
                          "}, len: " + std::to_string(kernelBytes_.size()) + "\\)");
    }

    // Lines of a run as the expected lines of another: the parser's line becomes "{verify}", since
    // the view's address is wherever that run's mapping happened to land.
    std::vector<std::string> AsExpected(const std::vector<std::string> &lines) const
    {
        // Needed for exempt rows, whose expected lines come from an earlier run with its own
        // mapping address.
        const std::regex verify = VerifyingLine();
        std::vector<std::string> out;
        for (const std::string &line : lines)
            out.push_back(std::regex_match(line, verify) ? "{verify}" : line);
        return out;
    }

    bool LinesMatch(const std::vector<std::string> &actual, const std::vector<std::string> &expected)
    {
        // Equal sizes are required first, because the loop indexes both lists with one counter.
        if (actual.size() != expected.size())
            return false;
        const std::regex verify = VerifyingLine();
        for (size_t i = 0; i < actual.size(); i++)
        {
            // The placeholder is matched by pattern; other lines must be equal character for
            // character.
            bool same =
                expected[i] == "{verify}" ? std::regex_match(actual[i], verify) : actual[i] == expected[i];
            if (!same)
                return false;
        }
        return true;
    }

    // Works in two phases: the successful run fixes the list of calls and pairs each with its row,
    // then the loop repeats the scenario once per call. A table that does not fit ends the
    // scenario before a fault is injected, while a misbehaving export is recorded and the loop
    // goes on.
    void Sweep(const Scenario &scenario)
    {
        SCOPED_TRACE(scenario.name);

        // The run that succeeds: its calls are the ones to fail, one at a time.
        Fresh();
        scenario.prepare();
        // Assertions inside prepare return only from the function they stand in, so the failure
        // has to be picked up here. The check covers the whole test, so a fatal failure in an
        // earlier scenario also ends this one.
        ASSERT_FALSE(HasFatalFailure());
        // Both logs are emptied after prepare, so position 0 of the call log is the export's own
        // first call.
        ClearLog();
        Win32Sim::ClearCallLog();
        Outcome success = scenario.run();
        ASSERT_EQ(success.code, 0u) << success.problem;
        ASSERT_EQ(success.problem, "");
        const std::vector<std::string> calls = Win32Sim::CallLog();
        const std::vector<std::string> successLines = LogLines();
        const std::vector<std::string> successExpected = AsExpected(successLines);
        ASSERT_FALSE(calls.empty());

        // Every call has its row, and every row its call.
        std::map<std::pair<std::string, unsigned>, const Row *> rows;
        // The map points into the scenario's table, which stays unchanged for the whole sweep.
        for (const Row &row : scenario.table)
            rows[{row.call, row.occurrence}] = &row;
        std::map<std::string, unsigned> seen;
        std::vector<const Row *> plan;
        for (const std::string &call : calls)
        {
            // The counter goes up before the lookup, so the first CloseHandle asks for occurrence
            // 1 and the second for 2. Matched rows are erased, which leaves exactly those without
            // a call.
            auto it = rows.find({call, ++seen[call]});
            ASSERT_NE(it, rows.end())
                << "no row for " << call << " #" << seen[call] << "; calls " << Join(calls);
            plan.push_back(it->second);
            rows.erase(it);
        }
        // The message is evaluated only when the assertion fails, that is when the map has a first
        // element to name.
        ASSERT_TRUE(rows.empty()) << "a row for a call the export no longer makes: "
                                  << rows.begin()->first.first << " #" << rows.begin()->first.second;

        std::printf("\nFailure sweep of %s: %zu calls\n", scenario.name, calls.size());
        std::printf("  %2s  %-26s %6s %8s  %s\n", "#", "failing call", "code", "result", "verdict");
        unsigned behaved = 0;
        for (size_t i = 0; i < plan.size(); i++)
        {
            const Row &row = *plan[i];
            std::string label = std::string(row.call) + " #" + std::to_string(row.occurrence);
            SCOPED_TRACE(label);
            Fresh();
            scenario.prepare();
            ASSERT_FALSE(HasFatalFailure());
            ClearLog();
            Win32Sim::ClearCallLog();
            // Taken after prepare, so objects the scenario needed beforehand are not counted as
            // leaks of the export.
            const Win32Sim::Counts before = Win32Sim::Live();
            // The loop index starts at 0 and the simulator counts calls from 1, so index 0 fails
            // call 1.
            Win32Sim::FailNthCall(static_cast<unsigned>(i + 1), row.inject);
            Outcome outcome = scenario.run();
            const unsigned fired = Win32Sim::FaultsFired();
            // The fault is removed after its count is read and before the follow-up check, whose
            // calls must run undisturbed.
            Win32Sim::ClearFaults();
            // Logs and live counts are copied now because the follow-up check clears both logs and
            // may issue new calls.
            const std::vector<std::string> log = Win32Sim::CallLog();
            const std::vector<std::string> lines = LogLines();
            const Win32Sim::Counts live = Win32Sim::Live();

            // Deviations are collected instead of asserted one by one, so a single run reports
            // them all.
            std::vector<std::string> wrong;
            // The size is tested first so that log[i] exists. The name is compared too, since a
            // failure in another function would be judged by the wrong row.
            if (fired != 1 || log.size() <= i || log[i] != row.call)
                wrong.push_back("the fault did not hit " + label);
            if (!outcome.problem.empty())
                wrong.push_back(outcome.problem);
            if (row.exempt)
            {
                if (outcome.code != 0)
                    wrong.push_back("result " + std::to_string(outcome.code) + " instead of success");
            }
            else
            {
                if (outcome.code != row.code)
                    wrong.push_back("result " + std::to_string(outcome.code) + ", expected " +
                                    std::to_string(row.code));
                if (!LinesMatch(lines, row.lines))
                    wrong.push_back("lines " + Join(lines) + ", expected " + Join(row.lines));
                // Takes the calls behind the failed one: with five calls and i = 2, those at 3 and
                // 4. The minimum keeps the start inside the log when the run made fewer calls than
                // planned.
                std::vector<std::string> after(log.begin() + std::min(log.size(), i + 1), log.end());
                if (after != row.after)
                    wrong.push_back("calls after the failure " + Join(after) + ", expected " +
                                    Join(row.after));
                const bool succeeded = outcome.code == 0;
                // An export that succeeds against expectation is granted what it hands over, so
                // the wrong result is reported without a misleading leak beside it.
                const Win32Sim::Counts allowed{
                    before.Handles + (succeeded ? scenario.handed.Handles : 0),
                    before.Views + (succeeded ? scenario.handed.Views : 0),
                    before.HeapBlocks + (succeeded ? scenario.handed.HeapBlocks : 0), 0};
                if (live.Handles != allowed.Handles || live.Views != allowed.Views ||
                    live.HeapBlocks != allowed.HeapBlocks)
                    wrong.push_back("live afterwards: " + std::to_string(live.Handles) + " handles, " +
                                    std::to_string(live.Views) + " views, " +
                                    std::to_string(live.HeapBlocks) + " heap blocks; allowed " +
                                    std::to_string(allowed.Handles) + ", " + std::to_string(allowed.Views) +
                                    ", " + std::to_string(allowed.HeapBlocks));
            }
            // Runs last of the state checks because it changes the channel.
            if (!row.exempt && row.next)
            {
                std::string problem = row.next();
                if (!problem.empty())
                    wrong.push_back(problem);
            }
            if (row.exempt && !LinesMatch(lines, successExpected))
                wrong.push_back("lines " + Join(lines) + ", expected those of the success " +
                                Join(successLines));

            // These failures are not fatal, so the remaining calls are still swept and later
            // HasFatalFailure checks stay false.
            for (const std::string &w : wrong)
                ADD_FAILURE() << w;
            if (wrong.empty())
                behaved++;
            std::printf("  %2zu  %-26s %6u %8u  %s\n", i + 1, label.c_str(), row.inject, outcome.code,
                        wrong.empty() ? (row.exempt ? "ok (exempt)" : "ok") : "MISBEHAVED");
        }
        std::printf("%s: %zu calls, %zu failures injected, %u behaved\n", scenario.name, calls.size(),
                    plan.size(), behaved);
        // Flushed per scenario, so a crash in a later one does not take this table with it.
        std::fflush(stdout);
        EXPECT_EQ(behaved, plan.size());
    }

    std::unique_ptr<DeviceScript> device_;
    std::vector<uint8_t> kernelBytes_;
    std::string kernelPath_, initrdPath_;
    // Set by prepare and valid until the next Fresh. The VmCreate and IoAttach scenarios leave
    // both untouched.
    HANDLE vm_ = nullptr;
    IoContext *context_ = nullptr;
};

TEST_F(FailureSweep, EveryExportSurvivesEveryFailingCall)
{
    // Each scenario starts from its own Fresh, so their order does not matter to the results.
    for (const Scenario &scenario : Scenarios())
        Sweep(scenario);

    // The one export left: it stores the callback and calls nothing that could fail.
    Win32Sim::ClearCallLog();
    // Installs the callback between clearing and reading the call log, so a Win32 layer call made
    // on the way would show up in the comparison below.
    CaptureLog();
    EXPECT_EQ(Win32Sim::CallLog(), std::vector<std::string>{});
    std::printf("\nLogSetCallback: 0 calls, nothing to fail\n");
}
