#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <random>

#include "sweighted.hpp"
#include "test_doubles.hpp"

namespace tf = tessfold::fit;
using tessfold::test::FunctionPdf;
using tessfold::test::gaussian;
using tessfold::test::rows_of;

namespace {

using Dense = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// Two components of x (a Gaussian with mean mu and width sigma, an
// exponential with rate lambda), each event with a decay time t and a
// weight; the control PDF is exp(-t/tau)/tau. Analytic densities and
// derivatives: the reference below shares no code with the engine.
struct Toy {
    std::vector<double> x, t, w;
    std::vector<double> yields{90.0, 150.0};
    std::vector<double> shapes{1.1, 0.45, 0.8};  // mu, sigma, lambda
};

Toy make_toy(bool signed_weights) {
    std::mt19937_64 engine(26);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Toy toy;
    for (int e = 0; e < 240; ++e) {
        const bool signal = e < 90;
        const double u = uniform(engine);
        const double v = uniform(engine);
        toy.x.push_back(signal ? 1.0 + 0.5 * std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v)
                               : -std::log(u) / 0.8);
        toy.t.push_back(-std::log(uniform(engine)) * (signal ? 1.5 : 0.6));
        toy.w.push_back(signed_weights ? (e % 7 == 0 ? -0.5 : 1.25) : 1.0);
    }
    return toy;
}

double exponential(double x, double lambda) { return x < 0.0 ? 0.0 : lambda * std::exp(-lambda * x); }

// f_k(x) and df_k/d(mu, sigma, lambda).
void densities(double x, const std::vector<double>& theta, double f[2], double g[3][2]) {
    const double mu = theta[0], sigma = theta[1], lambda = theta[2];
    f[0] = gaussian(x, mu, sigma);
    f[1] = exponential(x, lambda);
    const double z = (x - mu) / sigma;
    g[0][0] = f[0] * z / sigma;
    g[1][0] = f[0] * (z * z - 1.0) / sigma;
    g[2][0] = 0.0;
    g[0][1] = 0.0;
    g[1][1] = 0.0;
    g[2][1] = x < 0.0 ? 0.0 : std::exp(-lambda * x) * (1.0 - lambda * x);
}

double decay(double t, double tau) { return std::exp(-t / tau) / tau; }

// The control part of the stack: the fit's d ln h / d tau, or bin indicators.
struct Control {
    std::vector<double> edges;  // a histogram when not empty
    double tau = 1.2;
    std::size_t size() const { return edges.empty() ? 1 : edges.size() - 1; }
    double multiplier(std::size_t r, double t) const {
        if (edges.empty()) return t / (tau * tau) - 1.0 / tau;
        return edges[r] <= t && (t < edges[r + 1] || (r + 2 == edges.size() && t == edges[r + 1])) ? 1.0 : 0.0;
    }
};

constexpr std::size_t K = 2;
constexpr std::size_t P = 3;
constexpr std::size_t kW = K + P;
constexpr std::size_t kC = K + P + K * K;

// The summed estimating equations U(zeta) and, with `meat`, sum_e u_e u_e^T.
Vector equations(const Toy& toy, const Control& control_in, const Vector& zeta, Dense* meat = nullptr) {
    Control control = control_in;
    const std::size_t M = control.size();
    const Eigen::Index d = static_cast<Eigen::Index>(kC + M);
    std::vector<double> theta{zeta(2), zeta(3), zeta(4)};
    Eigen::Matrix2d W;
    W << zeta(kW), zeta(kW + 1), zeta(kW + 2), zeta(kW + 3);
    const Eigen::Matrix2d V = W.inverse();
    if (control.edges.empty()) control.tau = zeta(static_cast<Eigen::Index>(kC));
    Vector total = Vector::Zero(d);
    if (meat) *meat = Dense::Zero(d, d);
    for (std::size_t e = 0; e < toy.x.size(); ++e) {
        double f[2], g[3][2];
        densities(toy.x[e], theta, f, g);
        const double w = toy.w[e];
        const double D = zeta(0) * f[0] + zeta(1) * f[1];
        Vector u = Vector::Zero(d);
        for (std::size_t k = 0; k < K; ++k) u(static_cast<Eigen::Index>(k)) = w * f[k] / D;
        for (std::size_t p = 0; p < P; ++p) u(static_cast<Eigen::Index>(K + p)) = w * (zeta(0) * g[p][0] + zeta(1) * g[p][1]) / D;
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t l = 0; l < K; ++l) u(static_cast<Eigen::Index>(kW + k * K + l)) = w * f[k] * f[l] / (D * D);
        }
        const double s = w * (V(0, 0) * f[0] + V(0, 1) * f[1]) / D;
        for (std::size_t r = 0; r < M; ++r) u(static_cast<Eigen::Index>(kC + r)) = s * control.multiplier(r, toy.t[e]);
        total += u;
        if (meat) *meat += u * u.transpose();
    }
    for (std::size_t k = 0; k < K; ++k) total(static_cast<Eigen::Index>(k)) -= 1.0;
    for (std::size_t i = 0; i < K * K; ++i) total(static_cast<Eigen::Index>(kW + i)) -= zeta(static_cast<Eigen::Index>(kW + i));
    if (!control.edges.empty()) {
        for (std::size_t r = 0; r < M; ++r) total(static_cast<Eigen::Index>(kC + r)) -= zeta(static_cast<Eigen::Index>(kC + r));
    }
    return total;
}

