#pragma once

// The stacked estimating equations of the chain zeta = (N, theta, W,
// control) at a rebuilt sPlot point: their Jacobian A and the sum of outer
// products B, in one streamed pass over the events, and the sandwich
// A^-1 B A^-T, densely or (for bins) from its blocks. The blocks, in order:
// the yields N_1..N_K, the shapes theta_1..theta_P, the weight matrix W_11,
// W_12, ..., W_KK, and the control estimator's M equations.

#include <Eigen/Dense>
#include <cstddef>
#include <limits>
#include <vector>

#include "model.hpp"
#include "sweighted_point.hpp"

namespace tessfold::fit {

inline constexpr std::size_t kNoBin = std::numeric_limits<std::size_t>::max();

// The stacked Jacobian and the sum of outer products, in the order
// (N_1..N_K, theta_1..theta_P, W_11, W_12, ..., W_KK, control), and A^-1 B A^-T.
struct StackedSandwich {
    Matrix jacobian;
    Matrix meat;
    Matrix covariance;
};

// The control estimator's part of the stack: its equations are
// U_r = sum_e s_c(e) m_r(e) (minus a constant), with m = d ln h / d phi for
// the fit and the bin indicators for a histogram.
struct ControlTerms {
    std::size_t size = 0;
    std::vector<double> multipliers;  // m_r(e) at r N + e, or empty for bins
    std::vector<std::size_t> bins;    // each event's bin, or kNoBin
    Matrix block;                     // dU_phi / dphi; empty for bins, where it is -identity
};

template <typename Use>
void for_each_multiplier(const ControlTerms& control, std::size_t n_events, std::size_t e, Use use) {
    if (control.multipliers.empty()) {
        if (!control.bins.empty() && control.bins[e] != kNoBin) use(control.bins[e], 1.0);
        return;
    }
    for (std::size_t r = 0; r < control.size; ++r) use(r, control.multipliers[r * n_events + e]);
}

// The sums of one streamed pass over the events. The head is the sPlot part
// of the stack, (N, theta, W), of size n_a = K + P + K^2; the control rows
// are the control estimator's equations. With `dense`, B covers the whole
// stack (d x d, d = n_a + M); without it, for bins only, B is kept in its
// blocks: B_aa over the head, B_ca = sum_{e in bin r} s_c(e) u_e^(a) and the
// diagonal B_cc = sum_{e in bin r} s_c(e)^2 (an event lies in one bin at most).
struct StackSums {
    Matrix head_jacobian;             // A_aa, n_a x n_a
    Matrix control_jacobian;          // A_ca, M x n_a
    Matrix meat;                      // B (dense) or B_aa
    Matrix control_meat;              // B_ca, M x n_a (bins, not dense)
    std::vector<double> bin_squares;  // diagonal of B_cc (bins, not dense)
};

Result<StackSums> stacked_sums(const SPlotPoint& point, const Stage& stage, const ControlTerms& control, bool dense);

// A and B of the stacked equations as dense d x d matrices, and A^-1 B A^-T
// from them: the control fit's covariance, and the reference for the
// histogram's block formula.
Result<StackedSandwich> stack(const SPlotPoint& point, const Stage& stage, const ControlTerms& control);

// The bins' block of A^-1 B A^-T from sums kept in blocks, written into `out`
// (M x M, row-major).
Status histogram_covariance(const SPlotPoint& point, const StackSums& sums, double* out);

}  // namespace tessfold::fit
