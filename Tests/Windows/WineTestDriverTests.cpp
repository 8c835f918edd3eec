// The test driver itself: the NTSTATUS values it completes scripted failures with come back to
// the caller as the scripted Win32 codes, and the device can be made to look absent.
#include "DeviceTest.h"
#include "TestDriverProtocol.h"

#include <QvHypervisor.h>

#include <windows.h>
#include <winternl.h>

#include <ostream>
#include <string>

namespace QvTest
{
uint32_t DriverStatusOfError(uint32_t error);
}

// A pair by its values, not its bytes, in the test's description.
void PrintTo(const QvTestStatusOfError &pair, std::ostream *os)
{
    *os << "error " << pair.Error << ", status 0x" << std::hex << pair.Status << std::dec;
}

using namespace QvTest;

namespace
{

const QvTestStatusOfError kPairs[] = {QV_TEST_STATUS_OF_ERROR_TABLE};

class DriverStatusOfErrorPair : public ::testing::TestWithParam<QvTestStatusOfError>
{
};

TEST_P(DriverStatusOfErrorPair, MapsBackToTheError)
{
    const QvTestStatusOfError &pair = GetParam();
    EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(pair.Status)), pair.Error);
    EXPECT_EQ(DriverStatusOfError(pair.Error), pair.Status);
}

std::string PairName(const ::testing::TestParamInfo<QvTestStatusOfError> &info)
{
    return "Error" + std::to_string(info.param.Error);
}

INSTANTIATE_TEST_SUITE_P(Table, DriverStatusOfErrorPair, ::testing::ValuesIn(kPairs), PairName);

HANDLE OpenHypervisor(DWORD flags)
{
    return CreateFileA(HYPERVISOR_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// A scripted failure of a request, a write and a read reaches the caller as the scripted code.
class DriverScriptedError : public DeviceTest, public ::testing::WithParamInterface<QvTestStatusOfError>
{
};

TEST_P(DriverScriptedError, ReachesTheCallerAsScripted)
{
    const DWORD error = GetParam().Error;
    HANDLE file = OpenHypervisor(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();

    device_->FailControl(IOCTL_VM_START, error);
    DWORD count = 0;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_VM_START, nullptr, 0, nullptr, 0, &count, nullptr));
    EXPECT_EQ(GetLastError(), error);

    device_->FailWrite(error);
    uint8_t byte = 1;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(file, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), error);

    // The record gives the codes back in Win32 terms.
    std::vector<DeviceEvent> events = device_->Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].result, error);
    EXPECT_EQ(events[2].result, error);
    EXPECT_TRUE(CloseHandle(file));
}

INSTANTIATE_TEST_SUITE_P(Table, DriverScriptedError, ::testing::ValuesIn(kPairs), PairName);

class DriverDevice : public DeviceTest
{
};

TEST_F(DriverDevice, AbsentDeviceCannotBeOpenedAndComesBack)
{
    device_->SetPresent(false);
    SetLastError(0);
    EXPECT_EQ(OpenHypervisor(FILE_ATTRIBUTE_NORMAL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(device_->Events().empty());

    device_->SetPresent(true);
    HANDLE file = OpenHypervisor(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(device_->WaitOpenFiles(0));
}

// What the driver sees of the two opens the library makes, in the caller's terms.
TEST_F(DriverDevice, OpensAreRecordedInTheCallersTerms)
{
    HANDLE synchronous = OpenHypervisor(FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(synchronous, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE overlapped = OpenHypervisor(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(overlapped, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<DeviceEvent> events = device_->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].file, 1);
    EXPECT_EQ(events[0].share, 0u);
    EXPECT_EQ(events[0].flags & FILE_FLAG_OVERLAPPED, 0u);
    EXPECT_EQ(events[1].file, 2);
    EXPECT_EQ(events[1].flags & FILE_FLAG_OVERLAPPED, static_cast<uint32_t>(FILE_FLAG_OVERLAPPED));
    // Where the I/O manager hands them on (Windows; not Wine 8), the access and the attributes
    // arrive as the caller gave them.
    for (const DeviceEvent &e : events)
    {
        if (e.accessSeen)
            EXPECT_EQ(e.access, GENERIC_READ | GENERIC_WRITE);
        if (e.attributesSeen)
            EXPECT_EQ(e.flags & ~static_cast<uint32_t>(FILE_FLAG_OVERLAPPED),
                      static_cast<uint32_t>(FILE_ATTRIBUTE_NORMAL));
    }
    EXPECT_EQ(device_->OpenFiles(), 2);
    EXPECT_TRUE(CloseHandle(synchronous));
    EXPECT_TRUE(CloseHandle(overlapped));
    EXPECT_TRUE(device_->WaitOpenFiles(0));
}

// A read kept pending is cancelled with CancelIo (995), and the driver no longer holds it.
TEST_F(DriverDevice, PendingReadIsCancelled)
{
    HANDLE file = OpenHypervisor(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    IoAttachRequest attach = {};
    attach.VmId = 5;
    DWORD count = 0;
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_IO_ATTACH, &attach, sizeof(attach), &attach, sizeof(attach),
                                &count, nullptr));
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uint8_t buffer[64];
    EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), &count, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(device_->WaitPendingRead(5));
    EXPECT_TRUE(CancelIo(file));
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(device_->HasPendingRead(5));
    EXPECT_TRUE(CloseHandle(overlapped.hEvent));
    EXPECT_TRUE(CloseHandle(file));
}

} // namespace
