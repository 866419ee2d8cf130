#include "tables.hpp"
#include "trig.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../common/memory.hpp"

namespace sonoweave {

namespace {

// Taps of the longest phase: below 2^23 for a supported ratio.
std::size_t taps_of(Ratio r) noexcept { return static_cast<std::size_t>(r.taps()); }

}  // namespace

std::size_t row_padding(Ratio r) noexcept {
    const std::size_t P = r.up, taps = taps_of(r);
    if (P == 1) return 0;
    // Slots from a multiple of 16 then load whole 64-byte lines on every tap; calls that run
    // whole periods from slot 0 gain most (kernels_bench: 44100 <-> 48000, converter 20 ms).
    const std::size_t pad = (P + layout::slot_pad + 15) / 16 * 16 - P;
    return taps * (P + pad) * sizeof(float) <= layout::max_copy_bytes ? pad : 0;
}

namespace {

// The input slot s waits for in a stream that starts at acc 0.
std::uint64_t waits_for(std::uint64_t s, std::uint64_t up, std::uint64_t down) noexcept {
    return ((s + 1) * down + up - 1) / up - 1;
}

// The span of inputs group g of `size` slots of a period of P slots waits for.
std::size_t group_span(std::size_t g, std::size_t size, std::uint64_t P, std::uint64_t up,
                       std::uint64_t down) noexcept {
    const std::uint64_t first = g * size;
    const std::uint64_t last = std::min<std::uint64_t>(first + size, P) - 1;
    return static_cast<std::size_t>(waits_for(last, up, down) - waits_for(first, up, down));
}

// The rows of a copy in groups of `size` slots over the staggered period: each group
// adds its span to the taps.
std::size_t grouped_rows(std::size_t size, std::uint64_t P, std::size_t taps, std::uint64_t up,
                         std::uint64_t down) noexcept {
    std::size_t rows = 0;
    for (std::size_t g = 0; g < (P + size - 1) / size; ++g) rows += taps + group_span(g, size, P, up, down);
    return rows;
}

// Lays out a copy in groups of `size` slots over the period P (schedule E), in rows of
// W floats from `st`, slot l of a group in float l; first[g] gets each group's first row.
void lay_out_groups(const CoefficientTable& t, std::size_t size, std::size_t W, std::size_t P,
                    const std::int32_t* E, float* st, std::uint32_t* first_row) {
    const std::uint64_t up = t.up, down = t.down;
    const std::size_t groups = (P + size - 1) / size;
    std::size_t row = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        first_row[g] = static_cast<std::uint32_t>(row);
        const std::size_t first = g * size, m = std::min(P - first, size);
        for (std::size_t l = 0; l < m; ++l) {
            const float* phase = t.phase(((first + l + 1) * down - 1) % up);
            // Input E[last] - r is tap r - lag of this slot.
            const std::size_t lag = static_cast<std::size_t>(E[first + m - 1] - E[first + l]);
            for (std::size_t k = 0; k < t.taps; ++k) st[(row + lag + k) * W + l] = phase[k];
        }
        row += t.taps + group_span(g, size, P, up, down);
    }
    first_row[groups] = static_cast<std::uint32_t>(row);
}

}  // namespace

std::uint32_t staggered_period(std::uint32_t up) noexcept {
    return up < layout::staggered_slots ? up * (16 / gcd32(up, 16)) : up;
}

std::size_t copy_rows(Ratio r, std::size_t slots) noexcept {
    return grouped_rows(slots, staggered_period(r.up), taps_of(r), r.up, r.down);
}

bool layouts_allowed(Ratio r, Layouts layouts) noexcept {
    if (layouts.quad && !layouts.staggered) return false;
    return !layouts.staggered || (r.up >= 2 && r.down >= 2 && r.up <= 4096 && r.down <= 4096);
}

std::uint64_t table_bytes(Ratio r, Layouts layouts) noexcept {
    const std::size_t P = r.up, taps = taps_of(r);
    std::uint64_t floats = std::uint64_t{P} * taps;
    std::uint64_t ints = 0;
    if (P > 1) {
        floats += std::uint64_t{taps} * (P + row_padding(r)) + CoefficientTable::row_slack + 15;
        ints += P + layout::slot_pad + 1;
        const std::size_t period = staggered_period(r.up);
        if (layouts.staggered) {
            constexpr std::size_t G = layout::staggered_slots;
            floats += (copy_rows(r, G) + 1) * G - 1;
            ints += (period + G - 1) / G + 1 + period;
        }
        if (layouts.quad) {
            constexpr std::size_t Q = layout::quad_slots;
            floats += copy_rows(r, Q) * Q + 15;
            ints += (period + Q - 1) / Q + 1;
        }
    }
    // The record and the shared pointer's control block.
    return 4 * (floats + ints) + sizeof(CoefficientTable) + 64;
}

