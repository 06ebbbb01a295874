#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "event_sum.hpp"
#include "event_sum_detail.hpp"
#include "large_buffer.hpp"
#include "vector_log.hpp"
#include "likelihood.hpp"
#include "test_doubles.hpp"

namespace tf = tessfold::fit;
using tessfold::test::kInf;
using tessfold::test::kNaN;
using tessfold::test::CachingPdf;
using tessfold::test::FunctionPdf;
using tessfold::test::gaussian;
using tessfold::test::rows_of;

namespace {


std::vector<tf::EventSumPath> supported_paths() {
    std::vector<tf::EventSumPath> paths;
    for (auto path : {tf::EventSumPath::Scalar, tf::EventSumPath::Sse2, tf::EventSumPath::Avx2, tf::EventSumPath::Avx512}) {
        if (tf::event_sum_path_supported(path)) paths.push_back(path);
    }
    return paths;
}

// A pass to compare: a path this CPU runs, or (without a path) the pass on 8
// lanes of plain vectors, which runs the AVX-512 path's tuning on any CPU.
struct PassUnderTest {
    std::string name;
    std::optional<tf::EventSumPath> path;
    tf::EventSumStop operator()(std::span<const double* const> columns, std::span<const double> weights,
                                std::span<const double> yields, std::span<const double> starts,
                                std::span<double> sums, const tf::EventSumOptions& options) const {
        if (path) return tf::sum_log_densities(columns, weights, yields, starts, sums, *path, options);
        return tf::event_sum_detail::sum_log_densities_8_lanes(columns, weights, yields, starts, sums, options);
    }
};

std::vector<PassUnderTest> passes_under_test() {
    std::vector<PassUnderTest> passes;
    for (auto path : supported_paths()) passes.push_back({"path " + std::to_string(static_cast<int>(path)), path});
    passes.push_back({"8 plain lanes", std::nullopt});
    return passes;
}

// The exactly rounded sum of doubles (Shewchuk's partials, as Python's math.fsum).
double exact_sum(const std::vector<double>& values) {
    std::vector<double> partials;
    for (double x : values) {
        std::size_t i = 0;
        for (double y : partials) {
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (lo != 0.0) partials[i++] = lo;
            x = hi;
        }
        partials.resize(i);
        partials.push_back(x);
    }
    double total = 0.0;
    if (partials.empty()) return total;
    // Sum from the top with the half-way correction of math.fsum.
    std::size_t n = partials.size();
    double hi = partials[--n];
    double lo = 0.0;
    while (n > 0) {
        const double x = hi;
        const double y = partials[--n];
        hi = x + y;
        lo = y - (hi - x);
        if (lo != 0.0) break;
    }
    if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
        const double y = lo * 2.0;
        const double x = hi + y;
        if (y == x - hi) hi = x;
    }
    return hi;
}

// Columns of awkward densities: tiny and subnormal, huge, exact zeros of one
// component, and the clamp region; with signed and zero weights.
struct AwkwardTable {
    std::size_t n = 1003;  // not a multiple of any vector width
    std::vector<double> f0, f1, weights;
    AwkwardTable() {
        std::mt19937_64 generator(7);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (std::size_t e = 0; e < n; ++e) {
            const double u = unit(generator);
            switch (e % 7) {
                case 0: f0.push_back(u * 1e-310); f1.push_back(0.0); break;       // subnormal, clamped
                case 1: f0.push_back(1e300 * u); f1.push_back(u); break;          // huge
                case 2: f0.push_back(0.0); f1.push_back(u + 0.5); break;          // one component zero
                case 3: f0.push_back(1e-305); f1.push_back(1e-305); break;       // near the clamp
                default: f0.push_back(u + 0.1); f1.push_back(2.0 * u); break;
            }
            weights.push_back(e % 11 == 0 ? 0.0 : (e % 5 == 0 ? -0.7 : 1.0 + u));
        }
    }
    std::vector<const double*> columns() const { return {f0.data(), f1.data()}; }

    // -sum_e w_e ln(max(D_e, 1e-300)) from `start` with std::log, exactly rounded.
    double reference(const std::vector<double>& y, double start) const {
        std::vector<double> terms{start};
        for (std::size_t e = 0; e < n; ++e) {
            const double d = y[0] * f0[e] + y[1] * f1[e];
            terms.push_back(-(std::log(std::max(d, 1e-300)) * weights[e]));
        }
        return exact_sum(terms);
    }
};

TEST(EventSum, EveryPathMatchesTheMathLibraryLogarithm) {
    const AwkwardTable table;
    const auto columns = table.columns();
    // Ordinary yields, a negative yield that drives densities below zero, and
    // yields that scale the huge densities towards the largest double.
    for (const std::vector<double>& y : {std::vector<double>{1200.0, 350.0}, std::vector<double>{-3.0, 2.0},
                                         std::vector<double>{1e7, 1e-300}}) {
        const double start = y[0] + y[1];
        const double expected = table.reference(y, start);
        for (auto path : supported_paths()) {
            double sum = 0.0;
            const auto stop = tf::sum_log_densities(columns, table.weights, y, std::span(&start, 1), std::span(&sum, 1), path);
            ASSERT_EQ(stop.kind, tf::EventSumStop::Kind::None);
            EXPECT_NEAR(sum, expected, 1e-13 * std::fabs(expected)) << static_cast<int>(path) << " y0=" << y[0];
        }
    }
}

TEST(EventSum, EachOfManySumsEqualsItsOwnPass) {
    // More sums than fit the pass's stack memory (the 2K yield steps of 10
    // PDFs), over the awkward table and over 5,000 ordinary events.
    const AwkwardTable awkward;
    AwkwardTable ordinary;
    std::mt19937_64 generator(13);
    std::uniform_real_distribution<double> unit(0.05, 1.0);
    ordinary.n = 5000;
    ordinary.f0.resize(5000);
    ordinary.f1.resize(5000);
    ordinary.weights.resize(5000);
    for (std::size_t e = 0; e < 5000; ++e) {
        ordinary.f0[e] = unit(generator);
        ordinary.f1[e] = unit(generator);
        ordinary.weights[e] = e % 9 == 0 ? -0.5 : 1.0;
    }
    const std::size_t M = 20;
    std::vector<double> yields, starts;
    for (std::size_t m = 0; m < M; ++m) {
        yields.insert(yields.end(), {1200.0 + 3.0 * m, 350.0 - m});
        starts.push_back(1550.0 + 2.0 * m);
    }
    for (const AwkwardTable* table : {&awkward, static_cast<const AwkwardTable*>(&ordinary)}) {
        const auto columns = table->columns();
        for (auto path : supported_paths()) {
            std::vector<double> sums(M);
            ASSERT_EQ(tf::sum_log_densities(columns, table->weights, yields, starts, sums, path).kind,
                      tf::EventSumStop::Kind::None);
            for (std::size_t m = 0; m < M; ++m) {
                double single = 0.0;
                tf::sum_log_densities(columns, table->weights, std::span(yields).subspan(2 * m, 2),
                                      std::span(starts).subspan(m, 1), std::span(&single, 1), path);
                EXPECT_EQ(sums[m], single) << "sum " << m << " path " << static_cast<int>(path);
            }
        }
    }
}

