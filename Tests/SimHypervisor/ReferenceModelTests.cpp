// The reference model's refusals: a table of requests that the driver must refuse, each with the
// exact line the model prints and the code it answers with. The host tool's suites run the model
// behind a device on the sample kernel; these reach every kind of refusal line directly.

#include <QvHypervisor.h>
#include <ReferenceModel.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

// The kernel's range, 0xe000 bytes or 14 pages of 4096. The expected lines below spell these
// addresses out in hex, and the outbox test lays one section on each page, so a change here has to
// be carried into both.
constexpr uint32_t Stext = 0xc1000000u, End = 0xc100e000u;

// One model with a host that prints into a list and a clock that stands still.
struct Rig
{
    // On the heap, and made ready by ModelInit in the constructor before any other call uses it.
    std::unique_ptr<QvModel> model{new QvModel};
    std::vector<std::string> lines;
    std::vector<std::pair<uint32_t, uint32_t>> ended; // kept requests: file, code
    std::vector<std::vector<uint64_t>> reads;         // kept reads that ended: file, read, code, bytes
    // The first file opened has number 0, which the tests of the external engine rely on when they
    // expect "file 0" and an ended request of {0, 0}.
    uint32_t vmFile = 0, channelFile = 0;

    // The model gets this as its context, so a Rig has to stay where it was built: the callbacks
    // would go on writing to the old address if it were moved.
    Rig()
    {
        // The members are filled by position: context, clock, line printer, end of a kept request,
        // end of a kept read. The lambdas capture nothing, as they must to become plain function
        // pointers, and find their Rig through the context.
        QvModelHost host = {
            this, [](void *) -> uint64_t { return 1000; },
            [](void *context, const char *line) { static_cast<Rig *>(context)->lines.push_back(line); },
            [](void *context, uint32_t file, uint32_t error) {
                static_cast<Rig *>(context)->ended.emplace_back(file, error);
            },
            [](void *context, uint32_t file, uint64_t read, uint32_t error, const uint8_t *, uint32_t size) {
                static_cast<Rig *>(context)->reads.push_back({file, read, error, size});
            }};
        ModelInit(model.get(), &host);
        EXPECT_EQ(ModelOpen(model.get(), 0, &vmFile), 0u);
        // The channel's file is opened for overlapped use, so a read with no message to give stays
        // pending and ends later through the last callback.
        EXPECT_EQ(ModelOpen(model.get(), QV_MODEL_FILE_FLAG_OVERLAPPED, &channelFile), 0u);
    }

    // One buffer serves as input and output, and it is this call's own copy: only the code comes
    // back to the caller. With an external engine, a command for a section with data or an initrd
    // points into the request's buffer, so those go through Engine::Control, which takes the
    // commands before the buffer is gone.
    uint32_t Control(uint32_t file, uint32_t code, std::vector<uint8_t> bytes)
    {
        uint32_t returned = 0;
        return ModelControl(model.get(), file, code, bytes.data(), static_cast<uint32_t>(bytes.size()),
                            bytes.data(), static_cast<uint32_t>(bytes.size()), &returned);
    }

    // A request the model accepts, from which each refusal case spoils one field. The entry point
    // is at _stext + 0x100 and the init range runs from _stext + 0x1000 to _stext + 0x2000, all
    // inside the kernel.
    static VmCreateRequest GoodCreate()
    {
        // Zeroing gives the identifier the 0 that a create request must carry, and leaves the name
        // terminated after the copy.
        VmCreateRequest r = {};
        std::strcpy(r.Name, "vm");
        r.Symbols = {Stext,         End,           Stext + 0x100, Stext + 0x100,  Stext + 0x200,
                     Stext + 0x300, Stext + 0x400, Stext + 0x500, Stext + 0x1000, Stext + 0x2000};
        return r;
    }

    uint32_t Create(const VmCreateRequest &r, uint32_t size = sizeof(VmCreateRequest))
    {
        std::vector<uint8_t> bytes(size);
        // The smaller of the two sizes is copied, so a short request loses its tail and a longer
        // one would end in zeros, without reading past r.
        std::memcpy(bytes.data(), &r, std::min<size_t>(size, sizeof(r)));
        return Control(vmFile, IOCTL_VM_CREATE, bytes);
    }

