#include "sweighted.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <new>
#include <optional>

#include "diagnostics.hpp"
#include "event_sum.hpp"
#include "format.hpp"
#include "lbfgsb.hpp"
#include "likelihood.hpp"
#include "mixture_derivatives.hpp"
#include "splot.hpp"
#include "sweights.hpp"

namespace tessfold::fit {

namespace {

using Dense = Eigen::MatrixXd;

inline constexpr std::size_t kNoBin = std::numeric_limits<std::size_t>::max();
// Events per block of the outer-product sum B += U^T U.
inline constexpr std::size_t kBlockEvents = 256;

std::string component_label(std::size_t k) { return "PDF " + std::to_string(k); }
std::string control_label(std::size_t) { return "control PDF"; }

Matrix to_matrix(const Dense& dense) {
    Matrix rows(static_cast<std::size_t>(dense.rows()), std::vector<double>(static_cast<std::size_t>(dense.cols())));
    for (Eigen::Index i = 0; i < dense.rows(); ++i) {
        for (Eigen::Index j = 0; j < dense.cols(); ++j) rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = dense(i, j);
    }
    return rows;
}

Dense to_dense(const Matrix& rows) {
    Dense dense(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = 0; j < rows.size(); ++j) dense(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
    }
    return dense;
}

// The sPlot stage rebuilt at the point: f_k(e) at e K + k, D_e, V = W^-1 and
// every component's sWeights.
struct Stage {
    EvaluatedModel model;
    std::vector<double> densities;
    Matrix v;
    EventRows sweights;
    std::vector<double> chosen;  // s_c(e)
    std::vector<std::string> warnings;
    bool unconverged = false;  // taken as it is, with the caller's opt-in
};

WeightedMixture splot_mixture(const SPlotPoint& point) {
    WeightedMixture mixture;
    mixture.events = point.events;
    mixture.pdfs = point.pdfs;
    mixture.yields = point.yields;
    mixture.weights = point.weights;
    mixture.names = point.shape_names;
    mixture.label = component_label;
    mixture.stop = &point.stop_requested;
    return mixture;
}

Status check_point(const SPlotPoint& point) {
    const std::size_t n_events = point.events->size();
    if (n_events == 0) return SPlotError::invalid_input("data must not be empty");
    if (point.pdfs.empty()) return SPlotError::invalid_input("at least one PDF is required");
    if (point.yields.size() != point.pdfs.size()) {
        return SPlotError::invalid_input("the result has " + std::to_string(point.yields.size()) +
                                         " yields, expected one per PDF (" + std::to_string(point.pdfs.size()) + ")");
    }
    if (point.shape_values.size() != point.shape_names.size()) {
        return SPlotError::invalid_input("shape parameter values do not match their names");
    }
    for (double v : point.events->values()) {
        if (!std::isfinite(v)) return SPlotError::invalid_input("event coordinates must be finite");
    }
    if (point.weights.size() != n_events) {
        return SPlotError::invalid_input("event_weights has length " + std::to_string(point.weights.size()) +
                                         ", expected " + std::to_string(n_events));
    }
    if (!std::all_of(point.weights.begin(), point.weights.end(), [](double x) { return std::isfinite(x); })) {
        return SPlotError::invalid_input("event weights must be finite");
    }
    if (point.component >= point.pdfs.size()) {
        return SPlotError::invalid_input("component " + std::to_string(point.component) + " is out of range for " +
                                         std::to_string(point.pdfs.size()) + " PDFs");
    }
    return ok_status();
}

// Whether two sWeight tables agree within rounding: the same computation at
// the same point agrees exactly, another point or other data do not.
bool same_sweights(const EventRows& a, const EventRows& b) {
    if (a.size() != b.size() || a.width() != b.width()) return false;
    const auto x = a.values();
    const auto y = b.values();
    double scale = 0.0;
    for (double value : x) scale = std::max(scale, std::fabs(value));
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(std::fabs(x[i] - y[i]) <= 1e-9 * scale)) return false;
    }
    return true;
}

// A point that may not be used as a converged fit: refused, or with the
// caller's opt-in a warning.
Status unconverged(const SPlotPoint& point, std::vector<std::string>& warnings, const std::string& why) {
    if (!point.allow_unconverged) {
        return SPlotError::invalid_input(why + "; allow_unconverged=True uses it anyway, with success=False");
    }
    warnings.push_back("the sPlot result is not a converged fit (" + why +
                       "): the estimates assume the fit's equations hold at its point, so they are those of an "
                       "unconverged fit");
    return ok_status();
}

// The extended fit's yield equations at its point: dNLL/dN_k = 1 - sum_e w_e
// f_k(e) / D_e = 0 for every yield not held at its lower bound. Their sum
// weighted by the yields is the sum rule sum_k N_k = sum_e w_e, which needs no
// PDF: it is tested first, with the bound that a converged point implies. For
// weights w >= 0, W = sum_e w f f^T / D^2 has N^T W N = sum_e w, so by
// Cauchy-Schwarz |sum N - sum w| = |N . g| <= sqrt(g^T W^-1 g) sqrt(N^T W N);
// an EDM g^T W^-1 g / 2 of at most tau in units of the weights' scale
// sum w^2 / sum w then gives |sum N - sum w| <= sqrt(2 tau sum w^2).
Status check_sum_rule(const SPlotPoint& point, std::vector<std::string>& warnings) {
    double yields = -0.0;
    for (double n : point.yields) yields += n;
    double weights = -0.0;
    double squares = -0.0;
    for (double w : point.weights) {
        weights += w;
        squares += w * w;
    }
    if (std::fabs(yields - weights) <= std::sqrt(2.0 * kEdmThreshold * squares)) return ok_status();
    return unconverged(point, warnings,
                       "the result does not belong to these weights: its yields sum to " + format_double(yields) +
                           " and the weights to " + format_double(weights) +
                           ", where the yields of a converged extended fit sum to the sum of its weights");
}

