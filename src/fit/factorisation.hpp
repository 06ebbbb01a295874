#pragma once

// The arithmetic of the factorisation test: splits of the events by a control
// variable, the Wald statistic of the hypothesis that independent estimates
// of the same shape parameters agree, and the chi-square tail probability.

#include <cstddef>
#include <span>
#include <vector>

#include "model.hpp"

namespace tessfold::fit {

// The edges of `splits` ranges of the control holding equal sums of |w|
// (equal counts for unit weights; `weights` empty means unit weights). With
// the events sorted by the control and c_r the inclusive running sum of |w|
// up to rank r, inner edge b is the control value of the first rank with
// c_r > b * total / splits, or the next value above the edge before it when
// that value is not above; the outer edges are the least and the greatest
// value. Events of equal value share a split, so a split may hold more than
// its share, and with too few distinct values the last edges repeat (the
// splits between them hold nothing). Refuses a control value that is not
// finite, a weight count other than the control's, and a total of zero.
Result<std::vector<double>> equal_weight_edges(std::span<const double> control, std::span<const double> weights,
                                               std::size_t splits);

// The split of each event: b where edges[b] <= t < edges[b + 1], the last
// split closed on the right; kNoSplit outside the edges.
inline constexpr std::size_t kNoSplit = static_cast<std::size_t>(-1);
std::vector<std::size_t> assign_splits(std::span<const double> control, std::span<const double> edges);

// The Wald statistic of theta_1 = ... = theta_C for independent estimates
// theta_c with covariances V_c: sum_c (theta_c - m)^T V_c^-1 (theta_c - m)
// with m = (sum_c V_c^-1)^-1 sum_c V_c^-1 theta_c, the precision-weighted
// mean. It equals the Wald statistic of the C - 1 differences theta_c -
// theta_1 with their joint covariance, and is chi-square distributed with
// P (C - 1) degrees of freedom under the hypothesis. Refuses a covariance
// that is not positive definite (its symmetric part), naming its split.
Result<double> wald_homogeneity(std::span<const Eigen::VectorXd> values, std::span<const Matrix> covariances);

// P(X >= statistic) for X chi-square distributed with `ndof` >= 1 degrees of
// freedom: the regularised upper incomplete gamma function Q(ndof/2, x/2) in
// its closed forms, a finite sum of positive terms (and erfc for odd ndof).
// 1 for a statistic at or below zero.
double chi_square_survival(double statistic, std::size_t ndof);

}  // namespace tessfold::fit
