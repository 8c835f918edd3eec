/*
 * Answers device calls from the Win32 simulation layer as a test has scripted them, and keeps a
 * log of what arrived. The test arms failures, replies and holds beforehand; Open, Control, Write,
 * Read and Close then consult that script, stamp an event from a shared logical clock and append
 * it to the log. Deliveries reach a file only after an attach request has tied it to a VM
 * identifier. Apart from construction and destruction, every method takes the one mutex, and a
 * single condition variable links held run requests and pending reads to the threads waiting on
 * them.
 */
#include "TestDevice.h"

#include <chrono>
#include <cstring>
#include <string>

namespace QvTest
{

namespace
{
// Undoes the cast in Open: the handle is the file's number stored in a pointer, so it must never
// be dereferenced.
int Number(void *file)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(file));
}
} // namespace

TestDevice::TestDevice(const char *name) : name_(name), powerReply_(sizeof(VmPowerQuery), 0)
{
    Win32Sim::RegisterDevice(name_, this);
}

TestDevice::~TestDevice()
{
    Win32Sim::RegisterDevice(name_, nullptr);
    // Files still open belong to handles the test leaves to ReleaseAll; it must not reach us.
    Win32Sim::ReleaseAll();
}

void TestDevice::SetVmId(uint32_t id)
{
    std::lock_guard<std::mutex> guard(lock_);
    vmId_ = id;
}

// Rebuilds the reply from zeros, so bytes set earlier through SetPowerReplyBytes do not survive.
void TestDevice::SetPowerAnswer(uint8_t answer)
{
    std::lock_guard<std::mutex> guard(lock_);
    powerReply_.assign(sizeof(VmPowerQuery), 0);
    powerReply_[offsetof(VmPowerQuery, Answer)] = answer;
}

void TestDevice::SetPowerReplyBytes(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    powerReply_ = bytes;
    // Pads a short reply with zeros and cuts a long one, because Control copies
    // sizeof(VmPowerQuery) bytes whatever was given here.
    powerReply_.resize(sizeof(VmPowerQuery));
}

// The count starts when the failure is armed: nth 1 hits the next open, nth 3 lets two through and
// fails the third.
void TestDevice::FailOpen(uint32_t error, unsigned nth)
{
    std::lock_guard<std::mutex> guard(lock_);
    openFailures_.push_back({0, error, nth});
}

void TestDevice::FailControl(uint32_t code, uint32_t error, unsigned nth)
{
    std::lock_guard<std::mutex> guard(lock_);
    controlFailures_.push_back({code, error, nth});
}

void TestDevice::FailWrite(uint32_t error, unsigned nth)
{
    std::lock_guard<std::mutex> guard(lock_);
    writeFailures_.push_back({0, error, nth});
}

void TestDevice::HoldRun(bool hold)
{
    std::lock_guard<std::mutex> guard(lock_);
    holdRun_ = hold;
    if (!hold)
    {
        // Each waiting request uses up one release, so two held runs need two here for both to
        // wake.
        releases_ += static_cast<unsigned>(runsHeld_);
        changed_.notify_all();
    }
}

// Releases are counted, not just signalled: one given while no run is held stays in releases_ and
// lets the next held run through at once. Waking all waiters matters because WaitRunHeld and
// WaitPendingRead sleep on the same condition variable.
void TestDevice::ReleaseRun()
{
    std::lock_guard<std::mutex> guard(lock_);
    ++releases_;
    changed_.notify_all();
}

bool TestDevice::WaitRunHeld(int milliseconds)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return runsHeld_ > 0; });
}

