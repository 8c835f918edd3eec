// The scriptable hypervisor device for tests on our Win32 layer: a thin shell around the core of
// TestDeviceCore.h, which the test driver runs as well. The test scripts it with the requests of
// the control protocol (TestDriverProtocol.h) through Script, a direct call in place of the
// driver's control device, and reads back the raw record that both shells keep; the device script
// of the suites (Tests/Support/DeviceScript.h) speaks that protocol on either platform. A held run
// request blocks its caller in Control until the script releases it.
#pragma once

#include "Win32Sim.h"

#include "TestDeviceCore.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace QvTest
{

class TestDevice : public Win32Sim::Device
{
public:
    // Registers itself as the hypervisor device; the destructor removes it.
    explicit TestDevice(const char *name = HYPERVISOR_DEVICE_NAME);
    ~TestDevice() override;

    // One request of the control protocol, as DeviceIoControl on the driver's control device
    // takes it: 0 or the Win32 code it is refused with.
    uint32_t Script(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                    uint32_t *returned);

    // ---- Win32Sim::Device ----
    uint32_t Open(void **file, uint32_t access, uint32_t share, uint32_t flags) override;
    uint32_t Control(void *file, uint32_t code, void *in, uint32_t inSize, void *out, uint32_t outSize,
                     uint32_t *returned) override;
    uint32_t Write(void *file, const void *data, uint32_t size, uint32_t *written) override;
    uint32_t Read(void *file, Win32Sim::ReadId id, void *buffer, uint32_t size, uint32_t *bytes) override;
    void Cancelled(void *file, Win32Sim::ReadId id) override;
    void Close(void *file) override;

private:
    static void *Allocate(void *context, uint32_t size);
    static void Free(void *context, void *block);
    static int CompleteRead(void *context, uint64_t read, uint32_t status, const void *data, uint32_t size);
    static int CompleteRun(void *context, uint64_t run, uint32_t status);
    static void SetPresent(void *context, int present);

    const char *name_;
    std::mutex lock_; // every call into the core holds it
    std::condition_variable changed_;
    std::unique_ptr<uint8_t, void (*)(void *)> record_; // lent to the core
    std::unique_ptr<QvTestCore> core_;
    std::map<uint64_t, uint32_t> runsEnded_; // a held run request -> the status it ended with
    uint64_t nextRun_ = 1;
    int presence_ = -1; // what the script asked of the device's name during a call; -1: nothing
};

} // namespace QvTest
