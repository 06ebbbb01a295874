/*
 * Estimates a control variable's histogram or fit from sWeighted events, with covariances that
 * also carry the spread of the yields, shapes and weight matrix. The estimators rebuild the stage
 * at the sPlot point, describe the control equations as ControlTerms and hand both to the stacked
 * sums. The histogram output keeps those sums in blocks, while the fit and the reference
 * sandwiches use dense matrices. The control equations come last in the stack, so their covariance
 * is read from its bottom right corner.
 */
#include "sweighted.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>

#include "diagnostics.hpp"
#include "splot.hpp"

namespace tessfold::fit {

namespace {

bool valid_edges(std::span<const double> edges) {
    // Looks for a neighbouring pair that does not increase; the negated test also catches NaN.
    // Edges 0, 1, 1 fail at the second pair. Infinite edges can still increase, hence the separate
    // finiteness test.
    const bool increasing = std::adjacent_find(edges.begin(), edges.end(), [](double a, double b) { return !(a < b); }) == edges.end();
    return edges.size() >= 2 && increasing && std::all_of(edges.begin(), edges.end(), [](double x) { return std::isfinite(x); });
}

// Leaves multipliers and block empty, which is how the summing code recognises bins and gives each
// event a multiplier of 1 in its own bin.
Result<ControlTerms> histogram_terms(const SPlotPoint& point, std::span<const double> control,
                                     std::span<const double> edges) {
    const std::size_t n_events = point.events->size();
    if (control.size() != n_events) {
        return SPlotError::invalid_input("control has " + std::to_string(control.size()) + " events, expected " +
                                         std::to_string(n_events));
    }
    if (!std::all_of(control.begin(), control.end(), [](double t) { return std::isfinite(t); })) {
        return SPlotError::invalid_input("control values must be finite");
    }
    if (!valid_edges(edges)) return SPlotError::invalid_input("bins must be at least two finite, strictly increasing edges");
    ControlTerms terms;
    terms.size = edges.size() - 1;
    terms.bins.resize(n_events);
    for (std::size_t e = 0; e < n_events; ++e) {
        // Polls at the end of each run of kStopCheckEvents events, so the flag is not read on
        // every event.
        if (e % kStopCheckEvents == kStopCheckEvents - 1 && stop_requested(&point.stop_requested)) {
            return SPlotError::interrupted();
        }
        const double t = control[e];
        // There are no underflow or overflow bins: an event outside the edges belongs to no
        // control equation.
        if (t < edges.front() || t > edges.back()) {
            terms.bins[e] = kNoBin;
        } else if (t == edges.back()) {
            // The last bin includes its upper edge. The search below would return the end here and
            // give an index one past the last bin.
            terms.bins[e] = terms.size - 1;
        } else {
            // Other bins include their lower edge only: with edges 0, 1, 2 and t = 1, the first
            // edge above t has index 2, so the bin is 1. Since t is at least the first edge, the
            // subtraction cannot wrap.
            terms.bins[e] = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), t) - edges.begin()) - 1;
        }
    }
    return terms;
}

}  // namespace

Result<StackedSandwich> stacked_histogram_sandwich(const SPlotPoint& point, std::span<const double> control,
                                                   std::span<const double> edges) {
    TF_TRY(const Stage stage, rebuild_stage(point));
    // Without edges the stack is the sPlot head alone, and control is not looked at.
    if (edges.empty()) return stack(point, stage, ControlTerms{});
    TF_TRY(const ControlTerms terms, histogram_terms(point, control, edges));
    return stack(point, stage, terms);
}

// Evaluates the sandwich at the phi passed in; no control fit is run here.
Result<StackedSandwich> stacked_fit_sandwich(const SPlotPoint& point, const ControlFit& control,
                                             std::span<const double> phi) {
    TF_TRY(const Stage stage, rebuild_stage(point));
    TF_TRY([[maybe_unused]] const Unit checked, check_control(point, control));
    TF_TRY(const ControlTerms terms, control_terms_at(point, control, stage, phi));
    return stack(point, stage, terms);
}

