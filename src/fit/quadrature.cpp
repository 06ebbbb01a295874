#include "quadrature.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>

#include "format.hpp"
#include "vector_log.hpp"

namespace tessfold::fit {

namespace {

constexpr std::size_t kRulePoints = 15;

// The 15-point Kronrod rule on [-1, 1], nodes ascending; the 7-point Gauss
// rule sits on the odd-indexed nodes (its weights are zero elsewhere). The
// Kronrod rule is exact for polynomials of degree 22, the Gauss rule for 13.
constexpr std::array<double, kRulePoints> kNodes = {
    -0.991455371120812639206854697526329, -0.949107912342758524526189684047851, -0.864864423359769072789712788640926,
    -0.741531185599394439863864773280788, -0.586087235467691130294144845693013, -0.405845151377397166906606412076961,
    -0.207784955007898467600689403773245, 0.0,                                   0.207784955007898467600689403773245,
    0.405845151377397166906606412076961,  0.586087235467691130294144845693013,  0.741531185599394439863864773280788,
    0.864864423359769072789712788640926,  0.949107912342758524526189684047851,  0.991455371120812639206854697526329,
};
constexpr std::array<double, kRulePoints> kKronrodWeights = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204, 0.104790010322250183839876322541518,
    0.140653259715525918745189590510238, 0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714, 0.204432940075298892414161999234649,
    0.190350578064785409913256402421014, 0.169004726639267902826583426598550, 0.140653259715525918745189590510238,
    0.104790010322250183839876322541518, 0.063092092629978553290700663189204, 0.022935322010529224963732008058970,
};
constexpr std::array<double, kRulePoints> kGaussWeights = {
    0.0, 0.129484966168869693270611432679082, 0.0, 0.279705391489276667901467771423780,
    0.0, 0.381830050505118944950369775488975, 0.0, 0.417959183673469387755102040816327,
    0.0, 0.381830050505118944950369775488975, 0.0, 0.279705391489276667901467771423780,
    0.0, 0.129484966168869693270611432679082, 0.0,
};

// The tensor product of the rule over n_dim axes, nodes in row-major order
// of their 1-D indices (axis 0 slowest). `difference` holds one row per axis
// k: the product weights with Kronrod replaced by Kronrod - Gauss on axis k,
// so that row k applied to the values estimates the error along axis k.
struct ProductRule {
    std::size_t n_dim = 0;
    std::size_t n_nodes = 0;
    std::vector<std::array<std::size_t, kMaxQuadratureDimensions>> index;
    std::vector<double> kronrod;
    std::vector<double> difference;
};

ProductRule product_rule(std::size_t n_dim) {
    ProductRule rule;
    rule.n_dim = n_dim;
    rule.n_nodes = 1;
    for (std::size_t k = 0; k < n_dim; ++k) rule.n_nodes *= kRulePoints;
    rule.index.resize(rule.n_nodes);
    rule.kronrod.assign(rule.n_nodes, 1.0);
    rule.difference.assign(n_dim * rule.n_nodes, 1.0);
    for (std::size_t q = 0; q < rule.n_nodes; ++q) {
        std::size_t rest = q;
        for (std::size_t k = n_dim; k-- > 0;) {
            const std::size_t j = rest % kRulePoints;
            rest /= kRulePoints;
            rule.index[q][k] = j;
            rule.kronrod[q] *= kKronrodWeights[j];
            for (std::size_t axis = 0; axis < n_dim; ++axis) {
                rule.difference[axis * rule.n_nodes + q] *=
                    axis == k ? kKronrodWeights[j] - kGaussWeights[j] : kKronrodWeights[j];
            }
        }
    }
    return rule;
}

// One region of the box with its estimates: per function f, estimate[f] and
// error[f] = sum over the axes of axis_error[f * n_dim + k]. excess[f] is
// the logarithm of how far a peak the rule has not resolved may rise above
// the greatest value at the nodes (see hidden_excess), and peak[f] marks
// the regions where that rise may matter to the integral. inner_maximum[f]
// marks a greatest value off the outer layer along an axis whose error is
// not small against the estimate.
struct Region {
    std::array<Interval, kMaxQuadratureDimensions> box{};
    std::vector<double> estimate;
    std::vector<double> error;
    std::vector<double> axis_error;
    std::vector<double> excess;
    std::vector<char> inner_maximum;
    std::vector<char> peak;
};

// A region's error along an axis above this part of its estimate leaves the
// values along it unresolved.
constexpr double kUnresolvedPart = 1e-3;
// A maximum narrower than this part of the spacing of the nodes around it
// (as the width of a Gaussian) lies between them unresolved.
constexpr double kResolvedWidth = 0.25;

// The rise above `top` (a logarithm) of the vertex of the parabola through
// (x_i, l_i), x0 < x1 < x2, when it is concave and narrower than
// kResolvedWidth of the spacing (as a Gaussian, for which the parabola of the
// logarithms is exact), else 0. Newton's form l0 + s (x - x0) + q (x - x0)
// (x - x1); a Gaussian of width w has q = -1 / (2 w^2).
double narrow_rise(const std::array<double, 3>& x, const std::array<double, 3>& l, double top) {
    const double s = (l[1] - l[0]) / (x[1] - x[0]);
    const double q = ((l[2] - l[1]) / (x[2] - x[1]) - s) / (x[2] - x[0]);
    const double width = kResolvedWidth * 0.5 * (x[2] - x[0]);
    if (!(q < -0.5 / (width * width))) return 0.0;
    const double vertex = 0.5 * (x[0] + x[1]) - s / (2.0 * q);
    return std::max(0.0, l[0] + s * (vertex - x[0]) + q * (vertex - x[0]) * (vertex - x[1]) - top);
}

// How far a peak may rise above the greatest value at a region's nodes, as
// the logarithm of the ratio (infinite when unknown), or 0. Along an axis k
// where that value lies at a node j off the region's outer layer (1-D index
// neither 0 nor 14) and the error along k is not small against the
// estimate, a maximum may lie between the nodes unseen, however small its
// part of the integral looks: a peak narrow against the node spacing, whose
// tails alone reached the nodes. The logarithms of the values at j and its
// neighbours along k give a parabola (narrow_rise); where the value on one
// side has underflowed to zero, the two nodes on the other side take its
// place, and where no three values remain the rise is unknown. The tail of
// a peak outside the region along k has its greatest value on the outer
// layer, facing the peak; a resolved maximum has a small error along k, or
// a width the nodes follow; a plateau or a step has no narrow parabola.
double hidden_excess(const ProductRule& rule, const double* v, double estimate, const double* axis_error,
                     char& inner_maximum) {
    inner_maximum = 0;
    const auto top = static_cast<std::size_t>(std::max_element(v, v + rule.n_nodes) - v);
    constexpr double kLeast = std::numeric_limits<double>::min();
    if (!(v[top] >= kLeast) || !std::isfinite(v[top])) return 0.0;
    const double log_top = scalar_log(v[top]);
    const auto& index = rule.index[top];
    double excess = 0.0;
    std::size_t stride = rule.n_nodes;
    for (std::size_t k = 0; k < rule.n_dim; ++k) {
        stride /= kRulePoints;
        const std::size_t j = index[k];
        if (j == 0 || j + 1 == kRulePoints || !(axis_error[k] > kUnresolvedPart * std::abs(estimate))) continue;
        inner_maximum = 1;
        // The value at 1-D index i along k, on the line through the top node.
        const auto at = [&](std::size_t i) { return v[top - j * stride + i * stride]; };
        const bool below = at(j - 1) >= kLeast;
        const bool above = at(j + 1) >= kLeast;
        std::size_t first = j - 1;
        bool three = below && above;
        if (!below && above) {
            first = j;
            three = j + 2 < kRulePoints && at(j + 2) >= kLeast;
        } else if (below && !above) {
            first = j >= 2 ? j - 2 : 0;
            three = j >= 2 && at(j - 2) >= kLeast;
        }
        if (!three) {
            excess = std::numeric_limits<double>::infinity();
            continue;
        }
        const std::array<double, 3> x = {kNodes[first], kNodes[first + 1], kNodes[first + 2]};
        const std::array<double, 3> l = {scalar_log(at(first)), scalar_log(at(first + 1)), scalar_log(at(first + 2))};
        excess = std::max(excess, narrow_rise(x, l, log_top));
    }
    return excess;
}

std::string format_point(std::span<const double> point) {
    std::string text = "(";
    for (std::size_t k = 0; k < point.size(); ++k) text += (k > 0 ? ", " : "") + format_double(point[k]);
    return text + ")";
}

Status check_arguments(std::size_t n_functions, std::span<const Interval> box, const QuadratureSettings& settings) {
    if (n_functions == 0) return SPlotError::invalid_input("at least one integrand is required");
    if (box.empty() || box.size() > kMaxQuadratureDimensions) {
        return SPlotError::invalid_input("the box must have 1 to 3 dimensions, not " + std::to_string(box.size()));
    }
    for (std::size_t k = 0; k < box.size(); ++k) {
        const std::string axis = "axis " + std::to_string(k) + " of the box is (" + format_double(box[k].low) +
                                 ", " + format_double(box[k].high) + "): ";
        if (!std::isfinite(box[k].low) || !std::isfinite(box[k].high)) {
            return SPlotError::invalid_input(axis + "its bounds must be finite");
        }
        if (!(box[k].low < box[k].high)) return SPlotError::invalid_input(axis + "low must be less than high");
        if (!std::isfinite(box[k].high - box[k].low)) {
            return SPlotError::invalid_input(axis + "its width overflows a double");
        }
    }
    if (!(settings.relative_tolerance >= 0.0) || !(settings.absolute_tolerance >= 0.0)) {
        return SPlotError::invalid_input("the tolerances must be non-negative: relative " +
                                         format_double(settings.relative_tolerance) + ", absolute " +
                                         format_double(settings.absolute_tolerance));
    }
    return ok_status();
}

// Fills `nodes` with every node of every region in `fresh`, in order.
void place_nodes(const ProductRule& rule, std::span<const Region> fresh, std::vector<double>& nodes) {
    nodes.resize(fresh.size() * rule.n_nodes * rule.n_dim);
    double* out = nodes.data();
    for (const Region& region : fresh) {
        std::array<double, kMaxQuadratureDimensions> center{};
        std::array<double, kMaxQuadratureDimensions> half{};
        for (std::size_t k = 0; k < rule.n_dim; ++k) {
            half[k] = 0.5 * (region.box[k].high - region.box[k].low);
            center[k] = region.box[k].low + half[k];
        }
        for (std::size_t q = 0; q < rule.n_nodes; ++q) {
            for (std::size_t k = 0; k < rule.n_dim; ++k) *out++ = center[k] + half[k] * kNodes[rule.index[q][k]];
        }
    }
}

// Calls the integrand on every node of `fresh` and gives each region its estimates.
Status evaluate_level(const BatchIntegrand& integrand, const ProductRule& rule, std::size_t n_functions,
                      std::span<Region> fresh) {
    std::vector<double> nodes;
    place_nodes(rule, fresh, nodes);
    const std::size_t n_nodes = fresh.size() * rule.n_nodes;
    std::vector<double> values(n_functions * n_nodes, 0.0);
    TF_TRY([[maybe_unused]] const Unit called, integrand(nodes, values));
    for (std::size_t f = 0; f < n_functions; ++f) {
        const double* row = values.data() + f * n_nodes;
        const auto bad = std::find_if(row, row + n_nodes, [](double v) { return !std::isfinite(v); });
        if (bad == row + n_nodes) continue;
        const auto node = static_cast<std::size_t>(bad - row);
        return SPlotError::invalid_input(
            "integrand " + std::to_string(f) + " is " + format_double(*bad) + " at " +
            format_point(std::span<const double>(nodes).subspan(node * rule.n_dim, rule.n_dim)));
    }
    for (std::size_t r = 0; r < fresh.size(); ++r) {
        Region& region = fresh[r];
        double volume = 1.0;
        for (std::size_t k = 0; k < rule.n_dim; ++k) volume *= 0.5 * (region.box[k].high - region.box[k].low);
        region.estimate.assign(n_functions, 0.0);
        region.error.assign(n_functions, 0.0);
        region.axis_error.assign(n_functions * rule.n_dim, 0.0);
        region.excess.assign(n_functions, 0.0);
        region.inner_maximum.assign(n_functions, 0);
        region.peak.assign(n_functions, 0);
        for (std::size_t f = 0; f < n_functions; ++f) {
            const double* v = values.data() + f * n_nodes + r * rule.n_nodes;
            region.estimate[f] = volume * std::inner_product(v, v + rule.n_nodes, rule.kronrod.begin(), 0.0);
            for (std::size_t k = 0; k < rule.n_dim; ++k) {
                const double* weights = rule.difference.data() + k * rule.n_nodes;
                const double e = std::abs(volume * std::inner_product(v, v + rule.n_nodes, weights, 0.0));
                region.axis_error[f * rule.n_dim + k] = e;
                region.error[f] += e;
            }
            region.excess[f] = hidden_excess(rule, v, region.estimate[f], &region.axis_error[f * rule.n_dim],
                                             region.inner_maximum[f]);
        }
    }
    return ok_status();
}

// Whether the rise of a hidden peak above region's values (a Gaussian
// volume grows with its height) could move integral f by more than its
// target: |estimate| (e^excess - 1) > target.
bool hidden_peak_matters(const Region& region, std::size_t f, double target) {
    const double estimate = std::abs(region.estimate[f]);
    if (!(region.excess[f] > 0.0) || !(estimate > 0.0)) return false;
    const double ratio = 1.0 + target / estimate;
    return std::isfinite(ratio) && region.excess[f] > scalar_log(ratio);
}

// Neumaier's compensated sum of one field over the regions.
double region_sum(std::span<const Region> regions, std::size_t f, bool errors) {
    double sum = 0.0;
    double compensation = 0.0;
    for (const Region& region : regions) {
        const double term = errors ? region.error[f] : region.estimate[f];
        const double t = sum + term;
        compensation += std::abs(sum) >= std::abs(term) ? (sum - t) + term : (term - t) + sum;
        sum = t;
    }
    return sum + compensation;
}

// How much region r must be halved: for every integrand short of its target,
// the regions with the largest errors are taken until the rest would meet
// half the target; a region's priority is its largest error relative to a
// target that took it.
std::vector<double> split_priorities(std::span<const Region> regions, std::span<const Integral> totals,
                                     std::span<const double> targets) {
    std::vector<double> priority(regions.size(), 0.0);
    // An unresolved peak is split whatever its error, after the regions that
    // hold back an integral short of its target.
    for (std::size_t r = 0; r < regions.size(); ++r) {
        for (std::size_t f = 0; f < totals.size(); ++f) {
            if (regions[r].peak[f]) priority[r] = std::numeric_limits<double>::min();
        }
    }
    std::vector<std::size_t> order(regions.size());
    for (std::size_t f = 0; f < totals.size(); ++f) {
        if (totals[f].error <= targets[f]) continue;
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return regions[a].error[f] > regions[b].error[f]; });
        const double scale = std::max(targets[f], std::numeric_limits<double>::min());
        double remaining = totals[f].error;
        for (const std::size_t r : order) {
            if (remaining <= 0.5 * targets[f] || !(regions[r].error[f] > 0.0)) break;
            priority[r] = std::max(priority[r], regions[r].error[f] / scale);
            remaining -= regions[r].error[f];
        }
    }
    return priority;
}

