#include "ReferenceDevice.h"

#include "Qemu/BootImage.h"
#include "Qemu/QemuGuest.h"
#include "ReferenceModel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

namespace QvSim
{

namespace
{
uint32_t FileNumber(void *file)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file) - 1);
}

void *FileContext(uint32_t number)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(number) + 1);
}

// How often the timer advances the model: well inside the time slice.
constexpr std::chrono::milliseconds kTick(5);
} // namespace

// What the QEMU engine keeps of a VM: the pieces the driver received, then the running guest.
struct ReferenceDevice::Guest
{
    QvQemu::BootInput input;
    std::unique_ptr<QvQemu::QemuGuest> qemu;
};

bool QemuAvailable(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0;
    const char *path = std::getenv("PATH");
    std::string paths = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= paths.size())
    {
        size_t end = paths.find(':', start);
        if (end == std::string::npos)
            end = paths.size();
        std::string dir = paths.substr(start, end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

ReferenceDevice::ReferenceDevice(const char *name, LineSink sink)
    : ReferenceDevice(name, std::move(sink), ReferenceDeviceOptions())
{
}

ReferenceDevice::ReferenceDevice(const char *name, LineSink sink, ReferenceDeviceOptions options)
    : name_(name), sink_(std::move(sink)), model_(new QvModel), epoch_(std::chrono::steady_clock::now()),
      options_(std::move(options))
{
    QvModelHost host = {this, &ReferenceDevice::Now, &ReferenceDevice::Print, &ReferenceDevice::CompleteRun,
                        &ReferenceDevice::CompleteRead};
    ModelInit(model_.get(), &host);
    timer_ = std::thread([this] { Timer(); });
    Win32Sim::RegisterDevice(name_.c_str(), this);
}

ReferenceDevice::~ReferenceDevice()
{
    Win32Sim::RegisterDevice(name_.c_str(), nullptr);
    // Every QEMU ends here, outside the lock its I/O threads take to deliver.
    std::map<uint32_t, std::unique_ptr<Guest>> guests;
    {
        std::lock_guard<std::mutex> guard(lock_);
        guests.swap(guests_);
    }
    guests.clear();
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        changed_.notify_all();
    }
    timer_.join();
}

uint64_t ReferenceDevice::Now(void *context)
{
    auto *self = static_cast<ReferenceDevice *>(context);
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - self->epoch_)
            .count());
}

void ReferenceDevice::Print(void *context, const char *line)
{
    static_cast<ReferenceDevice *>(context)->PrintLine(line);
}

void ReferenceDevice::PrintLine(const std::string &line)
{
    if (sink_)
    {
        sink_(line);
        return;
    }
    std::fflush(stdout); // a refusal reads after the lines that led to it
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

uint32_t ReferenceDevice::VmIdOf(uint32_t file) const
{
    if (file >= QV_MODEL_MAX_FILES || model_->Files[file].Role != QV_FILE_VM)
        return 0;
    return model_->Vms[model_->Files[file].Vm].Id;
}

void ReferenceDevice::EngineAccepted(uint32_t file, uint32_t code, const void *in, uint32_t inSize)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(in);
    uint32_t vmId = VmIdOf(file);
    if (code == IOCTL_VM_CREATE)
    {
        ModelUseEngine(model_.get(), vmId);
        auto guest = std::make_unique<Guest>();
        guest->input.symbols = model_->Vms[model_->Files[file].Vm].Symbols;
        guest->input.commandLine = options_.append;
        guest->input.memoryMiB = options_.memoryMiB;
        guest->input.pageOffset = options_.pageOffset;
        guests_[vmId] = std::move(guest);
        return;
    }
    auto found = guests_.find(vmId);
    if (found == guests_.end())
        return;
    QvQemu::BootInput &input = found->second->input;
    if (code == IOCTL_VM_LOAD_SECTION)
    {
        VmSectionRequest head;
        std::memcpy(&head, bytes, sizeof(head));
        QvQemu::BootSection section{head.GuestAddress, head.Size, head.ZeroFill != 0, {}};
        if (!section.zeroFill)
            section.bytes.assign(bytes + sizeof(head), bytes + sizeof(head) + head.Size);
        input.sections.push_back(std::move(section));
    }
    else if (code == IOCTL_VM_LOAD_INITRD)
    {
        input.initrd.assign(bytes + sizeof(VmInitrdRequest), bytes + inSize);
    }
}

