#include "mixture_derivatives.hpp"

#include <cmath>

#include "central_differences.hpp"

namespace tessfold::fit {

namespace {

// One shape parameter's step, theta_p +- h: the PDF values on both sides
// (plus event-major, minus one column per PDF) and what the differences use.
struct StepColumns {
    std::size_t K;
    std::size_t n_events;
    const double* plus;
    const double* const* minus;
    const double* yields;
    const double* densities;
    const double* inverse_densities;
    const double* weights;
    double inverse_width;   // 1 / (2 h)
    double inverse_square;  // 1 / h^2
};

struct StepSums {
    double second = 0.0;    // sum_e w_e D_pp(e) / D_e
    double diagonal = 0.0;  // sum_e w_e (D_pp / D - (D_p / D)^2)
};

// The per-event first differences of each f_k (gradient, event-major) and of
// ln D (log_gradient), and the sums of the second differences, in event
// order. KC is K when known at compile time, or 0.
template <std::size_t KC>
StepSums step_differences(const StepColumns& in, double* gradient, double* log_gradient) {
    const std::size_t K = KC == 0 ? in.K : KC;
    StepSums sums;
    for (std::size_t e = 0; e < in.n_events; ++e) {
        double density_plus = -0.0;
        double density_minus = -0.0;
        for (std::size_t k = 0; k < K; ++k) {
            const double up = in.plus[e * K + k];
            const double down = in.minus[k][e];
            density_plus += in.yields[k] * up;
            density_minus += in.yields[k] * down;
            gradient[e * K + k] = (up - down) * in.inverse_width;
        }
        const double density = in.densities[e];
        const double ratio = (density_plus - density_minus) * in.inverse_width * in.inverse_densities[e];
        const double second =
            ((density_plus - density) + (density_minus - density)) * in.inverse_square * in.inverse_densities[e];
        log_gradient[e] = ratio;
        sums.second += in.weights[e] * second;
        sums.diagonal += in.weights[e] * (second - ratio * ratio);
    }
    return sums;
}

}  // namespace

Result<std::vector<const double*>> mixture_columns(const WeightedMixture& mixture, std::span<const double> values) {
    if (stop_requested(mixture.stop)) return SPlotError::interrupted();
    ShapeValueMap shape;
    for (std::size_t p = 0; p < mixture.names.size(); ++p) shape[mixture.names[p]] = values[p];
    TF_TRY(LentColumns lent, lend_columns(mixture.pdfs, *mixture.events, shape, ValueCheck::Now, mixture.label));
    return std::move(lent.columns);
}

namespace {

double density_at(std::span<const double* const> columns, std::span<const double> yields, std::size_t e) {
    double density = -0.0;
    for (std::size_t k = 0; k < yields.size(); ++k) density += yields[k] * columns[k][e];
    return density;
}

}  // namespace

Result<std::vector<double>> mixture_values(const WeightedMixture& mixture, std::span<const double> values) {
    TF_TRY(const std::vector<const double*> columns, mixture_columns(mixture, values));
    const std::size_t K = columns.size();
    const std::size_t n_events = mixture.events->size();
    std::vector<double> f(n_events * K);
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t e = 0; e < n_events; ++e) f[e * K + k] = columns[k][e];
    }
    return f;
}

Result<std::vector<double>> mixture_densities(const WeightedMixture& mixture, std::span<const double> f) {
    const std::size_t K = mixture.yields.size();
    const std::size_t n_events = mixture.events->size();
    std::vector<double> densities(n_events);
    for (std::size_t e = 0; e < n_events; ++e) {
        double density = -0.0;
        for (std::size_t k = 0; k < K; ++k) density += mixture.yields[k] * f[e * K + k];
        if (!(std::isfinite(density) && density > 0.0)) {
            return SPlotError::optimization(mixture.density_name + " is not positive for event " + std::to_string(e));
        }
        densities[e] = density;
    }
    return densities;
}

