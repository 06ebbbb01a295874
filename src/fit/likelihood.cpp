/*
 * Evaluates the negative log-likelihood of a mixture of PDFs over a set of events, and its first
 * and second derivatives by finite differences. A point x holds the yields first and the shape
 * values after them; the shape part selects the PDF columns, the yields weight them in the sum
 * over events. The PDFs lend their value columns as raw pointers, and the validity check of the
 * last column may be left to the summing pass, after which it has to be settled before any other
 * result of that pass is used. Gradients step the yields over shared columns where the PDFs allow
 * it, and the Hessian differences those gradients, optionally through a memo of points already
 * visited.
 */
#include "likelihood.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "format.hpp"

namespace tessfold::fit {

// A central difference has a truncation error that grows as the square of the step and a rounding
// error that grows as epsilon over the step; the cube root of epsilon balances the two.
double derivative_step_scale() { return std::cbrt(kEpsilon); }

namespace {

SPlotError all_zero_error(std::size_t e) {
    return SPlotError::pdf_evaluation("all PDFs are zero for event " + std::to_string(e));
}

// Starts from -0.0 because that is the exact additive identity: -0.0 + y is y for every y, a
// negative zero included, whereas 0.0 + -0.0 would give 0.0. An empty list returns -0.0.
double total_yield(std::span<const double> yields) {
    double sum = -0.0;
    for (double y : yields) sum += y;
    return sum;
}

// The note says what the value was and where: "the value is NaN at "mu" = 5.2".
SPlotError invalid_value_error(const PdfLabel& label, std::size_t j, std::size_t event, double value,
                               const ShapeValueMap& shape) {
    std::string note = "the value is " + format_double(value);
    // With no shape values the note ends after the value itself.
    if (!shape.empty()) note += " at " + named_values(shape);
    return SPlotError::pdf_evaluation(label(j) + " returned an invalid value for event " + std::to_string(event))
        .with_note(std::move(note));
}

}  // namespace

// The number is the zero-based position in the list, so the first PDF is "PDF 0".
std::string pdf_number(std::size_t j) { return "PDF " + std::to_string(j); }

// Collects one pointer per PDF into the values it returned, without copying them, so the result
// may be read only while those buffers stay alive and unchanged. PDFs are evaluated in list order
// and the first failure ends the loop, so later PDFs are then not called.
Result<LentColumns> lend_columns(PdfList pdfs, const EventRows& events, const ShapeValueMap& shape, ValueCheck last,
                                 const PdfLabel& label) {
    LentColumns lent;
    lent.n_events = events.size();
    lent.columns.reserve(pdfs.size());
    lent.bounds.reserve(pdfs.size());
    for (std::size_t j = 0; j < pdfs.size(); ++j) {
        // Only the last column may have its check put off. Each earlier one is checked before the
        // next PDF is called, so the error reported is that of the first bad PDF in the list. A
        // single PDF counts as the last.
        const ValueCheck check = j + 1 == pdfs.size() ? last : ValueCheck::Now;
        TF_TRY(PdfValues values, pdfs[j]->evaluate_batch_view(events, shape, check));
        // Readers index each column up to n_events through a bare pointer, so a wrong length has
        // to be refused here, where the size is still known.
        if (values.values.size() != lent.n_events) {
            return SPlotError::pdf_evaluation(label(j) + " returned " + std::to_string(values.values.size()) +
                                              " values, expected " + std::to_string(lent.n_events));
        }
        // The PDF did not check its own values. If a check is due now it is made here; otherwise
        // the PDF is noted in `unchecked`, and settle_lent_check must finish the job.
        if (values.first_invalid == kUncheckedValues) {
            if (check == ValueCheck::Now) {
                const DensityCheck checked = check_densities(values.values);
                values.first_invalid = checked.first_invalid;
                values.bounds = checked.bounds;
            } else {
                lent.unchecked = pdfs[j];
            }
        }
        // An index of n_events or more means that no invalid value is known. A column whose check
        // is put off has to pass this test too, which relies on kUncheckedValues not being below
        // n_events.
        if (values.first_invalid < lent.n_events) {
            return invalid_value_error(label, j, values.first_invalid, values.values[values.first_invalid], shape);
        }
        lent.columns.push_back(values.values.data());
        lent.bounds.push_back(values.bounds);
    }
    return lent;
}

// Finishes the check that lend_columns put off, using what the summing pass saw. Callers run it
// before they look at stop.kind, so an invalid density in the last column outranks an all-zero or
// non-finite event. A null `unchecked` means nothing was put off.
std::optional<SPlotError> settle_lent_check(std::span<const double* const> columns, std::size_t n_events,
                                            const ParametricPdf* unchecked, const EventSumStop& stop,
                                            const ShapeValueMap& shape, const PdfLabel& label) {
    if (unchecked == nullptr) return std::nullopt;
    std::size_t first_invalid = n_events;
    // A pass that ran to its end without suspecting the last column is taken as proof that the
    // column is valid, which saves a second scan. Only a stop or a suspicion pays for the full
    // search for the first invalid value.
    if (stop.kind != EventSumStop::Kind::None || stop.last_column_suspect) {
        first_invalid = first_invalid_density(std::span(columns.back(), n_events));
    }
    // The PDF is told the result whether good or bad; n_events stands for no invalid value.
    unchecked->record_value_check(first_invalid);
    if (first_invalid < n_events) {
        return invalid_value_error(label, columns.size() - 1, first_invalid, columns.back()[first_invalid], shape);
    }
    return std::nullopt;
}

// Turns a stop request into an error, so that TF_TRY carries it out through all callers.
Status JointLikelihood::check_stop() const {
    if (stop_requested(stop_)) return SPlotError::interrupted();
    return ok_status();
}

// Pairs names and values by position, up to the shorter of the two lists; what is left over in the
// longer one is ignored.
ShapeValueMap JointLikelihood::shape_map(std::span<const double> shape_values) const {
    ShapeValueMap map;
    const std::size_t n = std::min(shape_names_.size(), shape_values.size());
    for (std::size_t p = 0; p < n; ++p) map[shape_names_[p]] = shape_values[p];
    return map;
}

Result<LentColumns> JointLikelihood::lend(const ShapeValueMap& shape, ValueCheck last) const {
    return lend_columns(pdfs_, *events_, shape, last, label_);
}

std::optional<SPlotError> JointLikelihood::settle_value_check(std::span<const double* const> columns,
                                                              const ParametricPdf* unchecked,
                                                              const EventSumStop& stop,
                                                              const ShapeValueMap& shape) const {
    return settle_lent_check(columns, events_->size(), unchecked, stop, shape, label_);
}

// Returns the error for the first event, from `from` on, at which every column is zero. A NaN does
// not compare equal to zero, so an event with one is passed over. With no columns at all every
// event counts as all zero.
std::optional<SPlotError> JointLikelihood::first_all_zero_event(std::span<const double* const> columns,
                                                                std::size_t from) const {
    for (std::size_t e = from; e < events_->size(); ++e) {
        const bool all_zero =
            std::all_of(columns.begin(), columns.end(), [e](const double* column) { return column[e] == 0.0; });
        if (all_zero) return all_zero_error(e);
    }
    return std::nullopt;
}

// Copies the lent columns into a table with one row per PDF and one column per event, so the
// result does not depend on the PDFs' buffers.
Result<Matrix> JointLikelihood::evaluate_pdf_values(const ShapeValueMap& shape) const {
    TF_TRY(const LentColumns fetched, lend(shape, ValueCheck::Now));
    const std::vector<const double*>& columns = fetched.columns;
    if (auto error = first_all_zero_event(columns, 0)) return std::move(*error);
    const std::size_t n_events = events_->size();
    Matrix table(static_cast<Eigen::Index>(columns.size()), static_cast<Eigen::Index>(n_events));
    for (std::size_t k = 0; k < columns.size(); ++k) {
        for (std::size_t e = 0; e < n_events; ++e) table(k, e) = columns[k][e];
    }
    return table;
}

Result<EvaluatedModel> JointLikelihood::evaluate_model(std::span<const double> shape_values) const {
    TF_TRY([[maybe_unused]] const Unit go_on, check_stop());
    TF_TRY(const LentColumns fetched, lend(shape_map(shape_values), ValueCheck::Now));
    const std::vector<const double*>& columns = fetched.columns;
    if (auto error = first_all_zero_event(columns, 0)) return std::move(*error);
    EvaluatedModel model;
    model.n_events = events_->size();
    model.n_components = n_components_;
    // The size comes from n_components_ but the loop below runs over the columns, so there must
    // not be more PDFs than components.
    model.pdf_values.resize(model.n_events * model.n_components);
    for (std::size_t j = 0; j < columns.size(); ++j) {
        for (std::size_t e = 0; e < model.n_events; ++e) {
            // Polls for a stop once per kStopCheckEvents events, at the last event of each block,
            // to keep the cost out of most iterations.
            if (e % kStopCheckEvents == kStopCheckEvents - 1 && stop_requested(stop_)) return SPlotError::interrupted();
            // Values are grouped by event: with 3 components, PDF 1 at event 2 lands at index 2 *
            // 3 + 1 = 7.
            model.pdf_values[e * model.n_components + j] = columns[j][e];
        }
    }
    model.weights.assign(weights_.begin(), weights_.end());
    return model;
}

// Sums over the events for one set of yields, starting from the total yield. The shape values
// serve only the error messages, since the columns were already evaluated at them.
Result<double> JointLikelihood::sum_events(const LentColumns& lent, std::span<const double> yields,
                                           const ShapeValueMap& shape) const {
    const std::span<const double* const> columns = lent.columns;
    const ParametricPdf* const unchecked = lent.unchecked;
    const std::span<const ValueBounds> bounds = lent.bounds;
    const double start = total_yield(yields);
    double sum = 0.0;
    // The pass looks closer only at events whose density is zero or not
    // finite: an all-zero event has D = 0 (or NaN with a non-finite yield), and
    // since every all-zero event outranks every non-finite density, a
    // non-finite density is reported only after the rest of the events are
    // scanned for all-zero ones.
    const EventSumStop stop =
        sum_log_densities(columns, weights_, yields, std::span(&start, 1), std::span(&sum, 1), path_,
                          {.unit_weights = unit_weights_, .check_last = unchecked != nullptr, .bounds = bounds});
    // Has to come before the switch: a bad value in the last column may itself be what stopped the
    // pass, and the error should then name the PDF and not the mixture.
    if (auto error = settle_value_check(columns, unchecked, stop, shape)) return std::move(*error);
    switch (stop.kind) {
        case EventSumStop::Kind::AllZero: return all_zero_error(stop.event);
        case EventSumStop::Kind::NonFinite:
            if (auto error = first_all_zero_event(columns, stop.event + 1)) return std::move(*error);
            return SPlotError::optimization("mixture density is not finite for event " + std::to_string(stop.event));
        case EventSumStop::Kind::None: break;
    }
    // Each density can be finite while the sum is not, for instance through overflow or a
    // non-finite total yield.
    if (!std::isfinite(sum)) return SPlotError::optimization("negative log-likelihood is not finite");
    return sum;
}

// Splits x into yields and shape values: with 2 components and 5 entries, the first 2 are yields
// and the other 3 shapes. The minimum keeps a point shorter than the component count from being
// cut beyond its end.
Result<double> JointLikelihood::nll(std::span<const double> x) const {
    TF_TRY([[maybe_unused]] const Unit go_on, check_stop());
    const std::size_t K = std::min(n_components_, x.size());
    const ShapeValueMap shape = shape_map(x.subspan(K));
    // ByReader lets the last PDF skip its own scan, since sum_events reads the whole column anyway
    // and settles the check.
    TF_TRY(const LentColumns fetched, lend(shape, ValueCheck::ByReader));
    return sum_events(fetched, x.first(K), shape);
}

Result<double> JointLikelihood::remembered_nll(std::span<const double> x, PointMemo<>* memory) const {
    if (memory == nullptr) return nll(x);
    return memory->at(x, [&] { return nll(x); });
}

// Answers from the memo only if all 2K stepped points are in it. One miss recomputes the full set,
// because yield_step_values can produce all of them in a single pass over the events.
Result<std::vector<double>> JointLikelihood::remembered_yield_steps(std::span<const double> x,
                                                                    std::span<const double> steps,
                                                                    PointMemo<>& memory) const {
    const std::size_t K = n_components_;
    // Point t is x with yield i = t / 2 stepped up (t even) or down.
    std::vector<double> point(x.begin(), x.end());
    const auto visit = [&](std::size_t t, const auto& use) {
        const std::size_t i = t / 2;
        point[i] = t % 2 == 0 ? x[i] + steps[i] : x[i] - steps[i];
        use(std::span<const double>(point));
        // Restores the stored value instead of undoing the step, which could leave a rounding
        // error in the next point.
        point[i] = x[i];
    };
    std::vector<double> known(2 * K);
    bool all_known = true;
    for (std::size_t t = 0; t < 2 * K && all_known; ++t) {
        visit(t, [&](std::span<const double> p) {
            const double* found = memory.find(p);
            all_known = found != nullptr;
            if (all_known) known[t] = *found;
        });
    }
    if (all_known) return known;
    // This call passes no memo, so it takes the direct path and does not come back here.
    TF_TRY(std::vector<double> values, yield_step_values(x, steps));
    for (std::size_t t = 0; t < 2 * K; ++t) visit(t, [&](std::span<const double> p) { memory.store(p, values[t]); });
    return values;
}

// Returns the 2K likelihood values with one yield stepped at a time, in the order up, down for
// yield 0, then yield 1, and so on. K must be at least 1, as the path for separate evaluations
// writes values[0].
Result<std::vector<double>> JointLikelihood::yield_step_values(std::span<const double> x,
                                                               std::span<const double> steps,
                                                               PointMemo<>* memory) const {
    if (memory != nullptr) return remembered_yield_steps(x, steps, *memory);
    const std::size_t K = n_components_;
    // Row t = 2i (+) or 2i + 1 (-): the yields of the t-th evaluation.
    std::vector<double> yields(2 * K * K);
    for (std::size_t t = 0; t < 2 * K; ++t) {
        std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(K), yields.begin() + static_cast<std::ptrdiff_t>(t * K));
        const std::size_t i = t / 2;
        // With K = 2, t = 3 is yield 1 stepped down and writes yields[3 * 2 + 1] = yields[7].
        yields[t * K + i] = t % 2 == 0 ? x[i] + steps[i] : x[i] - steps[i];
    }
    const auto row = [&](std::size_t t) { return std::span<const double>(yields).subspan(t * K, K); };
    // The first evaluation calls the PDFs as usual; every later one passes the
    // same shape values, so a PDF that remembers them would answer from the
    // same buffer without computing anything.
    TF_TRY([[maybe_unused]] const Unit go_on, check_stop());
    const ShapeValueMap shape = shape_map(x.subspan(K));
    TF_TRY(const LentColumns fetched, lend(shape, ValueCheck::ByReader));
    const std::vector<const double*>& columns = fetched.columns;
    std::vector<double> values(2 * K);
    // Asked after the columns were lent, when the PDFs have already been evaluated at this shape.
    // One PDF that does not remember it is enough to fall back to separate evaluations.
    const bool shared = std::all_of(pdfs_.begin(), pdfs_.end(), [&](const ParametricPdf* pdf) { return pdf->remembers(shape); });
    if (!shared) {
        // The columns already lent serve the first evaluation; each later one calls the PDFs again
        // through nll.
        TF_TRY(values[0], sum_events(fetched, row(0), shape));
        std::vector<double> shifted(x.begin(), x.end());
        for (std::size_t t = 1; t < 2 * K; ++t) {
            // Replaces the K yields only, so the shape values copied from x stay in the tail of
            // `shifted`.
            std::copy(yields.begin() + static_cast<std::ptrdiff_t>(t * K),
                      yields.begin() + static_cast<std::ptrdiff_t>((t + 1) * K), shifted.begin());
            TF_TRY(values[t], nll(shifted));
        }
        return values;
    }

