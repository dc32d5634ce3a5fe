#pragma once

// Counts the heap allocations made by threads that armed the count. It replaces malloc, calloc
// and realloc for the whole program (operator new ends in malloc), so include it in exactly one
// source file of a benchmark, and not in a sanitizer build, whose runtime owns malloc.

#include <atomic>
#include <cstddef>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);

namespace allocation_count
{
// Internal linkage, as the hook runs on every allocation: the thread-local stays a plain
// executable-local access.
namespace
{

// Armed per thread, so the allocations of other threads (the benchmark library's, a network
// thread's) stay out.
thread_local bool tCounting = false;
std::atomic<long> gAllocations{0};

void note()
{
    if (tCounting)
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}

void arm(bool on)
{
    tCounting = on;
}

// Allocations of armed threads since the program started.
long total()
{
    return gAllocations.load();
}

// Arms the calling thread for its lifetime and tells what was allocated meanwhile.
class Scope
{
public:
    Scope() : start(total()) { arm(true); }
    ~Scope() { arm(false); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    long made() const { return total() - start; }

private:
    long start;
};

} // namespace
} // namespace allocation_count

extern "C" void* malloc(std::size_t size)
{
    allocation_count::note();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    allocation_count::note();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size)
{
    allocation_count::note();
    return __libc_realloc(pointer, size);
}
