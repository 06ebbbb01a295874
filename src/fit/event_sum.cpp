#include "event_sum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vector_log.hpp"

// Each wide pass below is compiled for its instruction set and has the generic
// pass and the logarithm flattened into it, so the vector-typed signatures in
// between are never called from code built for a narrower set.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tessfold::fit {

namespace {

constexpr double kDensityFloor = 1e-300;

// The compensation is kept in 8 lanes on every path: the rounding error of
// the addition of event e joins lane e mod 8, whatever the vector width W, so
// that with one logarithm the sums are the same bits on every path. A path of
// W lanes holds it as 8 / W vectors, vector g taking the blocks g, g + 8 / W, ...
constexpr int kCompensationLanes = 8;
constexpr double kLargest = 1.7976931348623157e308;

bool all_zero(std::span<const double* const> columns, std::size_t e) {
    for (const double* column : columns) {
        if (column[e] != 0.0) return false;
    }
    return true;
}

// The rounding error of each addition after = fl(before + v), exactly: Knuth's
// two-sum, lane by lane.
template <typename Vec>
Vec two_sum_error(Vec before, Vec after, Vec v) {
    const Vec v_part = after - before;
    return (before - (after - v_part)) + (v - v_part);
}

// The running sum s of one evaluation with its compensation. The terms of a
// block join s one by one, in event order: that chain of additions is the
// only sequential part. The rounding error of each addition is then recovered
// exactly, for the whole block at once, by Knuth's two-sum (the error-free
// transformation behind Neumaier's variant of Kahan summation) and collected
// lane-wise in c; the compensation joins s once, at the end. Nothing of the
// compensation sits on the chain of s, so the loop runs as fast as a plain sum.
template <typename Vec, int W>
struct CompensatedSum {
    static constexpr int G = kCompensationLanes / W;
    double s;
    Vec c[G];

    // Adds the first `lanes` values of v, the block `group` (mod G) of W lanes.
    void add_block(Vec v, std::size_t lanes, int group) {
        double before[W];
        double after[W];
        if (lanes == W) {
            for (int l = 0; l < W; ++l) {
                before[l] = s;
                s = s + v[l];
                after[l] = s;
            }
        } else {
            for (std::size_t l = 0; l < lanes; ++l) {
                before[l] = s;
                s = s + v[l];
                after[l] = s;
            }
            for (std::size_t l = lanes; l < W; ++l) {
                before[l] = after[l] = 0.0;
                v[l] = 0.0;
            }
        }
        Vec s_before;
        Vec s_after;
        std::memcpy(&s_before, before, sizeof(Vec));
        std::memcpy(&s_after, after, sizeof(Vec));
        c[group] = c[group] + two_sum_error(s_before, s_after, v);
    }

