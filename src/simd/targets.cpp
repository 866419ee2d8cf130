#include "targets.hpp"

#include <iterator>

#if defined(SONOWEAVE_X86_64)
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace sonoweave::simd {

namespace {

bool always() noexcept { return true; }

#if defined(SONOWEAVE_X86_64)
struct Cpuid {
    std::uint32_t eax, ebx, ecx, edx;
};

Cpuid cpuid(std::uint32_t leaf, std::uint32_t subleaf) noexcept {
    Cpuid r{};
#if defined(_MSC_VER)
    int v[4];
    __cpuidex(v, static_cast<int>(leaf), static_cast<int>(subleaf));
    r = {static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
         static_cast<std::uint32_t>(v[2]), static_cast<std::uint32_t>(v[3])};
#else
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
    return r;
}

// XCR0: the register state the OS saves on a context switch. Only after OSXSAVE.
std::uint64_t xcr0() noexcept {
#if defined(_MSC_VER)
    return _xgetbv(0);
#else
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
#endif
}

constexpr std::uint64_t bit(unsigned n) noexcept { return std::uint64_t{1} << n; }

// The CPU has every bit of `need7` in CPUID leaf 7's EBX (and AVX), and the OS saves
// every state component in `state`.
bool has(std::uint32_t need7, std::uint64_t state) noexcept {
    if (cpuid(0, 0).eax < 7) return false;
    const std::uint32_t ecx1 = cpuid(1, 0).ecx;
    const bool osxsave = ecx1 & bit(27), avx = ecx1 & bit(28);
    if (!osxsave || !avx || (xcr0() & state) != state) return false;
    return (cpuid(7, 0).ebx & need7) == need7;
}

// XCR0: SSE and AVX (YMM upper halves); AVX-512 adds opmask, ZMM0-15 upper halves, ZMM16-31.
constexpr std::uint64_t ymm_state = bit(1) | bit(2);
constexpr std::uint64_t zmm_state = ymm_state | bit(5) | bit(6) | bit(7);
// CPUID leaf 7, EBX.
constexpr std::uint32_t avx2_bit = bit(5);
constexpr std::uint32_t avx512_bits = bit(16) | bit(17) | bit(30) | bit(31);  // F, DQ, BW, VL

bool has_avx512() noexcept { return has(avx2_bit | avx512_bits, zmm_state); }
bool has_avx2() noexcept { return has(avx2_bit, ymm_state); }
#endif

constexpr Target list[] = {
#define SONOWEAVE_TARGET(id, name, check) {name, Isa::id, check},
    SONOWEAVE_TARGETS(SONOWEAVE_TARGET)
#undef SONOWEAVE_TARGET
};

}  // namespace

std::span<const Target> targets() noexcept { return list; }

const Target& best() noexcept {
    // CPUID once; racing first calls find the same entry.
    static const Target& chosen = [] () -> const Target& {
        for (const Target& t : list)
            if (t.supported()) return t;
        return list[std::size(list) - 1];
    }();
    return chosen;
}

const Target* find(std::string_view name) noexcept {
    for (const Target& t : list)
        if (name == t.name) return &t;
    return nullptr;
}

}  // namespace sonoweave::simd