    // size is what the header claims and dataBytes is what really follows it, kept apart so that a
    // case can make them disagree. The header takes 12 bytes: a claim of 4096 with 8 bytes of data
    // makes a request of 20 where 4108 are expected. A proper zero-fill section passes 0 for
    // dataBytes.
    uint32_t Section(uint32_t address, uint32_t size, uint8_t zeroFill, uint32_t dataBytes)
    {
        VmSectionRequest head = {zeroFill, {0, 0, 0}, address, size};
        std::vector<uint8_t> bytes(sizeof(head) + dataBytes);
        std::memcpy(bytes.data(), &head, sizeof(head));
        return Control(vmFile, IOCTL_VM_LOAD_SECTION, bytes);
    }

    // count is sent as given, but only the first tag is filled, so a count above 1 would send tags
    // of 0. The request goes out on the channel's file, while the VM is named by its identifier.
    uint32_t Attach(uint32_t vmId, uint32_t count, uint64_t tag)
    {
        IoAttachRequest r = {};
        r.VmId = vmId;
        r.TagCount = count;
        r.Tags[0] = tag;
        std::vector<uint8_t> bytes(sizeof(r));
        std::memcpy(bytes.data(), &r, sizeof(r));
        return Control(channelFile, IOCTL_IO_ATTACH, bytes);
    }

