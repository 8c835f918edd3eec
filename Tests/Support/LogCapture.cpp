/*
 * Keeps the lines the library reports in one process-wide list, which the callback appends to and
 * tests copy out or empty, each under the same mutex.
 */
#include "LogCapture.h"

#include <QvServiceNative.h>

#include <mutex>

namespace QvTest
{

namespace
{
std::mutex g_lock;
std::vector<std::string> g_lines;

void Capture(const char *line)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_lines.emplace_back(line);
}
} // namespace

void CaptureLog()
{
    LogSetCallback(Capture);
    ClearLog();
}

std::vector<std::string> LogLines()
{
    std::lock_guard<std::mutex> guard(g_lock);
    // The copy is made under the lock, so later lines cannot disturb it.
    return g_lines;
}

void ClearLog()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_lines.clear();
}

void LayerTest::SetUp()
{
    Win32Sim::ReleaseAll();
    Win32Sim::SetAffinityMasks(0xF, 0xF);
    CaptureLog();
}

void LayerTest::TearDown()
{
    Win32Sim::ReleaseAll();
}

} // namespace QvTest
