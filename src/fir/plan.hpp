// Which kernel path serves one converter's ratio on one target, the table copies it reads,
// its block sizes and the buffer it needs: decided once, before the table is fetched, and
// printable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../tables/tables.hpp"
#include "jobs.hpp"

namespace sonoweave {

enum class FirPath : std::uint8_t {
    decimation,     // up 1: lanes = consecutive outputs over a line split by residue
    interpolation,  // down 1: lanes = phases of one input
    spread,         // down 1, up 2 to max_spread, vector targets: lanes = consecutive inputs
    polyphase,      // lanes = consecutive outputs, fetched as FirPlan::fetch
    periods,        // runs of `lanes` whole periods, lanes = periods; the rest as polyphase
    staggered,      // vector targets, over the table's staggered rows: lanes = slots
    quad,           // quad_lanes lanes: runs of four periods a row over the quad rows; the rest staggered
};

// "decimation", "interpolation", ...
const char* path_name(FirPath path) noexcept;
const char* fetch_name(fir::Fetch fetch) noexcept;

struct FirPlan {
    FirPath path;
    // The path until the buffer is taken (polyphase for periods, staggered for quad), and
    // for good if it cannot be had; else `path`. Either gives the same bits.
    FirPath before;
    fir::Fetch fetch;              // polyphase and periods: how consecutive outputs fetch inputs
    std::size_t block;             // inputs per block until the buffer is taken
    std::size_t long_block;        // inputs per block once it is (>= block)
    std::size_t line_stride;       // decimation: floats per residue's line; else 0
    // The periods' scratch or the quad line, floats, 64-byte aligned; 0 for the other
    // paths. The first call of at least take_at inputs takes it: a converter whose calls
    // never hold one run of the path takes no more memory.
    std::size_t buffer_floats;
    std::size_t take_at;
    std::size_t quad_sets;         // quad: quad_min_sets to quad_max_sets
    // The copies of the table the path reads (the staggered path's, the quad path's and
    // its staggered one's); the filter asks the registry for a table with exactly these.
    Layouts layouts;
};

// The plan for ratio r on a target of `lanes` floats per vector whose permutes span
// `reach` floats. Precondition: r.supported().
FirPlan plan_fir(Ratio r, std::size_t lanes, std::size_t reach) noexcept;
inline FirPlan plan_fir(Ratio r, const fir::Kernels& kernels) noexcept {
    return plan_fir(r, kernels.lanes, kernels.reach);
}

// One line: the path and its sizes.
std::string describe(const FirPlan& plan);

}  // namespace sonoweave
