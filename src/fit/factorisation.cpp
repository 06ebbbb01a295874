#include "factorisation.hpp"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "format.hpp"
#include "vector_log.hpp"

namespace tessfold::fit {

Result<std::vector<double>> equal_weight_edges(std::span<const double> control, std::span<const double> weights,
                                               std::size_t splits) {
    if (!weights.empty() && weights.size() != control.size()) {
        return SPlotError::invalid_input("weights has length " + std::to_string(weights.size()) + ", expected " +
                                         std::to_string(control.size()));
    }
    for (std::size_t e = 0; e < control.size(); ++e) {
        if (!std::isfinite(control[e])) {
            return SPlotError::invalid_input("control must be finite, got " + format_double(control[e]) +
                                             " at event " + std::to_string(e));
        }
    }
    const auto weight = [&](std::size_t e) { return weights.empty() ? 1.0 : std::fabs(weights[e]); };
    std::vector<std::size_t> order(control.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return control[a] < control[b]; });
    double total = 0.0;
    for (std::size_t e : order) total += weight(e);
    if (!(total > 0.0)) return SPlotError::invalid_input("the events' weights are all zero: nothing to split");
    std::vector<double> edges;
    edges.reserve(splits + 1);
    edges.push_back(control[order.front()]);
    double running = 0.0;
    std::size_t rank = 0;
    for (std::size_t b = 1; b < splits; ++b) {
        const double share = total * static_cast<double>(b) / static_cast<double>(splits);
        while (rank < order.size() && !(running + weight(order[rank]) > share)) running += weight(order[rank++]);
        // An edge on a run of ties already below the last edge moves to the
        // next value above it, so the split below is not left empty.
        while (rank < order.size() && !(control[order[rank]] > edges.back())) running += weight(order[rank++]);
        edges.push_back(rank < order.size() ? control[order[rank]] : control[order.back()]);
    }
    edges.push_back(control[order.back()]);
    return edges;
}

std::vector<std::size_t> assign_splits(std::span<const double> control, std::span<const double> edges) {
    std::vector<std::size_t> split(control.size(), kNoSplit);
    if (edges.size() < 2) return split;
    const std::size_t last = edges.size() - 2;
    for (std::size_t e = 0; e < control.size(); ++e) {
        const double t = control[e];
        if (!(t >= edges.front() && t <= edges.back())) continue;
        // The first edge above t closes t's split: upper_bound finds it.
        const auto above = std::upper_bound(edges.begin(), edges.end(), t);
        const auto b = static_cast<std::size_t>(above - edges.begin()) - 1;
        split[e] = std::min(b, last);
    }
    return split;
}

Result<double> wald_homogeneity(std::span<const Eigen::VectorXd> values, std::span<const Matrix> covariances) {
    const auto n = values.empty() ? Eigen::Index{0} : values.front().size();
    Matrix precision_sum = Matrix::Zero(n, n);
    Eigen::VectorXd weighted_sum = Eigen::VectorXd::Zero(n);
    std::vector<Matrix> precisions;
    precisions.reserve(values.size());
    for (std::size_t c = 0; c < values.size(); ++c) {
        // A sandwich A^-1 B A^-T is symmetric up to rounding: its symmetric part.
        const bool square = covariances[c].rows() == n && covariances[c].cols() == n && covariances[c].allFinite();
        Eigen::LLT<Matrix> factor;
        if (square) factor.compute(0.5 * (covariances[c] + covariances[c].transpose()));
        if (!square || factor.info() != Eigen::Success) {
            return SPlotError::singular_covariance("the shape covariance of split " + std::to_string(c) +
                                                   " is not positive definite");
        }
        precisions.push_back(factor.solve(Matrix::Identity(n, n)));
        precision_sum += precisions.back();
        weighted_sum += precisions.back() * values[c];
    }
    Eigen::LLT<Matrix> pooled(precision_sum);
    if (pooled.info() != Eigen::Success) {
        return SPlotError::singular_covariance("the splits' summed shape precision is not positive definite");
    }
    const Eigen::VectorXd mean = pooled.solve(weighted_sum);
    double statistic = 0.0;
    for (std::size_t c = 0; c < values.size(); ++c) {
        const Eigen::VectorXd d = values[c] - mean;
        statistic += d.dot(precisions[c] * d);
    }
    return statistic;
}

double chi_square_survival(double statistic, std::size_t ndof) {
    if (std::isnan(statistic)) return statistic;
    if (!(statistic > 0.0)) return 1.0;
    if (std::isinf(statistic)) return 0.0;
    const double y = 0.5 * statistic;
    // Below the least normal double every form is 1 - O(sqrt y), 1 in doubles.
    if (y < std::numeric_limits<double>::min()) return 1.0;
    // Q(k/2, y) = e^-y sum_{i<k/2} y^i / i! for even k, and erfc(sqrt y) +
    // e^-y sum_{i=1}^{(k-1)/2} y^(i-1/2) / Gamma(i + 1/2) for odd k, the
    // first term 2 sqrt(y / pi) e^-y. Each term is the one before times y / a
    // (a = i, or i - 1/2): two roundings a term while e^-y is a normal
    // double; beyond, the terms are carried as logarithms (the engine's
    // scalar_log, so no C library's logarithm or lgamma enters), and a
    // term's error grows to about i y 2^-53 relative.
    // exp and erfc remain from <cmath>: every term and the sum are positive,
    // so their relative error (the C library's documented few ulp) passes to
    // the p-value unamplified, beside the sum's own rounding; the statistic
    // never goes through them.
    const bool even = ndof % 2 == 0;
    const std::size_t first = even ? 0 : 1;
    const std::size_t end = even ? ndof / 2 : (ndof - 1) / 2 + 1;
    constexpr double kTwoOverRootPi = 1.12837916709551257389615890312154517;
    constexpr double kLogTwoOverRootPi = 0.12078223763524522234551844578164721;
    constexpr double kLinearLimit = 700.0;
    const bool linear = y < kLinearLimit;
    const double log_y = linear ? 0.0 : scalar_log(y);
    double sum = even ? 0.0 : std::erfc(std::sqrt(y));
    double term = 0.0;
    double log_term = 0.0;
    if (linear) {
        term = even ? std::exp(-y) : kTwoOverRootPi * std::sqrt(y) * std::exp(-y);
    } else {
        log_term = even ? -y : 0.5 * log_y - y + kLogTwoOverRootPi;
    }
    for (std::size_t i = first; i < end; ++i) {
        const double a = even ? static_cast<double>(i) : static_cast<double>(i) - 0.5;
        if (i > first) {
            if (linear) {
                term *= y / a;
            } else {
                log_term += log_y - scalar_log(a);
            }
        }
        const double value = linear ? term : std::exp(log_term);
        sum += value;
        // Past 2y each term is below half the one before: the rest is below 2 value.
        if (a > 2.0 * y && value < 0x1p-60 * sum) break;
    }
    return std::min(sum, 1.0);
}

}  // namespace tessfold::fit
