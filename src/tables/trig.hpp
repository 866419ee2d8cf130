// Sine and cosine of our own, for the table design: the same bits from every
// compiler, CPU and C library (no FMA, a fixed order of operations, no library call).
#pragma once

namespace sonoweave {

// Radians. Precondition: |x| < 2^19 (the design needs |x| < 17 pi). Error below one
// ulp; on glibc x86-64 the tables come out bit for bit as they did with std::sin/cos.
double sine(double x) noexcept;
double cosine(double x) noexcept;

}  // namespace sonoweave
