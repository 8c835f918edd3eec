#include "TestDevice.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace QvTest
{

namespace
{
// ERROR_BUSY, which the layer's header does not name: a second read while one is kept.
constexpr uint32_t kErrorBusy = 170;

uint32_t FileId(void *file)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));
}

DeviceEvent::Kind KindOf(uint32_t kind)
{
    switch (kind)
    {
    case QV_TEST_EVENT_OPEN:
        return DeviceEvent::Open;
    case QV_TEST_EVENT_CONTROL:
        return DeviceEvent::Control;
    case QV_TEST_EVENT_WRITE:
        return DeviceEvent::Write;
    case QV_TEST_EVENT_READ:
        return DeviceEvent::Read;
    default:
        return DeviceEvent::Close;
    }
}
} // namespace

TestDevice::TestDevice(const char *name) : name_(name), core_(new QvTestCore)
{
    // The layer's codes: a kept read is pending, a second one finds the device busy.
    QvTestHost host = {this,
                       ERROR_IO_PENDING,
                       ERROR_OPERATION_ABORTED,
                       kErrorBusy,
                       ERROR_NO_SYSTEM_RESOURCES,
                       &TestDevice::Allocate,
                       &TestDevice::Free,
                       &TestDevice::Record,
                       &TestDevice::Answered,
                       &TestDevice::CompleteRead,
                       &TestDevice::CompleteRun};
    TestCoreInit(core_.get(), &host);
    Win32Sim::RegisterDevice(name_, this);
}

TestDevice::~TestDevice()
{
    Win32Sim::RegisterDevice(name_, nullptr);
    // Files still open belong to handles the test leaves to ReleaseAll; it must not reach us.
    Win32Sim::ReleaseAll();
    std::lock_guard<std::mutex> guard(lock_);
    for (QvTestFile &file : core_->Files)
        if (file.Id != 0)
            TestCoreClose(core_.get(), file.Id); // frees what waits for a read
}

// ---- The core's host --------------------------------------------------------------------------

void *TestDevice::Allocate(void *context, uint32_t size)
{
    (void)context;
    return std::malloc(size);
}

void TestDevice::Free(void *context, void *block)
{
    (void)context;
    std::free(block);
}

uint32_t TestDevice::Record(void *context, const QvTestEvent *event, const void *bytes, uint32_t count)
{
    auto *self = static_cast<TestDevice *>(context);
    DeviceEvent e(KindOf(event->Kind), static_cast<int>(event->File));
    if (e.kind == DeviceEvent::Open)
    {
        // The layer hands the device the caller's arguments as they are.
        e.access = event->Access;
        e.share = event->Share;
        e.flags = event->Attributes;
    }
    else if (e.kind == DeviceEvent::Read)
    {
        e.flags = event->ReadSize;
    }
    e.code = event->Code;
    e.inSize = event->InSize;
    e.outSize = event->OutSize;
    e.sameBuffer = (event->Seen & QV_TEST_SEEN_SAME_BUFFER) != 0;
    if (count != 0)
        e.bytes.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + count);
    e.result = event->Status;
    e.arrived = event->Arrived;
    e.answered = event->Answered;
    self->events_.push_back(std::move(e));
    return static_cast<uint32_t>(self->events_.size() - 1);
}

void TestDevice::Answered(void *context, uint32_t event, uint64_t clock)
{
    auto *self = static_cast<TestDevice *>(context);
    if (event < self->events_.size())
        self->events_[event].answered = clock;
}

int TestDevice::CompleteRead(void *context, uint64_t read, uint32_t status, const void *data, uint32_t size)
{
    (void)context;
    return Win32Sim::CompleteRead(read, status, data, size) ? 1 : 0;
}

int TestDevice::CompleteRun(void *context, uint64_t run, uint32_t status)
{
    auto *self = static_cast<TestDevice *>(context);
    self->runsEnded_[run] = status; // the caller blocked in Control wakes to it
    self->changed_.notify_all();
    return 1;
}

// ---- Script -----------------------------------------------------------------------------------

void TestDevice::SetVmId(uint32_t id)
{
    std::lock_guard<std::mutex> guard(lock_);
    TestCoreSetVmId(core_.get(), id);
}

void TestDevice::SetPowerAnswer(uint8_t answer)
{
    std::vector<uint8_t> reply(sizeof(VmPowerQuery), 0);
    reply[offsetof(VmPowerQuery, Answer)] = answer;
    SetPowerReplyBytes(reply);
}

void TestDevice::SetPowerReplyBytes(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> reply = bytes;
    reply.resize(sizeof(VmPowerQuery));
    std::lock_guard<std::mutex> guard(lock_);
    TestCoreSetPowerReply(core_.get(), reply.data());
}

void TestDevice::Arm(uint32_t what, uint32_t code, uint32_t error, unsigned nth)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (TestCoreFail(core_.get(), what, code, error, nth) != 0)
        throw std::length_error("the test device holds " + std::to_string(QV_TEST_MAX_FAILURES) +
                                " armed failures at most");
}

void TestDevice::FailOpen(uint32_t error, unsigned nth)
{
    Arm(QV_TEST_FAIL_OPEN, 0, error, nth);
}

