#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model.hpp"

namespace tessfold::fit {

// f_j(e) at position e*K + j, with a copy of the event weights.
struct EvaluatedModel {
    std::vector<double> pdf_values;
    std::vector<double> weights;
    std::size_t n_events = 0;
    std::size_t n_components = 0;

    // I_jk = sum_e w_e f_j(e) f_k(e) / D_e^2 (sweights.cpp).
    Result<Matrix> yield_information(std::span<const double> yields) const;
    // s_n(e) = w_e sum_j V_nj f_j(e) / D_e (sweights.cpp).
    Result<Matrix> calculate_sweights(std::span<const double> yields, const Matrix& covariance) const;
};

struct GradientEstimate {
    std::vector<double> gradient;
    std::vector<double> curvature;  // diagonal of the Hessian, or empty
};

struct GradientAndHessian {
    std::vector<double> gradient;
    Matrix hessian;
};

// The extended negative log-likelihood over the parameter vector
// x = (N_0 .. N_{K-1}, theta_0 .. theta_{P-1}):
//   NLL(x) = sum_j N_j - sum_e w_e ln(max(sum_j N_j f_j(e), 1e-300)).
// Stateless: borrows events, PDFs and weights, which must outlive it.
class JointLikelihood {
public:
    JointLikelihood(std::vector<std::string> shape_names, const EventRows& events, PdfList pdfs,
                    std::span<const double> weights)
        : shape_names_(std::move(shape_names)), events_(&events), pdfs_(pdfs), weights_(weights),
          n_components_(pdfs.size()) {}

    std::size_t n_components() const noexcept { return n_components_; }
    std::size_t n_parameters() const noexcept { return n_components_ + shape_names_.size(); }

    // K tables of n_events values, one per PDF in PDF order.
    Result<Matrix> evaluate_pdf_values(const ShapeValueMap& shape) const;
    Result<EvaluatedModel> evaluate_model(std::span<const double> shape_values) const;
    Result<double> nll(std::span<const double> x) const;
    // Central differences with step cbrt(eps) * (|x_i| + 1): 2n evaluations.
    Result<std::vector<double>> nll_gradient(std::span<const double> x) const;
    // The same gradient from the same 2n evaluations, plus the second
    // differences (F+ - 2 F(x) + F-) / h^2 given F(x) = `value`: an estimate of
    // the Hessian's diagonal that costs nothing extra.
    Result<GradientEstimate> nll_gradient_and_curvature(std::span<const double> x, double value) const;
    // Central differences of the gradient, then symmetrised: 2n + 4n^2 evaluations.
    Result<GradientAndHessian> nll_gradient_and_hessian(std::span<const double> x) const;

private:
    // Calls every PDF in order with its own checks (error, length, values).
    Result<Matrix> fetch_pdf_values(const ShapeValueMap& shape) const;
    static bool all_zero(const Matrix& table, std::size_t e);
    std::optional<SPlotError> first_all_zero_event(const Matrix& table, std::size_t from) const;
    Result<GradientEstimate> central_differences(std::span<const double> x, const double* value) const;
    ShapeValueMap shape_map(std::span<const double> shape_values) const;

    std::vector<std::string> shape_names_;
    const EventRows* events_;
    PdfList pdfs_;
    std::span<const double> weights_;
    std::size_t n_components_;
};

}  // namespace tessfold::fit