struct StopCase {
    const char* what;
    std::size_t event;
    double f0;
    double f1;
    tf::EventSumStop::Kind kind;
};

class EventSumStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(EventSumStops, EveryPathStopsAtTheSameEvent) {
    const StopCase c = GetParam();
    const AwkwardTable base;
    for (auto path : supported_paths()) {
        for (std::size_t sums : {1u, 3u}) {
            AwkwardTable table = base;
            table.f0[c.event] = c.f0;
            table.f1[c.event] = c.f1;
            // A later all-zero event that must not outrank an earlier stop.
            table.f0[1001] = table.f1[1001] = 0.0;
            std::vector<double> yields;
            for (std::size_t m = 0; m < sums; ++m) yields.insert(yields.end(), {10.0 + m, 5.0});
            const std::vector<double> starts(sums, 0.0);
            std::vector<double> out(sums);
            const auto stop = tf::sum_log_densities(table.columns(), table.weights, yields, starts, out, path);
            EXPECT_EQ(stop.kind, c.kind) << c.what << " path " << static_cast<int>(path);
            EXPECT_EQ(stop.event, c.event) << c.what << " path " << static_cast<int>(path);
            EXPECT_EQ(stop.sum, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventSumStops,
    ::testing::Values(StopCase{"all zero first", 0, 0.0, -0.0, tf::EventSumStop::Kind::AllZero},
                      StopCase{"all zero mid block", 13, -0.0, 0.0, tf::EventSumStop::Kind::AllZero},
                      StopCase{"infinite density", 5, kInf, 1.0, tf::EventSumStop::Kind::NonFinite},
                      StopCase{"NaN density", 700, kNaN, 1.0, tf::EventSumStop::Kind::NonFinite},
                      StopCase{"overflow in the tail", 1000, 1.7e308, 1.7e308, tf::EventSumStop::Kind::NonFinite}));

TEST(EventSum, OnlyTheSumWithTheBadDensityStops) {
    const AwkwardTable table;
    // Sum 1 (second yield vector) overflows at event 2, whose f0 is 0 and f1 nonzero.
    const std::vector<double> yields{1.0, 1.0, 1.0, 1e308 * 10.0};
    const std::vector<double> starts{0.0, 0.0};
    std::vector<double> out(2);
    for (auto path : supported_paths()) {
        const auto stop = tf::sum_log_densities(table.columns(), table.weights, yields, starts, out, path);
        EXPECT_EQ(stop.kind, tf::EventSumStop::Kind::NonFinite);
        EXPECT_EQ(stop.event, 0u);  // event 0 has f1 = 0, but 0 * inf is NaN
        EXPECT_EQ(stop.sum, 1u);
    }
}

TEST(EventSum, CompensatedSumOfManyTermsIsExactlyRounded) {
    // 300,000 terms of one sign: a plain left-to-right sum drifts by many
    // ulps of the total; the compensated one stays within about one.
    const std::size_t n = 300000;
    std::mt19937_64 generator(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> f(n), weights(n);
    for (std::size_t e = 0; e < n; ++e) {
        f[e] = std::exp(10.0 * unit(generator));
        weights[e] = 1.0 + unit(generator);
    }
    const std::vector<const double*> columns{f.data()};
    const std::vector<double> y{3.0};
    const double start = 123456.789;
    for (auto path : supported_paths()) {
        // Each term exactly, from one-event sums that start at 0.
        std::vector<double> terms{start};
        double plain = start;
        for (std::size_t e = 0; e < n; ++e) {
            const double zero = 0.0;
            double term = 0.0;
            const std::vector<const double*> one{f.data() + e};
            tf::sum_log_densities(one, std::span(weights).subspan(e, 1), y, std::span(&zero, 1), std::span(&term, 1), path);
            terms.push_back(term);
            plain += term;
        }
        const double exact = exact_sum(terms);
        double sum = 0.0;
        tf::sum_log_densities(columns, weights, y, std::span(&start, 1), std::span(&sum, 1), path);
        EXPECT_LE(std::fabs(sum - exact), 1e-15 * std::fabs(exact)) << static_cast<int>(path);
        EXPECT_GT(std::fabs(plain - exact), 20.0 * std::fabs(sum - exact) + 4e-16 * std::fabs(exact))
            << "the table does not stress the plain sum";
    }
}

// Every path keeps the compensation in 8 lanes, the error of event e in lane e mod 8.
constexpr int kCompensationLanes = 8;

// Each event's term -w ln(D) as `path` computes it: a sum of one event from 0.
std::vector<double> terms_of(const std::vector<double>& f, const std::vector<double>& weights, tf::EventSumPath path) {
    std::vector<double> terms;
    const std::vector<double> y{1.0};
    for (std::size_t e = 0; e < f.size(); ++e) {
        const double zero = 0.0;
        double term = 0.0;
        const std::vector<const double*> one{f.data() + e};
        tf::sum_log_densities(one, std::span(weights).subspan(e, 1), y, std::span(&zero, 1), std::span(&term, 1), path);
        terms.push_back(term);
    }
    return terms;
}

// The specified sum run literally: the terms join s one by one in event order,
// each addition's exact error (two-sum) goes to lane e mod W of the
// compensation, and the lanes join s once at the end, in lane order.
struct SequentialSum {
    double value;
    int halfway;  // additions whose exact result lay halfway between two doubles
};

SequentialSum sequential_sum(const std::vector<double>& terms, double start, int lanes) {
    double s = start;
    std::vector<double> c(lanes, 0.0);
    int halfway = 0;
    for (std::size_t e = 0; e < terms.size(); ++e) {
        const double before = s;
        s = s + terms[e];
        const double v_part = s - before;
        const double error = (before - (s - v_part)) + (terms[e] - v_part);
        if (error != 0.0 && std::fabs(error) * 2.0 == std::nextafter(std::fabs(s), kInf) - std::fabs(s)) ++halfway;
        c[e % lanes] = c[e % lanes] + error;
    }
    double compensation = 0.0;
    for (double x : c) compensation += x;
    return {s + compensation, halfway};
}

// One density column with unit yield: the pass's sum from `start`.
double column_sum(const std::vector<double>& f, const std::vector<double>& weights, double start,
                  tf::EventSumPath path) {
    const std::vector<const double*> columns{f.data()};
    const std::vector<double> y{1.0};
    double sum = 0.0;
    tf::sum_log_densities(columns, weights, y, std::span(&start, 1), std::span(&sum, 1), path);
    return sum;
}

// Densities e^u, u uniform in [-width / 2, width / 2), and a uniform draw
// per event for the weights.
struct DensitiesAndDraws {
    std::vector<double> f;
    std::vector<double> draws;
};

DensitiesAndDraws log_uniform_densities(std::uint64_t seed, std::size_t n, double width) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    DensitiesAndDraws out{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t e = 0; e < n; ++e) {
        out.f[e] = std::exp(width * unit(generator) - 0.5 * width);
        out.draws[e] = unit(generator);
    }
    return out;
}

TEST(EventSum, ChainIsBitForBitTheSequentialOneAcrossBinades) {
    // Signed weights and a small start: the running sum wanders through zero
    // and across many binades, up and down, over many chunks.
    const auto [f, draws] = log_uniform_densities(21, 9001, 12.0);
    std::vector<double> weights(f.size());
    for (std::size_t e = 0; e < f.size(); ++e) weights[e] = (e / 700) % 2 == 0 ? 2.0 * draws[e] - 0.9 : 1e-3 * draws[e];
    for (auto path : supported_paths()) {
        const std::vector<double> terms = terms_of(f, weights, path);
        for (double start : {3.0, -0.25, 1e6, 0x1p20, 0.0}) {
            EXPECT_EQ(column_sum(f, weights, start, path), sequential_sum(terms, start, kCompensationLanes).value)
                << "path " << static_cast<int>(path) << " start " << start;
        }
    }
}

TEST(EventSum, HugeAndInfiniteTermsGiveTheSequentialSum) {
    // Weights near the largest double make terms beyond the grid's reach, or
    // infinite (ln D w overflows), with either sign: every path must leave
    // its vector-wise chain for the sequential one and end where it ends.
    auto [f, draws] = log_uniform_densities(5, 3001, 4.0);
    const std::size_t near = 700;
    const std::size_t far = 1500;
    f[near] = f[far] = std::exp(2.0);
    const std::vector<std::pair<double, double>> cases{{1e300, 0.0}, {1e308, 1.0}, {1e308, -1e308}, {-1e308, 1.0}};
    for (auto [first, second] : cases) {
        std::vector<double> weights(f.size());
        for (std::size_t e = 0; e < f.size(); ++e) weights[e] = 0.5 + draws[e];
        weights[near] = first;
        weights[far] = second;
        for (auto path : supported_paths()) {
            const double expected = sequential_sum(terms_of(f, weights, path), 10.0, kCompensationLanes).value;
            const double sum = column_sum(f, weights, 10.0, path);
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(sum)) << "path " << static_cast<int>(path) << " weights " << first << ", " << second;
            } else {
                EXPECT_EQ(sum, expected) << "path " << static_cast<int>(path) << " weights " << first << ", " << second;
            }
        }
    }
}

// Densities in [1e5, 1e6) whose logarithm (as `log` computes it) has the bit
// pattern 1000 0000 0000 0000 in its lowest 16 bits: from a running sum in
// [2^19, 2^20) (spacing 2^-33) each such term ends exactly halfway between two
// doubles, where rounding looks at the last bit of the sum.
template <typename Log>
std::vector<double> halfway_densities(Log log, std::size_t wanted) {
    std::mt19937_64 generator(4);
    std::uniform_real_distribution<double> density(1e5, 1e6);
    std::vector<double> candidates(1 << 16), logs(1 << 16), found;
    while (found.size() < wanted) {
        for (double& d : candidates) d = density(generator);
        log(candidates, logs);
        for (std::size_t i = 0; i < candidates.size() && found.size() < wanted; ++i) {
            if ((std::bit_cast<std::uint64_t>(logs[i]) & 0xFFFF) == 0x8000) found.push_back(candidates[i]);
        }
    }
    return found;
}

TEST(EventSum, ChainRoundsHalfwayTermsLikeTheSequentialOne) {
    std::vector<std::pair<tf::EventSumPath, std::vector<double>>> cases;
    for (auto path : supported_paths()) {
        cases.emplace_back(path, halfway_densities([path](const std::vector<double>& in, std::vector<double>& out) {
            tf::vector_log(in.data(), out.data(), in.size(), path);
        }, 40));
    }
    for (const auto& [path, special] : cases) {
        std::mt19937_64 generator(8);
        std::uniform_real_distribution<double> density(1e5, 1e6);
        std::vector<double> f(6000), weights(6000, 1.0);
        for (double& d : f) d = density(generator);
        for (std::size_t i = 0; i < special.size(); ++i) f[97 + 131 * i] = special[i];
        const std::vector<double> terms = terms_of(f, weights, path);
        const double start = 1e6;  // stays in [2^19, 2^20): 6000 terms of about -13
        const SequentialSum expected = sequential_sum(terms, start, kCompensationLanes);
        ASSERT_GE(expected.halfway, 30) << "the table holds too few halfway additions";
        const std::vector<const double*> columns{f.data()};
        const std::vector<double> y{1.0};
        double sum = 0.0;
        tf::sum_log_densities(columns, weights, y, std::span(&start, 1), std::span(&sum, 1), path, {.unit_weights = true});
        EXPECT_EQ(sum, expected.value) << "path " << static_cast<int>(path);
    }
}

// The error of ln in units in the last place of the result, against a
// reference with at least 64 bits of mantissa (x86-64's long double, or the
// 113-bit one of AArch64; its own error is at most about 0.001 of these units).
double ulps_from_log(double x, double y) {
    const long double reference = logl(static_cast<long double>(x));
    const double rounded = static_cast<double>(reference);
    if (rounded == 0.0) return y == 0.0 ? 0.0 : kInf;
    int exponent = 0;
    std::frexp(rounded, &exponent);
    return static_cast<double>(fabsl(static_cast<long double>(y) - reference) / std::ldexp(1.0L, exponent - 53));
}

// Awkward arguments of the logarithm over its whole domain as the event sum
// uses it, [1e-300, largest double]: the floor and its neighbours, 1 and its
// neighbours, every power of two in range with its neighbours, the table's
// interval edges, the largest double, and random bit patterns over every
// binade plus dense samples near 1.
std::vector<double> awkward_log_arguments(int random_count) {
    std::vector<double> xs{1.0, 1e-300, 1.7976931348623157e308, 2.718281828459045, 0.5, 2.0};
    const auto around = [&xs](double x, int steps) {
        double down = x, up = x;
        for (int j = 0; j < steps; ++j) {
            down = std::nextafter(down, 0.0);
            up = std::nextafter(up, kInf);
            if (down >= 1e-300) xs.push_back(down);
            if (up <= 1.7976931348623157e308) xs.push_back(up);
        }
    };
    around(1.0, 200);
    around(1e-300, 20);
    around(1.7976931348623157e308, 20);
    for (int e = -996; e <= 1023; ++e) {
        xs.push_back(std::ldexp(1.0, e));
        around(std::ldexp(1.0, e), 3);
    }
    for (int i = 0; i < 32; ++i) around(63.0 / 64.0 + i / 16.0, 50);
    std::mt19937_64 generator(9);
    std::uniform_int_distribution<std::uint64_t> bits(std::bit_cast<std::uint64_t>(1e-300), 0x7FEFFFFFFFFFFFFFull);
    std::uniform_real_distribution<double> near_one(0.9, 1.1), wide(0.45, 2.2), tiny(-1e-7, 1e-7);
    for (int i = 0; i < random_count; ++i) {
        xs.push_back(std::bit_cast<double>(bits(generator)));
        xs.push_back(near_one(generator));
        xs.push_back(wide(generator));
        if (i % 4 == 0) xs.push_back(1.0 + tiny(generator));
    }
    return xs;
}

TEST(VectorLog, EveryPathReturnsTheSameBits) {
    const std::vector<double> xs = awkward_log_arguments(300000);
    std::vector<double> generic(xs.size()), other(xs.size());
    tf::vector_log(xs.data(), generic.data(), xs.size(), tf::EventSumPath::Scalar);
    EXPECT_EQ(generic[0], 0.0);  // ln 1 is exactly 0
    for (auto path : supported_paths()) {
        // Every length modulo 8, for the partial last block.
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
            const std::size_t n = xs.size() - cut;
            std::fill(other.begin(), other.end(), -1.0);
            tf::vector_log(xs.data(), other.data(), n, path);
            std::size_t differences = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (std::bit_cast<std::uint64_t>(other[i]) != std::bit_cast<std::uint64_t>(generic[i])) {
                    if (++differences <= 5) ADD_FAILURE() << "path " << static_cast<int>(path) << " x = " << xs[i];
                }
            }
            EXPECT_EQ(differences, 0u) << "path " << static_cast<int>(path);
            if (cut > 0) {
                EXPECT_EQ(other[n], -1.0) << "written past the end";
            }
        }
    }
}

