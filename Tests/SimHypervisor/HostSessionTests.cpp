// The hosts' session (Source/Tools/HostSession) over the reference device's model guest: what it
// tells and how it ends for each reason to stop, and several sessions of one process at once (as
// the bench runs them), each pump with its own channel's lines. The library reports a channel's
// lines on the thread that pumps it, so each line is put down to the session whose pump reported
// it. Named for the thread sanitizer's preset.

#include "ElfBuilder.h"
#include "HostSession.h"
#include "LogCapture.h"
#include "ReferenceDevice.h"

#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using QvSession::Note;
using QvSession::Outcome;

// Guards against a hung run only; nothing here measures time.
constexpr std::chrono::seconds kGuard(60);

const char kPowerDown[] = "Guest: QV reference model: reboot: Power down";

// One VM, its session's gate, and what its session told and pumped.
struct Hosted
{
    std::string name;
    HANDLE vm = nullptr;
    DWORD id = 0;
    IoContext *channel = nullptr;
    QvSession::RunGate gate;

    std::mutex lock;
    std::vector<std::string> lines; // under lock: what its pump reported
    std::vector<Note> notes;        // under lock
    unsigned count = 0;             // under lock: lines.size(), for the session

    void Add(const char *line)
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.emplace_back(line);
        count++;
    }
    unsigned Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return count;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }
    std::vector<Note> Notes()
    {
        std::lock_guard<std::mutex> guard(lock);
        return notes;
    }
};

void OnLine(const char *line)
{
    Hosted *hosted = static_cast<Hosted *>(QvSession::HostSession::PumpingTag());
    if (hosted != nullptr)
        hosted->Add(line);
}

// The session's notes less AgentWaits: the model's agent listens from the first run request on,
// so a power query the session sends before it waits once.
std::vector<Note> ReasonNotes(Hosted &hosted)
{
    std::vector<Note> notes = hosted.Notes();
    notes.erase(std::remove(notes.begin(), notes.end(), Note::AgentWaits), notes.end());
    return notes;
}

bool WaitFor(const std::function<bool()> &done)
{
    const auto giveUp = std::chrono::steady_clock::now() + kGuard;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class HostSessionConcurrency : public QvTest::LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        kernel_ = QvTest::WriteTempFile("session-kernel", QvTest::BootableKernel().Build());
        initrd_ = QvTest::WriteTempFile("session-initrd", {'r', 'd'});
        device_.reset(
            new QvSim::ReferenceDevice(HYPERVISOR_DEVICE_NAME, nullptr, QvSim::ReferenceDeviceOptions()));
        LogSetCallback(OnLine);
    }
    void TearDown() override
    {
        Win32Sim::ReleaseAll(); // closes the handles while the device is still there
        device_.reset();
        LayerTest::TearDown();
    }

    // A started VM with its channel.
    Hosted &Start(const std::string &name)
    {
        hosted_.push_back(std::make_unique<Hosted>());
        Hosted &hosted = *hosted_.back();
        hosted.name = name;
        hosted.vm = VmCreate(name.c_str(), kernel_.c_str(), &hosted.id);
        EXPECT_NE(hosted.vm, nullptr) << name;
        EXPECT_EQ(VmLoadInitrd(hosted.vm, initrd_.c_str()), 0u) << name;
        EXPECT_EQ(VmStart(hosted.vm), 0u) << name;
        hosted.channel = IoAttach(hosted.id);
        EXPECT_NE(hosted.channel, nullptr) << name;
        return hosted;
    }

    // The VM's session on a thread of its own, as the bench runs several.
    static std::thread Run(Hosted *hosted, double timeout, Outcome *outcome)
    {
        return std::thread([hosted, timeout, outcome] {
            QvSession::Settings settings;
            settings.timeout = timeout;
            settings.linesSeen = [hosted] { return hosted->Count(); };
            settings.tag = hosted;
            QvSession::HostSession session(QvSession::LinkedExports(), hosted->vm, hosted->channel, settings,
                                           hosted->gate, [hosted](Note note) {
                                               std::lock_guard<std::mutex> guard(hosted->lock);
                                               hosted->notes.push_back(note);
                                           });
            *outcome = session.Run();
        });
    }

    // The model's lines of a clean power-off by VmStop, on this VM's channel alone, to its last.
    static void ExpectPoweredOff(Hosted &hosted, const Outcome &outcome)
    {
        SCOPED_TRACE(hosted.name);
        EXPECT_EQ(outcome.end, Outcome::End::PoweredOff)
            << (outcome.step != nullptr ? outcome.step : "") << " " << outcome.code;
        const std::vector<std::string> lines = hosted.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), kPowerDown) << "the drain reached the guest's power-down";
        static const std::regex kOwnName("Guest: QV reference model: VM '(.*)' \\(id [0-9]+\\) runs.*");
        static const std::regex kPowerMessage(
            "Guest: QV reference model: power message received after [0-9]+ ms; powering off");
        size_t names = 0, powerMessages = 0;
        for (const std::string &line : lines)
        {
            std::smatch match;
            if (std::regex_match(line, match, kOwnName))
            {
                names++;
                EXPECT_EQ(match[1].str(), hosted.name) << "another VM's line on this channel";
            }
            powerMessages += std::regex_match(line, kPowerMessage);
        }
        EXPECT_EQ(names, 1u);
        EXPECT_EQ(powerMessages, 1u);
        EXPECT_TRUE(CloseHandle(hosted.vm)) << "the handle is the host's again";
        hosted.vm = nullptr;
    }

    std::string kernel_, initrd_;
    std::unique_ptr<QvSim::ReferenceDevice> device_;
    std::vector<std::unique_ptr<Hosted>> hosted_;
};

