// The covariance with parameters held and the free Hessian's negative directions.

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <vector>

#include "conditional.hpp"

namespace tf = tessfold::fit;

namespace {

// Checks two functions on small 3x3 Hessians that can be worked out by hand: one inverts the
// Hessian over the parameters not held, the other shares out its negative directions among the
// free parameters. The tests start from one indefinite matrix, and every call gets the same
// cutoff, the cube root of the double epsilon, about 6.06e-6.
const double kCutoff = std::cbrt(2.220446049250313e-16);

// The determinant is -6.25 while the leading minors 4 and 11 are positive, so exactly one
// eigenvalue is negative, and leaving out parameter 2 gives a positive definite block. The tests
// rest on both facts, so recheck them after changing an entry.
tf::Matrix indefinite_hessian() {
    tf::Matrix h(3, 3);
    h << 4.0, 1.0, 2.5,
         1.0, 3.0, 0.5,
         2.5, 0.5, 1.0;
    return h;
}

}  // namespace

// Inverting the free block [4 1; 1 3] gives [3 -1; -1 4] / 11, and the Schur complement reaches
// the same matrix from the full inverse, an independent route.
TEST(ConditionalCovariance, IsTheSchurComplementOfTheInverse) {
    const tf::Matrix h = indefinite_hessian();
    const tf::Matrix c = h.inverse();
    const std::vector<std::size_t> fixed{2};
    auto held = tf::conditional_covariance(h, fixed, kCutoff);
    ASSERT_TRUE(held.ok());
    // C_RR - C_RF C_FF^-1 C_FR over R = {0, 1}, F = {2}.
    tf::Matrix schur = c.topLeftCorner(2, 2) - c.topRightCorner(2, 1) * c.bottomRightCorner(1, 1).inverse() *
                                                   c.bottomLeftCorner(1, 2);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(held.value()(i, j), schur(i, j), 1e-14 * std::fabs(schur(i, j)) + 1e-15);
    }
    // The result keeps the full 3x3 shape, with exact zeros for the held parameter, so its indices
    // stay those of the Hessian.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(held.value()(2, k), 0.0);
        EXPECT_EQ(held.value()(k, 2), 0.0);
    }
    // The full inverse has a negative variance direction; the held one is positive definite.
    EXPECT_GT(held.value()(0, 0), 0.0);
    EXPECT_GT(held.value()(1, 1), 0.0);
}

TEST(ConditionalCovariance, RefusesBadIndicesAndASingularRest) {
    const tf::Matrix h = indefinite_hessian();
    const std::vector<std::size_t> out_of_range{3};
    const std::vector<std::size_t> twice{1, 1};
    auto a = tf::conditional_covariance(h, out_of_range, kCutoff);
    auto b = tf::conditional_covariance(h, twice, kCutoff);
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(a.error().detail(), "parameter index 3 is out of range for 3 parameters");
    EXPECT_EQ(b.error().detail(), "parameter index 1 is held twice");
    // Parameters 1 and 2 enter only as their sum: degenerate unless one is held.
    tf::Matrix degenerate(3, 3);
    degenerate << 2.0, 1.0, 1.0,
                  1.0, 1.0, 1.0,
                  1.0, 1.0, 1.0;
    // Holding parameter 0 leaves [1 1; 1 1] with eigenvalues 0 and 2, hence the "1 direction" in
    // the message.
    const std::vector<std::size_t> first{0};
    const std::vector<std::size_t> last{2};
    auto singular = tf::conditional_covariance(degenerate, first, kCutoff);
    ASSERT_FALSE(singular.ok());
    EXPECT_EQ(singular.error().kind(), tf::SPlotError::Kind::InvalidInput);
    EXPECT_EQ(singular.error().detail(),
              "the Hessian over the parameters left free is singular along 1 direction (a combination the data do "
              "not constrain), so it has no inverse to report: hold the degenerate parameters too");
    // Holding parameter 2 leaves [2 1; 1 1] with determinant 1, whose inverse [1 -1; -1 2] has the
    // diagonal 1 and 2.
    auto resolved = tf::conditional_covariance(degenerate, last, kCutoff);
    ASSERT_TRUE(resolved.ok());
    EXPECT_NEAR(resolved.value()(0, 0), 1.0, 1e-14);
    EXPECT_NEAR(resolved.value()(1, 1), 2.0, 1e-14);
}

TEST(IndefiniteShare, NamesTheFreeNegativeDirections) {
    const tf::Matrix h = indefinite_hessian();
    const std::vector<int> free(3, 0);
    const std::vector<double> share = tf::indefinite_share(h, free, kCutoff);
    double total = 0.0;
    for (double part : share) total += part;
    EXPECT_NEAR(total, 1.0, 1e-12);  // one negative eigenvalue
    EXPECT_GT(share[2], 0.1);
    EXPECT_GT(share[0], 0.1);
    // With parameter 2 at a bound the rest is positive definite.
    const std::vector<int> bounded{0, 0, -1};
    for (double part : tf::indefinite_share(h, bounded, kCutoff)) EXPECT_EQ(part, 0.0);
    const tf::Matrix positive = tf::Matrix::Identity(3, 3);
    for (double part : tf::indefinite_share(positive, free, kCutoff)) EXPECT_EQ(part, 0.0);
}
