#include "TestDevice.h"

#include <cstdlib>
#include <new>

namespace QvTest
{

namespace
{
// ERROR_BUSY, which the layer's header does not name: a second read while one is kept.
constexpr uint32_t kErrorBusy = 170;
// The record's room. The layer's suites keep every request of a run, kernels' sections included;
// the pages are the system's to hand out as the record grows.
constexpr uint32_t kRecordCapacity = 64u * 1024u * 1024u;

uint32_t FileId(void *file)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));
}
} // namespace

TestDevice::TestDevice(const char *name)
    : name_(name), record_(static_cast<uint8_t *>(std::malloc(kRecordCapacity)), &std::free),
      core_(new QvTestCore)
{
    if (record_ == nullptr)
        throw std::bad_alloc();
    // The layer's codes: a kept read is pending, a second one finds the device busy.
    QvTestHost host = {this,
                       ERROR_IO_PENDING,
                       ERROR_OPERATION_ABORTED,
                       kErrorBusy,
                       ERROR_NO_SYSTEM_RESOURCES,
                       ERROR_INVALID_PARAMETER,
                       ERROR_INVALID_FUNCTION,
                       ERROR_INSUFFICIENT_BUFFER,
                       record_.get(),
                       kRecordCapacity,
                       &TestDevice::Allocate,
                       &TestDevice::Free,
                       &TestDevice::CompleteRead,
                       &TestDevice::CompleteRun,
                       &TestDevice::SetPresent};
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

void TestDevice::SetPresent(void *context, int present)
{
    static_cast<TestDevice *>(context)->presence_ = present;
}

// ---- Script -----------------------------------------------------------------------------------

uint32_t TestDevice::Script(uint32_t code, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                            uint32_t *returned)
{
    uint32_t error;
    int presence;
    {
        std::lock_guard<std::mutex> guard(lock_);
        presence_ = -1;
        error = TestCoreScript(core_.get(), code, in, inSize, out, outSize, returned);
        presence = presence_;
    }
    // The layer opens a device under its own lock and then takes ours: its name changes outside.
    if (presence >= 0)
        Win32Sim::RegisterDevice(name_, presence != 0 ? this : nullptr);
    return error;
}

// ---- Win32Sim::Device -------------------------------------------------------------------------

uint32_t TestDevice::Open(void **file, uint32_t access, uint32_t share, uint32_t flags)
{
    std::lock_guard<std::mutex> guard(lock_);
    // In the driver's terms (TestDriverProtocol.h), which the record's decoding reads back: the
    // access as the caller gave it, the attributes apart from the overlapped flag, which becomes
    // the synchronous file it is not.
    QvTestEvent open = {};
    open.Access = access;
    open.Share = share;
    open.Options = (flags & FILE_FLAG_OVERLAPPED) != 0 ? 0u : 0x20u; // FILE_SYNCHRONOUS_IO_NONALERT
    open.Attributes = flags & ~static_cast<uint32_t>(FILE_FLAG_OVERLAPPED);
    open.Seen = QV_TEST_SEEN_ACCESS | QV_TEST_SEEN_ATTRIBUTES; // the layer hands on every argument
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
    return TestCoreRead(core_.get(), FileId(file), id, buffer, size, bytes);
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
