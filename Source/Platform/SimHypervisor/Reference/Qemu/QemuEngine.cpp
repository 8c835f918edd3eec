// The QEMU engine behind the reference model; QemuEngine.h says who calls what under which lock.

#include "QemuEngine.h"

namespace QvQemu
{

// What the engine keeps of a VM: its boot image, written as the pieces arrive, until the start;
// then its guest.
struct QemuEngine::Vm
{
    std::mutex work;                      // held for the VM's own work, which may be long; never with lock_
    std::unique_ptr<BootImageFile> image; // under work
    std::unique_ptr<QemuGuest> guest;     // under work
    bool started = false;                 // under work: its start came; no piece is taken after it
    bool closed = false;                  // under work: its handle closed, nothing more is started
    bool named = false;                   // under work: SetCommandLine gave it the host's own
    std::optional<BootProfile> profile;   // under work: SetBootProfile's, in place of the options'
};

QemuEngine::QemuEngine(QemuEngineOptions options, QemuReports reports)
    : options_(std::move(options)), reports_(std::move(reports))
{
}

QemuEngine::~QemuEngine()
{
    // Every QEMU ends here, outside the engine's lock and the one its I/O thread takes to report.
    std::map<uint32_t, std::shared_ptr<Vm>> vms;
    {
        std::lock_guard<std::mutex> guard(lock_);
        vms.swap(vms_);
    }
}

std::shared_ptr<QemuEngine::Vm> QemuEngine::At(uint32_t vmId, bool make)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = vms_.find(vmId);
    if (found != vms_.end())
        return found->second;
    if (!make)
        return nullptr;
    // Only the record is made here; its image file is made under the VM's own lock.
    auto vm = std::make_shared<Vm>();
    vms_[vmId] = vm;
    return vm;
}

uint32_t QemuEngine::Run(const QvModelCommand &command, std::string *why)
{
    switch (command.Kind)
    {
    case QV_COMMAND_SECTION:
        Section(command.VmId, command.Address, command.Size, command.Bytes);
        return 0;
    case QV_COMMAND_INITRD:
        Initrd(command.VmId, command.Bytes, command.Size);
        return 0;
    case QV_COMMAND_START:
        return Start(command.VmId, std::string(command.Name, command.NameLength), command.Symbols, why);
    case QV_COMMAND_POWER:
        Power(command.VmId, command.Payload);
        return 0;
    case QV_COMMAND_CLOSE:
        Close(command.VmId);
        return 0;
    default:
        return 0;
    }
}

namespace
{
// The VM's image, made at its first piece; null once it was started.
BootImageFile *ImageOf(std::unique_ptr<BootImageFile> *image, bool started, const QemuEngineOptions &options)
{
    if (!*image && !started)
        *image = std::make_unique<BootImageFile>(options.memoryMiB, options.pageOffset,
                                                 options.commandLine.value_or(kDefaultCommandLine));
    return image->get();
}

// The engine's own command line, with the boot profile's options on TCG, and what the accelerator's
// line adds about it: on TCG, the profile by name, so that a user sees what the kernel was given and
// what it was spared; on KVM nothing, since no profile applies there.
std::string EngineCommandLine(BootProfile profile, bool kvm, std::string *said)
{
    if (kvm)
        return kDefaultCommandLine;
    if (profile == BootProfile::Plain)
    {
        *said = "; boot profile plain: the kernel's own defaults";
        return kDefaultCommandLine;
    }
    *said = std::string("; boot profile emulation: ") + kTcgBootOptions;
    return std::string(kDefaultCommandLine) + " " + kTcgBootOptions;
}
static_assert(sizeof(kDefaultCommandLine) + sizeof(kTcgBootOptions) - 1 <= kCommandLineMax,
              "the engine's own command line fits the kernel's");
} // namespace

void QemuEngine::Section(uint32_t vmId, uint32_t address, uint32_t size, const uint8_t *bytes)
{
    std::shared_ptr<Vm> vm = At(vmId, true);
    std::lock_guard<std::mutex> work(vm->work);
    if (BootImageFile *image = ImageOf(&vm->image, vm->started || vm->closed, options_))
        image->AddSection(address, size, bytes == nullptr, bytes, bytes != nullptr ? size : 0);
}

void QemuEngine::Initrd(uint32_t vmId, const uint8_t *bytes, uint32_t size)
{
    std::shared_ptr<Vm> vm = At(vmId, true);
    std::lock_guard<std::mutex> work(vm->work);
    if (BootImageFile *image = ImageOf(&vm->image, vm->started || vm->closed, options_))
        image->AddInitrd(bytes, size);
}

