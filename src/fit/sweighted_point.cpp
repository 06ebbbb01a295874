#include "sweighted_point.hpp"

#include <algorithm>
#include <cmath>

#include "diagnostics.hpp"
#include "format.hpp"
#include "lbfgsb.hpp"
#include "splot.hpp"
#include "sweights.hpp"

namespace tessfold::fit {

namespace {

Status check_point(const SPlotPoint& point) {
    const std::size_t n_events = point.events->size();
    if (n_events == 0) return SPlotError::invalid_input("data must not be empty");
    if (point.pdfs.empty()) return SPlotError::invalid_input("at least one PDF is required");
    if (point.yields.size() != point.pdfs.size()) {
        return SPlotError::invalid_input("the result has " + std::to_string(point.yields.size()) +
                                         " yields, expected one per PDF (" + std::to_string(point.pdfs.size()) + ")");
    }
    if (point.shape_values.size() != point.shape_names.size()) {
        return SPlotError::invalid_input("shape parameter values do not match their names");
    }
    for (double v : point.events->values()) {
        if (!std::isfinite(v)) return SPlotError::invalid_input("event coordinates must be finite");
    }
    if (point.weights.size() != n_events) {
        return SPlotError::invalid_input("event_weights has length " + std::to_string(point.weights.size()) +
                                         ", expected " + std::to_string(n_events));
    }
    if (!std::all_of(point.weights.begin(), point.weights.end(), [](double x) { return std::isfinite(x); })) {
        return SPlotError::invalid_input("event weights must be finite");
    }
    if (point.components.empty()) return SPlotError::invalid_input("no component is chosen");
    for (std::size_t i = 0; i < point.components.size(); ++i) {
        const std::size_t c = point.components[i];
        if (c >= point.pdfs.size()) {
            return SPlotError::invalid_input("component " + std::to_string(c) + " is out of range for " +
                                             std::to_string(point.pdfs.size()) + " PDFs");
        }
        if (std::find(point.components.begin(), point.components.begin() + static_cast<std::ptrdiff_t>(i), c) !=
            point.components.begin() + static_cast<std::ptrdiff_t>(i)) {
            return SPlotError::invalid_input("component " + std::to_string(c) + " is chosen twice");
        }
    }
    return ok_status();
}

// Whether two sWeight tables agree within rounding: the same computation at
// the same point agrees exactly, another point or other data do not.
bool same_sweights(const EventRows& a, const EventRows& b) {
    if (a.size() != b.size() || a.width() != b.width()) return false;
    const auto x = a.values();
    const auto y = b.values();
    double scale = 0.0;
    for (double value : x) scale = std::max(scale, std::fabs(value));
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(std::fabs(x[i] - y[i]) <= 1e-9 * scale)) return false;
    }
    return true;
}

// A point that may not be used as a converged fit: refused, or with the
// caller's opt-in a warning.
Status unconverged(const SPlotPoint& point, std::vector<std::string>& warnings, const std::string& why) {
    if (!point.allow_unconverged) {
        return SPlotError::invalid_input(why + "; allow_unconverged=True uses it anyway, with success=False");
    }
    warnings.push_back("the sPlot result is not a converged fit (" + why +
                       "): the estimates assume the fit's equations hold at its point, so they are those of an "
                       "unconverged fit");
    return ok_status();
}

// The extended fit's yield equations at its point: dNLL/dN_k = 1 - sum_e w_e
// f_k(e) / D_e = 0 for every yield not held at its lower bound. Their sum
// weighted by the yields is the sum rule sum_k N_k = sum_e w_e, which needs no
// PDF: it is tested first, with the bound that a converged point implies. For
// weights w >= 0, W = sum_e w f f^T / D^2 has N^T W N = sum_e w, so by
// Cauchy-Schwarz |sum N - sum w| = |N . g| <= sqrt(g^T W^-1 g) sqrt(N^T W N);
// an EDM g^T W^-1 g / 2 of at most tau in units of the weights' scale
// sum w^2 / sum w then gives |sum N - sum w| <= sqrt(2 tau sum w^2).
Status check_sum_rule(const SPlotPoint& point, std::vector<std::string>& warnings) {
    double yields = -0.0;
    for (double n : point.yields) yields += n;
    double weights = -0.0;
    double squares = -0.0;
    for (double w : point.weights) {
        weights += w;
        squares += w * w;
    }
    if (std::fabs(yields - weights) <= std::sqrt(2.0 * kEdmThreshold * squares)) return ok_status();
    return unconverged(point, warnings,
                       "the result does not belong to these weights: its yields sum to " + format_double(yields) +
                           " and the weights to " + format_double(weights) +
                           ", where the yields of a converged extended fit sum to the sum of its weights");
}

