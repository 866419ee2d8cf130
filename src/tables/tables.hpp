// Coefficient tables: the polyphase filter design for one reduced rate ratio, in the
// layouts the kernels read, and the process-wide registry that builds each table once
// and shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "../common/ratio.hpp"
#include "layouts.hpp"

namespace sonoweave {

// The optional copies a table holds beyond its phases and, where up > 1, its slot-major
// rows. The filter's plan (fir/plan.hpp) says which its target reads; the registry keeps
// one table per ratio and set.
struct Layouts {
    bool staggered = false;
    bool quad = false;  // only with staggered

    friend bool operator==(Layouts, Layouts) noexcept = default;
};

// The filter for one reduced ratio, laid out the way the kernels read it: `up` phase
// vectors of `taps` floats each, back to back. Phase p holds the prototype taps
// p, p + up, p + 2 up, ... (newest input first in the kernel); its own length is
// phase_length(p) and the slots after that are +0.0f, so a kernel that runs all
// `taps` slots gives the same bits as one that stops at the phase's length.
//
// The kernels read a second, slot-major copy when up > 1: output m of a stream is
// served by phase ((m + 1) down - 1) mod up, which depends only on its slot m mod up,
// so row k holds tap k of the phase serving each slot. Where it costs little (see
// row_padding) the rows run at least layout::slot_pad slots past `up`, to a multiple of
// 16 floats, repeating the first slots, so that any layout::max_group consecutive outputs
// read one contiguous run of a row, and every row starts on a 64-byte line; otherwise
// the rows are exactly `up` long, no larger than the designed table, and a run of
// outputs stops at the end of the row. `schedule` gives the input each slot waits for:
// output s of a stream starting at acc 0 follows input
// schedule[s] = ceil((s + 1) down / up) - 1; schedule[s + up] = schedule[s] + down.
struct CoefficientTable {
    // Floats after the last row, so that a vector begun on the last slot stays inside.
    static constexpr std::size_t row_slack = 64;

    std::uint32_t up = 1;
    std::uint32_t down = 1;
    Layouts layouts;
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

    // Staggered copy (layouts.staggered). Its period is P = up, or lcm(up, 16) when up < 16:
    // P slots, slot u serving output u of each run of P outputs and waiting for input
    // E[u] = ceil((u + 1) down / up) - 1 (staggered_schedule) from the run's start. Slots
    // go in groups of layout::staggered_slots (16) from slot 0, the last group cut at P.
    // Group g, of slots [16 g, 16 g + m), m <= 16, waits for inputs E[16 g] .. E[16 g + m - 1],
    // a span of S = E[16 g + m - 1] - E[16 g]; it holds taps + S rows of 16 floats, from
    // float 16 * staggered_first[g]. Row r, lane l holds what slot 16 g + l multiplies
    // input E[16 g + m - 1] - r by: tap r - (E[16 g + m - 1] - E[16 g + l]) of its phase
    // where that is in [0, taps), else +0.0f (and +0.0f in lanes l >= m). So one row times
    // one input, broadcast, advances every slot of the group by one tap in tap order.
    // 64-byte aligned, inside staggered_storage; all null and staggered_period 0 when absent.
    std::uint32_t staggered_period = 0;
    const float* staggered = nullptr;
    std::unique_ptr<float[]> staggered_storage;
    std::unique_ptr<std::uint32_t[]> staggered_first;     // ceil(P / 16) + 1 entries
    std::unique_ptr<std::int32_t[]> staggered_schedule;   // P entries

    // Quad copy (layouts.quad): the same P slots and schedule, in groups of
    // layout::quad_slots (4). Group g, of slots [4 g, 4 g + m), m <= 4, holds taps + S rows
    // of 4 floats (S its span, as above), from float 4 * quad_first[g]; float l of row r
    // holds what slot 4 g + l multiplies input E[4 g + m - 1] - r by, and +0.0f for l >= m.
    // Spread over lanes 4 l + p, p < 4, one row times a vector holding in those lanes that
    // input of period p advances four slots in each of four periods by one tap in tap
    // order. 64-byte aligned, inside quad_storage; all null when absent.
    const float* quad_rows = nullptr;
    std::unique_ptr<float[]> quad_storage;
    std::unique_ptr<std::uint32_t[]> quad_first;          // ceil(P / 4) + 1 entries

    const float* phase(std::size_t p) const noexcept { return coeffs.get() + p * taps; }
    std::size_t phase_length(std::size_t p) const noexcept {
        return (prototype_length - 1 - p) / up + 1;
    }
};

// The slots the rows of r run past `up`: slot_pad, rounded up so that the rows are a
// multiple of 16 floats, when the padded copy is no larger than the table itself or than
// layout::max_copy_bytes, else 0. Precondition: r.supported().
std::size_t row_padding(Ratio r) noexcept;

// The staggered and quad copies' period: up, or lcm(up, 16) when up < 16. Precondition: up >= 1.
std::uint32_t staggered_period(std::uint32_t up) noexcept;

// The rows of `slots` floats a copy of r in groups of `slots` slots over the staggered
// period holds: each group's taps plus the span of inputs it waits for.
// Precondition: r.supported(), r.up > 1.
std::size_t copy_rows(Ratio r, std::size_t slots) noexcept;

// Whether a table of r may hold these copies at all: the staggered copy where up and down
// are 2 to 4096 (its schedule and first rows then fit their integers), the quad copy only
// with it. Which of them are worth their memory on a target is the plan's choice.
bool layouts_allowed(Ratio r, Layouts layouts) noexcept;

// The bytes a table for r with these copies keeps for its life, all counted. Design needs
// only a list of up + 63 pointers beyond them. Precondition: r.supported(),
// layouts_allowed(r, layouts).
std::uint64_t table_bytes(Ratio r, Layouts layouts) noexcept;

// Designs the table for r with these copies. Precondition: r.supported(),
// layouts_allowed(r, layouts). Throws std::bad_alloc when its memory cannot be had.
std::shared_ptr<const CoefficientTable> build_table(Ratio r, Layouts layouts = {});

// The sine and cosine a design evaluates: build_table's are ours (trig.hpp); a test may
// hand in another pair to compare the designs they give.
struct DesignTrig {
    double (*sine)(double);
    double (*cosine)(double);
};
std::shared_ptr<const CoefficientTable> build_table(Ratio r, Layouts layouts, DesignTrig trig);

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

// The shared table for r with these copies, built on first request. Precondition:
// r.supported(), layouts_allowed(r, layouts). Throws std::bad_alloc or BudgetExceeded
// (the registry is left unchanged and healthy), or std::logic_error
// "table registry poisoned: ..." once poisoned.
std::shared_ptr<const CoefficientTable> get_table(Ratio r, Layouts layouts);
std::uint64_t count();

// The budget for the bytes of all tables (table_bytes); tables already built stay
// whatever it is set to.
void set_budget(std::uint64_t bytes) noexcept;
std::uint64_t budget() noexcept;
std::uint64_t bytes_in_use();
}  // namespace registry

}  // namespace sonoweave
