#pragma once

// Warnings about a fit whose result may not be what it claims: success
// reported far from the minimum, or errors that do not exist.

#include <span>
#include <string>
#include <vector>

#include "model.hpp"

namespace tessfold::fit {

// EDM above which a successful fit is suspect. A converged fit has an EDM
// many orders of magnitude smaller (1e-6 and below).
inline constexpr double kEdmThreshold = 1e-3;
// A parameter with at least this share of the directions the fit covariance's
// pseudo-inverse dropped is named as degenerate (a pair shares 1/2 each).
inline constexpr double kDegenerateShare = 0.1;

// The warnings for a finished fit, in the order to emit them. `shape_names`
// are the shape parameters in declaration order (the parameter-vector order).
std::vector<std::string> convergence_warnings(const SPlotOutput& output, std::span<const std::string> shape_names);

}  // namespace tessfold::fit
