// What the device script (DeviceScript.cpp) needs of its platform: a way to the scriptable device's
// control protocol (TestDriverProtocol.h), and the device's terms for a Win32 code. In the Linux
// build a direct call into the TestDevice of our Win32 layer (DeviceScriptLayer.cpp); in the
// Windows build DeviceIoControl on the test driver's control device (Tests/Windows/DeviceScriptDriver.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace QvTest
{

class DeviceTransport
{
public:
    virtual ~DeviceTransport() = default;
    // One request of the control protocol: 0, or the Win32 code it was refused with.
    virtual uint32_t Request(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                             uint32_t *returned) = 0;
    // The code the device is scripted with for a Win32 code (0: none is known), and back.
    virtual uint32_t StatusOfError(uint32_t error) const = 0;
    virtual uint32_t ErrorOfStatus(uint32_t status) const = 0;
};

// The platform's way to the hypervisor device, present; null and *problem when there is none.
std::unique_ptr<DeviceTransport> ConnectDevice(std::string *problem);

} // namespace QvTest
