// The device script's transport over our Win32 layer: a TestDevice registered as the hypervisor
// device, scripted by direct calls. Its codes are the layer's Win32 codes on both sides.
#include "DeviceTransport.h"

#include "TestDevice.h"

namespace QvTest
{

namespace
{

class LayerTransport : public DeviceTransport
{
public:
    uint32_t Request(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                     uint32_t *returned) override
    {
        return device_.Script(code, in, inSize, out, outSize, returned);
    }
    uint32_t StatusOfError(uint32_t error) const override
    {
        return error;
    }
    uint32_t ErrorOfStatus(uint32_t status) const override
    {
        return status;
    }

private:
    TestDevice device_{HYPERVISOR_DEVICE_NAME};
};

} // namespace

std::unique_ptr<DeviceTransport> ConnectDevice(std::string *problem)
{
    problem->clear();
    return std::unique_ptr<DeviceTransport>(new LayerTransport);
}

} // namespace QvTest
