// The QEMU engine behind the reference model: it runs the commands the model leaves in its outbox
// (ReferenceModel.h), with one QemuGuest per VM and, until the start, its boot image, which each
// piece is written into as it arrives (BootImageFile): the engine keeps no other copy of it. It
// knows the model only by those commands and by what it reports, so that any shell of the model
// can run it: the Linux device, which serialises the model with a lock, or the engine server,
// which takes the commands from reference.sys over a connection.
//
// Threads and locks: a shell calls the engine once it has let go of the lock that serialises its
// model, from any thread; the calls of one VM come in the model's order (a shell serialises a VM's
// requests). The engine's own lock
// guards only its table of VMs and is never held for long work: each VM has a lock of its own,
// held while that VM's piece is written, its image planned, its guest started (the KVM probe,
// spawn and the wait for QEMU's exec) or ended, so that one VM's start or load stalls no other
// VM. The reports come from a guest's I/O thread, never inside an engine call and never with an
// engine lock held; the shell takes its own lock in them. Close ends the guest there and then,
// joining its I/O thread, which may be waiting for the shell's lock: a shell calls it without
// that lock.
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
#include <optional>
#include <string>
#include <vector>

namespace QvQemu
{

struct QemuEngineOptions
{
    QemuOptions qemu; // the program and how it runs
    uint32_t memoryMiB = kDefaultMemoryMiB;
    // The host's own kernel command line, kept exactly on any accelerator; none: the engine's,
    // kDefaultCommandLine, to which the boot profile adds kTcgBootOptions when the guest runs on
    // TCG (GuestDefaults.h).
    std::optional<std::string> commandLine;
    BootProfile bootProfile = BootProfile::Emulation;
    uint32_t pageOffset = kDefaultPageOffset;
};

class QemuEngine
{
public:
    // The reports go to each guest as they are (QemuGuest.h).
    QemuEngine(QemuEngineOptions options, QemuReports reports);
    // Ends every guest; called without the lock the reports take.
    ~QemuEngine();
    QemuEngine(const QemuEngine &) = delete;
    QemuEngine &operator=(const QemuEngine &) = delete;

    // One command of the model's outbox: 0, or for QV_COMMAND_START the answer for
    // ModelEngineStarted, with the reason in *why.
    uint32_t Run(const QvModelCommand &command, std::string *why);

    // The commands by name, for a shell that has them in other words (the engine server).
    // A section of VM vmId: size bytes at guest address `address`, from bytes, or zeros where bytes
    // is null (zero-fill).
    void Section(uint32_t vmId, uint32_t address, uint32_t size, const uint8_t *bytes);
    // Its initial RAM disk: size bytes, 1 up to QV_MODEL_MAX_INITRD.
    void Initrd(uint32_t vmId, const uint8_t *bytes, uint32_t size);
    // Checks what the VM was given against the boot contract and this guest memory (overlap, RAM,
    // the entry) and starts its guest, in one step: the accelerator is chosen first (the KVM probe),
    // since the engine's own command line depends on it; 0 (the guest runs), a Win32 code for a guest
    // that cannot be booted from it (8: the memory cannot hold it, 13: it breaks the contract), or
    // QV_MODEL_ERROR_GEN_FAILURE for one that could not be started; the reason in *why.
    uint32_t Start(uint32_t vmId, const std::string &name, const VmBootSymbols &symbols, std::string *why);
    // A power message for the running guest, by its payload.
    void Power(uint32_t vmId, uint32_t payload);
    // The VM's handle was closed: its guest ends now. Called without the lock the reports take.
    void Close(uint32_t vmId);
    // The kernel command line of one VM in place of the engine's, kept exactly as the options' own
    // is, before its start: for a shell that learns it with the start (the engine server). Nothing
    // once the VM was started.
    void SetCommandLine(uint32_t vmId, const std::string &commandLine);
    // The boot profile of one VM in place of the options' own, before its start: for a shell whose
    // VMs each ask for one (the engine server). Nothing once the VM was started.
    void SetBootProfile(uint32_t vmId, BootProfile profile);

    // A chunk of a section or of the initrd, written at its place in the VM's boot image as it
    // comes (BootImageFile's AddSectionChunk, AddInitrdChunk): for a shell that receives the pieces
    // in chunks (the engine server) and so keeps no whole piece. In place of Section and Initrd.
    void SectionChunk(uint32_t vmId, uint32_t address, uint32_t size, uint32_t offset, const uint8_t *bytes,
                      uint32_t count);
    void InitrdChunk(uint32_t vmId, uint32_t size, uint32_t offset, const uint8_t *bytes, uint32_t count);

private:
    struct Vm;
    // The VM's record, made at its first piece; null once it was closed (a late command finds
    // nothing to do).
    std::shared_ptr<Vm> At(uint32_t vmId, bool make);

    QemuEngineOptions options_;
    QemuReports reports_;
    std::mutex lock_;
    std::map<uint32_t, std::shared_ptr<Vm>> vms_; // under lock_: VM id -> what the engine keeps
};

} // namespace QvQemu
