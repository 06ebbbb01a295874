#pragma once

// Estimates built on the sWeights of an sPlot fit (a weighted unbinned fit of
// a control PDF, sWeighted histogram counts) and their covariance from the
// stacked estimating equations of the whole chain: zeta = (N, theta, W, phi)
// with the sPlot fit's score U_lambda, the weight matrix U_W = sum w f_k f_l /
// D^2 - W_kl and the control estimator's equations U_phi. Cov = A^-1 B A^-T
// with A = dU/dzeta and B = sum_e u_e u_e^T (not centred: events of a Poisson
// process).

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_fit.hpp"
#include "model.hpp"
#include "stacked_sandwich.hpp"
#include "sweighted_point.hpp"

namespace tessfold::fit {

struct SWeightedFitOutput {
    std::vector<std::string> names;
    std::vector<double> values;
    std::vector<double> errors;  // from `covariance`
    Matrix covariance;              // the stacked sandwich's phi block
    Matrix covariance_fixed_weights;  // H^-1 (sum_e s_c^2 a a^T) H^-1
    Matrix covariance_naive;          // the minimiser's inverse Hessian
    double minimum_nll = 0.0;
    bool success = false;
    std::string message;
    // Warnings about the sPlot point (unconverged, at a bound), then the
    // control fit's convergence warnings.
    std::vector<std::string> warnings;
};

struct SWeightedHistogram {
    std::vector<double> counts;
    // bins x bins, row-major: one buffer, handed on without a copy.
    std::unique_ptr<double[]> covariance;
    double at(std::size_t i, std::size_t j) const { return covariance[i * counts.size() + j]; }
    std::vector<std::string> warnings;
};

struct AsymptoticCovariance {
    Matrix covariance;
    std::vector<std::string> warnings;
};

Result<SWeightedFitOutput> sweighted_fit(const SPlotPoint& point, const ControlFit& control);

// Sums of the sWeights of events with edges[b] <= t < edges[b+1] (the last bin
// closed on the right, as numpy.histogram); events outside count in no bin.
// Their covariance comes from the stack's blocks, never a matrix over the
// whole stack. A request whose peak (histogram_peak_bytes) exceeds
// `available_bytes` is refused before any work with SPlotError::memory.
Result<SWeightedHistogram> sweighted_histogram(const SPlotPoint& point, std::span<const double> control,
                                               std::span<const double> edges,
                                               double available_bytes = std::numeric_limits<double>::infinity());

// Refuses with SPlotError::memory a histogram of `bins` bins whose peak
// (histogram_peak_bytes) exceeds `available_bytes`.
Status check_histogram_memory(const SPlotPoint& point, std::size_t bins, double available_bytes);

// The edges of `bins` bins of equal width from `low` to `high`, bit for bit
// those of numpy.linspace(low, high, bins + 1): the last edge is `high`.
std::vector<double> equal_width_edges(std::size_t bins, double low, double high);

// The peak memory of sweighted_histogram in bytes: 8 bins^2 for the
// covariance plus the working values per event and per bin.
double histogram_peak_bytes(std::size_t n_events, std::size_t n_components, std::size_t n_shapes, std::size_t bins);

// The sandwich covariance of the sPlot fit's yields and shapes.
Result<AsymptoticCovariance> asymptotic_covariance(const SPlotPoint& point);

// The stack of a histogram (bins of `control`), or of the sPlot fit alone
// with no edges: what the covariances above are made of.
Result<StackedSandwich> stacked_histogram_sandwich(const SPlotPoint& point, std::span<const double> control,
                                                   std::span<const double> edges);
// The stack of the control fit's equations at `phi` (the minimum or any point).
Result<StackedSandwich> stacked_fit_sandwich(const SPlotPoint& point, const ControlFit& control,
                                             std::span<const double> phi);

}  // namespace tessfold::fit
