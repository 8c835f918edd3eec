// The process heap of the Linux Win32 layer, with the accounting that tests and benchmarks read:
// live blocks, their bytes and the high-water mark.

#include "LayerInternal.h"

#include <algorithm>
#include <cstdlib>

using namespace Layer;

namespace
{

const uintptr_t kProcessHeap = 0x0F00;
const size_t kLargestHeapBlock = 0x7FF00000u; // no more fits in a 32-bit process

} // namespace

extern "C" HANDLE WINAPI GetProcessHeap(void)
{
    return reinterpret_cast<HANDLE>(kProcessHeap);
}

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    uint32_t code;
    if (Inject(__func__, &code))
        return nullptr; // HeapAlloc does not set the last error
    if (reinterpret_cast<uintptr_t>(hHeap) != kProcessHeap || dwBytes > kLargestHeapBlock)
        return nullptr;
    size_t size = dwBytes == 0 ? 1 : dwBytes;
    void *block = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, size) : std::malloc(size);
    if (block == nullptr)
        return nullptr;
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.heap.emplace(block, dwBytes);
    s.heapBytes += dwBytes;
    s.heapPeak = std::max(s.heapPeak, s.heapBytes);
    return block;
}

extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem)
{
    (void)dwFlags;
    uint32_t code;
    if (Inject(__func__, &code))
        return SetError(code);
    if (reinterpret_cast<uintptr_t>(hHeap) != kProcessHeap)
        return SetError(ERROR_INVALID_HANDLE);
    if (lpMem == nullptr)
        return TRUE;
    State &s = S();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.heap.find(lpMem);
        if (it == s.heap.end())
            return SetError(ERROR_INVALID_PARAMETER);
        s.heapBytes -= it->second;
        s.heap.erase(it);
    }
    std::free(lpMem);
    return TRUE;
}