void QemuEngine::SetCommandLine(uint32_t vmId, const std::string &commandLine)
{
    std::shared_ptr<Vm> vm = At(vmId, true);
    std::lock_guard<std::mutex> work(vm->work);
    if (BootImageFile *image = ImageOf(&vm->image, vm->started || vm->closed, options_))
    {
        image->SetCommandLine(commandLine);
        vm->named = true;
    }
}

void QemuEngine::SetBootProfile(uint32_t vmId, BootProfile profile)
{
    std::shared_ptr<Vm> vm = At(vmId, true);
    std::lock_guard<std::mutex> work(vm->work);
    if (!vm->started && !vm->closed)
        vm->profile = profile;
}

uint32_t QemuEngine::Start(uint32_t vmId, const std::string &name, const VmBootSymbols &symbols,
                           std::string *why)
{
    std::shared_ptr<Vm> vm = At(vmId, true);
    std::lock_guard<std::mutex> work(vm->work);
    if (vm->closed)
    {
        *why = "its handle was closed";
        return QV_MODEL_ERROR_GEN_FAILURE;
    }
    BootImageFile *image = ImageOf(&vm->image, vm->started, options_);
    vm->started = true;
    // The accelerator, before the plan: the kernel gets the engine's own command line for it, where
    // the host named none. A refusal of KVM waits for the plan, whose answer goes first.
    AccelChoice accel;
    if (image != nullptr)
        accel = AccelChoose(options_.qemu.accel, options_.qemu.probe);
    if (image != nullptr && !accel.refused && !options_.commandLine && !vm->named)
    {
        std::string said;
        image->SetCommandLine(
            EngineCommandLine(vm->profile.value_or(options_.bootProfile), accel.kvm, &said));
        accel.line += said;
    }
    // Planned before any QEMU, so that a guest that cannot be booted is the start request's answer.
    BootLayout layout;
    BootFault fault = BootFault::None;
    if (image == nullptr || !image->Plan(symbols, &layout, why, &fault))
    {
        *why = "its boot image cannot be built: " + (image != nullptr ? *why : "the VM was started already");
        vm->image.reset(); // the VM is off: nothing of it is booted
        return fault == BootFault::Memory ? QV_MODEL_ERROR_NOT_ENOUGH_MEMORY : QV_MODEL_ERROR_INVALID_DATA;
    }
    if (accel.refused)
    {
        *why = accel.line;
        vm->image.reset();
        return QV_MODEL_ERROR_GEN_FAILURE;
    }
    const int file = image->Finish(layout, why);
    vm->image.reset(); // the guest's memory holds it now
    if (file < 0)
        return QV_MODEL_ERROR_GEN_FAILURE;
    auto guest = std::make_unique<QemuGuest>(options_.qemu, vmId, reports_);
    // A guest that did not start has no thread: it ends here without a report.
    if (!guest->Start(file, options_.memoryMiB, name, accel, why))
        return QV_MODEL_ERROR_GEN_FAILURE;
    vm->guest = std::move(guest);
    return 0;
}

void QemuEngine::Power(uint32_t vmId, uint32_t payload)
{
    std::shared_ptr<Vm> vm = At(vmId, false);
    if (!vm)
        return;
    std::lock_guard<std::mutex> work(vm->work);
    if (vm->guest)
        vm->guest->PowerMessage(payload);
}

void QemuEngine::Close(uint32_t vmId)
{
    std::shared_ptr<Vm> vm;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = vms_.find(vmId);
        if (found == vms_.end())
            return;
        vm = std::move(found->second);
        vms_.erase(found);
    }
    // A start of this VM still at work finishes first; then the guest ends here, outside every
    // engine lock, while other VMs go on.
    std::unique_ptr<QemuGuest> guest;
    std::unique_ptr<BootImageFile> image;
    {
        std::lock_guard<std::mutex> work(vm->work);
        vm->closed = true;
        guest.swap(vm->guest);
        image.swap(vm->image);
    }
}

void QemuEngine::SectionChunk(uint32_t vmId, uint32_t address, uint32_t size, uint32_t offset,
                              const uint8_t *bytes, uint32_t count)
{
    std::shared_ptr<Vm> vm = At(vmId, true);
    std::lock_guard<std::mutex> work(vm->work);
    if (BootImageFile *image = ImageOf(&vm->image, vm->started || vm->closed, options_))
        image->AddSectionChunk(address, size, offset, bytes, count);
}

void QemuEngine::InitrdChunk(uint32_t vmId, uint32_t size, uint32_t offset, const uint8_t *bytes,
                             uint32_t count)
{
    std::shared_ptr<Vm> vm = At(vmId, true);
    std::lock_guard<std::mutex> work(vm->work);
    if (BootImageFile *image = ImageOf(&vm->image, vm->started || vm->closed, options_))
        image->AddInitrdChunk(size, offset, bytes, count);
}

} // namespace QvQemu
