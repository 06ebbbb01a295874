/*
 * Writes the logarithms of n doubles from one buffer to another, using the kernel that the given
 * path names. The shared lane code is included once per instruction set, each time inside its own
 * namespace so that the copies do not clash. The function at the end only picks one copy.
 */
#include "vector_log.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "target_region.hpp"

namespace tessfold::fit {

namespace {

namespace baseline {
#include "vector_log_lanes.inc"

using Double1 = double __attribute__((vector_size(8)));

[[gnu::flatten]] void log_generic(const double* in, double* out, std::size_t n) {
    log_blocks<Double1, GenericLogOps<Double1>>(in, out, n);
}

#if defined(__x86_64__)
using Double2 = double __attribute__((vector_size(16)));

[[gnu::flatten]] void log_sse2(const double* in, double* out, std::size_t n) {
    log_blocks<Double2, GenericLogOps<Double2>>(in, out, n);
}
#endif
}  // namespace baseline

#if defined(__x86_64__)
TESSFOLD_BEGIN_AVX2
namespace avx2 {
#define TESSFOLD_LANES_AVX2
#include "vector_log_lanes.inc"
#undef TESSFOLD_LANES_AVX2
}  // namespace avx2
TESSFOLD_END_TARGET

TESSFOLD_BEGIN_AVX512
namespace avx512 {
#define TESSFOLD_LANES_AVX512
#include "vector_log_lanes.inc"
#undef TESSFOLD_LANES_AVX512
}  // namespace avx512
TESSFOLD_END_TARGET
#endif

}  // namespace

void vector_log(const double* in, double* out, std::size_t n, EventSumPath path) noexcept {
    // Nothing here checks the processor, so the caller must pass a path that it can run.
    switch (path) {
#if defined(__x86_64__)
        case EventSumPath::Avx512: return avx512::log_native(in, out, n);
        case EventSumPath::Avx2: return avx2::log_native(in, out, n);
        case EventSumPath::Sse2: return baseline::log_sse2(in, out, n);
#endif
        // Builds for other processors compile the cases above out, so every path lands here.
        default: return baseline::log_generic(in, out, n);
    }
}

}  // namespace tessfold::fit
