#pragma once

// The joint extended likelihood of the yields and shape parameters over the
// PDF columns (pdf_columns.hpp), its event sums (event_sum.hpp), its
// numerical derivatives (central_differences.hpp) and the sPlot stage's
// yield information and sWeights at the fitted point.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "central_differences.hpp"
#include "event_sum.hpp"
#include "model.hpp"
#include "objective.hpp"
#include "pdf_columns.hpp"

namespace tessfold::fit {

// f_j(e) at position e*K + j, with a copy of the event weights.
struct EvaluatedModel {
    std::vector<double> pdf_values;
    std::vector<double> weights;
    std::size_t n_events = 0;
    std::size_t n_components = 0;

    // I_jk = sum_e w_e f_j(e) f_k(e) / D_e^2 (sweights.cpp).
    Result<Matrix> yield_information(std::span<const double> yields, const StopCheck* stop = nullptr) const;
    // s_n(e) = w_e sum_j V_nj f_j(e) / D_e (sweights.cpp).
    Result<EventRows> calculate_sweights(std::span<const double> yields, const Matrix& covariance,
                                         const StopCheck* stop = nullptr) const;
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
          n_components_(pdfs.size()),
          unit_weights_(std::all_of(weights.begin(), weights.end(), [](double w) { return w == 1.0; })) {}

    std::size_t n_components() const noexcept { return n_components_; }
    std::size_t n_parameters() const noexcept { return n_components_ + shape_names_.size(); }
    // The instruction set of the event sums (the widest the CPU runs by default).
    void set_event_sum_path(EventSumPath path) noexcept { path_ = path; }
    // The caller's stop check, borrowed, asked before every pass over the
    // events (nullptr: never stop).
    void set_stop_check(const StopCheck* check) noexcept { stop_ = check; }
    // Interrupted when the stop check asks the fit to end.
    Status check_stop() const;
    const StopCheck* stop_check() const noexcept { return stop_; }
    // Lets nll_gradient_and_hessian evaluate each point only once (see SPlotConfig).
    void set_hessian_point_reuse(bool reuse) noexcept { reuse_hessian_points_ = reuse; }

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
    // The PDFs' columns at `shape` (pdf_columns.hpp); the last PDF's value
    // check may be left to the event pass (`last`).
    Result<LentColumns> lend(const ShapeValueMap& shape, ValueCheck last) const;
    // Settles the deferred check of columns lent at `shape` after the pass that read them.
    std::optional<SPlotError> settle_value_check(std::span<const double* const> columns,
                                                 const ParametricPdf* unchecked, const EventSumStop& stop,
                                                 const ShapeValueMap& shape) const;
    std::optional<SPlotError> first_all_zero_event(std::span<const double* const> columns, std::size_t from) const;
    // The density loop of the NLL at the yields (K values) over columns
    // fetched at `shape`. The deferred check of `lent`, if any, is settled by this pass.
    Result<double> sum_events(const LentColumns& lent, std::span<const double> yields,
                              const ShapeValueMap& shape) const;
    // The objective at x, from `memory` when it holds x (then stored there);
    // nll(x) without. The final Hessian's off-diagonal points
    // x +- h_j e_j +- h_i e_i come once from column j and once from column i.
    Result<double> remembered_nll(std::span<const double> x, PointMemo<>* memory) const;
    // Central differences (central_differences.hpp), along the yields from yield_step_values.
    Result<GradientEstimate> gradient_estimate(std::span<const double> x, const double* value,
                                               PointMemo<>* memory = nullptr) const;
    // The 2K objective values of the steps along the yields, in the order
    // (0, +), (0, -), (1, +), ...; one pass over the events when every PDF
    // answers all of them from the values it lent. With `memory`, none when
    // all 2K are there, and all are stored there.
    Result<std::vector<double>> yield_step_values(std::span<const double> x, std::span<const double> steps,
                                                  PointMemo<>* memory = nullptr) const;
    // The same from `memory`: none evaluated when all 2K are there, else all evaluated and stored.
    Result<std::vector<double>> remembered_yield_steps(std::span<const double> x, std::span<const double> steps,
                                                       PointMemo<>& memory) const;
    ShapeValueMap shape_map(std::span<const double> shape_values) const;

    std::vector<std::string> shape_names_;
    const EventRows* events_;
    PdfList pdfs_;
    std::span<const double> weights_;
    std::size_t n_components_;
    bool unit_weights_;  // every weight is 1.0: the event sums need not read them
    EventSumPath path_ = best_event_sum_path();
    const StopCheck* stop_ = nullptr;
    bool reuse_hessian_points_ = false;
    PdfLabel label_ = pdf_number;
};

}  // namespace tessfold::fit
