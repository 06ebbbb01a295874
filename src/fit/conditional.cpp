// The free Hessian's negative directions and the covariance with parameters held.

#include "conditional.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <string>

#include "lbfgsb.hpp"

namespace tessfold::fit {

namespace {

// S = diag(|H_ii|^-1/2) (1 for a zero diagonal), as the fit covariance scales.
Eigen::VectorXd unit_diagonal_scale(const Matrix& hessian) {
    // A diagonal of 4 gives 0.5, so the scaled entry becomes 0.5 * 4 * 0.5 = 1; a diagonal of -4
    // also gives 0.5 and becomes -1, so the sign survives the scaling. The factor 1 for a zero
    // diagonal avoids dividing by zero.
    Eigen::VectorXd scale(hessian.rows());
    for (Eigen::Index i = 0; i < hessian.rows(); ++i) {
        const double diagonal = std::fabs(hessian(i, i));
        scale[i] = diagonal > 0.0 ? 1.0 / std::sqrt(diagonal) : 1.0;
    }
    return scale;
}

}  // namespace

// Eigenvectors have unit length, so the shares add up to the number of negative directions. For H
// = [[1, 2], [2, 1]] the eigenvalues are 3 and -1, and the vector of -1 is (1, -1)/sqrt(2), giving
// each parameter 0.5. Zeros also come back when no parameter is free, an entry is not finite or
// the solver fails, so they alone do not prove the Hessian positive definite.
std::vector<double> indefinite_share(const Matrix& hessian, std::span<const int> at_bound, double cutoff) {
    const auto n = static_cast<std::size_t>(hessian.rows());
    std::vector<double> share(n, 0.0);
    std::vector<Eigen::Index> free;
    for (std::size_t i = 0; i < n; ++i) {
        // Parameters past the end of at_bound count as free, so an empty span frees them all.
        if (i >= at_bound.size() || at_bound[i] == 0) free.push_back(static_cast<Eigen::Index>(i));
    }
    if (free.empty()) return share;
    bool finite = true;
    // The scan covers the whole matrix, so a NaN in the row of a parameter at its bound also
    // yields zeros.
    for (Eigen::Index j = 0; j < hessian.cols(); ++j) {
        for (Eigen::Index i = 0; i < hessian.rows(); ++i) finite = finite && std::isfinite(hessian(i, j));
    }
    if (!finite) return share;
    const Eigen::VectorXd scale = unit_diagonal_scale(hessian);
    const auto m = static_cast<Eigen::Index>(free.size());
    Matrix block(m, m);
    for (Eigen::Index a = 0; a < m; ++a) {
        for (Eigen::Index b = 0; b < m; ++b) {
            // The symmetric part: the eigenvalues of a symmetric matrix are real.
            const double h = 0.5 * (hessian(free[a], free[b]) + hessian(free[b], free[a]));
            block(a, b) = scale[free[a]] * h * scale[free[b]];
        }
    }
    const Eigen::SelfAdjointEigenSolver<Matrix> solver(block);
    if (solver.info() != Eigen::Success) return share;
    for (Eigen::Index k = 0; k < m; ++k) {
        if (!(solver.eigenvalues()[k] < -cutoff)) continue;
        for (Eigen::Index a = 0; a < m; ++a) {
            // Column k holds the eigenvector of eigenvalue k, and free[a] maps its component back
            // to the full parameter index.
            share[static_cast<std::size_t>(free[a])] += solver.eigenvectors()(a, k) * solver.eigenvectors()(a, k);
        }
    }
    return share;
}

// Validates the held indices, inverts the block of the remaining parameters and scatters the
// result back to full size. Holding comes before inverting, so a direction that is singular only
// through held parameters does not matter.
Result<Matrix> conditional_covariance(const Matrix& hessian, std::span<const std::size_t> fixed, double cutoff) {
    const auto n = static_cast<std::size_t>(hessian.rows());
    std::vector<bool> held(n, false);
    for (const std::size_t i : fixed) {
        if (i >= n) {
            return SPlotError::invalid_input("parameter index " + std::to_string(i) + " is out of range for " +
                                             std::to_string(n) + " parameters");
        }
        if (held[i]) return SPlotError::invalid_input("parameter index " + std::to_string(i) + " is held twice");
        held[i] = true;
    }
    // Maps block positions to full indices in ascending order: with n = 4 and parameter 1 held it
    // is {0, 2, 3}, so block(1, 2) is hessian(2, 3).
    std::vector<Eigen::Index> rest;
    for (std::size_t i = 0; i < n; ++i) {
        if (!held[i]) rest.push_back(static_cast<Eigen::Index>(i));
    }
    const auto m = static_cast<Eigen::Index>(rest.size());
    Matrix block(m, m);
    for (Eigen::Index a = 0; a < m; ++a) {
        for (Eigen::Index b = 0; b < m; ++b) block(a, b) = hessian(rest[a], rest[b]);
    }
    std::vector<double> cut_share;
    const Matrix inverse = pseudo_inverse(block, cutoff, &cut_share);
    double cut = 0.0;
    for (const double part : cut_share) cut += part;
    // The summed shares are read as a count of dropped directions, whole up to rounding: 0.5
    // separates none from one, and llround turns 1.9999999 into 2 for the message.
    if (cut > 0.5) {
        const auto directions = static_cast<long long>(std::llround(cut));
        return SPlotError::invalid_input(
            "the Hessian over the parameters left free is singular along " + std::to_string(directions) +
            (directions == 1 ? " direction" : " directions") +
            " (a combination the data do not constrain), so it has no inverse to report: hold the degenerate "
            "parameters too");
    }
    // Starting from zeros is what leaves the held rows and columns zero, since the loop writes
    // only entries between parameters in rest.
    Matrix out = Matrix::Zero(hessian.rows(), hessian.cols());
    for (Eigen::Index a = 0; a < m; ++a) {
        for (Eigen::Index b = 0; b < m; ++b) out(rest[a], rest[b]) = inverse(a, b);
    }
    return out;
}

}  // namespace tessfold::fit
