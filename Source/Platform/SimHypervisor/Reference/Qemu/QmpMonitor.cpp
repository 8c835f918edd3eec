// The engine's side of QEMU's monitor; see QmpMonitor.h.

#include "QmpMonitor.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace QvQemu
{

namespace
{
// The id of the "info registers" command, by which its answer is known.
const char kRegistersId[] = "qv-registers";
// EFLAGS' interrupt flag: a halted CPU with it set wakes at the next interrupt.
constexpr unsigned long kInterruptFlag = 0x200;
} // namespace

std::string QmpMonitor::Open()
{
    return "{\"execute\": \"qmp_capabilities\"}\n";
}

std::string QmpMonitor::AskRegisters()
{
    if (asking_)
        return std::string();
    asking_ = true;
    return std::string("{\"execute\": \"human-monitor-command\", \"arguments\": "
                       "{\"command-line\": \"info registers\"}, \"id\": \"") +
           kRegistersId + "\"}\n";
}

std::string QmpMonitor::Quit()
{
    return "{\"execute\": \"quit\"}\n";
}

QmpStep QmpMonitor::Feed(const char *data, size_t size)
{
    QmpStep step;
    // A reply carries the id of its command, an event its name.
    for (const std::string &line : lines_.Feed(data, size))
    {
        const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object())
            continue;
        auto text = [](const nlohmann::json &object, const char *name) -> const std::string * {
            auto at = object.find(name);
            return at == object.end() || !at->is_string() ? nullptr : at->get_ptr<const std::string *>();
        };
        const std::string *id = text(message, "id"), *event = text(message, "event");
        step.answered = step.answered || message.contains("return");
        if (id != nullptr && *id == kRegistersId)
        {
            asking_ = false; // answered, with the registers or an error
            if (const std::string *registers = text(message, "return"))
                TakeRegisters(*registers, &step);
            continue;
        }
        if (event == nullptr || *event != "SHUTDOWN")
            continue;
        auto fields = message.find("data");
        if (fields == message.end() || !fields->is_object())
            continue;
        if (const std::string *reason = text(*fields, "reason"))
            step.events.push_back({QmpEvent::Kind::Shutdown, *reason});
    }
    return step;
}

void QmpMonitor::TakeRegisters(const std::string &registers, QmpStep *step)
{
    // "... EIP=01000101 EFL=00000002 [-------] CPL=0 II=0 A20=1 SMM=0 HLT=1 ..."
    auto field = [&](const char *name) {
        size_t at = registers.find(name);
        return at == std::string::npos ? std::string() : registers.substr(at + std::strlen(name), 8);
    };
    std::string halted = field("HLT="), flags = field("EFL="), eip = field("EIP=");
    if (halted.empty() || halted[0] != '1' || flags.empty() ||
        (std::strtoul(flags.c_str(), nullptr, 16) & kInterruptFlag) != 0)
    {
        haltSeen_ = 0;
        return;
    }
    // Twice in a row, as far apart as the caller asks, so that no passing state is taken for the end.
    if (++haltSeen_ < 2)
        return;
    step->events.push_back({QmpEvent::Kind::Halted,
                            "the guest's CPU halted with interrupts off at EIP=0x" + eip + ", for good"});
    step->commands += Quit();
}

} // namespace QvQemu
