// The reference driver as a simulated device of the Linux Win32 layer: a thin shell around the
// model of ReferenceModel.h. It owns the model's memory, serialises every call into it with one
// lock, gives it a clock, and runs a timer thread that ends run requests after their time slice
// and lets the guest report. A kept request (a run, or a start on the QEMU engine) blocks in
// Control until the model ends it. With the QEMU engine chosen (Qemu/QemuEngine.h), the device
// takes the commands the model left under its lock after each call, and runs them on the engine
// once it has let the lock go, on the caller's thread: no section write, QEMU start or guest's end
// holds up another VM's console, run requests, reads or power queries. The start's answer goes
// back into the model under the lock, and the engine's reports are taken under it too.
#pragma once

#include "Qemu/GuestDefaults.h"
#include "Qemu/KvmProbe.h"
#include "Win32Sim.h"

#include <QvHypervisor.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct QvModel;

namespace QvQemu
{
class QemuEngine;
}

namespace QvSim
{

// Which engine runs the guest of a VM the model accepted.
enum class GuestEngine
{
    Model, // the model's own canned guest
    Qemu   // Linux: the sections, initrd and boot symbols booted in qemu-system-i386 (TCG)
};

struct ReferenceDeviceOptions
{
    GuestEngine engine = GuestEngine::Model;
    uint32_t memoryMiB = QvQemu::kDefaultMemoryMiB; // the QEMU guest's RAM
    // The QEMU guest's kernel command line when the host names one, kept exactly; none: the
    // engine's own (QvQemu::kDefaultCommandLine, and on TCG the boot profile's options).
    std::optional<std::string> append;
    // What the engine's own command line gets on TCG (Qemu/GuestDefaults.h).
    QvQemu::BootProfile bootProfile = QvQemu::BootProfile::Emulation;
    uint32_t pageOffset = QvQemu::kDefaultPageOffset; // guest physical = address - this, at or above it
    std::string qemu = "qemu-system-i386";
    QvQemu::Accel accel = QvQemu::Accel::Auto; // what the QEMU guest runs on (Qemu/KvmProbe.h)
    // Whether the host's KVM runs the guest, as the engine asks it at a start (tests stand in).
    std::function<const QvQemu::KvmProbeResult &()> probe = QvQemu::KvmProbeOnce;
};

// True when qemu-system-i386 (or the given program) is found on PATH.
bool QemuAvailable(const std::string &program = "qemu-system-i386");

class ReferenceDevice : public Win32Sim::Device
{
public:
    // Where the driver's refusal lines go: stderr unless a sink is given.
    using LineSink = std::function<void(const std::string &line)>;

    // Registers itself as `\\.\name`; the destructor removes it and stops the timer.
    explicit ReferenceDevice(const char *name = HYPERVISOR_DEVICE_NAME, LineSink sink = nullptr);
    ReferenceDevice(const char *name, LineSink sink, ReferenceDeviceOptions options);
    ~ReferenceDevice() override;
    ReferenceDevice(const ReferenceDevice &) = delete;
    ReferenceDevice &operator=(const ReferenceDevice &) = delete;

    uint32_t Open(void **file, uint32_t access, uint32_t share, uint32_t flags) override;
    uint32_t Control(void *file, uint32_t code, void *in, uint32_t inSize, void *out, uint32_t outSize,
                     uint32_t *returned) override;
    uint32_t Write(void *file, const void *data, uint32_t size, uint32_t *written) override;
    uint32_t Read(void *file, Win32Sim::ReadId id, void *buffer, uint32_t size, uint32_t *bytes) override;
    void Cancelled(void *file, Win32Sim::ReadId id) override;
    void Close(void *file) override;

private:
    static uint64_t Now(void *context);
    static void Print(void *context, const char *line);
    static void CompleteRun(void *context, uint32_t file, uint32_t error);
    static void CompleteRead(void *context, uint32_t file, uint64_t read, uint32_t error, const uint8_t *data,
                             uint32_t size);
    void Timer();
    void PrintLine(const std::string &line);
    // Takes the commands the model left (guard holds lock_), runs them on the engine with the lock
    // let go, and gives a start's answer back to the model; guard holds lock_ again on return.
    void RunCommands(std::unique_lock<std::mutex> &guard);

    std::string name_;
    LineSink sink_;
    std::unique_ptr<QvModel> model_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<uint32_t, uint32_t> runsEnded_; // file -> the error its run request ended with
    bool stopping_ = false;
    std::chrono::steady_clock::time_point epoch_;
    std::thread timer_;
    ReferenceDeviceOptions options_;
    std::unique_ptr<QvQemu::QemuEngine> engine_; // the QEMU engine, when chosen
};

} // namespace QvSim