// The axis to halve region r along: the one with the largest error relative
// to the targets of the integrands still short of them, among the axes whose
// midpoint still lies strictly inside; n_dim when none does.
std::size_t split_axis(const Region& region, std::size_t n_dim, std::span<const Integral> totals,
                       std::span<const double> targets) {
    std::array<double, kMaxQuadratureDimensions> score{};
    for (std::size_t f = 0; f < totals.size(); ++f) {
        // An unresolved peak's axes weigh by their part of the region's error.
        const bool short_of_target = totals[f].error > targets[f];
        if (!short_of_target && !region.peak[f]) continue;
        const double scale = short_of_target ? std::max(targets[f], std::numeric_limits<double>::min()) : region.error[f];
        for (std::size_t k = 0; k < n_dim; ++k) score[k] += region.axis_error[f * n_dim + k] / scale;
    }
    std::size_t best = n_dim;
    for (std::size_t k = 0; k < n_dim; ++k) {
        const Interval& axis = region.box[k];
        const double middle = axis.low + 0.5 * (axis.high - axis.low);
        if (!(axis.low < middle && middle < axis.high)) continue;
        if (best == n_dim || score[k] > score[best]) best = k;
    }
    return best;
}

// Halves at most `max_splits` regions, the highest priorities first; the
// halves are returned and their parents leave `regions`.
std::vector<Region> split_regions(std::vector<Region>& regions, std::size_t n_dim, std::span<const Integral> totals,
                                  std::span<const double> targets, std::size_t max_splits) {
    const std::vector<double> priority = split_priorities(regions, totals, targets);
    std::vector<std::size_t> candidates;
    for (std::size_t r = 0; r < regions.size(); ++r) {
        if (priority[r] > 0.0) candidates.push_back(r);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](std::size_t a, std::size_t b) { return priority[a] > priority[b]; });
    std::vector<Region> halves;
    std::vector<bool> split(regions.size(), false);
    for (const std::size_t r : candidates) {
        if (halves.size() / 2 >= max_splits) break;
        const std::size_t axis = split_axis(regions[r], n_dim, totals, targets);
        if (axis == n_dim) continue;
        Interval& range = regions[r].box[axis];
        const double middle = range.low + 0.5 * (range.high - range.low);
        Region lower;
        lower.box = regions[r].box;
        lower.box[axis].high = middle;
        Region upper;
        upper.box = regions[r].box;
        upper.box[axis].low = middle;
        halves.push_back(std::move(lower));
        halves.push_back(std::move(upper));
        split[r] = true;
    }
    std::size_t kept = 0;
    for (std::size_t r = 0; r < regions.size(); ++r) {
        if (split[r]) continue;
        if (kept != r) regions[kept] = std::move(regions[r]);
        ++kept;
    }
    regions.resize(kept);
    return halves;
}

