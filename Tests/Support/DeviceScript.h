// The one interface through which the device-dependent suites script the hypervisor device and
// read back what it saw, whatever stands behind it: in the Linux build the TestDevice of our
// Win32 layer, in the Windows build the test driver running under Wine. DeviceScript.cpp speaks
// the device's control protocol (TestDriverProtocol.h) to either over the platform's transport
// (DeviceTransport.h).
//
// Error codes are Win32 codes on both; the Windows side completes the driver's IRPs with an
// NTSTATUS that Win32 maps back to the same code (TestDriverProtocol.h).
#pragma once

#include <DeviceRecord.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QvTest
{

class DeviceScript
{
public:
    // The hypervisor device present, the script and the record empty, files numbered from 1.
    DeviceScript();
    ~DeviceScript();
    DeviceScript(const DeviceScript &) = delete;
    DeviceScript &operator=(const DeviceScript &) = delete;

    // Empty when the device can be scripted; else why not.
    std::string Problem() const;

    // ---- Script ----
    void SetVmId(uint32_t id);           // written at offset 80 of every create reply
    void SetPowerAnswer(uint8_t answer); // written at offset 116 of every power query reply
    void SetPowerReplyBytes(const std::vector<uint8_t> &bytes);        // the whole 120-byte reply
    void FailOpen(uint32_t error, unsigned nth = 1);                   // the nth open from now fails
    void FailControl(uint32_t code, uint32_t error, unsigned nth = 1); // the nth request of a code
    void FailWrite(uint32_t error, unsigned nth = 1);
    // Absent, the device cannot be opened (error 2); present again, it can.
    void SetPresent(bool present);
    // While held, IOCTL_VM_RUN is answered only at ReleaseRun().
    void HoldRun(bool hold);
    void ReleaseRun();
    // Waits until a run request is held in the device; false after the timeout.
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
    // Waits until `count` files are open. A close reaches our layer's device before CloseHandle
    // returns, but Wine hands IRP_MJ_CLOSE to the driver after CloseHandle has returned.
    bool WaitOpenFiles(int count, int milliseconds = 5000);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace QvTest
