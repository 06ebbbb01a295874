/*
 * Turns the Python arguments of a fit into what the engine works on, and wraps the Python
 * callables so that the engine can evaluate them. The converters report failure by returning
 * false, with the reason in Python's error indicator, and several accept None by leaving their
 * output as it was. They build on each other: the array checks come first, because the copying
 * functions read dimensions and raw bytes without testing type or rank again. The PDFs then pass
 * through three stages, declarations, one probe call each, and adapters that start with the
 * probe's output. A separate object carries a signal handler's exception across the engine's
 * unwinding.
 */
#include "pdf_inputs.hpp"

#include <algorithm>
#include <cstring>

#include "args.hpp"
#include "arrays.hpp"
#include "errors.hpp"
#include "format.hpp"
#include "members.hpp"
#include "shape_parameter.hpp"
#include "validation.hpp"

namespace tessfold::py {

bool declared_name(Borrowed item, const std::string& label, Borrowed shape_type, std::string& name) {
    if (PyUnicode_Check(item.get())) {
        Py_ssize_t size = 0;
        // The explicit size keeps a name with an embedded NUL whole. The call fails, with the
        // error set, for a str that has no UTF-8 form, such as a lone surrogate.
        const char* utf8 = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (utf8 == nullptr) return false;
        name.assign(utf8, static_cast<std::size_t>(size));
        return true;
    }
    const int is_shape = PyObject_IsInstance(item.get(), shape_type.get());
    if (is_shape < 0) return false;
    if (!is_shape) {
        PyErr_Format(PyExc_TypeError, "%s declares its shape parameters as str or ShapeParameter, not '%s'",
                     label.c_str(), Py_TYPE(item.get())->tp_name);
        return false;
    }
    name = reinterpret_cast<const PyShapeParameter*>(item.get())->name;
    return true;
}

bool declaration_items(PyObject* pdf, PyRef& items) {
    PyObject* raw = nullptr;
    // A missing attribute gives 0 with no error set, while an attribute whose getter raises
    // anything but AttributeError gives -1 and stops the caller.
    const int found = PyObject_GetOptionalAttrString(pdf, "shape_parameters", &raw);
    PyRef attribute = PyRef::steal(raw);
    if (found < 0) return false;
    // Success with `items` still empty means "declares nothing". An empty tuple or list does not
    // end here: it yields a valid handle to an empty tuple, which declares that no parameter is
    // read.
    if (found == 0 || !(PyTuple_Check(attribute.get()) || PyList_Check(attribute.get()))) return true;
    // A snapshot, so a list changed while it is read cannot be read half.
    items = PyRef::steal(PySequence_Tuple(attribute.get()));
    return static_cast<bool>(items);
}

namespace {

// Reads the shape parameters the PDF named `label` declares it reads, from its
// attribute `shape_parameters`: a tuple or list of names or ShapeParameter
// objects, each one of this fit's shape parameters, none twice. Anything
// else there (no attribute, a mock's automatic attribute) declares nothing.
bool read_declaration(PyObject* pdf, const std::string& label, const fit::ShapeValueMap& shape,
                      std::optional<DeclaredParameters>& out) {
    PyRef items;
    if (!declaration_items(pdf, items)) return false;
    // `out` stays without a value here, whereas a declaration of `()` gives it a value with no
    // names. prepare_pdfs treats the two differently: the first PDF receives all shape parameters,
    // the second an empty dict.
    if (!items) return true;
    const Borrowed shape_type(shape_parameter_type());
    if (!shape_type) return false;
    std::vector<std::string> names;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.get()); ++k) {
        std::string name;
        if (!declared_name(Borrowed(PyTuple_GET_ITEM(items.get(), k)), label, shape_type, name)) return false;
        if (!shape.contains(name)) {
            PyErr_Format(PyExc_ValueError, "%s declares shape parameter %s, which is not a shape parameter of this fit",
                         label.c_str(), fit::quote_name(name).c_str());
            return false;
        }
        // A linear search, since the names are still in the order declared and are sorted only
        // after the loop.
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            PyErr_Format(PyExc_ValueError, "%s declares shape parameter %s twice", label.c_str(),
                         fit::quote_name(name).c_str());
            return false;
        }
        names.push_back(std::move(name));
    }
    // The order the PDF's dict and cache key use: ascending UTF-8 bytes, as the map's.
    std::sort(names.begin(), names.end());
    out = DeclaredParameters{std::move(names)};
    return true;
}

}  // namespace

