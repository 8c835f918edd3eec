// The QEMU engine behind the reference model: the engine table of ReferenceModel.h
// (QvModelEngine), with one QemuGuest per VM and, until the start, its boot image, which each
// piece is written into as it arrives (BootImageFile): the engine keeps no other copy of it. It
// knows the model only by that table and by what it reports, so that any shell of the model can
// install it: the Linux device, which serialises the model with a lock, or one that takes the
// model's calls from elsewhere.
//
// Threads and locks: the table's calls come from inside model calls, under the shell's lock; the
// engine serialises them with a lock of its own, taken inside the shell's. The start spawns QEMU
// there and waits only for the exec. The reports come from a guest's I/O thread, never inside a
// table call and never with the engine's lock held; the shell takes its own lock in them. A guest
// ends by joining its I/O thread, which may be waiting for that lock: so Close only sets the guest
// aside, and the shell ends it with Collect once it has left its lock.
#pragma once

#include "BootImage.h"
#include "GuestDefaults.h"
#include "QemuGuest.h"

#include <ReferenceModel.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QvQemu
{

struct QemuEngineOptions
{
    QemuOptions qemu; // the program and how it runs
    uint32_t memoryMiB = kDefaultMemoryMiB;
    std::string commandLine = kDefaultCommandLine;
    uint32_t pageOffset = kDefaultPageOffset;
};

// What the engine reports of a VM's guest, as the model takes it.
struct QemuEngineReports
{
    // One whole guest message: ModelGuestMessage's answer; anything but 0 offers it again later.
    std::function<uint32_t(uint32_t vmId, const uint8_t *message, uint32_t size)> message;
    // ModelGuestPowerReady.
    std::function<void(uint32_t vmId, uint8_t ready)> powerReady;
    // The guest ended: ModelGuestOff with error (0: it powered off, QV_MODEL_ERROR_GEN_FAILURE: a
    // fault), after the driver's line that says why ("driver: VM n is off: ..."), empty for none.
    std::function<void(uint32_t vmId, uint32_t error, const std::string &line)> off;
    // A driver line that does not end the guest ("driver: VM n: ...").
    std::function<void(const std::string &line)> note;
};

class QemuEngine
{
public:
    QemuEngine(QemuEngineOptions options, QemuEngineReports reports);
    // Ends every guest; called without the lock the reports take.
    ~QemuEngine();
    QemuEngine(const QemuEngine &) = delete;
    QemuEngine &operator=(const QemuEngine &) = delete;

    // The table to install with ModelSetEngine; valid while the engine lives.
    const QvModelEngine *Table() const
    {
        return &table_;
    }
    // Ends the guests of the VMs closed since the last call; called without the lock the reports
    // take, after any call that may have closed a VM.
    void Collect();
    // The kernel command line of one VM in place of the engine's, before its start: for a shell
    // that learns it with the start (the engine server). Nothing once the VM was started.
    void SetCommandLine(uint32_t vmId, const std::string &commandLine);

    // A chunk of a section or of the initrd, written at its place in the VM's boot image as it
    // comes (BootImageFile's AddSectionChunk, AddInitrdChunk): for a shell that receives the pieces
    // in chunks (the engine server) and so keeps no whole piece. In place of Section and Initrd.
    void SectionChunk(uint32_t vmId, uint32_t address, uint32_t size, uint32_t offset, const uint8_t *bytes,
                      uint32_t count);
    void InitrdChunk(uint32_t vmId, uint32_t size, uint32_t offset, const uint8_t *bytes, uint32_t count);

private:
    struct Vm;
    Vm &At(uint32_t vmId);
    void Section(uint32_t vmId, uint32_t address, uint32_t size, const uint8_t *bytes);
    void Initrd(uint32_t vmId, const uint8_t *bytes, uint32_t size);
    uint32_t Check(uint32_t vmId, const VmBootSymbols &symbols, std::string *why);
    uint32_t Start(uint32_t vmId, const std::string &name, const VmBootSymbols &symbols, std::string *why);
    void Power(uint32_t vmId, uint32_t payload);
    void Close(uint32_t vmId);

    QemuEngineOptions options_;
    QemuEngineReports reports_;
    QvModelEngine table_;
    std::mutex lock_;
    std::map<uint32_t, std::unique_ptr<Vm>> vms_; // under lock_: VM id -> what the engine keeps
    std::vector<std::unique_ptr<Vm>> closed_;     // under lock_: for Collect to end
};

} // namespace QvQemu
