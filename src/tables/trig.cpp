#include "trig.hpp"

#include <cfloat>

// Double arithmetic must round each operation to double, as on every 64-bit target.
static_assert(FLT_EVAL_METHOD == 0, "double expressions must be evaluated in double");

namespace sonoweave {
namespace {

// pi/2 in three 33-bit parts and a tail: k * P1, k * P2 and k * P3 are exact for
// |k| < 2^20, and P1 + P2 + P3 + P3t matches pi/2 to about 2^-157.
constexpr double P1 = 0x1.921fb544p+0;
constexpr double P2 = 0x1.0b4611a6p-34;
constexpr double P3 = 0x1.3198a2ep-69;
constexpr double P3t = 0x1.b839a252049c1p-104;
constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
// Adding and subtracting 1.5 * 2^52 rounds a double of magnitude below 2^51 to an integer.
constexpr double round_shift = 0x1.8p52;

// Minimax coefficients on [-pi/4, pi/4] as published with fdlibm:
// sin r = r + r^3 (S1 + r^2 S2 + ... + r^10 S6), relative error below 2^-58;
// cos r = 1 - r^2/2 + r^4 (C1 + r^2 C2 + ... + r^10 C6), error below 2^-58.
constexpr double S1 = -1.66666666666666324348e-01;
constexpr double S2 = 8.33333333332248946124e-03;
constexpr double S3 = -1.98412698298579493134e-04;
constexpr double S4 = 2.75573137070700676789e-06;
constexpr double S5 = -2.50507602534068634195e-08;
constexpr double S6 = 1.58969099521155010221e-10;
constexpr double C1 = 4.16666666666666019037e-02;
constexpr double C2 = -1.38888888888741095749e-03;
constexpr double C3 = 2.48015872894767294178e-05;
constexpr double C4 = -2.75573143513906633035e-07;
constexpr double C5 = 2.08757232129817482790e-09;
constexpr double C6 = -1.13596475577881948265e-11;

// a + b = s + e exactly, for any magnitudes (Knuth's two-sum).
struct Sum {
    double s, e;
};
Sum two_sum(double a, double b) noexcept {
    const double s = a + b;
    const double bb = s - a;
    const double e = (a - (s - bb)) + (b - bb);
    return {s, e};
}

// x = k pi/2 + (hi + lo), |hi + lo| <= pi/4 (a hair more when x (2/pi) rounds to a
// half). hi + lo is good to 2^-70 relative or better, even for the double below 2^19
// nearest a multiple of pi/2 (29 pi/2, 2^-60.5 away).
struct Reduced {
    long long k;
    double hi, lo;
};
Reduced reduce_half_pi(double x) noexcept {
    const double kd = (x * two_over_pi + round_shift) - round_shift;
    // Exact: k P1 has at most 53 bits, and lies within a factor 2 of x when k != 0.
    const double r = x - kd * P1;
    const Sum a = two_sum(r, -(kd * P2));
    const Sum b = two_sum(a.s, -(kd * P3));
    const Sum c = two_sum(b.s, (a.e + b.e) - kd * P3t);
    return {static_cast<long long>(kd), c.s, c.e};
}

// a * b = p + e exactly (Dekker's product, halves split by Veltkamp) unless a * b
// underflows; |a|, |b| < 2^995.
struct Prod {
    double p, e;
};
Prod two_prod(double a, double b) noexcept {
    const double split = 134217729.0;  // 2^27 + 1
    const double ca = split * a, cb = split * b;
    const double ah = ca - (ca - a), al = a - ah;
    const double bh = cb - (cb - b), bl = b - bh;
    const double p = a * b;
    const double e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
    return {p, e};
}

// The two leading terms of each kernel are summed exactly and rounded once; only the
// terms below them (under 1/40 of the result) carry rounding errors of their own.

// sin(x + y), |x| <= pi/4 (a hair more), |y| below an ulp of x.
double sin_kernel(double x, double y) noexcept {
    const Prod z = two_prod(x, x);
    const Prod v = two_prod(z.p, x);
    const double vl = v.e + z.e * x;  // x^3 = v.p + vl
    const Prod t = two_prod(v.p, S1);
    const double zz = z.p;
    const double higher = (v.p * zz) * (S2 + zz * (S3 + zz * (S4 + zz * (S5 + zz * S6))));
    const double tail = ((t.e + vl * S1) + higher) + (y - (0.5 * zz) * y);
    const Sum s = two_sum(x, t.p);
    return s.s + (s.e + tail);
}

// cos(x + y), |x| <= pi/4 (a hair more), |y| below an ulp of x.
double cos_kernel(double x, double y) noexcept {
    const Prod z = two_prod(x, x);
    const Sum w = two_sum(1.0, -(0.5 * z.p));
    const Prod z2 = two_prod(z.p, z.p);
    const double z2l = z2.e + (2.0 * z.p) * z.e;  // x^4 = z2.p + z2l
    const Prod c = two_prod(z2.p, C1);
    const double zz = z.p;
    const double higher = (z2.p * zz) * (C2 + zz * (C3 + zz * (C4 + zz * (C5 + zz * C6))));
    const double tail = (((w.e - 0.5 * z.e) + (c.e + z2l * C1)) + higher) - x * y;
    const Sum s = two_sum(w.s, c.p);
    return s.s + (s.e + tail);
}

}  // namespace

double sine(double x) noexcept {
    if (x == 0.0) return x;  // keeps the sign of zero
    const Reduced q = reduce_half_pi(x);
    switch (q.k & 3) {
    case 0: return sin_kernel(q.hi, q.lo);
    case 1: return cos_kernel(q.hi, q.lo);
    case 2: return -sin_kernel(q.hi, q.lo);
    default: return -cos_kernel(q.hi, q.lo);
    }
}

double cosine(double x) noexcept {
    const Reduced q = reduce_half_pi(x);
    switch (q.k & 3) {
    case 0: return cos_kernel(q.hi, q.lo);
    case 1: return -sin_kernel(q.hi, q.lo);
    case 2: return -cos_kernel(q.hi, q.lo);
    default: return sin_kernel(q.hi, q.lo);
    }
}

}  // namespace sonoweave