TEST_F(HostSessionConcurrency, EachReasonToStopPowersTheGuestOffWithItsNote)
{
    enum class Ask
    {
        None,        // the timeout only
        BeforeRun,   // as a Ctrl-C that comes before the run starts
        WhileRunning // once the guest's first line has come
    };
    struct Case
    {
        const char *what;
        Ask ask;
        double timeout;
        Note note;
    };
    const Case cases[] = {
        {"the stop asked while it runs", Ask::WhileRunning, -1, Note::StopAsked},
        {"the stop asked before the run", Ask::BeforeRun, -1, Note::StopAsked},
        {"the timeout passes", Ask::None, 0, Note::TimedOut},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Hosted &hosted = Start(std::string("session-") + std::to_string(&c - cases));
        ASSERT_NE(hosted.channel, nullptr);
        if (c.ask == Ask::BeforeRun)
            EXPECT_FALSE(hosted.gate.AskStop().has_value()) << "a wait of the session takes it";
        Outcome outcome{};
        std::thread host = Run(&hosted, c.timeout, &outcome);
        if (c.ask == Ask::WhileRunning)
        {
            EXPECT_TRUE(WaitFor([&] { return hosted.Count() != 0; })) << "the pump never delivered";
            hosted.gate.AskStop();
        }
        host.join();
        EXPECT_EQ(ReasonNotes(hosted), std::vector<Note>{c.note});
        ExpectPoweredOff(hosted, outcome);
        // An ask after the session took its reason is the host's to answer.
        EXPECT_EQ(hosted.gate.AskStop(), std::optional<Note>(Note::LateStopPowersOff));
    }
}

TEST_F(HostSessionConcurrency, SessionsOfOneProcessEachKeepTheirChannelAndEndByTheirOwnStop)
{
    // Four VMs at once; each session's stop is asked in turn, and only its guest powers off.
    constexpr int kCount = 4;
    Hosted *all[kCount];
    Outcome outcomes[kCount] = {};
    std::thread hosts[kCount];
    for (int i = 0; i < kCount; i++)
    {
        all[i] = &Start("several-" + std::to_string(i));
        ASSERT_NE(all[i]->channel, nullptr);
        hosts[i] = Run(all[i], -1, &outcomes[i]);
    }
    for (int i = 0; i < kCount; i++)
    {
        ASSERT_TRUE(WaitFor([&] { return all[i]->Count() != 0; })) << all[i]->name;
        all[i]->gate.AskStop();
        hosts[i].join();
        for (int j = i + 1; j < kCount; j++)
        {
            const std::vector<std::string> lines = all[j]->Lines();
            EXPECT_EQ(std::find(lines.begin(), lines.end(), kPowerDown), lines.end())
                << all[j]->name << " powered off with " << all[i]->name;
        }
    }
    for (int i = 0; i < kCount; i++)
    {
        EXPECT_EQ(ReasonNotes(*all[i]), std::vector<Note>{Note::StopAsked}) << all[i]->name;
        ExpectPoweredOff(*all[i], outcomes[i]);
    }
}

} // namespace
