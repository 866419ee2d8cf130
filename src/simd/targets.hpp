// The kernel targets in order of preference, and what this CPU supports. The kernels of
// every layer that has per-target code (../fir, ../convert) form one KernelSet per
// target (../convert/kernel_set.hpp), found from a Target; nothing here is chosen or
// changed at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#if defined(__x86_64__) || defined(_M_X64)
#define SONOWEAVE_X86_64 1
#endif

// The one list of kernel targets, best first: X(id, name, check). The last, scalar, is
// one lane and runs everywhere. Adding a target takes an entry here, its CPU check
// (targets.cpp), its lane traits (a header of this folder) and its entry in
// CMakeLists.txt, which compiles the per-target unit (../convert/target.cpp) for it with
// its flags and traits; kernel_set() finds its set by the id (SONOWEAVE_TARGET_SYMBOL).
#if defined(SONOWEAVE_X86_64)
#define SONOWEAVE_TARGETS(X)          \
    X(avx512, "avx512", has_avx512)    \
    X(avx2, "avx2", has_avx2)          \
    X(portable, "sse2", always)        \
    X(scalar, "scalar", always)
#else
#define SONOWEAVE_TARGETS(X)          \
    X(portable, "portable", always)    \
    X(scalar, "scalar", always)
#endif

// `id`_`suffix`: the name of a per-target object, e.g. avx2_kernels, the avx2 KernelSet.
#define SONOWEAVE_TARGET_SYMBOL(id, suffix) SONOWEAVE_TARGET_SYMBOL_(id, suffix)
#define SONOWEAVE_TARGET_SYMBOL_(id, suffix) id##_##suffix

namespace sonoweave::simd {

// One per target, in the list's order.
enum class Isa : std::uint8_t {
#define SONOWEAVE_ISA(id, name, check) id,
    SONOWEAVE_TARGETS(SONOWEAVE_ISA)
#undef SONOWEAVE_ISA
};

struct Target {
    const char* name;
    Isa isa;
    bool (*supported)() noexcept;
};

// Best first; the last entry, "scalar", is one lane and runs everywhere.
std::span<const Target> targets() noexcept;

// The best target this CPU supports.
const Target& best() noexcept;

// The target of that name, or null.
const Target* find(std::string_view name) noexcept;

}  // namespace sonoweave::simd
