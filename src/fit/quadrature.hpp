#pragma once

// Integrals of several functions over one box of 1 to 3 dimensions, by
// globally adaptive product Gauss-Kronrod cubature: every region carries the
// tensor product of the 15-point Kronrod rule, the embedded 7-point Gauss rule
// gives its error estimate, and the regions whose errors dominate are halved,
// level by level. All regions of a level are evaluated in one batch, so the
// integrand (a Python PDF, say) is called once per level.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "result.hpp"

namespace tessfold::fit {

inline constexpr std::size_t kMaxQuadratureDimensions = 3;

// One axis of the box: low < high, both finite.
struct Interval {
    double low = 0.0;
    double high = 0.0;
};

// Writes the values of n_functions integrands at a batch of nodes. `nodes`
// holds n_nodes rows of n_dim coordinates (row-major); `values` has
// n_functions * n_nodes entries, values[f * n_nodes + i] for integrand f at
// node i. An error it returns ends the integration unchanged.
using BatchIntegrand = std::function<Status(std::span<const double> nodes, std::span<double> values)>;

struct QuadratureSettings {
    // An integral is done when its error estimate is at most
    // max(absolute_tolerance, relative_tolerance * |value|).
    double relative_tolerance = 1e-10;
    double absolute_tolerance = 1e-15;
    // Nodes per integrand over all levels together; the first level (15^n_dim
    // nodes per region) must fit.
    std::size_t max_evaluations = std::size_t{1} << 22;
    // The first level halves nothing yet: it splits every axis into this many
    // equal parts, so that a peak narrow against the box falls near a node.
    // Zero chooses by dimension: 16 parts in 1-D, 4 in 2-D, 2 in 3-D.
    std::size_t initial_divisions = 0;
};

struct Integral {
    double value = 0.0;
    // The sum over the regions of |Kronrod - Gauss|: the error of the Gauss
    // rule, so a generous bound on the error of the Kronrod value returned.
    double error = 0.0;
    // Whether `error` met the tolerance before the evaluations ran out (or
    // the regions became too narrow to halve).
    bool converged = false;
    // Regions left with an unresolved peak: the greatest value at their
    // nodes lies inside them while their error is not small against their
    // estimate. Such regions are halved as long as the evaluations last.
    std::size_t unresolved_peaks = 0;
    // Whether the integral may lack a peak that fell between the nodes: an
    // unresolved peak remains, the value is not above zero, or the error met
    // only the absolute tolerance (the integrand is tiny at every node, as
    // at the tails of a peak that lies between them). A peak so narrow that
    // its values at every node are zero leaves no trace.
    bool peak_may_be_missed = false;
};

struct Quadrature {
    std::vector<Integral> integrals;  // one per integrand
    std::size_t evaluations = 0;      // nodes, all levels together
    std::size_t levels = 0;           // calls of the integrand
};

// The integrals of the n_functions integrands over `box` (1 to 3 intervals).
// Refuses a bad box or settings, and non-finite integrand values, as
// invalid input.
Result<Quadrature> integrate(const BatchIntegrand& integrand, std::size_t n_functions, std::span<const Interval> box,
                             const QuadratureSettings& settings = {});

}  // namespace tessfold::fit
