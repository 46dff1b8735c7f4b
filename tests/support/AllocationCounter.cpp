// The replaceable global allocation functions, all of them, so that none of
// the runtime's own versions is linked in beside these.
#include "support/AllocationCounter.h"

#include <cstddef>
#include <cstdlib>
#include <new>
#if defined(_WIN32)
#include <malloc.h>
#endif

namespace {

// Only ever goes up: frees leave it alone and nothing resets it, so a check reads it before and
// after the measured code and compares the two. Being thread_local, it needs no lock or atomic
// inside operator new.
thread_local std::uint64_t allocations = 0;

}  // namespace

namespace vm30::test {

std::uint64_t ThreadAllocations() noexcept { return allocations; }

}  // namespace vm30::test

#if VM30_ALLOCATIONS_COUNTED

namespace {

// Shared by the unaligned forms of new. The count goes up before malloc is tried, so a failed
// request counts too. A size of 0 asks for 1 byte, since malloc(0) may return null, which would be
// taken here for running out of memory.
void* Allocate(std::size_t size) {
    ++allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

// The Windows C runtime has no aligned_alloc, and its aligned blocks need
// their own free.
#if defined(_WIN32)
void* AlignedBlock(std::size_t align, std::size_t size) { return _aligned_malloc(size, align); }
void FreeAligned(void* block) { _aligned_free(block); }
#else
// The argument order is the reverse of _aligned_malloc's: alignment first, then size.
void* AlignedBlock(std::size_t align, std::size_t size) { return std::aligned_alloc(align, size); }
void FreeAligned(void* block) { std::free(block); }
#endif

// Rounds up to the next multiple: size 20 at alignment 16 gives (20 + 15) / 16 * 16 = 32, and size
// 0 at alignment 64 counts as 1 and gives 64.
void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    ++allocations;
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
    if (void* block = AlignedBlock(align, rounded)) {
        return block;
    }
    throw std::bad_alloc();
}

// Turns the bad_alloc of the throwing helpers into the null that the nothrow forms promise; let
// out of a noexcept function, it would end the program. The request is still counted, inside the
// helper.
template <typename Function>
void* NoThrow(Function allocate) noexcept {
    try {
        return allocate();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
    return NoThrow([size] { return Allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
    return NoThrow([size] { return Allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t& /*unused*/) noexcept {
    return NoThrow([size, alignment] { return AllocateAligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& /*unused*/) noexcept {
    return NoThrow([size, alignment] { return AllocateAligned(size, alignment); });
}

// Unaligned blocks come from malloc in Allocate, so plain free matches them, and a null pointer
// does nothing.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*unused*/) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t /*unused*/) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t& /*unused*/) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t& /*unused*/) noexcept { std::free(block); }
// The aligned forms must pair with AllocateAligned: on Windows, a block from _aligned_malloc given
// to free would corrupt the heap.
void operator delete(void* block, std::align_val_t /*unused*/) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::align_val_t /*unused*/) noexcept { FreeAligned(block); }
void operator delete(void* block, std::size_t /*unused*/, std::align_val_t /*unused*/) noexcept {
    FreeAligned(block);
}
void operator delete[](void* block, std::size_t /*unused*/, std::align_val_t /*unused*/) noexcept {
    FreeAligned(block);
}
// Called when a constructor throws after a nothrow aligned new, to give the block back.
void operator delete(void* block, std::align_val_t /*unused*/,
                     const std::nothrow_t& /*unused*/) noexcept {
    FreeAligned(block);
}
void operator delete[](void* block, std::align_val_t /*unused*/,
                       const std::nothrow_t& /*unused*/) noexcept {
    FreeAligned(block);
}

#endif