// The EDM of the yields, g^T V g / 2 with V = W^-1 the sPlot covariance, over
// the yields not held at their lower bound by a gradient pointing below it.
Status check_yield_score(const SPlotPoint& point, const Stage& stage, std::vector<std::string>& warnings) {
    const std::size_t K = point.yields.size();
    const std::size_t n_events = point.events->size();
    std::vector<double> score(K, 0.0);
    for (std::size_t e = 0; e < n_events; ++e) {
        const double share = point.weights[e] / stage.densities[e];
        for (std::size_t k = 0; k < K; ++k) score[k] += share * stage.model.pdf_values[e * K + k];
    }
    for (std::size_t k = 0; k < K; ++k) {
        score[k] = 1.0 - score[k];
        if (point.yields[k] <= kEpsilon + kBoundSlack && score[k] > 0.0) score[k] = 0.0;
    }
    double edm = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t l = 0; l < K; ++l) edm += 0.5 * score[k] * stage.v[k][l] * score[l];
    }
    edm /= weight_scale(point.weights);
    if (std::fabs(edm) <= kEdmThreshold) return ok_status();
    return unconverged(point, warnings,
                       "the result's yields do not solve the fit's equations for these data, PDFs and weights: the EDM of "
                       "their score is " + format_double(edm) + ", where a converged fit has below " +
                           format_double(kEdmThreshold));
}

// Errors from the curvature at a point assume a minimum inside the bounds.
void bound_warnings(const SPlotPoint& point, std::vector<std::string>& warnings) {
    for (std::size_t k = 0; k < point.yields.size(); ++k) {
        if (point.yields[k] > kEpsilon + kBoundSlack) continue;
        warnings.push_back("the sPlot result's yield of component " + std::to_string(k) + " is " +
                           format_double(point.yields[k]) +
                           ", at its lower bound: the fit has no minimum inside the bounds there, so the errors "
                           "of this component and of the estimates built on it are not meaningful");
    }
    for (std::size_t p = 0; p < point.shape_names.size() && p < point.shape_lower.size(); ++p) {
        const double x = point.shape_values[p];
        const bool lower = x <= point.shape_lower[p] + kBoundSlack;
        if (!lower && !(x >= point.shape_upper[p] - kBoundSlack)) continue;
        warnings.push_back("the sPlot result's shape parameter " + quote_name(point.shape_names[p]) + " is " +
                           format_double(x) + ", at its " + (lower ? "lower" : "upper") +
                           " bound: the fit has no minimum inside the bounds there, so the errors of the estimates "
                           "built on it are not meaningful");
    }
}

Result<Stage> rebuild_stage(const SPlotPoint& point) {
    TF_TRY([[maybe_unused]] const Unit checked, check_point(point));
    Stage stage;
    if (!point.converged) {
        TF_TRY([[maybe_unused]] const Unit refused,
               unconverged(point, stage.warnings,
                           "the sPlot fit did not converge: its minimiser stopped with \"" + point.minimiser_message +
                               "\""));
    }
    if (stage.warnings.empty()) {
        TF_TRY([[maybe_unused]] const Unit summed, check_sum_rule(point, stage.warnings));
    }
    JointLikelihood likelihood(point.shape_names, *point.events, point.pdfs, point.weights);
    if (point.stop_requested) likelihood.set_stop_check(&point.stop_requested);
    std::vector<double> x = point.yields;
    x.insert(x.end(), point.shape_values.begin(), point.shape_values.end());
    TF_TRY(SPlotStage splot_stage, run_splot_stage(likelihood, x, point.tolerance, &stage.model));
    if (point.sweights != nullptr && !same_sweights(*point.sweights, splot_stage.sweights)) {
        return SPlotError::invalid_input(
            "the result does not belong to these data, PDFs, shape parameters and weights: the sWeights "
            "recomputed at its point differ from its own");
    }
    TF_TRY(stage.densities, mixture_densities(splot_mixture(point), stage.model.pdf_values));
    stage.v = std::move(splot_stage.covariance);
    stage.sweights = std::move(splot_stage.sweights);
    stage.chosen.resize(stage.sweights.size());
    for (std::size_t e = 0; e < stage.chosen.size(); ++e) stage.chosen[e] = stage.sweights[e][point.component];
    if (stage.warnings.empty()) {
        TF_TRY([[maybe_unused]] const Unit scored, check_yield_score(point, stage, stage.warnings));
    }
    stage.unconverged = !stage.warnings.empty();
    bound_warnings(point, stage.warnings);
    return stage;
}

// The control estimator's part of the stack: its equations are
// U_r = sum_e s_c(e) m_r(e) (minus a constant), with m = d ln h / d phi for
// the fit and the bin indicators for a histogram.
struct ControlTerms {
    std::size_t size = 0;
    std::vector<double> multipliers;  // m_r(e) at r N + e, or empty for bins
    std::vector<std::size_t> bins;    // each event's bin, or kNoBin
    Dense block;                      // dU_phi / dphi; empty for bins, where it is -identity
};

template <typename Use>
void for_each_multiplier(const ControlTerms& control, std::size_t n_events, std::size_t e, Use use) {
    if (control.multipliers.empty()) {
        if (!control.bins.empty() && control.bins[e] != kNoBin) use(control.bins[e], 1.0);
        return;
    }
    for (std::size_t r = 0; r < control.size; ++r) use(r, control.multipliers[r * n_events + e]);
}

// The inverse of one diagonal block of the stacked Jacobian, its rank judged
// on the unit-diagonal form S M S, S = diag(|M_ii|^-1/2): M^-1 = S (SMS)^-1 S.
Result<Dense> inverse_of_block(const Dense& block) {
    const Eigen::Index n = block.rows();
    if (n == 0) return Dense(0, 0);
    Eigen::VectorXd scale(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double diagonal = std::fabs(block(i, i));
        scale[i] = diagonal > 0.0 && std::isfinite(diagonal) ? 1.0 / std::sqrt(diagonal) : 1.0;
    }
    const Eigen::FullPivLU<Dense> lu(scale.asDiagonal() * block * scale.asDiagonal());
    if (!lu.isInvertible()) {
        return SPlotError::singular_covariance("the Jacobian of the stacked estimating equations is not invertible");
    }
    return Dense(scale.asDiagonal() * lu.inverse() * scale.asDiagonal());
}

