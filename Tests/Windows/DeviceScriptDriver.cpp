// The device script over the test driver (Source/Platform/SimHypervisor/Scripted/Driver): every
// operation is one private request on the driver's control device, and the record is decoded
// from the driver's.
// The driver sees the opens as the I/O manager hands them on, not as the caller made them: the
// decoding turns them back into the caller's terms where that is unambiguous (see OpenEvent).
#include "DeviceScript.h"

#include "DeviceTest.h"
#include "TestDriverProtocol.h"
#include "WineSupport.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <stdexcept>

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

// NT create options and file object flags, as <ddk/wdm.h> has them.
constexpr uint32_t FileSynchronousIoAlert = 0x10, FileSynchronousIoNonalert = 0x20;

DeviceEvent OpenEvent(const QvTestEvent &e)
{
    DeviceEvent out(DeviceEvent::Open, static_cast<int>(e.File));
    // CreateFileA turns GENERIC_READ and GENERIC_WRITE into the file rights they stand for; any
    // right outside those is passed on as it came.
    constexpr uint32_t Read = FILE_GENERIC_READ, Write = FILE_GENERIC_WRITE;
    bool read = (e.Access & Read) == Read, write = (e.Access & Write) == Write;
    uint32_t rest = e.Access & ~((read ? Read : 0) | (write ? Write : 0));
    out.access = (read ? GENERIC_READ : 0) | (write ? GENERIC_WRITE : 0) | rest;
    out.accessSeen = (e.Seen & QV_TEST_SEEN_ACCESS) != 0;
    out.share = e.Share;
    // An open without FILE_FLAG_OVERLAPPED becomes a synchronous file (FILE_SYNCHRONOUS_IO_*).
    bool synchronous = (e.Options & (FileSynchronousIoAlert | FileSynchronousIoNonalert)) != 0;
    out.flags = (synchronous ? 0 : FILE_FLAG_OVERLAPPED) | e.Attributes;
    // CreateFileA passes the attributes on (FILE_ATTRIBUTE_NORMAL at least); none arrived, none
    // were handed on.
    out.attributesSeen = e.Attributes != 0;
    return out;
}

} // namespace

// The NTSTATUS the driver completes with for a Win32 code; 0 when no such pair is known.
uint32_t DriverStatusOfError(uint32_t error)
{
    for (const QvTestStatusOfError &pair : StatusOfError)
        if (pair.Error == error)
            return pair.Status;
    return 0;
}

struct DeviceScript::Impl
{
    HANDLE control = INVALID_HANDLE_VALUE;
    std::string problem;

    // One private request; a failure is a failure of the test that made it.
    bool Request(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
                 DWORD *returned = nullptr)
    {
        DWORD count = 0;
        if (control == INVALID_HANDLE_VALUE)
        {
            ADD_FAILURE() << problem;
            return false;
        }
        if (!DeviceIoControl(control, code, const_cast<void *>(in), inSize, out, outSize, &count, nullptr))
        {
            ADD_FAILURE() << "test driver request 0x" << std::hex << code << " failed: " << std::dec
                          << GetLastError();
            return false;
        }
        if (returned != nullptr)
            *returned = count;
        return true;
    }

    uint32_t Status(uint32_t error)
    {
        uint32_t status = DriverStatusOfError(error);
        if (status == 0)
            ADD_FAILURE() << "no NTSTATUS is known that Win32 maps to " << error
                          << ": add one to TestDriverProtocol.h";
        return status;
    }

    void Fail(uint32_t what, uint32_t code, uint32_t error, unsigned nth)
    {
        QvTestFailure failure = {what, code, Status(error), nth};
        Request(QV_TEST_FAIL, &failure, sizeof(failure), nullptr, 0);
    }

    QvTestState Query(uint32_t vmId)
    {
        QvTestState state = {};
        Request(QV_TEST_QUERY, &vmId, sizeof(vmId), &state, sizeof(state));
        return state;
    }

    template <typename Condition>
    bool Wait(int milliseconds, Condition condition)
    {
        DWORD start = GetTickCount();
        for (;;)
        {
            if (condition())
                return true;
            if (static_cast<int>(GetTickCount() - start) >= milliseconds)
                return false;
            Sleep(1);
        }
    }
};

