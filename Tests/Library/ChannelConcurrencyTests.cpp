// The channel while the VM runs: one thread blocked inside VmRun, pump threads polling the channels
// of two VMs, and a producer delivering guest log messages as fast as it can. Every message must
// reach the log callback exactly once and in the order the guest sent it. Run under the thread
// sanitizer as well (the linux-tsan preset picks these tests by their suite name).

#include "LogCapture.h"
#include "DeviceScript.h"

#include <GuestChannel.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace QvTest;

namespace
{

constexpr uint32_t VmIds[2] = {1, 2};
constexpr unsigned MessagesPerVm = 50000;
constexpr unsigned MessagesPerDelivery = 250; // 250 messages of 40 bytes fit in one read

std::string Sequence(uint32_t vm, unsigned n)
{
    char text[32];
    std::snprintf(text, sizeof(text), "vm%u seq %07u", vm, n);
    return text;
}

// Delivers every message of both VMs, alternating between them, several messages per delivery.
void Produce(DeviceScript &device)
{
    for (unsigned first = 0; first < MessagesPerVm; first += MessagesPerDelivery)
    {
        for (uint32_t vm : VmIds)
        {
            std::vector<uint8_t> bytes;
            for (unsigned n = first; n < first + MessagesPerDelivery && n < MessagesPerVm; n++)
            {
                std::vector<uint8_t> message = GuestLog(Sequence(vm, n));
                bytes.insert(bytes.end(), message.begin(), message.end());
            }
            EXPECT_EQ(device.Deliver(vm, bytes), 1);
        }
    }
}

// Every captured line is a guest line of one of the VMs, and per VM the sequence numbers run from
// 0 to MessagesPerVm - 1 without a gap, a repeat or a swap.
void ExpectEveryMessageOnceInOrder(const std::vector<std::string> &lines)
{
    std::map<uint32_t, unsigned> next;
    for (const std::string &line : lines)
    {
        unsigned vm = 0, n = 0;
        char tail = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "Guest: vm%u seq %u%c", &vm, &n, &tail), 2) << line;
        ASSERT_TRUE(vm == VmIds[0] || vm == VmIds[1]) << line;
        ASSERT_EQ(line, "Guest: " + Sequence(vm, n));
        ASSERT_EQ(n, next[vm]) << "vm" << vm << ": expected message " << next[vm] << ", got " << line;
        next[vm]++;
    }
    EXPECT_EQ(next[VmIds[0]], MessagesPerVm);
    EXPECT_EQ(next[VmIds[1]], MessagesPerVm);
}

class ChannelConcurrency : public LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        device_.reset(new DeviceScript);
        device_->HoldRun(true);
        // The VM handle as VmCreate opens it, without building a kernel.
        vm_ = CreateFileA(HYPERVISOR_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(vm_, INVALID_HANDLE_VALUE);
        for (int i = 0; i < 2; i++)
        {
            contexts_[i] = IoAttach(VmIds[i]);
            ASSERT_NE(contexts_[i], nullptr);
        }
        runner_ = std::thread([this] {
            runResult_ = VmRun(vm_);
            runReturned_ = true;
        });
        ASSERT_TRUE(device_->WaitRunHeld(60000));
    }
    void TearDown() override
    {
        if (runner_.joinable())
        {
            device_->ReleaseRun();
            runner_.join();
        }
        device_.reset();
        LayerTest::TearDown();
    }

    // Polls a channel until the producer is done and the channel has consumed everything: its read
    // is pending on the device, so no delivered byte waits to be read or dispatched. Returns the
    // first nonzero result, or 0.
    DWORD PumpUntilDrained(const std::vector<int> &channels, const std::atomic<bool> &produced)
    {
        for (;;)
        {
            bool done = produced.load();
            bool idle = true;
            for (int i : channels)
            {
                DWORD result = IoProcessMessages(contexts_[i]);
                if (result != 0)
                    return result;
                idle = idle && contexts_[i]->ReadPending && device_->HasPendingRead(VmIds[i]);
            }
            if (done && idle)
                return 0;
            if (idle)
                std::this_thread::yield();
        }
    }

    // VmRun stayed blocked in the device throughout, and returns 0 once released.
    void ExpectRunWasHeldThroughout()
    {
        EXPECT_FALSE(runReturned_.load());
        device_->ReleaseRun();
        runner_.join();
        EXPECT_EQ(runResult_, 0u);
    }

    std::unique_ptr<DeviceScript> device_;
    HANDLE vm_ = INVALID_HANDLE_VALUE;
    IoContext *contexts_[2] = {};
    std::thread runner_;
    DWORD runResult_ = ~0u;
    std::atomic<bool> runReturned_{false};
};

TEST_F(ChannelConcurrency, OnePumpThreadDeliversEveryMessageOfTwoVmsWhileTheVmRuns)
{
    std::atomic<bool> produced{false};
    DWORD pumpResult = ~0u;
    std::thread pump([&] { pumpResult = PumpUntilDrained({0, 1}, produced); });
    std::thread producer([&] {
        Produce(*device_);
        produced = true;
    });
    producer.join();
    pump.join();

    EXPECT_EQ(pumpResult, 0u);
    ExpectRunWasHeldThroughout();
    ExpectEveryMessageOnceInOrder(LogLines());
}

// Calls for different contexts may overlap: one pump thread per channel, both logging at once.
TEST_F(ChannelConcurrency, APumpThreadPerChannelDeliversEveryMessage)
{
    std::atomic<bool> produced{false};
    DWORD pumpResults[2] = {~0u, ~0u};
    std::thread first([&] { pumpResults[0] = PumpUntilDrained({0}, produced); });
    std::thread second([&] { pumpResults[1] = PumpUntilDrained({1}, produced); });
    std::thread producer([&] {
        Produce(*device_);
        produced = true;
    });
    producer.join();
    first.join();
    second.join();

    EXPECT_EQ(pumpResults[0], 0u);
    EXPECT_EQ(pumpResults[1], 0u);
    ExpectRunWasHeldThroughout();
    ExpectEveryMessageOnceInOrder(LogLines());
}

} // namespace
