// The guest message channel: IoAttach with every failure and what it releases, the dispatcher on
// buffers built here (including hostile ones in heap blocks of their exact length, so that the
// address sanitizer sees any byte read or written outside), and the pump's three channel states
// on the scriptable device. Runs on both platforms (DeviceTest.h); what needs our Win32 layer is
// compiled for it only, and a case that consists of it is skipped elsewhere with the reason.

#include "CaseRows.h"
#include "DeviceTest.h"

#include <GuestChannel.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace QvTest;

namespace
{

using QvTest::operator<<; // the tables' rows print as their names

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr uint32_t HeaderSize = sizeof(GuestMessageHeader);

Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A message with all three header fields given in full, upper halves included.
Bytes RawMessage(uint64_t source, uint64_t target, uint64_t length, const Bytes &payload)
{
    GuestMessageHeader header = {source, target, length};
    // Sized once and filled in place: growing the vector after the header made GCC 12 warn of a
    // read from an empty region.
    Bytes out(sizeof(header) + payload.size());
    std::memcpy(out.data(), &header, sizeof(header));
    std::copy(payload.begin(), payload.end(), out.begin() + sizeof(header));
    return out;
}

// A message whose length field says `length` but that carries `carried` payload bytes.
Bytes Truncated(uint32_t target, uint32_t length, uint32_t carried)
{
    return RawMessage(TAG_LOGS, target, length, Bytes(carried, 'p'));
}

// Runs the dispatcher on a copy of `bytes` in a heap block of exactly their length and copies the
// block back, so that a test can look at what the dispatcher rewrote.
DWORD Dispatch(Bytes &bytes)
{
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty())
        std::memcpy(block.get(), bytes.data(), bytes.size());
    DWORD result = IoDispatchMessages(block.get(), static_cast<DWORD>(bytes.size()));
    if (!bytes.empty())
        std::memcpy(bytes.data(), block.get(), bytes.size());
    return result;
}

std::string Repeat(char c, size_t count)
{
    return std::string(count, c);
}

} // namespace

// ---- IoAttach --------------------------------------------------------------------------------

class GuestChannelAttach : public DeviceTest
{
};

TEST_F(GuestChannelAttach, OpensOverlappedHandleAndRegistersForGuestLogs)
{
    DeviceScript &device = *device_;
    IoContext *context = IoAttach(7);
    ASSERT_NE(context, nullptr) << GetLastError();
    EXPECT_TRUE(LogLines().empty());

    std::vector<DeviceEvent> events = device.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, DeviceEvent::Open);
    EXPECT_EQ(events[0].flags & FILE_FLAG_OVERLAPPED, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));
    // Our layer hands the device every argument of the open; Wine 8 hands a driver neither the
    // access nor the attributes.
    if (events[0].attributesSeen)
        EXPECT_EQ(events[0].flags, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL);
    if (events[0].accessSeen)
        EXPECT_EQ(events[0].access, GENERIC_READ | GENERIC_WRITE);
#ifdef QV_WIN32_LAYER
    EXPECT_TRUE(events[0].attributesSeen && events[0].accessSeen);
#endif
    EXPECT_EQ(events[0].share, 0u);

    // The attach goes out on the new handle, one 264-byte record as input and output, and no read
    // is started: the first IoProcessMessages does that.
    const DeviceEvent &attach = events[1];
    EXPECT_EQ(attach.kind, DeviceEvent::Control);
    EXPECT_EQ(attach.file, events[0].file);
    EXPECT_EQ(attach.code, IOCTL_IO_ATTACH);
    EXPECT_EQ(attach.inSize, 264u);
    EXPECT_EQ(attach.outSize, 264u);
#ifdef QV_WIN32_LAYER
    EXPECT_TRUE(attach.sameBuffer); // a driver gets one system buffer either way
#endif
    Bytes expected(264, 0);
    const uint8_t head[16] = {0x07, 0, 0, 0, 0x01, 0, 0, 0, 0x73, 0x67, 0x6F, 0x6C, 0, 0, 0, 0};
    std::memcpy(expected.data(), head, sizeof(head));
    EXPECT_EQ(attach.bytes, expected);

    // The context starts idle with a manual-reset event that is not signalled and an overlapped
    // record that is zero apart from the event.
    EXPECT_EQ(context->ReadPending, 0);
    EXPECT_NE(context->IoHandle, INVALID_HANDLE_VALUE);
    EXPECT_NE(context->Overlapped.hEvent, nullptr);
    EXPECT_EQ(context->Overlapped.Internal, 0u);
    EXPECT_EQ(context->Overlapped.InternalHigh, 0u);
    EXPECT_EQ(context->Overlapped.Pointer, nullptr);
    EXPECT_EQ(WaitForSingleObject(context->Overlapped.hEvent, 0), WAIT_TIMEOUT);

    // The context owns the device file and the event; nothing else is left open.
