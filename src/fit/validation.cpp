/*
 * Checks what the caller hands to a fit and fills in the defaults before any fitting starts.
 * make_shape_parameter vets one parameter on its own, while validate_inputs takes the whole set
 * and returns the event weights and starting yields to use. Its checks run in a fixed order and
 * the first failure is the one reported. Later steps rely on earlier ones: the default yields
 * divide by the number of PDFs and sum the weights, so both must have passed by then.
 */
#include "validation.hpp"

#include <algorithm>
#include <cmath>

#include "format.hpp"

namespace tessfold::fit {

// Infinite bounds are accepted, so (-inf, inf) leaves a parameter free. Equal bounds are refused,
// and an initial value exactly on a bound is allowed.
Result<ShapeParameter> make_shape_parameter(std::string name, double initial, double lower,
                                            double upper) {
    if (!std::isfinite(initial) || name.empty()) {
        return SPlotError::invalid_input("shape parameter has an invalid name or initial value");
    }
    // False for a NaN bound, which the next check reports instead.
    if (lower >= upper) {
        return SPlotError::invalid_input("lower bound must be strictly less than upper bound: lower=" +
                                         format_double(lower) + ", upper=" + format_double(upper));
    }
    // Has to come before the containment test, where comparisons with NaN are false and would let
    // the parameter through.
    if (std::isnan(lower) || std::isnan(upper)) {
        return SPlotError::invalid_input("lower or upper bound is NaN: lower=" + format_double(lower) +
                                         ", upper=" + format_double(upper));
    }
    if (initial < lower || initial > upper) {
        return SPlotError::invalid_input("bounds must contain initial value: initial=" +
                                         format_double(initial) + ", bounds=(" + format_double(lower) +
                                         ", " + format_double(upper) + ")");
    }
    return ShapeParameter{std::move(name), initial, lower, upper};
}

namespace {

// The events, the PDF count and the minimiser's settings, in that order.
Status check_events_and_settings(const EventRows& events, std::size_t n_components, const SPlotConfig& config) {
    if (events.size() == 0) return SPlotError::invalid_input("data must not be empty");
    if (n_components == 0) return SPlotError::invalid_input("at least one PDF is required");
    // Rows share one block, so a consistent width is structural; only zero is left to refuse.
    if (events.width() == 0) {
        return SPlotError::invalid_input("events must have one consistent, nonzero dimension");
    }
    for (double v : events.values()) {
        if (!std::isfinite(v)) return SPlotError::invalid_input("event coordinates must be finite");
    }
    // An unset max_steps passes; only an explicit zero is refused.
    if (config.max_steps && *config.max_steps == 0) {
        return SPlotError::invalid_input("max_steps must be positive");
    }
    // The finiteness test is what stops a NaN tolerance, as NaN <= 0 is false.
    if (!std::isfinite(config.tolerance) || config.tolerance <= 0.0) {
        return SPlotError::invalid_input("tolerance must be finite and positive");
    }
    return ok_status();
}

// The given weights, or unit weights.
Result<std::vector<double>> checked_weights(const SPlotConfig& config, std::size_t n_events) {
    // Unit weights make the weighted fit count events. Given weights need only be finite, so zero
    // and negative ones pass this step.
    if (!config.event_weights) return std::vector<double>(n_events, 1.0);
    const auto& w = *config.event_weights;
    if (w.size() != n_events) {
        return SPlotError::invalid_input("event_weights has length " + std::to_string(w.size()) + ", expected " +
                                         std::to_string(n_events));
    }
    if (!std::all_of(w.begin(), w.end(), [](double x) { return std::isfinite(x); })) {
        return SPlotError::invalid_input("event weights must be finite");
    }
    return w;
}

// Compares each name with those before it, so the error names the first entry that repeats an
// earlier one: for a, b, b, a it is b.
Status check_unique_names(std::span<const ShapeParameter> shape_parameters) {
    for (std::size_t p = 0; p < shape_parameters.size(); ++p) {
        for (std::size_t q = 0; q < p; ++q) {
            if (shape_parameters[q].name == shape_parameters[p].name) {
                return SPlotError::invalid_input("shape parameter name " + quote_name(shape_parameters[p].name) +
                                                 " is duplicated");
            }
        }
    }
    return ok_status();
}

// The given initial yields, or equal ones summing to the weights' sum; each
// raised to at least kEpsilon.
Result<std::vector<double>> starting_yields(const SPlotConfig& config, std::span<const double> weights,
                                            std::size_t n_components) {
    std::vector<double> yields;
    if (config.initial_yields) {
        yields = *config.initial_yields;
    } else {
        double sum = -0.0;
        for (double w : weights) sum += w;
        // 100 unit weights and 4 PDFs start every yield at 25. Weights with a sum of zero or below
        // give yields that the checks further down refuse, with the message about initial_yields
        // even though none were given.
        yields.assign(n_components, sum / static_cast<double>(n_components));
    }
    // Defaults and given yields go through the same test, which also catches a sum of weights that
    // overflowed to infinity.
    bool valid = yields.size() == n_components;
    double total = -0.0;
    for (double y : yields) {
        if (!std::isfinite(y) || y < 0.0) valid = false;
        total += y;
    }
    // Single zeros are fine as long as the total is positive: (0, 100) passes, (0, 0) does not.
    if (!valid || !(total > 0.0)) {
        return SPlotError::invalid_input(
            "initial_yields must match the PDFs, be finite and nonnegative, and have positive sum");
    }
    // The floor comes after the test of the total, so a list of zeros is refused rather than
    // raised. Raising a yield can leave the sum slightly above the one given.
    for (double& y : yields) y = std::max(y, kEpsilon);
    return yields;
}

}  // namespace

// The PDFs are only counted here, not evaluated, so a density that is not positive shows up later,
// when the model is evaluated on the events.
Result<ValidatedInputs> validate_inputs(const EventRows& events, PdfList pdfs,
                                        std::span<const ShapeParameter> shape_parameters,
                                        const SPlotConfig& config) {
    TF_TRY([[maybe_unused]] const Unit checked, check_events_and_settings(events, pdfs.size(), config));
    ValidatedInputs out;
    TF_TRY(out.event_weights, checked_weights(config, events.size()));
    TF_TRY([[maybe_unused]] const Unit unique, check_unique_names(shape_parameters));
    // Reads the weights stored two steps earlier, not those in the config, so unit weights are
    // already in place when none were given.
    TF_TRY(out.initial_yields, starting_yields(config, out.event_weights, pdfs.size()));
    return out;
}

}  // namespace tessfold::fit
