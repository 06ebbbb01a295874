#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace tessfold::fit {

// 2^-52, the spacing of doubles just above 1: the floor of every starting
// yield, the lower bound of every yield, and (through its cube root) the scale
// of the numerical derivative steps and of the fit covariance cut-off.
inline constexpr double kEpsilon = 2.220446049250313e-16;

// The defaults of the step limit and the convergence tolerance, those the
// Python functions document.
inline constexpr std::uint64_t kDefaultMaxSteps = 1000;
inline constexpr double kDefaultTolerance = 1e-8;

// One named, bounded parameter shared by all component PDFs. After the
// conversion of validation.hpp: lower < upper, lower <= initial <= upper,
// initial finite, bounds never NaN (either may be infinite).
struct ShapeParameter {
    std::string name;
    double initial = 0.0;
    double lower = 0.0;
    double upper = 0.0;
};

// All values of a column lie in [low, high] (the default says nothing).
struct ValueBounds {
    double low = 0.0;
    double high = std::numeric_limits<double>::infinity();
};

// Asked by a running fit whether its caller wants it to end (an interrupt):
// between likelihood evaluations and between the sPlot stage's passes, so a
// request is seen within one pass over the events.
using StopCheck = std::function<bool()>;

// Whether `stop` (borrowed, may be null or empty) asks to stop now.
inline bool stop_requested(const StopCheck* stop) { return stop != nullptr && *stop && (*stop)(); }

// Passes that run long on their own ask again every this many events.
inline constexpr std::size_t kStopCheckEvents = std::size_t{1} << 19;

// The settings of one fit.
struct SPlotConfig {
    std::optional<std::vector<double>> initial_yields;
    std::optional<std::vector<double>> event_weights;
    std::optional<std::uint64_t> max_steps;
    double tolerance = kDefaultTolerance;
    // When it answers true the fit ends with SPlotError::Kind::Interrupted.
    StopCheck stop_requested;
    // Whether the final Hessian may answer a point it visits a second time
    // from memory: the same value, bit for bit, but fewer PDF calls and
    // passes. Only for PDFs whose call pattern may change (declared PDFs).
    bool reuse_hessian_points = false;
};

// A read-only view of one event row.
using RowView = std::span<const double>;

// One row of doubles per event, all rows in one contiguous row-major block of
// rows x width doubles, so a million events cost one allocation: the events
// themselves (the binding puts the event index in column 0 and the features
// after it) and the sWeight table (one column per component).
class EventRows {
public:
    EventRows() = default;
    EventRows(std::vector<double> values, std::size_t width)
        : values_(std::move(values)), width_(width),
          rows_(width == 0 ? 0 : values_.size() / width) {}

    std::size_t size() const noexcept { return rows_; }
    bool empty() const noexcept { return rows_ == 0; }
    std::size_t width() const noexcept { return width_; }
    RowView operator[](std::size_t row) const noexcept {
        return RowView(values_.data() + row * width_, width_);
    }
    std::span<const double> values() const noexcept { return values_; }

private:
    std::vector<double> values_;
    std::size_t width_ = 0;
    std::size_t rows_ = 0;
};

// Shape values by name. std::string orders by char_traits<char>, which
// compares as unsigned bytes: ascending UTF-8 byte order ("B" < "a" < "b").
using ShapeValueMap = std::map<std::string, double>;

// PDF values lent without a copy. `values` stays valid and unchanged until the
// next call on the same PDF. `first_invalid` is the index of the first value
// that is NaN, infinite or below zero (-0.0 is allowed), or values.size() when
// every value is valid: it is worked out once per computation of the values,
// so values answered again from memory are not scanned again. It is
// kUncheckedValues when the reader asked to check values just computed itself.
// `bounds` holds the smallest and largest value when they are known (worked
// out with first_invalid, all values valid); by default it says nothing.
struct PdfValues {
    std::span<const double> values;
    std::size_t first_invalid = 0;
    ValueBounds bounds{};
};

inline constexpr std::size_t kUncheckedValues = static_cast<std::size_t>(-1);

// Who checks a PDF's values for invalid numbers: the PDF before it lends them,
// or the reader while it reads them anyway (the event sum's pass does, which
// spares a separate scan of values that have just been computed).
enum class ValueCheck { Now, ByReader };

