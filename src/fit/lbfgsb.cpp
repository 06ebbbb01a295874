#include "lbfgsb.hpp"

#include "conditional.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

namespace tessfold::fit {

using Eigen::MatrixXd;
using Eigen::VectorXd;

Result<ConvergenceTest> ConvergenceTest::create(Kind kind, double threshold) {
    if (!(threshold > 0.0)) {
        return SPlotError::minimizer(
            MinimizerError(MinimizerError::Kind::Configuration, "eps_abs must be greater than 0"));
    }
    return ConvergenceTest(kind, threshold);
}

Status LbfgsbSettings::check() const {
    const auto refuse = [](const char* text) {
        return SPlotError::minimizer(MinimizerError(MinimizerError::Kind::Configuration, text));
    };
    if (memory == 0) return refuse("the limited memory must keep at least one pair");
    if (!(0.0 < c1 && c1 < c2 && c2 < 1.0)) return refuse("the line search needs 0 < c1 < c2 < 1");
    if (!(max_step > 0.0 && std::isfinite(max_step))) return refuse("the largest step must be finite and positive");
    if (bracket_iterations < 1 || zoom_iterations < 1) return refuse("the line search needs at least one iteration per phase");
    if (max_steps && *max_steps == 0) return refuse("the step limit must be positive");
    return ok_status();
}

Result<Lbfgsb> Lbfgsb::configure(std::vector<Bound> bounds, LbfgsbSettings settings) {
    for (const Bound& b : bounds) {
        if (std::isnan(b.lower) || std::isnan(b.upper) || !(b.lower < b.upper)) {
            return SPlotError::minimizer(MinimizerError(MinimizerError::Kind::Configuration,
                                                        "bounds must be ordered and must not contain NaN"));
        }
    }
    TF_TRY([[maybe_unused]] const Unit checked, settings.check());
    return Lbfgsb(std::move(bounds), std::move(settings));
}

MinimizerStatus MinimizerStatus::converged(ConvergenceTest::Kind test) noexcept {
    switch (test) {
        case ConvergenceTest::Kind::ObjectiveChange: return MinimizerStatus(Kind::ObjectiveChange);
        case ConvergenceTest::Kind::GradientNorm: return MinimizerStatus(Kind::GradientNorm);
        case ConvergenceTest::Kind::ProjectedGradient: break;
    }
    return MinimizerStatus(Kind::ProjectedGradient);
}

bool MinimizerStatus::succeeded() const noexcept {
    return kind_ == Kind::ObjectiveChange || kind_ == Kind::GradientNorm || kind_ == Kind::ProjectedGradient;
}

std::string_view MinimizerStatus::word() const noexcept {
    switch (kind_) {
        case Kind::Initialized: return "Initialized";
        case Kind::Stepped: return "Step";
        case Kind::StepLimit: return "Message";
        case Kind::ObjectiveChange:
        case Kind::GradientNorm:
        case Kind::ProjectedGradient: break;
    }
    return "Success";
}

std::string MinimizerStatus::text() const {
    switch (kind_) {
        case Kind::ObjectiveChange: return "F_EVAL CONVERGED";
        case Kind::GradientNorm: return "GRADIENT CONVERGED";
        case Kind::ProjectedGradient: return "PROJECTED GRADIENT WITHIN TOLERANCE";
        case Kind::StepLimit: return "Maximum number of steps reached (" + std::to_string(max_steps_) + ")";
        case Kind::Initialized:
        case Kind::Stepped: break;
    }
    return "";
}

std::string MinimizerStatus::to_string() const {
    std::string text_part = text();
    std::string out(word());
    if (!text_part.empty()) out += ": " + text_part;
    return out;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Pair {
    VectorXd s;
    VectorXd y;
};

// The problem state shared by the steps of one run.
struct Problem {
    const std::vector<Bound>& bounds;
    std::size_t n;

    bool has_lower(std::size_t i) const { return std::isfinite(bounds[i].lower); }
    bool has_upper(std::size_t i) const { return std::isfinite(bounds[i].upper); }

    void project(VectorXd& x) const {
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = std::min(std::max(x[i], bounds[i].lower), bounds[i].upper);
        }
    }
};

// The initial matrix B0 of the limited-memory update. Usually theta*I with
// theta = y'y/s'y of the newest pair (I without pairs). Where the objective
// estimates the Hessian's diagonal, B0 is that diagonal instead: yields and
// shape parameters have curvatures many orders of magnitude apart (about 1/N
// against N/sigma^2), which no single theta matches, and a scalar B0 then
// needs dozens of iterations to learn the scale of each direction.
VectorXd initial_scale(const std::deque<Pair>& memory, const VectorXd& curvature, std::size_t n) {
    const double theta =
        memory.empty() ? 1.0 : memory.back().y.squaredNorm() / memory.back().s.dot(memory.back().y);
    VectorXd scale = VectorXd::Constant(static_cast<Eigen::Index>(n), theta);
    if (curvature.size() != scale.size()) return scale;
    for (Eigen::Index i = 0; i < scale.size(); ++i) {
        if (std::isfinite(curvature[i]) && curvature[i] > 0.0) scale[i] = curvature[i];
    }
    // Keep B0 positive definite with a condition number below 1/eps.
    const double floor = scale.maxCoeff() * kEpsilon;
    return scale.cwiseMax(floor);
}

// The limited-memory matrix B: the BFGS recursion over the stored pairs
// (oldest first) from B0, which gives exactly the compact form B0 - W M W'
// of Byrd, Nocedal and Schnabel; for the few parameters of a fit the dense
// n x n form is the cheaper one.
MatrixXd limited_memory_matrix(const std::deque<Pair>& memory, const VectorXd& scale) {
    MatrixXd B = scale.asDiagonal();
    for (const Pair& p : memory) {
        const VectorXd Bs = B * p.s;
        const double sBs = p.s.dot(Bs);
        const double ys = p.y.dot(p.s);
        if (!(sBs > 0.0) || !(ys > 0.0)) continue;
        B += (p.y * p.y.transpose()) / ys - (Bs * Bs.transpose()) / sBs;
    }
    return B;
}

// Generalised Cauchy point: the first local minimiser of the quadratic model
// q(z) = g'z + z'Bz/2 along the projected steepest-descent path
// x(t) = P(x - t g), visiting the breakpoints where variables hit their bounds
// in increasing order. Returns the point and marks the variables it fixed.
VectorXd cauchy_point(const Problem& problem, const VectorXd& x, const VectorXd& g, const MatrixXd& B,
                      std::vector<bool>& fixed) {
    const std::size_t n = problem.n;
    VectorXd d = -g;
    std::vector<double> breakpoint(n, kInf);
    fixed.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (g[i] < 0.0 && problem.has_upper(i)) {
            breakpoint[i] = (x[i] - problem.bounds[i].upper) / g[i];
        } else if (g[i] > 0.0 && problem.has_lower(i)) {
            breakpoint[i] = (x[i] - problem.bounds[i].lower) / g[i];
        }
        if (breakpoint[i] <= 0.0) {
            // Already on the bound the gradient pushes against.
            d[i] = 0.0;
            fixed[i] = true;
        }
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i) {
        if (!fixed[i] && std::isfinite(breakpoint[i])) order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return breakpoint[a] < breakpoint[b]; });

    // z = x(t) - x; along a segment q'(t) = f1 + dt*f2 with f1 = g'd + d'Bz, f2 = d'Bd.
    VectorXd z = VectorXd::Zero(static_cast<Eigen::Index>(n));
    std::vector<double> reached(n, std::numeric_limits<double>::quiet_NaN());
    double f1 = g.dot(d);
    double f2 = d.dot(B * d);
    if (!(f1 < 0.0)) return x;
    double dt_min = f2 > 0.0 ? -f1 / f2 : kInf;
    double t_old = 0.0;
    for (std::size_t b : order) {
        const double dt = breakpoint[b] - t_old;
        if (dt_min < dt) break;
        z += dt * d;
        reached[b] = d[b] > 0.0 ? problem.bounds[b].upper : problem.bounds[b].lower;
        z[b] = reached[b] - x[b];
        d[b] = 0.0;
        fixed[b] = true;
        t_old = breakpoint[b];
        f1 = g.dot(d) + d.dot(B * z);
        f2 = d.dot(B * d);
        if (!(f1 < 0.0)) {
            dt_min = 0.0;
            break;
        }
        dt_min = f2 > 0.0 ? -f1 / f2 : kInf;
    }
    dt_min = std::max(dt_min, 0.0);
    if (std::isfinite(dt_min)) z += dt_min * d;
    VectorXd xc = x + z;
    // Variables fixed on the path sit exactly on the bound they reached.
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isnan(reached[i])) xc[i] = reached[i];
    }
    problem.project(xc);
    return xc;
}

