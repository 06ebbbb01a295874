#include "likelihood.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace tessfold::fit {

namespace {

// Whether any value is NaN, infinite or below zero (-0.0 is allowed). Works
// on the bit patterns so that the loop vectorises: the exponent field is all
// ones exactly for NaN and the infinities, and a set sign bit with a nonzero
// magnitude is a negative number.
bool any_invalid_density(const std::vector<double>& values) {
    std::uint64_t bad = 0;
    for (double v : values) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        const std::uint64_t not_finite = (((bits >> 52) & 0x7FF) + 1) >> 11;
        const std::uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFFull;
        const std::uint64_t negative = (bits >> 63) & ((magnitude | (0 - magnitude)) >> 63);
        bad |= not_finite | negative;
    }
    return bad != 0;
}

// The relative step of the central differences, cbrt(2^-52): balances the
// O(h^2) truncation error against the O(eps/h) rounding error.
double derivative_step_scale() { return std::cbrt(kEpsilon); }
}  // namespace

ShapeValueMap JointLikelihood::shape_map(std::span<const double> shape_values) const {
    ShapeValueMap map;
    const std::size_t n = std::min(shape_names_.size(), shape_values.size());
    for (std::size_t p = 0; p < n; ++p) map[shape_names_[p]] = shape_values[p];
    return map;
}

Result<Matrix> JointLikelihood::fetch_pdf_values(const ShapeValueMap& shape) const {
    constexpr double kLargest = std::numeric_limits<double>::max();
    const std::size_t n_events = events_->size();
    Matrix table;
    table.reserve(pdfs_.size());
    for (std::size_t j = 0; j < pdfs_.size(); ++j) {
        TF_TRY(std::vector<double> values, pdfs_[j]->evaluate_batch(*events_, shape));
        if (values.size() != n_events) {
            return SPlotError::pdf_evaluation("PDF " + std::to_string(j) + " returned " +
                                              std::to_string(values.size()) + " values, expected " +
                                              std::to_string(n_events));
        }
        if (any_invalid_density(values)) {
            std::size_t e = 0;
            while (values[e] >= 0.0 && values[e] <= kLargest) ++e;
            return SPlotError::pdf_evaluation("PDF " + std::to_string(j) + " returned an invalid value for event " +
                                              std::to_string(e));
        }
        table.push_back(std::move(values));
    }
    return table;
}

bool JointLikelihood::all_zero(const Matrix& table, std::size_t e) {
    for (const auto& values : table) {
        if (values[e] != 0.0) return false;
    }
    return true;
}

std::optional<SPlotError> JointLikelihood::first_all_zero_event(const Matrix& table, std::size_t from) const {
    for (std::size_t e = from; e < events_->size(); ++e) {
        if (all_zero(table, e)) return SPlotError::pdf_evaluation("all PDFs are zero for event " + std::to_string(e));
    }
    return std::nullopt;
}

Result<Matrix> JointLikelihood::evaluate_pdf_values(const ShapeValueMap& shape) const {
    TF_TRY(Matrix table, fetch_pdf_values(shape));
    if (auto error = first_all_zero_event(table, 0)) return std::move(*error);
    return table;
}

Result<EvaluatedModel> JointLikelihood::evaluate_model(std::span<const double> shape_values) const {
    TF_TRY(Matrix table, evaluate_pdf_values(shape_map(shape_values)));
    EvaluatedModel model;
    model.n_events = events_->size();
    model.n_components = n_components_;
    model.pdf_values.resize(model.n_events * model.n_components);
    for (std::size_t j = 0; j < table.size(); ++j) {
        for (std::size_t e = 0; e < model.n_events; ++e) {
            model.pdf_values[e * model.n_components + j] = table[j][e];
        }
    }
    model.weights.assign(weights_.begin(), weights_.end());
    return model;
}

