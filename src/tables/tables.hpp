// Coefficient tables: the polyphase filter design for one reduced rate ratio,
// and the process-wide registry that builds each table once and shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace sonoweave {

// The larger reduced factor a table may have. A table holds 32 * max(up, down) + 1
// taps, so at this cap one table's size (table_bytes), its design time and one converter's
// delay line have the bounds the README states. Every pair of rates from 8 kHz
// to 768 kHz, and odd pairs such as 48000 and 44101 or 96000 and 96001, reduce to
// factors below it.
inline constexpr std::uint32_t max_factor = 1u << 17;

// True when a table for (up, down) may be built: both at least 1, neither above max_factor.
bool ratio_supported(std::uint32_t up, std::uint32_t down) noexcept;

// The filter for one reduced ratio, laid out the way the kernel reads it: `up` phase
// vectors of `taps` floats each, back to back. Phase p holds the prototype taps
// p, p + up, p + 2 up, ... (newest input first in the kernel); its own length is
// phase_length(p) and the slots after that are +0.0f, so a kernel that runs all
// `taps` slots gives the same bits as one that stops at the phase's length.
//
// The kernel reads a second, slot-major copy when up > 1: output m of a stream is
// served by phase ((m + 1) down - 1) mod up, which depends only on its slot m mod up,
// so row k holds tap k of the phase serving each slot. Where it costs little (see
// row_padding) the rows run at least `slot_pad` slots past `up`, to a multiple of 16
// floats, repeating the first slots, so that any slot_pad + 1 consecutive outputs read
// one contiguous run of a row, and every row starts on a 64-byte line; otherwise
// the rows are exactly `up` long, no larger than the designed table, and a run of
// outputs stops at the end of the row. `schedule` gives the input each slot waits for:
// output s of a stream starting at acc 0 follows input
// schedule[s] = ceil((s + 1) down / up) - 1; schedule[s + up] = schedule[s] + down.
struct CoefficientTable {
    static constexpr std::size_t slot_pad = 63;  // padded rows run past `up` by this many slots
    // Floats after the last row, so that a vector begun on the last slot stays inside.
    static constexpr std::size_t row_slack = 64;

    std::uint32_t up = 1;
    std::uint32_t down = 1;
    std::size_t prototype_length = 1;  // 32 * max(up, down) + 1
    std::size_t taps = 1;              // longest phase (phase 0)
    std::unique_ptr<float[]> coeffs;   // up * taps floats

    // Slot-major copy, null when up == 1: `taps` rows of row_stride = up + row_padding(...)
    // floats, then row_slack floats; rows[k * row_stride + s] = phase(((s + 1) down - 1) mod up)[k].
    // 64-byte aligned, inside rows_storage.
    std::size_t row_stride = 0;
    const float* rows = nullptr;
    std::unique_ptr<float[]> rows_storage;
    // up + slot_pad + 1 entries, null when up == 1.
    std::unique_ptr<std::int32_t[]> schedule;

    // Staggered copy, where up and down exceed 1 and it takes at most 256 KiB (staggered_rows).
    // Its period is P = up, or lcm(up, 16) when up < 16: P slots, slot u serving output u of
    // each run of P outputs and waiting for input E[u] = ceil((u + 1) down / up) - 1
    // (staggered_schedule) from the run's start. Slots go in groups of `group` from slot 0,
    // the last group cut at P. Group g, of slots [16 g, 16 g + m), m <= 16, waits for
    // inputs E[16 g] .. E[16 g + m - 1], a span of S = E[16 g + m - 1] - E[16 g]; it holds
    // taps + S rows of 16 floats, from float 16 * staggered_first[g]. Row r, lane l holds
    // what slot 16 g + l multiplies input E[16 g + m - 1] - r by: tap r - (E[16 g + m - 1]
    // - E[16 g + l]) of its phase where that is in [0, taps), else +0.0f (and +0.0f in
    // lanes l >= m). So one row times one input, broadcast, advances every slot of the
    // group by one tap in tap order. 64-byte aligned, inside staggered_storage; all null
    // and staggered_period 0 when absent.
    static constexpr std::size_t group = 16;
    std::uint32_t staggered_period = 0;
    const float* staggered = nullptr;
    std::unique_ptr<float[]> staggered_storage;
    std::unique_ptr<std::uint32_t[]> staggered_first;     // ceil(P / 16) + 1 entries
    std::unique_ptr<std::int32_t[]> staggered_schedule;   // P entries

