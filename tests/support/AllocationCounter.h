// Counts heap allocations, for the checks that the driver and the
// dispatcher use no heap per exchange. Linking the vm30_allocation_counter
// object library into a binary replaces every form of the global operator
// new and delete with counting versions.
#pragma once

#include <cstdint>

// ThreadSanitizer's runtime brings its own allocation functions, which a
// replacement cannot sit beside; there the counter is not linked in.
#if defined(__SANITIZE_THREAD__)
#define VM30_ALLOCATIONS_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VM30_ALLOCATIONS_COUNTED 0
#endif
#endif
#if !defined(VM30_ALLOCATIONS_COUNTED)
#define VM30_ALLOCATIONS_COUNTED 1
#endif

namespace vm30::test {

inline constexpr bool kAllocationsCounted = VM30_ALLOCATIONS_COUNTED != 0;

// Allocations the calling thread has made through the global operator new
// so far. Per thread, so that a server thread on the far side of a line does
// not blur what the measured thread did. Always 0 where nothing is counted.
[[nodiscard]] std::uint64_t ThreadAllocations() noexcept;

}  // namespace vm30::test
