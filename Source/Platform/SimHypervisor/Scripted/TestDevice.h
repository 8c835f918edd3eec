// The scriptable hypervisor device for tests on our Win32 layer: a thin shell around the core of
// TestDeviceCore.h, which the test driver runs as well. It records every open, request, write,
// read and close with its bytes, and answers as the test scripts it. It knows the records of the
// driver interface only as far as a script needs them: the VM identifier of a create reply, the
// answer byte of a power query, and the VM identifier of an attach request, by which channels
// receive data. A held run request blocks its caller in Control until the script releases it.
#pragma once

#include "Win32Sim.h"

#include "DeviceRecord.h"
#include "TestDeviceCore.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QvTest
{

class TestDevice : public Win32Sim::Device
{
public:
    // Registers itself as the hypervisor device; the destructor removes it.
    explicit TestDevice(const char *name = HYPERVISOR_DEVICE_NAME);
    ~TestDevice() override;

    // ---- Script ----
    void SetVmId(uint32_t id);           // written at offset 80 of every create reply
    void SetPowerAnswer(uint8_t answer); // written at offset 116 of every power query reply
    void SetPowerReplyBytes(const std::vector<uint8_t> &bytes);        // the whole 120-byte reply
    void FailOpen(uint32_t error, unsigned nth = 1);                   // the nth open from now fails
    void FailControl(uint32_t code, uint32_t error, unsigned nth = 1); // the nth request of a code
    void FailWrite(uint32_t error, unsigned nth = 1);
    // While held, IOCTL_VM_RUN blocks its caller until ReleaseRun().
    void HoldRun(bool hold);
    void ReleaseRun();
    // Waits until a run request is blocked in the device; false after the timeout.
    bool WaitRunHeld(int milliseconds = 5000);

    // ---- Channel: files attached for a VM identifier ----
    // Hands bytes to the channels attached for vmId: a pending read completes with them, else
    // they wait, and the next read completes at once. Returns how many channels took them.
    int Deliver(uint32_t vmId, const std::vector<uint8_t> &bytes);
    // Completes the pending read of the vmId channel with an error.
    bool FailPendingRead(uint32_t vmId, uint32_t error);
    // The next read of a vmId channel fails at once with the error.
    void FailNextRead(uint32_t vmId, uint32_t error);
    bool HasPendingRead(uint32_t vmId);
    // Waits until a channel for vmId has a read pending.
    bool WaitPendingRead(uint32_t vmId, int milliseconds = 5000);

    // ---- Record ----
    std::vector<DeviceEvent> Events();
    std::vector<DeviceEvent> Requests(uint32_t code); // the Control events of one code
    std::vector<DeviceEvent> Writes();
    void ClearEvents();
    int OpenFiles();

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
    static uint32_t Record(void *context, const QvTestEvent *event, const void *bytes, uint32_t count);
    static void Answered(void *context, uint32_t event, uint64_t clock);
    static int CompleteRead(void *context, uint64_t read, uint32_t status, const void *data, uint32_t size);
    static int CompleteRun(void *context, uint64_t run, uint32_t status);
    void Arm(uint32_t what, uint32_t code, uint32_t error, unsigned nth);
    QvTestState Query(uint32_t vmId);

    const char *name_;
    std::mutex lock_; // every call into the core holds it
    std::condition_variable changed_;
    std::unique_ptr<QvTestCore> core_;
    std::vector<DeviceEvent> events_;        // the record
    std::map<uint64_t, uint32_t> runsEnded_; // a held run request -> the status it ended with
    uint64_t nextRun_ = 1;
};

} // namespace QvTest