DeviceScript::DeviceScript() : impl_(new Impl)
{
    impl_->control = CreateFileA(QV_TEST_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->control == INVALID_HANDLE_VALUE)
    {
        impl_->problem = "the test driver's control device cannot be opened (" +
                         std::to_string(GetLastError()) + "): is the driver started (wine-session.sh start)?";
        return;
    }
    // Handles that earlier tests left open stay open in this process; the reset detaches them.
    impl_->Request(QV_TEST_RESET, nullptr, 0, nullptr, 0);
}

DeviceScript::~DeviceScript()
{
    if (impl_->control != INVALID_HANDLE_VALUE)
    {
        // Nothing held or absent is left for the next test.
        uint32_t hold = 0, present = 1;
        DWORD count = 0;
        DeviceIoControl(impl_->control, QV_TEST_HOLD_RUN, &hold, sizeof(hold), nullptr, 0, &count, nullptr);
        DeviceIoControl(impl_->control, QV_TEST_SET_PRESENT, &present, sizeof(present), nullptr, 0, &count,
                        nullptr);
        CloseHandle(impl_->control);
    }
}

std::string DeviceScript::Problem() const
{
    return impl_->problem;
}

void DeviceScript::SetVmId(uint32_t id)
{
    impl_->Request(QV_TEST_SET_VM_ID, &id, sizeof(id), nullptr, 0);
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
    impl_->Request(QV_TEST_SET_POWER_REPLY, reply.data(), static_cast<DWORD>(reply.size()), nullptr, 0);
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
    uint32_t value = present ? 1 : 0;
    impl_->Request(QV_TEST_SET_PRESENT, &value, sizeof(value), nullptr, 0);
}

void DeviceScript::HoldRun(bool hold)
{
    uint32_t value = hold ? 1 : 0;
    impl_->Request(QV_TEST_HOLD_RUN, &value, sizeof(value), nullptr, 0);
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
    impl_->Request(QV_TEST_DELIVER, in.data(), static_cast<DWORD>(in.size()), &taken, sizeof(taken));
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
    impl_->Request(QV_TEST_FAIL_NEXT_READ, &channel, sizeof(channel), nullptr, 0);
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
    QvTestState state = impl_->Query(0);
    if (state.Overflowed != 0)
        ADD_FAILURE() << "the test driver's record overflowed";
    std::vector<uint8_t> record(state.RecordBytes + sizeof(QvTestEvent));
    DWORD size = 0;
    if (!impl_->Request(QV_TEST_GET_RECORD, nullptr, 0, record.data(), static_cast<DWORD>(record.size()),
                        &size))
        return events;
    for (DWORD offset = 0; offset + sizeof(QvTestEvent) <= size;)
    {
        QvTestEvent e;
        std::memcpy(&e, record.data() + offset, sizeof(e));
        if (e.Size < sizeof(e) || offset + e.Size > size)
        {
            ADD_FAILURE() << "the test driver's record is malformed at " << offset;
            break;
        }
        static const DeviceEvent::Kind Kinds[] = {DeviceEvent::Open, DeviceEvent::Control, DeviceEvent::Write,
                                                  DeviceEvent::Read, DeviceEvent::Close};
        DeviceEvent out =
            e.Kind == QV_TEST_EVENT_OPEN
                ? OpenEvent(e)
                : DeviceEvent(Kinds[e.Kind <= QV_TEST_EVENT_CLOSE ? e.Kind : QV_TEST_EVENT_CLOSE],
                              static_cast<int>(e.File));
        if (e.Kind == QV_TEST_EVENT_READ)
            out.flags = e.ReadSize;
        out.code = e.Code;
        out.inSize = e.InSize;
        out.outSize = e.OutSize;
        // Never seen by a driver: METHOD_BUFFERED hands it one system buffer whatever the caller
        // passed.
        out.sameBuffer = (e.Seen & QV_TEST_SEEN_SAME_BUFFER) != 0;
        const uint8_t *bytes = record.data() + offset + sizeof(e);
        out.bytes.assign(bytes, bytes + e.ByteCount);
        out.result = e.Status == 0 ? 0 : RtlNtStatusToDosError(static_cast<NTSTATUS>(e.Status));
        out.arrived = e.Arrived;
        out.answered = e.Answered;
        events.push_back(out);
        offset += e.Size;
    }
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