std::shared_ptr<const CoefficientTable> build_table(Ratio r, Layouts layouts) {
    return build_table(r, layouts, {sine, cosine});
}

std::shared_ptr<const CoefficientTable> build_table(Ratio r, Layouts layouts, DesignTrig trig) {
    // Windowed sinc, 16 zero crossings each side, cut off at the lower Nyquist
    // frequency; every phase normalised to unit DC gain. The order of every
    // operation below is fixed, and no C library function is called: tables are
    // bit-identical from build to build and from platform to platform.
    const std::uint32_t up = r.up, down = r.down;
    const std::size_t P = up, F = r.factor(), N = static_cast<std::size_t>(r.prototype_length());
    const double g = 2.0 * (0.5 / static_cast<double>(F));
    const double pi = 3.141592653589793;
    const double two_pi = 6.283185307179586;
    const double centre = static_cast<double>(r.half_length());
    const double span = static_cast<double>(2 * r.half_length());

    auto table = std::make_shared<CoefficientTable>();
    table->up = static_cast<std::uint32_t>(P);
    table->down = down;
    table->layouts = layouts;
    table->prototype_length = N;
    table->taps = taps_of(r);
    table->coeffs = std::make_unique<float[]>(P * table->taps);  // zero-filled

    // Each prototype tap is rounded to float as it is made and goes straight to its phase.
    float* const c = table->coeffs.get();
    for (std::size_t n = 0; n < N; ++n) {
        const double x = (static_cast<double>(n) - centre) * g;
        double s;
        if ((x < 0.0 ? -x : x) < 1e-12) {
            s = 1.0;
        } else {
            const double y = x * pi;
            s = trig.sine(y) / y;
        }
        const double theta = (static_cast<double>(n) * two_pi) / span;
        const double w = ((trig.cosine(theta) * -0.48829 + 0.35875) +
                          trig.cosine(theta + theta) * 0.14128) +
                         trig.cosine(theta * 3.0) * -0.01168;
        const double h = w * (s * g);
        c[(n % P) * table->taps + n / P] = static_cast<float>(h);
    }

    for (std::size_t p = 0; p < P; ++p) {
        float* cp = table->coeffs.get() + p * table->taps;
        const std::size_t K = table->phase_length(p);
        double sum = 0.0;
        for (std::size_t k = 0; k < K; ++k) sum += static_cast<double>(cp[k]);
        if ((sum < 0.0 ? -sum : sum) > 1e-12)
            for (std::size_t k = 0; k < K; ++k)
                cp[k] = static_cast<float>(static_cast<double>(cp[k]) / sum);
    }

    if (P > 1) {
        const std::uint64_t up64 = P, down64 = down;
        const std::size_t pad = row_padding(r);
        const std::size_t W = P + pad;
        table->row_stride = W;
        // 15 floats more than the rows, to start them on a 64-byte line.
        table->rows_storage = std::make_unique<float[]>(table->taps * W + CoefficientTable::row_slack + 15);
        float* const rows = on_line(table->rows_storage.get());
        table->rows = rows;
        const std::size_t E = P + layout::slot_pad + 1;
        table->schedule = uninitialized_array<std::int32_t>(E);
        std::vector<const float*> serving(W);
        for (std::size_t s = 0; s < W; ++s) serving[s] = table->phase(((s + 1) * down64 - 1) % up64);
        for (std::size_t k = 0; k < table->taps; ++k) {
            float* row = rows + k * W;
            for (std::size_t s = 0; s < W; ++s) row[s] = serving[s][k];
        }
        // At most (up + 64) down / up <= 65 * max_factor: fits an int32.
        for (std::size_t s = 0; s < E; ++s)
            table->schedule[s] = static_cast<std::int32_t>(waits_for(s, up64, down64));

        if (layouts.staggered) {
            constexpr std::size_t G = layout::staggered_slots;
            const std::size_t total = copy_rows(r, G);
            const std::size_t Pv = staggered_period(up), groups = (Pv + G - 1) / G;
            table->staggered_storage = std::make_unique<float[]>((total + 1) * G - 1);  // zero-filled
            float* const st = on_line(table->staggered_storage.get());
            table->staggered = st;
            table->staggered_first = uninitialized_array<std::uint32_t>(groups + 1);
            table->staggered_period = static_cast<std::uint32_t>(Pv);
            table->staggered_schedule = uninitialized_array<std::int32_t>(Pv);
            std::int32_t* const sched = table->staggered_schedule.get();
            // Below P down / up + 1 <= 2^24: fits an int32.
            for (std::size_t u = 0; u < Pv; ++u) sched[u] = static_cast<std::int32_t>(waits_for(u, up64, down64));
            lay_out_groups(*table, G, G, Pv, sched, st, table->staggered_first.get());

            if (layouts.quad) {
                constexpr std::size_t Q = layout::quad_slots;
                const std::size_t quads = copy_rows(r, Q);
                table->quad_storage = std::make_unique<float[]>(quads * Q + 15);  // zero-filled
                float* const qt = on_line(table->quad_storage.get());
                table->quad_rows = qt;
                table->quad_first = uninitialized_array<std::uint32_t>((Pv + Q - 1) / Q + 1);
                lay_out_groups(*table, Q, Q, Pv, sched, qt, table->quad_first.get());
            }
        }
    }
    return table;
}

