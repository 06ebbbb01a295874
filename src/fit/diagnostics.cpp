#include "diagnostics.hpp"

#include <cmath>

#include "format.hpp"

namespace tessfold::fit {

namespace {

// "yield 1" or "shape parameter "mu"", and the parameter's fitted value.
std::string parameter_name(std::size_t i, std::size_t K, std::span<const std::string> shape_names) {
    if (i < K) return "yield " + std::to_string(i);
    return "shape parameter " + quote_name(shape_names[i - K]);
}

double parameter_value(const SPlotOutput& output, std::size_t i, std::span<const std::string> shape_names) {
    const std::size_t K = output.yields.size();
    if (i < K) return output.yields[i];
    return output.shape_parameters.at(shape_names[i - K]);
}

double parameter_error(const SPlotOutput& output, std::size_t i, std::span<const std::string> shape_names) {
    const std::size_t K = output.yields.size();
    if (i < K) return output.yield_errors[i];
    return output.shape_errors.at(shape_names[i - K]);
}

}  // namespace

std::vector<std::string> convergence_warnings(const SPlotOutput& output, std::span<const std::string> shape_names) {
    std::vector<std::string> warnings;
    const std::size_t K = output.yields.size();
    const std::size_t n = K + shape_names.size();

    // A negative EDM comes from a covariance that is not positive: as suspect as a large one.
    if (output.success && !(std::fabs(output.edm) <= kEdmThreshold)) {
        // The parameter with the largest part of the EDM (NaN parts first: they make it undefined).
        std::size_t largest = 0;
        for (std::size_t i = 0; i < output.edm_contributions.size() && i < n; ++i) {
            const double part = output.edm_contributions[i];
            const double best = output.edm_contributions[largest];
            if (std::isnan(best)) break;
            if (std::isnan(part) || std::fabs(part) > std::fabs(best)) largest = i;
        }
        std::string text = "the fit may not have converged although the minimiser reported success: the estimated "
                           "distance to the minimum (EDM) is " + format_double(output.edm) +
                           ", where a converged fit has |EDM| below " + format_double(kEdmThreshold) + ".";
        if (n > 0) {
            text += " The largest contribution comes from " + parameter_name(largest, K, shape_names) + " = " +
                    format_double(parameter_value(output, largest, shape_names)) + ".";
        }
        text += " The numerical derivatives use steps of about 6e-6 * (|x| + 1), so a parameter much smaller "
                "than 1 is not resolved: express it in other units (or rescale it inside the PDF) so that its "
                "values and errors are of order 1 or larger.";
        warnings.push_back(std::move(text));
    }

    std::string nan_names;
    std::size_t nan_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isnan(parameter_error(output, i, shape_names))) continue;
        nan_names += (nan_count == 0 ? "" : ", ") + parameter_name(i, K, shape_names);
        ++nan_count;
    }
    if (nan_count > 0) {
        warnings.push_back((nan_count == 1 ? "the error of " : "the errors of ") + nan_names +
                           (nan_count == 1 ? " is" : " are") +
                           " NaN: the Hessian of the negative log-likelihood at the fitted point is not positive "
                           "along " + (nan_count == 1 ? "it" : "them") +
                           ", so the fit did not end at a proper minimum there.");
    }
    return warnings;
}

}  // namespace tessfold::fit
