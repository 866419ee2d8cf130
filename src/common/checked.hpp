// Checked unsigned arithmetic for sizes and counts, below every layer of the core.
// Each returns false, leaving out unspecified, when the exact result does not fit in out.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__has_builtin)
#if __has_builtin(__builtin_mul_overflow) && __has_builtin(__builtin_add_overflow)
#define SONOWEAVE_OVERFLOW_BUILTINS 1
#endif
#endif

namespace sonoweave {

namespace checked_detail {

template <class A, class B, class R>
constexpr void require_unsigned() noexcept {
    static_assert(std::is_unsigned_v<A> && std::is_unsigned_v<B> && std::is_unsigned_v<R> &&
                      sizeof(A) <= 8 && sizeof(B) <= 8 && sizeof(R) <= 8,
                  "unsigned integers of at most 64 bits");
}

template <class R>
constexpr bool narrow(std::uint64_t v, R& out) noexcept {
    if (v > std::numeric_limits<R>::max()) return false;
    out = static_cast<R>(v);
    return true;
}

// The plain forms, for compilers without the builtins (and for the tests, which
// hold them to the builtins).
template <class A, class B, class R>
constexpr bool mul_plain(A a, B b, R& out) noexcept {
    require_unsigned<A, B, R>();
    const std::uint64_t x = a, y = b;
    if (x != 0 && y > std::numeric_limits<std::uint64_t>::max() / x) return false;
    return narrow(x * y, out);
}

template <class A, class B, class R>
constexpr bool add_plain(A a, B b, R& out) noexcept {
    require_unsigned<A, B, R>();
    const std::uint64_t x = a, y = b;
    if (y > std::numeric_limits<std::uint64_t>::max() - x) return false;
    return narrow(x + y, out);
}

}  // namespace checked_detail

template <class A, class B, class R>
[[nodiscard]] constexpr bool checked_mul(A a, B b, R& out) noexcept {
#if defined(SONOWEAVE_OVERFLOW_BUILTINS)
    checked_detail::require_unsigned<A, B, R>();
    return !__builtin_mul_overflow(a, b, &out);
#else
    return checked_detail::mul_plain(a, b, out);
#endif
}

template <class A, class B, class R>
[[nodiscard]] constexpr bool checked_add(A a, B b, R& out) noexcept {
#if defined(SONOWEAVE_OVERFLOW_BUILTINS)
    checked_detail::require_unsigned<A, B, R>();
    return !__builtin_add_overflow(a, b, &out);
#else
    return checked_detail::add_plain(a, b, out);
#endif
}

}  // namespace sonoweave
