#pragma once

// How much a fit's sWeights tell, per component: their effective sample
// size, how many and how much of them are negative, and how far their sum
// lies from the fitted yield in units of its error.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"

namespace tessfold::fit {

// An effective sample size below which splot warns. With unit weights
// sum(s) is the yield N (the sum rule) and sum(s^2) its sPlot variance V_jj,
// so the effective sample size is N^2 / V_jj: below 10 the component stands
// out from the others by less than about three standard deviations and its
// sWeighted distributions are mostly the other components' fluctuations.
inline constexpr double kLowInformationSampleSize = 10.0;

// One value per component (column of the sWeight table).
struct SWeightDiagnostics {
    std::vector<double> effective_sample_size;
    std::vector<double> negative_fraction;
    std::vector<double> negative_weight_fraction;
    std::vector<double> sum_rule_pull;
};

// (sum_e s_ej)^2 / sum_e s_ej^2 for each column j, both sums taken over the
// events in order; 0 for a column whose sum of squares is 0.
std::vector<double> effective_sample_sizes(const EventRows& sweights);

// The rows (event indices, ascending) a column's PDF describes, or none for
// every event: a component of one category describes that category's events.
using ColumnRows = std::optional<std::vector<std::size_t>>;

// The four diagnostics of an sWeight table (events x components) against the
// fitted yields and their errors. `event_weights`, when given, must hold one
// weight per event; an event of weight 0 (either sign) is left out of both
// counts of negative_fraction. `column_rows`, when not empty, holds one entry
// per column: negative_fraction then counts only the events that column's PDF
// describes. Ratios whose denominator is 0 are 0, except the pull, which
// divides as IEEE 754 does (an error of 0 gives +-inf or NaN).
Result<SWeightDiagnostics> sweight_diagnostics(const EventRows& sweights, std::span<const double> yields,
                                               std::span<const double> yield_errors,
                                               std::optional<std::span<const double>> event_weights,
                                               std::span<const ColumnRows> column_rows = {});

// One warning per component whose effective sample size is below
// kLowInformationSampleSize (NaN never is), in component order; `see_also`
// names the function that gives the diagnostics.
std::vector<std::string> low_information_warnings(const EventRows& sweights, std::string_view see_also);

}  // namespace tessfold::fit