TEST(VectorLog, ErrorStaysBelowSixTenthsOfAnUlp) {
    const std::vector<double> xs = awkward_log_arguments(300000);
    for (auto path : supported_paths()) {
        std::vector<double> ys(xs.size());
        tf::vector_log(xs.data(), ys.data(), xs.size(), path);
        double worst = 0.0;
        double worst_x = 0.0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double error = ulps_from_log(xs[i], ys[i]);
            if (error > worst) worst = error, worst_x = xs[i];
        }
        EXPECT_LT(worst, 0.6) << "path " << static_cast<int>(path) << " at x = " << worst_x;
        std::printf("path %d: largest error %.3f ULP at x = %a\n", static_cast<int>(path), worst, worst_x);
    }
}

TEST(EventSum, EveryPathReturnsTheSameBits) {
    // Densities over every binade, subnormal and zero ones (clamped to
    // 1e-300), 1 and its neighbours, powers of two, near the largest double;
    // signed and zero weights; several yield vectors at once; every length
    // modulo 8 and more than one chunk.
    std::mt19937_64 generator(17);
    std::uniform_int_distribution<std::uint64_t> bits(0x0000000000000001ull, 0x7FEFFFFFFFFFFFFFull);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t n = 5003;
    std::vector<double> f0(n), f1(n), weights(n);
    for (std::size_t e = 0; e < n; ++e) {
        switch (e % 9) {
            case 0: f0[e] = std::bit_cast<double>(bits(generator)); f1[e] = 0.0; break;
            case 1: f0[e] = 4.9e-324 * static_cast<double>(e); f1[e] = 0.0; break;  // subnormal
            case 2: f0[e] = std::nextafter(1.0, e % 2 ? 0.0 : 2.0); f1[e] = 0.0; break;
            case 3: f0[e] = std::ldexp(1.0, static_cast<int>(e % 2000) - 996); f1[e] = 0.0; break;
            case 4: f0[e] = 1.7976931348623157e308 * unit(generator); f1[e] = 0.0; break;
            case 5: f0[e] = 1e-300; f1[e] = 0.0; break;
            case 6: f0[e] = 0.0; f1[e] = 1.0; break;
            default: f0[e] = unit(generator) + 0.01; f1[e] = unit(generator); break;
        }
        weights[e] = e % 13 == 0 ? 0.0 : (e % 5 == 0 ? -0.7 : 1.0 + unit(generator));
    }
    const std::vector<double> yields{1.0, 1.0, 1.0, 0.5, 0.25, 3.0};
    const std::vector<double> starts{0.0, 1e6, -3.5};
    for (std::size_t length : {n, n - 1, n - 3, n - 7, std::size_t{13}}) {
        const std::vector<const double*> columns{f0.data(), f1.data()};
        const std::span<const double> w(weights.data(), length);
        for (bool unit_weights : {false, true}) {
            std::vector<double> expected(3);
            ASSERT_EQ(tf::sum_log_densities(columns, w, yields, starts, expected, tf::EventSumPath::Scalar, {.unit_weights = unit_weights}).kind,
                      tf::EventSumStop::Kind::None);
            for (const PassUnderTest& pass : passes_under_test()) {
                std::vector<double> sums(3);
                pass(columns, w, yields, starts, sums, {.unit_weights = unit_weights});
                for (std::size_t m = 0; m < 3; ++m) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(sums[m]), std::bit_cast<std::uint64_t>(expected[m]))
                        << pass.name << " length " << length << " sum " << m;
                }
            }
        }
    }
}

