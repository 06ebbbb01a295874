/*
 * Checks the negative log-likelihood of a mixture of PDFs, its numerical derivatives and the
 * checks on the values the PDFs return. A point x lists the yields, one per PDF, followed by the
 * shape parameters in the order of their names. Each evaluation hands the PDFs a map of shape
 * values, collects one column of values per PDF and sums over the weighted events. The test PDFs
 * count their calls, which pins how much work a gradient or Hessian costs and where an error stops
 * it. The last parts exercise the deferred value check, the memo of evaluated points and the
 * central differences on their own.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "likelihood.hpp"
#include "test_doubles.hpp"

namespace tf = tessfold::fit;
using tessfold::test::kInf;
using tessfold::test::kNaN;
using tessfold::test::FixedPdf;
using tessfold::test::FunctionPdf;
using tessfold::test::gaussian;
using tessfold::test::rows_of;

namespace {

// The relative step of the central differences. The cube root of epsilon balances the truncation
// error, which grows as h^2, against the rounding error, which grows as epsilon / h.
const double kStep = std::cbrt(tf::kEpsilon);

// Maps success to "ok", so a table can state the expected outcome of good and bad input in one
// string.
std::string error_of(const tf::Result<double>& r) { return r.ok() ? "ok" : r.error().to_string(); }

// Gaussian of unit width with mean "mu" over a flat density c: derivatives in closed form.
struct PeakModel {
    std::vector<double> xs{-1.2, -0.4, 0.1, 0.3, 0.8, 1.1, 1.9, 2.5, -2.2, 0.05, 0.6, 3.1};
    // One weight is negative, so the closed form and the likelihood must also agree where an event
    // counts against the sum.
    std::vector<double> weights{1.0, 0.5, 2.0, 1.0, -0.3, 1.0, 1.5, 1.0, 0.7, 1.0, 1.2, 0.9};
    static constexpr double c = 0.1;
    tf::EventRows events = rows_of(xs);
    FunctionPdf peak{[](double x, const tf::ShapeValueMap& s) { return gaussian(x, s.at("mu"), 1.0); }};
    FunctionPdf flat{[](double, const tf::ShapeValueMap&) { return c; }};
    // Holds the addresses of the two members above, so a copied model would still point at the
    // PDFs of its source. The members are initialised in the order of declaration, so the
    // likelihood must stay last.
    std::vector<const tf::ParametricPdf*> pdfs{&peak, &flat};
    tf::JointLikelihood likelihood{{"mu"}, events, pdfs, weights};

    // NLL, gradient and Hessian of sum N - sum_e w_e ln(N0 g_e + N1 c).
    double nll(const std::vector<double>& x) const {
        // x is (N0, N1, mu). Only the yields enter the expected total, so mu is left out here.
        double value = x[0] + x[1];
        for (std::size_t e = 0; e < xs.size(); ++e) {
            value -= weights[e] * std::log(x[0] * gaussian(xs[e], x[2], 1.0) + x[1] * c);
        }
        return value;
    }
    // Overwrites g and h with the exact derivatives. With D the density of an event, an entry of
    // the Hessian sums w (D_i D_j / D^2 - D_ij / D), where the indices mark derivatives of D.
    void derivatives(const std::vector<double>& x, std::vector<double>& g, tf::Matrix& h) const {
        g.assign(3, 0.0);
        h = tf::Matrix::Zero(3, 3);
        // The derivative of the total N0 + N1. mu does not appear in it, so g[2] starts from 0.
        g[0] = 1.0;
        g[1] = 1.0;
        for (std::size_t e = 0; e < xs.size(); ++e) {
            const double w = weights[e];
            const double u = xs[e] - x[2];
            const double a = gaussian(xs[e], x[2], 1.0);
            // The derivative by mu of a unit Gaussian is the Gaussian times (x - mu).
            // Differentiating once more gives the factor u^2 - 1.
            const double da = a * u;
            const double dda = a * (u * u - 1.0);
            const double D = x[0] * a + x[1] * c;
            g[0] -= w * a / D;
            g[1] -= w * c / D;
            g[2] -= w * x[0] * da / D;
            // D is linear in the yields, so the D_ij term vanishes for the pairs of yields and
            // only the product of first derivatives remains.
            h(0, 0) += w * a * a / (D * D);
            h(0, 1) += w * a * c / (D * D);
            h(1, 1) += w * c * c / (D * D);
            // Here D_ij is da, because N0 multiplies the peak that mu moves. For N1 and mu, next,
            // it is zero, as the flat density does not depend on mu.
            h(0, 2) -= w * (da / D - a * x[0] * da / (D * D));
            h(1, 2) -= w * (-c * x[0] * da / (D * D));
            h(2, 2) -= w * (x[0] * dda / D - (x[0] * da) * (x[0] * da) / (D * D));
        }
        // Only the upper triangle was summed; the lower one is its mirror.
        h(1, 0) = h(0, 1);
        h(2, 0) = h(0, 2);
        h(2, 1) = h(1, 2);
    }
};

TEST(JointLikelihood, NllMatchesIndependentSum) {
    PeakModel model;
    const std::vector<double> x{7.0, 4.0, 0.3};
    auto value = model.likelihood.nll(x);
    ASSERT_TRUE(value.ok());
    EXPECT_NEAR(value.value(), model.nll(x), 1e-12 * std::fabs(model.nll(x)));
    // One evaluation asks each PDF once for all events, not once per event.
    EXPECT_EQ(model.peak.calls, 1u);
    EXPECT_EQ(model.flat.calls, 1u);
}

TEST(JointLikelihood, GradientAndHessianAgreeWithClosedForm) {
    PeakModel model;
    const std::vector<double> x{7.0, 4.0, 0.3};
    std::vector<double> g;
    tf::Matrix h;
    model.derivatives(x, g, h);

    auto gradient = model.likelihood.nll_gradient(x);
    ASSERT_TRUE(gradient.ok());
    // Adding 1 to |g| keeps the tolerance from collapsing when a component is close to zero.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(gradient.value()[i], g[i], 1e-7 * (std::fabs(g[i]) + 1.0));
    EXPECT_EQ(model.peak.calls, 6u);  // 2n objective evaluations, one PDF call each

    model.peak.calls = 0;
    auto estimate = model.likelihood.nll_gradient_and_curvature(x, model.likelihood.nll(x).value());
    ASSERT_TRUE(estimate.ok());
    // The single extra call is the nll that supplies the centre value. The curvature itself reuses
    // the six side points of the gradient.
    EXPECT_EQ(model.peak.calls, 1u + 6u);
    // Exact, since both calls use the same points and the same difference formula.
    EXPECT_EQ(estimate.value().gradient, gradient.value());
    // The tolerance is much wider than for the gradient because a second difference divides the
    // rounding error by h^2: for h near 6e-6 that turns 2e-16 into about 6e-6.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(estimate.value().curvature[i], h(i, i), 1e-4 * (std::fabs(h(i, i)) + 1e-2));

    model.peak.calls = 0;
    auto both = model.likelihood.nll_gradient_and_hessian(x);
    ASSERT_TRUE(both.ok());
    // Six evaluations for the gradient and four for each of the nine entries make 42. Symmetry
    // does not lower the count unless the reuse of points is switched on.
    EXPECT_EQ(model.peak.calls, 2u * 3 + 4u * 9);
    EXPECT_EQ(both.value().gradient, gradient.value());
    const auto& hessian = both.value().hessian;
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_NEAR(hessian(i, j), h(i, j), 1e-5 * (std::fabs(h(i, j)) + 1e-2)) << i << "," << j;
            EXPECT_EQ(hessian(i, j), hessian(j, i));  // exactly symmetric
        }
    }
}

// Two shape parameters, each PDF reading one: every kind of off-diagonal pair.
template <typename Pdf>
struct TwoShapeModel {
    std::vector<double> xs{-1.2, -0.4, 0.1, 0.3, 0.8, 1.1, 1.9, 2.5, -2.2, 0.05, 0.6, 3.1};
    // The parentheses matter: braces would make a vector of the two numbers 12 and 1. The count
    // has to equal the number of xs.
    std::vector<double> weights = std::vector<double>(12, 1.0);
    tf::EventRows events = rows_of(xs);
    Pdf peak{[](double x, const tf::ShapeValueMap& s) { return gaussian(x, s.at("mu"), 1.0); }};
    // Stays positive for the nu = 0.2 used below: the lowest value, at x = -2.2, is 0.1 * (1 -
    // 0.11) = 0.089.
    Pdf slope{[](double x, const tf::ShapeValueMap& s) { return 0.1 * (1.0 + s.at("nu") * x / 4.0); }};
    std::vector<const tf::ParametricPdf*> pdfs{&peak, &slope};
    tf::JointLikelihood likelihood{{"mu", "nu"}, events, pdfs, weights};
};

// Runs two equal models, one of them with the reuse of Hessian points, and demands identical bits
// with the expected number of calls for each. The accessor is passed in because the two PDF types
// keep their count in different members.
template <typename Pdf>
void expect_same_hessian_with_fewer_points(std::size_t (*calls)(const Pdf&), std::size_t plain_calls,
                                           std::size_t reused_calls) {
    const std::vector<double> x{7.0, 4.0, 0.3, 0.2};
    TwoShapeModel<Pdf> plain;
    TwoShapeModel<Pdf> reusing;
    reusing.likelihood.set_hessian_point_reuse(true);
    auto a = plain.likelihood.nll_gradient_and_hessian(x);
    auto b = reusing.likelihood.nll_gradient_and_hessian(x);
    ASSERT_TRUE(a.ok() && b.ok());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Comparing the bits is stricter than comparing doubles, which would take 0.0 and -0.0 as
        // equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.value().gradient[i]), std::bit_cast<std::uint64_t>(b.value().gradient[i]));
        for (std::size_t j = 0; j < x.size(); ++j) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a.value().hessian(i, j)),
                      std::bit_cast<std::uint64_t>(b.value().hessian(i, j))) << i << "," << j;
        }
    }
    // Only the peak's counter is read; the slope's work is not pinned.
    EXPECT_EQ(calls(plain.peak), plain_calls);
    EXPECT_EQ(calls(reusing.peak), reused_calls);
}

TEST(JointLikelihood, HessianReusingItsPointsIsBitForBitTheSame) {
    // n = 4 parameters: 2n + 4n^2 = 72 evaluations, one PDF call each. Of the
    // 64 points of the Hessian's columns 38 are distinct (the 4 points of each
    // of the 6 off-diagonal pairs come twice, and 2 more points coincide). A
    // shape step is evaluated once per point; the yield steps of a point are
    // evaluated together, skipped only when all are known: 51.
    expect_same_hessian_with_fewer_points<FunctionPdf>([](const FunctionPdf& pdf) { return pdf.calls; }, 72, 51);
    // A PDF that lends its values computes once per new value of its
    // parameter: the reused points spare it the mu-nu pairs' repeats.
    expect_same_hessian_with_fewer_points<tessfold::test::CachingPdf>(
        [](const tessfold::test::CachingPdf& pdf) { return pdf.computes; }, 45, 36);
}


TEST(JointLikelihood, StepsAreRelativeToTheCoordinate) {
    std::vector<double> seen;
    tf::EventRows events = rows_of({0.5});
    // With a single event the function runs once per evaluation, so entry k of seen belongs to the
    // k-th evaluation.
    FunctionPdf pdf{[&](double, const tf::ShapeValueMap& s) {
        seen.push_back(s.at("a"));
        return 1.0;
    }};
    std::vector<const tf::ParametricPdf*> pdfs{&pdf};
    const std::vector<double> weights{1.0};
    tf::JointLikelihood likelihood({"a"}, events, pdfs, weights);
    ASSERT_TRUE(likelihood.nll_gradient(std::vector<double>{1.0, 0.0}).ok());
    // Entries 0 and 1 come from the steps in the yield, which leave "a" unchanged. The shape steps
    // follow, the upper one first.
    ASSERT_EQ(seen.size(), 4u);
    // At a = 0 the step is kStep * (0 + 1); a purely relative step would be zero here.
    EXPECT_EQ(seen[2], kStep);
    EXPECT_EQ(seen[3], -kStep);
    seen.clear();
    ASSERT_TRUE(likelihood.nll_gradient(std::vector<double>{1.0, -1000.0}).ok());
    // At a = -1000 the step is kStep * 1001, about 0.006. It depends on |a|, so a negative
    // coordinate is still raised first and lowered second.
    EXPECT_EQ(seen[2], -1000.0 + 1001.0 * kStep);
    EXPECT_EQ(seen[3], -1000.0 - 1001.0 * kStep);
}

TEST(JointLikelihood, ShapeMapIsNameOrderedAndEmptyWithoutParameters) {
    tf::EventRows events = rows_of({0.5, 1.5});
    std::vector<std::string> order;
    FunctionPdf pdf{[&](double, const tf::ShapeValueMap& s) {
        // The function runs once per event, so the list is emptied each time and ends up
        // describing the last event alone.
        order.clear();
        for (const auto& [name, value] : s) order.push_back(name + "=" + std::to_string(static_cast<int>(value)));
        return 1.0;
    }};
    std::vector<const tf::ParametricPdf*> pdfs{&pdf};
    const std::vector<double> weights{1.0, 1.0};
    tf::JointLikelihood likelihood({"w", "m"}, events, pdfs, weights);
    // The point reads yield 1, then w = 2 and m = 3 in the order the names were given. The map
    // sorts by name, so the values must be paired with their names before sorting.
    ASSERT_TRUE(likelihood.nll(std::vector<double>{1.0, 2.0, 3.0}).ok());
    EXPECT_EQ(order, (std::vector<std::string>{"m=3", "w=2"}));

    tf::JointLikelihood no_shapes({}, events, pdfs, weights);
    ASSERT_TRUE(no_shapes.nll(std::vector<double>{1.0}).ok());
    EXPECT_TRUE(pdf.last_shape.empty());
}

TEST(JointLikelihood, ClampAndWeights) {
    // PDF 1 is zero where PDF 0 is not: with yield 0 for PDF 0, event 1 has D = 0.
    tf::EventRows events = rows_of({0.0, 1.0, 2.0});
    FixedPdf a{std::vector<double>{1.0, 2.0, 0.5}};
    FixedPdf b{std::vector<double>{1.0, 0.0, 3.0}};
    std::vector<const tf::ParametricPdf*> pdfs{&a, &b};
    const std::vector<double> weights{1.0, 2.0, 0.0};
    tf::JointLikelihood likelihood({}, events, pdfs, weights);
    // The densities are 0 * 1 + 2 * 1 = 2, 0 * 2 + 2 * 0 = 0 and 0 * 0.5 + 2 * 3 = 6. The zero
    // would give an infinite logarithm without the clamp.
    auto value = likelihood.nll(std::vector<double>{0.0, 2.0});
    ASSERT_TRUE(value.ok());
    // Event 0: ln 2; event 1: clamped, 2 * 690.7755278982137; event 2 has weight 0.
    EXPECT_DOUBLE_EQ(value.value(), 2.0 - std::log(2.0) + 2.0 * 690.7755278982137);
    // A negative yield driving D below zero is clamped the same way.
    auto negative = likelihood.nll(std::vector<double>{-1.0, 0.1});
    ASSERT_TRUE(negative.ok());
    // The densities are -0.9, -1 * 2 = -2 and -0.2. The first two contribute the clamped value
    // times weights 1 and 2, the third has weight 0, and the yields sum to -0.9.
    EXPECT_DOUBLE_EQ(negative.value(), -0.9 + 690.7755278982137 + 2.0 * 690.7755278982137);
}

struct FaultCase {
    std::vector<double> a, b;
    std::vector<double> x;
    // The expected text as error_of() gives it, so "ok" marks a row that must succeed.
    const char* error;
};

class LikelihoodFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LikelihoodFaults, ReportsTheFirstFault) {
    const auto& c = GetParam();
    tf::EventRows events = rows_of({0.0, 1.0, 2.0, 3.0});
    FixedPdf a{c.a};
    FixedPdf b{c.b};
    std::vector<const tf::ParametricPdf*> pdfs{&a, &b};
    const std::vector<double> weights(4, 1.0);
    tf::JointLikelihood likelihood({}, events, pdfs, weights);
    EXPECT_EQ(error_of(likelihood.nll(c.x)), c.error);
}

// Negative zero passes but -1e-300 does not. A zero is a fault only when all PDFs give it for the
// same event, so event 3 is named and not event 1. In the NaN row PDF 1 is also too short, but PDF
// 0 is reported. Two yields of 1e308 overflow when added, whereas 1e8 * 1e300 still fits in a
// double.
INSTANTIATE_TEST_SUITE_P(
    Table, LikelihoodFaults,
    ::testing::Values(
        FaultCase{{1, 1, 1, 1}, {1, -0.0, 1, 1}, {1, 1}, "ok"},
        FaultCase{{1, 1, 1, 1}, {1, -1e-300, 1, 1}, {1, 1}, "PDF evaluation failed: PDF 1 returned an invalid value for event 1"},
        FaultCase{{1, 1, kNaN, 1}, {1, 1}, {1, 1}, "PDF evaluation failed: PDF 0 returned an invalid value for event 2"},
        FaultCase{{1, 1, 1, 1}, {1, 1, 1}, {1, 1}, "PDF evaluation failed: PDF 1 returned 3 values, expected 4"},
        FaultCase{{1, 1, 1, kInf}, {1, 1, 1, 1}, {1, 1}, "PDF evaluation failed: PDF 0 returned an invalid value for event 3"},
        FaultCase{{1, 0, 1, 0}, {1, 1, 1, 0}, {1, 1}, "PDF evaluation failed: all PDFs are zero for event 3"},
        FaultCase{{1, 1, 1, 1}, {1, 1, 1, 1}, {1e308, 1e308}, "optimization failed: mixture density is not finite for event 0"},
        FaultCase{{1, 1, 1, 1}, {1, 1, 1, 1}, {kNaN, 1}, "optimization failed: mixture density is not finite for event 0"},
        FaultCase{{1, 1, 1, 1}, {1, 1, 1, 1}, {kInf, 1}, "optimization failed: mixture density is not finite for event 0"},
        FaultCase{{1e-300, 1e300, 1, 1}, {1, 1, 1, 1}, {1e8, 0}, "ok"}));

TEST(JointLikelihood, EarliestPdfFaultWinsAndStopsEvaluation) {
    tf::EventRows events = rows_of(std::vector<double>(10, 0.0));
    std::vector<double> bad(10, 1.0);
    bad[5] = -1.0;
    FixedPdf a{bad};
    // This PDF returns too few values, a second fault that must stay hidden because PDF 0 has
    // already failed.
    FixedPdf b{std::vector<double>(3, 1.0)};
    FixedPdf c{std::vector<double>(10, 1.0)};
    std::vector<const tf::ParametricPdf*> pdfs{&a, &b, &c};
    const std::vector<double> weights(10, 1.0);
    tf::JointLikelihood likelihood({}, events, pdfs, weights);
    EXPECT_EQ(error_of(likelihood.nll(std::vector<double>{1, 1, 1})),
              "PDF evaluation failed: PDF 0 returned an invalid value for event 5");
    EXPECT_EQ(b.calls, 0u);
    EXPECT_EQ(c.calls, 0u);

    FixedPdf failing{tf::SPlotError::pdf_evaluation("ValueError: bad")};
    std::vector<const tf::ParametricPdf*> failing_first{&failing, &c};
    tf::JointLikelihood second({}, events, failing_first, weights);
    EXPECT_EQ(error_of(second.nll(std::vector<double>{1, 1})), "PDF evaluation failed: ValueError: bad");
    // The PDF is shared with the first likelihood, so the count also shows that neither of the two
    // called it.
    EXPECT_EQ(c.calls, 0u);
    auto gradient = second.nll_gradient(std::vector<double>{1, 1});
    ASSERT_FALSE(gradient.ok());
    // One call from nll above and one from the gradient, which would have needed four evaluations
    // to finish.
    EXPECT_EQ(failing.calls, 2u);  // the gradient stops at the first failed evaluation
}

TEST(JointLikelihood, EvaluateModelIsEventMajor) {
    tf::EventRows events = rows_of({0.0, 1.0});
    FixedPdf a{std::vector<double>{1.0, 2.0}};
    FixedPdf b{std::vector<double>{3.0, 4.0}};
    std::vector<const tf::ParametricPdf*> pdfs{&a, &b};
    const std::vector<double> weights{0.5, 1.5};
    tf::JointLikelihood likelihood({}, events, pdfs, weights);
    // The argument holds the shape values alone, without yields, and is empty because this
    // likelihood has no shape parameters.
    auto model = likelihood.evaluate_model({});
    ASSERT_TRUE(model.ok());
    // Value j of event e sits at index e * n_components + j: event 0 gives 1 and 3, event 1 gives
    // 2 and 4.
    EXPECT_EQ(model.value().pdf_values, (std::vector<double>{1.0, 3.0, 2.0, 4.0}));
    EXPECT_EQ(model.value().weights, weights);
    EXPECT_EQ(model.value().n_events, 2u);
    EXPECT_EQ(model.value().n_components, 2u);
}

}  // namespace

namespace {

// Two PDFs whose values the test sets; the last may lend its values unchecked.
struct LentCase {
    const char* name;
    std::vector<double> first;
    std::vector<double> last;
    // Now makes the lending itself check the last column; ByReader leaves that to whoever reads
    // the values.
    tf::ValueCheck check;
    bool suspect;  // what the reader's pass says of the last column
    const char* error;
    // How often the last PDF's own check runs; it stays 0 when the check is deferred.
    std::size_t last_scans;
    std::size_t verdicts;  // reported to the last PDF by settle
};

class LentColumnsCases : public ::testing::TestWithParam<LentCase> {};

// Follows the two stages: lend_columns collects the columns and may leave the last one unchecked,
// then settle_lent_check turns the reader's finding into an error or a good verdict. A failure in
// the first stage skips the second.
TEST_P(LentColumnsCases, OnlyTheLastPdfDefersItsCheckAndTheReaderSettlesIt) {
    const LentCase& c = GetParam();
    const tf::EventRows events = rows_of({0.0, 1.0, 2.0});
    // The events lie at 0, 1 and 2, so x doubles as the index into the case's values.
    tessfold::test::CachingPdf first([&](double x, const tf::ShapeValueMap&) { return c.first[static_cast<std::size_t>(x)]; });
    tessfold::test::CachingPdf last([&](double x, const tf::ShapeValueMap&) { return c.last[static_cast<std::size_t>(x)]; });
    const std::vector<const tf::ParametricPdf*> pdfs{&first, &last};
    // The caller names the PDFs. Both stages get the same label, so a fault reads alike whichever
    // stage finds it.
    const tf::PdfLabel label = [](std::size_t j) { return j == 0 ? std::string("PDF 0") : std::string("the last PDF"); };
    auto lent = tf::lend_columns(pdfs, events, {}, c.check, label);
    std::string error = lent.ok() ? "" : lent.error().to_string();
    if (lent.ok()) {
        // A pointer to the PDF marks the open check; null means that nothing is left to settle.
        EXPECT_EQ(lent.value().unchecked, c.check == tf::ValueCheck::ByReader ? &last : nullptr);
        tf::EventSumStop stop;
        // Sets by hand what a pass over the events would have found, so a suspicion can also be
        // raised against valid values. That row must end without an error: the suspicion only
        // causes a closer look.
        stop.last_column_suspect = c.suspect;
        const tf::LentColumns& columns = lent.value();
        if (auto settled = tf::settle_lent_check(columns.columns, columns.n_events, columns.unchecked, stop, {}, label)) {
            error = settled->to_string();
        }
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(first.scans, 1u);
    // An invalid first column ends the lending before the last PDF is asked for its values.
    EXPECT_EQ(last.lends, c.first[1] < 0.0 ? 0u : 1u);
    EXPECT_EQ(last.scans, c.last_scans);
    // A settled check is reported to the PDF whether the values were good or bad; a check made at
    // once is not reported this way.
    EXPECT_EQ(last.records, c.verdicts);
}

const std::vector<double> kValid{0.5, 1.0, 2.0};
// The negative value has to stay at event 1: the test reads c.first[1] to tell whether the first
// PDF fails, and the expected texts name that event.
const std::vector<double> kInvalid{0.5, -1.0, 2.0};
INSTANTIATE_TEST_SUITE_P(
    Table, LentColumnsCases,
    ::testing::Values(
        LentCase{"checked", kValid, kValid, tf::ValueCheck::Now, false, "", 1, 0},
        LentCase{"deferred", kValid, kValid, tf::ValueCheck::ByReader, false, "", 0, 1},
        LentCase{"suspect", kValid, kValid, tf::ValueCheck::ByReader, true, "", 0, 1},
        LentCase{"deferred_invalid", kValid, kInvalid, tf::ValueCheck::ByReader, true,
                 "PDF evaluation failed: the last PDF returned an invalid value for event 1", 0, 1},
        LentCase{"checked_invalid", kValid, kInvalid, tf::ValueCheck::Now, false,
                 "PDF evaluation failed: the last PDF returned an invalid value for event 1", 1, 0},
        LentCase{"first_invalid", kInvalid, kValid, tf::ValueCheck::ByReader, false,
                 "PDF evaluation failed: PDF 0 returned an invalid value for event 1", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An invalid value's error keeps its text and carries the value and the shape
// point in its note, whether the PDF's own check found it (PDF 0) or the event
// pass's deferred one (the last PDF).
struct InvalidNoteCase {
    const char* name;
    // The index of the PDF that misbehaves. PDF 0 is checked at once and PDF 1 by the deferred
    // path, so the rows cover both.
    std::size_t pdf;
    double value;
    std::vector<std::string> shape_names;
    const char* note;
};

class InvalidValueNote : public ::testing::TestWithParam<InvalidNoteCase> {};

TEST_P(InvalidValueNote, CarriesTheValueAndThePoint) {
    const InvalidNoteCase& c = GetParam();
    const tf::EventRows events = rows_of({0.0, 1.0, 2.0});
    const auto column = [&](std::size_t j) {
        // j is captured by value because it is a parameter of the enclosing lambda and is gone
        // once that returns. The value is bad only at x = 2, which is event 2.
        return [&c, j](double x, const tf::ShapeValueMap&) { return c.pdf == j && x == 2.0 ? c.value : 1.0; };
    };
    tessfold::test::CachingPdf first(column(0));
    tessfold::test::CachingPdf last(column(1));
    const std::vector<const tf::ParametricPdf*> pdfs{&first, &last};
    const std::vector<double> weights(3, 1.0);
    tf::JointLikelihood likelihood(c.shape_names, events, pdfs, weights);
    std::vector<double> x{1.0, 1.0, 0.1, 5.2};
    // Cuts the point to the two yields and the shapes this row declares, so 0.1 belongs to "sigma"
    // and 5.2, where kept, to "mu".
    x.resize(2 + c.shape_names.size());
    const tf::Result<double> nll = likelihood.nll(x);
    ASSERT_FALSE(nll.ok());
    EXPECT_EQ(nll.error().to_string(),
              "PDF evaluation failed: PDF " + std::to_string(c.pdf) + " returned an invalid value for event 2");
    // The note lists the parameters sorted by name, "mu" before "sigma", although they were
    // declared the other way round. Without shapes it ends after the value.
    EXPECT_EQ(nll.error().note(), c.note);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidValueNote,
    ::testing::Values(
        InvalidNoteCase{"nan_checked", 0, kNaN, {"sigma", "mu"}, "the value is NaN at \"mu\" = 5.2, \"sigma\" = 0.1"},
        InvalidNoteCase{"inf_deferred", 1, kInf, {"sigma", "mu"}, "the value is inf at \"mu\" = 5.2, \"sigma\" = 0.1"},
        InvalidNoteCase{"negative_deferred", 1, -0.5, {"sigma"}, "the value is -0.5 at \"sigma\" = 0.1"},
        InvalidNoteCase{"negative_no_shape", 0, -2.5, {}, "the value is -2.5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LentColumns, ALengthOtherThanTheEventsIsTheError) {
    const tf::EventRows events = rows_of({0.0, 1.0, 2.0});
    const FixedPdf short_pdf({1.0, 1.0});
    const std::vector<const tf::ParametricPdf*> pdfs{&short_pdf};
    // The length is checked while lending even though the check of the values is deferred, as a
    // reader going through three events would run past the two values.
    auto lent = tf::lend_columns(pdfs, events, {}, tf::ValueCheck::ByReader, tf::pdf_number);
    ASSERT_FALSE(lent.ok());
    EXPECT_EQ(lent.error().to_string(), "PDF evaluation failed: PDF 0 returned 2 values, expected 3");
}

}  // namespace

namespace {

TEST(PointMemo, KeysByBitsKeepsTheFirstEntryAndComputesOnce) {
    tf::PointMemo<> memo;
    int computed = 0;
    // Returns 1, 2 and so on, so a result shows which computation it came from.
    const auto compute = [&]() -> tf::Result<double> { return static_cast<double>(++computed); };
    const std::vector<double> zero{0.0, 1.0};
    const std::vector<double> negative_zero{-0.0, 1.0};
    EXPECT_EQ(memo.at(zero, compute).value(), 1.0);
    EXPECT_EQ(memo.at(zero, compute).value(), 1.0);
    // -0.0 equals 0.0 as a double but has other bits, so it is a different key and is computed
    // anew.
    EXPECT_EQ(memo.at(negative_zero, compute).value(), 2.0);
    memo.store(zero, 5.0);
    // Storing under a known key keeps the old entry: still 1, not 5.
    EXPECT_EQ(*memo.find(zero), 1.0);
    // A shorter point is no match, even though it agrees with the start of a stored key.
    EXPECT_EQ(memo.find(std::vector<double>{0.0}), nullptr);
    const auto failing = []() -> tf::Result<double> { return tf::SPlotError::optimization("no value"); };
    const std::vector<double> other{2.0, 1.0};
    EXPECT_FALSE(memo.at(other, failing).ok());
    // A failure is passed on but not remembered, so a later request for the same point computes
    // again.
    EXPECT_EQ(memo.find(other), nullptr);
}

TEST(CentralDifferences, StepsOrderAndFormulas) {
    // f = x0^2 + 3 x1: the visit order, the steps c (|x| + 1) and both estimates.
    const std::vector<double> x{0.5, -2.0};
    std::vector<std::vector<double>> visited;
    const auto f = [&](std::span<const double> p) -> tf::Result<double> {
        visited.emplace_back(p.begin(), p.end());
        return p[0] * p[0] + 3.0 * p[1];
    };
    // The order is fixed: side_steps sets the step sizes, evaluate_sides fills plus and minus from
    // the given first coordinate on, and only then can the differences be formed.
    tf::SideValues sides = tf::side_steps(x);
    ASSERT_TRUE(tf::evaluate_sides(x, 0, f, sides).ok());
    // The steps follow from |0.5| + 1 = 1.5 and |-2| + 1 = 3.
    const std::vector<double> h{kStep * 1.5, kStep * 3.0};
    EXPECT_EQ(sides.steps, h);
    const std::vector<std::vector<double>> order{
        {0.5 + h[0], -2.0}, {0.5 - h[0], -2.0}, {0.5, -2.0 + h[1]}, {0.5, -2.0 - h[1]}};
    // One coordinate moves at a time, up before down. The exact comparison also shows that a
    // coordinate is put back to its original value before the next one moves.
    EXPECT_EQ(visited, order);
    const double value = 0.25 - 6.0;
    const tf::GradientEstimate estimate = tf::central_differences(sides, &value);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(estimate.gradient[i], (sides.plus[i] - sides.minus[i]) / (h[i] + h[i]));
        // The centre value is subtracted from each side before the two are added. As the
        // comparison is exact, another grouping of the same terms could differ in the last bits
        // and fail.
        EXPECT_EQ(estimate.curvature[i], ((sides.plus[i] - value) + (sides.minus[i] - value)) / (h[i] * h[i]));
    }
    // At (0.5, -2) the exact derivatives are 2 * 0.5 = 1 and 3, and the second derivative by x0 is
    // 2.
    EXPECT_NEAR(estimate.gradient[0], 1.0, 1e-9);
    EXPECT_NEAR(estimate.gradient[1], 3.0, 1e-9);
    EXPECT_NEAR(estimate.curvature[0], 2.0, 1e-4);
    // Without the centre value there is no second difference, so the curvature stays empty.
    EXPECT_TRUE(tf::central_differences(sides, nullptr).curvature.empty());
}

}  // namespace
