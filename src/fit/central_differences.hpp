#pragma once

// The engine's numerical derivatives of an objective f: central differences
// along each coordinate with the step h_i = cbrt(2^-52) (|x_i| + 1), which
// balances the O(h^2) truncation error against the O(eps / h) rounding error.

#include <cmath>
#include <span>
#include <vector>

#include "objective.hpp"

namespace tessfold::fit {

// The relative step, cbrt(2^-52).
double derivative_step_scale();

// The step along a coordinate at x.
inline double derivative_step(double x) { return derivative_step_scale() * (std::fabs(x) + 1.0); }

// The objective's values at the 2n side points x +- h_i e_i.
struct SideValues {
    std::vector<double> steps;  // h_i
    std::vector<double> plus;   // f(x + h_i e_i)
    std::vector<double> minus;  // f(x - h_i e_i)
};

// The steps at x, the values still to be filled in.
inline SideValues side_steps(std::span<const double> x) {
    SideValues sides{std::vector<double>(x.size()), std::vector<double>(x.size()), std::vector<double>(x.size())};
    for (std::size_t i = 0; i < x.size(); ++i) sides.steps[i] = derivative_step(x[i]);
    return sides;
}

// Fills in the values along the coordinates from `first` on with
// value_at(point) (a Result<double>), in the order (first, +), (first, -),
// (first + 1, +), ...
template <class ValueAt>
Status evaluate_sides(std::span<const double> x, std::size_t first, ValueAt&& value_at, SideValues& sides) {
    std::vector<double> shifted(x.begin(), x.end());
    for (std::size_t i = first; i < x.size(); ++i) {
        shifted[i] = x[i] + sides.steps[i];
        TF_TRY(sides.plus[i], value_at(std::span<const double>(shifted)));
        shifted[i] = x[i] - sides.steps[i];
        TF_TRY(sides.minus[i], value_at(std::span<const double>(shifted)));
        shifted[i] = x[i];
    }
    return ok_status();
}

// The gradient (f+ - f-) / 2h and, given f(x) = *value, the second
// differences ((f+ - f) + (f- - f)) / h^2: an estimate of the Hessian's
// diagonal from the same values (none without `value`).
inline GradientEstimate central_differences(const SideValues& sides, const double* value) {
    const std::size_t n = sides.steps.size();
    GradientEstimate estimate;
    estimate.gradient.assign(n, 0.0);
    if (value != nullptr) estimate.curvature.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double h = sides.steps[i];
        estimate.gradient[i] = (sides.plus[i] - sides.minus[i]) / (h + h);
        if (value != nullptr) estimate.curvature[i] = ((sides.plus[i] - *value) + (sides.minus[i] - *value)) / (h * h);
    }
    return estimate;
}

}  // namespace tessfold::fit