// Column theta_p of A from the per-event derivatives g_k = df_k/dtheta_p:
// the sums over the events, in event order, of the derivatives of U_N
// (yield_part, K), U_W (matrix_part, K x K) and the control's equations
// (control_part). KC is K when known at compile time, so that the sums stay
// in registers, or 0.
struct ShapeColumnInput {
    std::size_t K;
    std::size_t n_events;
    const double* f;          // f_k(e) at e K + k
    const double* gradient;   // g_k(e) at e K + k
    const double* densities;  // D_e
    const double* weights;    // w_e
    const double* yields;
    const double* projection;  // V_ck
    const double* chosen;      // s_c(e)
    const ControlTerms* control;
};

template <std::size_t KC>
void shape_column(const ShapeColumnInput& in, std::span<double> yield_part, std::span<double> matrix_part,
                  std::span<double> control_part) {
    const std::size_t K = KC == 0 ? in.K : KC;
    std::fill(control_part.begin(), control_part.end(), 0.0);
    const auto run = [&](auto& yield_sums, auto& matrix_sums) {
        for (std::size_t e = 0; e < in.n_events; ++e) {
            const double* f = in.f + e * K;
            const double* g = in.gradient + e * K;
            const double w = in.weights[e];
            // One division per event: the rest multiplies by 1 / D.
            const double inverse = 1.0 / in.densities[e];
            const double inverse2 = inverse * inverse;
            double Dp = -0.0;
            double projected = -0.0;
            for (std::size_t k = 0; k < K; ++k) {
                Dp += in.yields[k] * g[k];
                projected += in.projection[k] * g[k];
            }
            for (std::size_t k = 0; k < K; ++k) {
                yield_sums[k] += w * (g[k] * inverse - f[k] * Dp * inverse2);
                for (std::size_t l = 0; l < K; ++l) {
                    matrix_sums[k * K + l] +=
                        w * ((g[k] * f[l] + f[k] * g[l]) * inverse2 - 2.0 * f[k] * f[l] * Dp * (inverse2 * inverse));
                }
            }
            const double ds = (w * projected - in.chosen[e] * Dp) * inverse;
            for_each_multiplier(*in.control, in.n_events, e, [&](std::size_t r, double m) { control_part[r] += m * ds; });
        }
    };
    if constexpr (KC == 0) {
        std::fill(yield_part.begin(), yield_part.end(), 0.0);
        std::fill(matrix_part.begin(), matrix_part.end(), 0.0);
        run(yield_part, matrix_part);
    } else {
        std::array<double, KC> yield_sums{};
        std::array<double, KC * KC> matrix_sums{};
        run(yield_sums, matrix_sums);
        std::copy(yield_sums.begin(), yield_sums.end(), yield_part.begin());
        std::copy(matrix_sums.begin(), matrix_sums.end(), matrix_part.begin());
    }
}

// The sums of one streamed pass over the events. The head is the sPlot part
// of the stack, (N, theta, W), of size n_a = K + P + K^2; the control rows
// are the control estimator's equations. With `dense`, B covers the whole
// stack (d x d, d = n_a + M); without it, for bins only, B is kept in its
// blocks: B_aa over the head, B_ca = sum_{e in bin r} s_c(e) u_e^(a) and the
// diagonal B_cc = sum_{e in bin r} s_c(e)^2 (an event lies in one bin at most).
struct StackSums {
    Dense head_jacobian;              // A_aa, n_a x n_a
    Dense control_jacobian;           // A_ca, M x n_a
    Dense meat;                       // B (dense) or B_aa
    Dense control_meat;               // B_ca, M x n_a (bins, not dense)
    std::vector<double> bin_squares;  // diagonal of B_cc (bins, not dense)
};

