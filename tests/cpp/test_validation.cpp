/*
 * Pins down which inputs are accepted and the exact text of each refusal. A table drives
 * make_shape_parameter through single parameters, while Inputs holds a complete set of arguments
 * for validate_inputs that each block alters before asking for the error. Many cases contain two
 * faults at once, so the message also fixes the order of the checks. The last test covers the
 * values filled in for yields and weights that were left out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_doubles.hpp"
#include "validation.hpp"

namespace tf = tessfold::fit;
using tessfold::test::kInf;
using tessfold::test::kNaN;
using tessfold::test::FixedPdf;
using tessfold::test::rows_of;

namespace {


// One row of the conversion table. The error text leaves out the "invalid input: " prefix, which
// the test adds before comparing.
struct ConversionCase {
    const char* name;
    double initial, lower, upper;
    const char* error;  // nullptr: accepted
};

class ShapeParameterConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ShapeParameterConversion, FirstFailingCheckDecides) {
    const auto& c = GetParam();
    auto result = tf::make_shape_parameter(c.name, c.initial, c.lower, c.upper);
    if (c.error == nullptr) {
        ASSERT_TRUE(result.ok()) << result.error().to_string();
        EXPECT_EQ(result.value().name, c.name);
        EXPECT_EQ(result.value().initial, c.initial);
        EXPECT_EQ(result.value().lower, c.lower);
        EXPECT_EQ(result.value().upper, c.upper);
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), tf::SPlotError::Kind::InvalidInput);
        EXPECT_EQ(result.error().to_string(), std::string("invalid input: ") + c.error);
    }
}

// Accepted rows show that both endpoints count as inside, infinite bounds are allowed and a single
// space is a valid name. Rows with two faults fix the order: a NaN initial value is reported
// before the reversed bounds 3 and 1, and lower=1e-8, upper=0 is reported as misordered although
// the initial value 0 is also outside. Numbers are printed without an exponent.
INSTANTIATE_TEST_SUITE_P(
    Table, ShapeParameterConversion,
    ::testing::Values(
        ConversionCase{"mu", 1.0, 0.0, 1.0, nullptr}, ConversionCase{"mu", 0.0, 0.0, 1.0, nullptr},
        ConversionCase{" ", 0.5, -kInf, kInf, nullptr},
        ConversionCase{"mu", 2.0, 2.0, 2.0, "lower bound must be strictly less than upper bound: lower=2, upper=2"},
        ConversionCase{"mu", 0.0, kNaN, 1.0, "lower or upper bound is NaN: lower=NaN, upper=1"},
        ConversionCase{"mu", 0.0, 0.0, kNaN, "lower or upper bound is NaN: lower=0, upper=NaN"},
        ConversionCase{"mu", 5.0, 0.0, 1.5, "bounds must contain initial value: initial=5, bounds=(0, 1.5)"},
        ConversionCase{"mu", -0.5, 0.0, 1.5, "bounds must contain initial value: initial=-0.5, bounds=(0, 1.5)"},
        ConversionCase{"mu", kInf, 0.0, 1.0, "shape parameter has an invalid name or initial value"},
        ConversionCase{"mu", kNaN, 3.0, 1.0, "shape parameter has an invalid name or initial value"},
        ConversionCase{"", 0.5, 0.0, 1.0, "shape parameter has an invalid name or initial value"},
        ConversionCase{"mu", 0.0, -kInf, -kInf,
                       "lower bound must be strictly less than upper bound: lower=-inf, upper=-inf"},
        ConversionCase{"mu", 0.0, 1e-8, 0.0,
                       "lower bound must be strictly less than upper bound: lower=0.00000001, upper=0"}));

struct Inputs {
    tf::EventRows events = rows_of({1.0, 2.0, 3.0, 4.0, 5.0});
    FixedPdf pdf_a{std::vector<double>(5, 1.0)};
    FixedPdf pdf_b{std::vector<double>(5, 1.0)};
    // Holds the addresses of the two members above, so a copied Inputs would still point into the
    // original.
    std::vector<const tf::ParametricPdf*> pdfs{&pdf_a, &pdf_b};
    std::vector<tf::ShapeParameter> shapes;
    tf::SPlotConfig config;

    // Validates afresh on each call, so a test can change a field and ask again on the same
    // object.
    std::string error() const {
        auto result = tf::validate_inputs(events, pdfs, shapes, config);
        return result.ok() ? "ok" : result.error().to_string();
    }
};

// Most blocks add a fault that belongs to a later check, so moving a check changes the reported
// message. For example, max_steps = 0 together with a NaN tolerance must report max_steps.
TEST(ValidateInputs, RefusalsInOrder) {
    {
        Inputs in;
        in.events = tf::EventRows();
        in.pdfs.clear();
        EXPECT_EQ(in.error(), "invalid input: data must not be empty");
    }
    {
        Inputs in;
        in.pdfs.clear();
        in.config.tolerance = -1.0;
        EXPECT_EQ(in.error(), "invalid input: at least one PDF is required");
    }
    {
        Inputs in;
        in.events = tf::EventRows(std::vector<double>{}, 0);
        EXPECT_EQ(in.error(), "invalid input: data must not be empty");
    }
    {
        Inputs in;
        in.events = rows_of({1.0, kNaN, 3.0});
        in.config.max_steps = 0;
        EXPECT_EQ(in.error(), "invalid input: event coordinates must be finite");
    }
    {
        Inputs in;
        in.config.max_steps = 0;
        in.config.tolerance = kNaN;
        EXPECT_EQ(in.error(), "invalid input: max_steps must be positive");
    }
    // Negative zero is not positive, and NaN and infinity both slip past a plain "tolerance <= 0"
    // test, so finiteness needs its own check. The one-element weight vector is the later fault.
    for (double tolerance : {0.0, -0.0, -1.0, kNaN, kInf}) {
        Inputs in;
        in.config.tolerance = tolerance;
        in.config.event_weights = std::vector<double>{1.0};
        EXPECT_EQ(in.error(), "invalid input: tolerance must be finite and positive");
    }
    {
        Inputs in;
        in.config.event_weights = std::vector<double>{1.0, 1.0, 1.0};
        in.shapes = {{"mu", 0.0, -1.0, 1.0}, {"mu", 0.0, -1.0, 1.0}};
        EXPECT_EQ(in.error(), "invalid input: event_weights has length 3, expected 5");
    }
    {
        Inputs in;
        // The length is right this time, so the finiteness check is reached, still ahead of the
        // duplicate names.
        in.config.event_weights = std::vector<double>{1.0, 1.0, kInf, 1.0, 1.0};
        in.shapes = {{"mu", 0.0, -1.0, 1.0}, {"mu", 0.0, -1.0, 1.0}};
        EXPECT_EQ(in.error(), "invalid input: event weights must be finite");
    }
    {
        Inputs in;
        in.shapes = {{"a", 0.0, -1.0, 1.0}, {"mu", 0.0, -1.0, 1.0}, {"mu", 0.0, -1.0, 1.0}};
        in.config.initial_yields = std::vector<double>{-1.0, 1.0};
        EXPECT_EQ(in.error(), "invalid input: shape parameter name \"mu\" is duplicated");
    }
    {
        Inputs in;
        // Quotes and newlines in a name are escaped in the message, which keeps it on one line.
        in.shapes = {{"a\"b\n", 0.0, -1.0, 1.0}, {"a\"b\n", 0.0, -1.0, 1.0}};
        EXPECT_EQ(in.error(), "invalid input: shape parameter name \"a\\\"b\\n\" is duplicated");
    }
}

TEST(ValidateInputs, InitialYieldRules) {
    const std::string refused =
        "invalid input: initial_yields must match the PDFs, be finite and nonnegative, and have positive sum";
    // Each vector breaks at least one part of the rule. {-1, 5} has a positive sum, so entries
    // must be checked singly, while {0, 0} passes entry by entry and fails only on the sum.
    for (const auto& yields : std::vector<std::vector<double>>{
             {0.0, 0.0}, {1.0}, {1.0, 2.0, 3.0}, {-1.0, 5.0}, {kNaN, 1.0}, {kInf, 1.0}, {-0.0, -0.0}}) {
        Inputs in;
        in.config.initial_yields = yields;
        EXPECT_EQ(in.error(), refused);
    }
    {
        Inputs in;
        // These weights sum to zero. Without explicit yields the starting values come from that
        // sum, so they fail the positive-sum rule, and giving yields of 1 and 1 makes the same
        // weights acceptable.
        in.config.event_weights = std::vector<double>{1.0, -1.0, 2.0, -2.0, 0.0};
        EXPECT_EQ(in.error(), refused);
        in.config.initial_yields = std::vector<double>{1.0, 1.0};
        EXPECT_EQ(in.error(), "ok");
    }
    {
        Inputs in;
        in.config.initial_yields = std::vector<double>{0.0, 3.0};
        auto result = tf::validate_inputs(in.events, in.pdfs, in.shapes, in.config);
        ASSERT_TRUE(result.ok());
        // A zero yield is raised to kEpsilon while 3.0 stays as given. Omitted weights become 1.0
        // for each of the five events.
        EXPECT_EQ(result.value().initial_yields, (std::vector<double>{tf::kEpsilon, 3.0}));
        EXPECT_EQ(result.value().event_weights, std::vector<double>(5, 1.0));
    }
    {
        Inputs in;
        in.config.initial_yields = std::vector<double>{1e308, 1e308};
        EXPECT_EQ(in.error(), "ok");  // a sum overflowing to +inf passes
    }
    {
        Inputs in;
        in.config.event_weights = std::vector<double>{0.5, 0.5, 1.0, 1.0, 2.0};
        // The smallest positive double, which shows that the tolerance has no lower limit besides
        // being above zero.
        in.config.tolerance = 5e-324;
        auto result = tf::validate_inputs(in.events, in.pdfs, in.shapes, in.config);
        ASSERT_TRUE(result.ok());
        // The default splits the summed weights evenly over the PDFs: 0.5 + 0.5 + 1 + 1 + 2 = 5,
        // and 5 / 2 = 2.5 each.
        EXPECT_EQ(result.value().initial_yields, (std::vector<double>{2.5, 2.5}));
        EXPECT_EQ(result.value().event_weights, (std::vector<double>{0.5, 0.5, 1.0, 1.0, 2.0}));
    }
}

}  // namespace
