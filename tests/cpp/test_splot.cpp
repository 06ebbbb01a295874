/*
 * Tests the sPlot fit from events to sWeights, and the warnings drawn from its result. The Driver
 * tests run tf::splot on Toy, a seeded sample of a peak over a falling background, and compare
 * yields, shapes, errors and covariances with the values the sample was drawn from. The
 * ConvergenceWarnings tests skip the fit: diagnosed() fills an SPlotOutput by hand, and each test
 * changes the fields that should trigger or silence a warning. Vectors and matrices over all
 * parameters hold the yields first, in PDF order, then the shape parameters in declaration order.
 * The remaining tests cover small helpers for weights, starting yields and PDF values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "diagnostics.hpp"
#include "format.hpp"
#include "splot.hpp"
#include "test_doubles.hpp"

namespace tf = tessfold::fit;
using tessfold::test::FixedPdf;
using tessfold::test::FunctionPdf;
using tessfold::test::rows_of;
using tessfold::test::truncated_exponential;
using tessfold::test::truncated_gaussian;

namespace {

// Both the range the events are kept in and the range the PDFs are normalised over; the two must
// agree, or the fitted yields would no longer be event counts.
constexpr double kLo = 0.0, kHi = 10.0;
// kLambda is a rate, as std::exponential_distribution expects, so the background's untruncated
// mean is 1 / 0.3, about 3.3.
constexpr double kMu = 5.0, kSigma = 0.5, kLambda = 0.3;

// 3,000 Gaussian signal events over 7,000 exponential background events on [0, 10].
struct Toy {
    std::vector<double> xs;
    tf::EventRows events;
    // Looks its parameters up by name, so tests may declare mu and sigma in either order; at()
    // throws if one is missing. The background ignores the map, so kLambda is fixed in the fit.
    FunctionPdf signal{[](double x, const tf::ShapeValueMap& s) {
        return truncated_gaussian(x, s.at("mu"), s.at("sigma"), kLo, kHi);
    }};
    FunctionPdf background{[](double x, const tf::ShapeValueMap&) { return truncated_exponential(x, kLambda, kLo, kHi); }};
    // Points at this object's own members, so a Toy has to be used where it was built: a copy
    // would still point into the original. The order makes yields[0] the signal and yields[1] the
    // background.
    std::vector<const tf::ParametricPdf*> pdfs{&signal, &background};

    Toy() {
        // The fixed seed makes runs repeatable with one standard library, but the standard does
        // not fix the distributions' algorithms. Expectations on fitted values are therefore given
        // in fitted errors, not in digits.
        std::mt19937_64 generator(7);
        std::normal_distribution<double> normal(kMu, kSigma);
        std::exponential_distribution<double> exponential(kLambda);
        // Draws outside the range are thrown away and repeated, so the counts are exact and the
        // kept events follow the truncated densities.
        while (xs.size() < 3000) {
            const double x = normal(generator);
            if (x > kLo && x < kHi) xs.push_back(x);
        }
        // The limit is the total, so this adds 7000 to the 3000 already there. Exponential draws
        // are never negative, which leaves only the upper edge to test.
        while (xs.size() < 10000) {
            const double x = exponential(generator);
            if (x < kHi) xs.push_back(x);
        }
        events = rows_of(xs);
    }
};

TEST(Driver, GaussianOverExponential) {
    Toy toy;
    // Each entry is a name, a starting value, a lower and an upper bound. Sigma comes first on
    // purpose for the covariance checks below, since by name it would follow mu.
    const std::vector<tf::ShapeParameter> shapes{{"sigma", 0.7, 0.05, 3.0}, {"mu", 4.5, 2.0, 8.0}};
    auto outcome = tf::splot(toy.events, toy.pdfs, shapes, tf::SPlotConfig{});
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    const auto& out = outcome.value();
    EXPECT_TRUE(out.success) << out.message;
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The same idiom is used on the warnings further down.
    EXPECT_EQ(out.message.rfind("Success: ", 0), 0u);
    EXPECT_EQ(out.hessian_evaluations, 1u);
    ASSERT_EQ(out.yields.size(), 2u);
    EXPECT_NEAR(out.yields[0], 3000.0, 3.0 * out.yield_errors[0]);
    EXPECT_NEAR(out.yields[1], 7000.0, 3.0 * out.yield_errors[1]);
    // Converged to the tolerance of the objective-change test, not to the last digit.
    EXPECT_NEAR(out.yields[0] + out.yields[1], 10000.0, 0.1);
    EXPECT_NEAR(out.shape_parameters.at("mu"), kMu, 3.0 * out.shape_errors.at("mu"));
    EXPECT_NEAR(out.shape_parameters.at("sigma"), kSigma, 3.0 * out.shape_errors.at("sigma"));
    // Errors of the right size: about sqrt(N) for yields, sigma/sqrt(N_s) for the mean.
    EXPECT_GT(out.yield_errors[0], 40.0);
    // The square root of 3000 is about 55; overlap with the background raises the error above
    // that, hence the wide window from 40 to 120.
    EXPECT_LT(out.yield_errors[0], 120.0);
    // 0.5 / sqrt(3000) is about 0.009, so the error may lie between about 0.004 and 0.014.
    EXPECT_NEAR(out.shape_errors.at("mu"), kSigma / std::sqrt(3000.0), 0.005);
    // Maps iterate by name; the fit covariance keeps declaration order (sigma, then mu).
    EXPECT_EQ(out.shape_parameters.begin()->first, "mu");
    ASSERT_EQ(out.fit_covariance.rows(), 4);
    // Indices 0 and 1 are the yields, so 2 is sigma and 3 is mu. The shape errors must be the
    // square roots of these diagonal entries.
    EXPECT_NEAR(std::sqrt(out.fit_covariance(2, 2)), out.shape_errors.at("sigma"), 1e-15);
    EXPECT_NEAR(std::sqrt(out.fit_covariance(3, 3)), out.shape_errors.at("mu"), 1e-15);
    // sWeight sums reproduce the yields; each event's sWeights sum to its weight.
    ASSERT_EQ(out.sweights.size(), toy.xs.size());
    double sum0 = 0.0, sum1 = 0.0;
    // Each event has one sWeight per PDF, in the order of pdfs, so column sums are compared with
    // the yields.
    for (std::size_t e = 0; e < out.sweights.size(); ++e) {
        sum0 += out.sweights[e][0];
        sum1 += out.sweights[e][1];
    }
    EXPECT_NEAR(sum0, out.yields[0], 1e-4 * out.yields[0]);
    EXPECT_NEAR(sum1, out.yields[1], 1e-4 * out.yields[1]);
    EXPECT_NEAR(out.sweights[17][0] + out.sweights[17][1], 1.0, 1e-5);
}

TEST(Driver, ParameterNothingDependsOnHasZeroCovariance) {
    Toy toy;
    const std::vector<tf::ShapeParameter> shapes{
        {"mu", 4.8, 2.0, 8.0}, {"sigma", 0.6, 0.05, 3.0}, {"unused", 1.0, -5.0, 5.0}};
    auto outcome = tf::splot(toy.events, toy.pdfs, shapes, tf::SPlotConfig{});
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    const auto& out = outcome.value();
    EXPECT_EQ(out.shape_errors.at("unused"), 0.0);
    EXPECT_EQ(out.shape_parameters.at("unused"), 1.0);
    // Five parameters, two yields and three shapes, put "unused" at index 4. Its whole row and
    // column must be exactly 0, and its value must stay at the start, while the check on mu shows
    // that the others keep real errors.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out.fit_covariance(4, i), 0.0);
        EXPECT_EQ(out.fit_covariance(i, 4), 0.0);
    }
    EXPECT_GT(out.shape_errors.at("mu"), 0.0);
}

TEST(Driver, StepLimitStillGivesACompleteResult) {
    Toy toy;
    const std::vector<tf::ShapeParameter> shapes{{"mu", 4.5, 2.0, 8.0}, {"sigma", 0.7, 0.05, 3.0}};
    tf::SPlotConfig config;
    // One step is too few to converge. That is not an error: ok() holds and success is false, and
    // the Hessian and all 10000 sWeights are still computed from the point reached.
    config.max_steps = 1;
    auto outcome = tf::splot(toy.events, toy.pdfs, shapes, config);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_FALSE(outcome.value().success);
    EXPECT_EQ(outcome.value().message, "Message: Maximum number of steps reached (1)");
    EXPECT_EQ(outcome.value().hessian_evaluations, 1u);
    EXPECT_EQ(outcome.value().sweights.size(), 10000u);
}

TEST(Driver, NoShapeParameters) {
    Toy toy;
    // Runs for the signal in place of toy.signal, which would throw on the missing names; the
    // expectation inside confirms that the map it receives is empty.
    FunctionPdf fixed_signal{[](double x, const tf::ShapeValueMap& s) {
        EXPECT_TRUE(s.empty());
        return truncated_gaussian(x, kMu, kSigma, kLo, kHi);
    }};
    std::vector<const tf::ParametricPdf*> pdfs{&fixed_signal, &toy.background};
    auto outcome = tf::splot(toy.events, pdfs, {}, tf::SPlotConfig{});
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_TRUE(outcome.value().shape_parameters.empty());
    EXPECT_TRUE(outcome.value().shape_errors.empty());
    EXPECT_EQ(outcome.value().fit_covariance.rows(), 2);
    EXPECT_NEAR(outcome.value().yields[0], 3000.0, 3.0 * outcome.value().yield_errors[0]);
    // Without shape parameters the sPlot covariance and the fit covariance describe the same yields.
    EXPECT_NEAR(outcome.value().covariance(0, 0), outcome.value().fit_covariance(0, 0),
                1e-3 * outcome.value().covariance(0, 0));
}

// These values fit 1 - sqrt(x), kept between 0.5 and 0.999999: 1e-8 gives 1 - 1e-4 = 0.9999 and
// 0.25 gives 0.5, while 1.0 would give 0 and 1e-14 would give 0.9999999, so both are limited.
TEST(Driver, StartingYieldFactor) {
    EXPECT_DOUBLE_EQ(tf::starting_yield_factor(1e-8), 0.9999);
    EXPECT_DOUBLE_EQ(tf::starting_yield_factor(0.25), 0.5);
    EXPECT_DOUBLE_EQ(tf::starting_yield_factor(1.0), 0.5);
    EXPECT_DOUBLE_EQ(tf::starting_yield_factor(1e-14), 0.999999);
}

TEST(Driver, ErrorsComeOutUnchanged) {
    Toy toy;
    FixedPdf failing{tf::SPlotError::pdf_evaluation("ValueError: bad")};
    std::vector<const tf::ParametricPdf*> pdfs{&toy.signal, &failing};
    const std::vector<tf::ShapeParameter> shapes{{"mu", 4.5, 2.0, 8.0}, {"sigma", 0.7, 0.05, 3.0}};
    auto outcome = tf::splot(toy.events, pdfs, shapes, tf::SPlotConfig{});
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(), "PDF evaluation failed: ValueError: bad");
    EXPECT_EQ(failing.calls, 1u);  // the starting-point check, before any minimisation

    tf::SPlotConfig config;
    // Zero is refused too, so the tolerance must be strictly positive.
    config.tolerance = 0.0;
    auto invalid = tf::splot(toy.events, toy.pdfs, shapes, config);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().to_string(), "invalid input: tolerance must be finite and positive");

    // Two PDFs with equal values at every event leave only the sum of the yields determined. The
    // matrix to be inverted has equal rows, so the result is an error rather than arbitrary
    // sWeights.
    FixedPdf same_a{std::vector<double>(toy.xs.size(), 0.1)};
    FixedPdf same_b{std::vector<double>(toy.xs.size(), 0.1)};
    std::vector<const tf::ParametricPdf*> identical{&same_a, &same_b};
    auto singular = tf::splot(toy.events, identical, {}, tf::SPlotConfig{});
    ASSERT_FALSE(singular.ok());
    EXPECT_EQ(singular.error().kind(), tf::SPlotError::Kind::SingularCovariance);
}

}  // namespace

namespace {

// A result with two yields and one shape parameter, mu, healthy unless the arguments say
// otherwise. The vectors with three entries are ordered yield 0, yield 1, mu.
tf::SPlotOutput diagnosed(bool success, double edm, std::vector<double> yield_errors, double shape_error) {
    tf::SPlotOutput output;
    output.success = success;
    output.message = success ? "Success: F_EVAL CONVERGED" : "Message: Maximum number of steps reached (3)";
    output.yields = {1200.0, 800.0};
    output.yield_errors = std::move(yield_errors);
    output.shape_parameters = {{"mu", 0.25}};
    output.shape_errors = {{"mu", shape_error}};
    output.edm = edm;
    // Mu carries nine tenths of the EDM, so it is the one to be named. A NaN edm makes entries 0
    // and 2 NaN, and then yield 0 comes first.
    output.edm_contributions = {0.1 * edm, 0.0, 0.9 * edm};
    // 0 is free, -1 at the lower bound and 1 at the upper bound.
    output.at_bound = {0, 0, 0};
    output.hessian_diagonal = {1e-3, 1e-3, 40.0};
    return output;
}

}  // namespace

TEST(ConvergenceWarnings, EdmAndNanErrors) {
    const std::vector<std::string> names{"mu"};
    // An EDM of exactly 0.001 does not warn yet.
    EXPECT_TRUE(tf::convergence_warnings(diagnosed(true, 1e-3, {1.0, 2.0}, 0.1), names).empty());

    // The sign does not matter, only the size: -0.5 warns just as 50 does, and NaN counts as not
    // converged.
    for (double edm : {50.0, -0.5, std::nan("")}) {
        const auto warnings = tf::convergence_warnings(diagnosed(true, edm, {1.0, 2.0}, 0.1), names);
        ASSERT_EQ(warnings.size(), 1u) << edm;
        EXPECT_EQ(warnings[0].rfind("the fit may not have converged although the minimiser reported success: the "
                                    "estimated distance to the minimum (EDM) is " + tf::format_double(edm) +
                                    ", where a converged fit has |EDM| below 0.001.", 0), 0u);
        // A NaN part makes the EDM undefined: the first one is named.
        const std::string culprit =
            std::isnan(edm) ? "yield 0 = 1200." : "shape parameter \"mu\" = 0.25.";
        EXPECT_NE(warnings[0].find("The largest contribution comes from " + culprit), std::string::npos) << edm;
    }

    const auto one = tf::convergence_warnings(diagnosed(true, 0.0, {1.0, std::nan("")}, 0.1), names);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], "the error of yield 1 is NaN: the Hessian of the negative log-likelihood at the fitted point "
                      "is not positive along it, so the fit did not end at a proper minimum there.");
    // Several NaN errors are gathered in one warning that lists them, not one warning each.
    const auto two = tf::convergence_warnings(diagnosed(true, 0.0, {std::nan(""), 1.0}, std::nan("")), names);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].rfind("the errors of yield 0, shape parameter \"mu\" are NaN", 0), 0u);
}

TEST(ConvergenceWarnings, UnconvergedFitWarnsWithTheMinimisersMessageAndNoEdmWarning) {
    // The EDM of 50 would warn on its own if success were true; after a failed fit it adds
    // nothing, so a single warning is left.
    const auto warnings = tf::convergence_warnings(diagnosed(false, 50.0, {1.0, 2.0}, 0.1), {{"mu"}});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("the fit did not converge: the minimiser stopped with \"Message: Maximum number of "
                                "steps reached (3)\". The result is returned as it is", 0), 0u);
}

TEST(ConvergenceWarnings, EdmIsTestedInUnitsOfTheWeightScale) {
    const std::vector<std::string> names{"mu"};
    // An EDM of 5e-6 is tiny for unit weights but 5 weight scales when the weights are about 1e-6.
    tf::SPlotOutput small = diagnosed(true, 5 * 0x1p-20, {1.0, 2.0}, 0.1);
    EXPECT_TRUE(tf::convergence_warnings(small, names).empty());
    // A power of two, so 5 * 2^-20 divided by it is exactly 5 and the scale prints as a finite
    // decimal. Only the scale changes here: the same EDM passed just above with the default scale.
    small.weight_scale = 0x1p-20;
    auto warnings = tf::convergence_warnings(small, names);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("(EDM) is 5 in units of the weights' scale sum(w^2)/sum(w) = 0.00000095367431640625,"),
              std::string::npos);
    EXPECT_NE(warnings[0].find("scale the event weights to a mean of about 1."), std::string::npos);
    // Large weights: the same EDM in units of a scale of 1e6 is converged.
    tf::SPlotOutput large = diagnosed(true, 50.0, {1.0, 2.0}, 0.1);
    large.weight_scale = 1e6;
    // 50 / 1e6 is 5e-5, below the limit of 0.001.
    EXPECT_TRUE(tf::convergence_warnings(large, names).empty());
}

TEST(ConvergenceWarnings, ParametersAtBoundsAndUnconstrainedParametersAreNamed) {
    const std::vector<std::string> names{"mu"};
    tf::SPlotOutput bounded = diagnosed(true, 0.0, {1.0, 2.0}, 0.1);
    bounded.at_bound = {0, 0, -1};
    auto warnings = tf::convergence_warnings(bounded, names);
    // A shape parameter at a bound also makes the yields' errors those of the bound.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("the fit ended with shape parameter \"mu\" = 0.25 at its lower bound. This is not a "
                                "convergence failure, but its error is the curvature's at the bound", 0), 0u);
    EXPECT_EQ(warnings[1].rfind("the yield errors, the fit covariance and every error built on them", 0), 0u);
    EXPECT_NE(warnings[1].find("fixed=(\"mu\",))"), std::string::npos);
    // Now yield 0 is at its lower and mu at its upper bound: one warning names both, and the
    // wording turns plural.
    bounded.at_bound = {-1, 0, 1};
    warnings = tf::convergence_warnings(bounded, names);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("the fit ended with yield 0 = 1200 at its lower bound and shape parameter \"mu\" = "
                                "0.25 at its upper bound. This is not a convergence failure, but their errors are",
                                0), 0u);

    // A yield alone at its bound gives only the first warning; the second, about the yield errors,
    // needs a shape parameter at a bound.
    bounded.at_bound = {-1, 0, 0};
    EXPECT_EQ(tf::convergence_warnings(bounded, names).size(), 1u);
    // A negative direction of the free Hessian names its parameters, yields included.
    bounded.at_bound = {0, 0, 0};
    // at_bound was cleared first, so only the indefinite Hessian can warn. The share of 0.05 is
    // too small for yield 0 to be named; 0.45 and 0.5 are large enough.
    bounded.indefinite_share = {0.05, 0.45, 0.5};
    warnings = tf::convergence_warnings(bounded, names);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("the Hessian of the negative log-likelihood is not positive definite along yield 1 "
                               "and shape parameter \"mu\", so the variances can come out smaller than any fit gives, "
                               "or negative. tessfold.conditional_covariance(result, shape_parameters, fixed=(\"mu\",))"),
              std::string::npos);
    // With only yields involved there is no shape parameter to hold fixed, so the advice changes
    // from conditional_covariance to the PDFs themselves.
    bounded.indefinite_share = {0.5, 0.5, 0.0};
    warnings = tf::convergence_warnings(bounded, names);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("along yield 0 and yield 1, so the variances can come out smaller than any fit gives, "
                               "or negative. Fix or reparametrise the PDFs so that the yields are determined."),
              std::string::npos);

    // A zero Hessian diagonal, or an error of exactly 0 (cut off by the pseudo-inverse).
    tf::SPlotOutput flat = diagnosed(true, 0.0, {1.0, 0.0}, 0.0);
    flat.hessian_diagonal = {1e-3, 1e-3, 0.0};
    warnings = tf::convergence_warnings(flat, names);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "the data do not constrain yield 1 and shape parameter \"mu\": the negative "
                           "log-likelihood does not change measurably along them, so their errors of 0 are not "
                           "measurements. Check that a PDF reads them under this name, and that the event weights "
                           "are not vanishingly small.");
    // The Hessian diagonal is positive again, so the error of exactly 0 is by itself enough to
    // call mu unconstrained.
    flat = diagnosed(true, 0.0, {1.0, 2.0}, 0.0);
    warnings = tf::convergence_warnings(flat, names);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("the data do not constrain shape parameter \"mu\": the negative log-likelihood does "
                                "not change measurably along it, so its error of 0 is not a measurement.", 0), 0u);
}

TEST(ConvergenceWarnings, ParametersInADroppedDirectionAreNamedAsDegenerate) {
    const std::vector<std::string> names{"mu"};
    tf::SPlotOutput output = diagnosed(true, 0.0, {1.0, 2.0}, 0.1);
    output.cut_share = {0.0, 0.0, 0.0};
    EXPECT_TRUE(tf::convergence_warnings(output, names).empty());
    // Yield 1 and mu share the dropped direction equally, so both are named and yield 0 is not.
    output.cut_share = {0.0, 0.5, 0.5};
    auto warnings = tf::convergence_warnings(output, names);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "yield 1 and shape parameter \"mu\" are degenerate: only a combination of them is "
                           "constrained by the data, so their individual errors are not measurements. Fix all but "
                           "one of them, or write the PDF in terms of the combination the data measure.");
    // Small shares are not named; one sizeable share alone still warns.
    output.cut_share = {0.05, 0.0, 0.95};
    warnings = tf::convergence_warnings(output, names);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("shape parameter \"mu\" is degenerate with other parameters: only a combination "
                                "of it with them is constrained by the data, so its error is not a measurement.", 0),
              0u);
    // A parameter nothing depends on is named once, as unconstrained, not as degenerate.
    tf::SPlotOutput flat = diagnosed(true, 0.0, {1.0, 2.0}, 0.0);
    // Mu now meets both conditions, a zero diagonal and a full cut share. The unconstrained
    // warning takes precedence, so the two never report the same parameter twice here.
    flat.hessian_diagonal = {1e-3, 1e-3, 0.0};
    flat.cut_share = {0.0, 0.0, 1.0};
    warnings = tf::convergence_warnings(flat, names);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("the data do not constrain shape parameter \"mu\"", 0), 0u);
}

TEST(WeightScale, IsOneForUnitWeightsAndFollowsTheirScale) {
    const std::vector<double> unit(1000, 1.0);
    EXPECT_EQ(tf::weight_scale(unit), 1.0);
    // Equal weights s have scale s. At 1e300 the squares overflow and at 1e-300 they underflow to
    // 0, so summing w^2 directly would fail at both ends.
    for (double s : {1e-300, 1e-9, 3.0, 1e300}) {
        std::vector<double> scaled(1000, s);
        EXPECT_NEAR(tf::weight_scale(scaled) / s, 1.0, 1e-12) << s;
    }
    // Signed weights follow sum(w^2) / sum(w): (4 + 1 + 4) / (2 - 1 + 2) = 3.
    EXPECT_DOUBLE_EQ(tf::weight_scale(std::vector<double>{2.0, -1.0, 2.0}), 3.0);
    // Signed weights that cancel: the mean magnitude.
    EXPECT_DOUBLE_EQ(tf::weight_scale(std::vector<double>{2.0, -2.0}), 2.0);
    // All-zero weights give 1, which keeps the scale usable as a divisor.
    EXPECT_EQ(tf::weight_scale(std::vector<double>{0.0, 0.0}), 1.0);
}

TEST(Driver, StopCheckEndsTheFitAtTheNextPass) {
    Toy toy;
    const std::vector<tf::ShapeParameter> shapes{{"sigma", 0.7, 0.05, 3.0}, {"mu", 4.5, 2.0, 8.0}};
    // Asked once before every pass: a fit that never stops asks many times,
    // and one told to stop at the n-th question asks exactly n times.
    int asked = 0;
    tf::SPlotConfig config;
    // The counter rises from 0, so this never asks for a stop and asked ends as the number of
    // passes of a full fit.
    config.stop_requested = [&asked] { return ++asked < 0; };
    ASSERT_TRUE(tf::splot(toy.events, toy.pdfs, shapes, config).ok());
    const int passes = asked;
    EXPECT_GT(passes, 50);
    // Covers the first, second, middle, last but one and last pass, so a pass that skips the
    // question or ignores its answer shows up at any stage of the fit. The fit is deterministic,
    // which lets passes carry over from the run above.
    for (int stop_at : {1, 2, passes / 2, passes - 1, passes}) {
        asked = 0;
        config.stop_requested = [&asked, stop_at] { return ++asked == stop_at; };
        auto outcome = tf::splot(toy.events, toy.pdfs, shapes, config);
        // An interrupted fit is an error and gives no partial result, unlike one that reaches
        // max_steps.
        ASSERT_FALSE(outcome.ok()) << stop_at;
        EXPECT_EQ(outcome.error().kind(), tf::SPlotError::Kind::Interrupted);
        EXPECT_EQ(asked, stop_at);
    }
}

TEST(PdfValues, SinglePrecisionNeedsManyDistinctFloats) {
    std::vector<double> floats;
    // Rounding to float and widening back leaves doubles that a float can hold exactly, as a PDF
    // computed in single precision would return.
    for (int i = 0; i < 1000; ++i) floats.push_back(static_cast<double>(static_cast<float>(0.001 * i + 1e-7)));
    EXPECT_TRUE(tf::single_precision_values(floats));
    // Few distinct values (a constant, a histogram of a few bins) are not evidence.
    std::vector<double> few(1000);
    // Cycles through exactly kSinglePrecisionDistinct multiples of 0.25, each exact as a float.
    // That many is not yet enough; the 100.5 added below is one more and tips the answer.
    for (int i = 0; i < 1000; ++i) few[i] = 0.25 * (i % static_cast<int>(tf::kSinglePrecisionDistinct));
    EXPECT_FALSE(tf::single_precision_values(few));
    few.push_back(100.5);
    EXPECT_TRUE(tf::single_precision_values(few));
    // One double value anywhere, NaN, or a value beyond float's range clears it.
    for (double odd : {0.1, std::nan(""), 1e300, 1e-50}) {
        std::vector<double> mixed = floats;
        mixed[777] = odd;
        EXPECT_FALSE(tf::single_precision_values(mixed)) << odd;
    }
    std::vector<double> with_infinity = floats;
    // Infinity survives the conversion to float unchanged, so unlike NaN it does not count against
    // single precision.
    with_infinity[3] = HUGE_VAL;
    EXPECT_TRUE(tf::single_precision_values(with_infinity));
}