uint32_t ReferenceDevice::EngineCheckImage(uint32_t vmId)
{
    // The image is planned here, with the lock held and before any QEMU, so that a guest that
    // cannot be booted is the start request's answer rather than a fault of the first run. The
    // model has accepted the start; the VM goes off, and its run requests get 21.
    auto found = guests_.find(vmId);
    if (found == guests_.end())
        return 0;
    QvQemu::BootLayout layout;
    size_t size = 0;
    std::string why;
    QvQemu::BootFault fault = QvQemu::BootFault::None;
    if (QvQemu::BootPlanImage(found->second->input, &layout, &size, &why, &fault))
        return 0;
    PrintLine("driver: VM " + std::to_string(vmId) + " cannot start: its boot image cannot be built: " + why);
    found->second->input = QvQemu::BootInput();
    ModelGuestOff(model_.get(), vmId, 0);
    return fault == QvQemu::BootFault::Memory ? QV_MODEL_ERROR_NOT_ENOUGH_MEMORY
                                              : QV_MODEL_ERROR_INVALID_DATA;
}

void ReferenceDevice::EngineStart(uint32_t vmId)
{
    QvQemu::BootInput input;
    std::string name;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = guests_.find(vmId);
        if (found == guests_.end())
            return;
        for (uint32_t i = 0; i < QV_MODEL_MAX_VMS; i++)
            if (model_->Vms[i].InUse && model_->Vms[i].Id == vmId)
                name.assign(model_->Vms[i].Name, strnlen(model_->Vms[i].Name, VM_NAME_SIZE));
        input = std::move(found->second->input); // the guest's memory now holds it
    }
    auto fault = [&](const std::string &why) {
        std::lock_guard<std::mutex> guard(lock_);
        PrintLine("driver: VM " + std::to_string(vmId) + " is off: " + why);
        ModelGuestOff(model_.get(), vmId, QV_MODEL_ERROR_GEN_FAILURE);
    };
    std::string why;

    QvQemu::QemuEvents events;
    events.deliver = [this, vmId](const uint8_t *message, size_t size) {
        std::lock_guard<std::mutex> guard(lock_);
        return ModelGuestMessage(model_.get(), vmId, message, static_cast<uint32_t>(size)) == 0;
    };
    events.agentReady = [this, vmId] {
        std::lock_guard<std::mutex> guard(lock_);
        ModelGuestPowerReady(model_.get(), vmId, 1);
    };
    events.ended = [this, vmId](bool clean, const std::string &reason) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!reason.empty())
            PrintLine("driver: VM " + std::to_string(vmId) + " is off: " + reason);
        ModelGuestOff(model_.get(), vmId, clean ? 0 : QV_MODEL_ERROR_GEN_FAILURE);
    };
    events.note = [this, vmId](const std::string &line) {
        std::lock_guard<std::mutex> guard(lock_);
        PrintLine("driver: VM " + std::to_string(vmId) + ": " + line);
    };
    QvQemu::QemuOptions qemuOptions;
    qemuOptions.binary = options_.qemu;
    qemuOptions.accel = options_.accel;
    auto qemu = std::make_unique<QvQemu::QemuGuest>(qemuOptions, events);
    bool started = qemu->Start(input, name, &why);
    input = QvQemu::BootInput(); // the guest's memory holds it now
    // The sections and the initrd were freed in large blocks that the allocator keeps for later
    // by default: with several VMs, each would hold its boot image twice, as the image file and as
    // that free heap. They go back to the system here.
    malloc_trim(0);
    if (!started)
        return fault(why);
    std::unique_lock<std::mutex> guard(lock_);
    auto found = guests_.find(vmId);
    if (found != guests_.end())
    {
        found->second->qemu = std::move(qemu);
        return;
    }
    guard.unlock(); // the VM's handle was closed meanwhile: its QEMU ends now
}