namespace registry {
namespace {

struct State {
    std::mutex mutex;
    bool poisoned = false;
    std::uint64_t bytes = 0;  // table_bytes of every table built
    std::unordered_map<std::uint64_t, std::shared_ptr<const CoefficientTable>> tables;
};

// Created on first use and never destroyed: tables outlive every converter, and a
// thread still converting at interpreter shutdown must not see them torn down.
State& state() {
    static State* s = new State;
    return *s;
}

std::atomic<std::uint64_t> budget_bytes{default_budget};

// A contract text, kept exactly: it reaches Python as a PanicException's message, which
// callers match byte for byte, PoisonError and all (see src/binding/texts.hpp).
[[noreturn]] void poisoned() {
    throw std::logic_error("table registry poisoned: PoisonError { .. }");
}

std::uint64_t mib(std::uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

}  // namespace

std::shared_ptr<const CoefficientTable> get_table(Ratio r, Layouts layouts) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.poisoned) poisoned();
    // Each factor takes 18 bits (max_factor = 2^17), the copies two more.
    static_assert(max_factor < (1u << 18));
    const std::uint64_t key = (std::uint64_t{r.up} << 20 | std::uint64_t{r.down} << 2 |
                               std::uint64_t{layouts.staggered} << 1 | std::uint64_t{layouts.quad});
    if (auto it = s.tables.find(key); it != s.tables.end()) return it->second;
    if (!r.supported() || !layouts_allowed(r, layouts)) throw std::logic_error("table ratio out of range");
    const std::uint64_t need = table_bytes(r, layouts), limit = budget();
    if (need > limit || s.bytes > limit - need)
        throw BudgetExceeded("the table for the ratio " + std::to_string(r.down) + ":" + std::to_string(r.up) +
                             " needs " + std::to_string(mib(need)) + " MiB, and " +
                             std::to_string(mib(s.bytes)) + " MiB of the table memory budget of " +
                             std::to_string(mib(limit)) +
                             " MiB are in use (SONOWEAVE_TABLE_BUDGET_MB sets the budget)");
    try {
        s.tables.reserve(s.tables.size() + 1);
        auto table = build_table(r, layouts);
        s.tables.emplace(key, table);
        s.bytes += need;
        return table;
    } catch (const std::bad_alloc&) {
        throw;  // nothing was inserted; the registry stays healthy
    } catch (...) {
        s.poisoned = true;
        throw;
    }
}

std::uint64_t count() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.poisoned) poisoned();
    return s.tables.size();
}

void set_budget(std::uint64_t bytes) noexcept { budget_bytes.store(bytes, std::memory_order_relaxed); }

std::uint64_t budget() noexcept { return budget_bytes.load(std::memory_order_relaxed); }

std::uint64_t bytes_in_use() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.poisoned) poisoned();
    return s.bytes;
}

}  // namespace registry
}  // namespace sonoweave
