/*
 * Checks the splitting of events by a control variable and the test of whether fitted values agree
 * between the splits. Edges come from the sorted control values and the absolute weights, and
 * those same edges then assign each event to a split. The later tests are independent of the
 * edges: they feed values and covariances to the homogeneity statistic, and statistics with
 * degrees of freedom to the chi-square survival function. Failures come back as results holding an
 * error, so a test asserts success before reading a value.
 */
#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <vector>

#include "factorisation.hpp"

namespace tf = tessfold::fit;

namespace {

TEST(Factorisation, EqualCountEdgesSplitTheSortedEvents) {
    // Ten unit weights in two splits put the target at 5. The first sorted rank past it is the
    // value 5, and the outer edges are the smallest and largest values, 0 and 9.
    const std::vector<double> control = {9, 0, 8, 1, 7, 2, 6, 3, 5, 4};
    const auto edges = tf::equal_weight_edges(control, {}, 2);
    ASSERT_TRUE(edges);
    EXPECT_EQ(edges.value(), (std::vector<double>{0, 5, 9}));
    const auto split = tf::assign_splits(control, edges.value());
    // An event lying on an interior edge belongs to the split above it, so the value 5 goes to
    // split 1.
    for (std::size_t e = 0; e < control.size(); ++e) EXPECT_EQ(split[e], control[e] < 5 ? 0u : 1u) << e;
}

TEST(Factorisation, EdgesFollowTheAbsoluteWeights) {
    // |w| sums to 8; the first rank past 4 is the event at 2.
    const std::vector<double> control = {0, 1, 2, 3};
    // The running sums of |w| are 3, 4, 6, 8. The event at 1 reaches 4 exactly, which is not past
    // it, so the edge moves on to 2.
    const std::vector<double> weights = {3, -1, 2, 2};
    const auto edges = tf::equal_weight_edges(control, weights, 2);
    ASSERT_TRUE(edges);
    EXPECT_EQ(edges.value(), (std::vector<double>{0, 2, 3}));
}

TEST(Factorisation, TiesStayInOneSplitAndOutsideEventsInNone) {
    const std::vector<double> edges = {0, 1, 1.5, 2};
    // Splits are closed below and open above, except that the last one also takes the top edge:
    // 1.5 and 2 both land in split 2.
    const auto split = tf::assign_splits(std::vector<double>{-1, 0, 1, 1.5, 2, 2.5}, edges);
    EXPECT_EQ(split, (std::vector<std::size_t>{tf::kNoSplit, 0, 1, 2, 2, tf::kNoSplit}));
    // The third rank is the first past the target 2, but its value 1 is already the lowest edge.
    // The edge moves to the next distinct value, 2, and the tied events stay together.
    const auto tied = tf::equal_weight_edges(std::vector<double>{1, 1, 1, 2}, {}, 2);
    ASSERT_TRUE(tied);
    EXPECT_EQ(tied.value(), (std::vector<double>{1, 2, 2}));
    // Two distinct values cannot fill three splits. The surplus edges repeat the top value and the
    // call still succeeds.
    const auto few = tf::equal_weight_edges(std::vector<double>{1, 1, 2, 2}, {}, 3);
    ASSERT_TRUE(few);
    EXPECT_EQ(few.value(), (std::vector<double>{1, 2, 2, 2}));
}

TEST(Factorisation, EdgesRefuseWhatCannotBeSplit) {
    EXPECT_FALSE(tf::equal_weight_edges(std::vector<double>{0, NAN}, {}, 2));
    EXPECT_FALSE(tf::equal_weight_edges(std::vector<double>{0, 1}, std::vector<double>{1}, 2));
    const auto zero = tf::equal_weight_edges(std::vector<double>{0, 1}, std::vector<double>{0, 0}, 2);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().detail(), "the events' weights are all zero: nothing to split");
}

TEST(Factorisation, WaldStatisticOfTwoScalarsIsTheSquaredPull) {
    // The statistic is (4 - 1)^2 / (2 + 7) = 1.
    const std::vector<Eigen::VectorXd> values = {Eigen::VectorXd::Constant(1, 1.0), Eigen::VectorXd::Constant(1, 4.0)};
    const std::vector<tf::Matrix> covariances = {tf::Matrix::Constant(1, 1, 2.0), tf::Matrix::Constant(1, 1, 7.0)};
    const auto statistic = tf::wald_homogeneity(values, covariances);
    ASSERT_TRUE(statistic);
    EXPECT_NEAR(statistic.value(), 9.0 / 9.0, 1e-14);
}

Eigen::VectorXd vector2(double a, double b) {
    Eigen::VectorXd v(2);
    v(0) = a;
    v(1) = b;
    return v;
}

tf::Matrix matrix2(double a, double b, double d) {
    tf::Matrix m(2, 2);
    m(0, 0) = a;
    m(0, 1) = b;
    m(1, 0) = b;
    m(1, 1) = d;
    return m;
}