void ReferenceDevice::CompleteRun(void *context, uint32_t file, uint32_t error)
{
    auto *self = static_cast<ReferenceDevice *>(context);
    self->runsEnded_[file] = error; // under lock_: the model is only called with it held
    self->changed_.notify_all();
}

void ReferenceDevice::CompleteRead(void *context, uint32_t file, uint64_t read, uint32_t error,
                                   const uint8_t *data, uint32_t size)
{
    (void)context;
    (void)file;
    // The layer takes its own lock and never calls the device with it held.
    Win32Sim::CompleteRead(read, error, data, size);
}

void ReferenceDevice::Timer()
{
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_)
    {
        changed_.wait_for(guard, kTick);
        if (!stopping_)
            ModelTick(model_.get());
    }
}

uint32_t ReferenceDevice::Open(void **file, uint32_t access, uint32_t share, uint32_t flags)
{
    (void)access;
    (void)share;
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t number = 0;
    uint32_t error = ModelOpen(model_.get(), flags, &number);
    if (error == 0)
        *file = FileContext(number);
    return error;
}

uint32_t ReferenceDevice::Control(void *file, uint32_t code, void *in, uint32_t inSize, void *out,
                                  uint32_t outSize, uint32_t *returned)
{
    std::unique_lock<std::mutex> guard(lock_);
    uint32_t number = FileNumber(file);
    uint32_t error = ModelControl(model_.get(), number, code, in, inSize, out, outSize, returned);
    if (error == 0 && options_.engine == GuestEngine::Qemu)
    {
        if (code == IOCTL_VM_START)
        {
            uint32_t vmId = VmIdOf(number);
            uint32_t refused = EngineCheckImage(vmId);
            if (refused != 0)
                return refused;
            guard.unlock();
            EngineStart(vmId);
            return 0;
        }
        EngineAccepted(number, code, in, inSize);
    }
    if (error != QV_MODEL_ERROR_IO_PENDING)
        return error;
    // A run request: kept by the model until its slice ends or the guest powers off.
    changed_.wait(guard, [&] { return runsEnded_.count(number) != 0 || stopping_; });
    if (stopping_)
        return VM_RUN_GUEST_OFF;
    error = runsEnded_[number];
    runsEnded_.erase(number);
    *returned = 0;
    return error;
}

uint32_t ReferenceDevice::Write(void *file, const void *data, uint32_t size, uint32_t *written)
{
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t number = FileNumber(file);
    uint32_t error = ModelWrite(model_.get(), number, data, size, written);
    if (error == 0 && options_.engine == GuestEngine::Qemu)
    {
        // The model accepted the power message: the guest's agent takes it.
        auto found = guests_.find(VmIdOf(number));
        PowerMessage message;
        std::memcpy(&message, data, sizeof(message));
        if (found != guests_.end() && found->second->qemu)
            found->second->qemu->PowerMessage(message.Payload);
    }
    return error;
}

uint32_t ReferenceDevice::Read(void *file, Win32Sim::ReadId id, void *buffer, uint32_t size, uint32_t *bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    return ModelRead(model_.get(), FileNumber(file), id, buffer, size, bytes);
}

void ReferenceDevice::Cancelled(void *file, Win32Sim::ReadId id)
{
    std::lock_guard<std::mutex> guard(lock_);
    ModelCancelRead(model_.get(), FileNumber(file), id);
}

void ReferenceDevice::Close(void *file)
{
    std::unique_ptr<Guest> guest;
    {
        std::lock_guard<std::mutex> guard(lock_);
        uint32_t number = FileNumber(file);
        auto found = guests_.find(VmIdOf(number));
        if (found != guests_.end())
        {
            guest = std::move(found->second);
            guests_.erase(found);
        }
        ModelClose(model_.get(), number);
    }
    // The VM went with its handle; its QEMU ends outside the lock its I/O thread takes.
    guest.reset();
}

} // namespace QvSim
