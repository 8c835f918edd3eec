// The process-wide allocation counter: glibc's allocator behind counting entry points. The
// program's own malloc and friends take precedence over libc's for every shared library, so each
// allocation in the process passes here once; operator new is replaced too, so that it is counted
// even where the C++ runtime would not call malloc.

#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

extern "C" {
// These are glibc's own entry points. The replacements below call them and not malloc or free,
// which would lead straight back into this file and recurse.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace
{
std::atomic<uint64_t> g_allocations{0};

inline void Count()
{
    // Relaxed order is enough: the atomic add loses no concurrent increment, and no other data is
    // published through the counter.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Goes to __libc_malloc directly, because a detour through malloc below would count one new twice.
void *NewBlock(size_t size)
{
    Count();
    // operator new must return a non-null pointer even for size 0, while malloc(0) may return
    // null, which would be thrown here as bad_alloc.
    void *block = __libc_malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void *NewAlignedBlock(size_t size, std::align_val_t alignment)
{
    Count();
    void *block = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
} // namespace

namespace QvBench
{
uint64_t AllocationCount()
{
    return g_allocations.load(std::memory_order_relaxed);
}
} // namespace QvBench

extern "C" {
void *malloc(size_t size)
{
    Count();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    Count();
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
    // Counts each call, whether the block grows in place, moves or is released by size 0.
    Count();
    return __libc_realloc(block, size);
}

void free(void *block)
{
    // The counter is left alone, so it tells how many requests were made, not how many blocks are
    // live.
    __libc_free(block);
}

void *memalign(size_t alignment, size_t size)
{
    Count();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    Count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, size_t alignment, size_t size)
{
    // A power of two shares no bit with its predecessor: 24 & 23 is 16, so 24 is refused, and 0
    // fails the size test. Refused calls return before Count and leave *block untouched.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    Count();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *block = p;
    return 0;
}
}

void *operator new(size_t size)
{
    return NewBlock(size);
}

void *operator new[](size_t size)
{
    return NewBlock(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    // NewBlock is not used here, since its bad_alloc would leave a noexcept function and terminate
    // the process; failure is returned as null.
    Count();
    return __libc_malloc(size == 0 ? 1 : size);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    Count();
    return __libc_malloc(size == 0 ? 1 : size);
}

void *operator new(size_t size, std::align_val_t alignment)
{
    return NewAlignedBlock(size, alignment);
}

void *operator new[](size_t size, std::align_val_t alignment)
{
    return NewAlignedBlock(size, alignment);
}

void operator delete(void *block) noexcept
{
    __libc_free(block);
}

void operator delete[](void *block) noexcept
{
    __libc_free(block);
}

void operator delete(void *block, size_t) noexcept
{
    __libc_free(block);
}

void operator delete[](void *block, size_t) noexcept
{
    __libc_free(block);
}

void operator delete(void *block, std::align_val_t) noexcept
{
    // glibc frees memalign blocks like any others, so the alignment is not needed.
    __libc_free(block);
}

void operator delete[](void *block, std::align_val_t) noexcept
{
    __libc_free(block);
}

void operator delete(void *block, size_t, std::align_val_t) noexcept
{
    __libc_free(block);
}

void operator delete[](void *block, size_t, std::align_val_t) noexcept
{
    __libc_free(block);
}