Result<MixtureDerivatives> mixture_derivatives(const WeightedMixture& mixture, std::span<const double> values,
                                               std::span<const double> densities,
                                               const ComponentGradientSink& sink) {
    const std::size_t K = mixture.yields.size();
    const std::size_t P = values.size();
    const std::size_t n_events = densities.size();
    const std::span<const double> w = mixture.weights;
    MixtureDerivatives out;
    out.log_gradient.assign(P * n_events, 0.0);
    out.log_hessian = Matrix::Zero(static_cast<Eigen::Index>(P), static_cast<Eigen::Index>(P));
    // sum_e w_e D_pp(e) / D_e, which the mixed second differences subtract.
    std::vector<double> second_sums(P, 0.0);
    std::vector<double> steps(P);
    std::vector<double> gradient(n_events * K);
    std::vector<double> shifted(values.begin(), values.end());
    // Divisions by D_e and by the steps done once: the loops multiply.
    std::vector<double> inverse_densities(n_events);
    for (std::size_t e = 0; e < n_events; ++e) inverse_densities[e] = 1.0 / densities[e];
    for (std::size_t p = 0; p < P; ++p) {
        const double h = derivative_step(values[p]);
        steps[p] = h;
        shifted[p] = values[p] + h;
        TF_TRY(const std::vector<double> plus, mixture_values(mixture, shifted));
        shifted[p] = values[p] - h;
        TF_TRY(const std::vector<const double*> minus, mixture_columns(mixture, shifted));
        shifted[p] = values[p];
        double* log_gradient = out.log_gradient.data() + p * n_events;
        const double inverse_width = 1.0 / (h + h);
        const double inverse_square = 1.0 / (h * h);
        const StepColumns columns{K, n_events, plus.data(), minus.data(), mixture.yields.data(), densities.data(),
                                  inverse_densities.data(), w.data(), inverse_width, inverse_square};
        const StepSums sums = with_component_count(K, [&](auto known) {
            return step_differences<decltype(known)::value>(columns, gradient.data(), log_gradient);
        });
        second_sums[p] = sums.second;
        out.log_hessian(p, p) = sums.diagonal;
        if (sink) {
            TF_TRY([[maybe_unused]] const Unit sunk, sink(p, gradient));
        }
    }

    std::vector<double> density_up(n_events);
    // Pairs with the last parameters first: a PDF that reads only one of the
    // two is asked again for a point of the single steps above, which a PDF
    // that remembers its last few points still holds before the pairs' new
    // corner points push it out (the order changes no value).
    for (std::size_t q = P; q-- > 1;) {
        for (std::size_t p = 0; p < q; ++p) {
            shifted[p] = values[p] + steps[p];
            shifted[q] = values[q] + steps[q];
            TF_TRY(const std::vector<const double*> up, mixture_columns(mixture, shifted));
            for (std::size_t e = 0; e < n_events; ++e) density_up[e] = density_at(up, mixture.yields, e);
            shifted[p] = values[p] - steps[p];
            shifted[q] = values[q] - steps[q];
            TF_TRY(const std::vector<const double*> down, mixture_columns(mixture, shifted));
            shifted[p] = values[p];
            shifted[q] = values[q];
            const double* gradient_p = out.log_gradient.data() + p * n_events;
            const double* gradient_q = out.log_gradient.data() + q * n_events;
            double corners = 0.0;
            double cross = 0.0;
            for (std::size_t e = 0; e < n_events; ++e) {
                const double density = densities[e];
                const double density_down = density_at(down, mixture.yields, e);
                corners += w[e] * (((density_up[e] - density) + (density_down - density)) * inverse_densities[e]);
                cross += w[e] * (gradient_p[e] * gradient_q[e]);
            }
            const double hp = steps[p];
            const double hq = steps[q];
            const double mixed = (corners - hp * hp * second_sums[p] - hq * hq * second_sums[q]) / (2.0 * hp * hq);
            out.log_hessian(p, q) = mixed - cross;
            out.log_hessian(q, p) = mixed - cross;
        }
    }
    return out;
}

}  // namespace tessfold::fit
