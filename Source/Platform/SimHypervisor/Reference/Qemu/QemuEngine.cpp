// The QEMU engine behind the reference model; QemuEngine.h says who calls what under which lock.

#include "QemuEngine.h"

#include <cstring>

namespace QvQemu
{

namespace
{
// The reason into the model's buffer, cut to fit, NUL-terminated.
void PutText(char *to, uint32_t size, const std::string &text)
{
    if (size == 0)
        return;
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(to, text.data(), n);
    to[n] = 0;
}
} // namespace

// What the engine keeps of a VM: its boot image, written as the pieces arrive, until the start;
// then its guest.
struct QemuEngine::Vm
{
    std::unique_ptr<BootImageFile> image;
    std::unique_ptr<QemuGuest> guest;
};

QemuEngine::QemuEngine(QemuEngineOptions options, QemuEngineReports reports)
    : options_(std::move(options)), reports_(std::move(reports)), table_()
{
    table_.Context = this;
    table_.Section = [](void *context, uint32_t vmId, uint32_t address, uint32_t size, const uint8_t *bytes) {
        static_cast<QemuEngine *>(context)->Section(vmId, address, size, bytes);
    };
    table_.Initrd = [](void *context, uint32_t vmId, const uint8_t *bytes, uint32_t size) {
        static_cast<QemuEngine *>(context)->Initrd(vmId, bytes, size);
    };
    table_.Check = [](void *context, uint32_t vmId, const VmBootSymbols *symbols, char *why,
                      uint32_t whySize) {
        std::string reason;
        uint32_t error = static_cast<QemuEngine *>(context)->Check(vmId, *symbols, &reason);
        PutText(why, whySize, reason);
        return error;
    };
    table_.Start = [](void *context, uint32_t vmId, const char *name, uint32_t nameLength,
                      const VmBootSymbols *symbols, char *why, uint32_t whySize) {
        std::string reason;
        uint32_t error =
            static_cast<QemuEngine *>(context)->Start(vmId, std::string(name, nameLength), *symbols, &reason);
        PutText(why, whySize, reason);
        return error;
    };
    table_.Power = [](void *context, uint32_t vmId, uint32_t payload) {
        static_cast<QemuEngine *>(context)->Power(vmId, payload);
    };
    table_.Close = [](void *context, uint32_t vmId) { static_cast<QemuEngine *>(context)->Close(vmId); };
}

QemuEngine::~QemuEngine()
{
    // Every QEMU ends here, outside the engine's lock and the one its I/O thread takes to report.
    std::map<uint32_t, std::unique_ptr<Vm>> vms;
    std::vector<std::unique_ptr<Vm>> closed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        vms.swap(vms_);
        closed.swap(closed_);
    }
}

void QemuEngine::Collect()
{
    std::vector<std::unique_ptr<Vm>> closed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed.swap(closed_);
    }
}

QemuEngine::Vm &QemuEngine::At(uint32_t vmId)
{
    std::unique_ptr<Vm> &vm = vms_[vmId];
    if (!vm)
    {
        vm = std::make_unique<Vm>();
        vm->image =
            std::make_unique<BootImageFile>(options_.memoryMiB, options_.pageOffset, options_.commandLine);
    }
    return *vm;
}

void QemuEngine::Section(uint32_t vmId, uint32_t address, uint32_t size, const uint8_t *bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    Vm &vm = At(vmId);
    if (vm.image)
        vm.image->AddSection(address, size, bytes == nullptr, bytes, bytes != nullptr ? size : 0);
}

void QemuEngine::Initrd(uint32_t vmId, const uint8_t *bytes, uint32_t size)
{
    std::lock_guard<std::mutex> guard(lock_);
    Vm &vm = At(vmId);
    if (vm.image)
        vm.image->AddInitrd(bytes, size);
}

void QemuEngine::SetCommandLine(uint32_t vmId, const std::string &commandLine)
{
    std::lock_guard<std::mutex> guard(lock_);
    Vm &vm = At(vmId);
    if (vm.image)
        vm.image->SetCommandLine(commandLine);
}

