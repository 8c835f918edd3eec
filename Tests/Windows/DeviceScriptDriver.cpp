// The device script's transport over the test driver (Source/Platform/SimHypervisor/Scripted/
// Driver): every request goes to the driver's control device with DeviceIoControl, and Win32
// codes are scripted as the NTSTATUS values of TestDriverProtocol.h.
#include "DeviceTransport.h"

#include "TestDriverProtocol.h"
#include "WineSupport.h"

#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

namespace QvTest
{

// The shared suites' log capture: the Windows suites' own capture of the static library.
void CaptureLog()
{
    QvWine::CaptureLog();
}

std::vector<std::string> LogLines()
{
    return QvWine::LogLines();
}

void ClearLog()
{
    QvWine::CaptureLog();
}

namespace
{

const QvTestStatusOfError StatusOfError[] = {QV_TEST_STATUS_OF_ERROR_TABLE};

} // namespace

// The NTSTATUS the driver completes with for a Win32 code; 0 when no such pair is known.
uint32_t DriverStatusOfError(uint32_t error)
{
    for (const QvTestStatusOfError &pair : StatusOfError)
        if (pair.Error == error)
            return pair.Status;
    return 0;
}

namespace
{

class DriverTransport : public DeviceTransport
{
public:
    explicit DriverTransport(HANDLE control) : control_(control) {}
    ~DriverTransport() override
    {
        // One driver serves the whole session: nothing held or absent is left for the next test.
        uint32_t hold = 0, present = 1, count = 0;
        Request(QV_TEST_HOLD_RUN, &hold, sizeof(hold), nullptr, 0, &count);
        Request(QV_TEST_SET_PRESENT, &present, sizeof(present), nullptr, 0, &count);
        CloseHandle(control_);
    }

    uint32_t Request(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                     uint32_t *returned) override
    {
        DWORD count = 0;
        BOOL done =
            DeviceIoControl(control_, code, const_cast<void *>(in), inSize, out, outSize, &count, nullptr);
        *returned = count;
        return done ? 0 : GetLastError();
    }
    uint32_t StatusOfError(uint32_t error) const override
    {
        return error == 0 ? 0 : DriverStatusOfError(error);
    }
    uint32_t ErrorOfStatus(uint32_t status) const override
    {
        return RtlNtStatusToDosError(static_cast<NTSTATUS>(status));
    }

private:
    HANDLE control_;
};

} // namespace

std::unique_ptr<DeviceTransport> ConnectDevice(std::string *problem)
{
    HANDLE control = CreateFileA(QV_TEST_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (control == INVALID_HANDLE_VALUE)
    {
        *problem = "the test driver's control device cannot be opened (" + std::to_string(GetLastError()) +
                   "): is the driver started (wine-session.sh start)?";
        return nullptr;
    }
    problem->clear();
    return std::unique_ptr<DeviceTransport>(new DriverTransport(control));
}

} // namespace QvTest
