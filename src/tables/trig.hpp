// Sine and cosine of our own, for the table design: the same bits from every
// compiler, CPU and C library (no FMA, a fixed order of operations, no library call).
#pragma once

namespace sonoweave {

// Radians. Precondition: |x| < 2^19 (the design needs |x| <= 16 pi). Error below 0.55
// ulp (measured); about 1 result in 100 is 1 ulp from glibc's, and the tables come out
// bit for bit as they did with std::sin and std::cos on glibc x86-64.
double sine(double x) noexcept;
double cosine(double x) noexcept;

}  // namespace sonoweave
