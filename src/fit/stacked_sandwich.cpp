#include "stacked_sandwich.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "mixture_derivatives.hpp"

namespace tessfold::fit {

namespace {

// Events per block of the outer-product sum B += U^T U.
inline constexpr std::size_t kBlockEvents = 256;

// The inverse of one diagonal block of the stacked Jacobian, its rank judged
// on the unit-diagonal form S M S, S = diag(|M_ii|^-1/2): M^-1 = S (SMS)^-1 S.
Result<Matrix> inverse_of_block(const Matrix& block) {
    const Eigen::Index n = block.rows();
    if (n == 0) return Matrix(0, 0);
    Eigen::VectorXd scale(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double diagonal = std::fabs(block(i, i));
        scale[i] = diagonal > 0.0 && std::isfinite(diagonal) ? 1.0 / std::sqrt(diagonal) : 1.0;
    }
    const Eigen::FullPivLU<Matrix> lu(scale.asDiagonal() * block * scale.asDiagonal());
    if (!lu.isInvertible()) {
        return SPlotError::singular_covariance("the Jacobian of the stacked estimating equations is not invertible");
    }
    return Matrix(scale.asDiagonal() * lu.inverse() * scale.asDiagonal());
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

// The inverse of the head block, A_aa = [[A_11, 0], [A_21, -I]] with 1 =
// (N, theta) and 2 = W. A is block lower-triangular, (N, theta) -> W ->
// control, and its blocks live on very different scales (a yield's curvature
// is about 1/N, the bins' rows meet V ~ N times counts): a rank test on the
// whole matrix would judge the small blocks against the largest entry. Each
// diagonal block is inverted on its own (the first in its unit-diagonal
// form), the rest by block forward substitution.
struct HeadInverse {
    Matrix X11, X21, X22;
};

Result<HeadInverse> invert_head(const Matrix& A, Eigen::Index n1) {
    const Eigen::Index n2 = A.rows() - n1;
    HeadInverse X;
    TF_TRY(X.X11, inverse_of_block(A.topLeftCorner(n1, n1)));
    TF_TRY(X.X22, inverse_of_block(A.bottomRightCorner(n2, n2)));
    X.X21 = -X.X22 * A.bottomLeftCorner(n2, n1) * X.X11;
    return X;
}

using RowDense = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Output rows per block of the bins' covariance: a block writes at most
// rows x M entries (and first touches their pages), about 2^20, so that stop
// checks between blocks come often at any M.
std::size_t covariance_block_rows(std::size_t M) { return std::clamp<std::size_t>((std::size_t{1} << 20) / M, 1, 256); }


// Where each block of the stack starts: the yields at 0, the shapes at
// `shapes`, W_kl at `weights` + k K + l, the control equations at `control`
// (= n_a, the head's size).
struct StackLayout {
    std::size_t K;
    std::size_t P;
    std::size_t M;
    std::size_t n_events;
    Eigen::Index shapes;
    Eigen::Index weights;
    Eigen::Index control;

    StackLayout(const SPlotPoint& point, const ControlTerms& terms)
        : K(point.pdfs.size()), P(point.shape_names.size()), M(terms.size), n_events(point.events->size()),
          shapes(static_cast<Eigen::Index>(K)), weights(static_cast<Eigen::Index>(K + P)),
          control(static_cast<Eigen::Index>(K + P + K * K)) {}
    Eigen::Index shape(std::size_t p) const { return shapes + static_cast<Eigen::Index>(p); }
    Eigen::Index weight(std::size_t k, std::size_t l) const { return weights + static_cast<Eigen::Index>(k * K + l); }
};

// A's columns theta_p (the parts linear in df_k/dtheta_p, one parameter at a
// time, from the derivatives' sink) and the rows theta_p mirrored from them,
// with the weighted Hessian of ln D; the derivatives are returned for the
// event pass.
Result<MixtureDerivatives> shape_columns(const SPlotPoint& point, const Stage& stage, const ControlTerms& control,
                                         const StackLayout& at, std::span<const double> projection, StackSums& sums) {
    const std::size_t K = at.K;
    Matrix& A = sums.head_jacobian;
    Matrix& Ac = sums.control_jacobian;
    std::vector<double> yield_part(K);
    std::vector<double> matrix_part(K * K);
    std::vector<double> control_part(at.M);
    const ComponentGradientSink sink = [&](std::size_t p, std::span<const double> gradient) -> Status {
        const Eigen::Index tp = at.shape(p);
        const ShapeColumnInput input{K,
                                     at.n_events,
                                     stage.model.pdf_values.data(),
                                     gradient.data(),
                                     stage.densities.data(),
                                     point.weights.data(),
                                     point.yields.data(),
                                     projection.data(),
                                     stage.chosen.data(),
                                     &control};
        with_component_count(K, [&](auto known) {
            shape_column<decltype(known)::value>(input, yield_part, matrix_part, control_part);
        });
        for (std::size_t k = 0; k < K; ++k) {
            A(static_cast<Eigen::Index>(k), tp) = yield_part[k];
            for (std::size_t l = 0; l < K; ++l) A(at.weight(k, l), tp) = matrix_part[k * K + l];
        }
        for (std::size_t r = 0; r < at.M; ++r) Ac(static_cast<Eigen::Index>(r), tp) = control_part[r];
        return ok_status();
    };
    TF_TRY(MixtureDerivatives derivatives,
           mixture_derivatives(splot_mixture(point), point.shape_values, stage.densities, sink));
    for (std::size_t p = 0; p < at.P; ++p) {
        const Eigen::Index tp = at.shape(p);
        for (std::size_t k = 0; k < K; ++k) A(tp, static_cast<Eigen::Index>(k)) = A(static_cast<Eigen::Index>(k), tp);
        for (std::size_t q = 0; q < at.P; ++q) A(tp, at.shape(q)) = derivatives.log_hessian(p, q);
    }
    return derivatives;
}

// The rest in one streamed pass over the events; B from blocks of per-event
// rows u_e. The entries of A it sums go to local accumulators in event order:
// dU_N/dN (K x K) and dU_W/dN (K^2 x K); dU_control/dN (M x K) and
// dU_control/dW (M x K^2) straight into A_ca, also in event order.
Status event_pass(const SPlotPoint& point, const Stage& stage, const ControlTerms& control, const StackLayout& at,
                  std::span<const double> projection, const MixtureDerivatives& derivatives, bool dense,
                  StackSums& sums) {
    const std::size_t K = at.K;
    const std::size_t n_events = at.n_events;
    const std::span<const double> f_all = stage.model.pdf_values;
    const std::span<const double> w = point.weights;
    Matrix& A = sums.head_jacobian;
    Matrix& Ac = sums.control_jacobian;
    Matrix U = Matrix::Zero(static_cast<Eigen::Index>(kBlockEvents), sums.meat.cols());
    std::size_t filled = 0;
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
                U(row, at.weight(k, l)) = term;
                yield_yield[k * K + l] -= term;
                for (std::size_t n = 0; n < K; ++n) matrix_yield[(k * K + l) * K + n] -= 2.0 * term * f[n] * inverse;
            }
        }
        for (std::size_t p = 0; p < at.P; ++p) U(row, at.shape(p)) = w[e] * derivatives.log_gradient[p * n_events + e];
        const auto sweights = stage.sweights[e];
        for_each_multiplier(control, n_events, e, [&](std::size_t r, double multiplier) {
            const auto cr = static_cast<Eigen::Index>(r);
            if (dense) {
                U(row, at.control + cr) = s * multiplier;
            } else {
                sums.control_meat.row(cr) += (s * multiplier) * U.row(row);
                sums.bin_squares[r] += (s * multiplier) * (s * multiplier);
            }
            for (std::size_t k = 0; k < K; ++k) {
                Ac(cr, static_cast<Eigen::Index>(k)) -= multiplier * s * f[k] * inverse;
                for (std::size_t n = 0; n < K; ++n) Ac(cr, at.weight(k, n)) -= multiplier * projection[k] * sweights[n];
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
        for (std::size_t l = 0; l < K; ++l) {
            A(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(l)) = yield_yield[k * K + l];
            for (std::size_t n = 0; n < K; ++n) A(at.weight(k, l), static_cast<Eigen::Index>(n)) = matrix_yield[(k * K + l) * K + n];
        }
    }
    for (Eigen::Index i = at.weights; i < at.control; ++i) A(i, i) = -1.0;
    return ok_status();
}

// A shape parameter held where the fit left it: its equation becomes
// theta_p - theta_p_hat = 0, a row -e_p of A with no part in B. With that row
// last, A = [[A_RR, A_Rp], [0, -1]] has the inverse [[A_RR^-1, .], [0, -1]],
// so the other parameters' sandwich is A_RR^-1 B_RR A_RR^-T, that of the
// stack without theta_p, and theta_p's own variance is 0.
void hold_shapes(const SPlotPoint& point, const StackLayout& at, StackSums& sums) {
    for (const std::size_t p : shapes_at_bound(point)) {
        const Eigen::Index tp = at.shape(p);
        sums.head_jacobian.row(tp).setZero();
        sums.head_jacobian(tp, tp) = -1.0;
        sums.meat.row(tp).setZero();
        sums.meat.col(tp).setZero();
        if (sums.control_meat.size() > 0) sums.control_meat.col(tp).setZero();
    }
}

}  // namespace

Result<StackSums> stacked_sums(const SPlotPoint& point, const Stage& stage, const ControlTerms& control, bool dense) {
    const StackLayout at(point, control);
    const Eigen::Index na = at.control;
    const auto m = static_cast<Eigen::Index>(at.M);
    const Eigen::Index width = dense ? na + m : na;
    StackSums sums;
    sums.head_jacobian = Matrix::Zero(na, na);
    sums.control_jacobian = Matrix::Zero(m, na);
    sums.meat = Matrix::Zero(width, width);
    if (!dense) {
        sums.control_meat = Matrix::Zero(m, na);
        sums.bin_squares.assign(at.M, 0.0);
    }
    // Row c of V: the chosen component's sWeights are V_ck f_k / D; for a set
    // of components their sum is sum_c V_ck f_k / D, linear in the rows, so
    // the rows' sum stands for the one row (summed as the sWeights are).
    std::vector<double> projection(at.K);
    for (std::size_t k = 0; k < at.K; ++k) {
        double sum = stage.v(static_cast<Eigen::Index>(point.components[0]), static_cast<Eigen::Index>(k));
        for (std::size_t i = 1; i < point.components.size(); ++i) {
            sum += stage.v(static_cast<Eigen::Index>(point.components[i]), static_cast<Eigen::Index>(k));
        }
        projection[k] = sum;
    }
    TF_TRY(const MixtureDerivatives derivatives, shape_columns(point, stage, control, at, projection, sums));
    TF_TRY([[maybe_unused]] const Unit summed, event_pass(point, stage, control, at, projection, derivatives, dense, sums));
    hold_shapes(point, at, sums);
    return sums;
}

Result<StackedSandwich> stack(const SPlotPoint& point, const Stage& stage, const ControlTerms& control) {
    TF_TRY(const StackSums sums, stacked_sums(point, stage, control, true));
    const auto w0 = static_cast<Eigen::Index>(point.pdfs.size() + point.shape_names.size());
    const Eigen::Index c0 = sums.head_jacobian.rows();
    const Eigen::Index n3 = static_cast<Eigen::Index>(control.size);
    const Eigen::Index d = c0 + n3;
    Matrix A = Matrix::Zero(d, d);
    A.topLeftCorner(c0, c0) = sums.head_jacobian;
    if (n3 > 0) {
        A.bottomLeftCorner(n3, c0) = sums.control_jacobian;
        if (control.multipliers.empty()) {
            A.bottomRightCorner(n3, n3) = -Matrix::Identity(n3, n3);
        } else {
            A.bottomRightCorner(n3, n3) = control.block;
        }
    }
    const Matrix& B = sums.meat;

    const Eigen::Index n1 = w0;
    const Eigen::Index n2 = c0 - w0;
    TF_TRY(const HeadInverse head, invert_head(sums.head_jacobian, n1));
    TF_TRY(const Matrix X33, inverse_of_block(A.bottomRightCorner(n3, n3)));
    Matrix inverse = Matrix::Zero(d, d);
    inverse.topLeftCorner(n1, n1) = head.X11;
    inverse.block(w0, w0, n2, n2) = head.X22;
    inverse.bottomRightCorner(n3, n3) = X33;
    inverse.block(w0, 0, n2, n1) = head.X21;
    if (n3 > 0) {
        inverse.block(c0, w0, n3, n2) = -X33 * A.block(c0, w0, n3, n2) * head.X22;
        inverse.block(c0, 0, n3, n1) = -X33 * (A.block(c0, 0, n3, n1) * head.X11 + A.block(c0, w0, n3, n2) * head.X21);
    }
    Matrix covariance = inverse * B * inverse.transpose();
    covariance = (0.5 * (covariance + covariance.transpose())).eval();
    return StackedSandwich{std::move(A), B, std::move(covariance)};
}

// From the stack's blocks: With A's bin rows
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
    const Matrix& Ac = sums.control_jacobian;
    Matrix G(m, na);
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

}  // namespace tessfold::fit
