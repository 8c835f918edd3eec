// VmStart with the process affinity it sets, VmRun, VmStop with its power message, the power
// query, and the waiting of a second request behind a run on the same synchronous VM handle.
// Runs on both platforms (DeviceTest.h); what needs our Win32 layer is compiled for it only.
#include "CaseRows.h"
#include "DeviceTest.h"
#include "ElfBuilder.h"

#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>
#include <VmControl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace QvTest;

namespace
{

using QvTest::operator<<; // the tables' rows print as their names

constexpr const char *kNeedsLayerAffinity =
    "needs the simulated affinity masks and fault injection of our Win32 layer";
constexpr const char *kWineDoesNotSerialise =
    "Wine does not serialise the I/O of a synchronous handle, as Windows and our Win32 layer do";

#ifdef QV_WIN32_LAYER
bool Called(const char *function)
{
    std::vector<std::string> calls = Win32Sim::CallLog();
    return std::find(calls.begin(), calls.end(), function) != calls.end();
}
#endif

// A created VM on the test device; each test starts with the log, the device's record and the
// layer's call log cleared.
class VmControlTest : public DeviceTest
{
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        std::string kernel = WriteTempFile("vmctl-run-kernel.elf", BootableKernel().Build());
        DWORD id = 0;
        vm_ = VmCreate("run", kernel.c_str(), &id);
        ASSERT_NE(vm_, nullptr) << GetLastError();
        ClearLog();
        device_->ClearEvents();
#ifdef QV_WIN32_LAYER
        Win32Sim::ClearCallLog();
#endif
    }

    HANDLE vm_ = nullptr;
};

// ---- VmStart and the process affinity ---------------------------------------------------------

struct AffinityCase
{
    const char *label;
    uintptr_t processBefore, system;
    const char *failing; // a layer function that fails with failCode, or null
    DWORD failCode;
    uintptr_t processAfter;
    bool setCalled, startSent;
    DWORD result;
    std::vector<std::string> lines;
};

class VmStartAffinity : public VmControlTest, public ::testing::WithParamInterface<AffinityCase>
{
};

TEST_P(VmStartAffinity, LeavesProcessorZeroThenStarts)
{
#ifndef QV_WIN32_LAYER
    GTEST_SKIP() << kNeedsLayerAffinity;
#else
    const AffinityCase &c = GetParam();
    Win32Sim::SetAffinityMasks(c.processBefore, c.system);
    if (c.failing != nullptr)
        Win32Sim::FailCall(c.failing, c.failCode);

    EXPECT_EQ(VmStart(vm_), c.result);
    EXPECT_EQ(LogLines(), c.lines);
    EXPECT_EQ(Win32Sim::ProcessAffinityMask(), c.processAfter);
    EXPECT_TRUE(Called("GetProcessAffinityMask"));
    EXPECT_EQ(Called("SetProcessAffinityMask"), c.setCalled);
    std::vector<DeviceEvent> starts = device_->Requests(IOCTL_VM_START);
    ASSERT_EQ(starts.size(), c.startSent ? 1u : 0u);
    if (c.startSent)
    {
        EXPECT_EQ(starts[0].file, 1);
        EXPECT_EQ(starts[0].inSize, 0u);
        EXPECT_EQ(starts[0].outSize, 0u);
        EXPECT_TRUE(starts[0].bytes.empty());
    }
    EXPECT_EQ(device_->Events().size(), c.startSent ? 1u : 0u);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Masks, VmStartAffinity,
    ::testing::Values(
        AffinityCase{"FourProcessorsFromProcessorZeroOnly", 0x01, 0x0F, nullptr, 0, 0x0E, true, true, 0, {}},
        AffinityCase{"FourProcessorsFromTwo", 0x03, 0x0F, nullptr, 0, 0x0E, true, true, 0, {}},
        AffinityCase{"FourProcessorsFromAll", 0x0F, 0x0F, nullptr, 0, 0x0E, true, true, 0, {}},
        AffinityCase{"SystemWithoutProcessorZero", 0x30, 0xF0, nullptr, 0, 0xF0, true, true, 0, {}},
        AffinityCase{"SingleProcessorChangesNothing", 0x01, 0x01, nullptr, 0, 0x01, false, true, 0, {}},
        AffinityCase{"QueryFailsChangesNothing",
                     0x03,
                     0x0F,
                     "GetProcessAffinityMask",
                     ERROR_ACCESS_DENIED,
                     0x03,
                     false,
                     true,
                     0,
                     {}},
        AffinityCase{"SetFailsStopsBeforeStart",
                     0x03,
                     0x0F,
                     "SetProcessAffinityMask",
                     ERROR_ACCESS_DENIED,
                     0x03,
                     true,
                     false,
                     ERROR_ACCESS_DENIED,
                     {"Cannot set process affinity: 5"}}),
    [](const ::testing::TestParamInfo<AffinityCase> &info) { return std::string(info.param.label); });