bool convert_max_steps(PyObject* object, std::optional<std::uint64_t>& out) {
    if (object == Py_None) {
        out.reset();
        return true;
    }
    // Objects with `__index__`, such as NumPy integers, are accepted through it; a float has none
    // and is refused with TypeError instead of being truncated.
    PyRef integer = PyLong_Check(object) ? PyRef::borrow(object) : PyRef::steal(PyNumber_Index(object));
    if (!integer) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
    // The error value is also a valid input: 2**64 - 1 converts to the same bits, so only a
    // pending exception tells them apart. Negative numbers and 2**64 or more do raise
    // OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// Takes a float64 ndarray of `ndim` dimensions as it is (no conversion).
bool convert_array(PyObject* object, int ndim, PyRef& out) {
    if (!is_float64_array(object, ndim)) {
        raise_type_mismatch(object, "ndarray");
        return false;
    }
    // This is the caller's own array under a new reference, not a copy, so later changes in place
    // remain visible through `out`.
    out = PyRef::borrow(object);
    return true;
}

bool convert_matrix(PyObject* object, PyRef& out) { return convert_array(object, 2, out); }
bool convert_column(PyObject* object, PyRef& out) { return convert_array(object, 1, out); }
bool convert_optional_column(PyObject* object, PyRef& out) {
    return object == Py_None || convert_array(object, 1, out);
}

// `data` must already be known to be 2-D, as PyArray_DIM does not check the axis it is given.
bool check_data_and_pdfs(PyArrayObject* data, std::size_t n_pdfs) {
    if (PyArray_DIM(data, 0) == 0 || PyArray_DIM(data, 1) == 0) {
        PyErr_SetString(PyExc_ValueError, "data must have shape (n_events, n_features) with both dimensions nonzero");
        return false;
    }
    if (n_pdfs == 0) {
        PyErr_SetString(PyExc_ValueError, "at least one PDF is required");
        return false;
    }
    return true;
}

bool convert_shape_parameters(PyObject* object, std::vector<PyRef>& out) {
    if (object == Py_None) return true;
    if (!collect_sequence(object, out)) return false;
    const Borrowed type(shape_parameter_type());
    if (!type) return false;
    for (const PyRef& item : out) {
        const int is_instance = PyObject_IsInstance(item.get(), type.get());
        if (is_instance < 0) return false;
        if (!is_instance) {
            raise_type_mismatch(item.get(), "ShapeParameter");
            return false;
        }
    }
    return true;
}

// Stops at the first parameter the engine rejects; those converted before it remain in `out`.
bool engine_shape_parameters(const std::vector<PyRef>& items, std::vector<fit::ShapeParameter>& out) {
    out.reserve(items.size());
    for (const PyRef& item : items) {
        const auto* p = reinterpret_cast<const PyShapeParameter*>(item.get());
        auto converted = fit::make_shape_parameter(p->name, p->initial, p->lower, p->upper);
        if (!converted) {
            raise_engine_error(converted.error());
            return false;
        }
        out.push_back(std::move(converted).value());
    }
    return true;
}

bool copy_weights(PyObject* object, std::vector<double>& out) {
    auto* weights = reinterpret_cast<PyArrayObject*>(object);
    // An empty array skips the layout test. Otherwise a view such as `w[::2]` of a longer array,
    // with 16 bytes between its elements, is refused and not compacted.
    if (PyArray_SIZE(weights) > 0 &&
        !(PyArray_ISALIGNED(weights) && (PyArray_IS_C_CONTIGUOUS(weights) || PyArray_IS_F_CONTIGUOUS(weights)))) {
        PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
        return false;
    }
    out = copy_vector(weights);
    return true;
}

// Needs a 2-D float64 array. For 2 events of 3 features in C order the strides are 24 and 8 and
// `width` is 4: data[1, 2] is read at byte 24 + 16 = 40 and lands in values[4 + 1 + 2] =
// values[7].
fit::EventRows copy_event_rows(PyArrayObject* data) {
    const auto n_events = static_cast<std::size_t>(PyArray_DIM(data, 0));
    const auto n_features = static_cast<std::size_t>(PyArray_DIM(data, 1));
    const npy_intp row_stride = PyArray_STRIDE(data, 0);
    const npy_intp column_stride = PyArray_STRIDE(data, 1);
    const char* base = PyArray_BYTES(data);
    const std::size_t width = n_features + 1;
    std::vector<double> values(n_events * width);
    for (std::size_t i = 0; i < n_events; ++i) {
        double* row = values.data() + i * width;
        row[0] = static_cast<double>(i);
        // The index is made signed before multiplying because a reversed view has a negative
        // stride and is walked backwards from `base`.
        const char* source = base + static_cast<npy_intp>(i) * row_stride;
        for (std::size_t j = 0; j < n_features; ++j) {
            // Copying bytes avoids a double load from an address that a view's strides may leave
            // misaligned.
            std::memcpy(row + 1 + j, source + static_cast<npy_intp>(j) * column_stride, sizeof(double));
        }
    }
    return fit::EventRows(std::move(values), width);
}


// `pdfs` is moved from and `out` filled only in the last loop, so a false return leaves both as
// they were.
bool prepare_pdfs(std::vector<PyRef>& pdfs, Borrowed data, const fit::ShapeValueMap& shape, std::size_t n_events,
                  PreparedPdfs& out, const std::string& label) {
    const auto name = [&label](std::size_t i) { return label.empty() ? "PDF " + std::to_string(i) : label; };
    PyRef shared_dict = PyRef::steal(parameters_to_python(shape));
    if (!shared_dict) return false;

    // Every declaration is read, and checked, before any PDF is called.
    std::vector<std::optional<DeclaredParameters>> declared(pdfs.size());
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
        if (!read_declaration(pdfs[i].get(), name(i), shape, declared[i])) return false;
    }

    std::vector<fit::LargeVector<double>> probe_outputs;
    probe_outputs.reserve(pdfs.size());
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
        const Borrowed pdf = pdfs[i];
        if (!PyCallable_Check(pdf.get())) {
            PyErr_Format(PyExc_ValueError, "%s must be callable", name(i).c_str());
            return false;
        }
        PyRef own_dict;
        if (declared[i]) {
            own_dict = PyRef::steal(parameters_to_python(declared_part(shape, *declared[i])));
            if (!own_dict) return false;
        }
        PdfOutput called = call_pdf(pdf, data, declared[i] ? own_dict : shared_dict, name(i), n_events);
        if (!called.array) {
            // A fault text becomes a ValueError. Without one the error indicator is left alone, so
            // an exception already set there reaches the caller unchanged.
            if (!called.fault.empty()) PyErr_SetString(PyExc_ValueError, called.fault.c_str());
            return false;
        }
        auto* array = reinterpret_cast<PyArrayObject*>(called.array.get());
        // The values are copied out, so a PDF that reuses its output buffer in a later call cannot
        // alter its remembered probe.
        copy_vector_into(array, probe_outputs.emplace_back());
    }
    shared_dict = PyRef();

    out.adapters.reserve(pdfs.size());
    out.list.reserve(pdfs.size());
    // The memory budget is split evenly over the PDFs that keep several entries.
    const std::size_t caching = static_cast<std::size_t>(std::count_if(
        declared.begin(), declared.end(), [](const auto& d) { return d && !d->names.empty(); }));
    // Only PDFs that declare parameters keep more than one entry: the system
    // is asked for its memory only when there are some.
    const std::size_t budget = caching > 0 ? declared_cache_budget() : 0;
    // A nonzero budget implies that `caching` is nonzero, so the division is defined. A budget of
    // zero selects the fallback size, which is per PDF and not divided.
    const std::size_t cache_bytes = budget > 0 ? budget / caching : kDeclaredCacheFallbackBytes;
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
        // The key is built in its own statement because the call below moves `declared[i]` away.
        fit::ShapeValueMap key = declared[i] ? declared_part(shape, *declared[i]) : shape;
        out.adapters.push_back(std::make_unique<PythonParametricPdf>(
            std::move(pdfs[i]), data.ref(), i, n_events,
            CachedEvaluation{std::move(probe_outputs[i]), PyRef(), {}, std::move(key), 0}, std::move(declared[i]),
            label, cache_bytes));
        // `list` holds plain pointers to objects that `adapters` owns, so it is valid only while
        // they live. Moving the struct keeps them valid, as the adapters themselves stay in place.
        out.list.push_back(out.adapters.back().get());
    }
    return true;
}