    // All 2K sums in one pass, each with the arithmetic and order of its own
    // evaluation, so every value equals that of a separate `nll`.
    std::vector<double> starts(2 * K);
    for (std::size_t t = 0; t < 2 * K; ++t) starts[t] = total_yield(row(t));
    const EventSumStop stop =
        sum_log_densities(columns, weights_, yields, starts, values, path_,
                          {.unit_weights = unit_weights_, .check_last = fetched.unchecked != nullptr,
                           .bounds = fetched.bounds, .unstepped = x.first(K)});
    if (auto error = settle_value_check(columns, fetched.unchecked, stop, shape)) return std::move(*error);
    if (stop.kind == EventSumStop::Kind::AllZero) return all_zero_error(stop.event);
    if (stop.kind == EventSumStop::Kind::NonFinite) {
        // Rare: let each evaluation find its own error, in order, over the
        // columns now settled.
        const LentColumns settled{fetched.columns, {}, nullptr, fetched.n_events};
        // Running the sums in order of t returns the error of the first evaluation that fails.
        // `settled` has a null `unchecked`, so the last column is not checked a second time. If
        // none fails, the values computed here are the result.
        for (std::size_t t = 0; t < 2 * K; ++t) {
            TF_TRY(values[t], sum_events(settled, row(t), shape));
        }
        return values;
    }
    for (double value : values) {
        if (!std::isfinite(value)) return SPlotError::optimization("negative log-likelihood is not finite");
    }
    return values;
}

