#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "model.hpp"
#include "pyref.hpp"

namespace tessfold::py {

// One remembered evaluation of a Python PDF.
struct CachedEvaluation {
    std::vector<double> values;
    fit::ShapeValueMap parameters;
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
          cache_(std::move(initial)) {}

    fit::Result<double> evaluate(fit::RowView event, const fit::ShapeValueMap& shape) const override;
    fit::Result<std::vector<double>> evaluate_batch(const fit::EventRows& events,
                                                    const fit::ShapeValueMap& shape) const override;

private:
    // With the cache lock held: makes the cache hold `shape`, calling Python on a miss.
    fit::Result<const CachedEvaluation*> lookup(const fit::ShapeValueMap& shape) const;
    fit::Result<std::vector<double>> call_python(const fit::ShapeValueMap& shape) const;

    PyRef callable_;
    PyRef data_;
    std::size_t index_;
    std::size_t n_events_;
    mutable std::mutex mutex_;
    mutable bool poisoned_ = false;
    mutable std::optional<CachedEvaluation> cache_;
};

}  // namespace tessfold::py