Dense numerical_jacobian(const Toy& toy, const Control& control, const Vector& zeta) {
    const Eigen::Index d = zeta.size();
    Dense jacobian(d, d);
    for (Eigen::Index j = 0; j < d; ++j) {
        const double h = 1e-6 * (std::fabs(zeta(j)) + 1.0);
        Vector up = zeta, down = zeta;
        up(j) += h;
        down(j) -= h;
        jacobian.col(j) = (equations(toy, control, up) - equations(toy, control, down)) / (2.0 * h);
    }
    return jacobian;
}

// The engine's view of the toy: PDFs, events and the point.
struct ToyFit {
    explicit ToyFit(const Toy& toy)
        : events(rows_of(toy.x)), control_events(rows_of(toy.t)),
          signal([](double x, const tf::ShapeValueMap& s) { return gaussian(x, s.at("mu"), s.at("sigma")); }),
          background([](double x, const tf::ShapeValueMap& s) { return exponential(x, s.at("lambda")); }),
          lifetime([](double t, const tf::ShapeValueMap& s) { return decay(t, s.at("tau")); }) {
        pdfs = {&signal, &background};
        point.events = &events;
        point.pdfs = pdfs;
        point.shape_names = {"mu", "sigma", "lambda"};
        point.shape_values = toy.shapes;
        point.yields = toy.yields;
        point.weights = toy.w;
        // The sandwich's algebra holds at any point, and these points are
        // not fits: the checks that a point solves its fit are opted out of.
        point.allow_unconverged = true;
        fit.events = &control_events;
        fit.pdf = &lifetime;
        fit.parameters = {tf::ShapeParameter{"tau", 1.0, 0.05, 20.0}};
    }
    tf::EventRows events, control_events;
    FunctionPdf signal, background, lifetime;
    std::vector<const tf::ParametricPdf*> pdfs;
    tf::SPlotPoint point;
    tf::ControlFit fit;
};

// zeta at the engine's point: W recomputed from the toy, the control as given.
Vector stacked_point(const Toy& toy, const Control& control, const std::vector<double>& control_values) {
    Vector zeta = Vector::Zero(static_cast<Eigen::Index>(kC + control.size()));
    zeta << toy.yields[0], toy.yields[1], toy.shapes[0], toy.shapes[1], toy.shapes[2], 0, 0, 0, 0,
        Vector::Map(control_values.data(), static_cast<Eigen::Index>(control_values.size()));
    for (std::size_t e = 0; e < toy.x.size(); ++e) {
        double f[2], g[3][2];
        densities(toy.x[e], toy.shapes, f, g);
        const double D = toy.yields[0] * f[0] + toy.yields[1] * f[1];
        for (std::size_t i = 0; i < K * K; ++i) zeta(static_cast<Eigen::Index>(kW + i)) += toy.w[e] * f[i / K] * f[i % K] / (D * D);
    }
    return zeta;
}

// The engine's per-event derivatives have steps of cbrt(eps) (|x| + 1): the
// second differences in A carry relative errors of about eps / h^2 ~ 1e-5
// per term, the reference's numerical Jacobian (steps 1e-6) about 1e-9.
constexpr double kJacobianTolerance = 1e-4;

