#include "vector_log.hpp"

#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace tessfold::fit {

namespace {

// ln over n values in blocks of the width of Vec; the last, partial block is
// padded with 1.0.
template <typename Vec, typename Ops>
[[gnu::always_inline]] inline void log_blocks(const double* in, double* out, std::size_t n) {
    constexpr std::size_t W = sizeof(Vec) / sizeof(double);
    for (std::size_t i = 0; i < n; i += W) {
        Vec block;
        for (std::size_t l = 0; l < W; ++l) block[l] = 1.0;
        std::memcpy(&block, in + i, (n - i < W ? n - i : W) * sizeof(double));
        const Vec result = log_lanes<Vec, Ops>(block);
        std::memcpy(out + i, &result, (n - i < W ? n - i : W) * sizeof(double));
    }
}

using LogDouble1 = double __attribute__((vector_size(8)));

[[gnu::flatten]] void log_generic(const double* in, double* out, std::size_t n) {
    log_blocks<LogDouble1, GenericLogOps<LogDouble1>>(in, out, n);
}

#if defined(__x86_64__)
[[gnu::flatten]] void log_sse2(const double* in, double* out, std::size_t n) {
    log_blocks<LogDouble2, GenericLogOps<LogDouble2>>(in, out, n);
}

[[gnu::target("avx2,fma"), gnu::flatten]] void log_avx2(const double* in, double* out, std::size_t n) {
    log_blocks<LogDouble4, Avx2LogOps>(in, out, n);
}

[[gnu::target("avx512f,avx512dq"), gnu::flatten]] void log_avx512(const double* in, double* out, std::size_t n) {
    log_blocks<LogDouble8, Avx512LogOps>(in, out, n);
}
#endif

}  // namespace

void vector_log(const double* in, double* out, std::size_t n, EventSumPath path) noexcept {
    switch (path) {
#if defined(__x86_64__)
        case EventSumPath::Avx512: return log_avx512(in, out, n);
        case EventSumPath::Avx2: return log_avx2(in, out, n);
        case EventSumPath::Sse2: return log_sse2(in, out, n);
#endif
        default: return log_generic(in, out, n);
    }
}

}  // namespace tessfold::fit
