#include "pdf_adapter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "arrays.hpp"

namespace tessfold::py {

namespace {

using fit::Result;
using fit::SPlotError;

// "QualName: str(exc)" for the pending exception, which is consumed and
// handed to `kept`.
std::string describe_pending_exception(PyRef& kept) {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) return "unknown error: ";
    kept = PyRef::borrow(exception.get());
    std::string qualname = "<unknown>";
    if (PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(exception.get())))) {
        if (const char* utf8 = PyUnicode_AsUTF8(name.get())) qualname = utf8;
    }
    PyErr_Clear();
    PyRef text = PyRef::steal(PyObject_Str(exception.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return qualname + ": <exception str() failed>";
    }
    return qualname + ": " + utf8;
}

// Guards the interpreter lock for one Python call; a no-op when held already.
class InterpreterLock {
public:
    InterpreterLock() : state_(PyGILState_Ensure()) {}
    ~InterpreterLock() { PyGILState_Release(state_); }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

private:
    PyGILState_STATE state_;
};

// Whether nothing but `object` can ever reach its memory: one reference, no
// weak reference (a WeakValueDictionary could hand the array back to the PDF
// on its next call), a plain ndarray (a subclass may keep the array or its
// memory elsewhere), no base, and the array owns its data.
bool only_reference_to_own_data(PyObject* object) {
    if (Py_REFCNT(object) != 1 || !PyArray_CheckExact(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (reinterpret_cast<PyArrayObject_fields*>(array)->weakreflist != nullptr) return false;
    return PyArray_BASE(array) == nullptr &&
           PyArray_CHKFLAGS(array, NPY_ARRAY_OWNDATA | NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                                       NPY_ARRAY_WRITEABLE) &&
           PyArray_ISNOTSWAPPED(array);
}

}  // namespace

std::size_t declared_cache_entries(std::size_t n_declared, std::size_t n_events, std::size_t budget_bytes) {
    const std::size_t wanted = 2 * n_declared + 2;
    const std::size_t entry_bytes = std::max<std::size_t>(n_events, 1) * sizeof(double);
    return std::clamp<std::size_t>(budget_bytes / entry_bytes, 1, wanted);
}

namespace {

// The first number in `path` after `key` (a whole file when `key` is empty),
// or nothing when the file or the number is missing ("max" included).
std::optional<std::uint64_t> read_number(const char* path, std::string_view key) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::string line;
    while (std::getline(file, line)) {
        if (!key.empty() && line.rfind(key, 0) != 0) continue;
        const std::string_view rest = std::string_view(line).substr(key.size());
        const std::size_t start = rest.find_first_of("0123456789");
        if (start == std::string_view::npos) return std::nullopt;
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(rest.data() + start, rest.data() + rest.size(), value);
        if (error != std::errc()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::size_t declared_cache_budget() {
    std::optional<std::uint64_t> available;
    if (const auto kib = read_number("/proc/meminfo", "MemAvailable:")) available = *kib * 1024;
    // A control group's limit binds before the machine's memory does.
    const auto limit = read_number("/sys/fs/cgroup/memory.max", "");
    const auto used = read_number("/sys/fs/cgroup/memory.current", "");
    if (limit && used) {
        const std::uint64_t left = *limit > *used ? *limit - *used : 0;
        available = available ? std::min(*available, left) : left;
    }
    if (!available) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*available / 2, SIZE_MAX));
}

PythonParametricPdf::PythonParametricPdf(PyRef callable, PyRef data, std::size_t index, std::size_t n_events,
                                         CachedEvaluation initial, std::optional<DeclaredParameters> declared,
                                         std::string label, std::size_t cache_bytes)
    : callable_(std::move(callable)), data_(std::move(data)),
      label_(label.empty() ? "PDF " + std::to_string(index) : std::move(label)), n_events_(n_events),
      declared_(std::move(declared)),
      capacity_(declared_ ? declared_cache_entries(declared_->names.size(), n_events, cache_bytes) : 1) {
    entries_.reserve(capacity_);
    use_.reserve(capacity_);
    CachedEvaluation& first = entries_.emplace_back(std::move(initial));
    use_.push_back(0);
    first.view = first.values;
    const fit::DensityCheck checked = fit::check_densities(first.view);
    first.first_invalid = checked.first_invalid;
    first.bounds = checked.bounds;
    single_precision_ = fit::single_precision_values(first.view);
}

namespace {

// Whether `entry` was computed at `shape`: for an undeclared PDF the whole
// map, for a declared one its own parameters, read out of `shape` without
// building a map. Values compare with ==: 0.0 equals -0.0 and NaN is never a hit.
bool computed_at(const CachedEvaluation& entry, const fit::ShapeValueMap& shape, bool declared) {
    if (!declared) return entry.parameters == shape;
    for (const auto& [name, value] : entry.parameters) {
        const auto found = shape.find(name);
        if (found == shape.end() || !(found->second == value)) return false;
    }
    return true;
}

}  // namespace

fit::ShapeValueMap declared_part(const fit::ShapeValueMap& shape, const DeclaredParameters& declared) {
    fit::ShapeValueMap own;
    for (const std::string& name : declared.names) {
        const auto found = shape.find(name);
        if (found != shape.end()) own.emplace_hint(own.end(), name, found->second);
    }
    return own;
}

PdfOutput call_pdf(Borrowed callable, Borrowed data, Borrowed parameters, const std::string& label,
                   std::size_t n_events) {
    PyObject* arguments[] = {data.get(), parameters.get()};
    PdfOutput out;
    out.array = PyRef::steal(PyObject_Vectorcall(callable.get(), arguments, 2, nullptr));
    if (!out.array) return out;
    if (!is_float64_array(out.array.get(), 1)) {
        out.array = PyRef();
        out.fault = label + " must return a one-dimensional float64 NumPy array";
        return out;
    }
    const auto length = static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(out.array.get()), 0));
    if (length != n_events) {
        out.array = PyRef();
        out.fault = label + " returned " + std::to_string(length) + " values, expected " + std::to_string(n_events);
    }
    return out;
}