// Direct primal subspace minimisation over the variables left free at the
// Cauchy point, then the projection-or-backtrack rule of Morales and Nocedal.
VectorXd subspace_point(const Problem& problem, const VectorXd& x, const VectorXd& g, const MatrixXd& B,
                        const VectorXd& xc, const std::vector<bool>& fixed) {
    const std::size_t n = problem.n;
    std::vector<Eigen::Index> free;
    for (std::size_t i = 0; i < n; ++i) {
        if (!fixed[i]) free.push_back(static_cast<Eigen::Index>(i));
    }
    if (free.empty()) return xc;
    const auto m = static_cast<Eigen::Index>(free.size());
    // Reduced gradient of the model at the Cauchy point and reduced matrix Z'BZ.
    const VectorXd model_gradient = g + B * (xc - x);
    VectorXd r(m);
    MatrixXd reduced(m, m);
    for (Eigen::Index a = 0; a < m; ++a) {
        r[a] = model_gradient[free[a]];
        for (Eigen::Index b = 0; b < m; ++b) reduced(a, b) = B(free[a], free[b]);
    }
    VectorXd du = reduced.ldlt().solve(-r);
    if (!du.allFinite()) du = -r;

    VectorXd projected = xc;
    for (Eigen::Index a = 0; a < m; ++a) projected[free[a]] += du[a];
    problem.project(projected);
    if (g.dot(projected - x) < 0.0) return projected;

    // Not a descent direction: take the longest feasible part of the step.
    double alpha = 1.0;
    for (Eigen::Index a = 0; a < m; ++a) {
        const auto i = static_cast<std::size_t>(free[a]);
        if (du[a] > 0.0 && problem.has_upper(i)) {
            alpha = std::min(alpha, (problem.bounds[i].upper - xc[free[a]]) / du[a]);
        } else if (du[a] < 0.0 && problem.has_lower(i)) {
            alpha = std::min(alpha, (problem.bounds[i].lower - xc[free[a]]) / du[a]);
        }
    }
    alpha = std::max(alpha, 0.0);
    VectorXd backtracked = xc;
    for (Eigen::Index a = 0; a < m; ++a) backtracked[free[a]] += alpha * du[a];
    problem.project(backtracked);
    return backtracked;
}

