#include "control_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "event_sum.hpp"
#include "format.hpp"
#include "central_differences.hpp"
#include "mixture_derivatives.hpp"
#include "splot.hpp"

namespace tessfold::fit {

namespace {

std::string control_label(std::size_t) { return "control PDF"; }

inline constexpr double kUnitYield[1] = {1.0};

// The weighted negative log-likelihood -sum_e s_c(e) ln h(t_e; phi) of the
// control PDF; +inf where h is not positive and finite at some event.
class ControlObjective final : public Objective {
public:
    explicit ControlObjective(const WeightedMixture& mixture) : mixture_(mixture) {}

    // The minimiser and the final derivatives come back to points already
    // evaluated (a trial's value, then its gradient's centre): those values
    // are answered from memory, keyed by the point's bits.
    Result<double> value(std::span<const double> phi) const override {
        return values_.at(phi, [&]() -> Result<double> {
            last_outside_.reset();
            TF_TRY(const double computed, compute_value(phi));
            if (last_outside_) outside_.store(phi, *last_outside_);
            return computed;
        });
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
                                                    {&sum, 1}, best_event_sum_path(), {.bounds = {&lent.bounds, 1}});
        if (stop.kind != EventSumStop::Kind::None) return outside(stop.event);
        if (!std::isfinite(sum)) {
            return SPlotError::optimization("the weighted negative log-likelihood of the control PDF is not finite");
        }
        return sum;
    }

    // The error for a start outside the model, naming the event and the values.
    std::optional<SPlotError> start_error(std::span<const double> phi) const {
        const std::size_t* found = outside_.find(phi);
        if (found == nullptr) return std::nullopt;
        return SPlotError::invalid_input("the control PDF is not positive and finite for event " +
                                         std::to_string(*found) + " at the control parameters' start (" +
                                         named_values(mixture_.names, phi) +
                                         "): start the control fit where the density is valid");
    }

    // The error for an end whose derivative steps (those of the gradient
    // there, already evaluated) leave the model: the fit ran to the edge of
    // the region where h > 0. With an event of negative weight at that edge,
    // -sum_e s_e ln h_e falls without bound toward it, so the weighted fit has
    // no minimum inside.
    std::optional<SPlotError> end_error(std::span<const double> phi) const {
        std::vector<double> shifted(phi.begin(), phi.end());
        for (std::size_t i = 0; i < phi.size(); ++i) {
            const double h = derivative_step(phi[i]);
            for (const double step : {h, -h}) {
                shifted[i] = phi[i] + step;
                const std::size_t* found = outside_.find(shifted);
                shifted[i] = phi[i];
                if (found == nullptr) continue;
                const std::size_t e = *found;
                return SPlotError::optimization(
                    "the control fit ended at the edge of the region where the control PDF is positive (" +
                    named_values(mixture_.names, phi) + "): a step of the derivatives there leaves it at event " +
                    std::to_string(e) + ", whose weight is " + format_double(mixture_.weights[e]) +
                    "; with negative weights the weighted negative log-likelihood falls without bound toward "
                    "that edge, so it has no minimum inside: bound the control parameters to keep the density "
                    "positive, or start elsewhere");
            }
        }
        return std::nullopt;
    }

    Result<GradientEstimate> gradient(std::span<const double> phi, double value_at) const override {
        SideValues sides = side_steps(phi);
        const auto side_value = [&](std::span<const double> point) { return value(point); };
        TF_TRY([[maybe_unused]] const Unit evaluated, evaluate_sides(phi, 0, side_value, sides));
        return central_differences(sides, &value_at);
    }

    Result<GradientAndHessian> gradient_and_hessian(std::span<const double> phi) const override {
        TF_TRY(const double value_at, value(phi));
        TF_TRY(GradientEstimate estimate, gradient(phi, value_at));
        if (std::optional<SPlotError> edge = end_error(phi)) return std::move(*edge);
        TF_TRY(MixtureDerivatives derivatives, derivatives_at(phi));
        Matrix hessian = -derivatives.log_hessian;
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
    double outside(std::size_t event) const {
        last_outside_ = event;
        return std::numeric_limits<double>::infinity();
    }

    const WeightedMixture& mixture_;
    mutable PointMemo<> values_;
    // The first event outside the model at each point whose value is +inf.
    mutable PointMemo<std::size_t> outside_;
    mutable std::optional<std::size_t> last_outside_;
    mutable std::vector<std::uint64_t> last_point_;
    mutable std::optional<MixtureDerivatives> last_derivatives_;
};

struct ControlSetup {
    std::vector<std::string> names;
    std::vector<const ParametricPdf*> pdfs;
    WeightedMixture mixture;
};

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
    terms.block = std::move(derivatives.log_hessian);
    return terms;
}

}  // namespace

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

Result<ControlTerms> control_terms_at(const SPlotPoint& point, const ControlFit& control, const Stage& stage,
                                      std::span<const double> phi) {
    ControlSetup setup;
    set_up_control(point, control, stage, setup);
    const ControlObjective objective(setup.mixture);
    return fit_terms(objective, phi);
}

Result<ControlFitRun> run_control_fit(const SPlotPoint& point, const ControlFit& control, const Stage& stage) {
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
    TF_TRY(ControlTerms terms, fit_terms(objective, outcome.x));
    TF_TRY([[maybe_unused]] const Unit measured, check_measured(terms, setup.names, point.events->size()));
    return ControlFitRun{setup.names, std::move(outcome), std::move(terms)};
}

}  // namespace tessfold::fit
