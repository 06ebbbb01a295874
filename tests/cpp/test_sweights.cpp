/*
 * Checks the sWeight calculation from its small parts up to the whole stage. Models are built
 * directly from tables of PDF values, so expected numbers follow by hand or from a reference loop.
 * The usual path is yield_information at given yields, then invert_lu to get a covariance, then
 * calculate_sweights with the same yields and that covariance. Other tests cover the failures:
 * identical shapes, a density that reaches zero, singular matrices and covariances outside the
 * validity threshold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sweights.hpp"
#include "test_doubles.hpp"

namespace tf = tessfold::fit;
using tessfold::test::FixedPdf;
using tessfold::test::rows_of;

namespace {

// Builds a model from a row-major table: the value for event e and component k sits at e *
// n_components + k. The event count comes from weights, so it must be read before weights is moved
// from. The caller must supply n_components * weights.size() values, since nothing here checks it.
tf::EvaluatedModel model_of(std::size_t n_components, std::vector<double> pdf_values, std::vector<double> weights) {
    tf::EvaluatedModel model;
    model.n_components = n_components;
    model.n_events = weights.size();
    model.pdf_values = std::move(pdf_values);
    model.weights = std::move(weights);
    return model;
}

TEST(SPlotStage, OneComponent) {
    const std::vector<double> weights{1.0, 0.5, 2.0, -0.25};
    auto model = model_of(1, {0.3, 1.2, 0.7, 2.0}, weights);
    const double sum_w = 3.25;
    const std::vector<double> yields{5.0};
    auto information = model.yield_information(yields);
    ASSERT_TRUE(information.ok());
    // With one component D = 5f, so f cancels and each event adds w / 25. The PDF values therefore
    // have no effect, and the sum is 3.25 / 25 = 0.13.
    EXPECT_NEAR(information.value()(0, 0), sum_w / 25.0, 1e-15);
    auto covariance = tf::invert_lu(information.value());
    ASSERT_TRUE(covariance);
    EXPECT_NEAR((*covariance)(0, 0), 25.0 / sum_w, 1e-13);
    auto sweights = model.calculate_sweights(yields, *covariance);
    ASSERT_TRUE(sweights.ok());
    for (std::size_t e = 0; e < weights.size(); ++e) {
        // The sWeight is V * f * w / (5f) = w * 5 / 3.25, so the weight 2.0 gives about 3.077 and
        // the negative weight keeps its sign.
        EXPECT_NEAR(sweights.value()[e][0], weights[e] * 5.0 / sum_w, 1e-14);
    }
}

TEST(SPlotStage, SumRulesAtTheMaximumLikelihoodYields) {
    // Two fixed shapes on [0, 1]: rising 2x and falling 2(1 - x). Sample and
    // solve sum_e f_k/D_e = 1 for the yields with a few Newton steps.
    std::mt19937_64 generator(42);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::size_t n = 2000;
    std::vector<double> values;
    for (std::size_t e = 0; e < n; ++e) {
        // The square root of a uniform draw has density 2x, and one minus it has density 2(1 - x).
        // The first 700 events thus follow the rising shape and the other 1300 the falling one.
        const double x = e < 700 ? std::sqrt(uniform(generator)) : 1.0 - std::sqrt(uniform(generator));
        values.push_back(2.0 * x);
        values.push_back(2.0 * (1.0 - x));
    }
    auto model = model_of(2, values, std::vector<double>(n, 1.0));
    std::vector<double> yields{1000.0, 1000.0};
    for (int iteration = 0; iteration < 50; ++iteration) {
        // Newton on the yields: gradient 1 - sum f/D, Hessian = information matrix.
        auto information = model.yield_information(yields);
        ASSERT_TRUE(information.ok());
        double g0 = 1.0, g1 = 1.0;
        for (std::size_t e = 0; e < n; ++e) {
            const double D = yields[0] * values[2 * e] + yields[1] * values[2 * e + 1];
            g0 -= values[2 * e] / D;
            g1 -= values[2 * e + 1] / D;
        }
        auto inverse = tf::invert_lu(information.value());
        ASSERT_TRUE(inverse);
        // Both updates use g0 and g1 from before the step, so changing yields[0] first does not
        // disturb the second line.
        yields[0] -= (*inverse)(0, 0) * g0 + (*inverse)(0, 1) * g1;
        yields[1] -= (*inverse)(1, 0) * g0 + (*inverse)(1, 1) * g1;
    }
    // Recomputed because the last matrix in the loop belongs to the yields before the final step.
    auto information = model.yield_information(yields);
    ASSERT_TRUE(information.ok());
    auto covariance = tf::invert_lu(information.value());
    ASSERT_TRUE(covariance);
    EXPECT_TRUE(tf::covariance_is_valid(information.value(), *covariance, 1e-8));
    auto sweights = model.calculate_sweights(yields, *covariance);
    ASSERT_TRUE(sweights.ok());
    double sum0 = 0.0, sum1 = 0.0;
    for (std::size_t e = 0; e < n; ++e) {
        sum0 += sweights.value()[e][0];
        sum1 += sweights.value()[e][1];
        EXPECT_NEAR(sweights.value()[e][0] + sweights.value()[e][1], 1.0, 1e-9);
    }
    EXPECT_NEAR(sum0, yields[0], 1e-9 * yields[0]);
    EXPECT_NEAR(sum1, yields[1], 1e-9 * yields[1]);
    EXPECT_NEAR(yields[0] + yields[1], double(n), 1e-9 * n);
}

// Both passes follow the written order exactly: each entry of I its own sum in
// event order of ((w f_j) f_k) / (D D), each sWeight (sum_j V_nj f_j from -0.0)
// times w over D, with D from -0.0 left to right. Values spread over many
// binades with signed weights, so any change of order shows in the last bits.
TEST(SPlotStage, InformationAndSWeightsInTheWrittenOrder) {
    const std::size_t K = 3;
    const std::size_t n = 500;
    std::mt19937_64 generator(7);
    std::uniform_real_distribution<double> exponent(-20.0, 20.0);
    std::uniform_real_distribution<double> weight(-1.0, 3.0);
    std::vector<double> values(n * K);
    std::vector<double> weights(n);
    for (double& v : values) v = std::exp2(exponent(generator));
    for (double& w : weights) w = weight(generator);
    const auto model = model_of(K, values, weights);
    const std::vector<double> yields{3.5, 1e4, 0.25};
    // Deliberately asymmetric, with -0.3 against -0.7, so swapping the indices of V would change
    // the results.
    const tf::Matrix covariance{{2.0, -0.3, 1e-3}, {-0.7, 5e3, 0.1}, {1e-2, 0.2, 0.05}};

    std::vector<double> information(K * K, 0.0);
    std::vector<double> sweights(n * K);
    for (std::size_t e = 0; e < n; ++e) {
        const double* f = values.data() + e * K;
        // Adding to -0.0 returns the first term unchanged even when that term is -0.0, whereas
        // starting from 0.0 would lose its sign.
        double d = -0.0;
        for (std::size_t j = 0; j < K; ++j) d += yields[j] * f[j];
        for (std::size_t j = 0; j < K; ++j) {
            // All nine entries are summed, not mirrored, because (w f_j) f_k and (w f_k) f_j may
            // round differently.
            for (std::size_t k = 0; k < K; ++k) information[j * K + k] += ((weights[e] * f[j]) * f[k]) / (d * d);
        }
        for (std::size_t m = 0; m < K; ++m) {
            double projected = -0.0;
            for (std::size_t j = 0; j < K; ++j) projected += covariance(m, j) * f[j];
            sweights[e * K + m] = (projected * weights[e]) / d;
        }
    }
    const auto computed = model.yield_information(yields);
    ASSERT_TRUE(computed.ok());
    for (std::size_t j = 0; j < K; ++j) {
        // Exact equality is intended, so a tolerance here would hide a reordered sum.
        for (std::size_t k = 0; k < K; ++k) EXPECT_EQ(computed.value()(j, k), information[j * K + k]) << j << k;
    }
    const auto table = model.calculate_sweights(yields, covariance);
    ASSERT_TRUE(table.ok());
    ASSERT_EQ(table.value().size(), n);
    ASSERT_EQ(table.value().width(), K);
    for (std::size_t e = 0; e < n; ++e) {
        for (std::size_t m = 0; m < K; ++m) ASSERT_EQ(table.value()[e][m], sweights[e * K + m]) << e << " " << m;
    }
}

// Here D = 2f + 2f = 4f, so each event adds f * f / (16 f * f) = 0.0625 to all four entries. The
// matrix is 0.25 throughout and has no inverse. Either message is accepted, but the error kind is
// fixed.
TEST(SPlotStage, IdenticalPdfsAreSingular) {
    tf::EventRows events = rows_of({0.1, 0.2, 0.3, 0.4});
    FixedPdf a{std::vector<double>{0.5, 1.0, 1.5, 2.0}};
    FixedPdf b{std::vector<double>{0.5, 1.0, 1.5, 2.0}};
    std::vector<const tf::ParametricPdf*> pdfs{&a, &b};
    const std::vector<double> weights(4, 1.0);
    tf::JointLikelihood likelihood({}, events, pdfs, weights);
    auto stage = tf::run_splot_stage(likelihood, std::vector<double>{2.0, 2.0}, 1e-8);
    ASSERT_FALSE(stage.ok());
    EXPECT_EQ(stage.error().kind(), tf::SPlotError::Kind::SingularCovariance);
    const std::string text = stage.error().to_string();
    EXPECT_TRUE(text == "singular yield covariance: the event-summed yield information matrix is not invertible" ||
                text == "singular yield covariance: the component PDFs are not independently identifiable")
        << text;
}

TEST(SPlotStage, DensityMustBePositive) {
    // Event 0 has D = 2e-200, which is still positive. For event 1 the products are 1e-400, which
    // underflow to zero, so D is 0 and the error names index 1.
    auto model = model_of(2, {1.0, 1.0, 1e-200, 1e-200}, {1.0, 1.0});
    const std::vector<double> yields{1e-200, 1e-200};
    auto information = model.yield_information(yields);
    ASSERT_FALSE(information.ok());
    EXPECT_EQ(information.error().to_string(), "optimization failed: mixture density is not positive for event 1");
    // The density is checked again here, so this call fails on its own whatever covariance it
    // gets.
    auto sweights = model.calculate_sweights(yields, tf::Matrix{{1, 0}, {0, 1}});
    ASSERT_FALSE(sweights.ok());
    EXPECT_EQ(sweights.error().to_string(), "optimization failed: mixture density is not positive for event 1");
}

TEST(Inversion, PivotsOnTheLargestAndFailsOnlyOnAnExactZero) {
    // The leading zero forces a row swap. The determinant is -8, giving the inverse {{-0.125,
    // 0.25}, {0.5, 0}}.
    auto inverse = tf::invert_lu(tf::Matrix{{0.0, 2.0}, {4.0, 1.0}});
    ASSERT_TRUE(inverse);
    EXPECT_DOUBLE_EQ((*inverse)(0, 0), -0.125);
    EXPECT_DOUBLE_EQ((*inverse)(0, 1), 0.25);
    EXPECT_DOUBLE_EQ((*inverse)(1, 0), 0.5);
    EXPECT_DOUBLE_EQ((*inverse)(1, 1), 0.0);
    // Eliminating with pivot 2 leaves 2 - 0.5 * 4 = 0 exactly, so there is no second pivot.
    EXPECT_FALSE(tf::invert_lu(tf::Matrix{{1.0, 2.0}, {2.0, 4.0}}));
    EXPECT_FALSE(tf::invert_lu(tf::Matrix{{0.0, 0.0}, {0.0, 1.0}}));
    // Tiny pivots are accepted. A test on the determinant would fail here, as 1e-600 underflows to
    // zero.
    EXPECT_TRUE(tf::invert_lu(tf::Matrix{{1e-300, 0.0}, {0.0, 1e-300}}));
    EXPECT_TRUE(tf::invert_lu(tf::Matrix()));
}

TEST(CovarianceValidity, ThresholdIsInclusive) {
    // I = identity, V = identity + delta at (0, 1): I*V differs by exactly delta.
    const tf::Matrix identity{{1.0, 0.0}, {0.0, 1.0}};
    const double tau = 1e-7;  // max(10 * 1e-8, 1e-8)
    EXPECT_TRUE(tf::covariance_is_valid(identity, tf::Matrix{{1.0, tau}, {0.0, 1.0}}, 1e-8));
    EXPECT_FALSE(tf::covariance_is_valid(identity, tf::Matrix{{1.0, std::nextafter(tau, 1.0)}, {0.0, 1.0}}, 1e-8));
    // Ten times 1e-12 is below the floor, so the threshold is 1e-8 and a deviation of just that
    // size passes.
    EXPECT_TRUE(tf::covariance_is_valid(identity, tf::Matrix{{1.0, 1e-8}, {0.0, 1.0}}, 1e-12));
    EXPECT_FALSE(tf::covariance_is_valid(identity, tf::Matrix{{1.0, 2e-8}, {0.0, 1.0}}, 1e-12));
    // NaN compares false with everything, so the check must reject it rather than only look for
    // deviations above the threshold.
    EXPECT_FALSE(tf::covariance_is_valid(identity, tf::Matrix{{NAN, 0.0}, {0.0, 1.0}}, 1e-8));
    EXPECT_TRUE(tf::covariance_is_valid(tf::Matrix(), tf::Matrix(), 1e-8));
}

}  // namespace