// Largest step along d before a variable reaches a bound, capped at `cap`.
double largest_step(const Problem& problem, const VectorXd& x, const VectorXd& d, double cap) {
    double step = cap;
    for (std::size_t i = 0; i < problem.n; ++i) {
        if (d[i] > 0.0 && problem.has_upper(i)) {
            step = std::min(step, (problem.bounds[i].upper - x[i]) / d[i]);
        } else if (d[i] < 0.0 && problem.has_lower(i)) {
            step = std::min(step, (problem.bounds[i].lower - x[i]) / d[i]);
        }
    }
    return std::max(step, 0.0);
}

std::vector<double> to_std(const VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }
VectorXd to_eigen(const std::vector<double>& v) {
    return Eigen::Map<const VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

struct Counters {
    std::uint64_t objective = 0;
    std::uint64_t gradient = 0;
};

struct Trial {
    double step = 0.0;
    double value = 0.0;
    bool has_gradient = false;
    VectorXd gradient;
    VectorXd curvature;
};

// Strong-Wolfe line search (Nocedal and Wright, Algorithms 3.5 and 3.6).
// Returns the accepted trial, nothing when the search gives up, or the
// objective's error. A trial's gradient is computed only where the search
// reads it: not at a point that fails the sufficient-decrease test or does not
// improve on the bracket's low end, where only its value decides.
class LineSearch {
public:
    LineSearch(const LbfgsbSettings& settings, const Objective& objective, Counters& counters, const VectorXd& x,
               const VectorXd& d)
        : settings_(settings), objective_(objective), counters_(counters), x_(x), d_(d) {}

    Result<std::optional<Trial>> run(double max_step) {
        // The search starts by evaluating its starting point afresh.
        TF_TRY(Trial start, evaluate(0.0));
        TF_TRY([[maybe_unused]] const Unit started, add_gradient(start));
        value0_ = start.value;
        slope0_ = start.gradient.dot(d_);
        if (!(slope0_ < 0.0)) return std::optional<Trial>();

        Trial previous = std::move(start);
        double step = std::min(1.0, max_step);
        for (int i = 1; i <= settings_.bracket_iterations; ++i) {
            TF_TRY(Trial trial, evaluate(step));
            if (!sufficient_decrease(trial) || (i > 1 && trial.value >= previous.value)) {
                return zoom(std::move(previous), std::move(trial));
            }
            TF_TRY([[maybe_unused]] const Unit trial_gradient, add_gradient(trial));
            const double slope = trial.gradient.dot(d_);
            if (std::fabs(slope) <= settings_.c2 * std::fabs(slope0_)) return std::optional<Trial>(std::move(trial));
            if (slope >= 0.0) return zoom(std::move(trial), std::move(previous));
            // Still descending at the first bound crossing: the step cannot grow further.
            if (step >= max_step) return std::optional<Trial>(std::move(trial));
            previous = std::move(trial);
            step += 0.8 * (max_step - step);
        }
        return std::optional<Trial>();
    }

private:
    bool collapsed(double a, double b) const { return x_ + a * d_ == x_ + b * d_; }

    bool sufficient_decrease(const Trial& t) const { return t.value <= value0_ + settings_.c1 * t.step * slope0_; }

    std::vector<double> point(double step) const { return to_std(x_ + step * d_); }

    Result<Trial> evaluate(double step) {
        ++counters_.objective;
        TF_TRY(const double value, objective_.value(point(step)));
        return Trial{step, value, false, VectorXd(), VectorXd()};
    }

    Status add_gradient(Trial& trial) {
        if (trial.has_gradient) return ok_status();
        ++counters_.gradient;
        TF_TRY(const GradientEstimate estimate, objective_.gradient(point(trial.step), trial.value));
        trial.gradient = to_eigen(estimate.gradient);
        trial.curvature = to_eigen(estimate.curvature);
        trial.has_gradient = true;
        return ok_status();
    }

    // lo satisfies sufficient decrease, has the lower value of the two ends
    // and carries its gradient; hi's gradient is never read.
    Result<std::optional<Trial>> zoom(Trial lo, Trial hi) {
        for (int j = 1; j <= settings_.zoom_iterations; ++j) {
            const double step = 0.5 * (lo.step + hi.step);
            if (collapsed(step, lo.step) || collapsed(step, hi.step)) {
                // The bracket is narrower than the spacing of doubles along d:
                // every remaining zoom iteration would evaluate the point of
                // one of its ends again. End the zoom as its last iteration
                // would: keep the lower end if it is a step at all.
                if (lo.step > 0.0) return std::optional<Trial>(std::move(lo));
                return std::optional<Trial>();
            }
            TF_TRY(Trial trial, evaluate(step));
            const bool decreases = sufficient_decrease(trial);
            if (j == settings_.zoom_iterations) {
                // The last zoom point is taken when it decreases enough.
                if (!decreases) return std::optional<Trial>();
                TF_TRY([[maybe_unused]] const Unit trial_gradient, add_gradient(trial));
                return std::optional<Trial>(std::move(trial));
            }
            if (!decreases || trial.value >= lo.value) {
                hi = std::move(trial);
                continue;
            }
            TF_TRY([[maybe_unused]] const Unit trial_gradient, add_gradient(trial));
            const double slope = trial.gradient.dot(d_);
            if (std::fabs(slope) <= settings_.c2 * std::fabs(slope0_)) return std::optional<Trial>(std::move(trial));
            if (slope * (hi.step - lo.step) >= 0.0) hi = std::move(lo);
            lo = std::move(trial);
        }
        return std::optional<Trial>();
    }

    const LbfgsbSettings& settings_;
    const Objective& objective_;
    Counters& counters_;
    const VectorXd& x_;
    const VectorXd& d_;
    double value0_ = 0.0;
    double slope0_ = 0.0;
};

double projected_gradient_max(const Problem& problem, const VectorXd& x, const VectorXd& g) {
    double largest = 0.0;
    for (std::size_t i = 0; i < problem.n; ++i) {
        double component = g[i];
        if (problem.has_lower(i) && x[i] <= problem.bounds[i].lower + kBoundSlack && component > 0.0) {
            component = 0.0;
        }
        if (problem.has_upper(i) && x[i] >= problem.bounds[i].upper - kBoundSlack && component < 0.0) {
            component = 0.0;
        }
        largest = std::max(largest, std::fabs(component));
    }
    return largest;
}

}  // namespace

