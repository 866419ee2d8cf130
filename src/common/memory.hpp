// Arrays whose every element is written before it is read.
#pragma once

#include <cstddef>
#include <memory>

namespace sonoweave {

// std::make_unique_for_overwrite<T[]>(n), which libc++ lacks before LLVM 16 (Apple clang
// 14 and clang 14 with -stdlib=libc++): the elements are left uninitialised.
// Throws std::bad_alloc.
template <class T>
std::unique_ptr<T[]> uninitialized_array(std::size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
}

}  // namespace sonoweave
