// qv-host: a host of QV-Service-Native.dll. `run` boots a VM through the nine exports; `inspect`
// runs the library's own image code on a kernel image and needs no driver. What differs between
// the Windows and the Linux build (how the exports are reached, the driver's configuration, how
// Ctrl-C reaches the run, the texts of system error codes) is OsBinding.cpp's; the rest is one
// source for both.
#pragma once

#include <QvServiceNative.h>

#include "HostSession.h"
#include "Qemu/GuestDefaults.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace QvHost
{

// The exports as a host reaches them: on Windows resolved from the DLL by their decorated names,
// so that the typedefs of the public header are checked against the real ABI; on Linux the
// library linked in, over the Win32 layer, with the reference driver as the device.
using Exports = QvSession::Exports;

// Fills every export, or returns false with one line saying what is missing (OsBinding.cpp).
bool LoadExports(Exports *exports, std::string *failure);

// The platform's text for a Win32 code, lower-case first letter, no final period (OsBinding.cpp).
std::string SystemText(uint32_t code);

// "qv-host: VmCreate failed: error 2 (the system cannot find the file specified)"
std::string FailureLine(const std::string &step, uint32_t code);

// Whether the stream is a terminal (OsBinding.cpp).
bool IsTerminal(FILE *stream);

// How VisibleText shows a text from a guest or an image.
enum class Shown
{
    Name,    // one word whose bytes a reader may need exactly: a tab and a backslash are escaped too
    Line,    // a line to read: a tab and a backslash are kept
    Utf8Line // a line for a terminal that takes UTF-8: valid printable UTF-8 is kept as well
};

// The text as a terminal shows it, with no byte that a terminal acts on: printable ASCII as it is
// (and, for Utf8Line, each whole UTF-8 character from U+00A0 on), every other byte as \xNN: control
// bytes, C1 controls, overlong or cut sequences, surrogates (Inspect.cpp).
std::string VisibleText(const char *text, size_t length, Shown shown);

// Whether the terminal's locale (LC_ALL, LC_CTYPE, LANG) has UTF-8 as its character set: Shown's
// Utf8Line or Line for a line on it. Windows: never, its console's code page decides (OsBinding.cpp).
bool TerminalTakesUtf8();

struct RunOptions
{
    std::string kernel;
    std::string initrd;
    std::string name = "qv-guest";
    double timeout = -1; // seconds; below 0: none
    std::string engine;  // the reference driver's guest engine: "qemu", "model", "": qemu if installed
    uint32_t memoryMiB = QvQemu::kDefaultMemoryMiB;
    // The guest's kernel command line as --append names it, kept exactly; none: the engine's own.
    std::optional<std::string> append;
    // What the engine's own command line gets on TCG: "emulation" (its boot profile's options) or
    // "plain" (the kernel's own defaults).
    std::string bootProfile = "emulation";
    // What the QEMU guest runs on: "kvm" (or no run, where the host's KVM cannot run it), "tcg",
    // "auto" (KVM where it can, else TCG).
    std::string accel = "auto";
    // Seconds the guest has to answer the power query once the stop is asked, and again to be off
    // after VmStop; then its VM is closed. A clean power-off of Debian's kernel takes well under
    // 3 s, its boot to the power agent about 5 s.
    double patience = 15;
    bool raw = false; // the guest's bytes as they are, on a terminal too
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
// Adds qv_EntryPoint and qv_InitialHardwareState to a stock i386 vmlinux IN and writes the result
// to OUT, which may be IN; 0, or 1 after one line, with OUT as it was (PrepareKernelFiles.cpp).
int PrepareKernel(const std::string &in, const std::string &out);

// prepare-kernel's rules over bytes (PrepareKernel.cpp), for the command and its fuzz target.
struct PreparedKernel
{
    std::vector<uint8_t> bytes; // the stock image with its two grown tables behind it
    uint32_t entry = 0;         // qv_EntryPoint, _stext's value
    uint32_t state = 0;         // qv_InitialHardwareState, in .data
};
// The prepared image of the `size` bytes of a stock vmlinux, which the library's own steps up to
// the device accept; false with what is wrong, naming the input `in`.
bool PrepareKernelImage(const uint8_t *image, size_t size, const std::string &in, PreparedKernel *result,
                        std::string *why);
// Whether a file that is no ELF starts as a bzImage does: the x86 boot sector's 0x55AA at 0x1FE,
// or the setup header's "HdrS" at 0x202.
bool LooksLikeBzImage(const uint8_t *image, size_t size);
// The library's parse, boot symbols and bootstrap bytes accept the image; false with why.
bool LibraryAcceptsKernel(const void *image, size_t size, std::string *why);

// What keeps a file from being read, in a person's words ("no such file", "is a directory, not a
// file", ...), as inspect and run say it (Inspect.cpp).
std::string FileProblem(const std::string &path);
// What keeps a file from being opened at all without waiting (a named pipe waits for a writer, a
// device may wait): a FIFO, a device or a socket, in a person's words; empty for a regular file, a
// directory or a path that names nothing, which the library's own open refuses or takes at once.
std::string NonFileProblem(const std::string &path);

// A file made at `path`, which must not exist yet, open for writing bytes, with the mode a new
// file gets (0666 less the umask on Linux); null with errno set (OsBinding.cpp).
FILE *CreateNewFile(const std::string &path);
// The file's bytes are on the disk, before it replaces another; false with errno set (OsBinding.cpp).
bool SyncFile(FILE *file);

// run's closing lines for a failed VmCreate or VmLoadInitrd: the code, and which file (or the
// device) and what is wrong with it, from the library's last line and the file itself.
// "qv-host: VmCreate failed: error 13 (the data is invalid); kernel vmlinux: not an ELF file"
std::string CreateFailureLine(uint32_t code, const std::string &kernel, const std::string &lastLine);
std::string InitrdFailureLine(uint32_t code, const std::string &initrd, const std::string &lastLine);

} // namespace QvHost