Result<StackSums> stacked_sums(const SPlotPoint& point, const Stage& stage, const ControlTerms& control, bool dense) {
    const std::size_t K = point.pdfs.size();
    const std::size_t P = point.shape_names.size();
    const std::size_t M = control.size;
    const std::size_t n_events = point.events->size();
    const std::size_t c = point.component;
    const auto t0 = static_cast<Eigen::Index>(K);
    const auto w0 = static_cast<Eigen::Index>(K + P);
    const auto na = static_cast<Eigen::Index>(K + P + K * K);
    const auto m = static_cast<Eigen::Index>(M);
    const Eigen::Index width = dense ? na + m : na;
    const std::span<const double> f_all = stage.model.pdf_values;
    const std::span<const double> w = point.weights;
    const std::span<const double> yields = point.yields;
    StackSums sums;
    sums.head_jacobian = Dense::Zero(na, na);
    sums.control_jacobian = Dense::Zero(m, na);
    sums.meat = Dense::Zero(width, width);
    if (!dense) {
        sums.control_meat = Dense::Zero(m, na);
        sums.bin_squares.assign(M, 0.0);
    }
    Dense& A = sums.head_jacobian;
    Dense& Ac = sums.control_jacobian;

    // The parts that are linear in df_k/dtheta_p, one parameter at a time.
    std::vector<double> projection(K);
    for (std::size_t k = 0; k < K; ++k) projection[k] = stage.v[c][k];
    std::vector<double> yield_part(K);
    std::vector<double> matrix_part(K * K);
    std::vector<double> control_part(M);
    const ComponentGradientSink sink = [&](std::size_t p, std::span<const double> gradient) -> Status {
        const auto tp = t0 + static_cast<Eigen::Index>(p);
        const ShapeColumnInput input{K,           n_events,          f_all.data(), gradient.data(),
                                     stage.densities.data(), w.data(), yields.data(), projection.data(),
                                     stage.chosen.data(),    &control};
        with_component_count(K, [&](auto known) {
            shape_column<decltype(known)::value>(input, yield_part, matrix_part, control_part);
        });
        for (std::size_t k = 0; k < K; ++k) {
            A(static_cast<Eigen::Index>(k), tp) = yield_part[k];
            for (std::size_t l = 0; l < K; ++l) A(w0 + static_cast<Eigen::Index>(k * K + l), tp) = matrix_part[k * K + l];
        }
        for (std::size_t r = 0; r < M; ++r) Ac(static_cast<Eigen::Index>(r), tp) = control_part[r];
        return ok_status();
    };
    TF_TRY(const MixtureDerivatives derivatives,
           mixture_derivatives(splot_mixture(point), point.shape_values, stage.densities, sink));
    for (std::size_t p = 0; p < P; ++p) {
        const auto tp = t0 + static_cast<Eigen::Index>(p);
        for (std::size_t k = 0; k < K; ++k) A(tp, static_cast<Eigen::Index>(k)) = A(static_cast<Eigen::Index>(k), tp);
        for (std::size_t q = 0; q < P; ++q) A(tp, t0 + static_cast<Eigen::Index>(q)) = derivatives.log_hessian[p][q];
    }

    // The rest in one streamed pass; B from blocks of per-event rows u_e.
    Dense U = Dense::Zero(static_cast<Eigen::Index>(kBlockEvents), width);
    std::size_t filled = 0;
    // The entries of A this pass sums, in local accumulators in event order:
    // dU_N/dN (K x K) and dU_W/dN (K^2 x K); dU_control/dN (M x K) and
    // dU_control/dW (M x K^2) straight into A_ca, also in event order.
    std::vector<double> yield_yield(K * K, 0.0);
    std::vector<double> matrix_yield(K * K * K, 0.0);
    for (std::size_t e = 0; e < n_events; ++e) {
        if (e % kStopCheckEvents == kStopCheckEvents - 1 && stop_requested(&point.stop_requested)) {
            return SPlotError::interrupted();
        }
        const double* f = f_all.data() + e * K;
        const double inverse = 1.0 / stage.densities[e];
        const double s = stage.chosen[e];
        const auto row = static_cast<Eigen::Index>(filled);
        U.row(row).setZero();
        for (std::size_t k = 0; k < K; ++k) {
            U(row, static_cast<Eigen::Index>(k)) = w[e] * f[k] * inverse;
            for (std::size_t l = 0; l < K; ++l) {
                const double term = w[e] * f[k] * f[l] * (inverse * inverse);
                U(row, w0 + static_cast<Eigen::Index>(k * K + l)) = term;
                yield_yield[k * K + l] -= term;
                for (std::size_t n = 0; n < K; ++n) matrix_yield[(k * K + l) * K + n] -= 2.0 * term * f[n] * inverse;
            }
        }
        for (std::size_t p = 0; p < P; ++p) {
            U(row, t0 + static_cast<Eigen::Index>(p)) = w[e] * derivatives.log_gradient[p * n_events + e];
        }
        const auto sweights = stage.sweights[e];
        for_each_multiplier(control, n_events, e, [&](std::size_t r, double multiplier) {
            const auto cr = static_cast<Eigen::Index>(r);
            if (dense) {
                U(row, na + cr) = s * multiplier;
            } else {
                sums.control_meat.row(cr) += (s * multiplier) * U.row(row);
                sums.bin_squares[r] += (s * multiplier) * (s * multiplier);
            }
            for (std::size_t k = 0; k < K; ++k) {
                Ac(cr, static_cast<Eigen::Index>(k)) -= multiplier * s * f[k] * inverse;
                for (std::size_t n = 0; n < K; ++n) {
                    Ac(cr, w0 + static_cast<Eigen::Index>(k * K + n)) -= multiplier * projection[k] * sweights[n];
                }
            }
        });
        if (++filled == kBlockEvents || e + 1 == n_events) {
            const auto top = U.topRows(static_cast<Eigen::Index>(filled));
            // B is symmetric: its lower half from a rank update, mirrored below.
            sums.meat.selfadjointView<Eigen::Lower>().rankUpdate(top.transpose());
            filled = 0;
        }
    }
    sums.meat.triangularView<Eigen::StrictlyUpper>() = sums.meat.transpose();
    for (std::size_t k = 0; k < K; ++k) {
        const auto kk = static_cast<Eigen::Index>(k);
        for (std::size_t l = 0; l < K; ++l) {
            const auto ll = static_cast<Eigen::Index>(l);
            A(kk, ll) = yield_yield[k * K + l];
            const auto row = w0 + static_cast<Eigen::Index>(k * K + l);
            for (std::size_t n = 0; n < K; ++n) A(row, static_cast<Eigen::Index>(n)) = matrix_yield[(k * K + l) * K + n];
        }
    }
    for (Eigen::Index i = w0; i < na; ++i) A(i, i) = -1.0;
    return sums;
}

// The inverse of the head block, A_aa = [[A_11, 0], [A_21, -I]] with 1 =
// (N, theta) and 2 = W. A is block lower-triangular, (N, theta) -> W ->
// control, and its blocks live on very different scales (a yield's curvature
// is about 1/N, the bins' rows meet V ~ N times counts): a rank test on the
// whole matrix would judge the small blocks against the largest entry. Each
// diagonal block is inverted on its own (the first in its unit-diagonal
// form), the rest by block forward substitution.
struct HeadInverse {
    Dense X11, X21, X22;
};

Result<HeadInverse> invert_head(const Dense& A, Eigen::Index n1) {
    const Eigen::Index n2 = A.rows() - n1;
    HeadInverse X;
    TF_TRY(X.X11, inverse_of_block(A.topLeftCorner(n1, n1)));
    TF_TRY(X.X22, inverse_of_block(A.bottomRightCorner(n2, n2)));
    X.X21 = -X.X22 * A.bottomLeftCorner(n2, n1) * X.X11;
    return X;
}

// A and B of the stacked equations (N, theta, W, control) as dense d x d
// matrices, and A^-1 B A^-T from them: the control fit's covariance, and the
// reference for the histogram's block formula.
Result<StackedSandwich> stack(const SPlotPoint& point, const Stage& stage, const ControlTerms& control) {
    TF_TRY(const StackSums sums, stacked_sums(point, stage, control, true));
    const auto w0 = static_cast<Eigen::Index>(point.pdfs.size() + point.shape_names.size());
    const Eigen::Index c0 = sums.head_jacobian.rows();
    const Eigen::Index n3 = static_cast<Eigen::Index>(control.size);
    const Eigen::Index d = c0 + n3;
    Dense A = Dense::Zero(d, d);
    A.topLeftCorner(c0, c0) = sums.head_jacobian;
    if (n3 > 0) {
        A.bottomLeftCorner(n3, c0) = sums.control_jacobian;
        if (control.multipliers.empty()) {
            A.bottomRightCorner(n3, n3) = -Dense::Identity(n3, n3);
        } else {
            A.bottomRightCorner(n3, n3) = control.block;
        }
    }
    const Dense& B = sums.meat;

    const Eigen::Index n1 = w0;
    const Eigen::Index n2 = c0 - w0;
    TF_TRY(const HeadInverse head, invert_head(sums.head_jacobian, n1));
    TF_TRY(const Dense X33, inverse_of_block(A.bottomRightCorner(n3, n3)));
    Dense inverse = Dense::Zero(d, d);
    inverse.topLeftCorner(n1, n1) = head.X11;
    inverse.block(w0, w0, n2, n2) = head.X22;
    inverse.bottomRightCorner(n3, n3) = X33;
    inverse.block(w0, 0, n2, n1) = head.X21;
    if (n3 > 0) {
        inverse.block(c0, w0, n3, n2) = -X33 * A.block(c0, w0, n3, n2) * head.X22;
        inverse.block(c0, 0, n3, n1) = -X33 * (A.block(c0, 0, n3, n1) * head.X11 + A.block(c0, w0, n3, n2) * head.X21);
    }
    Dense covariance = inverse * B * inverse.transpose();
    covariance = (0.5 * (covariance + covariance.transpose())).eval();
    return StackedSandwich{to_matrix(A), to_matrix(B), to_matrix(covariance)};
}