// At x = 1 the step is 1.2e-5, while float32 rounds a value near 1 by up to about 6e-8, so a
// difference quotient can be off by about 0.005.
std::string single_precision_warning(const std::string& label) {
    return label +
           " returned values that are all exactly representable in single precision (float32): "
           "the numerical derivatives (steps of about 6e-6 * (|x| + 1)) need PDFs computed in "
           "double precision, so the fitted values and above all the errors may be wrong. "
           "Compute the PDF in float64; a fixed template that reads no shape parameter can "
           "declare `shape_parameters = ()`.";
}

// The returned callable captures `this`: the Interruption must outlive it and stay at the same
// address. The thread that calls it must hold the GIL.
fit::StopCheck Interruption::check() {
    return [this]() {
        if (PyErr_CheckSignals() == 0) return false;
        // Taking the exception also clears the error indicator, so the engine unwinds with none
        // pending.
        raised_ = PyRef::steal(PyErr_GetRaisedException());
        return true;
    };
}

void Interruption::raise(const fit::SPlotError& error) {
    if (error.kind() == fit::SPlotError::Kind::Interrupted && raised_) {
        // The reference is handed over to the interpreter, which leaves `raised_` empty; an
        // exception is therefore raised from here once, and an interruption without a stored one
        // is reported as an engine error.
        PyErr_SetRaisedException(raised_.release());
    } else {
        raise_engine_error(error);
    }
}

}  // namespace tessfold::py
