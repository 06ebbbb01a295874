#pragma once

// Bound-constrained limited-memory BFGS (L-BFGS-B): R. H. Byrd, P. Lu,
// J. Nocedal, C. Zhu, "A limited memory algorithm for bound constrained
// optimization", SIAM J. Sci. Comput. 16(5), 1995, with the subspace-step
// refinement of J. L. Morales and J. Nocedal, ACM TOMS 38(1), 2011. The line
// search is the strong-Wolfe bracketing-and-zoom search of Nocedal and Wright,
// Numerical Optimization (2nd ed.), Algorithms 3.5 and 3.6.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"
#include "objective.hpp"

namespace tessfold::fit {

// 2^-26: how close to a bound a variable counts as sitting on it, for the
// projected-gradient test and for the parameters reported at a bound.
inline constexpr double kBoundSlack = 1.4901161193847656e-08;

// An inclusive bound pair; an infinite side is no constraint.
struct Bound {
    double lower = -HUGE_VAL;
    double upper = HUGE_VAL;
};

class ConvergenceTest {
public:
    enum class Kind { ObjectiveChange, GradientNorm, ProjectedGradient };
    // Refuses a threshold that is not greater than zero.
    static Result<ConvergenceTest> create(Kind kind, double threshold);
    Kind kind() const noexcept { return kind_; }
    double threshold() const noexcept { return threshold_; }

private:
    ConvergenceTest(Kind kind, double threshold) : kind_(kind), threshold_(threshold) {}
    Kind kind_;
    double threshold_;
};

// The minimiser's settings, each with its default. `check` refuses a
// combination the algorithm cannot run with.
struct LbfgsbSettings {
    // Correction pairs (s, y) the limited-memory matrix keeps, the oldest dropped first.
    std::size_t memory = 10;
    // Sufficient decrease of the line search: f(x + t d) <= f(x) + c1 t g'd.
    double c1 = 1e-4;
    // Curvature condition of the strong-Wolfe search: |g(x + t d)'d| <= c2 |g'd|, with c1 < c2 < 1.
    double c2 = 0.9;
    // The longest step t along a direction that no bound limits.
    double max_step = 1e8;
    // Trial steps of the search's bracketing phase before it gives up.
    int bracket_iterations = 100;
    // Trial steps of its zoom phase before it gives up.
    int zoom_iterations = 100;
    // Iterations after which the run ends unconverged; none: no limit.
    std::optional<std::uint64_t> max_steps;
    // Run in this order after each iteration; the first that passes ends the run.
    std::vector<ConvergenceTest> tests;

    // Refuses no memory, constants outside 0 < c1 < c2 < 1, a longest step that
    // is not finite and positive, a phase without iterations, a step limit of 0.
    Status check() const;
};

// Where a run stands, and at its end why it ended. Its word and text are
// those of the classic L-BFGS-B reports ("Success: GRADIENT CONVERGED").
class MinimizerStatus {
public:
    enum class Kind {
        Initialized,        // before the first step
        Stepped,            // the last iteration moved
        ObjectiveChange,    // converged: the objective's change fell below its threshold
        GradientNorm,       // converged: the gradient's norm fell below its threshold
        ProjectedGradient,  // converged: the projected gradient fell below its threshold
        StepLimit,          // the step limit ended the run
    };

    static MinimizerStatus initialized() noexcept { return MinimizerStatus(Kind::Initialized); }
    static MinimizerStatus stepped() noexcept { return MinimizerStatus(Kind::Stepped); }
    static MinimizerStatus converged(ConvergenceTest::Kind test) noexcept;
    static MinimizerStatus step_limit(std::uint64_t max_steps) noexcept {
        return MinimizerStatus(Kind::StepLimit, max_steps);
    }

    Kind kind() const noexcept { return kind_; }
    // Whether a convergence test ended the run.
    bool succeeded() const noexcept;
    // "Initialized", "Step", "Success" or "Message".
    std::string_view word() const noexcept;
    // Why a convergence test or the step limit ended the run; empty before the end.
    std::string text() const;
    // "word: text", or the word alone without a text.
    std::string to_string() const;

private:
    explicit MinimizerStatus(Kind kind, std::uint64_t max_steps = 0) noexcept : kind_(kind), max_steps_(max_steps) {}

    Kind kind_;
    std::uint64_t max_steps_;  // for StepLimit
};

struct MinimizerOutcome {
    std::vector<double> x;
    double value = 0.0;
    Matrix covariance;
    std::vector<double> errors;
    // The estimated distance to the minimum, g'Cg/2 with the (projected) gradient g of the
    // final Hessian evaluation, and each parameter's part g_i (Cg)_i / 2.
    double edm = 0.0;
    std::vector<double> edm_contributions;
    // Per parameter: -1 at (within 2^-26 of) its lower bound, +1 at its upper
    // bound, 0 inside. A gradient component that pushes a parameter at its
    // bound outward is left out of the EDM.
    std::vector<int> at_bound;
    std::vector<double> hessian_diagonal;
    // Each parameter's share of the directions the pseudo-inverse dropped.
    std::vector<double> cut_share;
    // Each parameter's share of the negative directions of the Hessian over
    // the parameters not at a bound (all 0 where that is positive definite).
    std::vector<double> indefinite_share;
    // The final Hessian, from which the covariance with parameters held is formed.
    Matrix hessian;
    MinimizerStatus status = MinimizerStatus::initialized();
    std::uint64_t objective_evaluations = 0;
    std::uint64_t gradient_evaluations = 0;
    std::uint64_t hessian_evaluations = 0;
};

class Lbfgsb {
public:
    // Refuses a pair that is not strictly ordered or holds NaN, then settings that do not pass their check.
    static Result<Lbfgsb> configure(std::vector<Bound> bounds, LbfgsbSettings settings = {});

    const LbfgsbSettings& settings() const noexcept { return settings_; }

    // Iterates from x0 (projected into the bounds) until a test passes or the
    // step limit is reached, then analyses the final point.
    Result<MinimizerOutcome> run(const Objective& objective, std::vector<double> x0) const;

private:
    Lbfgsb(std::vector<Bound> bounds, LbfgsbSettings settings)
        : bounds_(std::move(bounds)), settings_(std::move(settings)) {}

    std::vector<Bound> bounds_;
    LbfgsbSettings settings_;
};

// Pseudo-inverse of a symmetric matrix by SVD of its unit-diagonal scaling,
// dropping every singular value not above the cut-off (see lbfgsb.cpp). With
// `cut_share`, also each parameter's share of the dropped directions: the
// diagonal of the projector onto them, in the scaled coordinates (0 when
// nothing is cut, 1 for a parameter that lies wholly in them).
Matrix pseudo_inverse(const Matrix& matrix, double cutoff, std::vector<double>* cut_share = nullptr);

}  // namespace tessfold::fit
