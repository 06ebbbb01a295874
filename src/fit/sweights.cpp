/*
 * Turns a fitted point into sWeights, one per event and component. run_splot_stage evaluates the
 * PDFs once, sums the yield information matrix over the events, inverts it, tests the inverse
 * against the identity and then projects every event's PDF values through it. Both passes over the
 * events read the same table of PDF values, with the K values of event e starting at e K, and
 * recompute the mixture density with the same helper. The order matters: invert_lu turns away only
 * an exactly zero pivot, so the identity test has to come before the covariance is used.
 */
#include "sweights.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace tessfold::fit {

namespace {

// D_e = sum_j N_j f_j(e) from -0.0, left to right.
double mixture_density(const double* f, std::span<const double> yields) {
    // Negative zero is the exact additive identity: -0.0 + x gives x for x = -0.0 too, where a
    // start from +0.0 would lose the sign.
    double density = -0.0;
    for (std::size_t j = 0; j < yields.size(); ++j) density += yields[j] * f[j];
    return density;
}

// The sPlot stage accepts only finite, strictly positive densities (no clamp,
// unlike the likelihood).
bool is_positive_density(double density) { return std::isfinite(density) && density > 0.0; }

SPlotError not_positive_error(std::size_t e) {
    return SPlotError::optimization("mixture density is not positive for event " + std::to_string(e));
}

}  // namespace

// Needs at least K yields. With yields (30, 70) and f = (0.2, 0.1) the density is 13, so an event
// of weight 1 adds 0.04/169 to entry (0, 0) and 0.02/169 to both off-diagonal ones.
Result<Matrix> EvaluatedModel::yield_information(std::span<const double> yields, const StopCheck* stop) const {
    const std::size_t K = n_components;
    // Entry (j, k) at j K + k, each its own sum in event order. The K^2 terms
    // of an event are independent of one another, so the compiler may divide
    // them as one vector; each division is still correctly rounded on its own.
    std::vector<double> sums(K * K, 0.0);
    for (std::size_t e = 0; e < n_events; ++e) {
        // Polls at the last event of each block of kStopCheckEvents, so a shorter sample is not
        // polled here at all; run_splot_stage checks before each pass for that reason.
        if (e % kStopCheckEvents == kStopCheckEvents - 1 && stop_requested(stop)) return SPlotError::interrupted();
        const double* f = pdf_values.data() + e * K;
        const double density = mixture_density(f, yields.first(K));
        if (!is_positive_density(density)) return not_positive_error(e);
        const double w = weights[e];
        const double density_squared = density * density;
        for (std::size_t j = 0; j < K; ++j) {
            const double weighted = w * f[j];
            double* row = sums.data() + j * K;
            // (w f_j) f_k and (w f_k) f_j may round differently, so the matrix is symmetric only
            // to within rounding.
            for (std::size_t k = 0; k < K; ++k) row[k] += (weighted * f[k]) / density_squared;
        }
    }
    Matrix information(K, K);
    for (std::size_t j = 0; j < K; ++j) {
        for (std::size_t k = 0; k < K; ++k) information(j, k) = sums[j * K + k];
    }
    return information;
}

// Component n of an event gets w (V f)_n / D. With V rows (50, -10) and (-10, 80), yields (40,
// 70), f = (0.2, 0.1) and w = 1, D is 15 and the sWeights are 9/15 = 0.6 and 6/15 = 0.4. They add
// up to the event's weight here because the rows of V sum to the yields, as they do where the
// fit's yield equations hold.
Result<EventRows> EvaluatedModel::calculate_sweights(std::span<const double> yields, const Matrix& covariance,
                                                    const StopCheck* stop) const {
    const std::size_t K = n_components;
    std::vector<double> v(K * K);
    for (std::size_t n = 0; n < K; ++n) {
        for (std::size_t j = 0; j < K; ++j) v[n * K + j] = covariance(n, j);
    }
    std::vector<double> sweights(n_events * K);
    for (std::size_t e = 0; e < n_events; ++e) {
        if (e % kStopCheckEvents == kStopCheckEvents - 1 && stop_requested(stop)) return SPlotError::interrupted();
        const double* f = pdf_values.data() + e * K;
        const double density = mixture_density(f, yields.first(K));
        if (!is_positive_density(density)) return not_positive_error(e);
        for (std::size_t n = 0; n < K; ++n) {
            // Row n of V.
            const double* row = v.data() + n * K;
            double projected = -0.0;
            for (std::size_t j = 0; j < K; ++j) projected += row[j] * f[j];
            sweights[e * K + n] = (projected * weights[e]) / density;
        }
    }
    return EventRows(std::move(sweights), K);
}

