// Counts every allocation of the process: malloc, calloc, realloc, the aligned allocators and every
// form of operator new, whoever calls them (the library, the Win32 layer, the C++ runtime).
#pragma once

#include <cstdint>

namespace QvBench
{

// Allocations since the process started.
uint64_t AllocationCount();

} // namespace QvBench
