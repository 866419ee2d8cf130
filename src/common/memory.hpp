// Arrays whose every element is written before it is read, and floats on cache lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sonoweave {

// std::make_unique_for_overwrite<T[]>(n), which libc++ lacks before LLVM 16 (Apple clang
// 14 and clang 14 with -stdlib=libc++): the elements are left uninitialised.
// Throws std::bad_alloc.
template <class T>
std::unique_ptr<T[]> uninitialized_array(std::size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

// Floats per 64-byte cache line: an array of n + cache_line_floats - 1 floats holds n of them
// from its first line boundary on.
inline constexpr std::size_t cache_line_floats = 64 / sizeof(float);

// The first float of p on a 64-byte boundary, at most cache_line_floats - 1 floats on.
inline float* on_line(float* p) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p) / sizeof(float);
    return p + (cache_line_floats - at % cache_line_floats) % cache_line_floats;
}

}  // namespace sonoweave
