#pragma once

// The Python PDF callables as the engine sees them: one checked call
// (call_pdf), shared by the probe pass and the adapter, and the adapter
// PythonParametricPdf with its cache of evaluations by shape point.

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <cstdint>
#include <utility>
#include <vector>

#include "model.hpp"
#include "large_buffer.hpp"
#include "pyref.hpp"

namespace tessfold::py {

// One remembered evaluation of a Python PDF.
struct CachedEvaluation {
    // The values: a copy, or the PDF's own output array adopted without a copy
    // when nothing but the adapter can reach it (see pdf_adapter.cpp).
    fit::LargeVector<double> values;
    PyRef adopted;
    std::span<const double> view;
    fit::ShapeValueMap parameters;
    // Worked out once per Python call: when the values entered the cache, or
    // by the engine's event pass (fit::kUncheckedValues until then).
    std::size_t first_invalid = 0;
    // The values' bounds, worked out with first_invalid (by default unknown).
    fit::ValueBounds bounds{};
};

// One call of a Python PDF on `data` with the dict `parameters`, its output
// checked as every caller needs it: a one-dimensional float64 array of
// `n_events` values. The probe pass and the adapter both call through it.
struct PdfOutput {
    PyRef array;  // the checked output; empty when the call or a check failed
    // The failed check's text ("{label} returned 3 values, expected 800"), or
    // empty when the call itself raised (its exception is then pending).
    std::string fault;
};
PdfOutput call_pdf(Borrowed callable, Borrowed data, Borrowed parameters, const std::string& label,
                   std::size_t n_events);

// The shape parameters a PDF reads, when its author declared them: the PDF is
// then called with only those and its cache is keyed by their values alone.
struct DeclaredParameters {
    std::vector<std::string> names;  // in ascending UTF-8 byte order
};

// The part of `shape` a declared PDF is called with and keyed by.
fit::ShapeValueMap declared_part(const fit::ShapeValueMap& shape, const DeclaredParameters& declared);

// Entries a declared PDF with p parameters keeps: a whole numerical gradient
// (2p points) around the current point and the next line search's start, as
// far as `budget_bytes` of values allow (at least one entry).
std::size_t declared_cache_entries(std::size_t n_declared, std::size_t n_events, std::size_t budget_bytes);
// The bytes all declared PDFs' caches of one call may take together: half of
// the memory available when the call starts (MemAvailable, and no more than
// the process's control group has left), or kDeclaredCacheFallbackBytes per
// PDF where the system does not say.
std::size_t declared_cache_budget();
inline constexpr std::size_t kDeclaredCacheFallbackBytes = std::size_t{512} << 20;

// A Python PDF callable seen by the engine as a ParametricPdf. The callable
// is vectorised over the whole data array, so the adapter remembers its
// output and answers repeated requests at a remembered point (every step of
// a gradient along a yield) without calling Python. An undeclared PDF
// remembers its last point only; a declared one the last few points of its
// own parameters, the least recently used evicted first.
class PythonParametricPdf final : public fit::ParametricPdf {
public:
    // `label` names the PDF in errors ("PDF {index}" when empty).
    PythonParametricPdf(PyRef callable, PyRef data, std::size_t index, std::size_t n_events,
                        CachedEvaluation initial, std::optional<DeclaredParameters> declared = std::nullopt,
                        std::string label = {}, std::size_t cache_bytes = kDeclaredCacheFallbackBytes);

    fit::Result<double> evaluate(fit::RowView event, const fit::ShapeValueMap& shape) const override;
    fit::Result<std::vector<double>> evaluate_batch(const fit::EventRows& events,
                                                    const fit::ShapeValueMap& shape) const override;
    // The cached values in place: no copy on a hit. The Python output is
    // copied once, into the cache, so a PDF that later changes the array it
    // returned cannot change them.
    fit::Result<fit::PdfValues> evaluate_batch_view(const fit::EventRows& events, const fit::ShapeValueMap& shape,
                                                    fit::ValueCheck check) const override;
    void record_value_check(std::size_t first_invalid) const override;
    bool remembers(const fit::ShapeValueMap& shape) const override;
    // Whether some output of this PDF, the probe's included, looked computed
    // in single precision (fit::single_precision_values).
    bool returned_single_precision() const;
    // False only for a PDF that declares it reads no shape parameter.
    bool reads_shape_parameters() const { return !declared_ || !declared_->names.empty(); }
    bool declared() const { return declared_.has_value(); }
    // The exception the callable raised last (its error's text describes
    // it), or nullptr. Read with the interpreter lock held, after the engine
    // returned.
    Borrowed raised() const { return Borrowed(raised_); }

private:
    // Under the cache lock: makes the cache hold `shape` (calling Python on a
    // miss) and passes the entry to `use`. A C++ exception thrown across the
    // lock poisons the cache for good.
    template <typename Use>
    auto with_cache(const fit::ShapeValueMap& shape, Use use) const -> decltype(use(std::declval<CachedEvaluation&>())) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (poisoned_) return fit::SPlotError::pdf_evaluation("Python PDF cache lock was poisoned");
        try {
            TF_TRY(CachedEvaluation* entry, lookup(shape));
            return use(*entry);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }
    // With the cache lock held: the entry for `shape`, calling Python on a miss.
    fit::Result<CachedEvaluation*> lookup(const fit::ShapeValueMap& shape) const;
    // Calls Python and, on success only, stores its output in `slot`.
    fit::Status call_python(const fit::ShapeValueMap& own, CachedEvaluation& slot) const;

    PyRef callable_;
    PyRef data_;
    std::string label_;
    std::size_t n_events_;
    std::optional<DeclaredParameters> declared_;
    std::size_t capacity_ = 1;
    mutable std::mutex mutex_;
    mutable bool poisoned_ = false;
    mutable bool single_precision_ = false;
    mutable PyRef raised_;
    // Remembered evaluations; use_[i] is when entries_[i] was last lent, and
    // last_lent_ the entry lent last (the one a reader's check reports on).
    mutable std::vector<CachedEvaluation> entries_;
    mutable std::vector<std::uint64_t> use_;
    mutable std::uint64_t clock_ = 0;
    mutable std::size_t last_lent_ = 0;
};

}  // namespace tessfold::py