    uint32_t Write(std::vector<uint8_t> bytes)
    {
        uint32_t written = 0;
        return ModelWrite(model.get(), vmFile, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    }

    // The header fills the first 24 bytes and the payload begins at byte 24, which is the byte
    // that the case of another payload changes.
    static std::vector<uint8_t> Power()
    {
        PowerMessage m = {{TAG_HOST, TAG_POWR, 4}, POWER_MESSAGE_POWER_OFF};
        std::vector<uint8_t> bytes(sizeof(m));
        std::memcpy(bytes.data(), &m, sizeof(m));
        return bytes;
    }
};

struct Refusal
{
    const char *what;
    // Steps before the last one drop their codes. A setup step that was refused still shows,
    // because the test allows just one line in all.
    std::function<uint32_t(Rig &)> steps; // the last step's code
    uint32_t code;
    const char *line;
};

// The code follows the kind of fault: 24 for a request of the wrong length, 13 for contents that
// do not hold together, 22 for a request that the handle's state does not allow. The attach cases
// run without any VM, so the two that expect 87 also show that the tag count and the tag are
// checked before the VM is looked up.
std::vector<Refusal> Refusals()
{
    // Cases that need a VM capture this by value, because their functions are called after
    // Refusals has returned and its locals are gone.
    auto created = [](Rig &rig) { return rig.Create(Rig::GoodCreate()); };
    return {
        {"short create request", [](Rig &r) { return r.Create(Rig::GoodCreate(), 83); }, 24,
         "driver: create request of 83 bytes, expected 84"},
        {"unterminated name",
         [](Rig &r) {
             VmCreateRequest c = Rig::GoodCreate();
             // Fills all 32 bytes, which leaves no room for the terminating zero.
             std::memset(c.Name, 'a', sizeof(c.Name));
             return r.Create(c);
         },
         13, "driver: VM name is not terminated within its 32 bytes"},
        {"identifier sent",
         [](Rig &r) {
             VmCreateRequest c = Rig::GoodCreate();
             c.VmId = 5;
             return r.Create(c);
         },
         13, "driver: create request carries VM identifier 5; it must be 0"},
        {"_stext not below _end",
         [](Rig &r) {
             VmCreateRequest c = Rig::GoodCreate();
             // Equal is already refused: _stext has to be strictly below _end. The entry point now
             // lies outside the empty range too, so the expected line also shows which check comes
             // first.
             c.Symbols.End = Stext;
             return r.Create(c);
         },
         13, "driver: _stext 0xc1000000 is not below _end 0xc1000000"},
        {"entry outside the kernel",
         [](Rig &r) {
             VmCreateRequest c = Rig::GoodCreate();
             c.Symbols.EntryPoint = 0xc2000000u;
             return r.Create(c);
         },
         13, "driver: qv_EntryPoint 0xc2000000 lies outside [_stext 0xc1000000, _end 0xc100e000)"},
        {"init range reversed",
         [](Rig &r) {
             VmCreateRequest c = Rig::GoodCreate();
             // Both ends still lie inside the kernel, 0xc1003000 and 0xc1002000, so only their
             // order is at fault.
             c.Symbols.InitBegin = Stext + 0x3000;
             return r.Create(c);
         },
         13, "driver: __init_begin 0xc1003000 lies above __init_end 0xc1002000"},
        {"init range outside",
         [](Rig &r) {
             VmCreateRequest c = Rig::GoodCreate();
             // One byte past _end is enough to be refused.
             c.Symbols.InitEnd = End + 1;
             return r.Create(c);
         },
         13, "driver: init range 0xc1001000..0xc100e001 leaves [_stext 0xc1000000, _end 0xc100e000]"},
        {"create on a VM handle",
         [=](Rig &r) {
             created(r);
             return r.Create(Rig::GoodCreate());
         },
         22, "driver: create request on a handle that already holds a VM"},
        {"section before a VM", [](Rig &r) { return r.Section(Stext, 16, 0, 16); }, 22,
         "driver: section request before a VM was created on this handle"},
        {"section of the wrong size",
         [=](Rig &r) {
             created(r);
             // 12 bytes of header and 8 of data make 20; the claimed 4096 would need 4108.
             return r.Section(Stext, 4096, 0, 8);
         },
         24, "driver: section request of 20 bytes for [0xc1000000, +4096), expected 4108"},
        {"zero-fill with data",
         [=](Rig &r) {
             created(r);
             return r.Section(Stext, 4096, 1, 4);
         },
         24, "driver: zero-fill request of 16 bytes for [0xc1000000, +4096), expected 12"},
        {"section past the address space",
         [=](Rig &r) {
             created(r);
             // 0xfffff000 + 0x2000 is 0x100001000, which wraps to 0x1000 in 32 bits. A wrapped end
             // would look as if it lay below _end, so the overflow has to be caught first, as the
             // expected line shows.
             return r.Section(0xfffff000u, 0x2000, 1, 0);
         },
         13, "driver: section [0xfffff000, +8192) runs past the end of the address space"},
        {"section past _end",
         [=](Rig &r) {
             created(r);
             // Begins exactly at _end, the first address that no longer belongs to the kernel.
             return r.Section(End, 4096, 1, 0);
         },
         13, "driver: section [0xc100e000, +4096) ends past _end 0xc100e000"},
        {"overlapping sections",
         [=](Rig &r) {
             created(r);
             r.Section(Stext, 4096, 1, 0);
             // The first section covers 0xc1000000 up to 0xc1001000 and this one begins in its
             // middle. The line names the section that was there first.
             return r.Section(Stext + 0x800, 4096, 1, 0);
         },
         13, "driver: section [0xc1000800, +4096) overlaps the one loaded at 0xc1000000"},
        {"initrd length field",
         [=](Rig &r) {
             created(r);
             // The first four bytes are the length in little-endian order, 5, and only 1, 2, 3, 4
             // follow them.
             return r.Control(r.vmFile, IOCTL_VM_LOAD_INITRD, {5, 0, 0, 0, 1, 2, 3, 4});
         },
         13, "driver: initrd length field says 5 bytes, 4 follow"},
        {"second start",
         [=](Rig &r) {
             created(r);
             r.Control(r.vmFile, IOCTL_VM_START, {});
             return r.Control(r.vmFile, IOCTL_VM_START, {});
         },
         22, "driver: start request for a VM that was started already (VM 1)"},
        {"short power query",
         [=](Rig &r) {
             created(r);
             return r.Control(r.vmFile, IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES, std::vector<uint8_t>(119));
         },
         24, "driver: power query of 119 bytes, expected 120"},
        {"attach for no tags", [](Rig &r) { return r.Attach(1, 0, 0); }, 87,
         "driver: attach request for 0 tags; 1 to 32 are possible"},
        {"attach for another tag", [](Rig &r) { return r.Attach(1, 1, TAG_POWR); }, 87,
         "driver: attach request for tag 0x706f7772; the model delivers guest logs only"},
        {"attach for a missing VM", [](Rig &r) { return r.Attach(9, 1, TAG_LOGS); }, 1168,
         "driver: attach request for VM 9, which does not exist"},
        {"guest message larger than one read",
         [=](Rig &r) {
             created(r);
             // Attached first, so that the VM has a channel and the size is the only thing wrong:
             // 16384 + 1 bytes.
             r.Attach(1, 1, TAG_LOGS);
             std::vector<uint8_t> message(GUEST_MESSAGE_READ_SIZE + 1, 'x');
             return ModelGuestMessage(r.model.get(), 1, message.data(),
                                      static_cast<uint32_t>(message.size()));
         },
         87, "driver: guest message of 16385 bytes for VM 1; a channel reads at most 16384"},
        {"unknown code", [](Rig &r) { return r.Control(r.vmFile, 0x83002004u, {}); }, 1,
         "driver: unknown control code 0x83002004"},
        {"power message of another payload",
         [=](Rig &r) {
             created(r);
             std::vector<uint8_t> m = Rig::Power();
             // Changes the first byte of the payload; everything before it is still as Power wrote
             // it, so the comparison stops at byte 24.
             m[24] = 2;
             return r.Write(m);
         },
         13, "driver: power message differs from the one the library writes at byte 24"},
        {"power message before the run",
         [=](Rig &r) {
             created(r);
             return r.Write(Rig::Power());
         },
         21, "driver: power message for VM 1, which does not run yet"},
    };
}

TEST(ReferenceModel, RefusesWithItsLineAndCode)
{
    for (const Refusal &c : Refusals())
    {
        SCOPED_TRACE(c.what);
        // A new model for each case, since the lines name VM 1 and expect nothing loaded or
        // started by the case before.
        Rig rig;
        EXPECT_EQ(c.steps(rig), c.code);
        // Ends the test here if nothing was printed, because back() on an empty list is undefined.
        ASSERT_FALSE(rig.lines.empty());
        EXPECT_EQ(rig.lines.back(), c.line);
        EXPECT_EQ(rig.lines.size(), 1u) << "only the last step is refused";
    }
}

// An engine outside the model, played by the test: it takes the model's commands as a shell does
// after each model call, records them, and answers a start as its case says.
struct Engine
{
    // One text for each command taken, in the order taken, so that a whole run can be compared
    // with a list.
    std::vector<std::string> calls;
    uint32_t startAnswer = 0;
    const char *why = "";
    bool answerStarts = true; // false: a start is only recorded, and answered by the test