void TestDevice::FailControl(uint32_t code, uint32_t error, unsigned nth)
{
    Arm(QV_TEST_FAIL_CONTROL, code, error, nth);
}

void TestDevice::FailWrite(uint32_t error, unsigned nth)
{
    Arm(QV_TEST_FAIL_WRITE, 0, error, nth);
}

void TestDevice::HoldRun(bool hold)
{
    std::lock_guard<std::mutex> guard(lock_);
    TestCoreHoldRun(core_.get(), hold ? 1 : 0);
}

void TestDevice::ReleaseRun()
{
    std::lock_guard<std::mutex> guard(lock_);
    TestCoreReleaseRun(core_.get());
}

QvTestState TestDevice::Query(uint32_t vmId)
{
    QvTestState state;
    TestCoreQuery(core_.get(), vmId, &state);
    return state;
}

bool TestDevice::WaitRunHeld(int milliseconds)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                             [&] { return Query(0).RunsHeld > 0; });
}

// ---- Channel ----------------------------------------------------------------------------------

int TestDevice::Deliver(uint32_t vmId, const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t taken = 0;
    if (TestCoreDeliver(core_.get(), vmId, bytes.data(), static_cast<uint32_t>(bytes.size()), &taken) != 0)
        throw std::bad_alloc();
    return static_cast<int>(taken);
}

bool TestDevice::FailPendingRead(uint32_t vmId, uint32_t error)
{
    std::lock_guard<std::mutex> guard(lock_);
    return TestCoreFailPendingRead(core_.get(), vmId, error) != 0;
}

void TestDevice::FailNextRead(uint32_t vmId, uint32_t error)
{
    std::lock_guard<std::mutex> guard(lock_);
    TestCoreFailNextRead(core_.get(), vmId, error);
}

bool TestDevice::HasPendingRead(uint32_t vmId)
{
    std::lock_guard<std::mutex> guard(lock_);
    return Query(vmId).PendingReads > 0;
}

bool TestDevice::WaitPendingRead(uint32_t vmId, int milliseconds)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                             [&] { return Query(vmId).PendingReads > 0; });
}

// ---- Record -----------------------------------------------------------------------------------

std::vector<DeviceEvent> TestDevice::Events()
{
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

std::vector<DeviceEvent> TestDevice::Requests(uint32_t code)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DeviceEvent> out;
    for (const DeviceEvent &e : events_)
        if (e.kind == DeviceEvent::Control && e.code == code)
            out.push_back(e);
    return out;
}

std::vector<DeviceEvent> TestDevice::Writes()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DeviceEvent> out;
    for (const DeviceEvent &e : events_)
        if (e.kind == DeviceEvent::Write)
            out.push_back(e);
    return out;
}

void TestDevice::ClearEvents()
{
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
    TestCoreRecordCleared(core_.get());
}

int TestDevice::OpenFiles()
{
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(Query(0).OpenFiles);
}

// ---- Win32Sim::Device -------------------------------------------------------------------------

uint32_t TestDevice::Open(void **file, uint32_t access, uint32_t share, uint32_t flags)
{
    std::lock_guard<std::mutex> guard(lock_);
    QvTestEvent open = {};
    open.Access = access;
    open.Share = share;
    open.Attributes = flags; // the flags and attributes, as CreateFileA takes them
    uint32_t id = 0;
    uint32_t error = TestCoreOpen(core_.get(), &open, &id);
    if (error == 0)
        *file = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
    return error;
}

uint32_t TestDevice::Control(void *file, uint32_t code, void *in, uint32_t inSize, void *out,
                             uint32_t outSize, uint32_t *returned)
{
    std::unique_lock<std::mutex> guard(lock_);
    uint64_t run = nextRun_++;
    uint32_t error = TestCoreControl(core_.get(), FileId(file), code, in, inSize, out, outSize,
                                     in == out ? 1 : 0, run, returned);
    if (error != ERROR_IO_PENDING)
        return error;
    // A held run request: its caller waits here until the script answers it.
    changed_.notify_all();
    changed_.wait(guard, [&] { return runsEnded_.count(run) != 0; });
    error = runsEnded_[run];
    runsEnded_.erase(run);
    return error;
}

uint32_t TestDevice::Write(void *file, const void *data, uint32_t size, uint32_t *written)
{
    std::lock_guard<std::mutex> guard(lock_);
    return TestCoreWrite(core_.get(), FileId(file), data, size, written);
}

uint32_t TestDevice::Read(void *file, Win32Sim::ReadId id, void *buffer, uint32_t size, uint32_t *bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t error = TestCoreRead(core_.get(), FileId(file), id, buffer, size, bytes);
    if (error == ERROR_IO_PENDING)
        changed_.notify_all();
    return error;
}

void TestDevice::Cancelled(void *file, Win32Sim::ReadId id)
{
    std::lock_guard<std::mutex> guard(lock_);
    TestCoreCancelRead(core_.get(), FileId(file), id);
}

void TestDevice::Close(void *file)
{
    std::lock_guard<std::mutex> guard(lock_);
    TestCoreClose(core_.get(), FileId(file));
}

} // namespace QvTest