TEST(PdfValueCheck, FindsTheFirstInvalidValueAnywhere) {
    // Valid: zeros of both signs, subnormals, the largest double.
    const std::vector<double> valid{0.0, -0.0, 4.9e-324, 1.7976931348623157e308, 0.5, 1e-300};
    const double kinds[] = {-1.0, -4.9e-324, kInf, -kInf, kNaN, -kNaN};
    for (std::size_t n : {1u, 15u, 16u, 17u, 40u, 1003u}) {
        std::vector<double> values(n);
        for (std::size_t e = 0; e < n; ++e) values[e] = valid[e % valid.size()];
        EXPECT_EQ(tf::first_invalid_density(values), n);
        for (double bad : kinds) {
            for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{15}, std::size_t{16}, n - 1}) {
                if (at >= n) continue;
                std::vector<double> with_bad = values;
                with_bad[at] = bad;
                if (at + 3 < n) with_bad[at + 3] = -2.0;  // a later one does not count
                EXPECT_EQ(tf::first_invalid_density(with_bad), at) << "value " << bad << " at " << at << " of " << n;
            }
        }
    }
}

TEST(PdfValueCheck, BoundsAreTheSmallestAndLargestValueWhenAllAreValid) {
    std::mt19937_64 generator(5);
    std::uniform_real_distribution<double> unit(0.5, 2.0);
    for (std::size_t n : {1u, 15u, 16u, 17u, 40u, 1003u}) {
        std::vector<double> values(n);
        for (double& v : values) v = unit(generator);
        // Extremes at the edges of the 16-value blocks and in the tail; -0.0 counts as 0.
        values[n / 2] = 0.25;
        values[n - 1] = 3.0;
        auto checked = tf::check_densities(values);
        EXPECT_EQ(checked.first_invalid, n);
        EXPECT_EQ(checked.bounds.low, n == 1 ? 3.0 : 0.25);
        EXPECT_EQ(checked.bounds.high, 3.0);
        values[0] = -0.0;
        checked = tf::check_densities(values);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(checked.bounds.low), 0u) << n;
        EXPECT_EQ(checked.bounds.high, n == 1 ? 0.0 : 3.0);
        values[0] = -1.0;
        checked = tf::check_densities(values);
        EXPECT_EQ(checked.first_invalid, 0u);
        EXPECT_EQ(checked.bounds.low, 0.0);
        EXPECT_EQ(checked.bounds.high, kInf);
    }
}

