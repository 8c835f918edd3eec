// The engine server's reading of a start (EngineStart.h).

#include "EngineStart.h"

#include <ReferenceModel.h>

#include <cstdio>

namespace QvEngineServer
{

StartChoice StartChoose(const QvEngineFrame &start, QvQemu::BootProfile serverProfile, uint32_t pageOffset)
{
    StartChoice choice;
    char line[QV_ENGINE_TEXT_MAX + 1];
    auto refuse = [&]() {
        choice.code = QV_MODEL_ERROR_INVALID_DATA;
        choice.why = line;
        return choice;
    };
    if (start.PageOffset != pageOffset)
    {
        // The sections were placed in the boot image as they came, by the engine's page offset.
        std::snprintf(line, sizeof(line),
                      "the start names page offset 0x%x; this server places sections by 0x%x",
                      start.PageOffset, pageOffset);
        return refuse();
    }
    switch (start.CommandLineSource)
    {
    case QV_ENGINE_COMMAND_LINE_ENGINE:
        break;
    case QV_ENGINE_COMMAND_LINE_DRIVER:
        choice.driverCommandLine = true;
        choice.commandLine.assign(reinterpret_cast<const char *>(start.Data), start.DataSize);
        break;
    default:
        std::snprintf(line, sizeof(line),
                      "the start names command line source %u; this server knows %u (the engine's own) "
                      "and %u (the driver's)",
                      start.CommandLineSource, QV_ENGINE_COMMAND_LINE_ENGINE, QV_ENGINE_COMMAND_LINE_DRIVER);
        return refuse();
    }
    switch (start.BootProfile)
    {
    case QV_ENGINE_PROFILE_SERVER:
        choice.profile = serverProfile;
        break;
    case QV_ENGINE_PROFILE_EMULATION:
        choice.profile = QvQemu::BootProfile::Emulation;
        break;
    case QV_ENGINE_PROFILE_PLAIN:
        choice.profile = QvQemu::BootProfile::Plain;
        break;
    default:
        std::snprintf(line, sizeof(line),
                      "the start asks for boot profile %u; this server knows %u (its own choice), %u "
                      "(emulation) and %u (plain)",
                      start.BootProfile, QV_ENGINE_PROFILE_SERVER, QV_ENGINE_PROFILE_EMULATION,
                      QV_ENGINE_PROFILE_PLAIN);
        return refuse();
    }
    return choice;
}

} // namespace QvEngineServer