// Gathers the function values on both sides of x along each coordinate and hands them to
// central_differences. `value` is f(x) or null; `memory` may be null, and then every point is
// computed.
Result<GradientEstimate> JointLikelihood::gradient_estimate(std::span<const double> x, const double* value,
                                                            PointMemo<>* memory) const {
    const std::size_t K = n_components_;
    SideValues sides = side_steps(x);
    // Yields are stepped together because they leave the shape values, and so the PDF columns,
    // unchanged. The guard keeps yield_step_values from being called without yields.
    if (K > 0) {
        TF_TRY(const std::vector<double> along_yields, yield_step_values(x, sides.steps, memory));
        for (std::size_t i = 0; i < K; ++i) {
            // Entries 2i and 2i + 1 are the up and down steps of yield i.
            sides.plus[i] = along_yields[2 * i];
            sides.minus[i] = along_yields[2 * i + 1];
        }
    }
    const auto value_at = [&](std::span<const double> point) { return remembered_nll(point, memory); };
    // The sides of the first K coordinates are filled by now, so K is passed on and the shape
    // steps remain, each a likelihood evaluation of its own.
    TF_TRY([[maybe_unused]] const Unit evaluated, evaluate_sides(x, K, value_at, sides));
    return central_differences(sides, value);
}

Result<std::vector<double>> JointLikelihood::nll_gradient(std::span<const double> x) const {
    TF_TRY(GradientEstimate estimate, gradient_estimate(x, nullptr));
    return std::move(estimate.gradient);
}