// The index of the first value that is not a valid density, or values.size().
std::size_t first_invalid_density(std::span<const double> values) noexcept;

// The same, and the values' bounds when every value is valid.
struct DensityCheck {
    std::size_t first_invalid = 0;
    ValueBounds bounds{};
};
DensityCheck check_densities(std::span<const double> values) noexcept;

// Whether the values look computed in single precision: more than
// kSinglePrecisionDistinct distinct values, every one exactly a float. A
// double-precision output almost always fails at its first nonzero value.
inline constexpr std::size_t kSinglePrecisionDistinct = 16;
bool single_precision_values(std::span<const double> values) noexcept;

// One component PDF. Implementations with mutable state (a cache) guard it
// themselves; the engine calls only evaluate_batch_view (with
// record_value_check and remembers), whose default implementation calls
// evaluate_batch and keeps the result.
class ParametricPdf {
public:
    virtual ~ParametricPdf() = default;
    virtual Result<double> evaluate(RowView event, const ShapeValueMap& shape) const = 0;
    virtual Result<std::vector<double>> evaluate_batch(const EventRows& events,
                                                       const ShapeValueMap& shape) const = 0;
    // With ValueCheck::ByReader, values computed by this call may be lent
    // unchecked (first_invalid = kUncheckedValues); the reader then reports
    // its verdict through record_value_check before it asks anything else of
    // this PDF. Values lent again from memory always come with their verdict.
    virtual Result<PdfValues> evaluate_batch_view(const EventRows& events, const ShapeValueMap& shape,
                                                  ValueCheck check) const;
    // The reader's verdict on the values lent unchecked last: the index of the
    // first invalid value, or their count.
    virtual void record_value_check(std::size_t first_invalid) const;
    // Whether a call of evaluate_batch_view at `shape` would hand back the
    // values it handed out last, from memory, without computing anything. The
    // likelihood then reads those values for several evaluations at once.
    virtual bool remembers(const ShapeValueMap& shape) const;

private:
    mutable std::vector<double> lent_values_;
};

// The engine's one dense matrix type, column-major as Eigen's default: the
// records hold it and the sandwich computes in it, so no piece converts.
using Matrix = Eigen::MatrixXd;

// What a successful fit returns.
struct SPlotOutput {
    std::vector<double> yields;
    std::vector<double> yield_errors;
    Matrix covariance;
    EventRows sweights;
    Matrix fit_covariance;
    std::string message;
    ShapeValueMap shape_parameters;
    ShapeValueMap shape_errors;
    double minimum_nll = 0.0;
    std::uint64_t objective_evaluations = 0;
    std::uint64_t gradient_evaluations = 0;
    std::uint64_t hessian_evaluations = 0;
    bool success = false;
    // Convergence diagnostic, not part of the Python result: the estimated
    // distance to the minimum and each parameter's part of it, in
    // parameter-vector order (yields, then shape parameters as declared).
    double edm = 0.0;
    std::vector<double> edm_contributions;
    // The scale of the event weights, sum(w^2)/sum(w) (1 for unit weights):
    // the NLL, its gradient and the EDM grow in proportion to it.
    double weight_scale = 1.0;
    // Per parameter: -1 at its lower bound, +1 at its upper bound, 0 inside.
    std::vector<int> at_bound;
    // The diagonal of the final Hessian.
    std::vector<double> hessian_diagonal;
    // Each parameter's share of the directions the fit covariance's
    // pseudo-inverse dropped (0 for all in a fit of full rank).
    std::vector<double> cut_share;
    // Each parameter's share of the negative directions of the final Hessian
    // over the parameters not at a bound (0 for all where it is positive definite).
    std::vector<double> indefinite_share;
    // The final Hessian, in parameter-vector order.
    Matrix hessian;
};

using PdfList = std::span<const ParametricPdf* const>;

// Runs the whole fit: validation, minimisation, sPlot covariance and sWeights.
// Borrows events, pdfs and shape parameters; changes none of them.
Result<SPlotOutput> splot(const EventRows& events, PdfList pdfs,
                          std::span<const ShapeParameter> shape_parameters, SPlotConfig config);

}  // namespace tessfold::fit
