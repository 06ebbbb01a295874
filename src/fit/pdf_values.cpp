#include <bit>
#include <cstdint>

#include "model.hpp"

namespace tessfold::fit {

// Cloned for the wider vector units; the loader picks the clone the CPU runs.
#if defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
std::size_t first_invalid_density(std::span<const double> values) noexcept {
    // A branch-free pass on the bit patterns first, so that the common all-valid
    // case vectorises: the exponent field is all ones exactly for NaN and the
    // infinities, and a set sign bit with a nonzero magnitude is a negative
    // number (-0.0 has a zero magnitude).
    std::uint64_t bad = 0;
    for (double v : values) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        const std::uint64_t not_finite = (((bits >> 52) & 0x7FF) + 1) >> 11;
        const std::uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFFull;
        const std::uint64_t negative = (bits >> 63) & ((magnitude | (0 - magnitude)) >> 63);
        bad |= not_finite | negative;
    }
    if (bad == 0) return values.size();
    constexpr double kLargest = 1.7976931348623157e308;
    std::size_t e = 0;
    while (e < values.size() && values[e] >= 0.0 && values[e] <= kLargest) ++e;
    return e;
}

Result<PdfValues> ParametricPdf::evaluate_batch_view(const EventRows& events, const ShapeValueMap& shape) const {
    TF_TRY(std::vector<double> values, evaluate_batch(events, shape));
    lent_values_ = std::move(values);
    return PdfValues{lent_values_, first_invalid_density(lent_values_)};
}

bool ParametricPdf::remembers(const ShapeValueMap&) const { return false; }

}  // namespace tessfold::fit