    // Quad copy, where the staggered copy exists, P is no multiple of 16 and this copy
    // takes at most 256 KiB (quad_rows): the same P slots and schedule, in groups of `quad`
    // slots. Group g, of slots [4 g, 4 g + m), m <= 4, holds taps + S rows of 4 floats (S
    // its span, as above), from float 4 * quad_first[g]; float l of row r holds what slot
    // 4 g + l multiplies input E[4 g + m - 1] - r by, and +0.0f for l >= m. Spread over
    // lanes 4 l + p, p < 4, one row times a vector holding in those lanes that input of
    // period p advances four slots in each of four periods by one tap in tap order.
    // 64-byte aligned, inside quad_storage; all null when absent.
    static constexpr std::size_t quad = 4;
    const float* quad_rows = nullptr;
    std::unique_ptr<float[]> quad_storage;
    std::unique_ptr<std::uint32_t[]> quad_first;          // ceil(P / 4) + 1 entries

    const float* phase(std::size_t p) const noexcept { return coeffs.get() + p * taps; }
    std::size_t phase_length(std::size_t p) const noexcept {
        return (prototype_length - 1 - p) / up + 1;
    }
};

// The slots the rows of (up, down) run past `up`: slot_pad, rounded up so that the rows
// are a multiple of 16 floats, when the padded copy is no larger than the table itself
// or than 256 KiB, else 0. Precondition: ratio_supported.
std::size_t row_padding(std::uint32_t up, std::uint32_t down) noexcept;

// The rows of 16 floats in the staggered copy of (up, down), or 0 when the table has none.
// Precondition: ratio_supported(up, down).
std::size_t staggered_rows(std::uint32_t up, std::uint32_t down) noexcept;

// The rows of 4 floats in the quad copy of (up, down), or 0 when the table has none.
// Precondition: ratio_supported(up, down).
std::size_t quad_rows(std::uint32_t up, std::uint32_t down) noexcept;

// The staggered copy's period: up, or lcm(up, 16) when up < 16. Precondition: up >= 1.
std::uint32_t staggered_period(std::uint32_t up) noexcept;

// The bytes a table for (up, down) keeps for its life, all its layouts counted. Design
// needs only a list of up + 63 pointers beyond them. Precondition: ratio_supported(up, down).
std::uint64_t table_bytes(std::uint32_t up, std::uint32_t down) noexcept;

// Designs the table for (up, down). Precondition: ratio_supported(up, down).
// Throws std::bad_alloc when its memory cannot be had.
std::shared_ptr<const CoefficientTable> build_table(std::uint32_t up, std::uint32_t down);

// The sine and cosine a design evaluates: build_table's are ours (trig.hpp); a test may
// hand in another pair to compare the designs they give.
struct DesignTrig {
    double (*sine)(double);
    double (*cosine)(double);
};
std::shared_ptr<const CoefficientTable> build_table(std::uint32_t up, std::uint32_t down, DesignTrig trig);

// Euclid on unsigned 32-bit values; both arguments non-zero.
std::uint32_t gcd32(std::uint32_t a, std::uint32_t b) noexcept;

struct ReducedRatio {
    std::uint32_t up;    // out_rate / g
    std::uint32_t down;  // in_rate / g
};
// Precondition: both rates non-zero.
ReducedRatio reduce(std::uint32_t in_rate, std::uint32_t out_rate) noexcept;

// A new table would take the registry past its memory budget.
class BudgetExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one process-wide registry. Tables are built under its mutex, never removed and
// never changed once published, so readers need no lock.
namespace registry {
// The budget for all tables together, by default.
inline constexpr std::uint64_t default_budget = std::uint64_t{1} << 30;

// The shared table for (up, down), built on first request. Precondition:
// ratio_supported(up, down). Throws std::bad_alloc or BudgetExceeded (the registry is
// left unchanged and healthy), or std::logic_error "table registry poisoned: ..." once
// poisoned.
std::shared_ptr<const CoefficientTable> get_table(std::uint32_t up, std::uint32_t down);
std::uint64_t count();

// The budget for the bytes of all tables (table_bytes); tables already built stay
// whatever it is set to.
void set_budget(std::uint64_t bytes) noexcept;
std::uint64_t budget() noexcept;
std::uint64_t bytes_in_use();
}  // namespace registry

}  // namespace sonoweave