// The first level's regions: every axis cut into `divisions` equal parts (by
// dimension when zero), the parts' bounds computed from the axis's own ends.
std::vector<Region> initial_regions(std::span<const Interval> box, std::size_t divisions) {
    static constexpr std::array<std::size_t, kMaxQuadratureDimensions> kDefaultDivisions = {16, 4, 2};
    const std::size_t parts = divisions > 0 ? divisions : kDefaultDivisions[box.size() - 1];
    std::size_t count = 1;
    for (std::size_t k = 0; k < box.size(); ++k) count *= parts;
    std::vector<Region> regions(count);
    for (std::size_t r = 0; r < count; ++r) {
        std::size_t rest = r;
        for (std::size_t k = box.size(); k-- > 0;) {
            const std::size_t j = rest % parts;
            rest /= parts;
            const double width = box[k].high - box[k].low;
            const double n = static_cast<double>(parts);
            regions[r].box[k].low = j == 0 ? box[k].low : box[k].low + width * (static_cast<double>(j) / n);
            regions[r].box[k].high = j + 1 == parts ? box[k].high : box[k].low + width * (static_cast<double>(j + 1) / n);
        }
    }
    return regions;
}

}  // namespace

Result<Quadrature> integrate(const BatchIntegrand& integrand, std::size_t n_functions, std::span<const Interval> box,
                             const QuadratureSettings& settings) {
    TF_TRY([[maybe_unused]] const Unit checked, check_arguments(n_functions, box, settings));
    const ProductRule rule = product_rule(box.size());
    std::vector<Region> regions;
    std::vector<Region> pending = initial_regions(box, settings.initial_divisions);
    if (settings.max_evaluations / rule.n_nodes < pending.size()) {
        return SPlotError::invalid_input("max_evaluations is " + std::to_string(settings.max_evaluations) +
                                         ": the first level alone needs " +
                                         std::to_string(pending.size() * rule.n_nodes));
    }
    Quadrature out;
    out.integrals.resize(n_functions);
    std::vector<double> targets(n_functions, 0.0);
    while (!pending.empty()) {
        TF_TRY([[maybe_unused]] const Unit evaluated, evaluate_level(integrand, rule, n_functions, pending));
        out.evaluations += pending.size() * rule.n_nodes;
        ++out.levels;
        std::move(pending.begin(), pending.end(), std::back_inserter(regions));
        bool all_converged = true;
        for (std::size_t f = 0; f < n_functions; ++f) {
            Integral& integral = out.integrals[f];
            integral.value = region_sum(regions, f, false);
            integral.error = region_sum(regions, f, true);
            targets[f] = std::max(settings.absolute_tolerance, settings.relative_tolerance * std::abs(integral.value));
            integral.converged = integral.error <= targets[f];
            // Met only by the absolute tolerance, the integral is tiny at
            // every node, as where a peak between the nodes is all there is:
            // then every inner maximum is hunted.
            const bool tiny =
                integral.converged && !(integral.error <= settings.relative_tolerance * std::abs(integral.value));
            integral.unresolved_peaks = 0;
            for (Region& region : regions) {
                const bool hunted = hidden_peak_matters(region, f, targets[f]) || (tiny && region.inner_maximum[f]);
                region.peak[f] = hunted ? 1 : 0;
                integral.unresolved_peaks += region.peak[f];
            }
            all_converged = all_converged && integral.converged && integral.unresolved_peaks == 0;
        }
        if (all_converged) break;
        const std::size_t affordable = (settings.max_evaluations - out.evaluations) / rule.n_nodes;
        pending = split_regions(regions, rule.n_dim, out.integrals, targets, affordable / 2);
    }
    for (std::size_t f = 0; f < n_functions; ++f) {
        Integral& integral = out.integrals[f];
        const bool relative_met = integral.error <= settings.relative_tolerance * std::abs(integral.value);
        integral.peak_may_be_missed =
            integral.unresolved_peaks > 0 || !(integral.value > 0.0) || (integral.converged && !relative_met);
    }
    return out;
}

}  // namespace tessfold::fit
