/*
 * Runs the bounded minimiser on small problems with known answers and checks where it ends, how it
 * reports the end and how many evaluations it spends. Most runs go through one helper, which turns
 * bounds, a tolerance and an optional step limit into a configured minimiser. The objectives are
 * analytic, and their own call counters are compared with the counts in the outcome. Further tests
 * cover the refusal of bad bounds, thresholds and settings, the status texts and the passing on of
 * an objective's error. The last two check the pseudo-inverse and the share of each parameter in
 * the directions it drops.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "classic_problems.hpp"
#include "lbfgsb.hpp"

namespace tf = tessfold::fit;
using tessfold::test::AnalyticObjective;
using tessfold::test::kInf;

namespace {

// Registers all three convergence tests with the same tolerance, in the order listed, so a run may
// end on whichever holds. Without max_steps the run has no step limit and must end through one of
// these tests or an error.
tf::Lbfgsb configured(std::vector<tf::Bound> bounds, double tolerance,
                      std::optional<std::uint64_t> max_steps = std::nullopt) {
    tf::LbfgsbSettings settings;
    for (auto kind : {tf::ConvergenceTest::Kind::ObjectiveChange, tf::ConvergenceTest::Kind::GradientNorm,
                      tf::ConvergenceTest::Kind::ProjectedGradient}) {
        settings.tests.push_back(tf::ConvergenceTest::create(kind, tolerance).value());
    }
    settings.max_steps = max_steps;
    auto minimizer = tf::Lbfgsb::configure(std::move(bounds), std::move(settings));
    // ASSERT_TRUE needs a function returning void, so the check here can only be the non-fatal
    // one.
    EXPECT_TRUE(minimizer.ok());
    return std::move(minimizer).value();
}

// The parameter is an index into classic_problems().
class ClassicProblems : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ClassicProblems, ReachesTheKnownMinimum) {
    // The table is held by value, so the call counters read below belong to this run's own
    // objective.
    auto problems = tessfold::test::classic_problems();
    auto& problem = problems[GetParam()];
    const auto minimizer = configured(problem.bounds, 1e-10);
    auto outcome = minimizer.run(problem.objective, problem.x0);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    const auto& result = outcome.value();
    EXPECT_TRUE(result.status.succeeded()) << problem.name << ": " << result.status.to_string();
    for (std::size_t i = 0; i < problem.solution.size(); ++i) {
        EXPECT_NEAR(result.x[i], problem.solution[i], 1e-4) << problem.name << " x[" << i << "]";
        // The bounds are compared without a tolerance: the final point may lie on a bound but not
        // past it by even one bit.
        EXPECT_GE(result.x[i], problem.bounds[i].lower);
        EXPECT_LE(result.x[i], problem.bounds[i].upper);
    }
    // The counts reported by the minimiser must equal the calls the objective itself received, so
    // an evaluation missing from the books shows up here.
    EXPECT_EQ(result.objective_evaluations, problem.objective.value_calls);
    EXPECT_EQ(result.gradient_evaluations, problem.objective.gradient_calls);
    // The Hessian is asked for once per run, not once per step.
    EXPECT_EQ(result.hessian_evaluations, 1u);
    // A loose ceiling: it catches a search that still converges but has become wasteful.
    EXPECT_LT(result.objective_evaluations, 400u) << problem.name;
}

// The end of the range is exclusive, so the indices are 0 to 5. A problem added to
// classic_problems() is not run here until the 6 is raised.
INSTANTIATE_TEST_SUITE_P(Table, ClassicProblems, ::testing::Range<std::size_t>(0, 6));

// The line search computes a gradient only where it reads one. The final
// points, values and objective counts are those of the search that computed a
// gradient at every point; only the gradient counts fell.
struct PinnedRun {
    std::vector<double> x;
    double value;
    std::uint64_t objective_evaluations;
    std::uint64_t gradient_evaluations;
};

TEST(LbfgsbLazyGradient, ClassicProblemsEndWhereTheyDidWithFewerGradients) {
    // Row k belongs to problem k of classic_problems(), and the loop below runs to the number of
    // problems. Adding or reordering problems therefore needs the same change here.
    const std::vector<PinnedRun> pinned = {
        {{1.0000000073269091, -1.9999999981083785, 2.9999999978005674}, 5.7321630867641027e-16, 30, 23},
        {{0.99999999998424949, 0.99999999996892397}, 2.6614056522298723e-22, 108, 71},
        {{2.0, 0.0, 3.0}, 41.0, 32, 25},
        {{0.5, 0.25}, 0.25, 56, 46},
        {{0.80000000000000004, 0.64000000000000012}, 0.03999999999999998, 81, 59},
        {{0.99999999999950717, 1.4999999995, 3.0000000000000027}, 122.49999996499999, 40, 14},
    };
    auto problems = tessfold::test::classic_problems();
    for (std::size_t k = 0; k < problems.size(); ++k) {
        auto& problem = problems[k];
        auto outcome = configured(problem.bounds, 1e-10).run(problem.objective, problem.x0);
        ASSERT_TRUE(outcome.ok()) << problem.name;
#if defined(__x86_64__)
        // Exact equality makes this sensitive to the order of floating-point operations: a
        // rearranged sum in the search can fail here although the minimum is just as good.
        EXPECT_EQ(outcome.value().x, pinned[k].x) << problem.name;
        EXPECT_EQ(outcome.value().value, pinned[k].value) << problem.name;
#else
        // Pinned on x86-64. Elsewhere Eigen's vector kernels may fuse
        // multiply-adds (AArch64's NEON does), moving the last bits.
        ASSERT_EQ(outcome.value().x.size(), pinned[k].x.size());
        for (std::size_t i = 0; i < pinned[k].x.size(); ++i) {
            EXPECT_NEAR(outcome.value().x[i], pinned[k].x[i], 1e-9 * (1.0 + std::fabs(pinned[k].x[i]))) << problem.name;
        }
        EXPECT_NEAR(outcome.value().value, pinned[k].value, 1e-12 * (1.0 + std::fabs(pinned[k].value))) << problem.name;
#endif
        // The counts are compared exactly on all platforms, since moved last bits are not expected
        // to change which points the search visits.
        EXPECT_EQ(outcome.value().objective_evaluations, pinned[k].objective_evaluations) << problem.name;
        EXPECT_EQ(outcome.value().gradient_evaluations, pinned[k].gradient_evaluations) << problem.name;
    }
}

TEST(LbfgsbLazyGradient, ZoomPointsFailingTheValueTestsGetNoGradient) {
    // f = (x - 0.1)^2 from 0 with B = I: the first trial (x = 0.2) fails the
    // sufficient-decrease test and needs no gradient; the zoom midpoint
    // (x = 0.1) decreases and is accepted on its gradient.
    AnalyticObjective objective(
        [](const std::vector<double>& x) { return (x[0] - 0.1) * (x[0] - 0.1); },
        [](const std::vector<double>& x) { return std::vector<double>{2.0 * (x[0] - 0.1)}; },
        [](const std::vector<double>&) { return tf::Matrix{{2.0}}; });
    // The gradient at 0 is -0.2, so the unit step leads to 0.2, where f = 0.01 equals the value at
    // the start: no decrease at all. The limit of one step keeps later iterations out of the
    // counts.
    auto outcome = configured({{-kInf, kInf}}, 1e-12, 1).run(objective, {0.0});
    ASSERT_TRUE(outcome.ok());
    // Exact equality holds because the trial is twice the double 0.1 and the midpoint halves it
    // again without rounding.
    EXPECT_EQ(outcome.value().x[0], 0.1);
    // Start, the search's start again, the trial, the zoom point.
    EXPECT_EQ(outcome.value().objective_evaluations, 4u);
    // Start, the search's start again, the zoom point; not the trial.
    EXPECT_EQ(outcome.value().gradient_evaluations, 3u);
    EXPECT_EQ(objective.gradient_calls, 3u);
}

// Returns |x|^2/2, whose gradient is x itself and whose Hessian is the identity.
AnalyticObjective half_square() {
    return AnalyticObjective(
        [](const std::vector<double>& x) { return 0.5 * (x[0] * x[0] + x[1] * x[1]); },
        [](const std::vector<double>& x) { return x; },
        [](const std::vector<double>&) { return tf::Matrix{{1.0, 0.0}, {0.0, 1.0}}; });
}

TEST(LbfgsbCounts, OneIterationWithTheFirstTrialAccepted) {
    // With B = I the first direction lands exactly on the minimum of |x|^2/2.
    auto objective = half_square();
    auto outcome = configured({{-kInf, kInf}, {-kInf, kInf}}, 1e-8).run(objective, {1.0, -2.0});
    ASSERT_TRUE(outcome.ok());
    // Both gradient tests hold at the origin, as there are no bounds. The text names the gradient
    // norm, which the helper registers before the projected gradient.
    EXPECT_EQ(outcome.value().status.to_string(), "Success: GRADIENT CONVERGED");
    // The start, the search's evaluation of the start again, and the accepted trial: (1, -2) plus
    // the direction (-1, 2).
    EXPECT_EQ(outcome.value().objective_evaluations, 3u);
    EXPECT_EQ(outcome.value().gradient_evaluations, 3u);
    EXPECT_EQ(outcome.value().hessian_evaluations, 1u);
    EXPECT_EQ(outcome.value().x, (std::vector<double>{0.0, 0.0}));
}

TEST(LbfgsbCounts, StepLimit) {
    auto objective = tessfold::test::rosenbrock();
    auto outcome = configured({{-kInf, kInf}, {-kInf, kInf}}, 1e-8, 1).run(objective, {-1.2, 1.0});
    ASSERT_TRUE(outcome.ok());
    // Reaching the limit is an ordinary outcome, not an error: the result is there, but its text
    // starts with "Message" rather than "Success".
    EXPECT_EQ(outcome.value().status.to_string(), "Message: Maximum number of steps reached (1)");
    // The Hessian and the two parameter errors are delivered even though the run did not converge.
    EXPECT_EQ(outcome.value().hessian_evaluations, 1u);
    EXPECT_EQ(outcome.value().errors.size(), 2u);
}

TEST(LbfgsbLineSearch, GivingUpEndsWithObjectiveChange) {
    // The reported gradient promises descent that the values never show: every
    // search gives up, x stays, and the second consultation sees no change.
    AnalyticObjective liar(
        [](const std::vector<double>& x) { return x[0] == 0.0 ? 0.0 : 1.0; },
        [](const std::vector<double>&) { return std::vector<double>{1.0}; },
        [](const std::vector<double>&) { return tf::Matrix{{0.0}}; });
    // No step limit is set, so the run ends only if the failed searches are recognised as a lack
    // of progress.
    auto outcome = configured({{-kInf, kInf}}, 1e-8).run(liar, {0.0});
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value().status.to_string(), "Success: F_EVAL CONVERGED");
    // A search that gives up must leave the best known point in place and not its last trial,
    // whose value is 1.
    EXPECT_EQ(outcome.value().x, std::vector<double>{0.0});
    EXPECT_EQ(outcome.value().value, 0.0);
    // Start, then two searches of 1 restart + 1 trial + 100 zoom points each.
    EXPECT_EQ(outcome.value().objective_evaluations, 1u + 2u * 102u);
    // The Hessian is zero here, and the reported error is then 0 rather than infinite or NaN.
    EXPECT_EQ(outcome.value().errors, std::vector<double>{0.0});
}

TEST(LbfgsbConfiguration, RefusedSettings) {
    // Equal bounds are refused as well, so a parameter cannot be fixed by giving it an interval of
    // zero width.
    for (auto bound : {tf::Bound{1.0, 1.0}, tf::Bound{2.0, 1.0}, tf::Bound{NAN, 1.0}, tf::Bound{0.0, NAN}}) {
        // The bad bound stands behind a good one, so a check that looked at the first bound alone
        // would fail here.
        auto minimizer = tf::Lbfgsb::configure({{-kInf, kInf}, bound});
        ASSERT_FALSE(minimizer.ok());
        EXPECT_EQ(minimizer.error().to_string(),
                  "Configuration error: bounds must be ordered and must not contain NaN");
        EXPECT_EQ(minimizer.error().kind(), tf::SPlotError::Kind::Minimizer);
    }
    // NaN belongs in the list because a test written as threshold <= 0 would let it through.
    for (double threshold : {0.0, -1.0, std::nan("")}) {
        auto test = tf::ConvergenceTest::create(tf::ConvergenceTest::Kind::GradientNorm, threshold);
        ASSERT_FALSE(test.ok());
        EXPECT_EQ(test.error().to_string(), "Configuration error: eps_abs must be greater than 0");
    }
}

TEST(MinimizerStatus, WordsTextsAndSuccess) {
    using Test = tf::ConvergenceTest::Kind;
    // Only the three converged states count as success. A step limit does not, and its text
    // carries the limit it was given.
    const struct {
        tf::MinimizerStatus status;
        const char* text;
        bool succeeded;
    } table[] = {
        {tf::MinimizerStatus::initialized(), "Initialized", false},
        {tf::MinimizerStatus::stepped(), "Step", false},
        {tf::MinimizerStatus::converged(Test::ObjectiveChange), "Success: F_EVAL CONVERGED", true},
        {tf::MinimizerStatus::converged(Test::GradientNorm), "Success: GRADIENT CONVERGED", true},
        {tf::MinimizerStatus::converged(Test::ProjectedGradient), "Success: PROJECTED GRADIENT WITHIN TOLERANCE", true},
        {tf::MinimizerStatus::step_limit(1000), "Message: Maximum number of steps reached (1000)", false},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.status.to_string(), row.text);
        EXPECT_EQ(row.status.succeeded(), row.succeeded) << row.text;
    }
}

TEST(LbfgsbSettings, DefaultsPassAndBadCombinationsAreRefused) {
    // An empty list of tests and an unset step limit pass the check, whereas a limit explicitly
    // set to 0 is refused in the table below.
    const tf::LbfgsbSettings defaults;
    EXPECT_TRUE(defaults.check().ok());
    EXPECT_EQ(defaults.memory, 10u);
    EXPECT_EQ(defaults.c1, 1e-4);
    EXPECT_EQ(defaults.c2, 0.9);
    EXPECT_EQ(defaults.max_step, 1e8);
    EXPECT_EQ(defaults.bracket_iterations, 100);
    EXPECT_EQ(defaults.zoom_iterations, 100);
    EXPECT_FALSE(defaults.max_steps.has_value());
    EXPECT_TRUE(defaults.tests.empty());

    using Change = void (*)(tf::LbfgsbSettings&);
    const struct {
        // A lambda without captures converts to this function pointer, so a row can hold its one
        // change to the defaults.
        Change change;
        const char* message;
    } table[] = {
        {[](tf::LbfgsbSettings& s) { s.memory = 0; }, "the limited memory must keep at least one pair"},
        {[](tf::LbfgsbSettings& s) { s.c1 = 0.0; }, "the line search needs 0 < c1 < c2 < 1"},
        {[](tf::LbfgsbSettings& s) { s.c1 = 0.9; }, "the line search needs 0 < c1 < c2 < 1"},
        {[](tf::LbfgsbSettings& s) { s.c2 = 1.0; }, "the line search needs 0 < c1 < c2 < 1"},
        {[](tf::LbfgsbSettings& s) { s.c2 = NAN; }, "the line search needs 0 < c1 < c2 < 1"},
        {[](tf::LbfgsbSettings& s) { s.max_step = 0.0; }, "the largest step must be finite and positive"},
        {[](tf::LbfgsbSettings& s) { s.max_step = kInf; }, "the largest step must be finite and positive"},
        {[](tf::LbfgsbSettings& s) { s.bracket_iterations = 0; }, "the line search needs at least one iteration per phase"},
        {[](tf::LbfgsbSettings& s) { s.zoom_iterations = -1; }, "the line search needs at least one iteration per phase"},
        {[](tf::LbfgsbSettings& s) { s.max_steps = 0; }, "the step limit must be positive"},
    };
    for (const auto& row : table) {
        // Settings start afresh for each row, so just one rule is broken at a time. For example,
        // c1 = 0.9 fails only because it equals the default c2 and the inequality is strict.
        tf::LbfgsbSettings settings;
        row.change(settings);
        auto minimizer = tf::Lbfgsb::configure({{-kInf, kInf}}, settings);
        ASSERT_FALSE(minimizer.ok()) << row.message;
        EXPECT_EQ(minimizer.error().to_string(), std::string("Configuration error: ") + row.message);
        EXPECT_EQ(minimizer.error().kind(), tf::SPlotError::Kind::Minimizer);
    }
}

TEST(LbfgsbObjectiveErrors, PassThroughUnchanged) {
    struct Failing final : tf::Objective {
        tf::Result<double> value(std::span<const double> x) const override {
            // The start x = 1 is accepted. Its gradient 2 sends the first trial to -1, so the
            // error arises inside the line search and not at the first evaluation.
            if (x[0] < 0.5) return tf::SPlotError::pdf_evaluation("ValueError: bad");
            return x[0] * x[0];
        }
        tf::Result<tf::GradientEstimate> gradient(std::span<const double> x, double) const override {
            return tf::GradientEstimate{{2.0 * x[0]}, {}};
        }
        tf::Result<tf::GradientAndHessian> gradient_and_hessian(std::span<const double>) const override {
            // Its text differs from the expected one, so a run that swallowed the first error and
            // went on to the Hessian would be noticed.
            return tf::SPlotError::optimization("never reached");
        }
    } objective;
    auto outcome = configured({{-kInf, kInf}}, 1e-8).run(objective, {1.0});
    ASSERT_FALSE(outcome.ok());
    // The objective's error arrives with its own kind and text, not wrapped as a minimiser error.
    EXPECT_EQ(outcome.error().to_string(), "PDF evaluation failed: ValueError: bad");
}

TEST(FitCovariance, PseudoInverseDropsDegenerateDirections) {
    const double cutoff = std::cbrt(tf::kEpsilon);
    // The kept entries are inverted one by one, 4 to 0.25 and 0.25 to 4, while the zero direction
    // gets variance 0 instead of infinity.
    auto c = tf::pseudo_inverse(tf::Matrix{{4.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.25}}, cutoff);
    EXPECT_NEAR(c(0, 0), 0.25, 1e-15);
    EXPECT_EQ(c(1, 1), 0.0);
    EXPECT_EQ(c(0, 1), 0.0);
    EXPECT_NEAR(c(2, 2), 4.0, 1e-14);
    // A well-measured large yield (curvature 1/N far below the cut-off) keeps its variance.
    auto large = tf::pseudo_inverse(tf::Matrix{{1e-7, 0.0}, {0.0, 1e8}}, cutoff);
    // The raw ratio of the two curvatures is 1e-15, far below the cut-off of about 6e-6, and yet
    // both are kept. The cut-off therefore cannot be applied to the unscaled singular values.
    EXPECT_NEAR(large(0, 0), 1e7, 1e-3);
    EXPECT_NEAR(large(1, 1), 1e-8, 1e-20);
    // Exactly collinear rows: the degenerate direction is dropped, not inverted.
    auto collinear = tf::pseudo_inverse(tf::Matrix{{1.0, 1.0}, {1.0, 1.0}}, cutoff);
    // The kept direction (1, 1)/sqrt 2 has eigenvalue 2, so each entry is 1/2 * 1/2 = 0.25.
    EXPECT_NEAR(collinear(0, 0), 0.25, 1e-12);
    EXPECT_NEAR(collinear(0, 1), 0.25, 1e-12);
}

TEST(FitCovariance, PseudoInverseReportsEachParametersShareOfTheDroppedDirections) {
    const double cutoff = std::cbrt(tf::kEpsilon);
    // One vector serves all the calls below, with sizes 2, 3, 4 and 2 in turn. Each call must
    // resize and overwrite it and leave nothing from the call before.
    std::vector<double> share;
    tf::pseudo_inverse(tf::Matrix{{4.0, 0.0}, {0.0, 0.25}}, cutoff, &share);
    EXPECT_EQ(share, (std::vector<double>{0.0, 0.0}));
    tf::pseudo_inverse(tf::Matrix{{1.0, 1.0, 0.0}, {1.0, 1.0, 0.0}, {0.0, 0.0, 3.0}}, cutoff, &share);
    ASSERT_EQ(share.size(), 3u);
    // The dropped direction is (1, -1, 0)/sqrt 2. The share is the squared component: 1/2, 1/2 and
    // 0.
    EXPECT_NEAR(share[0], 0.5, 1e-12);
    EXPECT_NEAR(share[1], 0.5, 1e-12);
    EXPECT_NEAR(share[2], 0.0, 1e-12);
    // Two dropped directions of equal singular value 0 (a zero row beside a
    // collinear pair): the shares do not depend on how the SVD picks its basis.
    tf::pseudo_inverse(tf::Matrix{{2.0, 2.0, 0.0, 0.0}, {2.0, 2.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 5.0}},
                       cutoff, &share);
    // With several dropped directions the squares are summed, so the shares add up to their
    // number: 0.5 + 0.5 + 1 + 0 = 2.
    EXPECT_NEAR(share[0], 0.5, 1e-12);
    EXPECT_NEAR(share[1], 0.5, 1e-12);
    EXPECT_NEAR(share[2], 1.0, 1e-12);
    EXPECT_NEAR(share[3], 0.0, 1e-12);
    // Not finite: NaN covariance, no share.
    tf::pseudo_inverse(tf::Matrix{{std::nan(""), 0.0}, {0.0, 1.0}}, cutoff, &share);
    EXPECT_EQ(share, (std::vector<double>{0.0, 0.0}));
}

}  // namespace
