// The bound probe on its own: the best ns per output of the fixed-order loop of
// bound.hpp. Usage: bound [TAPS [REPEATS]] (taps 1 to 1024; 33 and 7 by default).
#include <cstdio>
#include <cstdlib>

#include "bound.hpp"

int main(int argc, char** argv) {
    const int taps = argc > 1 ? std::atoi(argv[1]) : 33;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
    if (taps < 1 || taps > 1024 || reps < 1 || !__builtin_cpu_supports("avx2")) {
        std::fprintf(stderr, "usage: bound [TAPS 1..1024 [REPEATS]]; needs AVX2\n");
        return 2;
    }
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const double ns = sonoweave::bench::bound_once(taps, 200000);
        if (ns < best) best = ns;
    }
    std::printf("%.4f ns/output (%d lanes, %d taps)\n", best, sonoweave::bench::bound_lanes(), taps);
}
