// Counts every call of the global operator new in the benchmark binaries, so
// that a benchmark can report heap allocations per operation.
#pragma once

#include <cstdint>

namespace vm30::bench {

// Allocations made through any form of the global operator new so far.
[[nodiscard]] std::uint64_t AllocationCount() noexcept;

}  // namespace vm30::bench
