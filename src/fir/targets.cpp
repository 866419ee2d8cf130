#include "targets.hpp"

#include <atomic>

namespace sonoweave::simd {

thread_local constinit const char* ran = "";

extern const Kernels portable_kernels;
extern const Kernels scalar_kernels;
#if defined(__x86_64__)
extern const Kernels avx512_kernels;
extern const Kernels avx2_kernels;
#endif

namespace {

bool always() noexcept { return true; }

#if defined(__x86_64__)
// __builtin_cpu_supports also checks that the OS saves the wider registers.
bool has_avx512() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}
bool has_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

constexpr Target list[] = {
#if defined(__x86_64__)
    {"avx512", &avx512_kernels, has_avx512},
    {"avx2", &avx2_kernels, has_avx2},
    {"sse2", &portable_kernels, always},
#else
    {"portable", &portable_kernels, always},
#endif
    {"scalar", &scalar_kernels, always},
};

// The target in use; null until the first call chooses one.
std::atomic<const Target*> chosen{nullptr};

const Target& current() noexcept {
    const Target* t = chosen.load(std::memory_order_acquire);
    if (t) return *t;
    for (const Target& candidate : list) {
        if (candidate.supported()) {
            t = &candidate;
            break;
        }
    }
    // Racing first calls all pick the same entry; keep whichever landed first, so a
    // force() that came in between is not undone.
    const Target* expected = nullptr;
    if (!chosen.compare_exchange_strong(expected, t, std::memory_order_acq_rel)) t = expected;
    return *t;
}

}  // namespace

std::span<const Target> targets() noexcept { return list; }

const Kernels& active() noexcept { return *current().kernels; }

std::string_view active_name() noexcept { return current().name; }

bool force(std::string_view name) noexcept {
    for (const Target& t : list) {
        if (name == t.name) {
            if (!t.supported()) return false;
            chosen.store(&t, std::memory_order_release);
            return true;
        }
    }
    return false;
}

std::string_view last_ran() noexcept { return ran; }

}  // namespace sonoweave::simd