// Expects a square matrix, as the size is taken from the rows alone. One copy holds both factors:
// U on and above the diagonal, the multipliers of L below it, with L's unit diagonal implied.
std::optional<Matrix> invert_lu(const Matrix& matrix) {
    const auto n = static_cast<std::size_t>(matrix.rows());
    Matrix lu = matrix;
    std::vector<std::size_t> permutation(n);
    for (std::size_t i = 0; i < n; ++i) permutation[i] = i;
    bool singular = false;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t pivot = i;
        double largest = std::fabs(lu(i, i));
        for (std::size_t r = i + 1; r < n; ++r) {
            // Strictly larger: the first row wins a tie.
            if (std::fabs(lu(r, i)) > largest) {
                largest = std::fabs(lu(r, i));
                pivot = r;
            }
        }
        // Only an exact zero counts as singular. A tiny or NaN pivot goes through, and
        // covariance_is_valid has to catch the bad inverse that results.
        if (lu(pivot, i) == 0.0) {
            singular = true;
            continue;
        }
        if (pivot != i) {
            // The whole row moves, including the multipliers already stored to its left, so L
            // stays consistent with the permutation.
            lu.row(pivot).swap(lu.row(i));
            std::swap(permutation[pivot], permutation[i]);
        }
        for (std::size_t r = i + 1; r < n; ++r) {
            const double factor = lu(r, i) / lu(i, i);
            lu(r, i) = factor;
            for (std::size_t c = i + 1; c < n; ++c) lu(r, c) -= factor * lu(i, c);
        }
    }
    if (singular) return std::nullopt;

    // Solve L U X = P E column by column.
    Matrix inverse(n, n);
    std::vector<double> column(n);
    for (std::size_t c = 0; c < n; ++c) {
        // Column c of P E has its one where row c of the input ended up. After a swap of the rows
        // of a 2 x 2 matrix the permutation is (1, 0), so column 0 starts as (0, 1).
        for (std::size_t r = 0; r < n; ++r) column[r] = permutation[r] == c ? 1.0 : 0.0;
        for (std::size_t r = 0; r < n; ++r) {
            // Forward substitution through L, with no division because its diagonal is one.
            for (std::size_t k = 0; k < r; ++k) column[r] -= lu(r, k) * column[k];
        }
        // Back substitution through U, from the last row up; the test before the decrement lets
        // the unsigned index reach row 0 and stop.
        for (std::size_t r = n; r-- > 0;) {
            for (std::size_t k = r + 1; k < n; ++k) column[r] -= lu(r, k) * column[k];
            column[r] /= lu(r, r);
        }
        for (std::size_t r = 0; r < n; ++r) inverse(r, c) = column[r];
    }
    return inverse;
}

bool covariance_is_valid(const Matrix& information, const Matrix& covariance, double tolerance) {
    const auto K = static_cast<std::size_t>(information.rows());
    if (K == 0) return true;
    // A tolerance of 1e-6 gives tau = 1e-5, while 1e-12 would give 1e-11 and is lifted to 1e-8.
    const double tau = std::max(10.0 * tolerance, 1e-8);
    for (std::size_t i = 0; i < K; ++i) {
        for (std::size_t j = 0; j < K; ++j) {
            double product = -0.0;
            for (std::size_t k = 0; k < K; ++k) product += information(i, k) * covariance(k, j);
            // A NaN product would pass the comparison below, since NaN > tau is false.
            if (!std::isfinite(product)) return false;
            const double identity = i == j ? 1.0 : 0.0;
            if (std::fabs(product - identity) > tau) return false;
        }
    }
    return true;
}

// x holds the K yields first and the shape parameters after them.
Result<SPlotStage> run_splot_stage(const JointLikelihood& likelihood, std::span<const double> x,
                                   double tolerance, EvaluatedModel* model_out) {
    const std::size_t K = likelihood.n_components();
    const auto yields = x.first(K);
    TF_TRY(EvaluatedModel model, likelihood.evaluate_model(x.subspan(K)));
    TF_TRY([[maybe_unused]] const Unit after_model, likelihood.check_stop());
    TF_TRY(const Matrix information, model.yield_information(yields, likelihood.stop_check()));
    std::optional<Matrix> covariance = invert_lu(information);
    if (!covariance) {
        return SPlotError::singular_covariance("the event-summed yield information matrix is not invertible");
    }
    if (!covariance_is_valid(information, *covariance, tolerance)) {
        return SPlotError::singular_covariance("the component PDFs are not independently identifiable");
    }
    TF_TRY([[maybe_unused]] const Unit before_sweights, likelihood.check_stop());
    TF_TRY(EventRows sweights, model.calculate_sweights(yields, *covariance, likelihood.stop_check()));
    // Moved out only after the sWeights have been computed from it, so a failed stage leaves the
    // caller's model untouched.
    if (model_out != nullptr) *model_out = std::move(model);
    return SPlotStage{std::move(*covariance), std::move(sweights)};
}

}  // namespace tessfold::fit