using RowDense = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Output rows per block of the bins' covariance: a block writes at most
// rows x M entries (and first touches their pages), about 2^20, so that stop
// checks between blocks come often at any M.
std::size_t covariance_block_rows(std::size_t M) { return std::clamp<std::size_t>((std::size_t{1} << 20) / M, 1, 256); }

// The bins' block of A^-1 B A^-T from the stack's blocks. With A's bin rows
// [A_ca, -I], the inverse's bin rows are [G, -I] with G = A_ca X_aa (X_aa the
// head's inverse), so
//   Cov = G B_aa G^T - G B_ca^T - B_ca G^T + B_cc = Z Y^T + B_cc,
//   Z = [G B_aa - B_ca, -G],  Y = [G, B_ca]  (both M x 2 n_a),
// the lower triangle by blocks of rows, each mirrored at once into the
// columns above it (exactly symmetric, as the dense path's symmetrised one).
Status histogram_covariance(const SPlotPoint& point, const StackSums& sums, double* out) {
    const auto n1 = static_cast<Eigen::Index>(point.pdfs.size() + point.shape_names.size());
    const Eigen::Index na = sums.head_jacobian.rows();
    const Eigen::Index n2 = na - n1;
    const Eigen::Index m = sums.control_jacobian.rows();
    TF_TRY(const HeadInverse head, invert_head(sums.head_jacobian, n1));
    const Dense& Ac = sums.control_jacobian;
    Dense G(m, na);
    G.leftCols(n1) = Ac.leftCols(n1) * head.X11 + Ac.rightCols(n2) * head.X21;
    G.rightCols(n2) = Ac.rightCols(n2) * head.X22;
    RowDense Z(m, 2 * na);
    RowDense Y(m, 2 * na);
    Z.leftCols(na) = G * sums.meat - sums.control_meat;
    Z.rightCols(na) = -G;
    Y.leftCols(na) = G;
    Y.rightCols(na) = sums.control_meat;

    const auto M = static_cast<std::size_t>(m);
    const std::size_t rows = covariance_block_rows(M);
    using Output = Eigen::Map<RowDense, Eigen::Unaligned, Eigen::OuterStride<>>;
    for (std::size_t i0 = 0; i0 < M; i0 += rows) {
        if (stop_requested(&point.stop_requested)) return SPlotError::interrupted();
        const std::size_t i1 = std::min(M, i0 + rows);
        const auto r = static_cast<Eigen::Index>(i1 - i0);
        Output block(out + i0 * M, r, static_cast<Eigen::Index>(i1), Eigen::OuterStride<>(m));
        block.noalias() = Z.middleRows(static_cast<Eigen::Index>(i0), r) * Y.topRows(static_cast<Eigen::Index>(i1)).transpose();
        for (std::size_t i = i0; i < i1; ++i) out[i * M + i] += sums.bin_squares[i];
        // Row j < i1 above the block takes its columns i0..i1 from the
        // block's column j: contiguous writes, reads that walk along rows.
        for (std::size_t j = 0; j < i1; ++j) {
            for (std::size_t i = std::max(i0, j + 1); i < i1; ++i) out[j * M + i] = out[i * M + j];
        }
    }
    return ok_status();
}

bool valid_edges(std::span<const double> edges) {
    const bool increasing = std::adjacent_find(edges.begin(), edges.end(), [](double a, double b) { return !(a < b); }) == edges.end();
    return edges.size() >= 2 && increasing && std::all_of(edges.begin(), edges.end(), [](double x) { return std::isfinite(x); });
}

Result<ControlTerms> histogram_terms(const SPlotPoint& point, std::span<const double> control,
                                     std::span<const double> edges) {
    const std::size_t n_events = point.events->size();
    if (control.size() != n_events) {
        return SPlotError::invalid_input("control has " + std::to_string(control.size()) + " events, expected " +
                                         std::to_string(n_events));
    }
    if (!std::all_of(control.begin(), control.end(), [](double t) { return std::isfinite(t); })) {
        return SPlotError::invalid_input("control values must be finite");
    }
    if (!valid_edges(edges)) return SPlotError::invalid_input("bins must be at least two finite, strictly increasing edges");
    ControlTerms terms;
    terms.size = edges.size() - 1;
    terms.bins.resize(n_events);
    for (std::size_t e = 0; e < n_events; ++e) {
        if (e % kStopCheckEvents == kStopCheckEvents - 1 && stop_requested(&point.stop_requested)) {
            return SPlotError::interrupted();
        }
        const double t = control[e];
        if (t < edges.front() || t > edges.back()) {
            terms.bins[e] = kNoBin;
        } else if (t == edges.back()) {
            terms.bins[e] = terms.size - 1;
        } else {
            terms.bins[e] = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), t) - edges.begin()) - 1;
        }
    }
    return terms;
}

inline constexpr double kUnitYield[1] = {1.0};

// The weighted negative log-likelihood -sum_e s_c(e) ln h(t_e; phi) of the
// control PDF, with the likelihood's floor of 1e-300 under h.
class ControlObjective final : public Objective {
public:
    explicit ControlObjective(const WeightedMixture& mixture) : mixture_(mixture) {}