// The EDM of the yields, g^T V g / 2 with V = W^-1 the sPlot covariance, over
// the yields not held at their lower bound by a gradient pointing below it.
Status check_yield_score(const SPlotPoint& point, const Stage& stage, std::vector<std::string>& warnings) {
    const std::size_t K = point.yields.size();
    const std::size_t n_events = point.events->size();
    std::vector<double> score(K, 0.0);
    for (std::size_t e = 0; e < n_events; ++e) {
        const double share = point.weights[e] / stage.densities[e];
        for (std::size_t k = 0; k < K; ++k) score[k] += share * stage.model.pdf_values[e * K + k];
    }
    for (std::size_t k = 0; k < K; ++k) {
        score[k] = 1.0 - score[k];
        if (point.yields[k] <= kEpsilon + kBoundSlack && score[k] > 0.0) score[k] = 0.0;
    }
    double edm = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t l = 0; l < K; ++l) edm += 0.5 * score[k] * stage.v(k, l) * score[l];
    }
    edm /= weight_scale(point.weights);
    if (std::fabs(edm) <= kEdmThreshold) return ok_status();
    return unconverged(point, warnings,
                       "the result's yields do not solve the fit's equations for these data, PDFs and weights: the EDM of "
                       "their score is " + format_double(edm) + ", where a converged fit has below " +
                           format_double(kEdmThreshold));
}

// Errors from the curvature at a point assume a minimum inside the bounds.
void bound_warnings(const SPlotPoint& point, std::vector<std::string>& warnings) {
    for (std::size_t k = 0; k < point.yields.size(); ++k) {
        if (point.yields[k] > kEpsilon + kBoundSlack) continue;
        warnings.push_back("the sPlot result's yield of component " + std::to_string(k) + " is " +
                           format_double(point.yields[k]) +
                           ", at its lower bound: the fit has no minimum inside the bounds there, so the errors "
                           "of this component and of the estimates built on it are not meaningful");
    }
    for (const std::size_t p : shapes_at_bound(point)) {
        const double x = point.shape_values[p];
        const bool lower = x <= point.shape_lower[p] + kBoundSlack;
        warnings.push_back("the sPlot result's shape parameter " + quote_name(point.shape_names[p]) + " is " +
                           format_double(x) + ", at its " + (lower ? "lower" : "upper") +
                           " bound, where the fit has no minimum inside the bounds: the estimates' errors hold it "
                           "where the fit left it, as tessfold.conditional_covariance does, so they leave out the "
                           "uncertainty it would carry");
    }
}

}  // namespace

std::vector<std::size_t> shapes_at_bound(const SPlotPoint& point) {
    std::vector<std::size_t> held;
    for (std::size_t p = 0; p < point.shape_names.size() && p < point.shape_lower.size(); ++p) {
        const double x = point.shape_values[p];
        if (x <= point.shape_lower[p] + kBoundSlack || x >= point.shape_upper[p] - kBoundSlack) held.push_back(p);
    }
    return held;
}

WeightedMixture splot_mixture(const SPlotPoint& point) {
    WeightedMixture mixture;
    mixture.events = point.events;
    mixture.pdfs = point.pdfs;
    mixture.yields = point.yields;
    mixture.weights = point.weights;
    mixture.names = point.shape_names;
    mixture.label = pdf_number;
    mixture.stop = &point.stop_requested;
    return mixture;
}

Result<Stage> rebuild_stage(const SPlotPoint& point) {
    TF_TRY([[maybe_unused]] const Unit checked, check_point(point));
    Stage stage;
    if (!point.converged) {
        TF_TRY([[maybe_unused]] const Unit refused,
               unconverged(point, stage.warnings,
                           "the sPlot fit did not converge: its minimiser stopped with \"" + point.minimiser_message +
                               "\""));
    }
    if (stage.warnings.empty()) {
        TF_TRY([[maybe_unused]] const Unit summed, check_sum_rule(point, stage.warnings));
    }
    JointLikelihood likelihood(point.shape_names, *point.events, point.pdfs, point.weights);
    if (point.stop_requested) likelihood.set_stop_check(&point.stop_requested);
    std::vector<double> x = point.yields;
    x.insert(x.end(), point.shape_values.begin(), point.shape_values.end());
    TF_TRY(SPlotStage splot_stage, run_splot_stage(likelihood, x, point.tolerance, &stage.model));
    if (point.sweights != nullptr && !same_sweights(*point.sweights, splot_stage.sweights)) {
        return SPlotError::invalid_input(
            "the result does not belong to these data, PDFs, shape parameters and weights: the sWeights "
            "recomputed at its point differ from its own");
    }
    TF_TRY(stage.densities, mixture_densities(splot_mixture(point), stage.model.pdf_values));
    stage.v = std::move(splot_stage.covariance);
    stage.sweights = std::move(splot_stage.sweights);
    stage.chosen.resize(stage.sweights.size());
    // The sum over the chosen components, in the order given, from the first
    // (so one component's sWeights are taken as they are, bit for bit).
    for (std::size_t e = 0; e < stage.chosen.size(); ++e) {
        double sum = stage.sweights[e][point.components[0]];
        for (std::size_t i = 1; i < point.components.size(); ++i) sum += stage.sweights[e][point.components[i]];
        stage.chosen[e] = sum;
    }
    if (stage.warnings.empty()) {
        TF_TRY([[maybe_unused]] const Unit scored, check_yield_score(point, stage, stage.warnings));
    }
    stage.unconverged = !stage.warnings.empty();
    bound_warnings(point, stage.warnings);
    return stage;
}

}  // namespace tessfold::fit
