// The settings of reference.sys, from the Parameters of its service key, read once in DriverEntry:
// where the engine server is that its VMs run on, and what their guests get.
//
//   EnginePort         REG_DWORD  the server's TCP port (1 to 65535); absent or 0: no server, every
//                                 VM runs on the model's own guest
//   EngineAddress      REG_SZ     its IPv4 address, "127.0.0.1" when absent or malformed
//   EngineTokenFile    REG_SZ     the Z: path of the server's token file, read at each connect
//   EngineMemoryMiB    REG_DWORD  the guest's RAM, QV_GUEST_DEFAULT_MEMORY_MIB when absent or 0
//   EngineCommandLine  REG_SZ     the guest kernel's command line, kept exactly; absent: the
//                                 engine's own (QV_GUEST_DEFAULT_COMMAND_LINE, with the boot
//                                 profile's options on TCG); one that is not visible ASCII of at
//                                 most QV_ENGINE_COMMAND_LINE_MAX characters leaves the engine's
//                                 own, with a driver line
//   EngineBootProfile  REG_SZ     "emulation" or "plain": what the engine's own command line gets
//                                 on TCG; absent: the server's choice (its --boot-profile); any
//                                 other value leaves the server's choice, with a driver line
//
// Freestanding like the driver; called at PASSIVE_LEVEL.
#ifndef QV_DRIVER_PARAMETERS_H
#define QV_DRIVER_PARAMETERS_H

#include "EngineProtocol.h"
#include "KernelWdm.h"

#include <stdint.h>

namespace QvReferenceDriver
{

// The longest token file path, "\??\" included.
constexpr uint32_t kPathSize = 260;

struct DriverParameters
{
    uint8_t Engine; // EnginePort is set: the VMs run on the server
    uint32_t Address;
    uint32_t Port;
    uint32_t MemoryMiB;
    WCHAR TokenFile[kPathSize]; // "\??\" and the Parameters' path, NUL-terminated; empty when unset
    uint32_t CommandLineLength; // 0: EngineCommandLine names none, the engine's own
    char CommandLine[QV_ENGINE_COMMAND_LINE_MAX]; // visible ASCII, no NUL
    uint8_t BootProfile;                          // QV_ENGINE_PROFILE_*, for the start frame
};

// Every setting from "<RegistryPath>\Parameters", or its default where the value is absent or
// unfit. The key itself may be missing: all defaults, no server.
void DriverReadParameters(DriverParameters *Parameters, PUNICODE_STRING RegistryPath);

} // namespace QvReferenceDriver

#endif // QV_DRIVER_PARAMETERS_H
