// What a test hypervisor device records of the calls that reach it, the same on every platform:
// both shells of the core (TestDeviceCore.h) keep the record of TestDriverProtocol.h, and
// DecodeRecord below turns it into these events for the device script of either. Also the guest
// messages that tests hand to a channel.
#pragma once

#include <QvHypervisor.h>

#include "TestDriverProtocol.h"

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

// The platform's numbers the decoding needs, as <windows.h> and <ddk/wdm.h> have them; the
// record is read alike where neither is at hand.
namespace RecordTerms
{
constexpr uint32_t GenericRead = 0x80000000u, GenericWrite = 0x40000000u;
constexpr uint32_t FileGenericRead = 0x00120089u, FileGenericWrite = 0x00120116u;
constexpr uint32_t FlagOverlapped = 0x40000000u;
constexpr uint32_t SynchronousIoAlert = 0x10u, SynchronousIoNonalert = 0x20u;
} // namespace RecordTerms

// An open as the device saw it, in the caller's terms where that is unambiguous.
inline DeviceEvent OpenEvent(const QvTestEvent &e)
{
    using namespace RecordTerms;
    DeviceEvent out(DeviceEvent::Open, static_cast<int>(e.File));
    // CreateFileA turns GENERIC_READ and GENERIC_WRITE into the file rights they stand for; any
    // right outside those is passed on as it came (and our layer hands on the caller's as such).
    bool read = (e.Access & FileGenericRead) == FileGenericRead;
    bool write = (e.Access & FileGenericWrite) == FileGenericWrite;
    uint32_t rest = e.Access & ~((read ? FileGenericRead : 0) | (write ? FileGenericWrite : 0));
    out.access = (read ? GenericRead : 0) | (write ? GenericWrite : 0) | rest;
    out.accessSeen = (e.Seen & QV_TEST_SEEN_ACCESS) != 0;
    out.share = e.Share;
    // An open without FILE_FLAG_OVERLAPPED becomes a synchronous file (FILE_SYNCHRONOUS_IO_*).
    bool synchronous = (e.Options & (SynchronousIoAlert | SynchronousIoNonalert)) != 0;
    out.flags = (synchronous ? 0 : FlagOverlapped) | e.Attributes;
    out.attributesSeen = (e.Seen & QV_TEST_SEEN_ATTRIBUTES) != 0;
    return out;
}

// Turns a record (TestDriverProtocol.h) into events; errorOf gives the Win32 code of what the
// device answered with. Empty, or what is wrong with the record (the events before it are kept).
template <typename ErrorOf>
inline std::string DecodeRecord(const uint8_t *record, size_t size, ErrorOf errorOf,
                                std::vector<DeviceEvent> *events)
{
    static const DeviceEvent::Kind Kinds[] = {DeviceEvent::Open, DeviceEvent::Control, DeviceEvent::Write,
                                              DeviceEvent::Read, DeviceEvent::Close};
    for (size_t offset = 0; offset < size;)
    {
        QvTestEvent e;
        if (size - offset < sizeof(e))
            return "the record ends inside an event at " + std::to_string(offset);
        std::memcpy(&e, record + offset, sizeof(e));
        if (e.Size < sizeof(e) || e.Size > size - offset || e.ByteCount > e.Size - sizeof(e))
            return "the record is malformed at " + std::to_string(offset);
        DeviceEvent out =
            e.Kind == QV_TEST_EVENT_OPEN
                ? OpenEvent(e)
                : DeviceEvent(Kinds[e.Kind <= QV_TEST_EVENT_CLOSE ? e.Kind : QV_TEST_EVENT_CLOSE],
                              static_cast<int>(e.File));
        if (e.Kind == QV_TEST_EVENT_READ)
            out.flags = e.ReadSize;
        out.code = e.Code;
        out.inSize = e.InSize;
        out.outSize = e.OutSize;
        // Never seen by a driver: METHOD_BUFFERED hands it one system buffer whatever the caller
        // passed.
        out.sameBuffer = (e.Seen & QV_TEST_SEEN_SAME_BUFFER) != 0;
        const uint8_t *bytes = record + offset + sizeof(e);
        out.bytes.assign(bytes, bytes + e.ByteCount);
        out.result = e.Status == 0 ? 0 : errorOf(e.Status);
        out.arrived = e.Arrived;
        out.answered = e.Answered;
        events->push_back(std::move(out));
        offset += e.Size;
    }
    return "";
}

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