TEST(EventSum, BoundsThatProveEveryDensityInsideLeaveTheSumsUnchanged) {
    // The pass skips its density check where the bounds prove it cannot fire,
    // for the whole pass or, with the last column read unchecked, chunk by
    // chunk from that column's extremes; it keeps the check where they do not
    // (a zero, a negative yield, a density at the floor, an invalid value of
    // the last column, here or only in a later chunk): the sums, stops and
    // verdicts on the last column are those of the pass without bounds.
    std::mt19937_64 generator(9);
    std::uniform_real_distribution<double> unit(0.01, 1.0);
    const std::size_t n = 4099;
    std::vector<double> f0(n), f1(n), f2(n), weights(n);
    for (std::size_t e = 0; e < n; ++e) {
        f0[e] = unit(generator);
        f1[e] = unit(generator);
        f2[e] = 1e-310 * unit(generator);
        weights[e] = unit(generator) - 0.3;
    }
    std::vector<double> f0_zero = f0;
    f0_zero[17] = 0.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<const double*> columns;
        std::vector<double> yields;
        bool zero_event;
        std::vector<std::pair<std::size_t, double>> last_column_edits;
    };
    const std::vector<Case> cases{
        {"proved, K = 2", {f0.data(), f1.data()}, {600.0, 400.0, 1.0, 2.0}, false, {}},
        {"proved, K = 3", {f0.data(), f1.data(), f2.data()}, {600.0, 400.0, 1.0}, false, {}},
        {"proved, K = 1", {f1.data()}, {3.0, 0.5}, false, {}},
        {"a negative yield", {f0.data(), f1.data()}, {600.0, -400.0}, false, {}},
        {"densities at the floor", {f2.data(), f2.data()}, {1.0, 1.0}, false, {}},
        {"an all-zero event", {f0.data(), f1.data()}, {600.0, 400.0}, true, {}},
        {"zeros in the last column", {f0.data(), f1.data()}, {600.0, 400.0}, false, {{5, 0.0}, {2500, 0.0}}},
        {"a tiny value in a later chunk, K = 1", {f1.data()}, {1.0, 2.0}, false, {{3001, 1e-310}}},
        {"-0.0 in the last column", {f0.data(), f1.data()}, {600.0, 400.0, 1.0, 2.0}, false, {{1000, -0.0}}},
        {"a negative value in the last column", {f0.data(), f1.data()}, {600.0, 400.0}, false, {{700, -0.5}}},
        {"NaN in the last column", {f0.data(), f1.data()}, {600.0, 400.0}, false, {{2222, nan}}},
        {"a zero in the first column", {f0_zero.data(), f1.data()}, {600.0, 400.0, 1.0, 2.0}, false, {}},
        {"zeros in both columns", {f0_zero.data(), f1.data()}, {600.0, 400.0, 1.0, 2.0}, false, {{3000, 0.0}}},
        {"a huge value in the last column", {f0.data(), f1.data()}, {600.0, 400.0}, false, {{1500, 1e307}}},
        {"infinity in the tail of the last column", {f0.data(), f1.data()}, {600.0, 400.0}, false, {{n - 1, std::numeric_limits<double>::infinity()}}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<double>> copies;
        std::vector<const double*> columns = c.columns;
        for (const double* column : c.columns) copies.emplace_back(column, column + n);
        if (c.zero_event) {
            for (auto& copy : copies) copy[2051] = 0.0;
        }
        for (const auto& [event, value] : c.last_column_edits) copies.back()[event] = value;
        for (std::size_t j = 0; j < columns.size(); ++j) columns[j] = copies[j].data();
        const bool invalid_last = std::any_of(c.last_column_edits.begin(), c.last_column_edits.end(),
                                              [](const auto& edit) { return std::signbit(edit.second) || !std::isfinite(edit.second); });
        std::vector<tf::ValueBounds> bounds;
        for (const double* column : columns) bounds.push_back(tf::check_densities(std::span(column, n)).bounds);
        const std::size_t M = c.yields.size() / columns.size();
        const std::vector<double> starts(M, 10.0);
        for (const PassUnderTest& pass : passes_under_test()) {
            for (bool unit_weights : {false, true}) {
                for (bool check_last : {false, true}) {
                    // An unchecked last column comes without bounds of its own.
                    if (check_last) bounds.back() = tf::ValueBounds{};
                    std::vector<double> expected(M), sums(M);
                    const tf::EventSumOptions options{.unit_weights = unit_weights, .check_last = check_last};
                    const auto plain = pass(columns, weights, c.yields, starts, expected, options);
                    tf::EventSumOptions with_bounds = options;
                    with_bounds.bounds = bounds;
                    const auto bounded = pass(columns, weights, c.yields, starts, sums, with_bounds);
                    const std::string where = std::string(c.what) + " " + pass.name +
                                              (check_last ? " checking the last column" : "");
                    EXPECT_EQ(bounded.kind, plain.kind) << where;
                    EXPECT_EQ(bounded.event, plain.event) << where;
                    EXPECT_EQ(bounded.sum, plain.sum) << where;
                    EXPECT_EQ(bounded.last_column_suspect, plain.last_column_suspect) << where;
                    if (plain.kind != tf::EventSumStop::Kind::None) continue;
                    EXPECT_EQ(plain.last_column_suspect, check_last && invalid_last) << where;
                    for (std::size_t m = 0; m < M; ++m) {
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(sums[m]), std::bit_cast<std::uint64_t>(expected[m]))
                            << where << " sum " << m;
                    }
                }
            }
        }
    }
}

