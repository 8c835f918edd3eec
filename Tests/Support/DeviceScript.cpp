// The device script, one for both platforms: every operation is one request of the control
// protocol (TestDriverProtocol.h) over the platform's transport (DeviceTransport.h), which the
// device's core checks and answers alike on both, and the events are decoded from the device's
// record (DeviceRecord.h). A failed request is a failure of the test that made it.
#include "DeviceScript.h"

#include "DeviceTransport.h"

#include <TestDriverProtocol.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace QvTest
{

struct DeviceScript::Impl
{
    std::unique_ptr<DeviceTransport> transport;
    std::string problem;

    // One request; false after a failure of the test, or with *error set where the caller takes
    // the refusal itself.
    bool Request(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                 uint32_t *returned = nullptr, uint32_t *error = nullptr)
    {
        if (transport == nullptr)
        {
            ADD_FAILURE() << problem;
            return false;
        }
        uint32_t count = 0;
        uint32_t failed = transport->Request(code, in, inSize, out, outSize, &count);
        if (returned != nullptr)
            *returned = failed == 0 ? count : 0;
        if (error != nullptr)
            *error = failed;
        else if (failed != 0)
            ADD_FAILURE() << "test device request 0x" << std::hex << code << " failed: " << std::dec
                          << failed;
        return failed == 0;
    }

    template <typename T>
    bool Request(uint32_t code, const T &in)
    {
        return Request(code, &in, sizeof(in), nullptr, 0);
    }

    uint32_t Status(uint32_t error)
    {
        uint32_t status = transport != nullptr ? transport->StatusOfError(error) : error;
        if (status == 0 && error != 0)
            ADD_FAILURE() << "no NTSTATUS is known that Win32 maps to " << error
                          << ": add one to TestDriverProtocol.h";
        return status;
    }

    void Fail(uint32_t what, uint32_t code, uint32_t error, unsigned nth)
    {
        QvTestFailure failure = {what, code, Status(error), nth};
        Request(QV_TEST_FAIL, failure);
    }

    QvTestState Query(uint32_t vmId)
    {
        QvTestState state = {};
        Request(QV_TEST_QUERY, &vmId, sizeof(vmId), &state, sizeof(state));
        return state;
    }

    // Polls the device: a close reaches the test driver only after CloseHandle returned.
    template <typename Condition>
    bool Wait(int milliseconds, Condition condition)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;)
        {
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

DeviceScript::DeviceScript() : impl_(new Impl)
{
    impl_->transport = ConnectDevice(&impl_->problem);
    // Handles that earlier tests left open stay open in this process; the reset detaches them.
    if (impl_->transport != nullptr)
        impl_->Request(QV_TEST_RESET, nullptr, 0, nullptr, 0);
}

DeviceScript::~DeviceScript() = default;

std::string DeviceScript::Problem() const
{
    return impl_->problem;
}

void DeviceScript::SetVmId(uint32_t id)
{
    impl_->Request(QV_TEST_SET_VM_ID, id);
}

void DeviceScript::SetPowerAnswer(uint8_t answer)
{
    std::vector<uint8_t> reply(sizeof(VmPowerQuery), 0);
    reply[offsetof(VmPowerQuery, Answer)] = answer;
    SetPowerReplyBytes(reply);
}

void DeviceScript::SetPowerReplyBytes(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> reply = bytes;
    reply.resize(sizeof(VmPowerQuery));
    impl_->Request(QV_TEST_SET_POWER_REPLY, reply.data(), static_cast<uint32_t>(reply.size()), nullptr, 0);
}

void DeviceScript::FailOpen(uint32_t error, unsigned nth)
{
    impl_->Fail(QV_TEST_FAIL_OPEN, 0, error, nth);
}

void DeviceScript::FailControl(uint32_t code, uint32_t error, unsigned nth)
{
    impl_->Fail(QV_TEST_FAIL_CONTROL, code, error, nth);
}

void DeviceScript::FailWrite(uint32_t error, unsigned nth)
{
    impl_->Fail(QV_TEST_FAIL_WRITE, 0, error, nth);
}

void DeviceScript::SetPresent(bool present)
{
    impl_->Request(QV_TEST_SET_PRESENT, static_cast<uint32_t>(present ? 1 : 0));
}

void DeviceScript::HoldRun(bool hold)
{
    impl_->Request(QV_TEST_HOLD_RUN, static_cast<uint32_t>(hold ? 1 : 0));
}

void DeviceScript::ReleaseRun()
{
    impl_->Request(QV_TEST_RELEASE_RUN, nullptr, 0, nullptr, 0);
}

bool DeviceScript::WaitRunHeld(int milliseconds)
{
    return impl_->Wait(milliseconds, [&] { return impl_->Query(0).RunsHeld > 0; });
}

int DeviceScript::Deliver(uint32_t vmId, const std::vector<uint8_t> &bytes)
{
    QvTestChannel channel = {vmId, 0, static_cast<uint32_t>(bytes.size())};
    std::vector<uint8_t> in(sizeof(channel) + bytes.size());
    std::memcpy(in.data(), &channel, sizeof(channel));
    if (!bytes.empty())
        std::memcpy(in.data() + sizeof(channel), bytes.data(), bytes.size());
    uint32_t taken = 0;
    impl_->Request(QV_TEST_DELIVER, in.data(), static_cast<uint32_t>(in.size()), &taken, sizeof(taken));
    return static_cast<int>(taken);
}

bool DeviceScript::FailPendingRead(uint32_t vmId, uint32_t error)
{
    QvTestChannel channel = {vmId, impl_->Status(error), 0};
    uint32_t failed = 0;
    impl_->Request(QV_TEST_FAIL_PENDING_READ, &channel, sizeof(channel), &failed, sizeof(failed));
    return failed != 0;
}

void DeviceScript::FailNextRead(uint32_t vmId, uint32_t error)
{
    QvTestChannel channel = {vmId, impl_->Status(error), 0};
    impl_->Request(QV_TEST_FAIL_NEXT_READ, channel);
}

bool DeviceScript::HasPendingRead(uint32_t vmId)
{
    return impl_->Query(vmId).PendingReads > 0;
}

bool DeviceScript::WaitPendingRead(uint32_t vmId, int milliseconds)
{
    return impl_->Wait(milliseconds, [&] { return impl_->Query(vmId).PendingReads > 0; });
}

std::vector<DeviceEvent> DeviceScript::Events()
{
    std::vector<DeviceEvent> events;
    std::vector<uint8_t> record;
    uint32_t size = 0;
    // The record may grow between the query of its size and its copy (calls of other threads):
    // room for a few events more, and the copy again when it outgrew even that.
    constexpr uint32_t kInsufficientBuffer = 122; // ERROR_INSUFFICIENT_BUFFER
    for (int attempt = 0;; attempt++)
    {
        QvTestState state = impl_->Query(0);
        if (state.Overflowed != 0 && attempt == 0)
            ADD_FAILURE() << "the test device's record overflowed";
        record.resize(state.RecordBytes + 16 * sizeof(QvTestEvent));
        uint32_t error = 0;
        if (impl_->Request(QV_TEST_GET_RECORD, nullptr, 0, record.data(),
                           static_cast<uint32_t>(record.size()), &size, &error))
            break;
        if (error != kInsufficientBuffer || attempt == 10)
        {
            ADD_FAILURE() << "the test device's record cannot be read: " << error;
            return events;
        }
    }
    std::string problem = DecodeRecord(
        record.data(), size, [&](uint32_t status) { return impl_->transport->ErrorOfStatus(status); },
        &events);
    if (!problem.empty())
        ADD_FAILURE() << problem;
    return events;
}

std::vector<DeviceEvent> DeviceScript::Requests(uint32_t code)
{
    std::vector<DeviceEvent> out;
    for (const DeviceEvent &e : Events())
        if (e.kind == DeviceEvent::Control && e.code == code)
            out.push_back(e);
    return out;
}

std::vector<DeviceEvent> DeviceScript::Writes()
{
    std::vector<DeviceEvent> out;
    for (const DeviceEvent &e : Events())
        if (e.kind == DeviceEvent::Write)
            out.push_back(e);
    return out;
}

void DeviceScript::ClearEvents()
{
    impl_->Request(QV_TEST_CLEAR_RECORD, nullptr, 0, nullptr, 0);
}

int DeviceScript::OpenFiles()
{
    return static_cast<int>(impl_->Query(0).OpenFiles);
}

bool DeviceScript::WaitOpenFiles(int count, int milliseconds)
{
    return impl_->Wait(milliseconds, [&] { return static_cast<int>(impl_->Query(0).OpenFiles) == count; });
}

} // namespace QvTest
