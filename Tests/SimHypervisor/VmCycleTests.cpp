// A long-lived host through the library on the Linux reference device (the model's guest): VMs
// created, attached to and closed one after another, never an I/O context released (no export
// does), and then the device's full number of VMs at once. What each cycle leaves behind is the
// host's (the context's heap block, its driver file and its event), not a slot or a channel of the device.

#include "ElfBuilder.h"
#include "LogCapture.h"
#include "ReferenceDevice.h"
#include "ReferenceModel.h"

#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

class VmCycles : public QvTest::LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        kernel_ = QvTest::WriteTempFile("cycle-kernel", QvTest::BootableKernel().Build());
        initrd_ = QvTest::WriteTempFile("cycle-initrd", {'r', 'd'});
        device_.reset(new QvSim::ReferenceDevice(
            HYPERVISOR_DEVICE_NAME, [this](const std::string &line) { driverLines_.push_back(line); },
            QvSim::ReferenceDeviceOptions()));
    }
    void TearDown() override
    {
        Win32Sim::ReleaseAll(); // closes the handles while the device is still there
        device_.reset();
        LayerTest::TearDown();
    }

    std::string kernel_, initrd_;
    std::unique_ptr<QvSim::ReferenceDevice> device_;
    std::vector<std::string> driverLines_;
};

TEST_F(VmCycles, AThousandVmsOneAfterAnotherLeaveTheDeviceItsFullNumberAtOnce)
{
    constexpr uint32_t kCycles = 1000;
    const Win32Sim::Counts before = Live();
    for (uint32_t i = 0; i < kCycles; i++)
    {
        SCOPED_TRACE("VM " + std::to_string(i + 1));
        DWORD id = 0;
        const std::string name = "cycle-" + std::to_string(i);
        HANDLE vm = VmCreate(name.c_str(), kernel_.c_str(), &id);
        ASSERT_NE(vm, nullptr) << GetLastError();
        ASSERT_EQ(VmLoadInitrd(vm, initrd_.c_str()), 0u);
        IoContext *channel = IoAttach(id);
        ASSERT_NE(channel, nullptr) << GetLastError();
        ASSERT_TRUE(CloseHandle(vm));
        // The context outlives its VM: its messages end with the device's code for a gone VM,
        // and it reports no line of another VM.
        EXPECT_EQ(IoProcessMessages(channel), QV_MODEL_ERROR_BROKEN_PIPE);
    }
    EXPECT_EQ(driverLines_, std::vector<std::string>{});
    // What the host keeps of each cycle: the context's heap block, the channel's driver file and
    // the event of its read.
    const Win32Sim::Counts after = Live();
    EXPECT_EQ(after.Handles - before.Handles, 2 * kCycles);
    EXPECT_EQ(after.HeapBlocks - before.HeapBlocks, kCycles);

    // Every slot and channel is free again: the device's full number of VMs at once, each
    // attached, and one more refused with the driver's line.
    std::vector<HANDLE> vms;
    for (uint32_t i = 0; i < QV_MODEL_MAX_VMS; i++)
    {
        SCOPED_TRACE("VM at once " + std::to_string(i + 1));
        DWORD id = 0;
        const std::string name = "together-" + std::to_string(i);
        HANDLE vm = VmCreate(name.c_str(), kernel_.c_str(), &id);
        ASSERT_NE(vm, nullptr) << GetLastError();
        vms.push_back(vm);
        ASSERT_NE(IoAttach(id), nullptr) << GetLastError();
    }
    DWORD id = 0;
    EXPECT_EQ(VmCreate("one-too-many", kernel_.c_str(), &id), nullptr);
    EXPECT_EQ(GetLastError(), QV_MODEL_ERROR_NO_RESOURCES);
    EXPECT_EQ(driverLines_, std::vector<std::string>{"driver: every VM slot of the model is in use"});
    for (HANDLE vm : vms)
        EXPECT_TRUE(CloseHandle(vm));
}

} // namespace
