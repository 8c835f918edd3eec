// The device script over our Win32 layer: a TestDevice registered as the hypervisor device.
#include "DeviceScript.h"

#include "TestDevice.h"

namespace QvTest
{

struct DeviceScript::Impl
{
    TestDevice device{HYPERVISOR_DEVICE_NAME};
};

DeviceScript::DeviceScript() : impl_(new Impl) {}

DeviceScript::~DeviceScript() = default;

std::string DeviceScript::Problem() const
{
    return "";
}

void DeviceScript::SetVmId(uint32_t id)
{
    impl_->device.SetVmId(id);
}

void DeviceScript::SetPowerAnswer(uint8_t answer)
{
    impl_->device.SetPowerAnswer(answer);
}

void DeviceScript::SetPowerReplyBytes(const std::vector<uint8_t> &bytes)
{
    impl_->device.SetPowerReplyBytes(bytes);
}

void DeviceScript::FailOpen(uint32_t error, unsigned nth)
{
    impl_->device.FailOpen(error, nth);
}

void DeviceScript::FailControl(uint32_t code, uint32_t error, unsigned nth)
{
    impl_->device.FailControl(code, error, nth);
}

void DeviceScript::FailWrite(uint32_t error, unsigned nth)
{
    impl_->device.FailWrite(error, nth);
}

void DeviceScript::SetPresent(bool present)
{
    Win32Sim::RegisterDevice(HYPERVISOR_DEVICE_NAME, present ? &impl_->device : nullptr);
}

void DeviceScript::HoldRun(bool hold)
{
    impl_->device.HoldRun(hold);
}

void DeviceScript::ReleaseRun()
{
    impl_->device.ReleaseRun();
}

bool DeviceScript::WaitRunHeld(int milliseconds)
{
    return impl_->device.WaitRunHeld(milliseconds);
}

int DeviceScript::Deliver(uint32_t vmId, const std::vector<uint8_t> &bytes)
{
    return impl_->device.Deliver(vmId, bytes);
}

bool DeviceScript::FailPendingRead(uint32_t vmId, uint32_t error)
{
    return impl_->device.FailPendingRead(vmId, error);
}

void DeviceScript::FailNextRead(uint32_t vmId, uint32_t error)
{
    impl_->device.FailNextRead(vmId, error);
}

bool DeviceScript::HasPendingRead(uint32_t vmId)
{
    return impl_->device.HasPendingRead(vmId);
}

bool DeviceScript::WaitPendingRead(uint32_t vmId, int milliseconds)
{
    return impl_->device.WaitPendingRead(vmId, milliseconds);
}

std::vector<DeviceEvent> DeviceScript::Events()
{
    return impl_->device.Events();
}

std::vector<DeviceEvent> DeviceScript::Requests(uint32_t code)
{
    return impl_->device.Requests(code);
}

std::vector<DeviceEvent> DeviceScript::Writes()
{
    return impl_->device.Writes();
}

void DeviceScript::ClearEvents()
{
    impl_->device.ClearEvents();
}

int DeviceScript::OpenFiles()
{
    return impl_->device.OpenFiles();
}

// The layer closes a device file inside CloseHandle: the count is final at once.
bool DeviceScript::WaitOpenFiles(int count, int milliseconds)
{
    (void)milliseconds;
    return impl_->device.OpenFiles() == count;
}

} // namespace QvTest
