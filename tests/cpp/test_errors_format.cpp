/*
 * Pins the exact text that the library builds for errors, numbers and parameter names. The pieces
 * build on one another: named_values joins names escaped as quote_name does with numbers written
 * as format_double does, in the order of the map or list it is given. Tables cover the single
 * cases, and a seeded random run checks that number texts parse back to the same double.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "format.hpp"
#include "model.hpp"

namespace tf = tessfold::fit;

TEST(SPlotErrorText, EveryKindFormatsWithItsPrefix) {
    EXPECT_EQ(tf::SPlotError::invalid_input("data must not be empty").to_string(),
              "invalid input: data must not be empty");
    EXPECT_EQ(tf::SPlotError::pdf_evaluation("PDF 0 returned 9 values, expected 10").to_string(),
              "PDF evaluation failed: PDF 0 returned 9 values, expected 10");
    EXPECT_EQ(tf::SPlotError::optimization("negative log-likelihood is not finite").to_string(),
              "optimization failed: negative log-likelihood is not finite");
    EXPECT_EQ(tf::SPlotError::singular_covariance("the component PDFs are not independently identifiable")
                  .to_string(),
              "singular yield covariance: the component PDFs are not independently identifiable");
    EXPECT_EQ(tf::SPlotError::memory("sweighted_histogram needs about 9.0 GB").to_string(),
              "not enough memory: sweighted_histogram needs about 9.0 GB");
}

// The wrapped error's own kind picks the prefix, "Configuration error" or "Numerical error", while
// kind() on the outside still says Minimizer, so callers can tell these errors apart without
// reading the text.
TEST(SPlotErrorText, MinimizerErrorsCarryNoEnginePrefix) {
    const auto configuration = tf::SPlotError::minimizer(
        tf::MinimizerError(tf::MinimizerError::Kind::Configuration, "eps_abs must be greater than 0"));
    EXPECT_EQ(configuration.kind(), tf::SPlotError::Kind::Minimizer);
    EXPECT_EQ(configuration.to_string(), "Configuration error: eps_abs must be greater than 0");
    const auto numerical =
        tf::SPlotError::minimizer(tf::MinimizerError(tf::MinimizerError::Kind::Numerical, "line search failed"));
    EXPECT_EQ(numerical.to_string(), "Numerical error: line search failed");
}

struct FloatCase {
    double value;
    const char* text;
};

class FormatDouble : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FormatDouble, ShortestPositional) { EXPECT_EQ(tf::format_double(GetParam().value), GetParam().text); }

// The prefix names this suite Table/FormatDouble, apart from the plain FormatDouble tests below.
// The digits are the fewest that identify the double, then zeros up to the decimal point: 2^63 is
// 9223372036854775808 but prints as 9223372036854776000. The sign of -0.0 is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatDouble,
    ::testing::Values(FloatCase{1.0, "1"}, FloatCase{-0.0, "-0"}, FloatCase{0.0, "0"}, FloatCase{0.5, "0.5"},
                      FloatCase{1.5, "1.5"}, FloatCase{-2.0, "-2"}, FloatCase{1e-8, "0.00000001"},
                      FloatCase{1e-7, "0.0000001"}, FloatCase{1e20, "100000000000000000000"},
                      FloatCase{0.1, "0.1"}, FloatCase{2.220446049250313e-16, "0.0000000000000002220446049250313"},
                      FloatCase{123456.789, "123456.789"}, FloatCase{HUGE_VAL, "inf"}, FloatCase{-HUGE_VAL, "-inf"},
                      FloatCase{NAN, "NaN"},
                      // Large values: the shortest digits padded with zeros, not the binary expansion.
                      FloatCase{1e23, "100000000000000000000000"}, FloatCase{1e21, "1000000000000000000000"},
                      FloatCase{1e22, "10000000000000000000000"},
                      FloatCase{-6.903519554204978e16, "-69035195542049780"},
                      FloatCase{9223372036854775808.0, "9223372036854776000"},
                      FloatCase{9007199254740992.0, "9007199254740992"},
                      FloatCase{9007199254740991.0, "9007199254740991"},
                      FloatCase{9007199254740994.0, "9007199254740994"}, FloatCase{1.25e-5, "0.0000125"},
                      FloatCase{-1234.5, "-1234.5"}));

// The smallest subnormal has its single digit 5 at decimal place 324, after 323 zeros; the largest
// double has 17 significant digits and 292 zeros, 309 digits in all. A fixed-size output buffer
// would have to hold such lengths.
TEST(FormatDouble, ExtremesNeverUseAnExponent) {
    const std::string smallest = tf::format_double(5e-324);
    EXPECT_EQ(smallest.rfind("0.000", 0), 0u);
    EXPECT_EQ(smallest.substr(smallest.size() - 3), "005");
    EXPECT_EQ(smallest.find('e'), std::string::npos);
    const std::string largest = tf::format_double(1.7976931348623157e308);
    EXPECT_EQ(largest, "17976931348623157" + std::string(292, '0'));
    EXPECT_EQ(tf::format_double(-1.7976931348623157e308), "-17976931348623157" + std::string(292, '0'));
    EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
}

// Random bit patterns reach every binade, which uniform random values would not. The seed is
// fixed, so a failure repeats.
TEST(FormatDouble, RandomDoublesRoundTrip) {
    std::mt19937_64 generator(20261215);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = generator();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // An exponent field of all ones means infinity or NaN, about 1 draw in 2048; NaN payloads
        // could not survive the text.
        if (!std::isfinite(value)) continue;
        const std::string text = tf::format_double(value);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        double parsed = 0.0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        ASSERT_EQ(ec, std::errc()) << text;
        // Parsing stops at the first character that does not fit, so the end pointer shows that
        // the whole text was a number.
        ASSERT_EQ(end, text.data() + text.size());
        // Comparing bytes also tells -0.0 from 0.0, which == would not.
        ASSERT_EQ(std::memcmp(&parsed, &value, sizeof value), 0) << text;
    }
}

struct NameCase {
    const char* name;
    const char* quoted;
};

class QuoteName : public ::testing::TestWithParam<NameCase> {};

TEST_P(QuoteName, EscapesLikeTheMessages) { EXPECT_EQ(tf::quote_name(GetParam().name), GetParam().quoted); }

// Printable characters pass unchanged, including the single code point U+00E9, but the combining
// accent U+0301, the no-break space and the zero width space are escaped by code point, as they
// would be hard to see in a message. The literal "a\xc2\xa0" "b" is split because b is a hex digit
// and would join the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteName,
    ::testing::Values(NameCase{"mu", "\"mu\""}, NameCase{"a\"b\n", "\"a\\\"b\\n\""}, NameCase{"back\\slash", "\"back\\\\slash\""},
                      NameCase{"t\tr\r", "\"t\\tr\\r\""}, NameCase{"it's", "\"it's\""},
                      NameCase{"\x01\x7f", "\"\\u{1}\\u{7f}\""}, NameCase{"e\xcc\x81", "\"e\\u{301}\""},
                      NameCase{"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""}, NameCase{"\xce\xbc", "\"\xce\xbc\""},
                      NameCase{"a\xc2\xa0" "b", "\"a\\u{a0}b\""}, NameCase{"zw\xe2\x80\x8b", "\"zw\\u{200b}\""},
                      NameCase{" ", "\" \""}));

// The explicit length 3 keeps the NUL and the b; the table's const char* names would end at the
// NUL.
TEST(QuoteName, NulIsEscaped) { EXPECT_EQ(tf::quote_name(std::string("a\0b", 3)), "\"a\\0b\""); }

// Bytes compare as unsigned: B is 0x42, a 0x61, b 0x62 and the accented letter starts with 0xc3,
// so it comes last. Signed bytes would put it first.
TEST(ShapeValueMap, OrdersByUtf8Bytes) {
    tf::ShapeValueMap map;
    map["b"] = 1.0;
    map["a"] = 2.0;
    map["B"] = 3.0;
    map["\xc3\xa9"] = 4.0;
    std::string order;
    for (const auto& [name, value] : map) order += name + ",";
    EXPECT_EQ(order, "B,a,b,\xc3\xa9,");
}

TEST(SPlotErrorText, TheNoteStaysOutOfTheTextAndTravelsWithTheError) {
    const auto plain = tf::SPlotError::pdf_evaluation("PDF 0 returned an invalid value for event 2");
    EXPECT_EQ(plain.note(), "");
    // The note goes onto a copy, so plain stays without one for the comparison below.
    const auto noted = tf::SPlotError(plain).with_note("the value is NaN");
    EXPECT_EQ(noted.to_string(), plain.to_string());
    EXPECT_EQ(noted.note(), "the value is NaN");
    const tf::Result<double> travelled = noted;
    EXPECT_EQ(travelled.error().note(), "the value is NaN");
}

// The map sorts its keys, so sigma, given first, comes out last. The overload with separate names
// and values keeps the order of the list, tau before f.
TEST(NamedValues, QuotesEachNameInTheMapsOrder) {
    EXPECT_EQ(tf::named_values(tf::ShapeValueMap{}), "");
    EXPECT_EQ(tf::named_values(tf::ShapeValueMap{{"sigma", 0.1}, {"mu", 5.2}, {"a\"b", -HUGE_VAL}}),
              "\"a\\\"b\" = -inf, \"mu\" = 5.2, \"sigma\" = 0.1");
    const std::vector<std::string> names{"tau", "f"};
    EXPECT_EQ(tf::named_values(names, std::vector<double>{1.5, std::nan("")}), "\"tau\" = 1.5, \"f\" = NaN");
}