// Passes the value at x along because a second difference needs the centre as well as the two
// sides.
Result<GradientEstimate> JointLikelihood::nll_gradient_and_curvature(std::span<const double> x, double value) const {
    return gradient_estimate(x, &value);
}

// Differences the gradient along each coordinate, which takes 2n gradients besides the one at x.
// Any failed evaluation ends the whole computation with its error.
Result<GradientAndHessian> JointLikelihood::nll_gradient_and_hessian(std::span<const double> x) const {
    TF_TRY(std::vector<double> gradient, nll_gradient(x));
    const std::size_t n = x.size();
    Matrix hessian = Matrix::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    std::vector<double> shifted(x.begin(), x.end());
    // Column j steps x_j by v_j = c (|x_j| + 1), the gradient then x_i by the
    // same c (|x_i| + 1): column i visits the same points again for i != j.
    PointMemo<> memory;
    // A null pointer turns the memo off, and every point is then evaluated afresh. The memo lives
    // for this call only.
    PointMemo<>* const reuse = reuse_hessian_points_ ? &memory : nullptr;
    const auto gradient_at = [&](std::span<const double> point) -> Result<std::vector<double>> {
        TF_TRY(GradientEstimate estimate, gradient_estimate(point, nullptr, reuse));
        return std::move(estimate.gradient);
    };
    for (std::size_t j = 0; j < n; ++j) {
        const double v = derivative_step(x[j]);
        shifted[j] = x[j] + v;
        TF_TRY(const std::vector<double> g_plus, gradient_at(shifted));
        shifted[j] = x[j] - v;
        TF_TRY(const std::vector<double> g_minus, gradient_at(shifted));
        // Puts x_j back exactly, so that the next column steps from x in one coordinate only.
        shifted[j] = x[j];
        for (std::size_t i = 0; i < n; ++i) hessian(i, j) = (g_plus[i] - g_minus[i]) / (v + v);
    }
    // Entries (i, k) and (k, i) estimate the same mixed derivative with the differences taken in
    // opposite order, so rounding can set them apart. Both receive the mean, which makes the
    // matrix exactly symmetric: 2.0 and 2.5 both become 2.25.
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = i + 1; k < n; ++k) {
            const double mean = (hessian(k, i) + hessian(i, k)) * 0.5;
            hessian(k, i) = mean;
            hessian(i, k) = mean;
        }
    }
    return GradientAndHessian{std::move(gradient), std::move(hessian)};
}

}  // namespace tessfold::fit
