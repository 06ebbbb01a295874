#pragma once

// The engine's entry point, splot, is declared in model.hpp; this header adds
// the pieces of the driver that tests use directly.

#include "lbfgsb.hpp"
#include "model.hpp"

namespace tessfold::fit {

// Starting yields without shape parameters are pulled below the validated
// ones by the factor 1 - q, q = min(max(sqrt(tolerance), 1e-6), 0.5), so the
// first step is not taken from the stationary point of the yields-only model.
double starting_yield_factor(double tolerance);

// The scale of the event weights, sum(w^2)/|sum(w)| (1 for unit weights; the
// mean |w| when signed weights nearly cancel): the NLL, its gradient and the
// EDM grow in proportion to it. 1 when no weight is nonzero.
double weight_scale(std::span<const double> weights);

// The fit's minimiser: L-BFGS-B within `bounds`, ending on the change of the
// objective, the gradient norm or the projected gradient (each below
// `tolerance`, tested in that order), or after `max_steps` steps.
Result<Lbfgsb> configured_minimizer(std::vector<Bound> bounds, double tolerance, std::optional<std::uint64_t> max_steps);

}  // namespace tessfold::fit
