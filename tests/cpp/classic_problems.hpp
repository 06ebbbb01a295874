/*
 * Builds minimisation problems whose exact answers are known, so a minimiser can be run from a
 * start point and its result compared with the stored solution. Two factories wrap closed-form
 * value, gradient and Hessian lambdas in an objective, and classic_problems() pairs those
 * objectives with starts, bounds and minimisers. Each call builds new objectives, so their call
 * counters start at zero.
 */
#pragma once

// Classic minimisation problems with analytic derivatives, shared by the
// minimiser tests and the cross-check tool under bench/.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lbfgsb.hpp"
#include "test_doubles.hpp"

namespace tessfold::test {

namespace tf = tessfold::fit;

class AnalyticObjective final : public tf::Objective {
public:
    using Value = std::function<double(const std::vector<double>&)>;
    using Gradient = std::function<std::vector<double>(const std::vector<double>&)>;
    using Hessian = std::function<tf::Matrix(const std::vector<double>&)>;

    // The three callables must describe the same function, since nothing here checks the
    // derivatives against the value.
    AnalyticObjective(Value value, Gradient gradient, Hessian hessian)
        : value_(std::move(value)), gradient_(std::move(gradient)), hessian_(std::move(hessian)) {}

    tf::Result<double> value(std::span<const double> x) const override {
        ++value_calls;
        return value_(std::vector<double>(x.begin(), x.end()));
    }
    // The second argument is ignored because the gradient is exact; the other member of the
    // estimate is left value-initialised.
    tf::Result<tf::GradientEstimate> gradient(std::span<const double> x, double) const override {
        ++gradient_calls;
        return tf::GradientEstimate{gradient_(std::vector<double>(x.begin(), x.end())), {}};
    }
    // Leaves gradient_calls unchanged, so that counter covers only calls to gradient().
    tf::Result<tf::GradientAndHessian> gradient_and_hessian(std::span<const double> x) const override {
        const std::vector<double> point(x.begin(), x.end());
        return tf::GradientAndHessian{gradient_(point), hessian_(point)};
    }

    // Mutable because the overrides that count are const; the increments are not synchronised
    // between threads.
    mutable std::size_t value_calls = 0;
    mutable std::size_t gradient_calls = 0;

private:
    Value value_;
    Gradient gradient_;
    Hessian hessian_;
};

struct ClassicProblem {
    std::string name;
    AnalyticObjective objective;
    std::vector<double> x0;
    std::vector<tf::Bound> bounds;
    // The minimiser within the bounds, which differs from the free minimum when a bound is active.
    std::vector<double> solution;
};

// f = sum_i a_i (x_i - c_i)^2 with a = (1, 10, 100), c = (1, -2, 3).
inline AnalyticObjective scaled_quadratic() {
    // Static storage lets the lambdas use the arrays without capturing them, and keeps the arrays
    // alive after this function returns.
    static const double a[3] = {1.0, 10.0, 100.0};
    static const double c[3] = {1.0, -2.0, 3.0};
    return AnalyticObjective(
        [](const std::vector<double>& x) {
            double f = 0.0;
            for (int i = 0; i < 3; ++i) f += a[i] * (x[i] - c[i]) * (x[i] - c[i]);
            return f;
        },
        [](const std::vector<double>& x) {
            std::vector<double> g(3);
            for (int i = 0; i < 3; ++i) g[i] = 2.0 * a[i] * (x[i] - c[i]);
            return g;
        },
        [](const std::vector<double>&) {
            tf::Matrix h = tf::Matrix::Zero(3, 3);
            for (int i = 0; i < 3; ++i) h(i, i) = 2.0 * a[i];
            return h;
        });
}

// f = (1 - x)^2 + 100 (y - x^2)^2.
inline AnalyticObjective rosenbrock() {
    return AnalyticObjective(
        [](const std::vector<double>& x) {
            return (1.0 - x[0]) * (1.0 - x[0]) + 100.0 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]);
        },
        [](const std::vector<double>& x) {
            return std::vector<double>{-2.0 * (1.0 - x[0]) - 400.0 * x[0] * (x[1] - x[0] * x[0]),
                                       200.0 * (x[1] - x[0] * x[0])};
        },
        [](const std::vector<double>& x) {
            // At the minimum (1, 1) this gives {{802, -400}, {-400, 200}}, as 2 - 400 (1 - 3) =
            // 802.
            return tf::Matrix{{2.0 - 400.0 * (x[1] - 3.0 * x[0] * x[0]), -400.0 * x[0]}, {-400.0 * x[0], 200.0}};
        });
}

// The problems with known minima, each as (objective, start, bounds, solution).
inline std::vector<ClassicProblem> classic_problems() {
    std::vector<ClassicProblem> problems;
    // The quadratic is separable, so each bounded solution is the free one clamped per coordinate:
    // with lower bounds 2 and 0, (1, -2, 3) becomes (2, 0, 3).
    problems.push_back({"quadratic", scaled_quadratic(), {0.0, 0.0, 0.0}, {{-kInf, kInf}, {-kInf, kInf}, {-kInf, kInf}},
                        {1.0, -2.0, 3.0}});
    problems.push_back({"rosenbrock", rosenbrock(), {-1.2, 1.0}, {{-kInf, kInf}, {-kInf, kInf}}, {1.0, 1.0}});
    // Lower bounds only, the minimum of x1 and x2 held on them.
    problems.push_back({"quadratic-lower-bounds", scaled_quadratic(), {5.0, 5.0, 5.0},
                        {{2.0, kInf}, {0.0, kInf}, {-kInf, kInf}}, {2.0, 0.0, 3.0}});
    // Two-sided bounds, the minimum held on the upper bound of x.
    problems.push_back({"rosenbrock-box", rosenbrock(), {-1.2, 1.0}, {{-1.5, 0.5}, {-0.5, 2.0}}, {0.5, 0.25}});
    // With x held at 0.8, y = x^2 = 0.64 zeroes the second term and leaves f = 0.2^2 = 0.04.
    problems.push_back({"rosenbrock-upper-bound", rosenbrock(), {-1.2, 1.0}, {{-kInf, 0.8}, {-kInf, kInf}},
                        {0.8, 0.64}});
    // x2 confined to a box of width 1e-9 around 1.5.
    problems.push_back({"quadratic-narrow-box", scaled_quadratic(), {0.0, 1.5, 0.0},
                        {{-kInf, kInf}, {1.5 - 5e-10, 1.5 + 5e-10}, {-kInf, kInf}}, {1.0, 1.5 - 5e-10, 3.0}});
    return problems;
}

}  // namespace tessfold::test
