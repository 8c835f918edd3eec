// Where the 32-bit address space decides: files whose views cannot fit into the process, against
// the test driver. The library maps a kernel or an initrd whole before anything else. Under Wine
// 8 the largest range free for a view in this process is a little under 500 MiB (Wine keeps much
// of the lower 2 GiB for itself): a view of 600 MiB or more is refused with 8, and nothing reaches
// the driver. The files are sparse: only their first bytes are written.
#include "DeviceTest.h"
#include "ElfBuilder.h"

#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace QvTest;
using QvWine::SparseFile;

namespace
{

constexpr uint32_t MiB = 1u << 20;

// The bootable kernel with one writable data section ".bigN" per size appended, each with bytes
// of its own in the file. The image's own bytes come first; the big sections' bytes lie in the
// file's unwritten tail.
struct BigKernel
{
    std::vector<uint8_t> head;
    ULONGLONG fileSize = 0;
};

BigKernel MakeBigKernel(const std::vector<uint32_t> &sizes)
{
    ElfBuilder builder = BootableKernel();
    std::vector<uint16_t> indexes;
    BigKernel kernel;
    for (size_t i = 0; i < sizes.size(); i++)
    {
        ElfSection section;
        section.name = ".big" + std::to_string(i);
        section.flags = kShfAlloc | kShfWrite;
        section.addr = 0x01000000u; // the library sends addresses on as they are
        section.data = {0};
        indexes.push_back(builder.AddSection(section));
    }
    ElfLayout layout;
    kernel.head = builder.Build(&layout);
    ULONGLONG at = (kernel.head.size() + 0xFFFFu) & ~0xFFFFull;
    for (size_t i = 0; i < sizes.size(); i++)
    {
        Put32(kernel.head, layout.shoff + 40u * indexes[i] + 16u, static_cast<uint32_t>(at));
        Put32(kernel.head, layout.shoff + 40u * indexes[i] + 20u, sizes[i]);
        kernel.fileSize = at + sizes[i];
        at = kernel.fileSize;
    }
    return kernel;
}

class WineAddressSpace : public DeviceTest
{
};

TEST_F(WineAddressSpace, KernelWhoseSectionsAddUpToMoreThanTheProcessHoldsIsRefusedAtTheMap)
{
    // Two sections of 1.25 GiB each: the file of 2.5 GiB has no view in a 32-bit process.
    BigKernel kernel = MakeBigKernel({1280 * MiB, 1280 * MiB});
    SparseFile file("big-kernel", kernel.fileSize, kernel.head);
    if (!file.Made())
        GTEST_SKIP() << "the temporary folder takes no sparse file of " << kernel.fileSize << " bytes";
    DWORD id = 0xDEADBEEFu;
    SetLastError(0);
    EXPECT_EQ(VmCreate("big", file.Path(), &id), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(id, 0xDEADBEEFu);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Cannot map kernel file: 8"});
    EXPECT_TRUE(device_->Events().empty()) << "the device is not even opened";
    ExpectNothingLive();
}

// A VM made on the test driver for the initrd cases; the mark is taken with it made.
class WineAddressSpaceInitrd : public WineAddressSpace, public ::testing::WithParamInterface<ULONGLONG>
{
protected:
    void SetUp() override
    {
        WineAddressSpace::SetUp();
        if (HasFatalFailure())
            return;
        kernel_ = WriteTempFile("address-space-kernel.elf", BootableKernel().Build());
        DWORD id = 0;
        vm_ = VmCreate("initrd", kernel_.c_str(), &id);
        ASSERT_NE(vm_, nullptr) << GetLastError();
        ClearLog();
        device_->ClearEvents();
        MarkHoldings();
    }
    void TearDown() override
    {
        if (vm_ != nullptr)
            CloseHandle(vm_);
        WineAddressSpace::TearDown();
    }

    std::string kernel_;
    HANDLE vm_ = nullptr;
};

TEST_P(WineAddressSpaceInitrd, IsRefusedAtTheMapBeforeTheDriverSeesIt)
{
    const ULONGLONG size = GetParam();
    SparseFile file("big-initrd", size);
    if (!file.Made())
        GTEST_SKIP() << "the temporary folder takes no sparse file of " << size << " bytes";
    EXPECT_EQ(VmLoadInitrd(vm_, file.Path()), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Cannot map initrd file: 8"});
    EXPECT_TRUE(device_->Requests(IOCTL_VM_LOAD_INITRD).empty());
    ExpectNothingLive(); // the VM handle alone
}

// 1.5 GiB and 3 GiB: both below the 4 GiB that the library refuses itself (223), so the mapping
// object is made and the view is what fails.
INSTANTIATE_TEST_SUITE_P(Sizes, WineAddressSpaceInitrd, ::testing::Values(0x60000000ull, 0xC0000000ull),
                         [](const ::testing::TestParamInfo<ULONGLONG> &info) {
                             return info.param == 0x60000000ull ? std::string("Of1_5GiB")
                                                                : std::string("Of3GiB");
                         });

} // namespace