TEST_F(VmControlTest, StartRequestFailureReturnsCodeSilentlyAndKeepsAffinity)
{
#ifdef QV_WIN32_LAYER
    Win32Sim::SetAffinityMasks(0x0F, 0x0F);
    const uintptr_t expected = 0x0E;
#else
    // The real masks: the system's without processor 0, unless that leaves none.
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    const uintptr_t expected =
        (system & ~static_cast<DWORD_PTR>(1)) != 0 ? (system & ~static_cast<DWORD_PTR>(1)) : process;
#endif
    device_->FailControl(IOCTL_VM_START, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(VmStart(vm_), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(device_->Requests(IOCTL_VM_START).size(), 1u);
    // The affinity is the process's from then on, also when the start fails.
#ifdef QV_WIN32_LAYER
    EXPECT_EQ(Win32Sim::ProcessAffinityMask(), expected);
#else
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_EQ(process, expected);
#endif
}

// ---- VmRun ------------------------------------------------------------------------------------

TEST_F(VmControlTest, RunSendsOneRequestWithoutBuffers)
{
    EXPECT_EQ(VmRun(vm_), 0u);
    std::vector<DeviceEvent> events = device_->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, DeviceEvent::Control);
    EXPECT_EQ(events[0].code, static_cast<uint32_t>(IOCTL_VM_RUN));
    EXPECT_EQ(events[0].file, 1);
    EXPECT_EQ(events[0].inSize, 0u);
    EXPECT_EQ(events[0].outSize, 0u);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(VmControlTest, RunFailureReturnsCodeSilently)
{
    device_->FailControl(IOCTL_VM_RUN, ERROR_GEN_FAILURE);
    EXPECT_EQ(VmRun(vm_), ERROR_GEN_FAILURE);
    EXPECT_TRUE(LogLines().empty());
}

// ---- VmStop -----------------------------------------------------------------------------------

const std::vector<uint8_t> kPowerMessage = {
    0x74, 0x73, 0x6F, 0x68, 0x00, 0x00, 0x00, 0x00, // TAG_HOST
    0x72, 0x77, 0x6F, 0x70, 0x00, 0x00, 0x00, 0x00, // TAG_POWR
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // payload length
    0x01, 0x00, 0x00, 0x00,                         // power off
};

TEST_F(VmControlTest, EachStopWritesOnePowerMessage)
{
    EXPECT_EQ(VmStop(vm_), 0u);
    EXPECT_EQ(VmStop(vm_), 0u);
    std::vector<DeviceEvent> events = device_->Events();
    ASSERT_EQ(events.size(), 2u);
    for (const DeviceEvent &e : events)
    {
        EXPECT_EQ(e.kind, DeviceEvent::Write);
        EXPECT_EQ(e.file, 1);
        EXPECT_EQ(e.bytes, kPowerMessage);
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(VmControlTest, BuiltPowerMessageIsExact)
{
    PowerMessage message;
    memset(&message, 0xCC, sizeof(message));
    VmBuildPowerMessage(&message);
    ASSERT_EQ(sizeof(message), kPowerMessage.size());
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&message);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(message)), kPowerMessage);
}

TEST_F(VmControlTest, StopFailureReturnsCodeSilently)
{
    device_->FailWrite(ERROR_GEN_FAILURE);
    EXPECT_EQ(VmStop(vm_), ERROR_GEN_FAILURE);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(device_->Writes().size(), 1u);
}

// ---- VmCanReceivePowerMessages ----------------------------------------------------------------

struct PowerCase
{
    const char *label;
    std::vector<uint8_t> reply; // the driver's whole 120-byte reply
    DWORD answer;
};

std::vector<uint8_t> Reply(uint8_t answer, uint8_t rest)
{
    std::vector<uint8_t> bytes(120, rest);
    bytes[116] = answer;
    return bytes;
}

class VmPowerQueryAnswer : public VmControlTest, public ::testing::WithParamInterface<PowerCase>
{
};

TEST_P(VmPowerQueryAnswer, IsTheByteAt116ZeroExtended)
{
    const PowerCase &c = GetParam();
    device_->SetPowerReplyBytes(c.reply);
    DWORD answer = 0xA5A5A5A5u;

    EXPECT_EQ(VmCanReceivePowerMessages(vm_, &answer), 0u);
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(LogLines().empty());

    std::vector<DeviceEvent> queries = device_->Requests(IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].file, 1);
    EXPECT_EQ(queries[0].inSize, 120u);
    EXPECT_EQ(queries[0].outSize, 120u);
#ifdef QV_WIN32_LAYER
    EXPECT_TRUE(queries[0].sameBuffer); // a driver gets one system buffer either way
#endif
    EXPECT_EQ(queries[0].bytes, std::vector<uint8_t>(120, 0));
}

