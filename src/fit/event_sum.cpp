#include "event_sum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "event_sum_detail.hpp"
#include "target_region.hpp"
#include "vector_log.hpp"

// Every path is the pass of event_sum_pass.inc with the logarithm of
// vector_log_lanes.inc, compiled in the namespace and target region of its
// instruction set; each pass function has both flattened into it. The
// logarithm alone (vector_log, for tests and benchmarks) comes from the same
// regions.

namespace tessfold::fit {

namespace event_sum_detail {

// Each product and each sum, rounded or not, is monotone in each value when
// every yield is at least 0, so every density lies between the densities of
// the bounds, computed in the pass's order.
bool bounds_prove(std::span<const ValueBounds> bounds, const ValueBounds& last, std::span<const double> yields) {
    const std::size_t K = bounds.size();
    for (std::size_t m = 0; m < yields.size() / K; ++m) {
        const double* y = yields.data() + m * K;
        const auto bound = [&](std::size_t j) -> const ValueBounds& { return j + 1 == K ? last : bounds[j]; };
        double low = y[0] * bound(0).low;
        double high = y[0] * bound(0).high;
        for (std::size_t j = 1; j < K; ++j) {
            low = low + y[j] * bound(j).low;
            high = high + y[j] * bound(j).high;
        }
        if (!(low > kDensityFloor && high <= kLargest)) return false;
    }
    return true;
}

// Bounds prove nothing unless every yield is at least 0 (NaN fails the test).
PassSetup pass_setup(std::span<const ValueBounds> bounds, std::span<const double> yields, std::size_t K,
                     const EventSumOptions& options) {
    PassSetup setup{options.unit_weights, options.check_last, DensityProof::Each, bounds};
    // A product of a yield and a zero is a zero only for finite yields.
    const auto finite = [](double y) { return std::isfinite(y); };
    if (K > 0 && options.unstepped.size() == K && std::all_of(options.unstepped.begin(), options.unstepped.end(), finite) &&
        std::all_of(yields.begin(), yields.end(), finite)) {
        setup.unstepped = options.unstepped;
    }
    if (K == 0 || bounds.size() != K) return setup;
    for (const double y : yields) {
        if (!(y >= 0.0)) return setup;
    }
    if (!options.check_last) {
        if (bounds_prove(bounds, bounds.back(), yields)) setup.proof = DensityProof::Whole;
        return setup;
    }
    // The last column's values were just computed and are read unchecked:
    // its bounds are found chunk by chunk as the pass reads it.
    setup.proof = DensityProof::PerChunk;
    return setup;
}

}  // namespace event_sum_detail

namespace {

using namespace event_sum_detail;

namespace baseline {
#include "vector_log_lanes.inc"
#include "event_sum_pass.inc"

// The baseline paths: the exact steps done by hand on W-lane vectors.
template <typename Vec>
struct GenericLog {
    Vec operator()(Vec v) const { return log_lanes<Vec>(v); }
};

template <typename Vec>
[[gnu::flatten]] EventSumStop generic_pass(std::span<const double* const> columns, std::span<const double> weights,
                                           std::span<const double> yields, std::span<const double> starts,
                                           std::span<double> sums, const PassSetup& setup) {
    constexpr int W = sizeof(Vec) / sizeof(double);
    return run_pass<Vec, W>(columns, weights, yields, starts, sums, setup, GenericLog<Vec>{});
}

template <typename Vec>
[[gnu::flatten]] void generic_log(const double* in, double* out, std::size_t n) {
    log_blocks<Vec, GenericLogOps<Vec>>(in, out, n);
}

using Scalar1 = double __attribute__((vector_size(8)));
using Double2 = double __attribute__((vector_size(16)));
using Double8 = double __attribute__((vector_size(64)));
}  // namespace baseline

#if defined(__x86_64__)
TESSFOLD_BEGIN_AVX2
namespace avx2 {
#define TESSFOLD_LANES_AVX2
#include "vector_log_lanes.inc"
#include "event_sum_pass.inc"
#undef TESSFOLD_LANES_AVX2
}  // namespace avx2
TESSFOLD_END_TARGET

TESSFOLD_BEGIN_AVX512
namespace avx512 {
#define TESSFOLD_LANES_AVX512
#include "vector_log_lanes.inc"
#include "event_sum_pass.inc"
#undef TESSFOLD_LANES_AVX512
}  // namespace avx512
TESSFOLD_END_TARGET
#endif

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
                               std::span<double> sums, EventSumPath path, const EventSumOptions& options) {
    const PassSetup setup = pass_setup(options.bounds, yields, columns.size(), options);
    switch (path) {
#if defined(__x86_64__)
        case EventSumPath::Avx512: return avx512::native_pass(columns, weights, yields, starts, sums, setup);
        case EventSumPath::Avx2: return avx2::native_pass(columns, weights, yields, starts, sums, setup);
        case EventSumPath::Sse2: return baseline::generic_pass<baseline::Double2>(columns, weights, yields, starts, sums, setup);
#endif
        default: return baseline::generic_pass<baseline::Scalar1>(columns, weights, yields, starts, sums, setup);
    }
}

namespace event_sum_detail {

EventSumStop sum_log_densities_8_lanes(std::span<const double* const> columns, std::span<const double> weights,
                                       std::span<const double> yields, std::span<const double> starts,
                                       std::span<double> sums, const EventSumOptions& options) {
    const PassSetup setup = pass_setup(options.bounds, yields, columns.size(), options);
    return baseline::generic_pass<baseline::Double8>(columns, weights, yields, starts, sums, setup);
}

}  // namespace event_sum_detail

void vector_log(const double* in, double* out, std::size_t n, EventSumPath path) noexcept {
    switch (path) {
#if defined(__x86_64__)
        case EventSumPath::Avx512: return avx512::log_native(in, out, n);
        case EventSumPath::Avx2: return avx2::log_native(in, out, n);
        case EventSumPath::Sse2: return baseline::generic_log<baseline::Double2>(in, out, n);
#endif
        default: return baseline::generic_log<baseline::Scalar1>(in, out, n);
    }
}

double scalar_log(double x) noexcept {
    const baseline::Scalar1 lane = {x};
    return baseline::log_lanes<baseline::Scalar1>(lane)[0];
}

}  // namespace tessfold::fit