#ifdef QV_WIN32_LAYER
    Win32Sim::Counts live = Live();
    EXPECT_EQ(live.Handles, 2u);
    EXPECT_EQ(live.HeapBlocks, 1u);
    EXPECT_EQ(live.HeapBytes, sizeof(IoContext));
#endif
    EXPECT_EQ(device.OpenFiles(), 1);
}

TEST_F(GuestChannelAttach, TwoCallsMakeTwoIndependentContexts)
{
    DeviceScript &device = *device_;
    IoContext *first = IoAttach(3);
    IoContext *second = IoAttach(3);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first->IoHandle, second->IoHandle);
    EXPECT_NE(first->Overlapped.hEvent, second->Overlapped.hEvent);
    EXPECT_EQ(device.Requests(IOCTL_IO_ATTACH).size(), 2u);
    // Neither is closed: two device files, two events, two contexts stay live.
    EXPECT_EQ(device.OpenFiles(), 2);
#ifdef QV_WIN32_LAYER
    EXPECT_EQ(Live().Handles, 4u);
    EXPECT_EQ(Live().HeapBlocks, 2u);
#endif
}

namespace
{
struct AttachFailure
{
    const char *name;
    bool deviceRegistered;
    std::function<void(DeviceScript &)> arm;
    std::string line;
    DWORD error;
    std::vector<std::string> calls; // the counted layer calls IoAttach makes
    const char *notOnWine;          // why the case cannot run under Wine, or null
};

} // namespace

class GuestChannelAttachFailure : public DeviceTest, public ::testing::WithParamInterface<AttachFailure>
{
};

