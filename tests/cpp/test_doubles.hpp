#pragma once

// Small ParametricPdf implementations for the engine tests.

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "model.hpp"

namespace tessfold::test {

namespace tf = tessfold::fit;

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A density of the first feature (column 1; column 0 holds the event index),
// counting its batch calls.
class FunctionPdf final : public tf::ParametricPdf {
public:
    using Density = std::function<double(double x, const tf::ShapeValueMap& shape)>;
    explicit FunctionPdf(Density density) : density_(std::move(density)) {}

    tf::Result<double> evaluate(tf::RowView event, const tf::ShapeValueMap& shape) const override {
        return density_(event[1], shape);
    }
    tf::Result<std::vector<double>> evaluate_batch(const tf::EventRows& events,
                                                   const tf::ShapeValueMap& shape) const override {
        ++calls;
        last_shape = shape;
        std::vector<double> values(events.size());
        for (std::size_t e = 0; e < events.size(); ++e) values[e] = density_(events[e][1], shape);
        return values;
    }

    mutable std::size_t calls = 0;
    mutable tf::ShapeValueMap last_shape;

private:
    Density density_;
};

// Like FunctionPdf, but remembers its output for the last shape point and lends
// it in place, as the Python adapter does (leaving the check of values just
// computed to the reader when asked); counts what it computes, lends and scans.
class CachingPdf final : public tf::ParametricPdf {
public:
    explicit CachingPdf(FunctionPdf::Density density) : plain_(std::move(density)) {}

    tf::Result<double> evaluate(tf::RowView event, const tf::ShapeValueMap& shape) const override {
        return plain_.evaluate(event, shape);
    }
    tf::Result<std::vector<double>> evaluate_batch(const tf::EventRows& events,
                                                   const tf::ShapeValueMap& shape) const override {
        return plain_.evaluate_batch(events, shape);
    }
    tf::Result<tf::PdfValues> evaluate_batch_view(const tf::EventRows& events, const tf::ShapeValueMap& shape,
                                                  tf::ValueCheck check) const override {
        ++lends;
        if (!remembers(shape)) {
            ++computes;
            values = plain_.evaluate_batch(events, shape).value();
            shape_ = shape;
            first_invalid = tf::kUncheckedValues;
        }
        if (first_invalid == tf::kUncheckedValues && check == tf::ValueCheck::Now) {
            ++scans;
            first_invalid = tf::first_invalid_density(values);
        }
        return tf::PdfValues{values, first_invalid};
    }
    void record_value_check(std::size_t verdict) const override {
        ++records;
        first_invalid = verdict;
    }
    bool remembers(const tf::ShapeValueMap& shape) const override { return shape_ && *shape_ == shape; }

    mutable std::vector<double> values;
    mutable std::size_t first_invalid = 0;
    mutable std::size_t computes = 0;
    mutable std::size_t lends = 0;
    mutable std::size_t scans = 0;    // scans of its own (ValueCheck::Now)
    mutable std::size_t records = 0;  // verdicts reported by the reader

private:
    FunctionPdf plain_;
    mutable std::optional<tf::ShapeValueMap> shape_;
};

// Returns the same values (or the same error) on every call.
class FixedPdf final : public tf::ParametricPdf {
public:
    explicit FixedPdf(std::vector<double> values) : outcome_(std::move(values)) {}
    explicit FixedPdf(tf::SPlotError error) : outcome_(std::move(error)) {}

    tf::Result<double> evaluate(tf::RowView, const tf::ShapeValueMap&) const override { return 0.0; }
    tf::Result<std::vector<double>> evaluate_batch(const tf::EventRows&, const tf::ShapeValueMap&) const override {
        ++calls;
        return outcome_;
    }
    mutable std::size_t calls = 0;

private:
    tf::Result<std::vector<double>> outcome_;
};

// Events with the index column followed by one feature per value.
inline tf::EventRows rows_of(const std::vector<double>& xs) {
    std::vector<double> values;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        values.push_back(static_cast<double>(i));
        values.push_back(xs[i]);
    }
    return tf::EventRows(std::move(values), 2);
}

inline double gaussian(double x, double mu, double sigma) {
    const double z = (x - mu) / sigma;
    return std::exp(-0.5 * z * z) / (sigma * std::sqrt(2.0 * std::numbers::pi));
}

// Gaussian truncated to [lo, hi].
inline double truncated_gaussian(double x, double mu, double sigma, double lo, double hi) {
    const double norm = 0.5 * (std::erf((hi - mu) / (sigma * std::numbers::sqrt2)) -
                               std::erf((lo - mu) / (sigma * std::numbers::sqrt2)));
    return gaussian(x, mu, sigma) / norm;
}

// Exponential with rate lambda truncated to [lo, hi].
inline double truncated_exponential(double x, double lambda, double lo, double hi) {
    return lambda * std::exp(-lambda * (x - lo)) / (1.0 - std::exp(-lambda * (hi - lo)));
}

inline std::vector<const tf::ParametricPdf*> pdf_list(std::initializer_list<const tf::ParametricPdf*> pdfs) {
    return std::vector<const tf::ParametricPdf*>(pdfs);
}

}  // namespace tessfold::test
