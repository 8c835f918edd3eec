// What a test hypervisor device records of the calls that reach it, the same on every platform:
// the Linux build's TestDevice records these directly, the Windows suites decode them from the
// test driver's record. Also the guest messages that tests hand to a channel.
#pragma once

#include <QvHypervisor.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace QvTest
{

struct DeviceEvent
{
    enum Kind
    {
        Open,
        Control,
        Write,
        Read,
        Close,
    };
    DeviceEvent(Kind k, int f) : kind(k), file(f) {}
    Kind kind;
    int file;            // numbered from 1 in the order of the opens
    uint32_t flags = 0;  // Open: the flags and attributes; Read: the read's size
    uint32_t access = 0; // Open
    uint32_t share = 0;  // Open
    // Open: whether the device saw the access and the attributes. Our layer hands the device the
    // caller's arguments; Wine 8 hands a driver neither (see TestDriverProtocol.h).
    bool accessSeen = true;
    bool attributesSeen = true;
    uint32_t code = 0;          // Control: the control code
    uint32_t inSize = 0;        // Control
    uint32_t outSize = 0;       // Control
    bool sameBuffer = false;    // Control: the input buffer is the output buffer
    std::vector<uint8_t> bytes; // Control: the input; Write: the data
    uint32_t result = 0;        // the code the device answered with
    // The device's clock, which ticks once when a call reaches the device and once when the
    // device answers it, so that tests can order calls of several threads: arrived < answered,
    // and a held IOCTL_VM_RUN is answered only after its release (0 while it is still held).
    uint64_t arrived = 0;
    uint64_t answered = 0;
};

// Builds a guest message: the 24-byte header (tags and length zero-extended) and the payload.
inline std::vector<uint8_t> GuestMessage(uint32_t target, const std::vector<uint8_t> &payload,
                                         uint32_t source = TAG_LOGS)
{
    GuestMessageHeader header = {source, target, payload.size()};
    std::vector<uint8_t> out(sizeof(header) + payload.size());
    std::memcpy(out.data(), &header, sizeof(header));
    if (!payload.empty())
        std::memcpy(out.data() + sizeof(header), payload.data(), payload.size());
    return out;
}

// A TAG_LOGS message carrying text and its NUL.
inline std::vector<uint8_t> GuestLog(const std::string &text)
{
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return GuestMessage(TAG_LOGS, payload);
}

} // namespace QvTest
