// Collects the lines the library reports, and a fixture that starts every test on a clean Win32
// layer with the capture registered.
#pragma once

#include "Win32Sim.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace QvTest
{

// Registers the capturing callback and forgets earlier lines.
void CaptureLog();
std::vector<std::string> LogLines();
void ClearLog();

// Every test starts and ends with no live handle, view or heap block and no faults armed.
class LayerTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // What is live now beyond the state at SetUp (nothing, since SetUp releases everything).
    static Win32Sim::Counts Live()
    {
        return Win32Sim::Live();
    }
    static void ExpectNothingLive()
    {
        Win32Sim::Counts c = Win32Sim::Live();
        EXPECT_EQ(c.Handles, 0u) << "handles live";
        EXPECT_EQ(c.Views, 0u) << "views live";
        EXPECT_EQ(c.HeapBlocks, 0u) << "heap blocks live";
    }
};

// The layer's last count calls since ClearCallLog(), oldest first (all of them when fewer).
inline std::vector<std::string> CallTail(size_t count)
{
    std::vector<std::string> calls = Win32Sim::CallLog();
    if (calls.size() < count)
        return calls;
    return std::vector<std::string>(calls.end() - static_cast<std::ptrdiff_t>(count), calls.end());
}

// The width %p has in this build: two digits per byte of a pointer.
constexpr size_t PointerDigits = 2 * sizeof(void *);

} // namespace QvTest
