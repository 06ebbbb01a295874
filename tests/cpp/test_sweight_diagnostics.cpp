/*
 * Checks the per-component quality numbers computed from a table of sWeights, with the expected
 * values worked out by hand. Most tests pass the same three-event table, with matching yields and
 * errors, to sweight_diagnostics and vary one optional input: event weights, or the rows that
 * belong to each column. Each result is asserted to hold a value or an error before it is read.
 * The remaining cases cover zero denominators, mismatched lengths and the text warning for a small
 * effective sample size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "sweight_diagnostics.hpp"

namespace tf = tessfold::fit;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Three events, two components: column 0 all positive, column 1 with one
// negative sWeight.
tf::EventRows table() { return tf::EventRows({1.0, 2.0, 2.0, -1.0, 1.0, 3.0}, 2); }

TEST(SWeightDiagnostics, TheFourNumbersOfASmallTable) {
    const std::vector<double> yields{4.0, 3.0};
    const std::vector<double> errors{2.0, 0.5};
    auto diagnostics = tf::sweight_diagnostics(table(), yields, errors, std::nullopt);
    ASSERT_TRUE(diagnostics);
    const tf::SWeightDiagnostics& d = diagnostics.value();
    // Column 0: sum 4, sum of squares 6; column 1: sum 4, squares 14, |s| 6.
    EXPECT_EQ(d.effective_sample_size, (std::vector<double>{16.0 / 6.0, 16.0 / 14.0}));
    // Column 1 has one negative sWeight among three events, so 1/3 by count, but only 1 of the 6
    // units of summed magnitude, so 1/6 in the next check.
    EXPECT_EQ(d.negative_fraction, (std::vector<double>{0.0, 1.0 / 3.0}));
    EXPECT_EQ(d.negative_weight_fraction, (std::vector<double>{0.0, 1.0 / 6.0}));
    // The pull is (sum of sWeights - yield) / error: (4 - 4) / 2 = 0 and (4 - 3) / 0.5 = 2.
    EXPECT_EQ(d.sum_rule_pull, (std::vector<double>{0.0, 2.0}));
}

TEST(SWeightDiagnostics, EventsOfWeightZeroLeaveTheNegativeFraction) {
    // The second event carries the negative sWeight, the third weighs -0.
    const std::vector<double> yields{4.0, 3.0};
    const std::vector<double> errors{2.0, 0.5};
    // Negative zero compares equal to zero, so the third event drops out and column 1 has one
    // negative among two counted events, 0.5.
    const std::vector<double> weights{1.0, 2.5, -0.0};
    auto diagnostics = tf::sweight_diagnostics(table(), yields, errors, std::span<const double>(weights));
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(diagnostics.value().negative_fraction, (std::vector<double>{0.0, 0.5}));
    // The sums are the sWeights' own: the weights do not enter them.
    EXPECT_EQ(diagnostics.value().effective_sample_size, (std::vector<double>{16.0 / 6.0, 16.0 / 14.0}));
    // With every weight zero no event is counted, and the fraction is expected to be 0 rather than
    // the NaN of 0/0.
    const std::vector<double> none{0.0, 0.0, 0.0};
    auto nothing_counted = tf::sweight_diagnostics(table(), yields, errors, std::span<const double>(none));
    ASSERT_TRUE(nothing_counted);
    EXPECT_EQ(nothing_counted.value().negative_fraction, (std::vector<double>{0.0, 0.0}));
}

TEST(SWeightDiagnostics, ZeroDenominators) {
    const tf::EventRows zeros({0.0, 0.0, 0.0, 0.0}, 2);
    const std::vector<double> yields{1.0, 0.0};
    const std::vector<double> errors{0.0, 0.0};
    auto diagnostics = tf::sweight_diagnostics(zeros, yields, errors, std::nullopt);
    ASSERT_TRUE(diagnostics);
    const tf::SWeightDiagnostics& d = diagnostics.value();
    EXPECT_EQ(d.effective_sample_size, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(d.negative_weight_fraction, (std::vector<double>{0.0, 0.0}));
    // The pull keeps IEEE division, unlike the ratios above that fall back to 0: (0 - 1) / 0 is
    // minus infinity and (0 - 0) / 0 is NaN.
    EXPECT_EQ(d.sum_rule_pull[0], -kInf);
    EXPECT_TRUE(std::isnan(d.sum_rule_pull[1]));
}

TEST(SWeightDiagnostics, RefusesMismatchedLengths) {
    const std::vector<double> yields{4.0, 3.0};
    const std::vector<double> errors{2.0, 0.5};
    const std::vector<double> weights{1.0, 1.0};
    auto short_weights = tf::sweight_diagnostics(table(), yields, errors, std::span<const double>(weights));
    ASSERT_FALSE(short_weights);
    EXPECT_EQ(short_weights.error().to_string(),
              "invalid input: weights must hold one weight per event of the result: expected 3, got 2");
    // One error for two yields; only the kind of error is pinned here, not its wording.
    const std::vector<double> one_error{2.0};
    auto short_errors = tf::sweight_diagnostics(table(), yields, one_error, std::nullopt);
    ASSERT_FALSE(short_errors);
    EXPECT_EQ(short_errors.error().kind(), tf::SPlotError::Kind::InvalidInput);
}

TEST(SWeightDiagnostics, LowInformationWarningsNameEachComponentBelowTheThreshold) {
    // Column 0: 10 equal sWeights (exactly 10, not below); column 1: one
    // sWeight of 3 among zeros (1); column 2: NaN.
    std::vector<double> values;
    // Values are appended event by event, one per component, because the table is stored row by
    // row.
    for (int e = 0; e < 10; ++e) {
        values.push_back(0.5);
        values.push_back(e == 0 ? 3.0 : 0.0);
        values.push_back(e == 0 ? kNaN : 1.0);
    }
    const tf::EventRows sweights(values, 3);
    // 0.5 and its square are exact in binary, so (10 x 0.5)^2 / (10 x 0.25) = 25 / 2.5 gives
    // exactly 10 and the equality tests the boundary itself.
    EXPECT_EQ(tf::effective_sample_sizes(sweights)[0], tf::kLowInformationSampleSize);
    // Only column 1 is reported: 10 is not below 10, and a NaN size compares false with the
    // threshold.
    EXPECT_EQ(tf::low_information_warnings(sweights, "f"),
              (std::vector<std::string>{"component 1's sWeights have an effective sample size of 1 (below 10): its "
                                        "sWeighted distributions carry little information; see f."}));
}

}  // namespace

TEST(SWeightDiagnostics, AColumnOfOneCategoryCountsItsOwnRows) {
    const std::vector<double> yields{4.0, 3.0};
    const std::vector<double> errors{2.0, 0.5};
    // Column 1 describes events 1 and 2 only (its negative sWeight is event 1's).
    const std::vector<tf::ColumnRows> rows{std::nullopt, std::vector<std::size_t>{1, 2}};
    auto diagnostics = tf::sweight_diagnostics(table(), yields, errors, std::nullopt, rows);
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(diagnostics.value().negative_fraction, (std::vector<double>{0.0, 0.5}));
    // Row selection and weights combine: event 1 weighs zero, which leaves column 1 only event 2
    // with sWeight 3, hence no negatives.
    const std::vector<double> weights{1.0, 0.0, 1.0};
    auto weighted = tf::sweight_diagnostics(table(), yields, errors, std::span<const double>(weights), rows);
    ASSERT_TRUE(weighted);
    EXPECT_EQ(weighted.value().negative_fraction, (std::vector<double>{0.0, 0.0}));
    // The row list needs one entry per component, even for a column that uses all rows.
    const std::vector<tf::ColumnRows> too_few{std::nullopt};
    auto refused = tf::sweight_diagnostics(table(), yields, errors, std::nullopt, too_few);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "the rows of 1 columns are given for 2 components");
}