Result<AsymptoticCovariance> asymptotic_covariance(const SPlotPoint& point) {
    TF_TRY(Stage stage, rebuild_stage(point));
    TF_TRY(const StackedSandwich sandwich, stack(point, stage, ControlTerms{}));
    // Yields and shapes lead the stack, so the corner drops the K^2 weight matrix entries. With K
    // = 2 and P = 3, it keeps 5 x 5 out of 9 x 9.
    const std::size_t n = point.yields.size() + point.shape_names.size();
    AsymptoticCovariance out;
    out.covariance = sandwich.covariance.topLeftCorner(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    out.warnings = std::move(stage.warnings);
    return out;
}

// Works in double so that large counts cannot wrap. For K = 2, P = 3, 1000 bins and a million
// events, head is 9 and the terms are 8 MB, 0.52 MB and 120 MB.
double histogram_peak_bytes(std::size_t n_events, std::size_t n_components, std::size_t n_shapes, std::size_t bins) {
    const auto K = static_cast<double>(n_components);
    const auto M = static_cast<double>(bins);
    const double head = K + static_cast<double>(n_shapes) + K * K;
    // The covariance; per bin A_ca, B_ca, G, Z and Y (7 n_a), the count and
    // B_cc; per event the PDF values, derivative columns and sWeights (3K + P)
    // and a handful of single columns (densities, weights, s_c, control, bin).
    return 8.0 * M * M + 8.0 * M * (7.0 * head + 2.0) +
           8.0 * static_cast<double>(n_events) * (3.0 * K + static_cast<double>(n_shapes) + 6.0);
}

namespace {

std::string gigabytes(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

}  // namespace

Status check_histogram_memory(const SPlotPoint& point, std::size_t bins, double available_bytes) {
    // Without an event table there is no event count to estimate from, so the check passes rather
    // than dereference null.
    if (point.events == nullptr) return Unit{};
    const double needed = histogram_peak_bytes(point.events->size(), point.pdfs.size(), point.shape_names.size(), bins);
    if (needed > available_bytes) {
        return SPlotError::memory("sweighted_histogram needs about " + gigabytes(needed) + " for " +
                                  std::to_string(bins) + " bins (8 x bins^2 bytes for the covariance), more than the " +
                                  gigabytes(available_bytes) + " available");
    }
    return Unit{};
}

// Equal limits give repeated edges and zero bins give a single edge; valid_edges turns down both.
std::vector<double> equal_width_edges(std::size_t bins, double low, double high) {
    std::vector<double> edges(bins + 1);
    const double div = static_cast<double>(bins);
    const double delta = high - low;
    const double step = delta / div;
    // numpy.linspace's arithmetic, rounding for rounding: i * step + low, or
    // (i / bins) * delta + low when the step underflows to zero.
    for (std::size_t i = 0; i < bins; ++i) {
        const double position = static_cast<double>(i);
        edges[i] = (step == 0.0 ? position / div * delta : position * step) + low;
    }
    // Set directly rather than computed, so rounding cannot move the top edge and a value equal to
    // high still falls in the last bin.
    edges[bins] = high;
    return edges;
}

Result<SWeightedHistogram> sweighted_histogram(const SPlotPoint& point, std::span<const double> control,
                                               std::span<const double> edges, double available_bytes) {
    // Refused before any work; malformed edges are reported in their turn below.
    if (valid_edges(edges)) {
        TF_TRY([[maybe_unused]] const Unit fits, check_histogram_memory(point, edges.size() - 1, available_bytes));
    }
    TF_TRY(Stage stage, rebuild_stage(point));
    TF_TRY(const ControlTerms terms, histogram_terms(point, control, edges));
    // Not dense: an event lies in at most one bin, so the control part of B is diagonal and need
    // not be stored as M x M.
    TF_TRY(const StackSums sums, stacked_sums(point, stage, terms, false));
    const std::size_t M = terms.size;
    SWeightedHistogram out;
    out.warnings = std::move(stage.warnings);
    out.counts.assign(M, 0.0);
    for (std::size_t e = 0; e < terms.bins.size(); ++e) {
        if (terms.bins[e] != kNoBin) out.counts[terms.bins[e]] += stage.chosen[e];
    }
    // Left uninitialised: the pages are first touched by the blocks of rows
    // that write them, between stop checks.
    if (M > std::numeric_limits<std::size_t>::max() / sizeof(double) / M) {
        // The test divides instead of multiplying, so it cannot overflow itself. M is at least 1
        // because histogram_terms has accepted the edges.
        return SPlotError::memory("sweighted_histogram cannot address the covariance of " + std::to_string(M) + " bins");
    }
    // The nothrow form yields null on failure, which becomes an error result below instead of an
    // exception.
    out.covariance.reset(new (std::nothrow) double[M * M]);
    if (!out.covariance) {
        return SPlotError::memory("sweighted_histogram could not allocate the " +
                                  gigabytes(8.0 * static_cast<double>(M) * static_cast<double>(M)) +
                                  " of the covariance of " + std::to_string(M) + " bins");
    }
    TF_TRY([[maybe_unused]] const Unit written, histogram_covariance(point, sums, out.covariance.get()));
    return out;
}

Result<SWeightedFitOutput> sweighted_fit(const SPlotPoint& point, const ControlFit& control) {
    TF_TRY(Stage stage, rebuild_stage(point));
    TF_TRY([[maybe_unused]] const Unit checked, check_control(point, control));
    TF_TRY(ControlFitRun run, run_control_fit(point, control, stage));
    MinimizerOutcome& outcome = run.outcome;
    const ControlTerms& terms = run.terms;
    TF_TRY(const StackedSandwich sandwich, stack(point, stage, terms));
    const std::size_t M = terms.size;
    // Index of the first control row: with d = 12 and M = 3 the control block starts at 9.
    const auto first = sandwich.covariance.rows() - static_cast<Eigen::Index>(M);
    const auto m = static_cast<Eigen::Index>(M);
    // The block is the derivative of the score, the gradient of the log-likelihood, so its
    // negative is the Hessian of the negative log-likelihood.
    const Matrix hessian = -terms.block;
    const Eigen::FullPivLU<Matrix> lu(hessian);
    // Has to precede the inverse, which is meaningless for a singular matrix.
    if (!lu.isInvertible()) return SPlotError::singular_covariance("the Hessian of the control fit is not invertible");
    const Matrix inverse = lu.inverse();
    const Matrix meat = sandwich.meat.block(first, first, m, m);
    // Uses only the control block of B, so it treats the sWeights as fixed and leaves out the
    // spread of the sPlot head.
    const Matrix fixed = inverse * meat * inverse.transpose();

    SWeightedFitOutput out;
    out.names = run.names;
    // Copied, not moved, because the values are read again for the warnings below.
    out.values = outcome.x;
    out.covariance = sandwich.covariance.block(first, first, m, m);
    for (Eigen::Index i = 0; i < m; ++i) out.errors.push_back(std::sqrt(out.covariance(i, i)));
    // Averaging with the transpose removes the asymmetry that rounding leaves in the product.
    out.covariance_fixed_weights = 0.5 * (fixed + fixed.transpose());
    out.covariance_naive = std::move(outcome.covariance);
    out.minimum_nll = outcome.value;
    // An estimate on an unconverged sPlot point is not a converged result,
    // whatever the control fit's own minimiser reports.
    const bool converged = outcome.status.succeeded();
    out.success = converged && !stage.unconverged;
    out.message = outcome.status.to_string();
    // A scratch sPlot result that lets convergence_warnings serve the control fit, with the
    // control parameters standing in as shapes. It is not returned.
    SPlotOutput diagnosed;
    for (std::size_t i = 0; i < M; ++i) {
        diagnosed.shape_parameters[out.names[i]] = outcome.x[i];
        // The errors the result reports: the warnings speak of those.
        diagnosed.shape_errors[out.names[i]] = out.errors[i];
    }
    diagnosed.message = out.message;
    // Only the control minimiser's own outcome, unlike out.success, which also needs a converged
    // sPlot point.
    diagnosed.success = converged;
    diagnosed.edm = outcome.edm;
    diagnosed.edm_contributions = std::move(outcome.edm_contributions);
    diagnosed.weight_scale = weight_scale(stage.chosen);
    diagnosed.at_bound = std::move(outcome.at_bound);
    diagnosed.hessian_diagonal = std::move(outcome.hessian_diagonal);
    diagnosed.cut_share = std::move(outcome.cut_share);
    out.warnings = std::move(stage.warnings);
    // Appended after the stage's warnings, so those of the sPlot point come first.
    for (std::string& warning : convergence_warnings(diagnosed, out.names)) out.warnings.push_back(std::move(warning));
    return out;
}

}  // namespace tessfold::fit