    // Runs until the model has no command left. An answer given inside the loop may change the
    // model's state, and whatever command that leaves is still taken in the same call.
    void Take(Rig &rig)
    {
        QvModelCommand c;
        while (ModelTakeCommand(rig.model.get(), &c) != 0)
        {
            // Only the section's fixed part is printed here, at most 42 characters with every
            // number at its longest; its data is appended as a string.
            char text[64];
            switch (c.Kind)
            {
            case QV_COMMAND_SECTION:
                std::snprintf(text, sizeof(text), "section %u 0x%08x +%u ", c.VmId, c.Address, c.Size);
                // Null bytes mean zero-fill. Otherwise the data is copied now, as the pointer
                // leads into the request's buffer.
                calls.push_back(text +
                                (c.Bytes != nullptr ? std::string(c.Bytes, c.Bytes + c.Size) : "zero-fill"));
                break;
            case QV_COMMAND_INITRD:
                // The bytes begin after the request's length field, so a request of 4 and "wxyz"
                // is recorded as "initrd 1 wxyz".
                calls.push_back("initrd " + std::to_string(c.VmId) + " " +
                                std::string(c.Bytes, c.Bytes + c.Size));
                break;
            case QV_COMMAND_START:
                // The name is taken by its length and not up to a terminating zero. The entry
                // point is printed in decimal, as the expected text builds it.
                calls.push_back("start " + std::to_string(c.VmId) + " file " + std::to_string(c.File) + " " +
                                std::string(c.Name, c.NameLength) + " entry " +
                                std::to_string(c.Symbols.EntryPoint));
                if (answerStarts)
                    ModelEngineStarted(rig.model.get(), c.VmId, startAnswer, why);
                break;
            case QV_COMMAND_POWER:
                calls.push_back("power " + std::to_string(c.VmId) + " " + std::to_string(c.Payload));
                break;
            case QV_COMMAND_CLOSE:
                calls.push_back("close " + std::to_string(c.VmId));
                break;
            default:
                // An unexpected kind is recorded too, so it fails the comparison of calls and does
                // not vanish.
                calls.push_back("kind " + std::to_string(c.Kind));
                break;
            }
        }
    }