uint32_t QemuEngine::Check(uint32_t vmId, const VmBootSymbols &symbols, std::string *why)
{
    // Planned before any QEMU, so that a guest that cannot be booted is the start request's answer.
    std::lock_guard<std::mutex> guard(lock_);
    Vm &vm = At(vmId);
    BootLayout layout;
    BootFault fault = BootFault::None;
    if (vm.image && vm.image->Plan(symbols, &layout, why, &fault))
        return 0;
    if (!vm.image)
        *why = "the VM was started already";
    *why = "its boot image cannot be built: " + *why;
    vm.image.reset(); // the VM is off: nothing of it is booted
    return fault == BootFault::Memory ? QV_MODEL_ERROR_NOT_ENOUGH_MEMORY : QV_MODEL_ERROR_INVALID_DATA;
}

uint32_t QemuEngine::Start(uint32_t vmId, const std::string &name, const VmBootSymbols &symbols,
                           std::string *why)
{
    std::lock_guard<std::mutex> guard(lock_);
    Vm &vm = At(vmId);
    // The check has planned the image on the same pieces; planned again for its layout.
    BootLayout layout;
    if (!vm.image || !vm.image->Plan(symbols, &layout, why))
    {
        *why = "its boot image cannot be built: " +
               (vm.image ? *why : std::string("the VM was started already"));
        return QV_MODEL_ERROR_GEN_FAILURE;
    }
    const int image = vm.image->Finish(layout, why);
    vm.image.reset(); // the guest's memory holds it now
    if (image < 0)
        return QV_MODEL_ERROR_GEN_FAILURE;
    QemuEvents events;
    const std::string prefix = "driver: VM " + std::to_string(vmId);
    events.deliver = [this, vmId](const uint8_t *message, size_t size) {
        return reports_.message(vmId, message, static_cast<uint32_t>(size)) == 0;
    };
    events.agentReady = [this, vmId] { reports_.powerReady(vmId, 1); };
    events.ended = [this, vmId, prefix](bool clean, const std::string &reason) {
        reports_.off(vmId, clean ? 0 : QV_MODEL_ERROR_GEN_FAILURE,
                     reason.empty() ? std::string() : prefix + " is off: " + reason);
    };
    events.note = [this, prefix](const std::string &line) { reports_.note(prefix + ": " + line); };
    auto guest = std::make_unique<QemuGuest>(options_.qemu, events);
    bool started = guest->Start(image, options_.memoryMiB, name, why);
    // A guest that did not start has no thread: it ends here, under the lock, without a report.
    if (!started)
        return QV_MODEL_ERROR_GEN_FAILURE;
    vm.guest = std::move(guest);
    return 0;
}

void QemuEngine::Power(uint32_t vmId, uint32_t payload)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = vms_.find(vmId);
    if (found != vms_.end() && found->second->guest)
        found->second->guest->PowerMessage(payload);
}

void QemuEngine::Close(uint32_t vmId)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = vms_.find(vmId);
    if (found == vms_.end())
        return;
    closed_.push_back(std::move(found->second));
    vms_.erase(found);
}

void QemuEngine::SectionChunk(uint32_t vmId, uint32_t address, uint32_t size, uint32_t offset,
                              const uint8_t *bytes, uint32_t count)
{
    std::lock_guard<std::mutex> guard(lock_);
    Vm &vm = At(vmId);
    if (vm.image)
        vm.image->AddSectionChunk(address, size, offset, bytes, count);
}

void QemuEngine::InitrdChunk(uint32_t vmId, uint32_t size, uint32_t offset, const uint8_t *bytes,
                             uint32_t count)
{
    std::lock_guard<std::mutex> guard(lock_);
    Vm &vm = At(vmId);
    if (vm.image)
        vm.image->AddInitrdChunk(size, offset, bytes, count);
}

} // namespace QvQemu