// A fit over categories: each event in one of C categories, the columns of
// the K components of the other categories exactly zero at it, and the 2 K C
// yield steps of a central difference summed in one pass.
struct SparseCase {
    const char* what;
    std::size_t categories;
    std::vector<std::pair<std::size_t, double>> first_column_edits;  // (event, value) of column 0
    std::vector<std::pair<std::size_t, double>> last_column_edits;   // of the last column
    std::vector<std::size_t> all_zero_events;
    double zero = 0.0;          // the exact zero outside an event's category
    double scale = 1.0;         // of every value (tiny values meet the floor)
    double first_yield = 600.0;  // yield 0, which a step may take below zero
};

class SparseColumns : public ::testing::TestWithParam<SparseCase> {};

TEST_P(SparseColumns, YieldStepsEqualTheDenseSumsOnEveryPath) {
    const SparseCase c = GetParam();
    const std::size_t n = 4103;  // several chunks on every path, and a tail
    const std::size_t K = 2 * c.categories;
    std::mt19937_64 generator(21);
    std::uniform_real_distribution<double> unit(0.05, 1.0);
    std::vector<std::vector<double>> values(K, std::vector<double>(n, c.zero));
    std::vector<double> weights(n);
    for (std::size_t e = 0; e < n; ++e) {
        // Runs of one category as well as scattered events.
        const std::size_t category = e < 1500 ? (e / 37) % c.categories : generator() % c.categories;
        values[2 * category][e] = c.scale * unit(generator);
        values[2 * category + 1][e] = c.scale * unit(generator);
        weights[e] = unit(generator) - 0.2;
    }
    for (const auto& [event, value] : c.first_column_edits) values.front()[event] = value;
    for (const auto& [event, value] : c.last_column_edits) values.back()[event] = value;
    for (std::size_t event : c.all_zero_events) {
        for (auto& column : values) column[event] = 0.0;
    }
    std::vector<const double*> columns;
    for (const auto& column : values) columns.push_back(column.data());
    std::vector<double> x(K);
    for (std::size_t j = 0; j < K; ++j) x[j] = j == 0 ? c.first_yield : 100.0 + 37.0 * static_cast<double>(j);
    // Row 2 i (+) and 2 i + 1 (-) step yield i; then a row equal to x and one
    // that differs in two yields, which reuse everything and nothing.
    std::vector<double> yields;
    for (std::size_t t = 0; t < 2 * K; ++t) {
        std::vector<double> row = x;
        const double step = 1e-5 * (std::fabs(x[t / 2]) + 1.0);
        row[t / 2] += t % 2 == 0 ? step : -step;
        yields.insert(yields.end(), row.begin(), row.end());
    }
    yields.insert(yields.end(), x.begin(), x.end());
    yields.insert(yields.end(), x.begin(), x.end());
    yields[yields.size() - K] += 1.0;
    yields[yields.size() - 1] *= 0.5;
    const std::size_t M = yields.size() / K;
    std::vector<double> starts(M);
    for (std::size_t m = 0; m < M; ++m) starts[m] = 10.0 * static_cast<double>(m);
    // The columns' bounds as the likelihood passes them (the last one's with
    // its check left to the pass: none), which prove nothing here.
    std::vector<tf::ValueBounds> bounds;
    for (const double* column : columns) bounds.push_back(tf::check_densities(std::span(column, n)).bounds);
    for (bool unit_weights : {false, true}) {
        for (bool check_last : {false, true}) {
            if (check_last) bounds.back() = tf::ValueBounds{};
            const tf::EventSumOptions dense{.unit_weights = unit_weights, .check_last = check_last};
            tf::EventSumOptions sparse = dense;
            sparse.bounds = bounds;
            sparse.unstepped = x;
            std::vector<double> expected(M);
            const auto reference = tf::sum_log_densities(columns, weights, yields, starts, expected,
                                                         tf::EventSumPath::Scalar, dense);
            for (const PassUnderTest& pass : passes_under_test()) {
                std::vector<double> sums(M);
                const auto stop = pass(columns, weights, yields, starts, sums, sparse);
                const std::string where = std::string(c.what) + " " + pass.name + (unit_weights ? " unit weights" : "") +
                                          (check_last ? " checking the last column" : "");
                EXPECT_EQ(stop.kind, reference.kind) << where;
                EXPECT_EQ(stop.event, reference.event) << where;
                EXPECT_EQ(stop.sum, reference.sum) << where;
                EXPECT_EQ(stop.last_column_suspect, reference.last_column_suspect) << where;
                if (reference.kind != tf::EventSumStop::Kind::None) continue;
                for (std::size_t m = 0; m < M; ++m) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(sums[m]), std::bit_cast<std::uint64_t>(expected[m]))
                        << where << " sum " << m;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SparseColumns,
    ::testing::Values(
        SparseCase{"two categories", 2, {}, {}, {}},
        SparseCase{"seven categories", 7, {}, {}, {}},
        SparseCase{"zeros of negative sign", 5, {}, {}, {}, -0.0},
        SparseCase{"densities at the floor", 4, {}, {}, {}, 0.0, 1e-303},
        SparseCase{"a step below zero", 3, {}, {}, {}, 0.0, 1.0, 1e-9},
        SparseCase{"zeros inside the categories", 4, {{100, 0.0}, {2000, 0.0}}, {{101, 0.0}, {3000, -0.0}}, {}},
        SparseCase{"an all-zero event", 4, {}, {}, {2049}},
        SparseCase{"all-zero events in the tail and in a run", 4, {}, {}, {40, 41, 4102}},
        SparseCase{"a negative value", 3, {}, {{1700, -0.5}}, {}},
        SparseCase{"NaN", 3, {}, {{2222, kNaN}}, {}},
        SparseCase{"an infinite value", 3, {{999, kInf}}, {}, {}},
        SparseCase{"NaN in the tail", 3, {}, {{4101, kNaN}}, {}}));

TEST(LargeBuffer, LargeBlocksAreHugePageAlignedAndAllBehaveAsVectors) {
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{524287}, std::size_t{524288}, std::size_t{1000001}}) {
        tf::LargeVector<double> values(n, 0.5);
        for (std::size_t i = 0; i < n; i += 4099) values[i] = static_cast<double>(i);
        if (n * sizeof(double) >= (std::size_t{4} << 20)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % (std::size_t{2} << 20), 0u) << n;
        }
        values.resize(n + 10, 1.5);  // reallocates: the old block goes back the same way it came
        ASSERT_EQ(values.size(), n + 10);
        for (std::size_t i = 0; i < n; i += 4099) EXPECT_EQ(values[i], static_cast<double>(i));
        EXPECT_EQ(values[n + 9], 1.5);
    }
}