Matrix pseudo_inverse(const Matrix& matrix, double cutoff, std::vector<double>* cut_share) {
    const Eigen::Index n = matrix.rows();
    // Finiteness by a loop: Eigen's own allFinite() trips a false
    // -Wmaybe-uninitialized under newer GCC.
    bool finite = true;
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = 0; i < n; ++i) finite = finite && std::isfinite(matrix(i, j));
    }
    const MatrixXd& H = matrix;
    MatrixXd C;
    if (cut_share != nullptr) cut_share->assign(static_cast<std::size_t>(n), 0.0);
    if (!finite) {
        C = MatrixXd::Constant(n, n, std::numeric_limits<double>::quiet_NaN());
    } else {
        // The cut-off is absolute, but yields and shape parameters live on
        // very different scales: for a yield N the curvature is about 1/N, so
        // from a few 10^5 events on a well-measured yield would fall under the
        // cut-off and lose its variance. Applying the cut-off to the
        // unit-diagonal form S H S, S = diag(|H_ii|^-1/2), removes only the
        // truly degenerate directions; C = S (S H S)^+ S equals H^-1 whenever
        // nothing is cut. A zero row and column (a parameter nothing depends
        // on) keeps scale 1 and gets variance 0.
        VectorXd scale(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            const double diagonal = std::fabs(H(i, i));
            scale[i] = diagonal > 0.0 ? 1.0 / std::sqrt(diagonal) : 1.0;
        }
        const MatrixXd scaled = scale.asDiagonal() * H * scale.asDiagonal();
        // scaled = U S W'  ->  scaled+ = W S+ U'.
        Eigen::JacobiSVD<MatrixXd> svd(scaled, Eigen::ComputeFullU | Eigen::ComputeFullV);
        VectorXd inverse_values = svd.singularValues();
        for (Eigen::Index k = 0; k < inverse_values.size(); ++k) {
            if (inverse_values[k] > cutoff) {
                inverse_values[k] = 1.0 / inverse_values[k];
                continue;
            }
            inverse_values[k] = 0.0;
            // Summed over the dropped right singular vectors, v_ik^2 is the
            // projector's diagonal: unchanged by any rotation within a
            // repeated singular value, unlike the vectors themselves.
            if (cut_share != nullptr) {
                for (Eigen::Index i = 0; i < n; ++i) {
                    (*cut_share)[static_cast<std::size_t>(i)] += svd.matrixV()(i, k) * svd.matrixV()(i, k);
                }
            }
        }
        C = scale.asDiagonal() * (svd.matrixV() * inverse_values.asDiagonal() * svd.matrixU().transpose()) *
            scale.asDiagonal();
    }
    return C;
}

