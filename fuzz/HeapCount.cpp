// Replaces the global allocation functions of the fuzz binary with counting
// ones. They allocate with malloc, which AddressSanitizer still watches.
#include "fuzz/HeapCount.h"

#include <cstdlib>
#include <new>

namespace {

// One counter per thread, so no locking is needed and other threads do not disturb a measurement.
// It is never reset: a caller compares the values before and after the code it measures.
thread_local std::uint64_t allocations = 0;

// Counts the attempt before allocating, so a failed one is included. Size 0 is raised to 1 because
// malloc(0) may return null, which would be taken for exhausted memory.
void* Allocate(std::size_t size) {
    ++allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    ++allocations;
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded)) {
        return block;
    }
    throw std::bad_alloc();
}

}  // namespace

namespace vm30::fuzz {

std::uint64_t HeapAllocations() noexcept { return allocations; }

}  // namespace vm30::fuzz

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// The exception of Allocate must be caught here, since one leaving a noexcept function would end
// the process; callers of this form expect null.
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}

// Every form of delete ends in free, which takes blocks from both malloc and aligned_alloc and
// ignores null. Size and alignment are therefore not needed, and the counter stays unchanged.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*unused*/) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t /*unused*/) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t& /*unused*/) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t& /*unused*/) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t /*unused*/) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t /*unused*/) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*unused*/, std::align_val_t /*unused*/) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t /*unused*/, std::align_val_t /*unused*/) noexcept {
    std::free(block);
}