INSTANTIATE_TEST_SUITE_P(Replies, VmPowerQueryAnswer,
                         ::testing::Values(PowerCase{"Zero", Reply(0x00, 0x00), 0},
                                           PowerCase{"One", Reply(0x01, 0x00), 1},
                                           PowerCase{"HighBitNotNegative", Reply(0x80, 0x00), 128},
                                           PowerCase{"HighBitWithReservedBytesSet", Reply(0x80, 0xFF), 128},
                                           PowerCase{"ZeroWithReservedBytesSet", Reply(0x00, 0xFF), 0},
                                           PowerCase{"AllBits", Reply(0xFF, 0x7F), 255}),
                         [](const ::testing::TestParamInfo<PowerCase> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(VmControlTest, FailedPowerQueryLeavesAnswer)
{
    device_->SetPowerAnswer(1);
    device_->FailControl(IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES, ERROR_DEVICE_NOT_CONNECTED);
    DWORD answer = 0xA5A5A5A5u;
    EXPECT_EQ(VmCanReceivePowerMessages(vm_, &answer), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(answer, 0xA5A5A5A5u);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(VmControlTest, PowerQueryWithoutAnswerAddressIsRefused)
{
    EXPECT_EQ(VmCanReceivePowerMessages(vm_, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(device_->Events().empty());
    EXPECT_TRUE(LogLines().empty());
}

// ---- A handle that is not open ----------------------------------------------------------------

struct NotOpenCase
{
    const char *label;
    std::function<DWORD(HANDLE)> call;
    bool closedVmHandle; // the VM's own handle after CloseHandle; else a null handle
};

class VmHandleNotOpen : public VmControlTest, public ::testing::WithParamInterface<NotOpenCase>
{
};

TEST_P(VmHandleNotOpen, ReturnsPlatformErrorWithoutLine)
{
    const NotOpenCase &c = GetParam();
    HANDLE handle = nullptr;
    if (c.closedVmHandle)
    {
        ASSERT_TRUE(CloseHandle(vm_));
        handle = vm_;
        // The close itself reaches the device, under Wine only after CloseHandle returned.
        ASSERT_TRUE(device_->WaitOpenFiles(0));
    }
    device_->ClearEvents();
    EXPECT_EQ(c.call(handle), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(LogLines().empty());
    EXPECT_TRUE(device_->Events().empty());
}

DWORD QueryPower(HANDLE vm)
{
    DWORD answer = 0xA5A5A5A5u;
    DWORD error = VmCanReceivePowerMessages(vm, &answer);
    EXPECT_EQ(answer, 0xA5A5A5A5u);
    return error;
}

INSTANTIATE_TEST_SUITE_P(
    Exports, VmHandleNotOpen,
    ::testing::Values(NotOpenCase{"RunOnClosed", VmRun, true}, NotOpenCase{"StopOnClosed", VmStop, true},
                      NotOpenCase{"PowerQueryOnClosed", QueryPower, true},
                      NotOpenCase{"RunOnNull", VmRun, false}, NotOpenCase{"StopOnNull", VmStop, false},
                      NotOpenCase{"PowerQueryOnNull", QueryPower, false}),
    [](const ::testing::TestParamInfo<NotOpenCase> &info) { return std::string(info.param.label); });

// ---- A second request behind a running VM -----------------------------------------------------

struct WaitingCase
{
    const char *label;
    std::function<DWORD(HANDLE)> call;
    const char *layerCall; // what the waiting thread enters in the layer
    DeviceEvent::Kind kind;
};

class VmConcurrency : public VmControlTest, public ::testing::WithParamInterface<WaitingCase>
{
};

// Like Windows, the layer lets one request at a time through a synchronous handle: whatever a
// second thread asks on the VM handle while VmRun's request is held reaches the device only after
// the run request was answered.
TEST_P(VmConcurrency, SecondCallOnVmHandleWaitsForRun)
{
#ifndef QV_WIN32_LAYER
    GTEST_SKIP() << kWineDoesNotSerialise;
#else
    const WaitingCase &c = GetParam();
    device_->HoldRun(true);
    DWORD runResult = 0xFFFFFFFFu, otherResult = 0xFFFFFFFFu;
    std::atomic<bool> otherReturned{false};

    std::thread run, other;
    // Whatever fails below, the run is released before either thread is joined.
    struct Release
    {
        DeviceScript &device;
        std::thread &run, &other;
        ~Release()
        {
            device.HoldRun(false);
            if (run.joinable())
                run.join();
            if (other.joinable())
                other.join();
        }
    } release{*device_, run, other};

    run = std::thread([&] { runResult = VmRun(vm_); });
    ASSERT_TRUE(device_->WaitRunHeld());
    Win32Sim::ClearCallLog();
    other = std::thread([&] {
        otherResult = c.call(vm_);
        otherReturned = true;
    });

    // The other thread has entered the layer; give it a moment, then it must still be waiting.
    for (int i = 0; i < 500 && !Called(c.layerCall); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Called(c.layerCall));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherReturned.load());
    size_t before = 0;
    for (const DeviceEvent &e : device_->Events())
        before += e.kind == c.kind;
    EXPECT_EQ(before, c.kind == DeviceEvent::Control ? 1u : 0u) << "only the run request reached the device";

    device_->ReleaseRun();
    run.join();
    other.join();
    EXPECT_EQ(runResult, 0u);
    EXPECT_EQ(otherResult, 0u);

    std::vector<DeviceEvent> events = device_->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, DeviceEvent::Control);
    EXPECT_EQ(events[0].code, static_cast<uint32_t>(IOCTL_VM_RUN));
    ASSERT_NE(events[0].answered, 0u);
    EXPECT_EQ(events[1].kind, c.kind);
    EXPECT_GT(events[1].arrived, events[0].answered);
    EXPECT_EQ(events[0].file, 1);
    EXPECT_EQ(events[1].file, 1);
#endif
}

DWORD QueryPowerSucceeds(HANDLE vm)
{
    DWORD answer = 0;
    return VmCanReceivePowerMessages(vm, &answer);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, VmConcurrency,
    ::testing::Values(WaitingCase{"Stop", VmStop, "WriteFile", DeviceEvent::Write},
                      WaitingCase{"PowerQuery", QueryPowerSucceeds, "DeviceIoControl", DeviceEvent::Control}),
    [](const ::testing::TestParamInfo<WaitingCase> &info) { return std::string(info.param.label); });

} // namespace