namespace {

// The convergence tests in the order given; the first that passes ends the
// run with its status. The change of the objective compares with the value
// at the last test that did not pass.
bool converged(std::span<const ConvergenceTest> tests, const Problem& problem, const VectorXd& x, double f,
               const VectorXd& g, double& previous_value, MinimizerStatus& status) {
    for (const ConvergenceTest& test : tests) {
        const double t = test.threshold();
        bool passed = false;
        switch (test.kind()) {
            case ConvergenceTest::Kind::ObjectiveChange:
                passed = std::fabs(previous_value - f) < t;
                if (!passed) previous_value = f;
                break;
            case ConvergenceTest::Kind::GradientNorm: passed = g.norm() < t; break;
            case ConvergenceTest::Kind::ProjectedGradient: passed = projected_gradient_max(problem, x, g) < t; break;
        }
        if (passed) {
            status = MinimizerStatus::converged(test.kind());
            return true;
        }
    }
    return false;
}

// The analysis at the final point: the Hessian's pseudo-inverse as the
// covariance, the errors, the parameters at a bound and the EDM.
Result<MinimizerOutcome> final_analysis(const Objective& objective, const Problem& problem,
                                        const std::vector<double>& final_x) {
    TF_TRY(const GradientAndHessian final_derivatives, objective.gradient_and_hessian(final_x));
    MinimizerOutcome outcome;
    outcome.covariance = pseudo_inverse(final_derivatives.hessian, std::cbrt(kEpsilon), &outcome.cut_share);
    outcome.errors.resize(final_x.size());
    for (std::size_t i = 0; i < final_x.size(); ++i) outcome.errors[i] = std::sqrt(outcome.covariance(i, i));
    outcome.hessian_diagonal.resize(final_x.size());
    for (std::size_t i = 0; i < final_x.size(); ++i) outcome.hessian_diagonal[i] = final_derivatives.hessian(i, i);
    // How far the quadratic model puts the minimum below f: a convergence
    // diagnostic that costs no further evaluation. It takes the projected
    // gradient: at an active bound the component that pushes outward is the
    // constraint holding, not distance left to go.
    std::vector<double> g_final = final_derivatives.gradient;
    outcome.at_bound.assign(final_x.size(), 0);
    for (std::size_t i = 0; i < final_x.size(); ++i) {
        if (problem.has_lower(i) && final_x[i] <= problem.bounds[i].lower + kBoundSlack) {
            outcome.at_bound[i] = -1;
            if (g_final[i] > 0.0) g_final[i] = 0.0;
        } else if (problem.has_upper(i) && final_x[i] >= problem.bounds[i].upper - kBoundSlack) {
            outcome.at_bound[i] = 1;
            if (g_final[i] < 0.0) g_final[i] = 0.0;
        }
    }
    outcome.indefinite_share = indefinite_share(final_derivatives.hessian, outcome.at_bound, std::cbrt(kEpsilon));
    outcome.hessian = final_derivatives.hessian;
    outcome.edm_contributions.assign(final_x.size(), 0.0);
    for (std::size_t i = 0; i < final_x.size(); ++i) {
        double cg = 0.0;
        for (std::size_t j = 0; j < final_x.size(); ++j) cg += outcome.covariance(i, j) * g_final[j];
        outcome.edm_contributions[i] = 0.5 * g_final[i] * cg;
        outcome.edm += outcome.edm_contributions[i];
    }
    return outcome;
}

// Where a run stands between iterations.
struct Iterate {
    VectorXd x;
    double f = 0.0;
    VectorXd g;
    VectorXd curvature;  // the objective's estimate of the Hessian's diagonal, or empty
    std::deque<Pair> memory;
};

// x0 projected into the bounds, with its value and gradient.
Result<Iterate> start_at(const Objective& objective, const Problem& problem, std::span<const double> x0,
                         Counters& counters) {
    Iterate start;
    start.x = Eigen::Map<const VectorXd>(x0.data(), static_cast<Eigen::Index>(x0.size()));
    problem.project(start.x);
    const std::vector<double> point = to_std(start.x);
    ++counters.objective;
    TF_TRY(start.f, objective.value(point));
    ++counters.gradient;
    TF_TRY(const GradientEstimate g0, objective.gradient(point, start.f));
    start.g = to_eigen(g0.gradient);
    start.curvature = to_eigen(g0.curvature);
    return start;
}

// One iteration: the generalised Cauchy point and the subspace minimisation
// of the quadratic model give the direction, the line search the step; the
// pair (s, y) is kept when its curvature s'y is positive. Whether it moved:
// a search that gives up leaves the point and clears the memory.
Result<bool> step(const LbfgsbSettings& settings, const Objective& objective, const Problem& problem,
                  Counters& counters, Iterate& at) {
    const MatrixXd B = limited_memory_matrix(at.memory, initial_scale(at.memory, at.curvature, problem.n));
    std::vector<bool> fixed;
    const VectorXd xc = cauchy_point(problem, at.x, at.g, B, fixed);
    const VectorXd x_bar = subspace_point(problem, at.x, at.g, B, xc, fixed);
    const VectorXd d = x_bar - at.x;

    LineSearch search(settings, objective, counters, at.x, d);
    TF_TRY(std::optional<Trial> accepted, search.run(largest_step(problem, at.x, d, settings.max_step)));
    if (!accepted) {
        at.memory.clear();
        return false;
    }
    VectorXd x_new = at.x + accepted->step * d;
    problem.project(x_new);
    Pair pair{x_new - at.x, accepted->gradient - at.g};
    if (pair.s.dot(pair.y) > kEpsilon * pair.y.squaredNorm()) {
        if (at.memory.size() == settings.memory) at.memory.pop_front();
        at.memory.push_back(std::move(pair));
    }
    at.x = std::move(x_new);
    at.f = accepted->value;
    at.g = std::move(accepted->gradient);
    at.curvature = std::move(accepted->curvature);
    return true;
}

}  // namespace

