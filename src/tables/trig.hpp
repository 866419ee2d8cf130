// Sine and cosine of our own, for the table design: the same bits from every
// compiler, CPU and C library (no FMA, a fixed order of operations, no library call).
#pragma once

namespace sonoweave {

// Radians. Precondition: |x| < 2^19 (the design needs |x| <= 16 pi). Identical on every
// platform and correctly rounded on most arguments; over the design's arguments never
// more than an ulp from glibc's, and the tables come out bit for bit as they did with
// std::sin and std::cos on glibc x86-64. tests/core/test_trig.cpp measures the accuracy.
double sine(double x) noexcept;
double cosine(double x) noexcept;

}  // namespace sonoweave
