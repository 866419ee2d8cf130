// What the core takes from the platform: checked size arithmetic, and the CPU
// features that pick the kernel target.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/checked.hpp"
#include "simd/targets.hpp"

using namespace sonoweave;

namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();

struct Operands {
    std::uint64_t a, b;
};

// Products and sums at the edge of 64 bits, and of 32 bits for the narrowing results.
constexpr Operands edges[] = {
    {0, 0}, {0, max64}, {max64, 0}, {1, max64}, {max64, 1}, {2, max64 / 2}, {2, max64 / 2 + 1},
    {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, {max32, max32}, {max32, 1}, {max32, 2},
    {std::uint64_t{1} << 31, 2}, {65536, 65536}, {65535, 65537}, {max64 - 1, 1}, {max64 / 3, 3},
    {max64 / 3 + 1, 3}, {12345, 678910},
};

template <class R>
void expect_plain_matches_checked(const Operands& o) {
    R plain{}, builtin{};
    const bool mul_fits = checked_detail::mul_plain(o.a, o.b, plain);
    EXPECT_EQ(mul_fits, checked_mul(o.a, o.b, builtin)) << o.a << " * " << o.b;
    EXPECT_TRUE(!mul_fits || plain == builtin) << o.a << " * " << o.b;
    const bool add_fits = checked_detail::add_plain(o.a, o.b, plain);
    EXPECT_EQ(add_fits, checked_add(o.a, o.b, builtin)) << o.a << " + " << o.b;
    EXPECT_TRUE(!add_fits || plain == builtin) << o.a << " + " << o.b;
}

}  // namespace

// Where the compiler has the overflow builtins, the plain forms (the other compilers'
// path) must agree with them; where it has not, both sides are the plain forms and
// the exact expectations below still hold.
TEST(Checked, PlainFormsAgreeWithTheCompilersOnEveryEdge) {
    for (const Operands& o : edges) {
        expect_plain_matches_checked<std::uint64_t>(o);
        expect_plain_matches_checked<std::uint32_t>(o);
        expect_plain_matches_checked<std::uint16_t>(o);
    }
}

TEST(Checked, ExactResults) {
    std::uint64_t r64 = 0;
    EXPECT_TRUE(checked_mul(max32, max32 + std::uint64_t{2}, r64));
    EXPECT_EQ(r64, max64);
    EXPECT_FALSE(checked_mul(max32 + std::uint64_t{1}, max32 + std::uint64_t{1}, r64));
    EXPECT_TRUE(checked_add(max64 - 5, 5u, r64));
    EXPECT_EQ(r64, max64);
    EXPECT_FALSE(checked_add(max64 - 5, 6u, r64));

    std::uint32_t r32 = 0;
    EXPECT_TRUE(checked_mul(std::uint64_t{65535}, std::uint64_t{65537}, r32));
    EXPECT_EQ(r32, max32);
    EXPECT_FALSE(checked_mul(std::uint64_t{65536}, std::uint64_t{65536}, r32));
    EXPECT_FALSE(checked_add(std::uint64_t{max32}, 1u, r32));
    std::size_t rs = 0;
    EXPECT_FALSE(checked_mul(std::numeric_limits<std::size_t>::max(), std::size_t{2}, rs));
}

#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__) && !defined(_MSC_VER)
// The kernel targets read CPUID and XCR0 themselves (clang-cl has no
// __builtin_cpu_supports); the compiler's runtime is an independent second opinion.
TEST(Cpu, TargetsAgreeWithTheCompilersFeatureCheck) {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    int seen = 0;
    for (const simd::Target& t : simd::targets()) {
        const std::string_view name = t.name;
        const bool want = name == "avx512" ? avx512 : name == "avx2" ? avx2 : true;
        EXPECT_EQ(t.supported(), want) << name;
        ++seen;
    }
    EXPECT_EQ(seen, 4);
}
#endif
