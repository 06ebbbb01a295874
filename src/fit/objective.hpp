#pragma once

// What the minimiser asks of the function it minimises.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "model.hpp"

namespace tessfold::fit {

struct GradientEstimate {
    std::vector<double> gradient;
    std::vector<double> curvature;  // diagonal of the Hessian, or empty
};

struct GradientAndHessian {
    std::vector<double> gradient;
    Matrix hessian;
};

// A point's exact bits: the key under which objective values at points
// visited again are remembered.
inline std::vector<std::uint64_t> point_key(std::span<const double> x) {
    std::vector<std::uint64_t> key(x.size());
    std::transform(x.begin(), x.end(), key.begin(), [](double v) { return std::bit_cast<std::uint64_t>(v); });
    return key;
}

// What is known of the points already visited (by default their objective
// values), keyed by their exact bits: the minimiser and the derivatives come
// back to the same points, and a value found again is the same value.
template <class T = double>
class PointMemo {
public:
    const T* find(std::span<const double> x) const {
        const auto found = known_.find(point_key(x));
        return found == known_.end() ? nullptr : &found->second;
    }
    // Keeps the first entry for a point.
    void store(std::span<const double> x, T entry) { known_.emplace(point_key(x), std::move(entry)); }

    // The entry for x, else compute() (a Result<T>), stored.
    template <class Compute>
    Result<T> at(std::span<const double> x, Compute&& compute) {
        std::vector<std::uint64_t> key = point_key(x);
        if (const auto found = known_.find(key); found != known_.end()) return found->second;
        TF_TRY(T computed, compute());
        known_.emplace(std::move(key), computed);
        return computed;
    }

private:
    std::map<std::vector<std::uint64_t>, T> known_;
};

// Value, gradient, and at the end gradient with Hessian. Errors pass out of a
// minimiser run unchanged.
class Objective {
public:
    virtual ~Objective() = default;
    virtual Result<double> value(std::span<const double> x) const = 0;
    // The gradient at x, where `value` is the objective at x (the minimiser
    // always evaluates it first). An objective may add an estimate of the
    // Hessian's diagonal; an empty `curvature` means none.
    virtual Result<GradientEstimate> gradient(std::span<const double> x, double value) const = 0;
    virtual Result<GradientAndHessian> gradient_and_hessian(std::span<const double> x) const = 0;
};

}  // namespace tessfold::fit
