// The kernel targets in order of preference, and what this CPU supports. Each layer
// that has per-target code (../fir, ../convert) keeps its own table of entry points
// per target, found from a Target; nothing here is chosen or changed at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#if defined(__x86_64__) || defined(_M_X64)
#define SONOWEAVE_X86_64 1
#endif

namespace sonoweave::simd {

// The instruction sets a target's code is built for: one per lane width and ISA.
enum class Isa : std::uint8_t {
#if defined(SONOWEAVE_X86_64)
    avx512,
    avx2,
#endif
    portable,  // 4 lanes of the build's own baseline ("sse2" on x86-64)
    scalar,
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
