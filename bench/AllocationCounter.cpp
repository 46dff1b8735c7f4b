// Replaces the global allocation functions with counting ones. Every form of
// operator new goes through CountedAllocate; the deletes match them.
#include "bench/AllocationCounter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vm30::bench {

namespace {

// Shared by all threads. Relaxed order is enough because the count publishes no other memory, and
// constant initialization lets operator new count even while other globals are still being
// constructed.
std::atomic<std::uint64_t> allocations{0};

// Counts before it allocates, so a failed request is counted too. Failure is thrown, never
// returned, and the nothrow forms below turn it into null.
void* CountedAllocate(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would read as out of memory here; one byte gives the
    // non-null pointer that operator new owes its caller.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// Rounds the size up to whole alignment units: 100 bytes at alignment 64 become (100 + 63) / 64 *
// 64 = 128, and 0 bytes are taken as 1 and become 64.
void* CountedAllocateAligned(std::size_t size, std::align_val_t alignment) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
    void* block = std::aligned_alloc(align, rounded);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

}  // namespace

// The count only grows, so a caller measures a stretch of code by the difference of two readings.
std::uint64_t AllocationCount() noexcept { return allocations.load(std::memory_order_relaxed); }

}  // namespace vm30::bench

void* operator new(std::size_t size) { return vm30::bench::CountedAllocate(size); }
void* operator new[](std::size_t size) { return vm30::bench::CountedAllocate(size); }
// An exception leaving a noexcept function would end the program, so it is caught and becomes
// null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return vm30::bench::CountedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return vm30::bench::CountedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return vm30::bench::CountedAllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return vm30::bench::CountedAllocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return vm30::bench::CountedAllocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return vm30::bench::CountedAllocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// Blocks from malloc and from aligned_alloc are both released by free, so the deletes ignore size
// and alignment; null is accepted. Another allocator above would need a matching release in all of
// them.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
