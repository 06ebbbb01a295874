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

#include "model.hpp"

namespace tessfold::fit {

// A fitted sPlot point with all it was fitted to.
struct SPlotPoint {
    const EventRows* events = nullptr;
    PdfList pdfs;
    std::vector<std::string> shape_names;
    std::vector<double> shape_values;  // in the order of shape_names
    // The shape parameters' bounds, in the order of shape_names (empty: not
    // known), to tell a point that sits at one.
    std::vector<double> shape_lower;
    std::vector<double> shape_upper;
    std::vector<double> yields;
    std::vector<double> weights;  // one per event
    std::size_t component = 0;
    // The fit's sWeights (n_events x K): when given, the sWeights recomputed
    // at the point must match them.
    const EventRows* sweights = nullptr;
    // Whether the fit that produced the point reported convergence, and its
    // minimiser's message. A point that is not a converged fit (reported so,
    // or with yields that do not solve the fit's equations for these weights)
    // is refused unless `allow_unconverged`; then it is used with a warning.
    bool converged = true;
    std::string minimiser_message;
    bool allow_unconverged = false;
    // The fit's own tolerance: the rebuilt sPlot stage tests the information
    // matrix's inversion as the fit did, whatever a later call is given.
    double tolerance = kDefaultTolerance;
    StopCheck stop_requested;
};

// The weighted fit of a normalised control PDF h(t; phi) to the sWeights of
// the chosen component: minimises -sum_e s_c(e) ln h(t_e; phi).
struct ControlFit {
    const EventRows* events = nullptr;  // one row per event, in event order
    const ParametricPdf* pdf = nullptr;
    std::vector<ShapeParameter> parameters;
    std::optional<std::uint64_t> max_steps = kDefaultMaxSteps;
    double tolerance = kDefaultTolerance;
};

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

// The stacked Jacobian and the sum of outer products, in the order
// (N_1..N_K, theta_1..theta_P, W_11, W_12, ..., W_KK, control), and A^-1 B A^-T.
struct StackedSandwich {
    Matrix jacobian;
    Matrix meat;
    Matrix covariance;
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
