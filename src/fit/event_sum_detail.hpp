#pragma once

// What the event sum's pass (event_sum_pass.inc, compiled once per instruction
// set) needs from event_sum.cpp: the density range it proves, how a pass
// learns that its densities need no closer look, and the tuning per lane
// width. Only event_sum.cpp and the engine's tests include this header.

#include <cstddef>
#include <span>

#include "event_sum.hpp"

namespace tessfold::fit::event_sum_detail {

// The likelihood's floor of the densities, and the largest double.
constexpr double kDensityFloor = 1e-300;
constexpr double kLargest = 1.7976931348623157e308;

// The compensation is kept in 8 lanes on every path: the rounding error of
// the addition of event e joins lane e mod 8, whatever the vector width W, so
// that with one logarithm the sums are the same bits on every path. A path of
// W lanes holds it as 8 / W vectors, vector g taking the blocks g, g + 8 / W, ...
constexpr int kCompensationLanes = 8;

// How a pass learns that no density needs the closer look, that is, that
// every density lies inside (1e-300, largest double].
enum class DensityProof {
    Each,      // by a look at each density
    Whole,     // by the bounds of every column, for the whole pass
    PerChunk,  // by the bounds of every column but the last and the last
               // column's extremes in each chunk, chunk by chunk
};

struct PassSetup {
    bool unit_weights;
    bool check_last;
    DensityProof proof;
    std::span<const ValueBounds> bounds;  // one per column, for Whole and PerChunk
    // The yields the sums are steps from, when the pass may skip zero
    // columns (every yield finite, enough columns to pay for the look), else empty.
    std::span<const double> unstepped = {};
};

// Whether every density lies inside (1e-300, largest double] when value j of
// each event lies in bounds[j] (in `last` for the last column), with every
// yield at least 0.
bool bounds_prove(std::span<const ValueBounds> bounds, const ValueBounds& last, std::span<const double> yields);

// How the pass is to learn that its densities need no closer look.
PassSetup pass_setup(std::span<const ValueBounds> bounds, std::span<const double> yields, std::size_t K,
                     const EventSumOptions& options);

// The pass on 8 lanes of plain vectors, whatever the CPU: the tuning of
// PassTraits<8> (the AVX-512 path's) run where AVX-512 is not, for tests.
EventSumStop sum_log_densities_8_lanes(std::span<const double* const> columns, std::span<const double> weights,
                                       std::span<const double> yields, std::span<const double> starts,
                                       std::span<double> sums, const EventSumOptions& options);

// The tuning of the pass for vectors of W lanes: every choice that depends on
// the width, so that the pass itself has none. Narrow vectors (1 and 2 lanes:
// the generic and SSE2 paths) share one set, wide ones (4 and 8: AVX2 and
// AVX-512) another. The figures behind each choice are in
// bench/results/event_sum_tuning.md.
struct NarrowPassTraits {
    // Blocks per chunk: a chunk's chain end and checks cost a fixed time, but
    // with 1 and 2 lanes longer chunks did not pay.
    static constexpr std::size_t kChunkBlocks = 64;
    static constexpr std::size_t kChunkBlocksSeveralSums = 64;
    // The grid chain runs as a loop of its own after the chunk's terms (the
    // lag that helps wide vectors cost time here), and each case of the
    // density check has its own terms loop, where a branch per block costs.
    static constexpr bool kLagged = false;
    static constexpr std::size_t kLag = 0;
    static constexpr int kLaggedUnroll = 1;
    // A chunk whose grid chain fails settles in pieces of 64 events, each
    // again by the grid chain where it holds: short pieces confine a crossing
    // into the next binade or a halfway term to one piece.
    static constexpr std::size_t kPiece = 64;
    // The proof per chunk is left out: its code, even unused, changed the
    // register allocation of the other passes (SSE2 has 16 vector registers).
    static constexpr bool kPerChunkProof = false;
    static constexpr bool kPerChunkLowForOneSum = false;
    // Running maxima of unsigned lanes are compared biased, as signed lanes.
    static constexpr bool kUnsignedCompare = false;
    // The fewest columns for which a pass of yield steps looks for zero
    // columns in each chunk: with fewer the look costs more than it spares.
    static constexpr std::size_t kSparseFromColumns = 4;
    // A chunk reads only the columns not zero on each block when at most
    // these quarters of its blocks' columns are not: with more, the
    // unstepped sum and the look at each block cost more than they spare
    // (two categories with 4 lanes leave out 1 in 16).
    static constexpr std::size_t kSparseNonzeroQuarters = 3;
};

struct WidePassTraits {
    // Chunks of 256 blocks for one sum, since each chunk's chain end and
    // checks cost a fixed time; of 128 for several sums, which read the
    // chunk's values once per sum and must find them in the L1 cache.
    static constexpr std::size_t kChunkBlocks = 256;
    static constexpr std::size_t kChunkBlocksSeveralSums = 128;
    // The grid chain follows 64 terms behind the logarithms in the same loop,
    // where it finds each term ready instead of waiting on the end of each
    // logarithm's long dependency chain; the check's branch, taken the same
    // way throughout, stays in that one loop (two copies of it cost more).
    static constexpr bool kLagged = true;
    static constexpr std::size_t kLag = 8 * kCompensationLanes;
    // The lagged loop does two groups of 8 events per turn.
    static constexpr int kLaggedUnroll = 2;
    // Settling pieces as with narrow vectors (64 events).
    static constexpr std::size_t kPiece = 64;
    // The bounds and the last column's extremes may prove a chunk's densities
    // inside the fast range, which spares the check of each density.
    static constexpr bool kPerChunkProof = true;
    // As with narrow vectors (4 columns, 3 quarters).
    static constexpr std::size_t kSparseFromColumns = 4;
    static constexpr std::size_t kSparseNonzeroQuarters = 3;
};

template <int W>
struct PassTraits;

template <>
struct PassTraits<1> : NarrowPassTraits {};

template <>
struct PassTraits<2> : NarrowPassTraits {};

template <>
struct PassTraits<4> : WidePassTraits {
    // The proof's smallest value of the last column costs a comparison per
    // block, which AVX2 does for 64-bit lanes in two steps: for one sum that
    // costs more than the check it spares.
    static constexpr bool kPerChunkLowForOneSum = false;
    // AVX2 compares only signed 64-bit lanes in one instruction.
    static constexpr bool kUnsignedCompare = false;
};

template <>
struct PassTraits<8> : WidePassTraits {
    // With 8 lanes the smallest value is cheap enough to pay for one sum too.
    static constexpr bool kPerChunkLowForOneSum = true;
    // AVX-512 compares unsigned 64-bit lanes in one instruction.
    static constexpr bool kUnsignedCompare = true;
};

}  // namespace tessfold::fit::event_sum_detail