    // A control request on the VM's file, with the commands it left taken while its buffer lives.
    uint32_t Control(Rig &rig, uint32_t code, std::vector<uint8_t> bytes)
    {
        uint32_t returned = 0;
        uint32_t error =
            ModelControl(rig.model.get(), rig.vmFile, code, bytes.data(), static_cast<uint32_t>(bytes.size()),
                         bytes.data(), static_cast<uint32_t>(bytes.size()), &returned);
        // Must come before the return: bytes is destroyed with this call, and the commands for a
        // section or an initrd point into it. The code was fetched above, so an answer given to a
        // start in here does not alter what this returns.
        Take(rig);
        return error;
    }
};

// With an engine outside the model, the model leaves it what it accepted, with the fields decoded,
// and nothing it refused; the start waits for the engine's answer, which decides the start
// request's code, the VM's state and what the run requests get.
TEST(ReferenceModel, LeavesItsEngineWhatItAccepted)
{
    const std::string start = "start 1 file 0 vm entry " + std::to_string(Stext + 0x100);
    struct Case
    {
        const char *what;
        uint32_t startAnswer;
        const char *why;
        uint32_t startCode;             // what the kept start ends with
        std::vector<uint32_t> runCodes; // the run requests' answers, in turn
        std::vector<std::string> lines;
        std::vector<std::string> lastCalls; // from the start on
    };
    // The engine's answer decides who hears of a failure. With 8 the start request itself ends
    // with 8, and a run request then finds the guest off. With 31 the start ends with 0, the first
    // run request gets the 31, and the next one finds the guest off. Only a guest that started
    // leaves its run request pending.
    const Case cases[] = {
        {"a guest that starts", 0, "", 0, {QV_MODEL_ERROR_IO_PENDING}, {}, {start, "power 1 1", "close 1"}},
        {"a guest whose image cannot be built",
         8,
         "its boot image cannot be built: too large",
         8,
         {VM_RUN_GUEST_OFF},
         {"driver: VM 1 cannot start: its boot image cannot be built: too large"},
         {start, "close 1"}},
        {"a guest that could not be started",
         31,
         "cannot start qemu: No such file",
         0,
         {31, VM_RUN_GUEST_OFF},
         {"driver: VM 1 is off: cannot start qemu: No such file"},
         {start, "close 1"}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Rig rig;
        Engine engine;
        engine.startAnswer = c.startAnswer;
        engine.why = c.why;
        // Set before the VM is created, so that everything the VM accepts is left as a command.
        ModelSetExternal(rig.model.get(), 1);
        ASSERT_EQ(rig.Create(Rig::GoodCreate()), 0u);
        // The request byte by byte: the zero-fill flag and three bytes of padding, the address,
        // which the next line copies to offset 4, the size 4 in little-endian order, then the four
        // bytes of data.
        std::vector<uint8_t> section = {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
        std::memcpy(section.data() + 4, &Stext, 4);
        ASSERT_EQ(engine.Control(rig, IOCTL_VM_LOAD_SECTION, section), 0u);
        ASSERT_EQ(rig.Section(Stext + 0x1000, 4096, 1, 0), 0u);
        engine.Take(rig);
        // 16 bytes at 0xc1001800 fall inside the zero-fill section that runs from 0xc1001000 to
        // 0xc1002000.
        ASSERT_EQ(rig.Section(Stext + 0x1800, 16, 1, 0), 13u) << "overlaps: refused, and not handed on";
        engine.Take(rig);
        ASSERT_EQ(engine.Control(rig, IOCTL_VM_LOAD_INITRD, {4, 0, 0, 0, 'w', 'x', 'y', 'z'}), 0u);
        // Drops the line of the overlap just refused, so that the later comparison sees only what
        // the start and the runs print.
        rig.lines.clear();
        const std::vector<std::string> loaded = {"section 1 0xc1000000 +4 abcd",
                                                 "section 1 0xc1001000 +4096 zero-fill", "initrd 1 wxyz"};
        EXPECT_EQ(engine.calls, loaded);
        EXPECT_EQ(engine.Control(rig, IOCTL_VM_START, {}), QV_MODEL_ERROR_IO_PENDING) << "kept";
        // The engine answered while Control took its commands, so the kept start has ended by now,
        // exactly once and with the case's code.
        EXPECT_EQ(rig.ended, (std::vector<std::pair<uint32_t, uint32_t>>{{rig.vmFile, c.startCode}}));
        for (uint32_t code : c.runCodes)
            EXPECT_EQ(engine.Control(rig, IOCTL_VM_RUN, {}), code);
        if (c.startAnswer == 0)
        {
            uint32_t written = 0;
            std::vector<uint8_t> power = Rig::Power();
            EXPECT_EQ(ModelWrite(rig.model.get(), rig.vmFile, power.data(),
                                 static_cast<uint32_t>(power.size()), &written),
                      0u);
            engine.Take(rig);
            // The model passes the power message on as a command and leaves the state alone; the
            // guest still counts as running until it is reported off.
            EXPECT_TRUE(rig.model->Vms[0].State == QV_VM_RUNNING) << "the engine powers the guest off";
        }
        EXPECT_EQ(rig.lines, c.lines);
        // A close is handed to the engine even for a guest that never started, so each case's last
        // call is "close 1".
        ModelClose(rig.model.get(), rig.vmFile);
        engine.Take(rig);
        std::vector<std::string> expected = loaded;
        expected.insert(expected.end(), c.lastCalls.begin(), c.lastCalls.end());
        EXPECT_EQ(engine.calls, expected);
    }
}

// What meets a start while the engine works on it: the model alone decides, and an answer that
// comes too late changes nothing.
TEST(ReferenceModel, StartWaitsForItsEngine)
{
    struct Case
    {
        const char *what;
        // Runs with the start still pending and its command already taken by the engine.
        std::function<void(Rig &)> meanwhile; // between the start's command and the engine's answer
        uint32_t answer;
        std::vector<std::pair<uint32_t, uint32_t>> ended; // the kept requests that ended
        uint32_t runCode;                                 // the next run request's answer
        std::vector<std::string> lines;
    };
    // In the second case the guest's end is remembered: the start still ends with 0, and the next
    // run request gets the failure reported by ModelGuestOff at once. In the third the start ends
    // with no callback at all, as its handle was closed.
    const Case cases[] = {
        {"the power query and a run request wait for the answer",
         [](Rig &rig) {
             std::vector<uint8_t> query(sizeof(VmPowerQuery));
             EXPECT_EQ(rig.Control(rig.vmFile, IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES, query), 0u);
             EXPECT_EQ(query[offsetof(VmPowerQuery, Answer)], 0u);
             EXPECT_EQ(rig.Control(rig.vmFile, IOCTL_VM_RUN, {}), QV_MODEL_ERROR_BUSY);
         },
         0,
         {{0, 0}},
         QV_MODEL_ERROR_IO_PENDING,
         {"driver: run request while the start waits on this handle"}},
        {"the guest ended before the engine answered",
         [](Rig &rig) { ModelGuestOff(rig.model.get(), 1, QV_MODEL_ERROR_GEN_FAILURE); },
         0,
         {{0, 0}},
         QV_MODEL_ERROR_GEN_FAILURE,
         {}},
        {"the VM's handle closed before the engine answered",
         [](Rig &rig) {
             ModelClose(rig.model.get(), rig.vmFile);
             // The new VM has identifier 2, so the answer for VM 1 finds nobody. Were it matched
             // by slot or file, VM 2 would take a failure meant for another, and a line or an
             // ended request would show it.
             EXPECT_EQ(ModelOpen(rig.model.get(), 0, &rig.vmFile), 0u);
             EXPECT_EQ(rig.Create(Rig::GoodCreate()), 0u) << "VM 2, on the same file";
         },
         QV_MODEL_ERROR_INVALID_DATA,
         {},
         QV_MODEL_ERROR_BAD_COMMAND,
         {"driver: run request before the VM was started (VM 2)"}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Rig rig;
        Engine engine;
        // Lets Take record the start without answering, which keeps it pending until the call
        // below.
        engine.answerStarts = false;
        ModelSetExternal(rig.model.get(), 1);
        ASSERT_EQ(rig.Create(Rig::GoodCreate()), 0u);
        ASSERT_EQ(engine.Control(rig, IOCTL_VM_START, {}), QV_MODEL_ERROR_IO_PENDING);
        c.meanwhile(rig);
        // Takes what the step in between left, such as the command of a close, before the late
        // answer is given.
        engine.Take(rig);
        // None of the expected lines holds "late", so a start that is already settled or gone must
        // not print it.
        ModelEngineStarted(rig.model.get(), 1, c.answer, "late");
        EXPECT_EQ(rig.ended, c.ended);
        EXPECT_EQ(rig.Control(rig.vmFile, IOCTL_VM_RUN, {}), c.runCode);
        EXPECT_EQ(rig.lines, c.lines);
    }
}

// A shell that takes no commands: the model refuses what would leave one more rather than lose
// one, and a close, which cannot be refused, says so.
TEST(ReferenceModel, FullOutboxRefusesRatherThanLosesACommand)
{
    Rig rig;
    ModelSetExternal(rig.model.get(), 1);
    ASSERT_EQ(rig.Create(Rig::GoodCreate()), 0u);
    // One zero-fill section of 16 bytes on each page, starting at _stext. The kernel has 14 pages
    // and the last, at 0xd000, is needed for the refused section below, so this works for an
    // outbox of up to 13 slots.
    for (uint32_t i = 0; i < QV_MODEL_OUTBOX_SIZE; i++)
        ASSERT_EQ(rig.Section(Stext + 0x1000 * i, 16, 1, 0), 0u);
    const std::string full = "driver: every slot of the engine's outbox is in use (VM 1)";
    // Nothing but the full outbox is wrong with this section: its page is free and lies below
    // _end.
    EXPECT_EQ(rig.Section(Stext + 0xd000, 16, 1, 0), QV_MODEL_ERROR_NO_RESOURCES);
    EXPECT_EQ(rig.Control(rig.vmFile, IOCTL_VM_LOAD_INITRD, {1, 0, 0, 0, 'r'}), QV_MODEL_ERROR_NO_RESOURCES);
    EXPECT_EQ(rig.Control(rig.vmFile, IOCTL_VM_START, {}), QV_MODEL_ERROR_NO_RESOURCES);
    // The count must match what the engine will be told. A section kept without its command would
    // be in the model and missing from the guest.
    EXPECT_EQ(rig.model->Vms[0].SectionCount, QV_MODEL_OUTBOX_SIZE) << "a refused section is not kept";
    EXPECT_EQ(rig.model->Vms[0].HaveInitrd, 0u);
    EXPECT_EQ(rig.lines, std::vector<std::string>(3, full));

    // Taken, in order: the start goes through now.
    QvModelCommand command;
    for (uint32_t i = 0; i < QV_MODEL_OUTBOX_SIZE; i++)
    {
        // Taking frees the slot, and the commands come out in the order in which the sections were
        // accepted.
        ASSERT_EQ(ModelTakeCommand(rig.model.get(), &command), 1u);
        EXPECT_EQ(command.Kind, static_cast<uint32_t>(QV_COMMAND_SECTION));
        EXPECT_EQ(command.Address, Stext + 0x1000 * i);
        EXPECT_EQ(command.Bytes, nullptr);
    }
    EXPECT_EQ(ModelTakeCommand(rig.model.get(), &command), 0u);
    // The refused start left the VM as it was, so the same request is accepted once there is room.
    EXPECT_EQ(rig.Control(rig.vmFile, IOCTL_VM_START, {}), QV_MODEL_ERROR_IO_PENDING);
    ASSERT_EQ(ModelTakeCommand(rig.model.get(), &command), 1u);
    EXPECT_EQ(command.Kind, static_cast<uint32_t>(QV_COMMAND_START));
    EXPECT_EQ(ModelTakeCommand(rig.model.get(), &command), 0u);

    // Full again: the close goes through without its command, and says so.
    for (uint32_t i = 0; i < QV_MODEL_OUTBOX_SIZE; i++)
        ModelGuestPowerReady(rig.model.get(), 1, 1); // an engine report leaves nothing
    // As many reports as the outbox has slots, and still nothing to take.
    EXPECT_EQ(ModelTakeCommand(rig.model.get(), &command), 0u);
    // A second model, because the first one's VM has been started and already holds sections on
    // these pages.
    Rig other;
    ModelSetExternal(other.model.get(), 1);
    ASSERT_EQ(other.Create(Rig::GoodCreate()), 0u);
    for (uint32_t i = 0; i < QV_MODEL_OUTBOX_SIZE; i++)
        ASSERT_EQ(other.Section(Stext + 0x1000 * i, 16, 1, 0), 0u);
    ModelClose(other.model.get(), other.vmFile);
    // Compared before the attach below, which is refused and prints a line of its own.
    EXPECT_EQ(other.lines, std::vector<std::string>{full});
    EXPECT_EQ(other.Attach(1, 1, TAG_LOGS), QV_MODEL_ERROR_NOT_FOUND) << "the VM went with its handle";
}

// A host that creates, attaches to and closes VMs one after another, and never closes an I/O
// handle (no export of the library does): each VM's close frees its slot and its channel, the
// read pending on the channel ends with 109, and so does every later read on it, without a line.
TEST(ReferenceModel, VmCloseFreesItsSlotAndChannelWhateverBecomesOfTheIoHandle)
{
    Rig rig;
    std::vector<uint8_t> buffer(GUEST_MESSAGE_READ_SIZE);
    // Each round opens two new files and closes only the VM's. A slot or channel left behind by a
    // close would add up over the rounds and make a later create or attach fail.
    for (uint32_t i = 0; i < 1000; i++)
    {
        SCOPED_TRACE("VM " + std::to_string(i + 1));
        ASSERT_EQ(ModelOpen(rig.model.get(), 0, &rig.vmFile), 0u);
        ASSERT_EQ(ModelOpen(rig.model.get(), QV_MODEL_FILE_FLAG_OVERLAPPED, &rig.channelFile), 0u);
        ASSERT_EQ(rig.Create(Rig::GoodCreate()), 0u);
        // Identifiers count up from 1 and are not used again, although the slots are: round i
        // works with VM i + 1.
        ASSERT_EQ(rig.Attach(i + 1, 1, TAG_LOGS), 0u);
        uint32_t bytes = 0;
        ASSERT_EQ(
            ModelRead(rig.model.get(), rig.channelFile, i, buffer.data(), GUEST_MESSAGE_READ_SIZE, &bytes),
            QV_MODEL_ERROR_IO_PENDING);
        ModelClose(rig.model.get(), rig.vmFile);
        // One ended read for each round. The read tried after the close is answered directly and
        // must not come through the callback as well, or the next round's count would be off.
        ASSERT_EQ(rig.reads.size(), i + 1u);
        EXPECT_EQ(rig.reads.back(),
                  (std::vector<uint64_t>{rig.channelFile, i, QV_MODEL_ERROR_BROKEN_PIPE, 0}));
        EXPECT_EQ(
            ModelRead(rig.model.get(), rig.channelFile, i, buffer.data(), GUEST_MESSAGE_READ_SIZE, &bytes),
            QV_MODEL_ERROR_BROKEN_PIPE);
        // An empty message, so its size cannot be the reason for the refusal; the identifier of
        // the closed VM no longer leads anywhere.
        EXPECT_EQ(ModelGuestMessage(rig.model.get(), i + 1, buffer.data(), 0), QV_MODEL_ERROR_NOT_FOUND);
    }
    EXPECT_EQ(rig.lines, std::vector<std::string>{});

    // The tables hold their full number of VMs, with a channel each, after all that.
    const uint32_t first = 1001;
    // None of these is closed, so the loop fills the VM table to its last slot and gives every VM
    // its channel.
    for (uint32_t i = 0; i < QV_MODEL_MAX_VMS; i++)
    {
        ASSERT_EQ(ModelOpen(rig.model.get(), 0, &rig.vmFile), 0u);
        ASSERT_EQ(ModelOpen(rig.model.get(), QV_MODEL_FILE_FLAG_OVERLAPPED, &rig.channelFile), 0u);
        ASSERT_EQ(rig.Create(Rig::GoodCreate()), 0u);
        ASSERT_EQ(rig.Attach(first + i, 1, TAG_LOGS), 0u);
    }
    // The file itself can still be opened; it is the create on it that finds no free slot.
    ASSERT_EQ(ModelOpen(rig.model.get(), 0, &rig.vmFile), 0u);
    EXPECT_EQ(rig.Create(Rig::GoodCreate()), QV_MODEL_ERROR_NO_RESOURCES);
    EXPECT_EQ(rig.lines, std::vector<std::string>{"driver: every VM slot of the model is in use"});
}

} // namespace