// Returns how many attached files matched, whether their read was completed now or the bytes were
// queued for a later one. With no match the bytes are not kept.
int TestDevice::Deliver(uint32_t vmId, const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    int taken = 0;
    for (auto &entry : files_)
    {
        File &f = entry.second;
        if (!f.attached || f.vmId != vmId)
            continue;
        ++taken;
        if (f.pending && f.ready.empty())
        {
            f.pending = false;
            Win32Sim::CompleteRead(f.readId, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
        else
        {
            f.ready.push_back(bytes);
        }
    }
    return taken;
}

// Ends at most one read, the first match in files_, whereas FailNextRead marks every attached file
// of the VM and leaves reads already pending alone.
bool TestDevice::FailPendingRead(uint32_t vmId, uint32_t error)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &entry : files_)
    {
        File &f = entry.second;
        if (f.attached && f.vmId == vmId && f.pending)
        {
            f.pending = false;
            return Win32Sim::CompleteRead(f.readId, error, nullptr, 0);
        }
    }
    return false;
}

void TestDevice::FailNextRead(uint32_t vmId, uint32_t error)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &entry : files_)
        if (entry.second.attached && entry.second.vmId == vmId)
            entry.second.failNext = error;
}

bool TestDevice::HasPendingRead(uint32_t vmId)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &entry : files_)
        if (entry.second.attached && entry.second.vmId == vmId && entry.second.pending)
            return true;
    return false;
}

bool TestDevice::WaitPendingRead(uint32_t vmId, int milliseconds)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] {
        for (auto &entry : files_)
            if (entry.second.attached && entry.second.vmId == vmId && entry.second.pending)
                return true;
        return false;
    });
}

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

// Empties only the log; the clock and file numbering run on.
void TestDevice::ClearEvents()
{
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
}

int TestDevice::OpenFiles()
{
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(files_.size());
}

uint32_t TestDevice::Open(void **file, uint32_t access, uint32_t share, uint32_t flags)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The number is used up only when the open succeeds, so a failed open's event shows the number
    // the next successful one will get.
    DeviceEvent e{DeviceEvent::Open, nextFile_};
    e.arrived = ++clock_;
    e.answered = ++clock_;
    e.flags = flags;
    e.access = access;
    e.share = share;
    for (auto it = openFailures_.begin(); it != openFailures_.end(); ++it)
    {
        if (--it->countdown == 0)
        {
            e.result = it->error;
            openFailures_.erase(it);
            events_.push_back(e);
            return e.result;
        }
    }
    events_.push_back(e);
    File f;
    f.number = nextFile_++;
    files_.emplace(f.number, f);
    *file = reinterpret_cast<void *>(static_cast<intptr_t>(f.number));
    return 0;
}

uint32_t TestDevice::Control(void *file, uint32_t code, void *in, uint32_t inSize, void *out,
                             uint32_t outSize, uint32_t *returned)
{
    // A unique_lock because waiting for a release has to give up the mutex; otherwise ReleaseRun
    // could never get in.
    std::unique_lock<std::mutex> guard(lock_);
    DeviceEvent e{DeviceEvent::Control, Number(file)};
    e.arrived = ++clock_;
    if (!(code == IOCTL_VM_RUN && holdRun_))
        e.answered = ++clock_;
    e.code = code;
    e.inSize = inSize;
    e.outSize = outSize;
    e.sameBuffer = in == out;
    // The input is copied before any reply is written, since both may be one buffer and the reply
    // would overwrite what the log should show.
    if (in != nullptr)
        e.bytes.assign(static_cast<uint8_t *>(in), static_cast<uint8_t *>(in) + inSize);
    for (auto it = controlFailures_.begin(); it != controlFailures_.end(); ++it)
    {
        // The code is compared first, so requests of other codes do not advance the countdown.
        if (it->code == code && --it->countdown == 0)
        {
            e.result = it->error;
            controlFailures_.erase(it);
            break;
        }
    }
    events_.push_back(e);
    if (e.result != 0)
        return e.result;

    File &f = files_[Number(file)];
    *returned = 0;
    if (code == IOCTL_VM_CREATE && outSize >= sizeof(VmCreateRequest))
    {
        std::memcpy(static_cast<uint8_t *>(out) + offsetof(VmCreateRequest, VmId), &vmId_, sizeof(vmId_));
        *returned = outSize;
    }
    else if (code == IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES && outSize >= sizeof(VmPowerQuery))
    {
        std::memcpy(out, powerReply_.data(), sizeof(VmPowerQuery));
        *returned = outSize;
    }
    else if (code == IOCTL_IO_ATTACH && inSize >= sizeof(uint32_t))
    {
        // From here on Deliver, FailNextRead and the pending-read queries can find this file by
        // its VM identifier.
        f.attached = true;
        std::memcpy(&f.vmId, in, sizeof(f.vmId));
    }
    else if (code == IOCTL_VM_RUN && holdRun_)
    {
        ++runsHeld_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return releases_ > 0; });
        --releases_;
        --runsHeld_;
        // The log may have grown or been cleared during the wait, so the event is found again by
        // its arrival tick, which is unique. A run arriving at tick 5, with one write logged
        // meanwhile at 6 and 7, is answered at 8.
        for (DeviceEvent &recorded : events_)
            if (recorded.arrived == e.arrived)
                recorded.answered = ++clock_;
    }
    return 0;
}

