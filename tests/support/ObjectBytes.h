// The object representation of a value, to show that an operation changed
// nothing in it (padding included: an operation that writes nothing leaves
// every byte as it was).
#pragma once

#include <array>
#include <cstring>

namespace vm30::test {

template <typename T>
std::array<unsigned char, sizeof(T)> ObjectBytes(const T& object) {
    std::array<unsigned char, sizeof(T)> bytes{};
    std::memcpy(bytes.data(), static_cast<const void*>(&object), sizeof(T));
    return bytes;
}

}  // namespace vm30::test