void expect_close(const Dense& engine, const Dense& reference, double tolerance) {
    ASSERT_EQ(engine.rows(), reference.rows());
    const double scale = reference.cwiseAbs().maxCoeff();
    for (Eigen::Index i = 0; i < engine.rows(); ++i) {
        const double row_scale = std::max(reference.row(i).cwiseAbs().maxCoeff(), 1e-6 * scale);
        for (Eigen::Index j = 0; j < engine.cols(); ++j) {
            EXPECT_NEAR(engine(i, j), reference(i, j), tolerance * row_scale) << "entry (" << i << ", " << j << ")";
        }
    }
}

struct StackCase {
    const char* name;
    bool signed_weights;
    bool histogram;
};

class Stack : public testing::TestWithParam<StackCase> {};

TEST_P(Stack, JacobianAndCovarianceMatchTheSummedEquations) {
    const Toy toy = make_toy(GetParam().signed_weights);
    ToyFit setup(toy);
    Control control;
    std::vector<double> control_values;
    tf::Result<tf::StackedSandwich> sandwich = tf::SPlotError::invalid_input("unset");
    if (GetParam().histogram) {
        control.edges = {0.0, 0.5, 1.0, 2.0, 4.0};
        control_values.assign(control.size(), 0.0);
        sandwich = tf::stacked_histogram_sandwich(setup.point, toy.t, control.edges);
    } else {
        control_values = {control.tau};
        sandwich = tf::stacked_fit_sandwich(setup.point, setup.fit, control_values);
    }
    ASSERT_TRUE(sandwich.ok()) << sandwich.error().to_string();
    const Vector zeta = stacked_point(toy, control, control_values);
    const Dense A = numerical_jacobian(toy, control, zeta);
    expect_close(sandwich.value().jacobian, A, kJacobianTolerance);

    Dense B;
    equations(toy, control, zeta, &B);
    // u_e from per-event first differences: errors of order h^2 ~ 1e-10.
    expect_close(sandwich.value().meat, B, 1e-7);
    const Eigen::FullPivLU<Dense> lu(A);
    const Dense inverse = lu.inverse();
    const Dense covariance = inverse * B * inverse.transpose();
    expect_close(sandwich.value().covariance, covariance, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(SWeighted, Stack,
                         testing::Values(StackCase{"FitUnitWeights", false, false},
                                         StackCase{"FitSignedWeights", true, false},
                                         StackCase{"HistogramUnitWeights", false, true},
                                         StackCase{"HistogramSignedWeights", true, true}),
                         [](const testing::TestParamInfo<StackCase>& info) { return std::string(info.param.name); });

// The signal's sWeights, from the toy's W at its point.
std::vector<double> reference_sweights(const Toy& toy) {
    Eigen::Matrix2d W = Eigen::Matrix2d::Zero();
    for (std::size_t e = 0; e < toy.x.size(); ++e) {
        double f[2], g[3][2];
        densities(toy.x[e], toy.shapes, f, g);
        const double D = toy.yields[0] * f[0] + toy.yields[1] * f[1];
        W += toy.w[e] * Eigen::Vector2d(f[0], f[1]) * Eigen::RowVector2d(f[0], f[1]) / (D * D);
    }
    const Eigen::Matrix2d V = W.inverse();
    std::vector<double> s(toy.x.size());
    for (std::size_t e = 0; e < toy.x.size(); ++e) {
        double f[2], g[3][2];
        densities(toy.x[e], toy.shapes, f, g);
        s[e] = toy.w[e] * (V(0, 0) * f[0] + V(0, 1) * f[1]) / (toy.yields[0] * f[0] + toy.yields[1] * f[1]);
    }
    return s;
}

TEST(SWeightedFit, WeightedExponentialMeanAndItsCovariances) {
    const Toy toy = make_toy(false);
    ToyFit setup(toy);
    auto fitted = tf::sweighted_fit(setup.point, setup.fit);
    ASSERT_TRUE(fitted.ok()) << fitted.error().to_string();
    const auto& out = fitted.value();
    // The point is not a fit (taken with the opt-in), so the result is no
    // success; the control fit's own minimiser converged.
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.message.rfind("Success", 0), 0u) << out.message;

    // The weighted maximum-likelihood lifetime is sum s t / sum s; with
    // H = sum s (2t/tau^3 - 1/tau^2) and a = t/tau^2 - 1/tau the fixed-weight
    // sandwich is sum s^2 a^2 / H^2 and the naive covariance 1 / H.
    const std::vector<double> s = reference_sweights(toy);
    double sum_s = 0.0, sum_st = 0.0;
    for (std::size_t e = 0; e < s.size(); ++e) {
        sum_s += s[e];
        sum_st += s[e] * toy.t[e];
    }
    const double tau = sum_st / sum_s;
    double H = 0.0, meat = 0.0;
    for (std::size_t e = 0; e < s.size(); ++e) {
        const double a = toy.t[e] / (tau * tau) - 1.0 / tau;
        H += s[e] * (2.0 * toy.t[e] / (tau * tau * tau) - 1.0 / (tau * tau));
        meat += s[e] * s[e] * a * a;
    }
    // The minimiser stops on an NLL change below 1e-8, so tau is good to
    // about sqrt(2e-8 / H) relative; the curvatures then agree to ~1e-4.
    EXPECT_NEAR(out.values[0], tau, 1e-4 * tau);
    EXPECT_NEAR(out.covariance_naive(0, 0), 1.0 / H, 1e-3 / H);
    EXPECT_NEAR(out.covariance_fixed_weights(0, 0), meat / (H * H), 1e-3 * meat / (H * H));
    EXPECT_EQ(out.errors[0], std::sqrt(out.covariance(0, 0)));
    // The yields' and shapes' uncertainty adds to the fixed-weight variance here.
    EXPECT_GT(out.covariance(0, 0), out.covariance_fixed_weights(0, 0));
}

TEST(SWeightedHistogram, CountsAreSumsOfSWeightsPerBinLikeNumpy) {
    const Toy toy = make_toy(true);
    ToyFit setup(toy);
    std::vector<double> control = toy.t;
    control[0] = 0.0;  // on the first edge: first bin
    control[1] = 2.0;  // on the last edge: last bin
    control[2] = 2.5;  // beyond the edges: no bin
    const std::vector<double> edges{0.0, 1.0, 2.0};
    auto histogram = tf::sweighted_histogram(setup.point, control, edges);
    ASSERT_TRUE(histogram.ok()) << histogram.error().to_string();
    const std::vector<double> s = reference_sweights(toy);
    double expected[2] = {0.0, 0.0};
    double scale = 0.0;
    for (std::size_t e = 0; e < s.size(); ++e) {
        scale += std::fabs(s[e]);
        if (control[e] < 1.0) expected[0] += s[e];
        else if (control[e] <= 2.0) expected[1] += s[e];
    }
    for (std::size_t b = 0; b < 2; ++b) EXPECT_NEAR(histogram.value().counts[b], expected[b], 1e-12 * scale);
    EXPECT_EQ(histogram.value().at(0, 1), histogram.value().at(1, 0));
}

std::vector<double> uniform_edges(double low, double high, std::size_t bins) {
    std::vector<double> edges(bins + 1);
    for (std::size_t b = 0; b <= bins; ++b) edges[b] = low + (high - low) * static_cast<double>(b) / static_cast<double>(bins);
    return edges;
}

TEST(SWeightedHistogram, RefusesMoreMemoryThanGivenBeforeAnyWork) {
    const Toy toy = make_toy(false);
    ToyFit setup(toy);
    // Not even the point is looked at: a foreign result would be refused later.
    tf::EventRows other(std::vector<double>(480, 0.5), 2);
    setup.point.sweights = &other;
    auto histogram = tf::sweighted_histogram(setup.point, toy.t, uniform_edges(0.0, 4.0, 20000), 1e9);
    ASSERT_FALSE(histogram.ok());
    EXPECT_EQ(histogram.error().kind(), tf::SPlotError::Kind::Memory);
    EXPECT_EQ(histogram.error().to_string(),
              "not enough memory: sweighted_histogram needs about 3.2 GB for 20000 bins (8 x bins^2 bytes for the "
              "covariance), more than the 1.0 GB available");
}

TEST(SWeightedHistogram, EqualWidthEdgesAreNumpysLinspace) {
    // numpy.linspace(low, high, bins + 1) printed with float.hex, the last
    // case with a step that underflows to zero.
    const std::vector<std::pair<std::array<double, 3>, std::vector<double>>> cases = {
        {{7, 0.1, 0.7},
         {0x1.999999999999ap-4, 0x1.7c57c57c57c58p-3, 0x1.15f15f15f15f2p-2, 0x1.6db6db6db6db6p-2, 0x1.c57c57c57c57cp-2,
          0x1.0ea0ea0ea0ea1p-1, 0x1.3a83a83a83a83p-1, 0x1.6666666666666p-1}},
        {{3, 1.5, 2.5}, {0x1.8p+0, 0x1.d555555555555p+0, 0x1.1555555555555p+1, 0x1.4p+1}},
        {{3, 0.0, 0x0.0000000000001p-1022}, {0.0, 0.0, 0x0.0000000000001p-1022, 0x0.0000000000001p-1022}},
    };
    for (const auto& [arguments, expected] : cases) {
        const auto edges = tf::equal_width_edges(static_cast<std::size_t>(arguments[0]), arguments[1], arguments[2]);
        ASSERT_EQ(edges.size(), expected.size());
        for (std::size_t i = 0; i < edges.size(); ++i) {
            EXPECT_EQ(edges[i], expected[i]) << arguments[0] << " bins, edge " << i;
        }
    }
}

// The histogram's covariance from the stack's blocks against the bins' block
// of the dense A^-1 B A^-T over the whole stack.
struct BlockCase {
    const char* name;
    bool signed_weights;
    std::size_t component;
    std::vector<double> edges;
};

class BlockCovariance : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockCovariance, AgreesWithTheDenseStack) {
    const Toy toy = make_toy(GetParam().signed_weights);
    ToyFit setup(toy);
    setup.point.components = {GetParam().component};
    const std::vector<double>& edges = GetParam().edges;
    auto histogram = tf::sweighted_histogram(setup.point, toy.t, edges);
    ASSERT_TRUE(histogram.ok()) << histogram.error().to_string();
    auto sandwich = tf::stacked_histogram_sandwich(setup.point, toy.t, edges);
    ASSERT_TRUE(sandwich.ok()) << sandwich.error().to_string();
    const tf::Matrix& dense = sandwich.value().covariance;
    const std::size_t M = edges.size() - 1;
    const std::size_t first = static_cast<std::size_t>(dense.rows()) - M;
    // Entries against the bins' standard deviations: a correlation of two
    // bins is good to rounding even where the entry itself is small.
    double worst = 0.0;
    for (std::size_t i = 0; i < M; ++i) {
        for (std::size_t j = 0; j < M; ++j) {
            const double scale = std::sqrt(dense(first + i, first + i) * dense(first + j, first + j));
            const double difference = std::fabs(histogram.value().at(i, j) - dense(first + i, first + j));
            worst = std::max(worst, scale > 0.0 ? difference / scale : difference);
            EXPECT_EQ(histogram.value().at(i, j), histogram.value().at(j, i));
        }
    }
    EXPECT_LT(worst, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(
    SWeighted, BlockCovariance,
    testing::Values(BlockCase{"FourBins", false, 0, {0.0, 0.5, 1.0, 2.0, 4.0}},
                    BlockCase{"FourBinsSignedWeights", true, 0, {0.0, 0.5, 1.0, 2.0, 4.0}},
                    BlockCase{"OtherComponent", true, 1, {0.0, 0.5, 1.0, 2.0, 4.0}},
                    BlockCase{"OneBinOverAll", false, 0, {0.0, 1e3}},
                    // Empty bins, and events on both sides of the edges.
                    BlockCase{"ManyNarrowBins", true, 0, uniform_edges(0.2, 3.0, 300)}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* name;
    std::function<void(ToyFit&, std::vector<double>&, std::vector<double>&)> change;
    std::string message;
};

class Refusals : public testing::TestWithParam<ErrorCase> {};

TEST_P(Refusals, NameTheFault) {
    const Toy toy = make_toy(false);
    ToyFit setup(toy);
    std::vector<double> control = toy.t;
    std::vector<double> edges{0.0, 1.0, 2.0};
    GetParam().change(setup, control, edges);
    auto histogram = tf::sweighted_histogram(setup.point, control, edges);
    ASSERT_FALSE(histogram.ok());
    EXPECT_EQ(histogram.error().to_string(), GetParam().message);
}

tf::EventRows other_sweights;

INSTANTIATE_TEST_SUITE_P(
    SWeighted, Refusals,
    testing::Values(
        ErrorCase{"Component", [](ToyFit& s, auto&, auto&) { s.point.components = {2}; },
                  "invalid input: component 2 is out of range for 2 PDFs"},
        ErrorCase{"ControlLength", [](ToyFit&, auto& control, auto&) { control.pop_back(); },
                  "invalid input: control has 239 events, expected 240"},
        ErrorCase{"Edges", [](ToyFit&, auto&, auto& edges) { edges = {0.0, 0.0, 1.0}; },
                  "invalid input: bins must be at least two finite, strictly increasing edges"},
        ErrorCase{"NotFinite", [](ToyFit&, auto& control, auto&) { control[4] = NAN; },
                  "invalid input: control values must be finite"},
        ErrorCase{"OtherResult",
                  [](ToyFit& s, auto&, auto&) {
                      other_sweights = tf::EventRows(std::vector<double>(480, 0.5), 2);
                      s.point.sweights = &other_sweights;
                  },
                  "invalid input: the result does not belong to these data, PDFs, shape parameters and weights: "
                  "the sWeights recomputed at its point differ from its own"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(SWeightedFit, AStartOutsideTheControlModelNamesTheEventAndTheValues) {
    const Toy toy = make_toy(false);
    ToyFit setup(toy);
    FunctionPdf broken([](double t, const tf::ShapeValueMap& s) { return t > 2.0 ? -1.0 : decay(t, s.at("tau")); });
    setup.fit.pdf = &broken;
    auto fitted = tf::sweighted_fit(setup.point, setup.fit);
    ASSERT_FALSE(fitted.ok());
    std::size_t first = 0;
    while (toy.t[first] <= 2.0) ++first;
    EXPECT_EQ(fitted.error().to_string(),
              "invalid input: the control PDF is not positive and finite for event " + std::to_string(first) +
                  " at the control parameters' start (\"tau\" = 1): start the control fit where the density is valid");
}

// A trial step into a region where the control density is negative somewhere
// is stepped back from: h = (1 + a t') / 2 on t' in [-1, 1] is valid only for
// |a| <= 1, and the weighted fit's minimum lies inside, near the boundary.
TEST(SWeightedFit, TrialStepsOutsideTheControlModelAreSteppedBackFrom) {
    const Toy toy = make_toy(false);
    ToyFit setup(toy);
    // Events with large t lean to one side: the fit wants a large slope.
    std::vector<double> folded;
    for (double t : toy.t) folded.push_back(std::tanh(t - 0.5));
    const tf::EventRows folded_events = rows_of(folded);
    FunctionPdf linear([](double u, const tf::ShapeValueMap& s) { return 0.5 * (1.0 + s.at("a") * u); });
    setup.fit.events = &folded_events;
    setup.fit.pdf = &linear;
    setup.fit.parameters = {tf::ShapeParameter{"a", 0.0, -5.0, 5.0}};
    auto fitted = tf::sweighted_fit(setup.point, setup.fit);
    ASSERT_TRUE(fitted.ok()) << fitted.error().to_string();
    const double a = fitted.value().values[0];
    for (double u : folded) EXPECT_GT(1.0 + a * u, 0.0);
}

TEST(SWeightedFit, APointThatIsNotAFitIsRefusedUnlessAllowed) {
    Toy toy = make_toy(false);
    toy.yields = {100.0, 150.0};
    ToyFit setup(toy);
    setup.point.allow_unconverged = false;
    auto refused = tf::asymptotic_covariance(setup.point);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "invalid input: the result does not belong to these weights: its yields sum to 250 and the weights to "
              "240, where the yields of a converged extended fit sum to the sum of its weights; "
              "allow_unconverged=True uses it anyway, with success=False");
    setup.point.allow_unconverged = true;
    auto allowed = tf::asymptotic_covariance(setup.point);
    ASSERT_TRUE(allowed.ok());
    ASSERT_EQ(allowed.value().warnings.size(), 1u);
    EXPECT_EQ(allowed.value().warnings[0].rfind("the sPlot result is not a converged fit (", 0), 0u);
}

}  // namespace