uint32_t TestDevice::Write(void *file, const void *data, uint32_t size, uint32_t *written)
{
    std::lock_guard<std::mutex> guard(lock_);
    DeviceEvent e{DeviceEvent::Write, Number(file)};
    e.arrived = ++clock_;
    e.answered = ++clock_;
    e.bytes.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    for (auto it = writeFailures_.begin(); it != writeFailures_.end(); ++it)
    {
        if (--it->countdown == 0)
        {
            e.result = it->error;
            writeFailures_.erase(it);
            break;
        }
    }
    // A failed write is logged too, with its bytes and error, but leaves *written untouched.
    events_.push_back(e);
    if (e.result == 0)
        *written = size;
    return e.result;
}

uint32_t TestDevice::Read(void *file, Win32Sim::ReadId id, void *buffer, uint32_t size, uint32_t *bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    DeviceEvent e{DeviceEvent::Read, Number(file)};
    e.arrived = ++clock_;
    e.answered = ++clock_;
    e.flags = size;
    File &f = files_[Number(file)];
    // A scripted failure comes before queued data and leaves the queue intact, so the following
    // read still gets the delivery.
    if (f.failNext != 0)
    {
        e.result = f.failNext;
        f.failNext = 0;
        events_.push_back(e);
        return e.result;
    }
    if (!f.ready.empty())
    {
        std::vector<uint8_t> data = std::move(f.ready.front());
        f.ready.pop_front();
        // One read consumes one whole delivery: reading 4 bytes of a 10-byte one returns 4 and
        // drops the other 6. An empty delivery completes the read with 0 bytes.
        uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(data.size()));
        if (n != 0)
            std::memcpy(buffer, data.data(), n);
        *bytes = n;
        events_.push_back(e);
        return 0;
    }
    f.pending = true;
    f.readId = id;
    e.result = ERROR_IO_PENDING;
    events_.push_back(e);
    changed_.notify_all();
    return ERROR_IO_PENDING;
}

void TestDevice::Cancelled(void *file, Win32Sim::ReadId id)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(Number(file));
    // The identifier must match, so that a cancellation for an earlier read does not clear a newer
    // one; find, unlike operator[], does not recreate a closed file.
    if (it != files_.end() && it->second.readId == id)
        it->second.pending = false;
}

void TestDevice::Close(void *file)
{
    std::lock_guard<std::mutex> guard(lock_);
    DeviceEvent e{DeviceEvent::Close, Number(file)};
    e.arrived = ++clock_;
    e.answered = ++clock_;
    events_.push_back(e);
    // Deliveries still queued for the file go with its entry.
    files_.erase(Number(file));
}

} // namespace QvTest
