#pragma once

#include <mutex>
#include <optional>
#include <span>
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
};

// A Python PDF callable seen by the engine as a ParametricPdf. The callable
// is vectorised over the whole data array, so the adapter remembers its
// output for the last shape point and answers repeated requests at that point
// (every step of a gradient along a yield) without calling Python.
class PythonParametricPdf final : public fit::ParametricPdf {
public:
    PythonParametricPdf(PyRef callable, PyRef data, std::size_t index, std::size_t n_events,
                        CachedEvaluation initial)
        : callable_(std::move(callable)), data_(std::move(data)), index_(index), n_events_(n_events),
          cache_(std::move(initial)) {
        cache_->view = cache_->values;
        cache_->first_invalid = fit::first_invalid_density(cache_->view);
        single_precision_ = fit::single_precision_values(cache_->view);
    }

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
    // With the cache lock held: makes the cache hold `shape`, calling Python on a miss.
    fit::Result<CachedEvaluation*> lookup(const fit::ShapeValueMap& shape) const;
    // Calls Python and, on success, copies its output into the cache.
    fit::Status call_python(const fit::ShapeValueMap& shape) const;

    PyRef callable_;
    PyRef data_;
    std::size_t index_;
    std::size_t n_events_;
    mutable std::mutex mutex_;
    mutable bool poisoned_ = false;
    mutable bool single_precision_ = false;
    mutable std::optional<CachedEvaluation> cache_;
};

}  // namespace tessfold::py