// A peak over a flat background, K = 2, P = 1.
struct Model {
    std::vector<double> xs;
    std::vector<double> weights;
    tf::EventRows events;
    Model() {
        std::mt19937_64 generator(5);
        std::normal_distribution<double> peak(0.3, 1.0);
        std::uniform_real_distribution<double> flat(-5.0, 5.0);
        for (int e = 0; e < 2000; ++e) {
            xs.push_back(e % 3 == 0 ? peak(generator) : flat(generator));
            weights.push_back(e % 17 == 0 ? -0.5 : 1.0);
        }
        events = rows_of(xs);
    }
    static double peak_density(double x, const tf::ShapeValueMap& s) { return gaussian(x, s.at("mu"), 1.0); }
    static double flat_density(double x, const tf::ShapeValueMap&) { return std::fabs(x) <= 5.0 ? 0.1 : 0.0; }
};

TEST(LikelihoodSharedValues, FusedYieldStepsEqualSeparateEvaluationsBitForBit) {
    const Model model;
    CachingPdf peak(Model::peak_density), flat(Model::flat_density);
    FunctionPdf peak_plain(Model::peak_density), flat_plain(Model::flat_density);
    const std::vector<const tf::ParametricPdf*> caching{&peak, &flat}, plain{&peak_plain, &flat_plain};
    const tf::JointLikelihood fused({"mu"}, model.events, caching, model.weights);
    const tf::JointLikelihood separate({"mu"}, model.events, plain, model.weights);
    const double c = std::cbrt(tf::kEpsilon);
    // Interior point, and a yield at its lower bound (its minus step goes negative).
    for (const std::vector<double>& x : {std::vector<double>{600.0, 1400.0, 0.25}, std::vector<double>{tf::kEpsilon, 1900.0, 0.3}}) {
        const double value = separate.nll(x).value();
        const auto a = fused.nll_gradient_and_curvature(x, value);
        const auto b = separate.nll_gradient_and_curvature(x, value);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a.value().gradient, b.value().gradient);
        EXPECT_EQ(a.value().curvature, b.value().curvature);
        for (std::size_t i = 0; i < 2; ++i) {
            const double h = c * (std::fabs(x[i]) + 1.0);
            std::vector<double> up = x, down = x;
            up[i] += h;
            down[i] -= h;
            EXPECT_EQ(a.value().gradient[i], (separate.nll(up).value() - separate.nll(down).value()) / (h + h));
        }
        const auto ha = fused.nll_gradient_and_hessian(x);
        const auto hb = separate.nll_gradient_and_hessian(x);
        ASSERT_TRUE(ha.ok() && hb.ok());
        EXPECT_EQ(ha.value().hessian, hb.value().hessian);
    }
    // Every evaluation asks a plain PDF for its values; the caching PDF is
    // asked once for all the yield steps at a point.
    EXPECT_LT(peak.lends, peak_plain.calls);
}

TEST(LikelihoodSharedValues, FusedStepsReportTheErrorOfTheFirstFailingEvaluation) {
    const Model model;
    const auto tall = [](double x, const tf::ShapeValueMap&) { return std::fabs(x) <= 5.0 ? 10.0 : 0.0; };
    CachingPdf peak(Model::peak_density), flat(tall);
    FunctionPdf peak_plain(Model::peak_density), flat_plain(tall);
    const std::vector<const tf::ParametricPdf*> caching{&peak, &flat}, plain{&peak_plain, &flat_plain};
    const tf::JointLikelihood fused({"mu"}, model.events, caching, model.weights);
    const tf::JointLikelihood separate({"mu"}, model.events, plain, model.weights);
    // Only the plus step of yield 1 overflows the densities (the third of the
    // four yield evaluations).
    const std::vector<double> x{10.0, 1.7976931348623157e308 / 10.0 * (1.0 - 1e-6), 0.0};
    ASSERT_TRUE(separate.nll(x).ok());
    const auto a = fused.nll_gradient(x);
    const auto b = separate.nll_gradient(x);
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(a.error().to_string(), b.error().to_string());
    EXPECT_EQ(a.error().to_string(), "optimization failed: mixture density is not finite for event 0");
}

// The model's likelihood over caching PDFs, at an interior point.
struct CachedModel {
    Model model;
    CachingPdf peak{Model::peak_density};
    CachingPdf flat{Model::flat_density};
    std::vector<const tf::ParametricPdf*> pdfs{&peak, &flat};
    tf::JointLikelihood likelihood{{"mu"}, model.events, pdfs, model.weights};
    std::vector<double> x{600.0, 1400.0, 0.25};
};

TEST(LikelihoodSharedValues, ReadsLentValuesInPlace) {
    CachedModel m;
    auto& [model, peak, flat, pdfs, likelihood, x] = m;
    const double before = likelihood.nll(x).value();
    const double* buffer = peak.values.data();
    // Change the remembered values behind the engine's back: a hit reads them
    // where they are, from the same buffer, with no copy of its own.
    for (double& v : peak.values) v *= 2.0;
    const double after = likelihood.nll(x).value();
    EXPECT_EQ(peak.values.data(), buffer);
    EXPECT_EQ(peak.computes, 1u);
    EXPECT_EQ(peak.lends, 2u);
    EXPECT_NE(before, after);
}

TEST(LikelihoodSharedValues, ValueChecksRunOncePerComputation) {
    CachedModel m;
    auto& [model, peak, flat, pdfs, likelihood, x] = m;
    ASSERT_TRUE(likelihood.nll(x).ok());
    // The engine trusts the check that came with the lent values: a verdict
    // for event 7 is reported although the values themselves are fine.
    peak.first_invalid = 7;
    EXPECT_EQ(likelihood.nll(x).error().to_string(), "PDF evaluation failed: PDF 0 returned an invalid value for event 7");
    EXPECT_EQ(peak.computes, 1u);
}

