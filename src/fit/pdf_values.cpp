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
// all ones. So the common all-valid case is one running maximum; for valid
// values, which are all at least 0, the order of the bit patterns (sign
// cleared) is that of the values, so a running minimum gives the smallest.
struct Scan {
    bool valid;
    std::uint64_t smallest;  // magnitude bits
    std::uint64_t largest;   // bits, zeros left out
};

#if defined(__x86_64__)
[[gnu::target("avx512f")]] Scan scan_avx512(std::span<const double> values) {
    const std::size_t n = values.size();
    const double* data = values.data();
    const __m512i magnitude = _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL);
    __m512i largest_a = _mm512_setzero_si512();
    __m512i largest_b = _mm512_setzero_si512();
    __m512i smallest_a = magnitude;
    __m512i smallest_b = magnitude;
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
        // The masked forms: GCC 12's unmasked ones read an unset vector.
        smallest_a = _mm512_mask_min_epu64(smallest_a, 0xFF, smallest_a, _mm512_and_si512(a, magnitude));
        smallest_b = _mm512_mask_min_epu64(smallest_b, 0xFF, smallest_b, _mm512_and_si512(b, magnitude));
    }
    alignas(64) std::uint64_t smallest[8];
    alignas(64) std::uint64_t largest[8];
    _mm512_store_si512(smallest, _mm512_mask_min_epu64(smallest_a, 0xFF, smallest_a, smallest_b));
    _mm512_store_si512(largest, _mm512_mask_max_epu64(largest_a, 0xFF, largest_a, largest_b));
    Scan scan{true, *std::min_element(smallest, smallest + 8), *std::max_element(largest, largest + 8)};
    for (; i < n; ++i) {
        const auto bits = std::bit_cast<std::uint64_t>(data[i]);
        const std::uint64_t size = bits & 0x7FFFFFFFFFFFFFFFull;
        scan.smallest = std::min(scan.smallest, size);
        if (size != 0) scan.largest = std::max(scan.largest, bits);
    }
    scan.valid = scan.largest <= kLargestBits;
    return scan;
}
#endif

#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
Scan scan_generic(std::span<const double> values) {
    std::uint64_t largest = 0;
    std::uint64_t smallest = 0x7FFFFFFFFFFFFFFFull;
    for (double v : values) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        const std::uint64_t size = bits & 0x7FFFFFFFFFFFFFFFull;
        largest = std::max(largest, size != 0 ? bits : 0);
        smallest = std::min(smallest, size);
    }
    return Scan{largest <= kLargestBits, smallest, largest};
}

}  // namespace

DensityCheck check_densities(std::span<const double> values) noexcept {
#if defined(__x86_64__)
    const Scan scan = __builtin_cpu_supports("avx512f") ? scan_avx512(values) : scan_generic(values);
#else
    const Scan scan = scan_generic(values);
#endif
    if (scan.valid) {
        if (values.empty()) return {0, {}};
        return {values.size(), {std::bit_cast<double>(scan.smallest), std::bit_cast<double>(scan.largest)}};
    }
    constexpr double kLargest = 1.7976931348623157e308;
    std::size_t e = 0;
    while (e < values.size() && values[e] >= 0.0 && values[e] <= kLargest) ++e;
    return {e, {}};
}

std::size_t first_invalid_density(std::span<const double> values) noexcept {
    return check_densities(values).first_invalid;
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
    if (check == ValueCheck::ByReader) return PdfValues{lent_values_, kUncheckedValues};
    const DensityCheck checked = check_densities(lent_values_);
    return PdfValues{lent_values_, checked.first_invalid, checked.bounds};
}

// Nothing to remember: the values are computed afresh on every call.
void ParametricPdf::record_value_check(std::size_t) const {}

bool ParametricPdf::remembers(const ShapeValueMap&) const { return false; }

}  // namespace tessfold::fit