    // The minimiser and the final derivatives come back to points already
    // evaluated (a trial's value, then its gradient's centre): those values
    // are answered from memory, keyed by the point's bits.
    Result<double> value(std::span<const double> phi) const override {
        std::vector<std::uint64_t> key = point_key(phi);
        if (const auto found = values_.find(key); found != values_.end()) return found->second;
        last_outside_.reset();
        TF_TRY(const double computed, compute_value(phi));
        if (last_outside_) outside_.emplace(key, *last_outside_);
        values_.emplace(std::move(key), computed);
        return computed;
    }

    // A point where the control density is zero, negative or not finite at
    // some event lies outside the model: its value is +inf, so the line
    // search steps back from it as from any point that does not decrease.
    // Only the start has no point to step back to (start_error).
    Result<double> compute_value(std::span<const double> phi) const {
        if (stop_requested(mixture_.stop)) return SPlotError::interrupted();
        ShapeValueMap shape;
        for (std::size_t p = 0; p < mixture_.names.size(); ++p) shape[mixture_.names[p]] = phi[p];
        const std::size_t n_events = mixture_.events->size();
        TF_TRY(PdfValues lent, mixture_.pdfs[0]->evaluate_batch_view(*mixture_.events, shape, ValueCheck::Now));
        if (lent.values.size() != n_events) {
            return SPlotError::pdf_evaluation(mixture_.label(0) + " returned " + std::to_string(lent.values.size()) +
                                              " values, expected " + std::to_string(n_events));
        }
        if (lent.first_invalid == kUncheckedValues) lent.first_invalid = first_invalid_density(lent.values);
        if (lent.first_invalid < n_events) return outside(lent.first_invalid);
        // Through the likelihood's event sum: vectorised logarithm,
        // compensated sum, weights of any sign.
        const double* column = lent.values.data();
        const double start = 0.0;
        double sum = 0.0;
        const EventSumStop stop = sum_log_densities({&column, 1}, mixture_.weights, kUnitYield, {&start, 1},
                                                    {&sum, 1}, best_event_sum_path(), false, false, {&lent.bounds, 1});
        if (stop.kind != EventSumStop::Kind::None) return outside(stop.event);
        if (!std::isfinite(sum)) {
            return SPlotError::optimization("the weighted negative log-likelihood of the control PDF is not finite");
        }
        return sum;
    }

    // The error for a start outside the model, naming the event and the values.
    std::optional<SPlotError> start_error(std::span<const double> phi) const {
        const auto found = outside_.find(point_key(phi));
        if (found == outside_.end()) return std::nullopt;
        return SPlotError::invalid_input("the control PDF is not positive and finite for event " +
                                         std::to_string(found->second) + " at the control parameters' start (" +
                                         named_values(phi) + "): start the control fit where the density is valid");
    }

    // The error for an end whose derivative steps (those of the gradient
    // there, already evaluated) leave the model: the fit ran to the edge of
    // the region where h > 0. With an event of negative weight at that edge,
    // -sum_e s_e ln h_e falls without bound toward it, so the weighted fit has
    // no minimum inside.
    std::optional<SPlotError> end_error(std::span<const double> phi) const {
        std::vector<double> shifted(phi.begin(), phi.end());
        for (std::size_t i = 0; i < phi.size(); ++i) {
            const double h = derivative_step_scale() * (std::fabs(phi[i]) + 1.0);
            for (const double step : {h, -h}) {
                shifted[i] = phi[i] + step;
                const auto found = outside_.find(point_key(shifted));
                shifted[i] = phi[i];
                if (found == outside_.end()) continue;
                const std::size_t e = found->second;
                return SPlotError::optimization(
                    "the control fit ended at the edge of the region where the control PDF is positive (" +
                    named_values(phi) + "): a step of the derivatives there leaves it at event " +
                    std::to_string(e) + ", whose weight is " + format_double(mixture_.weights[e]) +
                    "; with negative weights the weighted negative log-likelihood falls without bound toward "
                    "that edge, so it has no minimum inside: bound the control parameters to keep the density "
                    "positive, or start elsewhere");
            }
        }
        return std::nullopt;
    }

    Result<GradientEstimate> gradient(std::span<const double> phi, double value_at) const override {
        const std::size_t n = phi.size();
        GradientEstimate estimate;
        estimate.gradient.resize(n);
        estimate.curvature.resize(n);
        std::vector<double> shifted(phi.begin(), phi.end());
        for (std::size_t i = 0; i < n; ++i) {
            const double h = derivative_step_scale() * (std::fabs(phi[i]) + 1.0);
            shifted[i] = phi[i] + h;
            TF_TRY(const double plus, value(shifted));
            shifted[i] = phi[i] - h;
            TF_TRY(const double minus, value(shifted));
            shifted[i] = phi[i];
            estimate.gradient[i] = (plus - minus) / (h + h);
            estimate.curvature[i] = ((plus - value_at) + (minus - value_at)) / (h * h);
        }
        return estimate;
    }

    Result<GradientAndHessian> gradient_and_hessian(std::span<const double> phi) const override {
        TF_TRY(const double value_at, value(phi));
        TF_TRY(GradientEstimate estimate, gradient(phi, value_at));
        if (std::optional<SPlotError> edge = end_error(phi)) return std::move(*edge);
        TF_TRY(MixtureDerivatives derivatives, derivatives_at(phi));
        Matrix hessian = derivatives.log_hessian;
        for (auto& row : hessian) {
            for (double& x : row) x = -x;
        }
        // The minimiser asks for this at its final point, where the sandwich
        // needs the same derivatives next: kept for that one reader.
        last_point_ = point_key(phi);
        last_derivatives_ = std::move(derivatives);
        return GradientAndHessian{std::move(estimate.gradient), std::move(hessian)};
    }

    Result<MixtureDerivatives> derivatives_at(std::span<const double> phi) const {
        TF_TRY(const std::vector<double> h, mixture_values(mixture_, phi));
        TF_TRY(const std::vector<double> densities, mixture_densities(mixture_, h));
        return mixture_derivatives(mixture_, phi, densities, ComponentGradientSink());
    }