struct PrecedenceCase {
    const char* what;
    std::vector<double> f0;
    std::vector<double> f1;
    std::vector<double> yields;
    const char* message;
};

class LikelihoodErrorPrecedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(LikelihoodErrorPrecedence, SameErrorForCachingAndPlainPdfs) {
    const PrecedenceCase c = GetParam();
    const std::vector<double> xs(c.f0.size(), 0.0);
    const tf::EventRows events = rows_of(xs);
    const std::vector<double> weights(xs.size(), 1.0);
    // Densities in event order: the PDFs are evaluated over the events in order.
    std::size_t k0 = 0, k1 = 0;
    CachingPdf a([&](double, const tf::ShapeValueMap&) { return c.f0[k0++ % c.f0.size()]; });
    CachingPdf b([&](double, const tf::ShapeValueMap&) { return c.f1[k1++ % c.f1.size()]; });
    std::size_t m0 = 0, m1 = 0;
    FunctionPdf pa([&](double, const tf::ShapeValueMap&) { return c.f0[m0++ % c.f0.size()]; });
    FunctionPdf pb([&](double, const tf::ShapeValueMap&) { return c.f1[m1++ % c.f1.size()]; });
    const std::vector<const tf::ParametricPdf*> caching{&a, &b}, plain{&pa, &pb};
    tf::JointLikelihood lc({}, events, caching, weights);
    tf::JointLikelihood lp({}, events, plain, weights);
    for (const auto path : supported_paths()) {
        lc.set_event_sum_path(path);
        lp.set_event_sum_path(path);
        for (int round = 0; round < 2; ++round) {  // the second round answers from memory
            const auto rc = lc.nll(c.yields);
            const auto rp = lp.nll(c.yields);
            ASSERT_FALSE(rc.ok()) << c.what;
            ASSERT_FALSE(rp.ok()) << c.what;
            EXPECT_EQ(rc.error().to_string(), c.message) << c.what;
            EXPECT_EQ(rp.error().to_string(), c.message) << c.what;
            const auto gc = lc.nll_gradient(c.yields);
            ASSERT_FALSE(gc.ok());
            EXPECT_EQ(gc.error().to_string(), c.message) << c.what;
        }
    }
    // The last PDF's values are checked by the event pass (the first PDF's
    // before the second is called), once per computation.
    EXPECT_EQ(b.scans, 0u) << c.what;
    EXPECT_EQ(b.records, b.computes) << c.what;
}

// n values of 1.0 with the given changes (event, value).
std::vector<double> ones_with(std::size_t n, std::initializer_list<std::pair<std::size_t, double>> changes) {
    std::vector<double> values(n, 1.0);
    for (const auto& [e, v] : changes) values[e] = v;
    return values;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LikelihoodErrorPrecedence,
    ::testing::Values(
        PrecedenceCase{"first invalid value of the first PDF", {1.0, -1e-300, kNaN}, {kNaN, 1.0, 1.0}, {1.0, 1.0},
                       "PDF evaluation failed: PDF 0 returned an invalid value for event 1"},
        PrecedenceCase{"second PDF's invalid value", {1.0, 1.0, 1.0}, {1.0, 1.0, kInf}, {1.0, 1.0},
                       "PDF evaluation failed: PDF 1 returned an invalid value for event 2"},
        PrecedenceCase{"all-zero event after a non-finite density", {1.0, 0.0, 0.0}, {1.0, 1.0, -0.0}, {1e308, 1e308},
                       "PDF evaluation failed: all PDFs are zero for event 2"},
        PrecedenceCase{"non-finite density", {1.0, 1.0, 0.0}, {1.0, 1.0, 1.0}, {1e308, 1e308},
                       "optimization failed: mixture density is not finite for event 0"},
        // Enough events for whole blocks and chunks of the vectorised pass.
        PrecedenceCase{"last PDF's negative value under a positive density", ones_with(1500, {}),
                       ones_with(1500, {{1000, -1e-300}}), {1.0, 1.0},
                       "PDF evaluation failed: PDF 1 returned an invalid value for event 1000"},
        PrecedenceCase{"last PDF's NaN after an all-zero event", ones_with(1500, {{5, 0.0}}),
                       ones_with(1500, {{5, 0.0}, {1200, kNaN}}), {1.0, 1.0},
                       "PDF evaluation failed: PDF 1 returned an invalid value for event 1200"},
        PrecedenceCase{"last PDF's negative value in the last, partial block", ones_with(1501, {}),
                       ones_with(1501, {{1500, -1e-300}}), {1.0, 1.0},
                       "PDF evaluation failed: PDF 1 returned an invalid value for event 1500"},
        PrecedenceCase{"last PDF's -0.0 is valid", ones_with(1500, {{700, 0.0}, {900, 0.0}}),
                       ones_with(1500, {{700, -0.0}, {900, -0.0}}), {1.0, 1.0},
                       "PDF evaluation failed: all PDFs are zero for event 700"},
        PrecedenceCase{"first PDF's invalid value before the last PDF's", ones_with(1500, {{1300, kInf}}),
                       ones_with(1500, {{20, kNaN}}), {1.0, 1.0},
                       "PDF evaluation failed: PDF 0 returned an invalid value for event 1300"}));

TEST(LikelihoodSharedValues, TheLastPdfsCheckCostsNoScanOfItsOwnAndIsKept) {
    CachedModel m;
    auto& [model, peak, flat, pdfs, likelihood, x] = m;
    ASSERT_TRUE(likelihood.nll_gradient(x).ok());
    const double value = likelihood.nll(x).value();
    // Valid values: the pass's verdict (all valid) is kept with them, and no
    // separate scan ran; the first PDF scans its own, once per computation.
    EXPECT_EQ(flat.scans, 0u);
    EXPECT_EQ(flat.records, flat.computes);
    EXPECT_EQ(flat.first_invalid, model.xs.size());
    EXPECT_EQ(peak.scans, peak.computes);
    // A hit (the cache holds x) trusts the kept verdict.
    flat.first_invalid = 9;
    EXPECT_EQ(likelihood.nll(x).error().to_string(), "PDF evaluation failed: PDF 1 returned an invalid value for event 9");
    EXPECT_EQ(flat.records, flat.computes);
    flat.first_invalid = model.xs.size();
    EXPECT_EQ(likelihood.nll(x).value(), value);
}

}  // namespace