Result<MinimizerOutcome> Lbfgsb::run(const Objective& objective, std::vector<double> x0) const {
    const Problem problem{bounds_, bounds_.size()};
    Counters counters;
    TF_TRY(Iterate iterate, start_at(objective, problem, x0, counters));
    MinimizerStatus status = MinimizerStatus::initialized();
    double previous_value = kInf;
    for (std::uint64_t k = 0;; ++k) {
        TF_TRY(const bool moved, step(settings_, objective, problem, counters, iterate));
        if (moved) status = MinimizerStatus::stepped();
        if (converged(settings_.tests, problem, iterate.x, iterate.f, iterate.g, previous_value, status)) break;
        if (settings_.max_steps && k + 1 >= *settings_.max_steps) {
            status = MinimizerStatus::step_limit(*settings_.max_steps);
            break;
        }
    }

    const std::vector<double> final_x = to_std(iterate.x);
    TF_TRY(MinimizerOutcome outcome, final_analysis(objective, problem, final_x));
    outcome.x = final_x;
    outcome.value = iterate.f;
    outcome.status = status;
    outcome.objective_evaluations = counters.objective;
    outcome.gradient_evaluations = counters.gradient;
    outcome.hessian_evaluations = 1;
    return outcome;
}

}  // namespace tessfold::fit
