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

constexpr double kLo = 0.0, kHi = 10.0;
constexpr double kMu = 5.0, kSigma = 0.5, kLambda = 0.3;

// 3,000 Gaussian signal events over 7,000 exponential background events on [0, 10].
struct Toy {
    std::vector<double> xs;
    tf::EventRows events;
    FunctionPdf signal{[](double x, const tf::ShapeValueMap& s) {
        return truncated_gaussian(x, s.at("mu"), s.at("sigma"), kLo, kHi);
    }};
    FunctionPdf background{[](double x, const tf::ShapeValueMap&) { return truncated_exponential(x, kLambda, kLo, kHi); }};
    std::vector<const tf::ParametricPdf*> pdfs{&signal, &background};

    Toy() {
        std::mt19937_64 generator(7);
        std::normal_distribution<double> normal(kMu, kSigma);
        std::exponential_distribution<double> exponential(kLambda);
        while (xs.size() < 3000) {
            const double x = normal(generator);
            if (x > kLo && x < kHi) xs.push_back(x);
        }
        while (xs.size() < 10000) {
            const double x = exponential(generator);
            if (x < kHi) xs.push_back(x);
        }
        events = rows_of(xs);
    }
};

TEST(Driver, GaussianOverExponential) {
    Toy toy;
    const std::vector<tf::ShapeParameter> shapes{{"sigma", 0.7, 0.05, 3.0}, {"mu", 4.5, 2.0, 8.0}};
    auto outcome = tf::splot(toy.events, toy.pdfs, shapes, tf::SPlotConfig{});
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    const auto& out = outcome.value();
    EXPECT_TRUE(out.success) << out.message;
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
    EXPECT_LT(out.yield_errors[0], 120.0);
    EXPECT_NEAR(out.shape_errors.at("mu"), kSigma / std::sqrt(3000.0), 0.005);
    // Maps iterate by name; the fit covariance keeps declaration order (sigma, then mu).
    EXPECT_EQ(out.shape_parameters.begin()->first, "mu");
    ASSERT_EQ(out.fit_covariance.size(), 4u);
    EXPECT_NEAR(std::sqrt(out.fit_covariance[2][2]), out.shape_errors.at("sigma"), 1e-15);
    EXPECT_NEAR(std::sqrt(out.fit_covariance[3][3]), out.shape_errors.at("mu"), 1e-15);
    // sWeight sums reproduce the yields; each event's sWeights sum to its weight.
    ASSERT_EQ(out.sweights.size(), toy.xs.size());
    double sum0 = 0.0, sum1 = 0.0;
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
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out.fit_covariance[4][i], 0.0);
        EXPECT_EQ(out.fit_covariance[i][4], 0.0);
    }
    EXPECT_GT(out.shape_errors.at("mu"), 0.0);
}

TEST(Driver, StepLimitStillGivesACompleteResult) {
    Toy toy;
    const std::vector<tf::ShapeParameter> shapes{{"mu", 4.5, 2.0, 8.0}, {"sigma", 0.7, 0.05, 3.0}};
    tf::SPlotConfig config;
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
    FunctionPdf fixed_signal{[](double x, const tf::ShapeValueMap& s) {
        EXPECT_TRUE(s.empty());
        return truncated_gaussian(x, kMu, kSigma, kLo, kHi);
    }};
    std::vector<const tf::ParametricPdf*> pdfs{&fixed_signal, &toy.background};
    auto outcome = tf::splot(toy.events, pdfs, {}, tf::SPlotConfig{});
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_TRUE(outcome.value().shape_parameters.empty());
    EXPECT_TRUE(outcome.value().shape_errors.empty());
    EXPECT_EQ(outcome.value().fit_covariance.size(), 2u);
    EXPECT_NEAR(outcome.value().yields[0], 3000.0, 3.0 * outcome.value().yield_errors[0]);
    // Without shape parameters the sPlot covariance and the fit covariance describe the same yields.
    EXPECT_NEAR(outcome.value().covariance[0][0], outcome.value().fit_covariance[0][0],
                1e-3 * outcome.value().covariance[0][0]);
}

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
    config.tolerance = 0.0;
    auto invalid = tf::splot(toy.events, toy.pdfs, shapes, config);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().to_string(), "invalid input: tolerance must be finite and positive");

    FixedPdf same_a{std::vector<double>(toy.xs.size(), 0.1)};
    FixedPdf same_b{std::vector<double>(toy.xs.size(), 0.1)};
    std::vector<const tf::ParametricPdf*> identical{&same_a, &same_b};
    auto singular = tf::splot(toy.events, identical, {}, tf::SPlotConfig{});
    ASSERT_FALSE(singular.ok());
    EXPECT_EQ(singular.error().kind(), tf::SPlotError::Kind::SingularCovariance);
}

}  // namespace

namespace {

tf::SPlotOutput diagnosed(bool success, double edm, std::vector<double> yield_errors, double shape_error) {
    tf::SPlotOutput output;
    output.success = success;
    output.yields = {1200.0, 800.0};
    output.yield_errors = std::move(yield_errors);
    output.shape_parameters = {{"mu", 0.25}};
    output.shape_errors = {{"mu", shape_error}};
    output.edm = edm;
    output.edm_contributions = {0.1 * edm, 0.0, 0.9 * edm};
    return output;
}

}  // namespace

TEST(ConvergenceWarnings, EdmAndNanErrors) {
    const std::vector<std::string> names{"mu"};
    EXPECT_TRUE(tf::convergence_warnings(diagnosed(true, 1e-3, {1.0, 2.0}, 0.1), names).empty());
    EXPECT_TRUE(tf::convergence_warnings(diagnosed(false, 50.0, {1.0, 2.0}, 0.1), names).empty());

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

    const auto one = tf::convergence_warnings(diagnosed(false, 0.0, {1.0, std::nan("")}, 0.1), names);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], "the error of yield 1 is NaN: the Hessian of the negative log-likelihood at the fitted point "
                      "is not positive along it, so the fit did not end at a proper minimum there.");
    const auto two = tf::convergence_warnings(diagnosed(true, 0.0, {std::nan(""), 1.0}, std::nan("")), names);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].rfind("the errors of yield 0, shape parameter \"mu\" are NaN", 0), 0u);
}
