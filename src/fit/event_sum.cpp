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

#include "target_region.hpp"
#include "vector_log.hpp"

// Every path is the pass of event_sum_pass.inc with the logarithm of
// vector_log_lanes.inc, compiled in the namespace and target region of its
// instruction set; each pass function has both flattened into it.

namespace tessfold::fit {

namespace {

#define TF_EVENT_SUM_PASS(Vec, W, log_block) \
    run_pass<Vec, W>(columns, weights, unit_weights, check_last, yields, starts, sums, log_block)

namespace baseline {
#include "vector_log_lanes.inc"
#include "event_sum_pass.inc"

using Scalar1 = double __attribute__((vector_size(8)));

struct LogScalar {
    Scalar1 operator()(Scalar1 v) const { return log_lanes<Scalar1>(v); }
};

[[gnu::flatten]] EventSumStop pass_scalar(std::span<const double* const> columns, std::span<const double> weights,
                                          bool unit_weights, bool check_last, std::span<const double> yields,
                                          std::span<const double> starts, std::span<double> sums) {
    return TF_EVENT_SUM_PASS(Scalar1, 1, LogScalar{});
}

#if defined(__x86_64__)
using Double2 = double __attribute__((vector_size(16)));

struct LogSse2 {
    Double2 operator()(Double2 v) const { return log_lanes<Double2>(v); }
};

[[gnu::flatten]] EventSumStop pass_sse2(std::span<const double* const> columns, std::span<const double> weights,
                                        bool unit_weights, bool check_last, std::span<const double> yields,
                                        std::span<const double> starts, std::span<double> sums) {
    return TF_EVENT_SUM_PASS(Double2, 2, LogSse2{});
}
#endif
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
        case EventSumPath::Avx512: return avx512::native_pass(columns, weights, unit_weights, check_last, yields, starts, sums);
        case EventSumPath::Avx2: return avx2::native_pass(columns, weights, unit_weights, check_last, yields, starts, sums);
        case EventSumPath::Sse2: return baseline::pass_sse2(columns, weights, unit_weights, check_last, yields, starts, sums);
#endif
        default: return baseline::pass_scalar(columns, weights, unit_weights, check_last, yields, starts, sums);
    }
}

}  // namespace tessfold::fit
