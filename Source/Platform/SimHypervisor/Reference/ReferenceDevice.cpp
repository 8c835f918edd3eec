#include "ReferenceDevice.h"

#include "Qemu/QemuEngine.h"
#include "ReferenceModel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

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
    if (options_.engine == GuestEngine::Qemu)
    {
        QvQemu::QemuEngineOptions engine;
        engine.qemu.binary = options_.qemu;
        engine.qemu.accel = options_.accel;
        engine.qemu.probe = options_.probe;
        engine.memoryMiB = options_.memoryMiB;
        engine.commandLine = options_.append;
        engine.bootProfile = options_.bootProfile;
        engine.pageOffset = options_.pageOffset;
        // The engine's reports come from its guests' I/O threads: each takes the lock, as every
        // call into the model does. They leave the model no command to run.
        QvQemu::QemuReports reports;
        reports.message = [this](uint32_t vmId, const uint8_t *message, uint32_t size) {
            std::lock_guard<std::mutex> guard(lock_);
            return ModelGuestMessage(model_.get(), vmId, message, size);
        };
        reports.powerReady = [this](uint32_t vmId, uint8_t ready) {
            std::lock_guard<std::mutex> guard(lock_);
            ModelGuestPowerReady(model_.get(), vmId, ready);
        };
        reports.off = [this](uint32_t vmId, uint32_t error, const std::string &line) {
            std::lock_guard<std::mutex> guard(lock_);
            if (!line.empty())
                PrintLine(line);
            ModelGuestOff(model_.get(), vmId, error);
        };
        reports.note = [this](const std::string &line) {
            std::lock_guard<std::mutex> guard(lock_);
            PrintLine(line);
        };
        engine_ = std::make_unique<QvQemu::QemuEngine>(std::move(engine), std::move(reports));
        ModelSetExternal(model_.get(), 1);
    }
    timer_ = std::thread([this] { Timer(); });
    Win32Sim::RegisterDevice(name_.c_str(), this);
}

ReferenceDevice::~ReferenceDevice()
{
    Win32Sim::RegisterDevice(name_.c_str(), nullptr);
    // Every QEMU ends here, outside the lock its I/O threads take to report.
    engine_.reset();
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

void ReferenceDevice::RunCommands(std::unique_lock<std::mutex> &guard)
{
    std::vector<QvModelCommand> commands;
    QvModelCommand command;
    while (ModelTakeCommand(model_.get(), &command) != 0)
        commands.push_back(command);
    if (commands.empty())
        return;
    guard.unlock();
    // In the order taken: a VM's commands come from its own handle's requests, which the caller
    // serialises, so no other thread runs one of the same VM meanwhile.
    for (size_t i = 0; i < commands.size(); i++)
    {
        std::string why;
        const uint32_t code = engine_->Run(commands[i], &why);
        if (commands[i].Kind != QV_COMMAND_START)
            continue;
        guard.lock();
        ModelEngineStarted(model_.get(), commands[i].VmId, code, why.c_str());
        while (ModelTakeCommand(model_.get(), &command) != 0)
            commands.push_back(command);
        guard.unlock();
    }
    guard.lock();
}

uint32_t ReferenceDevice::Open(void **file, uint32_t access, uint32_t share, uint32_t flags)
{
    (void)access;
    (void)share;
    std::unique_lock<std::mutex> guard(lock_);
    uint32_t number = 0;
    uint32_t error = ModelOpen(model_.get(), flags, &number);
    RunCommands(guard);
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
    // The request's buffers stay valid until it returns, and so for the commands run here.
    RunCommands(guard);
    if (error != QV_MODEL_ERROR_IO_PENDING)
        return error;
    // Kept by the model: a run request until its slice ends or the guest powers off, a start
    // until the engine has answered it (which RunCommands has done by now, if it was this one's).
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
    std::unique_lock<std::mutex> guard(lock_);
    uint32_t error = ModelWrite(model_.get(), FileNumber(file), data, size, written);
    RunCommands(guard);
    return error;
}

uint32_t ReferenceDevice::Read(void *file, Win32Sim::ReadId id, void *buffer, uint32_t size, uint32_t *bytes)
{
    std::unique_lock<std::mutex> guard(lock_);
    uint32_t error = ModelRead(model_.get(), FileNumber(file), id, buffer, size, bytes);
    RunCommands(guard);
    return error;
}

void ReferenceDevice::Cancelled(void *file, Win32Sim::ReadId id)
{
    std::unique_lock<std::mutex> guard(lock_);
    ModelCancelRead(model_.get(), FileNumber(file), id);
    RunCommands(guard);
}

void ReferenceDevice::Close(void *file)
{
    // The VM goes with its handle; its QEMU ends in RunCommands, outside the lock its I/O thread
    // takes to report.
    std::unique_lock<std::mutex> guard(lock_);
    ModelClose(model_.get(), FileNumber(file));
    RunCommands(guard);
}

} // namespace QvSim
