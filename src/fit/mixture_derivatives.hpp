#pragma once

// Per-event derivatives of a weighted mixture D_e = sum_k N_k f_k(x_e; theta)
// along its shape parameters theta, by central differences with the steps of
// the likelihood's numerical derivatives. A normalised PDF h alone (K = 1,
// N = 1) is the special case the weighted control fit uses.

#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "model.hpp"
#include "pdf_columns.hpp"

namespace tessfold::fit {

struct WeightedMixture {
    const EventRows* events = nullptr;
    PdfList pdfs;
    std::span<const double> yields;   // K
    std::span<const double> weights;  // one per event
    std::span<const std::string> names;  // theta_1 .. theta_P
    PdfLabel label;
    // How a density that is not positive is named in its error.
    std::string density_name = "mixture density";
    const StopCheck* stop = nullptr;
};

// The K PDFs' value columns at `values` (one per name), lent with every
// check made before the next PDF is called (pdf_columns.hpp); each valid
// until its PDF is called again.
Result<std::vector<const double*>> mixture_columns(const WeightedMixture& mixture, std::span<const double> values);

// Calls use(std::integral_constant<std::size_t, K>{}) for K from 1 to 4 and
// with 0 for any other K, so that loops over the K components compile with
// K known (their sums then stay in registers).
template <typename Use>
decltype(auto) with_component_count(std::size_t K, Use&& use) {
    switch (K) {
        case 1: return use(std::integral_constant<std::size_t, 1>{});
        case 2: return use(std::integral_constant<std::size_t, 2>{});
        case 3: return use(std::integral_constant<std::size_t, 3>{});
        case 4: return use(std::integral_constant<std::size_t, 4>{});
        default: return use(std::integral_constant<std::size_t, 0>{});
    }
}

// The PDFs' values at `values` (one per name), f_k(e) at e K + k, with the
// engine's checks on each PDF's output.
Result<std::vector<double>> mixture_values(const WeightedMixture& mixture, std::span<const double> values);

// D_e = sum_k N_k f_k(e) from -0.0, left to right, for values laid out as
// mixture_values's; an error names the first event whose density is not
// finite and positive.
Result<std::vector<double>> mixture_densities(const WeightedMixture& mixture, std::span<const double> f);

struct MixtureDerivatives {
    // d ln D_e / d theta_p = D_p / D at p N + e.
    std::vector<double> log_gradient;
    // sum_e w_e d^2 ln D_e / d theta_p d theta_q = sum_e w_e (D_pq / D - D_p D_q / D^2).
    Matrix log_hessian;
};

// Receives, once per parameter p, df_k(e)/dtheta_p at e K + k.
using ComponentGradientSink = std::function<Status(std::size_t p, std::span<const double> gradient)>;

// The derivatives at `values`, given the densities D there. Costs 2P calls of the PDFs for the first derivatives
// (with the diagonal second derivatives) and 2 per pair of parameters for
// the mixed ones, which use the diagonal: (D++ + D-- - 2D - h_p^2 D_pp -
// h_q^2 D_qq) / (2 h_p h_q). `sink` may be empty.
Result<MixtureDerivatives> mixture_derivatives(const WeightedMixture& mixture, std::span<const double> values,
                                               std::span<const double> densities,
                                               const ComponentGradientSink& sink);

}  // namespace tessfold::fit