TEST(Factorisation, WaldStatisticEqualsTheDifferencesForm) {
    // Three splits of two correlated parameters: the contrasts theta_c -
    // theta_0 (c = 1, 2) have covariance V_0 + V_c on the diagonal blocks and
    // V_0 off it.
    const std::vector<Eigen::VectorXd> values = {vector2(1.0, 2.0), vector2(1.5, 1.0), vector2(0.2, 2.5)};
    const std::vector<tf::Matrix> covariances = {matrix2(1.0, 0.3, 2.0), matrix2(0.5, -0.1, 0.8),
                                                 matrix2(2.0, 0.5, 1.0)};
    const auto statistic = tf::wald_homogeneity(values, covariances);
    ASSERT_TRUE(statistic);
    Eigen::VectorXd d(4);
    d.head(2) = values[1] - values[0];
    d.tail(2) = values[2] - values[0];
    tf::Matrix v(4, 4);
    v.topLeftCorner(2, 2) = covariances[0] + covariances[1];
    v.bottomRightCorner(2, 2) = covariances[0] + covariances[2];
    v.topRightCorner(2, 2) = covariances[0];
    v.bottomLeftCorner(2, 2) = covariances[0];
    // The quadratic form is the same whichever split is taken as the reference, so contrasts
    // against split 0 are enough.
    EXPECT_NEAR(statistic.value(), d.dot(v.inverse() * d), 1e-12);
}

TEST(Factorisation, WaldRefusesACovarianceThatIsNotPositiveDefinite) {
    const std::vector<Eigen::VectorXd> values = {Eigen::VectorXd::Zero(1), Eigen::VectorXd::Zero(1)};
    // Split 0 is valid, so the error has to name the failing split by its zero-based index.
    const std::vector<tf::Matrix> covariances = {tf::Matrix::Constant(1, 1, 1.0), tf::Matrix::Constant(1, 1, -1.0)};
    const auto statistic = tf::wald_homogeneity(values, covariances);
    ASSERT_FALSE(statistic);
    EXPECT_EQ(statistic.error().detail(), "the shape covariance of split 1 is not positive definite");
}

struct SurvivalCase {
    double statistic;
    std::size_t ndof;
    double expected;
};

TEST(Factorisation, ChiSquareSurvivalMatchesClosedForms) {
    // Q(1/2, x/2) = erfc(sqrt(x/2)); Q(1, x/2) = e^(-x/2); Q(3/2, y) =
    // erfc(sqrt y) + 2 sqrt(y/pi) e^-y; Q(2, y) = (1 + y) e^-y.
    const double pi = 3.141592653589793;
    const SurvivalCase cases[] = {
        {3.84, 1, std::erfc(std::sqrt(1.92))},
        {5.0, 2, std::exp(-2.5)},
        {4.0, 3, std::erfc(std::sqrt(2.0)) + 2.0 * std::sqrt(2.0 / pi) * std::exp(-2.0)},
        {6.0, 4, 4.0 * std::exp(-3.0)},
        {2000.0, 2, std::exp(-1000.0)},
        {0.0, 3, 1.0},
        {-1.0, 2, 1.0},
    };
    for (const SurvivalCase& c : cases) {
        // The absolute floor 1e-15 is needed where the reference is zero: e^-1000 underflows in a
        // double, which would leave a relative tolerance of zero.
        EXPECT_NEAR(tf::chi_square_survival(c.statistic, c.ndof), c.expected, 1e-15 + 1e-14 * c.expected)
            << c.statistic << " " << c.ndof;
    }
}

TEST(Factorisation, ChiSquareSurvivalMatchesScipyOverWideRanges) {
    // scipy.stats.chi2.sf (Cephes' igamc, about 1e-14 relative over these
    // ranges). Ours: two roundings a term over at most ndof/2 terms, a few ulp
    // of exp and erfc; 2e-13 covers the sums of 500 terms and both references'
    // error. Beyond y = 700 the terms are carried as logarithms (about i y 2^-53
    // relative): 3000 at 2000 degrees of freedom, 2e-10.
    const SurvivalCase cases[] = {
        {0.5, 1, 0.47950012218695337},
        {40.0, 1, 2.5396285894708634e-10},
        {1e-300, 1, 1.0},
        {1e-12, 2, 0.9999999999995},
        {7.5, 5, 0.186029833602867},
        {12.0, 7, 0.10055886850835878},
        {100.0, 101, 0.5094245039718839},
        {150.0, 101, 0.0011287104830542635},
        {1000.0, 999, 0.48513148927490146},
        {1200.0, 1001, 1.3490075807543988e-05},
        {60.0, 30, 0.0009206823961486636},
        {20.0, 60, 0.9999997490048799},
        {800.0, 10, 2.0634300270772527e-165},
        {2.0, 400, 1.0},
    };
    for (const SurvivalCase& c : cases) {
        // The tolerance is purely relative, so a tail as small as 2e-165 is still checked in its
        // leading digits.
        EXPECT_NEAR(tf::chi_square_survival(c.statistic, c.ndof), c.expected, 2e-13 * c.expected)
            << c.statistic << " " << c.ndof;
    }
    // Here y = 1500, and e^-1500 alone underflows to zero although the survival probability is
    // about 2.2e-43.
    EXPECT_NEAR(tf::chi_square_survival(3000.0, 2000), 2.204698611389594e-43, 2e-10 * 2.204698611389594e-43);
}

}  // namespace
