/*
 * Reduces an sWeight table to sums per column and turns those into ratios that show how much each
 * component's weights tell. The diagnostics and the low-information warnings draw on the same
 * summing pass and the same size formula, so they agree on the effective sample size. Event
 * weights and per-column row lists affect only the counts behind the negative fraction; the other
 * sums run over the whole table. Inputs are checked for matching shapes before a row is read,
 * because the loops index without checks.
 */
#include "sweight_diagnostics.hpp"

#include <cmath>

#include "format.hpp"

namespace tessfold::fit {

namespace {

// The per-column sums every diagnostic is made of, accumulated over the
// events in order.
struct ColumnSums {
    std::vector<double> sum;
    std::vector<double> sum_of_squares;
    std::vector<double> sum_of_magnitudes;
    // Sum of |s| over the negative entries alone. It grows by the same terms as sum_of_magnitudes
    // or by none, so for finite entries their ratio stays within 0 and 1.
    std::vector<double> negative_magnitudes;
    std::vector<std::size_t> negative_count;
};

// A null event_weights makes each event count. The width comes from the caller and must not exceed
// the table's own when there are rows.
ColumnSums column_sums(const EventRows& sweights, std::size_t width, const double* event_weights) {
    ColumnSums sums{std::vector<double>(width, 0.0), std::vector<double>(width, 0.0),
                    std::vector<double>(width, 0.0), std::vector<double>(width, 0.0),
                    std::vector<std::size_t>(width, 0)};
    for (std::size_t e = 0; e < sweights.size(); ++e) {
        const RowView row = sweights[e];
        // Affects only negative_count: an event of weight 0 still enters the sums of s, s^2 and
        // |s|.
        const bool counted = event_weights == nullptr || event_weights[e] != 0.0;
        for (std::size_t j = 0; j < width; ++j) {
            const double s = row[j];
            sums.sum[j] += s;
            sums.sum_of_squares[j] += s * s;
            sums.sum_of_magnitudes[j] += std::fabs(s);
            if (s < 0.0) {
                sums.negative_magnitudes[j] += -s;
                if (counted) ++sums.negative_count[j];
            }
        }
    }
    return sums;
}

// Equal non-zero entries give their number: 2, 2, 2 gives 36 / 12 = 3. Mixed signs cancel in the
// numerator only, so 3, -1, 2 gives 16 / 14, about 1.14. The zero test covers an empty or all-zero
// column, which would otherwise be 0 / 0.
double effective_size(double sum, double sum_of_squares) {
    return sum_of_squares == 0.0 ? 0.0 : sum * sum / sum_of_squares;
}

}  // namespace

std::vector<double> effective_sample_sizes(const EventRows& sweights) {
    const ColumnSums sums = column_sums(sweights, sweights.width(), nullptr);
    std::vector<double> sizes(sweights.width());
    for (std::size_t j = 0; j < sizes.size(); ++j) sizes[j] = effective_size(sums.sum[j], sums.sum_of_squares[j]);
    return sizes;
}

namespace {

// Over the rows a column's PDF describes: the events that count (weight not
// 0, when weights are given) and those of them with a negative sWeight.
void count_rows(const EventRows& sweights, std::size_t j, const std::vector<std::size_t>& rows,
                const double* event_weights, std::size_t& counted, std::size_t& negative) {
    counted = 0;
    negative = 0;
    for (const std::size_t e : rows) {
        // The range test has to come first, as it guards both the weight read here and the row
        // read below. An index past the table is skipped, not reported.
        if (e >= sweights.size() || (event_weights != nullptr && event_weights[e] == 0.0)) continue;
        ++counted;
        if (sweights[e][j] < 0.0) ++negative;
    }
}

}  // namespace

Result<SWeightDiagnostics> sweight_diagnostics(const EventRows& sweights, std::span<const double> yields,
                                               std::span<const double> yield_errors,
                                               std::optional<std::span<const double>> event_weights,
                                               std::span<const ColumnRows> column_rows) {
    const std::size_t width = yields.size();
    // An empty table passes whatever its width, since no row will be read. Its ratios are then 0
    // and each pull is -yield / error.
    if (yield_errors.size() != width || (!sweights.empty() && sweights.width() != width)) {
        return SPlotError::invalid_input("the sWeights, yields and yield errors must have one column or value per "
                                         "component: got " + std::to_string(sweights.width()) + " columns, " +
                                         std::to_string(width) + " yields and " +
                                         std::to_string(yield_errors.size()) + " errors");
    }
    std::size_t counted_events = sweights.size();
    if (event_weights) {
        if (event_weights->size() != sweights.size()) {
            return SPlotError::invalid_input("weights must hold one weight per event of the result: expected " +
                                             std::to_string(sweights.size()) + ", got " +
                                             std::to_string(event_weights->size()));
        }
        // Recounted with the same non-zero test as column_sums, so the negative count cannot
        // exceed this denominator.
        counted_events = 0;
        for (const double w : *event_weights) counted_events += w != 0.0 ? 1 : 0;
    }
    if (!column_rows.empty() && column_rows.size() != width) {
        return SPlotError::invalid_input("the rows of " + std::to_string(column_rows.size()) +
                                         " columns are given for " + std::to_string(width) + " components");
    }
    const double* weight_data = event_weights ? event_weights->data() : nullptr;
    const ColumnSums sums = column_sums(sweights, width, weight_data);
    SWeightDiagnostics out;
    for (std::size_t j = 0; j < width; ++j) {
        out.effective_sample_size.push_back(effective_size(sums.sum[j], sums.sum_of_squares[j]));
        std::size_t counted = counted_events;
        std::size_t negative = sums.negative_count[j];
        // Replaces numerator and denominator together, so both refer to the same rows. A column
        // without a row list keeps the table-wide counts.
        if (!column_rows.empty() && column_rows[j]) count_rows(sweights, j, *column_rows[j], weight_data, counted, negative);
        out.negative_fraction.push_back(
            counted == 0 ? 0.0 : static_cast<double>(negative) / static_cast<double>(counted));
        out.negative_weight_fraction.push_back(
            sums.sum_of_magnitudes[j] == 0.0 ? 0.0 : sums.negative_magnitudes[j] / sums.sum_of_magnitudes[j]);
        // A sum of 98 against a yield of 100 with error 4 gives -0.5; the sign tells a shortfall
        // from an excess.
        out.sum_rule_pull.push_back((sums.sum[j] - yields[j]) / yield_errors[j]);
    }
    return out;
}

std::vector<std::string> low_information_warnings(const EventRows& sweights, std::string_view see_also) {
    std::vector<std::string> warnings;
    const std::vector<double> sizes = effective_sample_sizes(sweights);
    for (std::size_t j = 0; j < sizes.size(); ++j) {
        // Written as a negated comparison so that NaN is skipped along with sizes of 10 and above.
        // A size of 0, as from an all-zero column, does warn.
        if (!(sizes[j] < kLowInformationSampleSize)) continue;
        std::string text = "component " + std::to_string(j) + "'s sWeights have an effective sample size of " +
                           format_double(sizes[j]) + " (below " + format_double(kLowInformationSampleSize) +
                           "): its sWeighted distributions carry little information; see ";
        text += see_also;
        text += ".";
        warnings.push_back(std::move(text));
    }
    return warnings;
}

}  // namespace tessfold::fit
