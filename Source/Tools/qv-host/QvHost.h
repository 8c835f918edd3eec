// qv-host: a host of QV-Service-Native.dll. `run` boots a VM through the nine exports; `inspect`
// runs the library's own image code on a kernel image and needs no driver. What differs between
// the Windows and the Linux build (how the exports are reached, the driver's configuration, how
// Ctrl-C reaches the run, the texts of system error codes) is OsBinding.cpp's; the rest is one
// source for both.
#pragma once

#include <QvServiceNative.h>

#include <cstdint>
#include <string>

namespace QvHost
{

// The exports as a host reaches them: on Windows resolved from the DLL by their decorated names,
// so that the typedefs of the public header are checked against the real ABI; on Linux the
// library linked in, over the Win32 layer, with the reference driver as the device.
struct Exports
{
    QV_IO_ATTACH_FUNC *IoAttach;
    QV_IO_PROCESS_MESSAGES_FUNC *IoProcessMessages;
    QV_LOG_SET_CALLBACK_FUNC *LogSetCallback;
    QV_VM_CAN_RECEIVE_POWER_MESSAGES_FUNC *VmCanReceivePowerMessages;
    QV_VM_CREATE_FUNC *VmCreate;
    QV_VM_LOAD_INITRD_FUNC *VmLoadInitrd;
    QV_VM_RUN_FUNC *VmRun;
    QV_VM_START_FUNC *VmStart;
    QV_VM_STOP_FUNC *VmStop;
};

// Fills every export, or returns false with one line saying what is missing (OsBinding.cpp).
bool LoadExports(Exports *exports, std::string *failure);

// The platform's text for a Win32 code, lower-case first letter, no final period (OsBinding.cpp).
std::string SystemText(uint32_t code);

// "qv-host: VmCreate failed: error 2 (the system cannot find the file specified)"
std::string FailureLine(const std::string &step, uint32_t code);

struct RunOptions
{
    std::string kernel;
    std::string initrd;
    std::string name = "qv-guest";
    double timeout = -1; // seconds; below 0: none
    std::string engine;  // the reference driver's guest engine: "qemu", "model", "": qemu if installed
    uint32_t memoryMiB = 256;
    std::string append = "console=ttyS0 panic=-1";
};

// Linux: sets up the reference driver's engine before LoadExports creates the driver; a note
// line when the default had to fall back. Windows: the real driver runs the guest; only the
// defaults are taken. False with one failure line (OsBinding.cpp).
bool ConfigureDriver(RunOptions *options, std::string *note, std::string *failure);

// Ctrl-C, and SIGTERM on Linux, Ctrl-Break and closing the console on Windows: the first calls
// onInterrupt once, on a thread of its own (never inside a signal handler, so it may take locks);
// the second prints "qv-host: interrupted again; exiting at once" and exits with 130 at once
// (OsBinding.cpp).
void InstallInterruptHandler(void (*onInterrupt)());

int Run(const RunOptions &options);
int Inspect(const std::string &file, bool json);
// Adds qv_EntryPoint and qv_InitialHardwareState to a stock i386 vmlinux; 0, or 1 after one line.
int PrepareKernel(const std::string &in, const std::string &out);

// run's closing lines for a failed VmCreate or VmLoadInitrd: the code, and which file (or the
// device) and what is wrong with it, from the library's last line and the file itself.
// "qv-host: VmCreate failed: error 13 (the data is invalid); kernel vmlinux: not an ELF file"
std::string CreateFailureLine(uint32_t code, const std::string &kernel, const std::string &lastLine);
std::string InitrdFailureLine(uint32_t code, const std::string &initrd, const std::string &lastLine);

} // namespace QvHost
