/*
 * Two checks through the outer interfaces: a formatted message reaches the captured log, and a
 * bootable image written to a file becomes a VM on a scripted device.
 */
#include "LogCapture.h"

#include <Log.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

using namespace QvTest;

class Smoke : public LayerTest
{
};

TEST_F(Smoke, LogLineReachesCallback)
{
    LogPrintf("Cannot map kernel file: %d", 2);
    ASSERT_EQ(LogLines(), std::vector<std::string>{"Cannot map kernel file: 2"});
}

#include "ElfBuilder.h"
#include "DeviceScript.h"

TEST_F(Smoke, BootableKernelCreatesVm)
{
    DeviceScript device;
    device.SetVmId(7);
    std::string path = WriteTempFile("smoke.elf", BootableKernel().Build());
    DWORD id = 0;
    HANDLE vm = VmCreate("smoke", path.c_str(), &id);
    ASSERT_NE(vm, nullptr) << GetLastError();
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(device.Requests(IOCTL_VM_LOAD_SECTION).size(), 3u);
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    // The line before it is the parser's verifying line, whose buffer address differs between
    // runs.
    EXPECT_EQ(lines[1], "Creating VM monitor");
}
