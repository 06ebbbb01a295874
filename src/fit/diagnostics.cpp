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

// "a", "a and b", "a, b and c".
std::string join_names(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// The minimiser did not report success.
void add_not_converged_warning(const SPlotOutput& output, std::vector<std::string>& warnings) {
    if (!output.success) {
        warnings.push_back("the fit did not converge: the minimiser stopped with \"" + output.message +
                           "\". The result is returned as it is: treat its values, errors and sWeights as those of "
                           "an unconverged fit (allow more steps, start closer to the minimum or rescale the "
                           "parameters).");
    }
}

// Success reported far from the minimum.
void add_edm_warning(const SPlotOutput& output, std::span<const std::string> shape_names,
                     std::vector<std::string>& warnings) {
    const std::size_t K = output.yields.size();
    const std::size_t n = K + shape_names.size();
    // The NLL, its gradient and so the EDM grow with the scale of the weights:
    // the test is made in units of that scale, which is 1 for unit weights.
    const double scale = output.weight_scale > 0.0 ? output.weight_scale : 1.0;
    const double edm = output.edm / scale;
    // A negative EDM comes from a covariance that is not positive: as suspect as a large one.
    if (output.success && !(std::fabs(edm) <= kEdmThreshold)) {
        // The parameter with the largest part of the EDM (NaN parts first: they make it undefined).
        std::size_t largest = 0;
        for (std::size_t i = 0; i < output.edm_contributions.size() && i < n; ++i) {
            const double part = output.edm_contributions[i];
            const double best = output.edm_contributions[largest];
            if (std::isnan(best)) break;
            if (std::isnan(part) || std::fabs(part) > std::fabs(best)) largest = i;
        }
        std::string text = "the fit may not have converged although the minimiser reported success: the estimated "
                           "distance to the minimum (EDM) is " + format_double(edm);
        if (scale != 1.0) {
            text += " in units of the weights' scale sum(w^2)/sum(w) = " + format_double(scale);
        }
        text += ", where a converged fit has |EDM| below " + format_double(kEdmThreshold) + ".";
        if (n > 0) {
            text += " The largest contribution comes from " + parameter_name(largest, K, shape_names) + " = " +
                    format_double(parameter_value(output, largest, shape_names)) + ".";
        }
        text += " The numerical derivatives use steps of about 6e-6 * (|x| + 1), so a parameter much smaller "
                "than 1 is not resolved: express it in other units (or rescale it inside the PDF) so that its "
                "values and errors are of order 1 or larger.";
        if (scale != 1.0) {
            text += " The convergence test on the change of the NLL is absolute: scale the event weights to a "
                    "mean of about 1.";
        }
        warnings.push_back(std::move(text));
    }
}

// Parameters that ended at a bound.
void add_bounded_warning(const SPlotOutput& output, std::span<const std::string> shape_names,
                         std::vector<std::string>& warnings) {
    const std::size_t K = output.yields.size();
    const std::size_t n = K + shape_names.size();
    std::vector<std::string> bounded;
    for (std::size_t i = 0; i < n && i < output.at_bound.size(); ++i) {
        if (output.at_bound[i] == 0) continue;
        const double value = parameter_value(output, i, shape_names);
        bounded.push_back(parameter_name(i, K, shape_names) + " = " + format_double(value) + " at its " +
                          (output.at_bound[i] < 0 ? "lower" : "upper") + " bound");
    }
    if (!bounded.empty()) {
        const bool one = bounded.size() == 1;
        warnings.push_back("the fit ended with " + join_names(bounded) + ". This is not a convergence failure, but " +
                           (one ? "its error is" : "their errors are") +
                           " the curvature's at the bound, and the likelihood's minimum may lie beyond it: widen "
                           "the bound if values beyond it are allowed, or quote a one-sided interval.");
    }
}

// The yields' errors when a shape parameter ended at a bound or the Hessian
// over the free parameters has a negative direction: the covariance there is
// not that of a minimum, and through the correlations the yields' variances
// can shrink below any extended fit's (sqrt(N)) along a negative direction.
// Holding those shape parameters where the fit left them gives the errors of
// the fit with them fixed.
void add_held_errors_warning(const SPlotOutput& output, std::span<const std::string> shape_names,
                             std::vector<std::string>& warnings) {
    const std::size_t K = output.yields.size();
    // A fit without yields (the sWeighted functions' control fit) has its own warnings.
    if (K == 0) return;
    const std::size_t n = K + shape_names.size();
    std::vector<std::string> bounded;
    std::vector<std::string> indefinite;
    std::vector<std::string> held;
    for (std::size_t i = 0; i < n; ++i) {
        const bool at_bound = i >= K && i < output.at_bound.size() && output.at_bound[i] != 0;
        const bool negative = i < output.indefinite_share.size() && output.indefinite_share[i] >= kDegenerateShare;
        if (at_bound) bounded.push_back(parameter_name(i, K, shape_names));
        if (negative) indefinite.push_back(parameter_name(i, K, shape_names));
        if (i >= K && (at_bound || negative)) held.push_back(quote_name(shape_names[i - K]));
    }
    if (bounded.empty() && indefinite.empty()) return;
    std::string text = "the yield errors, the fit covariance and every error built on them (sweighted_fit, "
                       "sweighted_histogram, asymptotic_covariance) are not those of a minimum inside the bounds: ";
    if (!bounded.empty()) {
        text += join_names(bounded) + (bounded.size() == 1 ? " ended at its bound" : " ended at their bounds");
    }
    if (!indefinite.empty()) {
        text += std::string(bounded.empty() ? "" : ", and ") +
                "the Hessian of the negative log-likelihood is not positive definite along " + join_names(indefinite) +
                ", so the variances can come out smaller than any fit gives, or negative";
    }
    text += ".";
    if (!held.empty()) {
        const bool one = held.size() == 1;
        std::string tuple = "(";
        for (std::size_t h = 0; h < held.size(); ++h) tuple += (h > 0 ? ", " : "") + held[h];
        tuple += one ? ",)" : ")";
        text += " tessfold.conditional_covariance(result, shape_parameters, fixed=" + tuple +
                ") gives the covariance with " + (one ? "it" : "them") + " held where the fit left " +
                (one ? "it" : "them") + ", which is what a fit with " + (one ? "it" : "them") + " fixed reports.";
    } else {
        text += " Fix or reparametrise the PDFs so that the yields are determined.";
    }
    warnings.push_back(std::move(text));
}

// Parameters the data do not constrain (an error of 0, or a flat curvature).
void add_unconstrained_warning(const SPlotOutput& output, std::span<const std::string> shape_names,
                               std::vector<std::string>& warnings) {
    const std::size_t K = output.yields.size();
    const std::size_t n = K + shape_names.size();
    std::vector<std::string> unconstrained;
    for (std::size_t i = 0; i < n; ++i) {
        const double error = parameter_error(output, i, shape_names);
        const bool flat = i < output.hessian_diagonal.size() && output.hessian_diagonal[i] == 0.0;
        if (error == 0.0 || (flat && !std::isnan(error))) unconstrained.push_back(parameter_name(i, K, shape_names));
    }
    if (!unconstrained.empty()) {
        const bool one = unconstrained.size() == 1;
        warnings.push_back("the data do not constrain " + join_names(unconstrained) +
                           ": the negative log-likelihood does not change measurably along " +
                           (one ? "it, so its error of 0 is not a measurement" :
                                  "them, so their errors of 0 are not measurements") +
                           ". Check that a PDF reads " + (one ? "it" : "them") +
                           " under this name, and that the event weights are not vanishingly small.");
    }
}

// Parameters constrained only in combination with others.
void add_degenerate_warning(const SPlotOutput& output, std::span<const std::string> shape_names,
                            std::vector<std::string>& warnings) {
    const std::size_t K = output.yields.size();
    const std::size_t n = K + shape_names.size();
    // A direction the pseudo-inverse dropped that mixes parameters (as for a
    // mean written a + b with both floated) leaves each of them an error that
    // is only its share of the constrained combinations. Parameters already
    // named above (error 0 or a zero diagonal) and NaN errors are left out.
    std::vector<std::string> degenerate;
    for (std::size_t i = 0; i < n && i < output.cut_share.size(); ++i) {
        const double error = parameter_error(output, i, shape_names);
        const bool flat = i < output.hessian_diagonal.size() && output.hessian_diagonal[i] == 0.0;
        if (output.cut_share[i] >= kDegenerateShare && error > 0.0 && !flat) {
            degenerate.push_back(parameter_name(i, K, shape_names));
        }
    }
    if (degenerate.size() == 1) {
        warnings.push_back(degenerate[0] + " is degenerate with other parameters: only a combination of it with "
                           "them is constrained by the data, so its error is not a measurement. Fix or remove "
                           "one of the parameters it is combined with, or write the PDF in that combination.");
    } else if (!degenerate.empty()) {
        warnings.push_back(join_names(degenerate) + " are degenerate: only a combination of them is constrained by "
                           "the data, so their individual errors are not measurements. Fix all but one of them, "
                           "or write the PDF in terms of the combination the data measure.");
    }
}

// Errors that are NaN.
void add_nan_warning(const SPlotOutput& output, std::span<const std::string> shape_names,
                     std::vector<std::string>& warnings) {
    const std::size_t K = output.yields.size();
    const std::size_t n = K + shape_names.size();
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
}

}  // namespace

std::vector<std::string> convergence_warnings(const SPlotOutput& output, std::span<const std::string> shape_names) {
    std::vector<std::string> warnings;
    add_not_converged_warning(output, warnings);
    add_edm_warning(output, shape_names, warnings);
    add_bounded_warning(output, shape_names, warnings);
    add_held_errors_warning(output, shape_names, warnings);
    add_unconstrained_warning(output, shape_names, warnings);
    add_degenerate_warning(output, shape_names, warnings);
    add_nan_warning(output, shape_names, warnings);
    return warnings;
}

}  // namespace tessfold::fit
