// The settings of reference.sys, from the Parameters of its service key, read once in DriverEntry:
// where the engine server is that its VMs run on, and what their guests get.
//
//   EnginePort         REG_DWORD  the server's TCP port (1 to 65535); absent or 0: no server, every
//                                 VM runs on the model's own guest
//   EngineAddress      REG_SZ     its IPv4 address, "127.0.0.1" when absent or malformed
//   EngineTokenFile    REG_SZ     the Z: path of the server's token file, read at each connect
//   EngineMemoryMiB    REG_DWORD  the guest's RAM, QV_GUEST_DEFAULT_MEMORY_MIB when absent or 0
//   EngineCommandLine  REG_SZ     the guest kernel's command line, QV_GUEST_DEFAULT_COMMAND_LINE
//                                 when absent; one that is not visible ASCII of at most
//                                 QV_ENGINE_COMMAND_LINE_MAX characters leaves the default, with a
//                                 driver line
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
    uint32_t CommandLineLength;
    char CommandLine[QV_ENGINE_COMMAND_LINE_MAX]; // visible ASCII, no NUL
};

// Every setting from "<RegistryPath>\Parameters", or its default where the value is absent or
// unfit. The key itself may be missing: all defaults, no server.
void DriverReadParameters(DriverParameters *Parameters, PUNICODE_STRING RegistryPath);

} // namespace QvReferenceDriver

#endif // QV_DRIVER_PARAMETERS_H