    // derivatives_at(phi), handed over from the last gradient_and_hessian
    // when that was at the same point (bit for bit).
    Result<MixtureDerivatives> take_derivatives_at(std::span<const double> phi) const {
        if (!last_derivatives_ || last_point_ != point_key(phi)) return derivatives_at(phi);
        MixtureDerivatives taken = std::move(*last_derivatives_);
        last_derivatives_.reset();
        return taken;
    }

private:
    std::string named_values(std::span<const double> phi) const {
        std::string text;
        for (std::size_t p = 0; p < phi.size(); ++p) {
            text += (p > 0 ? ", " : "") + quote_name(mixture_.names[p]) + " = " + format_double(phi[p]);
        }
        return text;
    }

    double outside(std::size_t event) const {
        last_outside_ = event;
        return std::numeric_limits<double>::infinity();
    }

    const WeightedMixture& mixture_;
    mutable std::map<std::vector<std::uint64_t>, double> values_;
    // The first event outside the model at each point whose value is +inf.
    mutable std::map<std::vector<std::uint64_t>, std::size_t> outside_;
    mutable std::optional<std::size_t> last_outside_;
    mutable std::vector<std::uint64_t> last_point_;
    mutable std::optional<MixtureDerivatives> last_derivatives_;
};

struct ControlSetup {
    std::vector<std::string> names;
    std::vector<const ParametricPdf*> pdfs;
    WeightedMixture mixture;
};


Status check_control(const SPlotPoint& point, const ControlFit& control) {
    if (control.events->size() != point.events->size()) {
        return SPlotError::invalid_input("control has " + std::to_string(control.events->size()) +
                                         " events, expected " + std::to_string(point.events->size()));
    }
    // As the histogram refuses them: a PDF may map NaN to a finite density.
    for (double v : control.events->values()) {
        if (!std::isfinite(v)) return SPlotError::invalid_input("control values must be finite");
    }
    if (control.parameters.empty()) return SPlotError::invalid_input("the control PDF needs at least one parameter");
    for (std::size_t p = 0; p < control.parameters.size(); ++p) {
        for (std::size_t q = 0; q < p; ++q) {
            if (control.parameters[q].name == control.parameters[p].name) {
                return SPlotError::invalid_input("control parameter name " + quote_name(control.parameters[p].name) +
                                                 " is duplicated");
            }
        }
    }
    if (control.max_steps && *control.max_steps == 0) return SPlotError::invalid_input("max_steps must be positive");
    if (!std::isfinite(control.tolerance) || control.tolerance <= 0.0) {
        return SPlotError::invalid_input("tolerance must be finite and positive");
    }
    return ok_status();
}

// The control PDF as a one-component mixture weighted by the sWeights.
void set_up_control(const SPlotPoint& point, const ControlFit& control, const Stage& stage, ControlSetup& setup) {
    for (const ShapeParameter& p : control.parameters) setup.names.push_back(p.name);
    setup.pdfs.assign(1, control.pdf);
    setup.mixture.events = control.events;
    setup.mixture.pdfs = setup.pdfs;
    setup.mixture.yields = kUnitYield;
    setup.mixture.weights = stage.chosen;
    setup.mixture.names = setup.names;
    setup.mixture.label = control_label;
    setup.mixture.density_name = "control PDF";
    setup.mixture.stop = &point.stop_requested;
}

// A control parameter that the control PDF does not read leaves every
// d ln h / d phi_r zero: the control fit's Hessian is singular along it.
Status check_measured(const ControlTerms& terms, std::span<const std::string> names, std::size_t n_events) {
    for (std::size_t r = 0; r < terms.size; ++r) {
        const auto begin = terms.multipliers.begin() + static_cast<std::ptrdiff_t>(r * n_events);
        if (std::any_of(begin, begin + static_cast<std::ptrdiff_t>(n_events), [](double m) { return m != 0.0; })) {
            continue;
        }
        return SPlotError::invalid_input("the control PDF does not change with control parameter " +
                                         quote_name(names[r]) +
                                         ", so the control fit cannot measure it: check that the control PDF reads "
                                         "it under this name, or leave it out");
    }
    return ok_status();
}

Result<ControlTerms> fit_terms(const ControlObjective& objective, std::span<const double> phi) {
    TF_TRY(MixtureDerivatives derivatives, objective.take_derivatives_at(phi));
    ControlTerms terms;
    terms.size = phi.size();
    terms.multipliers = std::move(derivatives.log_gradient);
    terms.block = to_dense(derivatives.log_hessian);
    return terms;
}

}  // namespace

Result<StackedSandwich> stacked_histogram_sandwich(const SPlotPoint& point, std::span<const double> control,
                                                   std::span<const double> edges) {
    TF_TRY(const Stage stage, rebuild_stage(point));
    if (edges.empty()) return stack(point, stage, ControlTerms{});
    TF_TRY(const ControlTerms terms, histogram_terms(point, control, edges));
    return stack(point, stage, terms);
}

Result<StackedSandwich> stacked_fit_sandwich(const SPlotPoint& point, const ControlFit& control,
                                             std::span<const double> phi) {
    TF_TRY(const Stage stage, rebuild_stage(point));
    TF_TRY([[maybe_unused]] const Unit checked, check_control(point, control));
    ControlSetup setup;
    set_up_control(point, control, stage, setup);
    const ControlObjective objective(setup.mixture);
    TF_TRY(const ControlTerms terms, fit_terms(objective, phi));
    return stack(point, stage, terms);
}

Result<AsymptoticCovariance> asymptotic_covariance(const SPlotPoint& point) {
    TF_TRY(Stage stage, rebuild_stage(point));
    TF_TRY(const StackedSandwich sandwich, stack(point, stage, ControlTerms{}));
    const std::size_t n = point.yields.size() + point.shape_names.size();
    AsymptoticCovariance out;
    out.covariance.assign(n, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) std::copy_n(sandwich.covariance[i].begin(), n, out.covariance[i].begin());
    out.warnings = std::move(stage.warnings);
    return out;
}

