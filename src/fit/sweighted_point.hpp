#pragma once

// The sPlot fit's point as the estimates after the sWeights see it: its
// sPlot stage rebuilt from a result and the inputs it was fitted to, and
// checked to be a converged fit of those inputs.

#include <string>
#include <vector>

#include "likelihood.hpp"
#include "mixture_derivatives.hpp"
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
    // The components whose sWeights are summed into the estimate's weights
    // (one, or a set: a signal over several categories), none twice.
    std::vector<std::size_t> components{0};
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

// The sPlot stage rebuilt at the point: f_k(e) at e K + k, D_e, V = W^-1 and
// every component's sWeights.
struct Stage {
    EvaluatedModel model;
    std::vector<double> densities;
    Matrix v;
    EventRows sweights;
    std::vector<double> chosen;  // s_c(e)
    std::vector<std::string> warnings;
    bool unconverged = false;  // taken as it is, with the caller's opt-in
};

// The shape parameters (indices into shape_names) that sit at a bound, within
// the minimiser's slack of 2^-26: the estimates hold them where the fit left
// them, since their score need not vanish there.
std::vector<std::size_t> shapes_at_bound(const SPlotPoint& point);

// The sPlot fit's mixture D_e = sum_k N_k f_k(e) at the point.
WeightedMixture splot_mixture(const SPlotPoint& point);

// The stage at the point, after the point's checks: the sWeights must match
// the result's; a point that is not a converged fit is refused, or with the
// caller's opt-in kept with a warning; a point at a bound adds a warning.
Result<Stage> rebuild_stage(const SPlotPoint& point);

}  // namespace tessfold::fit
