// What the engine server makes of a start the session took (EngineSession.h): the kernel command
// line and the boot profile its guest gets, or the start answer that refuses it. Apart from the
// connection's sockets and engine, so that the suites take each case through it.
//
// The driver's start says whose command line the guest gets (EngineProtocol.h): the driver's own,
// from its EngineCommandLine, which the engine keeps exactly and never gives a profile; or the
// engine's own, which gets on TCG the boot profile the driver asks for, or the server's
// --boot-profile where it asks for none. A start that names a page offset other than the one the
// sections were placed by, or a source or profile this server does not know, is refused with 13
// and a line that says so; the connection goes on, and its VM is off.
#pragma once

#include <EngineProtocol.h>
#include <Qemu/GuestDefaults.h>

#include <cstdint>
#include <string>

namespace QvEngineServer
{

struct StartChoice
{
    uint32_t code = 0;              // 0, or the start answer's Win32 code: the start is refused
    std::string why;                // the refusal's line
    bool driverCommandLine = false; // the guest gets the driver's own command line,
    std::string commandLine;        // this, kept exactly; else the engine's own
    QvQemu::BootProfile profile = QvQemu::BootProfile::Emulation; // what the engine's own gets on TCG
};

// The choice for a decoded START frame, on a server whose --boot-profile is serverProfile and which
// placed the sections by pageOffset.
StartChoice StartChoose(const QvEngineFrame &start, QvQemu::BootProfile serverProfile, uint32_t pageOffset);

} // namespace QvEngineServer
