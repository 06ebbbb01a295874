/*
 * Runs the whole sPlot fit: it minimises a joint likelihood over yields and shape parameters, then
 * derives sWeights and covariances at the minimum. The control path is one line: validation, start
 * point and bounds, likelihood, bounded minimiser, sWeight stage, output. One parameter vector
 * links the steps, with the K yields first and the P shape parameters after them. The first step
 * to fail ends the run and its error is returned as it came.
 */
#include "splot.hpp"

#include <algorithm>
#include <cmath>

#include "large_buffer.hpp"
#include "lbfgsb.hpp"
#include "likelihood.hpp"
#include "sweights.hpp"
#include "validation.hpp"

namespace tessfold::fit {

namespace {

// Forwards the minimiser's calls to the likelihood. It holds only a reference, so the likelihood
// must outlive it; in splot both are locals and the likelihood is declared first.
class LikelihoodObjective final : public Objective {
public:
    explicit LikelihoodObjective(const JointLikelihood& likelihood) : likelihood_(likelihood) {}
    Result<double> value(std::span<const double> x) const override { return likelihood_.nll(x); }
    Result<GradientEstimate> gradient(std::span<const double> x, double value) const override {
        return likelihood_.nll_gradient_and_curvature(x, value);
    }
    Result<GradientAndHessian> gradient_and_hessian(std::span<const double> x) const override {
        return likelihood_.nll_gradient_and_hessian(x);
    }

private:
    const JointLikelihood& likelihood_;
};

}  // namespace

// For weights {2, 1}, u is {1, 0.5}, so the scale is 1.25 / 1.5 * 2 = 5/3. For {3, -3} the sum
// cancels and the mean magnitude, 2 / 2 * 3 = 3, is taken.
double weight_scale(std::span<const double> weights) {
    // Divided by the largest |w| first, so that weights of 1e-300 or 1e300
    // neither underflow nor overflow in their squares.
    double largest = 0.0;
    for (double w : weights) largest = std::max(largest, std::fabs(w));
    // Also catches an empty span, where `largest` stays 0, before anything is divided by it.
    if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
    double sum = 0.0;
    double sum_abs = 0.0;
    double sum_squares = 0.0;
    for (double w : weights) {
        const double u = w / largest;
        sum += u;
        sum_abs += std::fabs(u);
        sum_squares += u * u;
    }
    // Signed weights that nearly cancel have no meaningful sum(w^2)/sum(w):
    // the mean magnitude is their scale then.
    const double scale = std::fabs(sum) > 1e-3 * sum_abs ? sum_squares / std::fabs(sum) * largest
                                                          : sum_abs / static_cast<double>(weights.size()) * largest;
    // A NaN weight slips past the maximum above, since std::max keeps its first argument then, but
    // it makes the sums NaN, and this comparison turns that into 1.
    return scale > 0.0 && std::isfinite(scale) ? scale : 1.0;
}

Result<Lbfgsb> configured_minimizer(std::vector<Bound> bounds, double tolerance, std::optional<std::uint64_t> max_steps) {
    LbfgsbSettings settings;
    for (auto kind : {ConvergenceTest::Kind::ObjectiveChange, ConvergenceTest::Kind::GradientNorm,
                      ConvergenceTest::Kind::ProjectedGradient}) {
        // One tolerance serves all three tests; if a test can't be created from it, that error is
        // returned and no minimiser is built.
        TF_TRY(ConvergenceTest test, ConvergenceTest::create(kind, tolerance));
        settings.tests.push_back(test);
    }
    settings.max_steps = max_steps;
    return Lbfgsb::configure(std::move(bounds), std::move(settings));
}

double starting_yield_factor(double tolerance) {
    // A tolerance of 1e-10 gives q = 1e-5 and a factor of 0.99999; the clamps keep the factor
    // between 0.5 and 0.999999.
    const double q = std::min(std::max(std::sqrt(tolerance), 1e-6), 0.5);
    return 1.0 - q;
}

Result<SPlotOutput> splot(const EventRows& events, PdfList pdfs,
                          std::span<const ShapeParameter> shape_parameters, SPlotConfig config) {
    TF_TRY(ValidatedInputs inputs, validate_inputs(events, pdfs, shape_parameters, config));
    const std::size_t K = pdfs.size();
    const std::size_t P = shape_parameters.size();

    std::vector<double> x0 = inputs.initial_yields;
    // With shape parameters the validated yields are used unchanged. The floor keeps a shrunken
    // yield from starting below its lower bound.
    if (P == 0) {
        const double factor = starting_yield_factor(config.tolerance);
        for (double& y : x0) y = std::max(factor * y, kEpsilon);
    }
    // Yields have no upper limit. Entry i of `bounds` must describe entry i of `x0`, so the loop
    // below appends to both together.
    std::vector<Bound> bounds(K, Bound{kEpsilon, HUGE_VAL});
    std::vector<std::string> names;
    names.reserve(P);
    for (const ShapeParameter& p : shape_parameters) {
        x0.push_back(p.initial);
        bounds.push_back(Bound{p.lower, p.upper});
        names.push_back(p.name);
    }

    // The event sums read the weights (unless all are 1) in every evaluation.
    const LargeVector<double> weights(inputs.event_weights.begin(), inputs.event_weights.end());
    JointLikelihood likelihood(names, events, pdfs, weights);
    // The pointer refers to this function's own copy of the config, which outlives the likelihood.
    if (config.stop_requested) likelihood.set_stop_check(&config.stop_requested);
    likelihood.set_hessian_point_reuse(config.reuse_hessian_points);
    // Only success matters here: a likelihood that fails at the start point ends the run before
    // any minimiser step.
    TF_TRY([[maybe_unused]] const double start_value, likelihood.nll(x0));

    TF_TRY(const Lbfgsb minimizer, configured_minimizer(std::move(bounds), config.tolerance, config.max_steps));

    const LikelihoodObjective objective(likelihood);
    TF_TRY(MinimizerOutcome outcome, minimizer.run(objective, std::move(x0)));
    // Runs at the final point even if the minimiser did not succeed, so callers must check
    // `success` before relying on the sWeights.
    TF_TRY(SPlotStage stage, run_splot_stage(likelihood, outcome.x, config.tolerance));

    SPlotOutput output;
    output.yields.assign(outcome.x.begin(), outcome.x.begin() + static_cast<std::ptrdiff_t>(K));
    output.yield_errors.assign(outcome.errors.begin(), outcome.errors.begin() + static_cast<std::ptrdiff_t>(K));
    output.covariance = std::move(stage.covariance);
    output.sweights = std::move(stage.sweights);
    // Kept apart from `covariance`: this one comes from the minimiser, the other from the sWeight
    // stage.
    output.fit_covariance = std::move(outcome.covariance);
    output.message = outcome.status.to_string();
    for (std::size_t p = 0; p < P; ++p) {
        // Shape p sits at K + p, the position it was given when the start point was built.
        output.shape_parameters[names[p]] = outcome.x[K + p];
        output.shape_errors[names[p]] = outcome.errors[K + p];
    }
    output.minimum_nll = outcome.value;
    output.objective_evaluations = outcome.objective_evaluations;
    output.gradient_evaluations = outcome.gradient_evaluations;
    output.hessian_evaluations = outcome.hessian_evaluations;
    output.success = outcome.status.succeeded();
    output.edm = outcome.edm;
    output.edm_contributions = std::move(outcome.edm_contributions);
    output.at_bound = std::move(outcome.at_bound);
    output.hessian_diagonal = std::move(outcome.hessian_diagonal);
    output.cut_share = std::move(outcome.cut_share);
    output.indefinite_share = std::move(outcome.indefinite_share);
    output.hessian = std::move(outcome.hessian);
    output.weight_scale = weight_scale(inputs.event_weights);
    return output;
}

}  // namespace tessfold::fit
