#pragma once

// The weighted fit of a normalised control PDF h(t; phi) to one component's
// sWeights, minimising -sum_e s_c(e) ln h(t_e; phi), and its estimating
// equations' terms for the stacked sandwich.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lbfgsb.hpp"
#include "model.hpp"
#include "stacked_sandwich.hpp"
#include "sweighted_point.hpp"

namespace tessfold::fit {

// The weighted fit of a normalised control PDF h(t; phi) to the sWeights of
// the chosen component: minimises -sum_e s_c(e) ln h(t_e; phi).
struct ControlFit {
    const EventRows* events = nullptr;  // one row per event, in event order
    const ParametricPdf* pdf = nullptr;
    std::vector<ShapeParameter> parameters;
    std::optional<std::uint64_t> max_steps = kDefaultMaxSteps;
    double tolerance = kDefaultTolerance;
};

// Refuses a control fit that cannot run: another number of events, control
// values that are not finite, no or duplicated parameters, bad settings.
Status check_control(const SPlotPoint& point, const ControlFit& control);

// The control estimator's terms of the stack at `phi` (the minimum or any
// point): d ln h / d phi per event and the weighted Hessian of ln h.
Result<ControlTerms> control_terms_at(const SPlotPoint& point, const ControlFit& control, const Stage& stage,
                                      std::span<const double> phi);

struct ControlFitRun {
    std::vector<std::string> names;
    MinimizerOutcome outcome;
    ControlTerms terms;  // at the minimum
};

// The fit from the parameters' starting values within their bounds. A trial
// point where h is zero, negative or not finite at some event is stepped
// back from; a start there, or an end at the edge of h > 0, is an error that
// says where. A parameter that h does not read is an error too.
Result<ControlFitRun> run_control_fit(const SPlotPoint& point, const ControlFit& control, const Stage& stage);

}  // namespace tessfold::fit