TEST_P(GuestChannelAttachFailure, LogsReleasesAndSetsLastError)
{
    const AttachFailure &c = GetParam();
    QV_SKIP_ON_WINE_IF(c.notOnWine);
    if (!c.deviceRegistered)
        device_->SetPresent(false);
    if (c.arm)
        c.arm(*device_);
#ifdef QV_WIN32_LAYER
    Win32Sim::ClearCallLog();
#endif
    SetLastError(0);

    EXPECT_EQ(IoAttach(7), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(LogLines(), Lines{c.line});
#ifdef QV_WIN32_LAYER
    EXPECT_EQ(Win32Sim::CallLog(), c.calls);
#endif
    ExpectNothingLive();
    EXPECT_TRUE(device_->WaitOpenFiles(0)) << device_->OpenFiles();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuestChannelAttachFailure,
    ::testing::Values(
        AttachFailure{"HeapAlloc",
                      true,
                      [](DeviceScript &) { QV_LAYER_FAULT(Win32Sim::FailCall("HeapAlloc", 0)); },
                      "Cannot allocate memory for I/O context",
                      8,
                      {"HeapAlloc"},
                      kNeedsLayerFaults},
        AttachFailure{"CreateEventA",
                      true,
                      [](DeviceScript &) { QV_LAYER_FAULT(Win32Sim::FailCall("CreateEventA", 1450)); },
                      "Cannot create overlapped event: 1450",
                      1450,
                      {"HeapAlloc", "CreateEventA", "HeapFree"},
                      kNeedsLayerFaults},
        AttachFailure{"NoDevice",
                      false,
                      nullptr,
                      "Cannot open hypervisor device: 2",
                      2,
                      {"HeapAlloc", "CreateEventA", "CreateFileA", "CloseHandle", "HeapFree"},
                      nullptr},
        AttachFailure{"OpenRefused",
                      true,
                      [](DeviceScript &d) { d.FailOpen(5); },
                      "Cannot open hypervisor device: 5",
                      5,
                      {"HeapAlloc", "CreateEventA", "CreateFileA", "CloseHandle", "HeapFree"},
                      kWineIgnoresFailedCreate},
        AttachFailure{"AttachRefused",
                      true,
                      [](DeviceScript &d) { d.FailControl(IOCTL_IO_ATTACH, 31); },
                      "Cannot attach to hypervisor: 31",
                      31,
                      {"HeapAlloc", "CreateEventA", "CreateFileA", "DeviceIoControl", "CloseHandle",
                       "CloseHandle", "HeapFree"},
                      nullptr},
        AttachFailure{"AttachCallFails",
                      true,
                      [](DeviceScript &) { QV_LAYER_FAULT(Win32Sim::FailCall("DeviceIoControl", 1167)); },
                      "Cannot attach to hypervisor: 1167",
                      1167,
                      {"HeapAlloc", "CreateEventA", "CreateFileA", "DeviceIoControl", "CloseHandle",
                       "CloseHandle", "HeapFree"},
                      kNeedsLayerFaults}),
    [](const ::testing::TestParamInfo<AttachFailure> &info) { return std::string(info.param.name); });

TEST_F(GuestChannelAttach, RefusedAttachClosesIoHandleFirstAndKeepsItsCode)
{
#ifndef QV_WIN32_LAYER
    GTEST_SKIP() << kNeedsLayerFaults;
#else
    DeviceScript &device = *device_;
    device.FailControl(IOCTL_IO_ATTACH, 31);
    // The first clean-up close fails: it must be the one of the I/O handle, and its own error must
    // not replace the attach's code, which is set only after the clean-up.
    Win32Sim::FailCall("CloseHandle", ERROR_INVALID_HANDLE);
    EXPECT_EQ(IoAttach(7), nullptr);
    EXPECT_EQ(GetLastError(), 31u);
    EXPECT_EQ(LogLines(), Lines{"Cannot attach to hypervisor: 31"});
    EXPECT_EQ(device.OpenFiles(), 1);
    Win32Sim::Counts live = Live();
    EXPECT_EQ(live.Handles, 1u); // the device file; the event was closed
    EXPECT_EQ(live.HeapBlocks, 0u);
#endif
}

// ---- IoDispatchMessages ----------------------------------------------------------------------

namespace
{
struct DispatchCase
{
    const char *name;
    Bytes bytes;
    DWORD result;
    Lines lines;
};

} // namespace

class GuestDispatch : public PlatformTest, public ::testing::WithParamInterface<DispatchCase>
{
};

TEST_P(GuestDispatch, LogsEveryMessageUpToTheFirstBadOne)
{
    const DispatchCase &c = GetParam();
    Bytes bytes = c.bytes;
    EXPECT_EQ(Dispatch(bytes), c.result);
    EXPECT_EQ(LogLines(), c.lines);
}

const std::string Text152 = Repeat('x', 150) + "yz";

INSTANTIATE_TEST_SUITE_P(
    Cases, GuestDispatch,
    ::testing::Values(
        DispatchCase{"Empty", {}, 0, {}},
        DispatchCase{"OneLog", GuestLog("Linux version 6.1"), 0, {"Guest: Linux version 6.1"}},
        DispatchCase{"TwoLogsInOrder",
                     Join({GuestLog("first"), GuestLog("second")}),
                     0,
                     {"Guest: first", "Guest: second"}},
        DispatchCase{"CrLfEndsTheText",
                     GuestMessage(TAG_LOGS, Text(std::string("abc\r\ndef\0", 9))),
                     0,
                     {"Guest: abc"}},
        DispatchCase{
            "LoneCrEndsTheText", GuestMessage(TAG_LOGS, Text(std::string("ab\rc\0", 5))), 0, {"Guest: ab"}},
        DispatchCase{"LeadingLfGivesEmptyText",
                     GuestMessage(TAG_LOGS, Text(std::string("\ndef\0", 5))),
                     0,
                     {"Guest: "}},
        DispatchCase{"OnlyNul", GuestMessage(TAG_LOGS, Bytes{0}), 0, {"Guest: "}},
        DispatchCase{"BytesAfterNulCarryNothing",
                     GuestMessage(TAG_LOGS, Text(std::string("ok\0junk\n", 8))),
                     0,
                     {"Guest: ok"}},
        DispatchCase{"NoNul",
                     GuestMessage(TAG_LOGS, Text("abc\n")),
                     13,
                     {"PRINTK string not null termianted"}},
        DispatchCase{
            "EmptyLogPayload", GuestMessage(TAG_LOGS, {}), 13, {"PRINTK string not null termianted"}},
        DispatchCase{"NoNulAfterGoodLog",
                     Join({GuestLog("kept"), GuestMessage(TAG_LOGS, Text("cut")), GuestLog("never")}),
                     13,
                     {"Guest: kept", "PRINTK string not null termianted"}},
        DispatchCase{"PowerTargetThenLog",
                     Join({GuestMessage(TAG_POWR, Bytes{1, 0, 0, 0}), GuestLog("next")}),
                     0,
                     {"Message to unexpected target 1886353266", "Guest: next"}},
        DispatchCase{"HostTargetThenLog",
                     Join({GuestMessage(TAG_HOST, Text("x")), GuestLog("next")}),
                     0,
                     {"Message to unexpected target 1752134516", "Guest: next"}},
        DispatchCase{"EmptyMessageToOtherTarget",
                     Join({GuestMessage(TAG_HOST, {}), GuestLog("behind")}),
                     0,
                     {"Message to unexpected target 1752134516", "Guest: behind"}},
        DispatchCase{"TopBitTagIsNegative",
                     Join({GuestMessage(0x80000001u, {}), GuestMessage(0xFFFFFFFFu, Text("x"))}),
                     0,
                     {"Message to unexpected target -2147483647", "Message to unexpected target -1"}},
        DispatchCase{"UpperHalfOfTargetIgnored",
                     RawMessage(0x1122334455667788ull, (0xDEADBEEFull << 32) | TAG_LOGS, 3,
                                Text(std::string("hi\0", 3))),
                     0,
                     {"Guest: hi"}},
        DispatchCase{"UpperHalfOfLengthIgnored",
                     Join({RawMessage(0, TAG_LOGS, (0xFFull << 32) | 3, Text(std::string("hi\0", 3))),
                           GuestLog("next")}),
                     0,
                     {"Guest: hi", "Guest: next"}},
        DispatchCase{"LogsTagInUpperHalfIsNotALog",
                     RawMessage(0, static_cast<uint64_t>(TAG_LOGS) << 32, 1, Bytes{0}),
                     0,
                     {"Message to unexpected target 0"}},
        DispatchCase{"TrailingTenBytes",
                     Join({GuestLog("a"), GuestLog("b"), Bytes(10, 0)}),
                     122,
                     {"Guest: a", "Guest: b", "Incomplete message header, 10 bytes"}},
        DispatchCase{"ShorterThanHeader", Bytes(23, 0), 122, {"Incomplete message header, 23 bytes"}},
        DispatchCase{"LogRunsPastEnd",
                     Truncated(TAG_LOGS, 100, 10),
                     122,
                     {"Incomplete message, 34 bytes, expecting 124"}},
        DispatchCase{"PowerRunsPastEnd",
                     Truncated(TAG_POWR, 5, 4),
                     122,
                     {"Incomplete message, 28 bytes, expecting 29"}},
        DispatchCase{"OtherTargetRunsPastEnd",
                     Truncated(0x12345678u, 1, 0),
                     122,
                     {"Incomplete message, 24 bytes, expecting 25"}},
        DispatchCase{"SecondMessageRunsPastEnd",
                     Join({GuestLog("ok"), Truncated(TAG_LOGS, 50, 5)}),
                     122,
                     {"Guest: ok", "Incomplete message, 29 bytes, expecting 74"}},
        // 24 + length wraps in 32 bits: the bound must not, and the line shows the wrapped value.
        DispatchCase{"LengthWrapsToZero",
                     Truncated(TAG_LOGS, 0xFFFFFFE8u, 4),
                     122,
                     {"Incomplete message, 28 bytes, expecting 0"}},
        DispatchCase{"LengthWrapsBelowBytesLeft",
                     Truncated(TAG_HOST, 0xFFFFFFFFu, 8),
                     122,
                     {"Incomplete message, 32 bytes, expecting 23"}},
        DispatchCase{"ExpectingAboveTwoToThe31IsNegative",
                     Truncated(TAG_LOGS, 0x7FFFFFFFu, 0),
                     122,
                     {"Incomplete message, 24 bytes, expecting -2147483625"}},
        DispatchCase{"Text152Whole", GuestLog(Text152), 0, {"Guest: " + Text152}},
        DispatchCase{"Text153Cut", GuestLog(Text152 + "!"), 0, {"Guest: " + Text152}},
        DispatchCase{"Text1000Cut", GuestLog(Text152 + Repeat('!', 848)), 0, {"Guest: " + Text152}},
        DispatchCase{"LargestMessage",
                     GuestLog(Text152 + Repeat('-', GUEST_MESSAGE_READ_SIZE - HeaderSize - 153)),
                     0,
                     {"Guest: " + Text152}}),
    [](const ::testing::TestParamInfo<DispatchCase> &info) { return std::string(info.param.name); });

TEST_F(GuestDispatch, LargestMessageFillsTheReadExactly)
{
    Bytes message = GuestLog(Repeat('m', GUEST_MESSAGE_READ_SIZE - HeaderSize - 1));
    ASSERT_EQ(message.size(), GUEST_MESSAGE_READ_SIZE);
    EXPECT_EQ(Dispatch(message), 0u);
    EXPECT_EQ(LogLines(), Lines{"Guest: " + Repeat('m', 152)});
}

TEST_F(GuestDispatch, RewritesLineEndsOfLogPayloadsOnly)
{
    Bytes power = GuestMessage(TAG_POWR, Text("p\r\n"));
    Bytes log = GuestMessage(TAG_LOGS, Text(std::string("a\r\nb\0c\n\r", 8)));
    Bytes bytes = Join({power, log});
    ASSERT_EQ(Dispatch(bytes), 0u);
    // Every CR and LF of the log payload is a NUL now, those behind the guest's NUL too; the
    // headers and the other message are as they were.
    Bytes expected = Join({power, GuestMessage(TAG_LOGS, Text(std::string("a\0\0b\0c\0\0", 8)))});
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(LogLines(), (Lines{"Message to unexpected target 1886353266", "Guest: a"}));
}

TEST_F(GuestDispatch, RefusedPayloadWithoutNulIsLeftAsItWas)
{
    Bytes bytes = Join({GuestLog("x\ny"), GuestMessage(TAG_LOGS, Text("abc\n")), GuestLog("z\n")});
    Bytes original = bytes;
    ASSERT_EQ(Dispatch(bytes), 13u);
    // The first message was rewritten; the refused one and everything behind it were not touched.
    size_t firstEnd = GuestLog("x\ny").size();
    EXPECT_EQ(bytes[HeaderSize + 1], 0);
    EXPECT_EQ(Bytes(bytes.begin() + static_cast<long>(firstEnd), bytes.end()),
              Bytes(original.begin() + static_cast<long>(firstEnd), original.end()));
    EXPECT_EQ(LogLines(), (Lines{"Guest: x", "PRINTK string not null termianted"}));
}

// Random messages, some of them bad, cut at a random point: the dispatcher must log exactly what
// a reader of the format expects and, in a block of the exact length, touch no byte outside it.
TEST_F(GuestDispatch, RandomReadsStayInsideTheirBytes)
{
    std::mt19937 random(20240611u);
    auto below = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
    const char alphabet[] = "abcXYZ 019:[]\r\n";
    for (int round = 0; round < 3000; round++)
    {
        Bytes bytes;
        Lines expected;
        std::vector<std::pair<size_t, std::string>> pieces; // end offset and the line it gives
        unsigned count = 1 + below(6);
        for (unsigned i = 0; i < count; i++)
        {
            Bytes message;
            std::string line;
            switch (below(4))
            {
            case 0:
            case 1:
            {
                std::string text;
                for (uint32_t n = below(200); n > 0; n--)
                    text.push_back(alphabet[below(sizeof(alphabet) - 1)]);
                Bytes payload = Text(text);
                payload.push_back(0);
                for (uint32_t n = below(4); n > 0; n--)
                    payload.push_back(static_cast<uint8_t>(random()));
                message = GuestMessage(TAG_LOGS, payload);
                std::string shown = text.substr(0, text.find_first_of("\r\n"));
                line = "Guest: " + shown.substr(0, 152);
                break;
            }
            case 2:
            {
                uint32_t target = static_cast<uint32_t>(random());
                if (target == TAG_LOGS)
                    target = TAG_HOST;
                message = GuestMessage(target, Bytes(below(40), 0xAB));
                line = "Message to unexpected target " + std::to_string(static_cast<int32_t>(target));
                break;
            }
            default:
                message = GuestMessage(TAG_LOGS, Bytes(below(30), '\n')); // no NUL
                line = "PRINTK string not null termianted";
                break;
            }
            bytes.insert(bytes.end(), message.begin(), message.end());
            pieces.emplace_back(bytes.size(), line);
        }
        size_t cut = below(4) == 0 ? bytes.size() : below(static_cast<uint32_t>(bytes.size()) + 1);
        bytes.resize(cut);

        DWORD result = 0;
        size_t start = 0;
        for (const auto &piece : pieces)
        {
            size_t left = cut - start;
            if (left == 0)
                break;
            if (left < HeaderSize)
            {
                expected.push_back("Incomplete message header, " + std::to_string(left) + " bytes");
                result = 122;
                break;
            }
            if (piece.first > cut)
            {
                expected.push_back("Incomplete message, " + std::to_string(left) + " bytes, expecting " +
                                   std::to_string(piece.first - start));
                result = 122;
                break;
            }
            expected.push_back(piece.second);
            if (piece.second == "PRINTK string not null termianted")
            {
                result = 13;
                break;
            }
            start = piece.first;
        }

        ClearLog();
        ASSERT_EQ(Dispatch(bytes), result) << "round " << round;
        ASSERT_EQ(LogLines(), expected) << "round " << round;
    }
}

// Headers with random fields over random bytes: no model, only the bounds.
TEST_F(GuestDispatch, RandomHeadersNeverLeaveTheBuffer)
{
    std::mt19937 random(77u);
    for (int round = 0; round < 3000; round++)
    {
        size_t size = random() % 200;
        Bytes bytes(size);
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(random());
        // Often make the target TAG_LOGS and the length small, so that log payloads are reached.
        if (size >= HeaderSize && random() % 2 == 0)
        {
            uint32_t target = TAG_LOGS;
            uint32_t length = static_cast<uint32_t>(random() % (size + 8));
            std::memcpy(bytes.data() + 8, &target, 4);
            std::memcpy(bytes.data() + 16, &length, 4);
        }
        ClearLog();
        DWORD result = Dispatch(bytes);
        ASSERT_TRUE(result == 0 || result == 13 || result == 122) << result;
        ASSERT_EQ(LogLines().empty(), size == 0);
    }
}

// ---- IoProcessMessages -----------------------------------------------------------------------

class GuestChannelPump : public DeviceTest
{
protected:
    static constexpr uint32_t Vm = 7;

    void SetUp() override
    {
        DeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        context_ = IoAttach(Vm);
        ASSERT_NE(context_, nullptr);
        device_->ClearEvents();
        ClearLog();
#ifndef QV_WIN32_LAYER
        MarkHoldings(); // the channel's context, event and handle stay for the whole case
#endif
    }

    DWORD Pump()
    {
        return IoProcessMessages(context_);
    }
    // The reads the channel has started on the device.
    size_t Reads()
    {
        size_t n = 0;
        for (const DeviceEvent &e : device_->Events())
            n += e.kind == DeviceEvent::Read ? 1 : 0;
        return n;
    }
    // The pump has a read outstanding on the device and knows it.
    void ExpectReading()
    {
        EXPECT_EQ(context_->ReadPending, 1);
        EXPECT_TRUE(device_->HasPendingRead(Vm));
    }
    void ExpectIdle()
    {
        EXPECT_EQ(context_->ReadPending, 0);
        EXPECT_FALSE(device_->HasPendingRead(Vm));
    }

    IoContext *context_ = nullptr;
};

TEST_F(GuestChannelPump, IdleCallStartsOneRead)
{
    EXPECT_EQ(Pump(), 0u);
    ExpectReading();
    std::vector<DeviceEvent> events = device_->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, DeviceEvent::Read);
    EXPECT_EQ(events[0].flags, GUEST_MESSAGE_READ_SIZE);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(GuestChannelPump, OutstandingReadIsLeftAlone)
{
    ASSERT_EQ(Pump(), 0u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(Reads(), 1u);
    ExpectReading();
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(GuestChannelPump, CompletedReadIsDispatchedAndTheNextStarted)
{
    ASSERT_EQ(Pump(), 0u);
    ASSERT_EQ(device_->Deliver(Vm, Join({GuestLog("one\n"), GuestLog("two")})), 1);
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(LogLines(), (Lines{"Guest: one", "Guest: two"}));
    EXPECT_EQ(Reads(), 2u);
    ExpectReading();
}

TEST_F(GuestChannelPump, ReadThatCompletesAtOnceIsDispatchedAndChannelStaysIdle)
{
    ASSERT_EQ(device_->Deliver(Vm, GuestLog("ready")), 1);
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(LogLines(), Lines{"Guest: ready"});
    EXPECT_EQ(Reads(), 1u);
    ExpectIdle();

    ClearLog();
    EXPECT_EQ(Pump(), 0u);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(Reads(), 2u);
    ExpectReading();
}

TEST_F(GuestChannelPump, OneCallDispatchesAtMostTwoReads)
{
    ASSERT_EQ(Pump(), 0u);
    device_->Deliver(Vm, GuestLog("A")); // completes the pending read
    device_->Deliver(Vm, GuestLog("B")); // ready for the next read
    device_->Deliver(Vm, GuestLog("C")); // ready for the one after
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(LogLines(), (Lines{"Guest: A", "Guest: B"}));
    ExpectIdle();
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(LogLines(), (Lines{"Guest: A", "Guest: B", "Guest: C"}));
    ExpectIdle();
    EXPECT_EQ(Pump(), 0u);
    ExpectReading();
    EXPECT_EQ(Reads(), 4u);
}

TEST_F(GuestChannelPump, ZeroByteReadsLogNothing)
{
    ASSERT_EQ(Pump(), 0u);
    device_->Deliver(Vm, {});
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(Reads(), 2u);
    ExpectReading(); // the empty pending read was consumed and the next one started

    device_->Deliver(Vm, {});
    device_->Deliver(Vm, {});
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(Reads(), 3u);
    ExpectIdle(); // the second one completed at once
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(GuestChannelPump, LargestMessageArrivesWhole)
{
    ASSERT_EQ(Pump(), 0u);
    device_->Deliver(Vm, GuestLog(Repeat('q', GUEST_MESSAGE_READ_SIZE - HeaderSize - 1)));
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(LogLines(), Lines{"Guest: " + Repeat('q', 152)});
}

namespace
{
struct ImmediateFailure
{
    const char *name;
    std::function<void(DeviceScript &)> arm;
    DWORD error;
    const char *notOnWine; // why the case cannot run under Wine, or null
};

} // namespace

class GuestChannelReadFailure : public GuestChannelPump,
                                public ::testing::WithParamInterface<ImmediateFailure>
{
};

TEST_P(GuestChannelReadFailure, ReturnsTheCodeAndTheNextCallReadsAgain)
{
    QV_SKIP_ON_WINE_IF(GetParam().notOnWine);
    GetParam().arm(*device_);
    EXPECT_EQ(Pump(), GetParam().error);
    ExpectIdle();
    EXPECT_TRUE(LogLines().empty());

    EXPECT_EQ(Pump(), 0u);
    ExpectReading();
    device_->Deliver(Vm, GuestLog("after"));
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(LogLines(), Lines{"Guest: after"});
#ifndef QV_WIN32_LAYER
    ExpectNothingLive(); // a failed read leaves nothing of its own
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuestChannelReadFailure,
    ::testing::Values(
        ImmediateFailure{"DeviceFailsRead", [](DeviceScript &d) { d.FailNextRead(7, 31); }, 31, nullptr},
        ImmediateFailure{"ReadFileFails",
                         [](DeviceScript &) { QV_LAYER_FAULT(Win32Sim::FailCall("ReadFile", 1167)); }, 1167,
                         kNeedsLayerFaults}),
    [](const ::testing::TestParamInfo<ImmediateFailure> &info) { return std::string(info.param.name); });

TEST_F(GuestChannelPump, BadMessageReadyAtOnceIsDropped)
{
    device_->Deliver(Vm, Join({GuestLog("before"), Bytes(10, 0)}));
    EXPECT_EQ(Pump(), 122u);
    EXPECT_EQ(LogLines(), (Lines{"Guest: before", "Incomplete message header, 10 bytes"}));
    ExpectIdle();
    ClearLog();
    EXPECT_EQ(Pump(), 0u);
    EXPECT_TRUE(LogLines().empty());
    ExpectReading();
}

TEST_F(GuestChannelPump, BadMessageReadyBehindACompletedReadIsDropped)
{
    // One call takes the completed read, dispatches it, and starts the next read, which the
    // waiting bytes complete at once: their bad message is that call's result.
    ASSERT_EQ(Pump(), 0u);
    ASSERT_EQ(device_->Deliver(Vm, GuestLog("first")), 1);
    ASSERT_EQ(device_->Deliver(Vm, Join({GuestLog("second"), Bytes(10, 0)})), 1);
    EXPECT_EQ(Pump(), 122u);
    EXPECT_EQ(LogLines(), (Lines{"Guest: first", "Guest: second", "Incomplete message header, 10 bytes"}));
    EXPECT_EQ(Reads(), 2u);
    ExpectIdle();

    ClearLog();
    EXPECT_EQ(Pump(), 0u);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(Reads(), 3u);
    ExpectReading();
    device_->Deliver(Vm, GuestLog("after"));
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(LogLines(), Lines{"Guest: after"});
}

// A read that completed while pending and then fails, to fetch or to dispatch, is reported once
// and consumed: the next call starts a new read and nothing is logged a second time.
namespace
{
struct CompletedFailure
{
    const char *name;
    std::function<void(DeviceScript &)> complete;
    DWORD error;
    Lines lines;
    const char *notOnWine; // why the case cannot run under Wine, or null
};

} // namespace

class GuestChannelCompletedFailure : public GuestChannelPump,
                                     public ::testing::WithParamInterface<CompletedFailure>
{
};

TEST_P(GuestChannelCompletedFailure, IsReportedOnceAndTheChannelReadsOn)
{
    const CompletedFailure &c = GetParam();
    QV_SKIP_ON_WINE_IF(c.notOnWine);
    ASSERT_EQ(Pump(), 0u);
    c.complete(*device_);
    EXPECT_EQ(Pump(), c.error);
    EXPECT_EQ(LogLines(), c.lines);
    EXPECT_EQ(context_->ReadPending, 0);
    EXPECT_EQ(Reads(), 1u);

    ClearLog();
    EXPECT_EQ(Pump(), 0u);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(Reads(), 2u);
    ExpectReading();
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(Reads(), 2u);

    device_->Deliver(Vm, GuestLog("after"));
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(LogLines(), Lines{"Guest: after"});
#ifndef QV_WIN32_LAYER
    ExpectNothingLive(); // a failed read leaves nothing of its own
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuestChannelCompletedFailure,
    ::testing::Values(CompletedFailure{"TrailingBytes",
                                       [](DeviceScript &d) {
                                           d.Deliver(7, Join({GuestLog("before"), Bytes(10, 0)}));
                                       },
                                       122,
                                       {"Guest: before", "Incomplete message header, 10 bytes"},
                                       nullptr},
                      CompletedFailure{
                          "NoNul",
                          [](DeviceScript &d) {
                              d.Deliver(7, Join({GuestLog("before"), GuestMessage(TAG_LOGS, Text("x"))}));
                          },
                          13,
                          {"Guest: before", "PRINTK string not null termianted"},
                          nullptr},
                      CompletedFailure{"DriverFailsRead",
                                       [](DeviceScript &d) { ASSERT_TRUE(d.FailPendingRead(7, 1167)); },
                                       1167,
                                       {},
                                       nullptr},
                      CompletedFailure{"FetchFails",
                                       [](DeviceScript &d) {
                                           d.Deliver(7, GuestLog("lost"));
                                           QV_LAYER_FAULT(Win32Sim::FailCall("GetOverlappedResult", 87));
                                       },
                                       87,
                                       {},
                                       kNeedsLayerFaults}),
    [](const ::testing::TestParamInfo<CompletedFailure> &info) { return std::string(info.param.name); });

TEST_F(GuestChannelPump, FailedPollReturnsItsCodeAndKeepsTheRead)
{
#ifndef QV_WIN32_LAYER
    GTEST_SKIP() << kNeedsLayerFaults;
#else
    ASSERT_EQ(Pump(), 0u);
    Win32Sim::FailCall("WaitForSingleObject", ERROR_INVALID_HANDLE);
    EXPECT_EQ(Pump(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(LogLines().empty());
    ExpectReading();

    device_->Deliver(Vm, GuestLog("still here"));
    EXPECT_EQ(Pump(), 0u);
    EXPECT_EQ(LogLines(), Lines{"Guest: still here"});
    EXPECT_EQ(Reads(), 2u);
#endif
}

TEST_F(GuestChannelPump, ChannelsOfTwoVmsAreIndependent)
{
    IoContext *other = IoAttach(8);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(Pump(), 0u);
    ASSERT_EQ(IoProcessMessages(other), 0u);
    device_->Deliver(8, GuestLog("for eight"));
    EXPECT_EQ(Pump(), 0u);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(IoProcessMessages(other), 0u);
    EXPECT_EQ(LogLines(), Lines{"Guest: for eight"});
    ExpectReading();
}

// The walk shared by the dispatcher and the reference driver, at the edges of a buffer: each case
// places one header at a position of an exact-size heap buffer.
TEST(GuestMessageConsume, FindsWholeMessagesOnlyInsideTheBuffer)
{
    struct Case
    {
        const char *what;
        uint32_t size, position, length;
        uint32_t expected;
    };
    const Case cases[] = {
        {"nothing left", 40, 40, 0, GUEST_MESSAGE_SHORT_HEADER},
        {"one byte short of a header", 23, 0, 0, GUEST_MESSAGE_SHORT_HEADER},
        {"an empty payload at the end", 48, 24, 0, GUEST_MESSAGE_WHOLE},
        {"a payload that ends with the buffer", 40, 0, 16, GUEST_MESSAGE_WHOLE},
        {"a payload one byte too long", 40, 0, 17, GUEST_MESSAGE_SHORT_PAYLOAD},
        {"a length that wraps 32 bits past the header", 40, 0, 0xFFFFFFF0u, GUEST_MESSAGE_SHORT_PAYLOAD},
        {"the largest length", 40, 0, 0xFFFFFFFFu, GUEST_MESSAGE_SHORT_PAYLOAD},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[c.size]);
        std::memset(buffer.get(), 0xEE, c.size);
        if (c.size - c.position >= HeaderSize)
        {
            // Upper halves set: only the lower 32 bits of the target and the length count.
            GuestMessageHeader header = {TAG_HOST, 0xAB00000000ull | TAG_LOGS, 0xCD00000000ull | c.length};
            std::memcpy(buffer.get() + c.position, &header, sizeof(header));
        }
        GuestMessageFields fields = {0, 0};
        EXPECT_EQ(GuestMessageConsume(buffer.get(), c.size, c.position, &fields), c.expected);
        if (c.expected != GUEST_MESSAGE_SHORT_HEADER)
        {
            EXPECT_EQ(fields.Target, TAG_LOGS);
            EXPECT_EQ(fields.Length, c.length);
        }
    }
}
