/*
 * Checks tf::integrate, which integrates several functions at once over a box of one to three
 * axes, against integrals known in closed form. The tests wrap pointwise functions in a Pointwise,
 * hand its batch() to tf::integrate and compare the outcome with power_integral, normal_mass or
 * exponential_mass. Pointwise counts calls and nodes as it evaluates, so a test can also tell how
 * much work was done, or that a bad box was refused before any evaluation. The counters are never
 * reset, so a count is compared only on a Pointwise that has served a single integration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quadrature.hpp"

namespace tf = tessfold::fit;

namespace {

using Function = std::function<double(std::span<const double>)>;

// The functions, each moved into its place: a braced list of lambdas would
// copy them from temporaries, which GCC 16 takes for reads of uninitialised
// memory (-Wmaybe-uninitialized).
template <typename... F>
std::vector<Function> functions(F... f) {
    std::vector<Function> out;
    // Room for the whole pack is made first, so the fold below never relocates a stored Function.
    // Argument order becomes the integrand's index: the second argument is integrals[1], and
    // "integrand 1" in an error message.
    out.reserve(sizeof...(F));
    (out.emplace_back(std::move(f)), ...);
    return out;
}

// A batch integrand made of pointwise functions of a node's coordinates,
// counting its calls and the nodes it was given.
struct Pointwise {
    // Must equal the number of axes of the box and must not be 0, because batch() divides by it to
    // get the node count.
    std::size_t n_dim;
    std::vector<Function> functions;
    std::size_t calls = 0;
    std::size_t nodes = 0;

    // The returned callable keeps a pointer to this object, so the Pointwise must outlive it and
    // stay in place. It reads functions at call time, so the integrand count given to
    // tf::integrate has to match functions.size().
    tf::BatchIntegrand batch() {
        return [this](std::span<const double> points, std::span<double> values) -> tf::Status {
            // Points are laid out node by node, values function by function. With n_dim 2 and 3
            // nodes, node 1 is entries 2 and 3 of points; function 1 at node 1 goes to entry 1 * 3
            // + 1 = 4 of values.
            const std::size_t n = points.size() / n_dim;
            // A non-fatal EXPECT, since a fatal ASSERT expands to a bare return and cannot be used
            // in a lambda that returns a Status.
            EXPECT_EQ(values.size(), n * functions.size());
            ++calls;
            nodes += n;
            for (std::size_t f = 0; f < functions.size(); ++f) {
                for (std::size_t i = 0; i < n; ++i) values[f * n + i] = functions[f](points.subspan(i * n_dim, n_dim));
            }
            return tf::ok_status();
        };
    }
};

// Integral of x^degree from the antiderivative, for degree 0 and up; -1 would divide by zero.
// Degree 3 over (-1, 2) gives (16 - 1) / 4 = 3.75.
double power_integral(int degree, double low, double high) {
    return (std::pow(high, degree + 1) - std::pow(low, degree + 1)) / (degree + 1);
}

double normal_pdf(double x, double mu, double sigma) {
    const double z = (x - mu) / sigma;
    return std::exp(-0.5 * z * z) / (sigma * std::sqrt(2.0 * std::numbers::pi));
}

// Integral of normal_pdf over (low, high), as half the difference of two error functions. The
// density is normalised over the whole line, not over the box, so this falls short of 1 by the
// tails that the box cuts off.
double normal_mass(double low, double high, double mu, double sigma) {
    const double scale = sigma * std::numbers::sqrt2;
    return 0.5 * (std::erf((high - mu) / scale) - std::erf((low - mu) / scale));
}

double exponential_pdf(double x, double tau) { return std::exp(-x / tau) / tau; }

// Integral of exponential_pdf, where tau is the decay length and not a rate. Low must not be
// negative for this to be a probability.
double exponential_mass(double low, double high, double tau) { return std::exp(-low / tau) - std::exp(-high / tau); }

// All degrees up to the highest are integrated together, 14 or 23 integrands on the same nodes.
// The lopsided interval keeps the odd powers' integrals away from zero, so a purely relative
// tolerance works for each degree.
TEST(Quadrature, PolynomialsToDegree22AreExactAndToDegree13TakeOneLevel) {
    const std::vector<tf::Interval> box{{-0.7, 1.9}};
    for (const int highest : {13, 22}) {
        Pointwise integrand{1, {}};
        for (int degree = 0; degree <= highest; ++degree) {
            // Captures degree by value: the lambda runs after the loop variable is gone.
            integrand.functions.push_back([degree](std::span<const double> x) { return std::pow(x[0], degree); });
        }
        auto outcome = tf::integrate(integrand.batch(), integrand.functions.size(), box);
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        for (int degree = 0; degree <= highest; ++degree) {
            SCOPED_TRACE(degree);
            const double exact = power_integral(degree, -0.7, 1.9);
            EXPECT_NEAR(outcome.value().integrals[degree].value, exact, 1e-14 * std::abs(exact));
            EXPECT_TRUE(outcome.value().integrals[degree].converged);
        }
        // Up to degree 13 the first level is enough: 16 starting regions of 15 nodes, 240
        // evaluations. For degree 22 only the values and convergence are checked, not the number
        // of levels.
        if (highest == 13) {
            EXPECT_EQ(outcome.value().levels, 1u);
            EXPECT_EQ(outcome.value().evaluations, 16u * 15u);
        }
        // One batch call per level, holding all the nodes of that level.
        EXPECT_EQ(integrand.calls, outcome.value().levels);
        EXPECT_EQ(integrand.nodes, outcome.value().evaluations);
    }
}

struct ProductCase {
    // One exponent per axis, in the order of box, so both vectors must have the same length.
    std::vector<int> degrees;
    std::vector<tf::Interval> box;
};

TEST(Quadrature, ProductPolynomialsAreExactInOneLevel) {
    const std::vector<ProductCase> cases{
        {{3, 13}, {{-1.0, 2.0}, {0.5, 1.5}}},
        {{13, 0}, {{0.0, 1.0}, {-2.0, -1.0}}},
        {{1, 2, 13}, {{-1.0, 2.0}, {0.5, 1.5}, {-0.25, 3.0}}},
        {{7, 7, 7}, {{0.0, 1.0}, {0.0, 2.0}, {-1.0, 1.0}}},
    };
    for (const ProductCase& c : cases) {
        const std::vector<int> degrees = c.degrees;
        Pointwise integrand{c.box.size(), functions([degrees](std::span<const double> x) {
                                double value = 1.0;
                                for (std::size_t k = 0; k < degrees.size(); ++k) value *= std::pow(x[k], degrees[k]);
                                return value;
                            })};
        // A product of one-axis powers integrates to the product of the one-axis integrals.
        double exact = 1.0;
        for (std::size_t k = 0; k < degrees.size(); ++k) exact *= power_integral(degrees[k], c.box[k].low, c.box[k].high);
        // By default 4 x 4 regions in 2-D, 2 x 2 x 2 in 3-D; or one region.
        for (const std::size_t divisions : {std::size_t{0}, std::size_t{1}}) {
            tf::QuadratureSettings settings;
            settings.initial_divisions = divisions;
            auto outcome = tf::integrate(integrand.batch(), 1, c.box, settings);
            ASSERT_TRUE(outcome) << outcome.error().to_string();
            // The last case has an exact integral of 0, since x^7 over (-1, 1) cancels. The floor
            // of 1 turns the tolerance into an absolute one there; a relative one would demand
            // exactly 0.
            EXPECT_NEAR(outcome.value().integrals[0].value, exact, 1e-14 * std::max(std::abs(exact), 1.0));
            EXPECT_EQ(outcome.value().levels, 1u);
            // With 15 nodes per axis, two axes take 16 * 225 = 3600 evaluations by default and 225
            // in one region; three axes take 8 * 3375 = 27000 and 3375.
            const std::size_t regions = divisions == 1 ? 1 : c.box.size() == 2 ? 16 : 8;
            EXPECT_EQ(outcome.value().evaluations, regions * static_cast<std::size_t>(std::pow(15.0, c.box.size())));
        }
    }
}

struct SmoothCase {
    const char* name;
    std::vector<tf::Interval> box;
    Function function;
    double exact;
};

TEST(Quadrature, GaussiansAndExponentialsTo1e10) {
    // Two cases state 1.0 instead of a computed mass, as the part outside the box is far below
    // double precision: the narrow normal is 330 widths from its nearest edge, and the steep
    // exponential has fallen by exp(-400) at 20.
    const std::vector<SmoothCase> cases{
        {"normal", {{-1.0, 3.5}}, [](auto x) { return normal_pdf(x[0], 1.0, 0.4); }, normal_mass(-1.0, 3.5, 1.0, 0.4)},
        {"narrow normal", {{0.0, 10.0}}, [](auto x) { return normal_pdf(x[0], 3.3, 0.01); }, 1.0},
        {"exponential", {{4.0, 6.0}}, [](auto x) { return exponential_pdf(x[0], 3.0); }, exponential_mass(4.0, 6.0, 3.0)},
        {"steep exponential", {{0.0, 20.0}}, [](auto x) { return exponential_pdf(x[0], 0.05); }, 1.0},
        {"normal x exponential",
         {{4.5, 6.0}, {0.0, 8.0}},
         [](auto x) { return normal_pdf(x[0], 5.3, 0.1) * exponential_pdf(x[1], 1.5); },
         normal_mass(4.5, 6.0, 5.3, 0.1) * exponential_mass(0.0, 8.0, 1.5)},
        {"normal x normal x exponential",
         {{-2.0, 2.0}, {0.0, 3.0}, {1.0, 4.0}},
         [](auto x) { return normal_pdf(x[0], 0.2, 0.5) * normal_pdf(x[1], 1.0, 0.3) * exponential_pdf(x[2], 2.0); },
         normal_mass(-2.0, 2.0, 0.2, 0.5) * normal_mass(0.0, 3.0, 1.0, 0.3) * exponential_mass(1.0, 4.0, 2.0)},
    };
    for (const SmoothCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pointwise integrand{c.box.size(), {c.function}};
        auto outcome = tf::integrate(integrand.batch(), 1, c.box);
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        const tf::Integral& integral = outcome.value().integrals[0];
        EXPECT_NEAR(integral.value, c.exact, 1e-10);
        EXPECT_TRUE(integral.converged);
        // The reported error has to meet the relative tolerance as well, apart from the true error
        // checked above.
        EXPECT_LE(integral.error, 1e-10 * std::abs(integral.value));
        EXPECT_EQ(integrand.calls, outcome.value().levels);
    }
}

// A narrow peak, a constant and a step are refined together, and each must converge although they
// need different nodes. The step integrates to sqrt2 + 2 * (10 - sqrt2) = 20 - sqrt2, and gets a
// looser tolerance because it is not smooth.
TEST(Quadrature, SeveralIntegrandsShareTheLevels) {
    Pointwise integrand{1,
                        functions([](auto x) { return normal_pdf(x[0], 5.0, 0.05); }, [](auto) { return 0.5; },
                                  [](auto x) { return x[0] < std::numbers::sqrt2 ? 1.0 : 2.0; })};
    auto outcome = tf::integrate(integrand.batch(), 3, std::vector<tf::Interval>{{0.0, 10.0}});
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_NEAR(outcome.value().integrals[0].value, 1.0, 1e-10);
    EXPECT_NEAR(outcome.value().integrals[1].value, 5.0, 1e-13);
    EXPECT_NEAR(outcome.value().integrals[2].value, 20.0 - std::numbers::sqrt2, 1e-8);
    for (const tf::Integral& integral : outcome.value().integrals) EXPECT_TRUE(integral.converged);
    EXPECT_EQ(integrand.calls, outcome.value().levels);
}

TEST(Quadrature, AStepAlongALineRunsOutOfEvaluationsWithAnHonestError) {
    Pointwise integrand{2, functions([](auto x) { return x[0] + x[1] < 1.0 ? 1.0 : 0.0; })};
    tf::QuadratureSettings settings;
    // Above the 3600 evaluations of the first level, so the integration starts, but too few to
    // resolve a jump along the diagonal.
    settings.max_evaluations = 20000;
    auto outcome = tf::integrate(integrand.batch(), 1, std::vector<tf::Interval>{{0.0, 1.0}, {0.0, 1.0}}, settings);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    const tf::Integral& integral = outcome.value().integrals[0];
    // Running out of evaluations is not an error: the outcome holds a value, with converged false.
    // The reported error must still cover the distance to the true area, 0.5.
    EXPECT_FALSE(integral.converged);
    EXPECT_LE(outcome.value().evaluations, settings.max_evaluations);
    EXPECT_GT(integral.error, 1e-10);
    EXPECT_LE(std::abs(integral.value - 0.5), integral.error);
}

struct RefusalCase {
    std::vector<tf::Interval> box;
    tf::QuadratureSettings settings;
    std::string message;
};

TEST(Quadrature, RefusesBadBoxesAndSettings) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const tf::QuadratureSettings defaults;
    tf::QuadratureSettings negative;
    negative.relative_tolerance = -1e-3;
    tf::QuadratureSettings not_a_number;
    not_a_number.absolute_tolerance = nan;
    tf::QuadratureSettings tiny;
    // One less than the 16 * 225 = 3600 evaluations of the first level on two axes.
    tiny.max_evaluations = 3599;
    const std::vector<RefusalCase> cases{
        {{}, defaults, "invalid input: the box must have 1 to 3 dimensions, not 0"},
        {{{0, 1}, {0, 1}, {0, 1}, {0, 1}}, defaults, "invalid input: the box must have 1 to 3 dimensions, not 4"},
        {{{0, inf}}, defaults, "invalid input: axis 0 of the box is (0, inf): its bounds must be finite"},
        {{{0, 1}, {nan, 1}}, defaults, "invalid input: axis 1 of the box is (NaN, 1): its bounds must be finite"},
        {{{2, 2}}, defaults, "invalid input: axis 0 of the box is (2, 2): low must be less than high"},
        {{{0, 1}, {3, -1}}, defaults, "invalid input: axis 1 of the box is (3, -1): low must be less than high"},
        {{{-1e308, 1e308}}, defaults,
         "invalid input: axis 0 of the box is (-" + std::string("1") + std::string(308, '0') + ", 1" +
             std::string(308, '0') + "): its width overflows a double"},
        {{{0, 1}}, negative, "invalid input: the tolerances must be non-negative: relative -0.001, absolute 0.000000000000001"},
        {{{0, 1}}, not_a_number, "invalid input: the tolerances must be non-negative: relative 0.0000000001, absolute NaN"},
        {{{0, 1}, {0, 1}}, tiny, "invalid input: max_evaluations is 3599: the first level alone needs 3600"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.message);
        // An empty box still gets n_dim 1, which keeps the division in batch() defined. The zero
        // call count below shows that each refusal comes before the integrand is evaluated.
        Pointwise integrand{c.box.empty() ? 1 : c.box.size(), functions([](auto) { return 1.0; })};
        auto outcome = tf::integrate(integrand.batch(), 1, c.box, c.settings);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().to_string(), c.message);
        EXPECT_EQ(integrand.calls, 0u);
    }
    Pointwise none{1, {}};
    auto outcome = tf::integrate(none.batch(), 0, std::vector<tf::Interval>{{0.0, 1.0}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "invalid input: at least one integrand is required");
}

TEST(Quadrature, RefusesNonFiniteValuesAndPassesTheIntegrandsErrorOn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In one region, the middle node of the first level is the box's centre, (0.5, 2).
    tf::QuadratureSettings one_region;
    one_region.initial_divisions = 1;
    Pointwise integrand{2, functions([](auto) { return 1.0; },
                                     [nan](auto x) { return x[0] == 0.5 && x[1] == 2.0 ? nan : 1.0; })};
    auto outcome = tf::integrate(integrand.batch(), 2, std::vector<tf::Interval>{{0.0, 1.0}, {1.0, 3.0}}, one_region);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "invalid input: integrand 1 is NaN at (0.5, 2)");

    // The centre of (-1, 1) is 0, so the one-region rule hits the infinite value exactly. The
    // message gives the sign and the node.
    Pointwise infinite{1, functions([](auto x) { return x[0] == 0.0 ? -HUGE_VAL : 1.0; })};
    outcome = tf::integrate(infinite.batch(), 1, std::vector<tf::Interval>{{-1.0, 1.0}}, one_region);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "invalid input: integrand 0 is -inf at (0)");

    // A batch that fails outright: its error must come back with its own kind and text, not
    // reworded as a bad value.
    const tf::BatchIntegrand failing = [](std::span<const double>, std::span<double>) -> tf::Status {
        return tf::SPlotError::pdf_evaluation("no values today");
    };
    outcome = tf::integrate(failing, 1, std::vector<tf::Interval>{{0.0, 1.0}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "PDF evaluation failed: no values today");
}

TEST(Quadrature, PeaksBetweenTheFirstNodesAreHuntedDown) {
    // Gaussians of width 1e-3 of the range on a grid of positions: between
    // the first level's nodes (2-D: 4 x 4 regions, node gaps up to 0.026 of
    // the range) most reach the nodes only through tails of 1e-30 and less,
    // so the integral first looks tiny and converged. Each must come out
    // whole, and unflagged.
    const double sigma = 1e-3;
    const std::vector<tf::Interval> square{{0.0, 1.0}, {0.0, 1.0}};
    std::size_t found = 0;
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 7; ++j) {
            // The small cross terms shift each row and column, so the peaks do not share
            // coordinates: i = 2, j = 3 puts one at (0.3611, 0.4992). The centres stay at least
            // 0.13, or 130 widths, from the edges, so the expected mass is practically 1.
            const double mx = 0.13 + 0.11 * i + 0.0037 * j;
            const double my = 0.17 + 0.107 * j + 0.0041 * i;
            Pointwise integrand{2, functions([=](std::span<const double> x) {
                return normal_pdf(x[0], mx, sigma) * normal_pdf(x[1], my, sigma);
            })};
            auto outcome = tf::integrate(integrand.batch(), 1, square);
            ASSERT_TRUE(outcome) << outcome.error().to_string();
            const tf::Integral& integral = outcome.value().integrals[0];
            const double expected = normal_mass(0, 1, mx, sigma) * normal_mass(0, 1, my, sigma);
            EXPECT_NEAR(integral.value, expected, 1e-9) << mx << " " << my;
            EXPECT_FALSE(integral.peak_may_be_missed) << mx << " " << my;
            // The comparison adds 1 or 0, so found counts the peaks recovered out of 7 * 7.
            found += std::abs(integral.value - expected) < 1e-9;
        }
    }
    EXPECT_EQ(found, 49u);
}

TEST(Quadrature, AnIntegralThatMayMissAPeakIsFlagged) {
    // Width 1e-7 of the range: zero at every node.
    Pointwise needle{1, functions([](std::span<const double> x) { return normal_pdf(x[0], 0.3712, 1e-7); })};
    const std::vector<tf::Interval> line{{0.0, 1.0}};
    auto outcome = tf::integrate(needle.batch(), 1, line);
    ASSERT_TRUE(outcome);
    // Exactly 0, because exp underflows beyond about 39 widths, here 4e-6 from the centre. With
    // zeros at every node the integral also counts as converged, so peak_may_be_missed is what
    // tells the caller to doubt it.
    EXPECT_EQ(outcome.value().integrals[0].value, 0.0);
    EXPECT_TRUE(outcome.value().integrals[0].converged);
    EXPECT_TRUE(outcome.value().integrals[0].peak_may_be_missed);
    // Smooth integrands are not flagged.
    Pointwise smooth{1, functions([](std::span<const double> x) { return normal_pdf(x[0], 0.4, 0.01); })};
    auto plain = tf::integrate(smooth.batch(), 1, line);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain.value().integrals[0].peak_may_be_missed);
    EXPECT_EQ(plain.value().integrals[0].unresolved_peaks, 0u);
}

}  // namespace
