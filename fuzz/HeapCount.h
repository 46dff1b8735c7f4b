// Counts the calls of operator new made on the calling thread, so a fuzz
// target can tell whether the code it drives touched the heap.
#pragma once

#include <cstdint>

namespace vm30::fuzz {

[[nodiscard]] std::uint64_t HeapAllocations() noexcept;

}  // namespace vm30::fuzz
