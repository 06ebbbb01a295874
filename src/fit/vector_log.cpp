#include "vector_log.hpp"

#if defined(__x86_64__)
#include <cstring>

namespace tessfold::fit {

bool vector_log_supported() noexcept {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}

[[gnu::target("avx512f,avx512dq")]] void vector_log(const double* in, double* out, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, log_avx512(_mm512_loadu_pd(in + i)));
    if (i < n) {
        alignas(64) double block[8] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
        std::memcpy(block, in + i, (n - i) * sizeof(double));
        _mm512_store_pd(block, log_avx512(_mm512_load_pd(block)));
        std::memcpy(out + i, block, (n - i) * sizeof(double));
    }
}

}  // namespace tessfold::fit
#endif
