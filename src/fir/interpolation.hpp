// Integer interpolation, lanes = phases of one input (FirPath::interpolation;
// InterpolationJob): input i yields outputs i up + p, p < up, each the sum of row p of
// the slot-major table (phase p with down 1) against x[i - k], k < taps.
//
// Preconditions: down 1, up >= 1; rows padded past `up`, or the table's slack, cover a
// task's lanes past the last phase. Reads x[-(taps - 1)] up to x[n - 1]; writes
// out[0, n up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "vectors.hpp"

namespace sonoweave::fir {
namespace {

template <class T>
struct InterpolationPath {
    using F = typename T::F;
    using I = typename T::I;
    static constexpr std::size_t L = T::lanes;
    static constexpr std::size_t U = in_flight;

    // V tasks from (i, p) on: a task is L phases from p of input i. The last task of an
    // input may run past `up` into the padding of the rows; its extra lanes land on the
    // next input's outputs, which a later store overwrites. Only the block's last task
    // is cut to its valid lanes.
    template <std::size_t V>
    static void interpolation_group(const InterpolationJob& j, std::size_t& i, std::size_t& p,
                                    bool last) noexcept {
        const float* x[V];
        const float* row[V];
        float* out[V];
        std::size_t valid[V];
        F acc[V];
        for (std::size_t v = 0; v < V; ++v) {
            x[v] = j.x + i;
            row[v] = j.rows + p;
            out[v] = j.out + i * j.up + p;
            valid[v] = j.up - p < L ? j.up - p : L;
            acc[v] = T::splat(0.0f);
            p += L;
            if (p >= j.up) {
                p = 0;
                ++i;
            }
        }
        const std::size_t W = j.row_stride;
        for (std::size_t k = 0; k < j.taps; ++k)
            for (std::size_t v = 0; v < V; ++v)
                acc[v] = acc[v] + T::load(row[v] + k * W) * T::splat(*(x[v] - k));
        for (std::size_t v = 0; v + 1 < V; ++v) T::store(out[v], acc[v]);
        if (last)
            store_first<T>(out[V - 1], acc[V - 1], valid[V - 1]);
        else
            T::store(out[V - 1], acc[V - 1]);
    }

    // Lanes = phases.
    static void interpolate(const InterpolationJob& j) noexcept {
        const std::size_t tasks = j.n * ((j.up + L - 1) / L);
        std::size_t i = 0, p = 0, t = 0;
        for (; tasks - t >= U; t += U) interpolation_group<U>(j, i, p, t + U == tasks);
        if (t < tasks)
            with_vectors(tasks - t, [&](auto V) { interpolation_group<decltype(V)::value>(j, i, p, true); });
    }

};

}  // namespace
}  // namespace sonoweave::fir
