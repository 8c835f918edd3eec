// The scriptable test device's script entry: the core checks every request of the control
// protocol itself, so a malformed one is refused on our layer's device exactly as in the test
// driver, and leaves the device as it was.

#include "LogCapture.h"
#include "TestDevice.h"

#include <QvHypervisor.h>
#include <TestDriverProtocol.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace QvTest;

namespace
{

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out(words.size() * sizeof(uint32_t));
    std::memcpy(out.data(), words.begin(), out.size());
    return out;
}

// A channel head claiming `size` bytes, followed by `actual` bytes.
std::vector<uint8_t> Delivery(uint32_t size, uint32_t actual)
{
    std::vector<uint8_t> out = Words({7, 0, size});
    out.resize(out.size() + actual, 'x');
    return out;
}

struct Refusal
{
    const char *name;
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t outSize;
    uint32_t error;
};

const Refusal kRefusals[] = {
    {"VmIdShort", QV_TEST_SET_VM_ID, {1, 0}, 0, ERROR_INVALID_PARAMETER},
    {"PowerReplyShort", QV_TEST_SET_POWER_REPLY, std::vector<uint8_t>(sizeof(VmPowerQuery) - 1), 0,
     ERROR_INVALID_PARAMETER},
    {"PowerReplyLong", QV_TEST_SET_POWER_REPLY, std::vector<uint8_t>(sizeof(VmPowerQuery) + 1), 0,
     ERROR_INVALID_PARAMETER},
    {"FailShort", QV_TEST_FAIL, Words({QV_TEST_FAIL_OPEN, 0, 5}), 0, ERROR_INVALID_PARAMETER},
    {"FailOfNoCall", QV_TEST_FAIL, Words({QV_TEST_FAIL_OPEN, 0, 5, 0}), 0, ERROR_INVALID_PARAMETER},
    {"FailOfNoKind", QV_TEST_FAIL, Words({0, 0, 5, 1}), 0, ERROR_INVALID_PARAMETER},
    {"FailOfUnknownKind", QV_TEST_FAIL, Words({QV_TEST_FAIL_WRITE + 1, 0, 5, 1}), 0, ERROR_INVALID_PARAMETER},
    {"HoldRunWithoutValue", QV_TEST_HOLD_RUN, {}, 0, ERROR_INVALID_PARAMETER},
    {"DeliverShortHead", QV_TEST_DELIVER, Words({7, 0}), 4, ERROR_INVALID_PARAMETER},
    {"DeliverFewerBytes", QV_TEST_DELIVER, Delivery(5, 3), 4, ERROR_INVALID_PARAMETER},
    {"DeliverMoreBytes", QV_TEST_DELIVER, Delivery(3, 5), 4, ERROR_INVALID_PARAMETER},
    {"DeliverMoreThanARead", QV_TEST_DELIVER, Delivery(QV_TEST_DELIVER_MAX + 1, QV_TEST_DELIVER_MAX + 1), 4,
     ERROR_INVALID_PARAMETER},
    {"DeliverWithoutOut", QV_TEST_DELIVER, Delivery(3, 3), 0, ERROR_INVALID_PARAMETER},
    {"FailPendingReadWithoutOut", QV_TEST_FAIL_PENDING_READ, Words({7, 5, 0}), 0, ERROR_INVALID_PARAMETER},
    {"FailNextReadShort", QV_TEST_FAIL_NEXT_READ, Words({7, 5}), 0, ERROR_INVALID_PARAMETER},
    {"QueryWithoutVm", QV_TEST_QUERY, {}, sizeof(QvTestState), ERROR_INVALID_PARAMETER},
    {"QueryShortOut", QV_TEST_QUERY, Words({0}), sizeof(QvTestState) - 1, ERROR_INVALID_PARAMETER},
    {"SetPresentWithoutValue", QV_TEST_SET_PRESENT, {}, 0, ERROR_INVALID_PARAMETER},
    {"UnknownCode", QV_TEST_CODE(0x90F), {}, 0, ERROR_INVALID_FUNCTION},
    {"LibraryCode", IOCTL_VM_CREATE, {}, 0, ERROR_INVALID_FUNCTION},
};

class ScriptRefusal : public LayerTest, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(ScriptRefusal, IsRefusedAndChangesNothing)
{
    const Refusal &refusal = GetParam();
    TestDevice device;
    // A file attached for VM 7 with a kept read, so that a delivery or a failed read would show.
    HANDLE file = CreateFileA(HYPERVISOR_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint32_t attach[66] = {7};
    DWORD count = 0;
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_IO_ATTACH, attach, sizeof(attach), attach, sizeof(attach), &count,
                                nullptr));
    OVERLAPPED overlapped = {};
    uint8_t buffer[64];
    EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), &count, &overlapped));
    uint32_t vm = 7, returned = 0;
    QvTestState before = {}, after = {};
    ASSERT_EQ(device.Script(QV_TEST_QUERY, &vm, sizeof(vm), &before, sizeof(before), &returned), 0u);
    ASSERT_EQ(before.PendingReads, 1u);

    std::vector<uint8_t> out(refusal.outSize + 1, 0xEE);
    returned = 99;
    EXPECT_EQ(device.Script(refusal.code, refusal.in.data(), static_cast<uint32_t>(refusal.in.size()),
                            out.data(), refusal.outSize, &returned),
              refusal.error);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(refusal.outSize + 1, 0xEE));

    ASSERT_EQ(device.Script(QV_TEST_QUERY, &vm, sizeof(vm), &after, sizeof(after), &returned), 0u);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_TRUE(CloseHandle(file));
}

std::string RefusalName(const ::testing::TestParamInfo<Refusal> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptRefusal, ::testing::ValuesIn(kRefusals), RefusalName);

class ScriptRecord : public LayerTest
{
};

// The record comes back whole or not at all: into less room than it takes it is refused.
TEST_F(ScriptRecord, IsRefusedIntoTooLittleRoom)
{
    TestDevice device;
    HANDLE file = CreateFileA(HYPERVISOR_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint32_t vm = 0, returned = 0;
    QvTestState state = {};
    ASSERT_EQ(device.Script(QV_TEST_QUERY, &vm, sizeof(vm), &state, sizeof(state), &returned), 0u);
    ASSERT_EQ(state.RecordBytes, sizeof(QvTestEvent)); // the open

    std::vector<uint8_t> record(state.RecordBytes);
    EXPECT_EQ(device.Script(QV_TEST_GET_RECORD, nullptr, 0, record.data(), state.RecordBytes - 1, &returned),
              static_cast<uint32_t>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(device.Script(QV_TEST_GET_RECORD, nullptr, 0, record.data(), state.RecordBytes, &returned), 0u);
    EXPECT_EQ(returned, state.RecordBytes);
    QvTestEvent open;
    std::memcpy(&open, record.data(), sizeof(open));
    EXPECT_EQ(open.Kind, QV_TEST_EVENT_OPEN);
    EXPECT_EQ(open.Size, sizeof(QvTestEvent));
    EXPECT_TRUE(CloseHandle(file));
}

} // namespace