double histogram_peak_bytes(std::size_t n_events, std::size_t n_components, std::size_t n_shapes, std::size_t bins) {
    const auto K = static_cast<double>(n_components);
    const auto M = static_cast<double>(bins);
    const double head = K + static_cast<double>(n_shapes) + K * K;
    // The covariance; per bin A_ca, B_ca, G, Z and Y (7 n_a), the count and
    // B_cc; per event the PDF values, derivative columns and sWeights (3K + P)
    // and a handful of single columns (densities, weights, s_c, control, bin).
    return 8.0 * M * M + 8.0 * M * (7.0 * head + 2.0) +
           8.0 * static_cast<double>(n_events) * (3.0 * K + static_cast<double>(n_shapes) + 6.0);
}

namespace {

std::string gigabytes(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

}  // namespace

Result<SWeightedHistogram> sweighted_histogram(const SPlotPoint& point, std::span<const double> control,
                                               std::span<const double> edges, double available_bytes) {
    // Refused before any work; malformed edges are reported in their turn below.
    if (valid_edges(edges) && point.events != nullptr) {
        const std::size_t M = edges.size() - 1;
        const double needed =
            histogram_peak_bytes(point.events->size(), point.pdfs.size(), point.shape_names.size(), M);
        if (needed > available_bytes) {
            return SPlotError::memory("sweighted_histogram needs about " + gigabytes(needed) + " for " +
                                      std::to_string(M) + " bins (8 x bins^2 bytes for the covariance), more than the " +
                                      gigabytes(available_bytes) + " available");
        }
    }
    TF_TRY(Stage stage, rebuild_stage(point));
    TF_TRY(const ControlTerms terms, histogram_terms(point, control, edges));
    TF_TRY(const StackSums sums, stacked_sums(point, stage, terms, false));
    const std::size_t M = terms.size;
    SWeightedHistogram out;
    out.warnings = std::move(stage.warnings);
    out.counts.assign(M, 0.0);
    for (std::size_t e = 0; e < terms.bins.size(); ++e) {
        if (terms.bins[e] != kNoBin) out.counts[terms.bins[e]] += stage.chosen[e];
    }
    // Left uninitialised: the pages are first touched by the blocks of rows
    // that write them, between stop checks.
    if (M > std::numeric_limits<std::size_t>::max() / sizeof(double) / M) {
        return SPlotError::memory("sweighted_histogram cannot address the covariance of " + std::to_string(M) + " bins");
    }
    out.covariance.reset(new (std::nothrow) double[M * M]);
    if (!out.covariance) {
        return SPlotError::memory("sweighted_histogram could not allocate the " +
                                  gigabytes(8.0 * static_cast<double>(M) * static_cast<double>(M)) +
                                  " of the covariance of " + std::to_string(M) + " bins");
    }
    TF_TRY([[maybe_unused]] const Unit written, histogram_covariance(point, sums, out.covariance.get()));
    return out;
}

Result<SWeightedFitOutput> sweighted_fit(const SPlotPoint& point, const ControlFit& control) {
    TF_TRY(Stage stage, rebuild_stage(point));
    TF_TRY([[maybe_unused]] const Unit checked, check_control(point, control));
    ControlSetup setup;
    set_up_control(point, control, stage, setup);
    const ControlObjective objective(setup.mixture);

    std::vector<double> x0;
    std::vector<Bound> bounds;
    for (const ShapeParameter& p : control.parameters) {
        x0.push_back(p.initial);
        bounds.push_back(Bound{p.lower, p.upper});
    }
    TF_TRY([[maybe_unused]] const double start_value, objective.value(x0));
    if (std::optional<SPlotError> outside = objective.start_error(x0)) return std::move(*outside);
    TF_TRY(const Lbfgsb minimizer, configured_minimizer(std::move(bounds), control.tolerance, control.max_steps));
    TF_TRY(MinimizerOutcome outcome, minimizer.run(objective, std::move(x0)));

    TF_TRY(const ControlTerms terms, fit_terms(objective, outcome.x));
    TF_TRY([[maybe_unused]] const Unit measured, check_measured(terms, setup.names, point.events->size()));
    TF_TRY(const StackedSandwich sandwich, stack(point, stage, terms));
    const std::size_t M = terms.size;
    const auto first = static_cast<Eigen::Index>(sandwich.covariance.size() - M);
    const auto m = static_cast<Eigen::Index>(M);
    const Dense hessian = -terms.block;
    const Eigen::FullPivLU<Dense> lu(hessian);
    if (!lu.isInvertible()) return SPlotError::singular_covariance("the Hessian of the control fit is not invertible");
    const Dense inverse = lu.inverse();
    const Dense meat = to_dense(sandwich.meat).block(first, first, m, m);
    const Dense fixed = inverse * meat * inverse.transpose();

    SWeightedFitOutput out;
    out.names = setup.names;
    out.values = outcome.x;
    out.covariance.assign(M, std::vector<double>(M));
    for (std::size_t i = 0; i < M; ++i) {
        std::copy_n(sandwich.covariance[static_cast<std::size_t>(first) + i].begin() + first, M, out.covariance[i].begin());
        out.errors.push_back(std::sqrt(out.covariance[i][i]));
    }
    out.covariance_fixed_weights = to_matrix(0.5 * (fixed + fixed.transpose()));
    out.covariance_naive = std::move(outcome.covariance);
    out.minimum_nll = outcome.value;
    // An estimate on an unconverged sPlot point is not a converged result,
    // whatever the control fit's own minimiser reports.
    const bool converged = outcome.status.word == "Success";
    out.success = converged && !stage.unconverged;
    out.message = outcome.status.to_string();
    SPlotOutput diagnosed;
    for (std::size_t i = 0; i < M; ++i) {
        diagnosed.shape_parameters[out.names[i]] = outcome.x[i];
        // The errors the result reports: the warnings speak of those.
        diagnosed.shape_errors[out.names[i]] = out.errors[i];
    }
    diagnosed.message = out.message;
    diagnosed.success = converged;
    diagnosed.edm = outcome.edm;
    diagnosed.edm_contributions = std::move(outcome.edm_contributions);
    diagnosed.weight_scale = weight_scale(stage.chosen);
    diagnosed.at_bound = std::move(outcome.at_bound);
    diagnosed.hessian_diagonal = std::move(outcome.hessian_diagonal);
    diagnosed.cut_share = std::move(outcome.cut_share);
    out.warnings = std::move(stage.warnings);
    for (std::string& warning : convergence_warnings(diagnosed, out.names)) out.warnings.push_back(std::move(warning));
    return out;
}

}  // namespace tessfold::fit
