#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "model.hpp"

namespace tessfold::fit {

namespace {

constexpr std::uint64_t kLargestBits = 0x7FEFFFFFFFFFFFFFull;

// With -0.0 counted as 0, a value is valid exactly when its bit pattern, read
// as an unsigned integer, is at most that of the largest double: negative
// numbers have the sign bit set, NaN and the infinities an exponent field of
// all ones. So the common all-valid case is one running maximum.
#if defined(__x86_64__)
[[gnu::target("avx512f")]] bool all_valid_avx512(std::span<const double> values) {
    const std::size_t n = values.size();
    const double* data = values.data();
    const __m512i magnitude = _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL);
    __m512i largest_a = _mm512_setzero_si512();
    __m512i largest_b = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // A PDF's output has just been written and is mostly beyond the core's
        // caches: ask for it 8 KiB ahead (an address past the end is dropped).
        const auto ahead = reinterpret_cast<std::uintptr_t>(data + i) + 8192;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
        const __m512i a = _mm512_loadu_si512(data + i);
        const __m512i b = _mm512_loadu_si512(data + i + 8);
        largest_a = _mm512_mask_max_epu64(largest_a, _mm512_test_epi64_mask(a, magnitude), largest_a, a);
        largest_b = _mm512_mask_max_epu64(largest_b, _mm512_test_epi64_mask(b, magnitude), largest_b, b);
    }
    const __m512i largest = _mm512_mask_max_epu64(largest_a, 0xFF, largest_a, largest_b);
    if (_mm512_cmpgt_epu64_mask(largest, _mm512_set1_epi64(static_cast<long long>(kLargestBits))) != 0) return false;
    for (; i < n; ++i) {
        const auto bits = std::bit_cast<std::uint64_t>(data[i]);
        if ((bits & 0x7FFFFFFFFFFFFFFFull) != 0 && bits > kLargestBits) return false;
    }
    return true;
}
#endif

#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
bool all_valid_generic(std::span<const double> values) {
    std::uint64_t bad = 0;
    for (double v : values) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        bad |= static_cast<std::uint64_t>((bits & 0x7FFFFFFFFFFFFFFFull) != 0 && bits > kLargestBits);
    }
    return bad == 0;
}

}  // namespace

std::size_t first_invalid_density(std::span<const double> values) noexcept {
#if defined(__x86_64__)
    const bool valid = __builtin_cpu_supports("avx512f") ? all_valid_avx512(values) : all_valid_generic(values);
#else
    const bool valid = all_valid_generic(values);
#endif
    if (valid) return values.size();
    constexpr double kLargest = 1.7976931348623157e308;
    std::size_t e = 0;
    while (e < values.size() && values[e] >= 0.0 && values[e] <= kLargest) ++e;
    return e;
}

bool single_precision_values(std::span<const double> values) noexcept {
    // The first few distinct values in order of appearance; a double that
    // survives the round trip through float is one exactly.
    double distinct[kSinglePrecisionDistinct + 1];
    std::size_t n_distinct = 0;
    for (const double v : values) {
        // Beyond float's range (or NaN) the conversion is undefined: not a float.
        if (!(std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max())) && !std::isinf(v)) return false;
        if (static_cast<double>(static_cast<float>(v)) != v) return false;
        if (n_distinct <= kSinglePrecisionDistinct &&
            std::find(distinct, distinct + n_distinct, v) == distinct + n_distinct) {
            distinct[n_distinct++] = v;
        }
    }
    return n_distinct > kSinglePrecisionDistinct;
}

Result<PdfValues> ParametricPdf::evaluate_batch_view(const EventRows& events, const ShapeValueMap& shape,
                                                     ValueCheck check) const {
    TF_TRY(std::vector<double> values, evaluate_batch(events, shape));
    lent_values_ = std::move(values);
    return PdfValues{lent_values_, check == ValueCheck::Now ? first_invalid_density(lent_values_) : kUncheckedValues};
}

// Nothing to remember: the values are computed afresh on every call.
void ParametricPdf::record_value_check(std::size_t) const {}

bool ParametricPdf::remembers(const ShapeValueMap&) const { return false; }

}  // namespace tessfold::fit
