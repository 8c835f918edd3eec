#include "ReferenceDevice.h"

#include "Reference/ReferenceModel.h"

#include <chrono>
#include <cstdio>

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

ReferenceDevice::ReferenceDevice(const char *name, LineSink sink)
    : name_(name), sink_(std::move(sink)), model_(new QvModel), epoch_(std::chrono::steady_clock::now())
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
    auto *self = static_cast<ReferenceDevice *>(context);
    if (self->sink_)
    {
        self->sink_(line);
        return;
    }
    std::fflush(stdout); // a refusal reads after the lines that led to it
    std::fprintf(stderr, "%s\n", line);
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
    if (error != QV_MODEL_ERROR_IO_PENDING)
        return error;
    // A run request: kept by the model until its slice ends or the guest powers off.
    changed_.wait(guard, [&] { return runsEnded_.count(number) != 0 || stopping_; });
    if (stopping_)
        return QV_MODEL_ERROR_NOT_READY;
    error = runsEnded_[number];
    runsEnded_.erase(number);
    *returned = 0;
    return error;
}

uint32_t ReferenceDevice::Write(void *file, const void *data, uint32_t size, uint32_t *written)
{
    std::lock_guard<std::mutex> guard(lock_);
    return ModelWrite(model_.get(), FileNumber(file), data, size, written);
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
    std::lock_guard<std::mutex> guard(lock_);
    ModelClose(model_.get(), FileNumber(file));
}

} // namespace QvSim