Result<double> JointLikelihood::nll(std::span<const double> x) const {
    const std::size_t K = n_components_;
    TF_TRY(const Matrix table, fetch_pdf_values(shape_map(x.subspan(std::min(K, x.size())))));
    double total_yield = -0.0;
    for (std::size_t j = 0; j < K; ++j) total_yield += x[j];

    // The hot loop: K multiply-adds and one logarithm per event. It also runs
    // the all-zero scan: an event whose PDFs are all zero has D = 0 (or NaN
    // with a non-finite yield), so only such events need a look, and since
    // every all-zero event outranks every non-finite density, a non-finite
    // density is reported only after the rest of the events are scanned.
    constexpr double kDensityFloor = 1e-300;
    const std::size_t n_events = events_->size();
    std::vector<const double*> columns(K);
    for (std::size_t j = 0; j < K; ++j) columns[j] = table[j].data();
    double accumulator = total_yield;
    for (std::size_t e = 0; e < n_events; ++e) {
        double density = -0.0;
        for (std::size_t j = 0; j < K; ++j) density += x[j] * columns[j][e];
        if (!std::isfinite(density) || density == 0.0) {
            if (all_zero(table, e)) return SPlotError::pdf_evaluation("all PDFs are zero for event " + std::to_string(e));
            if (!std::isfinite(density)) {
                if (auto error = first_all_zero_event(table, e + 1)) return std::move(*error);
                return SPlotError::optimization("mixture density is not finite for event " + std::to_string(e));
            }
        }
        accumulator -= std::log(std::max(density, kDensityFloor)) * weights_[e];
    }
    if (!std::isfinite(accumulator)) return SPlotError::optimization("negative log-likelihood is not finite");
    return accumulator;
}

Result<GradientEstimate> JointLikelihood::central_differences(std::span<const double> x, const double* value) const {
    const double c = derivative_step_scale();
    const std::size_t n = x.size();
    std::vector<double> shifted(x.begin(), x.end());
    GradientEstimate estimate;
    estimate.gradient.assign(n, 0.0);
    if (value != nullptr) estimate.curvature.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double h = c * (std::fabs(x[i]) + 1.0);
        shifted[i] = x[i] + h;
        TF_TRY(const double f_plus, nll(shifted));
        shifted[i] = x[i] - h;
        TF_TRY(const double f_minus, nll(shifted));
        shifted[i] = x[i];
        estimate.gradient[i] = (f_plus - f_minus) / (h + h);
        if (value != nullptr) estimate.curvature[i] = ((f_plus - *value) + (f_minus - *value)) / (h * h);
    }
    return estimate;
}

Result<std::vector<double>> JointLikelihood::nll_gradient(std::span<const double> x) const {
    TF_TRY(GradientEstimate estimate, central_differences(x, nullptr));
    return std::move(estimate.gradient);
}

Result<GradientEstimate> JointLikelihood::nll_gradient_and_curvature(std::span<const double> x, double value) const {
    return central_differences(x, &value);
}

Result<GradientAndHessian> JointLikelihood::nll_gradient_and_hessian(std::span<const double> x) const {
    TF_TRY(std::vector<double> gradient, nll_gradient(x));
    const double c = derivative_step_scale();
    const std::size_t n = x.size();
    Matrix hessian(n, std::vector<double>(n, 0.0));
    std::vector<double> shifted(x.begin(), x.end());
    for (std::size_t j = 0; j < n; ++j) {
        const double v = c * (std::fabs(x[j]) + 1.0);
        shifted[j] = x[j] + v;
        TF_TRY(const std::vector<double> g_plus, nll_gradient(shifted));
        shifted[j] = x[j] - v;
        TF_TRY(const std::vector<double> g_minus, nll_gradient(shifted));
        shifted[j] = x[j];
        for (std::size_t i = 0; i < n; ++i) hessian[i][j] = (g_plus[i] - g_minus[i]) / (v + v);
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = i + 1; k < n; ++k) {
            const double mean = (hessian[k][i] + hessian[i][k]) * 0.5;
            hessian[k][i] = mean;
            hessian[i][k] = mean;
        }
    }
    return GradientAndHessian{std::move(gradient), std::move(hessian)};
}

}  // namespace tessfold::fit
