// The fixture of the suites that run on both platforms: the log capture registered and no lines,
// and, for the device-dependent ones, a freshly scripted hypervisor device.
//
// QV_WIN32_LAYER is defined where our own Win32 layer stands in for Windows (the Linux build):
// the checks that need what only the layer has (its accounting of live objects by kind, its fault
// injection and call log, simulated affinity masks, serialisation of synchronous handles) are
// compiled there only, and a case of a table that consists of such checks is skipped elsewhere
// with the reason. ExpectNothingLive() runs on both: the layer counts its own objects, a real
// Win32 what the process holds against the fixture's mark.
#pragma once

#include "DeviceScript.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#define QV_WIN32_LAYER 1
#include "LogCapture.h"
#else
#include "WineSupport.h"
#endif

namespace QvTest
{

#ifdef QV_WIN32_LAYER
using PlatformTest = LayerTest;
#else
void CaptureLog();
std::vector<std::string> LogLines();
void ClearLog();

// The leak check on a real Win32 compares what the process holds (WineSupport.h: handles,
// mapped views, the process heap's busy blocks and bytes) with a mark: SetUp sets it, and a
// fixture sets it again once it holds what it keeps for the whole case.
class PlatformTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CaptureLog();
        MarkHoldings();
    }
    void MarkHoldings()
    {
        mark_ = QvWine::CountHoldings();
    }
    void ExpectNothingLive() const
    {
        QvWine::ExpectHoldingsAsAt(mark_);
    }

private:
    QvWine::ProcessHoldings mark_;
};

// The width %p has in this build: two digits per byte of a pointer.
constexpr size_t PointerDigits = 2 * sizeof(void *);
#endif

// Wide literals in the unit WCHAR has in the build: char16_t in our layer, wchar_t on Windows.
#ifdef QV_WIN32_LAYER
#define QV_W(text) u##text
#else
#define QV_W(text) L##text
#endif

// A fault of our Win32 layer armed by a case of a table; nothing where the layer is absent (the
// case then names why it is skipped).
#ifdef QV_WIN32_LAYER
#define QV_LAYER_FAULT(...) __VA_ARGS__
#else
#define QV_LAYER_FAULT(...)
#endif

// Skips the running case of a shared table under Wine when the case names why it cannot run
// there (Reason is null for the cases that run everywhere).
#ifdef QV_WIN32_LAYER
#define QV_SKIP_ON_WINE_IF(Reason) (void)(Reason)
#else
#define QV_SKIP_ON_WINE_IF(Reason)                                                                           \
    do                                                                                                       \
    {                                                                                                        \
        if ((Reason) != nullptr)                                                                             \
            GTEST_SKIP() << (Reason);                                                                        \
    } while (0)
#endif

// Why a case of a shared table does not run under Wine.
constexpr const char *kNeedsLayerFaults = "needs the fault injection of our Win32 layer";
// Wine 8 hands out a handle even when the driver fails IRP_MJ_CREATE.
constexpr const char *kWineIgnoresFailedCreate = "Wine returns a handle although the driver fails the open";

class DeviceTest : public PlatformTest
{
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        device_.reset(new DeviceScript);
        ASSERT_EQ(device_->Problem(), "");
#ifndef QV_WIN32_LAYER
        MarkHoldings(); // the script's handle on the test driver stays for the whole case
#endif
    }
    void TearDown() override
    {
        device_.reset();
        PlatformTest::TearDown();
    }

    std::unique_ptr<DeviceScript> device_;
};

} // namespace QvTest
