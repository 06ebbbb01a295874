#pragma once

// The event sum of the likelihood, -sum_e w_e ln(max(D_e, 1e-300)) with
// D_e = sum_j N_j f_j(e), for one or several yield vectors over the same PDF
// values, in one pass over the events.

#include <cstddef>
#include <span>

#include "model.hpp"

namespace tessfold::fit {

// The instruction set a sum runs on: Scalar is the generic path, plain C++
// that compiles for any CPU; SSE2, AVX2 (with FMA) and AVX-512 (F and DQ) are
// x86-64's. Every path uses the one logarithm of vector_log.hpp (below 0.6
// ULP), adds the terms in the same order and keeps the compensation in the
// same 8 lanes, so every path returns the same bits.
enum class EventSumPath { Scalar, Sse2, Avx2, Avx512 };

// The widest path this CPU runs (chosen at run time, so one build serves any x86-64).
EventSumPath best_event_sum_path() noexcept;
bool event_sum_path_supported(EventSumPath path) noexcept;

struct EventSumStop {
    enum class Kind { None, AllZero, NonFinite };
    Kind kind = Kind::None;
    std::size_t event = 0;  // the event where the pass stopped
    std::size_t sum = 0;    // for NonFinite: the yield vector whose density is not finite
    // With check_last, after a pass that did not stop: whether some value of
    // the last column may be invalid (negative, -0.0 included, infinite or NaN).
    bool last_column_suspect = false;
};

// What a pass may assume of its inputs. With `unit_weights` every weight is
// known to be 1.0 and the weights are not read (only their count). With
// `check_last` the pass also looks at every value of the last column as it
// reads them, for values just computed whose check was left to the reader.
// `bounds`, one per column where given, may spare the pass its check of each
// density (see sum_log_densities). `unstepped`, K yields from which each
// yield vector differs in at most one entry (the steps of a derivative along
// each yield), lets the pass skip the columns that are exactly zero at an
// event; the sums stay the same bits.
struct EventSumOptions {
    bool unit_weights = false;
    bool check_last = false;
    std::span<const ValueBounds> bounds = {};
    std::span<const double> unstepped = {};
};

// For each of the M yield vectors m (row m of `yields`, K values, K = columns.size()):
//   sums[m] = starts[m] - sum over e of ln(max(D_me, 1e-300)) * weights[e],
// D_me = yields[m][0]*f_0(e) + ... + yields[m][K-1]*f_{K-1}(e) from -0.0, left
// to right; the terms are added in event order with Neumaier's compensated
// summation, the compensation added once at the end. The pass stops at the
// first event (in event order, then sum order) whose density is zero with
// every PDF value zero (AllZero), or whose density is not finite (NonFinite);
// `sums` is then unspecified. The options' `bounds`, one per column where
// given, may prove every density inside (1e-300, largest double]
// (all yields at least 0, the densities of the bounds inside): the pass then
// skips its check of each density. With `check_last` the last column's bounds
// (its entry is not read) are those of its values in each chunk of events, found
// as the pass reads them; with the other columns' bounds they may prove the
// chunk's densities inside, and the first chunk they do not prove gets the
// closer look, the rest of the pass the check of each density.
// With `unstepped` (and every yield finite) a chunk of events where many
// columns are zero on whole blocks of events adds only the products of the
// columns not zero on each block, and a sum whose stepped column is zero on a
// block takes the unstepped density's term there: a product y * (+-0) with y
// finite is a zero, and adding a zero changes a sum at most in the sign of a
// zero result, which the floor and the checks treat alike.
EventSumStop sum_log_densities(std::span<const double* const> columns, std::span<const double> weights,
                               std::span<const double> yields, std::span<const double> starts,
                               std::span<double> sums, EventSumPath path, const EventSumOptions& options = {});

}  // namespace tessfold::fit