fit::Status PythonParametricPdf::call_python(const fit::ShapeValueMap& own, CachedEvaluation& slot) const {
    InterpreterLock lock;
    PyRef dict = PyRef::steal(parameters_to_python(own));
    if (!dict) return SPlotError::pdf_evaluation(describe_pending_exception(raised_));
    PdfOutput called = call_pdf(callable_, data_, dict, label_, n_events_);
    if (!called.array) {
        return SPlotError::pdf_evaluation(called.fault.empty() ? describe_pending_exception(raised_) : called.fault);
    }
    PyRef output = std::move(called.array);
    auto* array = reinterpret_cast<PyArrayObject*>(output.get());
    const std::size_t length = n_events_;
    if (only_reference_to_own_data(output.get())) {
        // A fresh array that owns its data and that no one else references
        // (a view, a memoryview or the PDF keeping it would each hold a
        // reference): nothing else can ever write to it, so the cache keeps
        // the array itself.
        slot.view = std::span<const double>(static_cast<const double*>(PyArray_DATA(array)), length);
        slot.adopted = std::move(output);
    } else {
        // The slot keeps its buffer, so after the first copy a copy allocates nothing.
        copy_vector_into(array, slot.values);
        slot.view = slot.values;
        slot.adopted = PyRef();
    }
    slot.parameters = own;
    slot.first_invalid = fit::kUncheckedValues;
    slot.bounds = {};
    // Stops at the first value that is not exactly a float: one or two reads
    // for a PDF computed in double precision.
    if (!single_precision_) single_precision_ = fit::single_precision_values(slot.view);
    return fit::ok_status();
}

Result<CachedEvaluation*> PythonParametricPdf::lookup(const fit::ShapeValueMap& shape) const {
    const bool declared = declared_.has_value();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (computed_at(entries_[i], shape, declared)) {
            use_[i] = ++clock_;
            last_lent_ = i;
            return &entries_[i];
        }
    }
    const fit::ShapeValueMap own = declared_ ? declared_part(shape, *declared_) : shape;
    std::size_t slot = entries_.size();
    if (slot < capacity_) {
        // A new entry joins only once the call succeeded: failures leave the cache as it was.
        CachedEvaluation fresh;
        TF_TRY([[maybe_unused]] const fit::Unit called, call_python(own, fresh));
        entries_.push_back(std::move(fresh));
        use_.push_back(0);
    } else {
        slot = static_cast<std::size_t>(std::min_element(use_.begin(), use_.end()) - use_.begin());
        TF_TRY([[maybe_unused]] const fit::Unit called, call_python(own, entries_[slot]));
    }
    use_[slot] = ++clock_;
    last_lent_ = slot;
    return &entries_[slot];
}

Result<std::vector<double>> PythonParametricPdf::evaluate_batch(const fit::EventRows&,
                                                                const fit::ShapeValueMap& shape) const {
    return with_cache(shape, [](const CachedEvaluation& entry) -> Result<std::vector<double>> {
        return std::vector<double>(entry.view.begin(), entry.view.end());
    });
}

Result<fit::PdfValues> PythonParametricPdf::evaluate_batch_view(const fit::EventRows&, const fit::ShapeValueMap& shape,
                                                               fit::ValueCheck check) const {
    return with_cache(shape, [check](CachedEvaluation& entry) -> Result<fit::PdfValues> {
        if (entry.first_invalid == fit::kUncheckedValues && check == fit::ValueCheck::Now) {
            const fit::DensityCheck checked = fit::check_densities(entry.view);
            entry.first_invalid = checked.first_invalid;
            entry.bounds = checked.bounds;
        }
        return fit::PdfValues{entry.view, entry.first_invalid, entry.bounds};
    });
}

void PythonParametricPdf::record_value_check(std::size_t first_invalid) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (last_lent_ < entries_.size()) entries_[last_lent_].first_invalid = first_invalid;
}

bool PythonParametricPdf::remembers(const fit::ShapeValueMap& shape) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !poisoned_ && last_lent_ < entries_.size() &&
           computed_at(entries_[last_lent_], shape, declared_.has_value());
}

bool PythonParametricPdf::returned_single_precision() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return single_precision_;
}

Result<double> PythonParametricPdf::evaluate(fit::RowView event, const fit::ShapeValueMap& shape) const {
    // Column 0 of every row is the event's index; truncation toward zero, with
    // NaN and negatives giving 0 and huge values the largest index.
    const double first = event.empty() ? 0.0 : event[0];
    std::size_t index = 0;
    if (first >= 18446744073709551616.0) {
        index = std::numeric_limits<std::size_t>::max();
    } else if (first > 0.0) {
        index = static_cast<std::size_t>(first);
    }
    return with_cache(shape, [index](const CachedEvaluation& entry) -> Result<double> {
        if (index >= entry.view.size()) {
            return SPlotError::pdf_evaluation("event index " + std::to_string(index) +
                                              " is outside the Python PDF output");
        }
        return entry.view[index];
    });
}

}  // namespace tessfold::py