    double total() const {
        double compensation = 0.0;
        for (int g = 0; g < G; ++g) {
            for (int l = 0; l < W; ++l) compensation += c[g][l];
        }
        return s + compensation;
    }
};

// a * b + c where the result is exact, so that a fused multiply-add (one
// instruction where there is one) gives the same value as the two operations.
template <typename Vec>
Vec exact_multiply_add(Vec a, double b, Vec c) {
    return a * b + c;
}

// The nearest integers, ties to even, for |q| < 2^51 (beyond, some value of
// at least 2^51 in magnitude): (q + 1.5 * 2^52) - 1.5 * 2^52, or one
// rounding instruction where there is one.
template <typename Vec>
Vec round_to_integer(Vec q) {
    constexpr double kRound = 0x1.8p52;
    return (q + kRound) - kRound;
}

#if defined(__x86_64__)
using Double4 = double __attribute__((vector_size(32)));
using Double8 = double __attribute__((vector_size(64)));

[[gnu::target("avx2,fma")]] inline Double4 exact_multiply_add(Double4 a, double b, Double4 c) {
    return _mm256_fmadd_pd(a, _mm256_set1_pd(b), c);
}

[[gnu::target("avx2,fma")]] inline Double4 round_to_integer(Double4 q) {
    return _mm256_round_pd(q, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

[[gnu::target("avx512f")]] inline Double8 exact_multiply_add(Double8 a, double b, Double8 c) {
    return _mm512_fmadd_pd(a, _mm512_set1_pd(b), c);
}

[[gnu::target("avx512f")]] inline Double8 round_to_integer(Double8 q) {
    return _mm512_mask_roundscale_pd(q, 0xFF, q, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
#endif

// Integer vectors of W lanes, for bit tests on W doubles.
template <int W>
struct BitsOf {
    typedef std::uint64_t type __attribute__((vector_size(8 * W)));
};

// The chain s_i = fl(s_{i-1} + v_i) of one chunk, computed without running it.
// While every s_i stays in the binade of the start s_0, all of them lie on the
// grid of spacing u = ulp(s_0): s_{i-1} = m u with an integer m, and
// fl(m u + v_i) = (m + round(v_i / u)) u, round to nearest, as long as v_i / u
// is not halfway between two integers (then the rounding would look at the
// parity of m). So each step is a rounding of its own term, independent of
// the others: the steps and their exact errors v_i - round(v_i / u) u (what
// two-sum recovers) are found for whole vectors at once, the end of the chain
// is s_0 + u * (the sum of the integer steps), exact. A chunk that leaves the
// binade or meets a halfway term is run again as the chain itself, so every
// s_i and every error is bit for bit that of the sequential chain.
template <typename Vec, int W>
struct GridChain {
    using Bits = typename BitsOf<W>::type;
    static constexpr double kTwo52 = 0x1p52;

    double m0 = 0.0;      // s_0 / u, an integer of magnitude in [2^52, 2^53)
    double unit = 0.0;    // u
    double scale = 0.0;   // 1 / u, a power of two
    double negative_scale = 0.0;
    std::uint64_t half_unit_bits = 0;
    bool usable = false;
    Vec steps{};          // sum of the integer steps, lane-wise
    Vec magnitudes{};     // sum of |v|, lane-wise
    Vec c[kCompensationLanes / W];  // the compensation, continued in its 8 lanes
    Bits largest_error{};  // bit patterns of the largest |error|, lane-wise

    GridChain(double s0, const double* c0) {
        std::memcpy(c, c0, sizeof(c));
        // |s0| >= 2^-900 keeps u and every step's product r u far from underflow.
        if (std::isfinite(s0) && std::fabs(s0) >= 0x1p-900) {
            // |s0| = 1.f 2^(b - 1023) with b its biased exponent, so u = 2^(b - 1075)
            // and 1 / u = 2^(1075 - b), both normal here; built from their bits.
            const std::uint64_t biased = (std::bit_cast<std::uint64_t>(s0) >> 52) & 0x7FF;
            unit = std::bit_cast<double>((biased - 52) << 52);
            scale = std::bit_cast<double>((2098 - biased) << 52);
            negative_scale = -scale;
            m0 = s0 * scale;
            half_unit_bits = std::bit_cast<std::uint64_t>(unit * 0.5);
            usable = true;
        }
    }

    // Adds v = -t (the event sum adds the negated terms): v / u = t * (-1 / u),
    // and the error v - r u = -(t + r u), so c + error = c - (t + r u) exactly.
    void add_negated(Vec t, int group) {
        const Vec q = t * negative_scale;
        const Vec r = round_to_integer(q);
        const Vec negated_error = exact_multiply_add(r, unit, t);  // exact: at most u / 2, on t's own grid
        c[group] = c[group] - negated_error;
        steps = steps + r;
        magnitudes = magnitudes + magnitude_of(t);
        // Every |error| is at most u / 2 (for |q| < 2^51), so the largest
        // reaches u / 2 exactly when some step was halfway or q too large.
        const Bits error_bits = bits_of(magnitude_of(negated_error));
        largest_error = error_bits > largest_error ? error_bits : largest_error;
    }

    static Bits bits_of(Vec v) {
        Bits bits;
        std::memcpy(&bits, &v, sizeof(Vec));
        return bits;
    }

    static Vec magnitude_of(Vec v) {
        const Bits bits = bits_of(v) & 0x7FFFFFFFFFFFFFFFull;
        Vec magnitude;
        std::memcpy(&magnitude, &bits, sizeof(Vec));
        return magnitude;
    }

    // The end of the chain, or false when the chunk must run sequentially.
    bool finish(std::size_t count, double& end) const {
        if (!usable) return false;
        for (int l = 0; l < W; ++l) {
            if (largest_error[l] >= half_unit_bits) return false;
        }
        double magnitude = 0.0;
        double total = 0.0;
        for (int l = 0; l < W; ++l) {
            magnitude += magnitudes[l];
            total += steps[l];
        }
        // Every partial sum of steps is within sum |r| <= sum |q| + count / 2 of
        // zero; the float sum of |q| may fall short of the exact one by a
        // relative count * 2^-53, so pad it.
        const double bound = magnitude * scale * (1.0 + 0x1p-30) + static_cast<double>(count) + 2.0;
        if (!(bound < 0x1p50)) return false;
        const double low = std::fabs(m0) - bound;
        const double high = std::fabs(m0) + bound;
        if (!(low >= kTwo52 + 1.0 && high <= 2.0 * kTwo52 - 1.0)) return false;
        end = (m0 + total) * unit;
        return true;
    }
};

// The closer look at a suspicious density of sum m.
EventSumStop inspect(std::span<const double* const> columns, std::size_t event, std::size_t m, double d) {
    if (d == 0.0 || !(std::fabs(d) <= kLargest)) {
        if (all_zero(columns, event)) return {EventSumStop::Kind::AllZero, event, m};
        if (d != 0.0) return {EventSumStop::Kind::NonFinite, event, m};
    }
    return {};
}

// One pass over the events in blocks of W lanes; `log_block` is the logarithm
// of a vector of W doubles. Each lane does exactly the scalar arithmetic of an
// event: D from -0.0, left to right (-0.0 + a is a, so D starts at the first
// product), no contraction into fused multiply-adds (the build turns it off);
// the terms join each sum in event order, their errors the compensation's
// lane e mod 8. The logarithm returns the same bits at every width, so the
// sums do not depend on W at all, and sum m equals the single sum of yield
// vector m.
//
// Blocks run in chunks without looking at single densities; a chunk in which
// some density was outside (1e-300, largest double] (zero, not finite,
// negative or floored) is run again from its start, checking every event in
// order, which finds the same stop that a check per event would.
template <typename Vec, int W, typename Log>
class Pass {
public:
    Pass(std::span<const double* const> columns, std::span<const double> weights, bool unit_weights,
         bool check_last, std::span<const double> yields, std::size_t sums, Log log_block)
        : columns_(columns), weights_(weights), unit_weights_(unit_weights), check_last_(check_last), yields_(yields),
          K_(columns.size()), M_(sums), log_(log_block) {}

    // Runs the pass. In a chunk each block's terms (densities, logarithms)
    // go straight into each sum's grid chain, all vectorised; a sum whose
    // chain cannot be found that way (it leaves its binade, or a term lands
    // halfway) runs its chunk as the sequential chain, then recovers the
    // rounding errors of those additions vector-wise from the stored partial
    // sums. Either way every partial sum and error is that of the chain.
    EventSumStop run(std::span<const double> starts, std::span<double> sums) {
        const std::size_t M = M_;
        // Working memory: on the stack for up to kLocalSums sums (an evaluation,
        // or the 2K yield steps of up to 8 PDFs), else one block from the heap.
        // Per sum: the running sum, its chunk's chain end and outcome, 8
        // lanes each of compensation and chunk compensation, and W lanes each
        // of careful scratch.
        constexpr std::size_t kChunk = 64 * W;
        constexpr std::size_t kLocalSums = 16;
        constexpr std::size_t C = kCompensationLanes;
        constexpr int G = kCompensationLanes / W;
        constexpr std::size_t kPerSum = 3 + 2 * C + 2 * W;
        constexpr std::size_t kFixed = 2 * kChunk + 1;
        alignas(64) double local[kFixed + kLocalSums * kPerSum];
        std::unique_ptr<double[]> heap;
        double* memory = local;
        if (M > kLocalSums) {
            heap = std::make_unique<double[]>(kFixed + M * kPerSum);
            memory = heap.get();
        }
        double* const terms = memory;
        double* const partial = terms + kChunk;
        double* const running = partial + kChunk + 1;
        double* const chain_ends = running + M;
        double* const chain_done = chain_ends + M;
        double* const compensations = chain_done + M;
        double* const chain_compensations = compensations + M * C;
        double* const scratch_densities = chain_compensations + M * C;
        double* const scratch_terms = scratch_densities + M * W;
        std::copy(starts.begin(), starts.end(), running);
        std::fill(compensations, compensations + M * C, 0.0);
        const auto with_sum = [&](std::size_t m, auto&& use) {
            CompensatedSum<Vec, W> sum{running[m], {}};
            std::memcpy(&sum.c, compensations + m * C, sizeof(sum.c));
            use(sum);
            running[m] = sum.s;
            std::memcpy(compensations + m * C, &sum.c, sizeof(sum.c));
        };

        // Chunks of whole groups of 8 events (kChunk is a multiple of 8); the
        // rest, fewer than 8 events, is run block by block with care.
        const std::size_t n = weights_.size();
        const std::size_t full = n - n % C;
        // With check_last: the lane-wise largest bit pattern of the last
        // column's values, read as unsigned integers (see kLargestBits).
        Bits last_bits = Bits{};
        // Each chunk's chain ends and compensations are committed once the
        // chunk has shown no density that needs a closer look.
        for (std::size_t begin = 0; begin < full; begin += kChunk) {
            const std::size_t length = std::min(kChunk, full - begin);
            // The chunk's terms, each added at once to every sum's grid chain.
            Bits flags = Bits{};
            for (std::size_t m = 0; m < M; ++m) {
                GridChain<Vec, W> chain(running[m], compensations + m * C);
                const bool first = m == 0;
                const auto blocks = [&](auto density_at) {
                    for (std::size_t i = 0; i < length; i += C) {
                        for (int g = 0; g < G; ++g) {
                            const std::size_t offset = begin + i + g * W;
                            if (first) {
                                prefetch_ahead(offset);
                                if (check_last_) last_bits = largest_bits(last_bits, columns_[K_ - 1] + offset);
                            }
                            const Vec density = density_at(offset);
                            flags = outside_fast_range(density, flags);
                            chain.add_negated(fast_term(density, offset), g);
                        }
                    }
                };
                if (K_ == 2) {
                    // The common case, with the yields and columns in registers
                    // (the same arithmetic as block_density).
                    const double y0 = yields_[2 * m];
                    const double y1 = yields_[2 * m + 1];
                    const double* f0 = columns_[0];
                    const double* f1 = columns_[1];
                    blocks([=](std::size_t offset) { return y0 * load(f0 + offset, W, 1.0) + y1 * load(f1 + offset, W, 1.0); });
                } else {
                    blocks([&](std::size_t offset) { return block_density(offset, m); });
                }
                chain_done[m] = chain.finish(length, chain_ends[m]) ? 1.0 : 0.0;
                std::memcpy(chain_compensations + m * C, &chain.c, sizeof(chain.c));
            }
            bool any = false;
            for (int l = 0; l < W; ++l) any = any || flags[l] > kOutside;
            if (any) {
                // Some density is zero, tiny, negative or not finite: run the
                // chunk again, looking at every event in order.
                for (std::size_t base = begin; base < begin + length; base += W) {
                    const EventSumStop stop = careful_block(base, W, scratch_densities, scratch_terms, with_sum);
                    if (stop.kind != EventSumStop::Kind::None) return stop;
                }
                continue;
            }
            for (std::size_t m = 0; m < M; ++m) {
                if (chain_done[m] != 0.0) {
                    running[m] = chain_ends[m];
                    std::memcpy(compensations + m * C, chain_compensations + m * C, C * sizeof(double));
                    continue;
                }
                // The chain leaves its binade or meets a halfway term: run it.
                double* v = terms;
                for (std::size_t i = 0; i < length; i += W) {
                    const Vec negated = -fast_term(block_density(begin + i, m), begin + i);
                    std::memcpy(v + i, &negated, sizeof(Vec));
                }
                double sum = running[m];
                partial[0] = sum;
                for (std::size_t i = 0; i < length; ++i) {
                    sum = sum + v[i];
                    partial[i + 1] = sum;
                }
                running[m] = sum;
                Vec c[G];
                std::memcpy(&c, compensations + m * C, sizeof(c));
                for (std::size_t i = 0; i < length; i += W) {
                    Vec before;
                    Vec after;
                    Vec term;
                    std::memcpy(&before, partial + i, sizeof(Vec));
                    std::memcpy(&after, partial + i + 1, sizeof(Vec));
                    std::memcpy(&term, v + i, sizeof(Vec));
                    const std::size_t g = (i / W) % G;
                    c[g] = c[g] + two_sum_error(before, after, term);
                }
                std::memcpy(compensations + m * C, &c, sizeof(c));
            }
        }
        for (std::size_t base = full; base < n; base += W) {
            const EventSumStop stop =
                careful_block(base, std::min<std::size_t>(W, n - base), scratch_densities, scratch_terms, with_sum);
            if (stop.kind != EventSumStop::Kind::None) return stop;
        }
        for (std::size_t m = 0; m < M; ++m) {
            with_sum(m, [&](CompensatedSum<Vec, W>& sum) { sums[m] = sum.total(); });
        }
        EventSumStop done;
        if (check_last_) {
            std::uint64_t largest = 0;
            for (int l = 0; l < W; ++l) largest = std::max<std::uint64_t>(largest, last_bits[l]);
            for (std::size_t e = full; e < n; ++e) largest = std::max(largest, std::bit_cast<std::uint64_t>(columns_[K_ - 1][e]));
            done.last_column_suspect = largest > kLargestBits;
        }
        return done;
    }

private:
    // The terms ln(max(D, 1e-300)) * w of W events of sum m; the mask marks
    // the densities that are zero (they may belong to an all-zero event) or
    // not finite (d * 0 is NaN exactly for NaN and the infinities).
    using Bits = typename BitsOf<W>::type;

    struct Terms {
        Vec density;
        Vec term;
    };

    // W values from `values`, of which only the first `lanes` exist (the last,
    // partial block): the rest are padding, harmless and never used.
    static Vec load(const double* values, std::size_t lanes, double padding) {
        if (lanes == W) {
            Vec v;
            std::memcpy(&v, values, sizeof(Vec));
            return v;
        }
        // Starts as all padding: writing single lanes of an unset vector reads
        // as a use of it to GCC's -Wmaybe-uninitialized (seen at -O1).
        Vec v = Vec{} + padding;
        for (std::size_t l = 0; l < lanes; ++l) v[l] = values[l];
        return v;
    }

    // The densities D and the terms ln(max(D, 1e-300)) * w of the first
    // `lanes` of W events of sum m.
    Terms block_terms(std::size_t offset, std::size_t m, std::size_t lanes) const {
        const Vec d = block_density(offset, m, lanes);
        const Vec floor = Vec{} + kDensityFloor;
        const Vec log_density = log_(d < floor ? floor : d);
        // With unit weights the weights are not read at all (x * 1 is x).
        if (unit_weights_) return Terms{d, log_density};
        return Terms{d, log_density * load(weights_.data() + offset, lanes, 0.0)};
    }

    // Asks for the values 8 KiB ahead of `offset`, one line per column and
    // block. Values that a PDF has just written lie beyond the core's caches,
    // and the hardware prefetchers alone leave the pass waiting for them (a
    // cold pass took twice as long as a warm one). The address is formed as an
    // integer, since it may lie past the end of an array, where a prefetch is
    // dropped. Inlined early: otherwise the compiler sees a function without
    // effects and removes the call.
    [[gnu::always_inline]] void prefetch_ahead(std::size_t offset) const {
        constexpr std::size_t kDistance = 1024 * sizeof(double);
        const auto ahead = [offset](const double* values) {
            return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(values + offset) + kDistance);
        };
        const double* const* f = columns_.data();
        for (std::size_t j = 0; j < K_; ++j) __builtin_prefetch(ahead(f[j]), 0, 3);
        if (!unit_weights_) __builtin_prefetch(ahead(weights_.data()), 0, 3);
    }

    // The densities D of W events of sum m (of which the first `lanes` exist).
    Vec block_density(std::size_t offset, std::size_t m, std::size_t lanes = W) const {
        const double* const* f = columns_.data();
        const double* y = yields_.data() + m * K_;
        Vec d = y[0] * load(f[0] + offset, lanes, 1.0);
        for (std::size_t j = 1; j < K_; ++j) d = d + y[j] * load(f[j] + offset, lanes, 1.0);
        return d;
    }

    // The terms ln(D) * w of densities inside (1e-300, largest double]: there
    // the floor does nothing. Outside, the value is meaningless (never used).
    Vec fast_term(Vec d, std::size_t offset) const {
        const Vec log_density = log_(d);
        if (unit_weights_) return log_density;
        return log_density * load(weights_.data() + offset, W, 0.0);
    }

    // Folds into `flags` (a lane-wise running maximum) the bit patterns of the
    // densities less those of the smallest density above the floor: read as
    // unsigned integers, they exceed kOutside exactly for densities outside
    // (1e-300, largest double], that is zero (maybe an all-zero event), not
    // finite, negative, or at or below the floor.
    static constexpr std::uint64_t kFirstAboveFloor = std::bit_cast<std::uint64_t>(kDensityFloor) + 1;
    static constexpr std::uint64_t kOutside = std::bit_cast<std::uint64_t>(kLargest) - kFirstAboveFloor;

    // Folds in the bit patterns of W values: above kLargestBits exactly for
    // values that are negative (-0.0 among them), infinite or NaN.
    static constexpr std::uint64_t kLargestBits = std::bit_cast<std::uint64_t>(kLargest);

    static Bits largest_bits(Bits largest, const double* values) {
        Bits bits;
        std::memcpy(&bits, values, sizeof(Bits));
        return bits > largest ? bits : largest;
    }

    static Bits outside_fast_range(Vec d, Bits flags) {
        Bits bits;
        std::memcpy(&bits, &d, sizeof(Vec));
        const Bits shifted = bits - kFirstAboveFloor;
        return shifted > flags ? shifted : flags;
    }

    // One block, looking at every density in event order (then sum order)
    // before any term of the block is added. `densities` and `terms` are
    // scratch space for M blocks of W values.
    template <typename WithSum>
    EventSumStop careful_block(std::size_t base, std::size_t lanes, double* densities, double* terms,
                               WithSum& with_sum) const {
        for (std::size_t m = 0; m < M_; ++m) {
            const Terms block = block_terms(base, m, lanes);
            std::memcpy(densities + m * W, &block.density, sizeof(Vec));
            std::memcpy(terms + m * W, &block.term, sizeof(Vec));
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            for (std::size_t m = 0; m < M_; ++m) {
                const EventSumStop stop = inspect(columns_, base + l, m, densities[m * W + l]);
                if (stop.kind != EventSumStop::Kind::None) return stop;
            }
        }
        for (std::size_t m = 0; m < M_; ++m) {
            Vec term;
            std::memcpy(&term, terms + m * W, sizeof(Vec));
            const int group = static_cast<int>((base / W) % (kCompensationLanes / W));
            with_sum(m, [&](CompensatedSum<Vec, W>& sum) { sum.add_block(-term, lanes, group); });
        }
        return {};
    }

    std::span<const double* const> columns_;
    std::span<const double> weights_;
    bool unit_weights_;
    bool check_last_;
    std::span<const double> yields_;
    std::size_t K_;
    std::size_t M_;
    Log log_;
};

template <typename Vec, int W, typename Log>
EventSumStop run_pass(std::span<const double* const> columns, std::span<const double> weights,
                      bool unit_weights, bool check_last, std::span<const double> yields, std::span<const double> starts,
                      std::span<double> sums, Log log_block) {
    if (columns.empty()) {
        // Without PDFs every density is -0.0: the first event is all-zero.
        if (!weights.empty()) return {EventSumStop::Kind::AllZero, 0, 0};
        for (std::size_t m = 0; m < starts.size(); ++m) sums[m] = starts[m];
        return {};
    }
    Pass<Vec, W, Log> pass(columns, weights, unit_weights, check_last, yields, starts.size(), log_block);
    return pass.run(starts, sums);
}

using Scalar1 = double __attribute__((vector_size(8)));

#define TF_EVENT_SUM_PASS(Vec, W, log_block) \
    run_pass<Vec, W>(columns, weights, unit_weights, check_last, yields, starts, sums, log_block)

// The one logarithm of vector_log.hpp on every path.
[[gnu::flatten]] EventSumStop pass_scalar(std::span<const double* const> columns, std::span<const double> weights, bool unit_weights, bool check_last,
                         std::span<const double> yields, std::span<const double> starts, std::span<double> sums) {
    const auto log_block = [](Scalar1 v) { return log_lanes<Scalar1>(v); };
    return TF_EVENT_SUM_PASS(Scalar1, 1, log_block);
}

#if defined(__x86_64__)
using Double2 = double __attribute__((vector_size(16)));

struct LogAvx2 {
    [[gnu::target("avx2,fma")]] Double4 operator()(Double4 v) const {
        return log_lanes<Double4, Avx2LogOps>(v);
    }
};

struct LogAvx512 {
    [[gnu::target("avx512f,avx512dq")]] Double8 operator()(Double8 v) const {
        return log_lanes<Double8, Avx512LogOps>(v);
    }
};

[[gnu::flatten]] EventSumStop pass_sse2(std::span<const double* const> columns, std::span<const double> weights, bool unit_weights, bool check_last,
                       std::span<const double> yields, std::span<const double> starts, std::span<double> sums) {
    const auto log_block = [](Double2 v) { return log_lanes<Double2>(v); };
    return TF_EVENT_SUM_PASS(Double2, 2, log_block);
}

[[gnu::target("avx2,fma"), gnu::flatten]] EventSumStop pass_avx2(std::span<const double* const> columns,
                                                   std::span<const double> weights, bool unit_weights, bool check_last, std::span<const double> yields,
                                                   std::span<const double> starts, std::span<double> sums) {
    return TF_EVENT_SUM_PASS(Double4, 4, LogAvx2{});
}

[[gnu::target("avx512f,avx512dq"), gnu::flatten]] EventSumStop pass_avx512(std::span<const double* const> columns,
                                                    std::span<const double> weights, bool unit_weights, bool check_last, std::span<const double> yields,
                                                    std::span<const double> starts, std::span<double> sums) {
    return TF_EVENT_SUM_PASS(Double8, 8, LogAvx512{});
}
#endif

#undef TF_EVENT_SUM_PASS

}  // namespace

bool event_sum_path_supported(EventSumPath path) noexcept {
    switch (path) {
        case EventSumPath::Scalar: return true;
#if defined(__x86_64__)
        case EventSumPath::Sse2: return true;
        case EventSumPath::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case EventSumPath::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#else
        default: return false;
#endif
    }
    return false;
}

EventSumPath best_event_sum_path() noexcept {
    for (EventSumPath path : {EventSumPath::Avx512, EventSumPath::Avx2, EventSumPath::Sse2}) {
        if (event_sum_path_supported(path)) return path;
    }
    return EventSumPath::Scalar;
}

EventSumStop sum_log_densities(std::span<const double* const> columns, std::span<const double> weights,
                               std::span<const double> yields, std::span<const double> starts,
                               std::span<double> sums, EventSumPath path, bool unit_weights, bool check_last) {
    switch (path) {
#if defined(__x86_64__)
        case EventSumPath::Avx512: return pass_avx512(columns, weights, unit_weights, check_last, yields, starts, sums);
        case EventSumPath::Avx2: return pass_avx2(columns, weights, unit_weights, check_last, yields, starts, sums);
        case EventSumPath::Sse2: return pass_sse2(columns, weights, unit_weights, check_last, yields, starts, sums);
#endif
        default: return pass_scalar(columns, weights, unit_weights, check_last, yields, starts, sums);
    }
}

}  // namespace tessfold::fit
