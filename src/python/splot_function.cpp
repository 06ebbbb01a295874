#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "args.hpp"
#include "arrays.hpp"
#include "diagnostics.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "format.hpp"
#include "members.hpp"
#include "pdf_adapter.hpp"
#include "result.hpp"
#include "shape_parameter.hpp"
#include "validation.hpp"

namespace tessfold::py {

namespace {

constexpr const char* kNames[] = {"data",    "pdfs",      "shape_parameters", "initial_yields",
                                  "weights", "max_steps", "tolerance"};
constexpr Signature kSignature{"splot", kNames, 2, 2};
enum Parameter { kData, kPdfs, kShapeParameters, kInitialYields, kWeights, kMaxSteps, kTolerance };

// The converted arguments of one call.
struct Arguments {
    PyRef data;
    std::vector<PyRef> pdfs;
    std::vector<PyRef> shape_parameters;
    std::optional<std::vector<double>> initial_yields;
    PyRef weights;
    std::optional<std::uint64_t> max_steps = 1000;
    double tolerance = 1e-8;
};

bool convert_max_steps(PyObject* object, std::optional<std::uint64_t>& out) {
    if (object == Py_None) {
        out.reset();
        return true;
    }
    PyRef integer = PyLong_Check(object) ? PyRef::borrow(object) : PyRef::steal(PyNumber_Index(object));
    if (!integer) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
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
    out = PyRef::borrow(object);
    return true;
}

// Converts one parameter; returns false with the error set (note not yet added).
bool convert(Parameter parameter, PyObject* object, Arguments& out) {
    switch (parameter) {
        case kData:
            return convert_array(object, 2, out.data);
        case kPdfs:
            return collect_sequence(object, out.pdfs);
        case kShapeParameters: {
            if (object == Py_None) return true;
            if (!collect_sequence(object, out.shape_parameters)) return false;
            PyObject* type = shape_parameter_type();
            if (type == nullptr) return false;
            for (const PyRef& item : out.shape_parameters) {
                const int is_instance = PyObject_IsInstance(item.get(), type);
                if (is_instance < 0) return false;
                if (!is_instance) {
                    raise_type_mismatch(item.get(), "ShapeParameter");
                    return false;
                }
            }
            return true;
        }
        case kInitialYields: {
            if (object == Py_None) return true;
            std::vector<PyRef> items;
            if (!collect_sequence(object, items)) return false;
            std::vector<double> values(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (!to_double(items[i].get(), values[i])) return false;
            }
            out.initial_yields = std::move(values);
            return true;
        }
        case kWeights:
            return object == Py_None || convert_array(object, 1, out.weights);
        case kMaxSteps:
            return convert_max_steps(object, out.max_steps);
        case kTolerance:
            return to_double(object, out.tolerance);
    }
    return false;
}

// Reads the shape parameters PDF `index` declares it reads, from its
// attribute `shape_parameters`: a tuple or list of names or ShapeParameter
// objects, each one of this fit's shape parameters, none twice. Anything
// else there (no attribute, a mock's automatic attribute) declares nothing.
bool read_declaration(PyObject* pdf, std::size_t index, const fit::ShapeValueMap& shape,
                      std::optional<DeclaredParameters>& out) {
    PyObject* raw = nullptr;
    const int found = PyObject_GetOptionalAttrString(pdf, "shape_parameters", &raw);
    PyRef attribute = PyRef::steal(raw);
    if (found < 0) return false;
    if (found == 0 || !(PyTuple_Check(raw) || PyList_Check(raw))) return true;
    // A snapshot, so a list changed while it is read cannot be read half.
    PyRef items = PyRef::steal(PySequence_Tuple(raw));
    if (!items) return false;
    PyObject* shape_type = shape_parameter_type();
    if (shape_type == nullptr) return false;
    std::vector<std::string> names;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.get()); ++k) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), k);
        std::string name;
        if (PyUnicode_Check(item)) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
            if (utf8 == nullptr) return false;
            name.assign(utf8, static_cast<std::size_t>(size));
        } else {
            const int is_shape = PyObject_IsInstance(item, shape_type);
            if (is_shape < 0) return false;
            if (!is_shape) {
                PyErr_Format(PyExc_TypeError,
                             "PDF %zu declares its shape parameters as str or ShapeParameter, not '%s'", index,
                             Py_TYPE(item)->tp_name);
                return false;
            }
            name = reinterpret_cast<const PyShapeParameter*>(item)->name;
        }
        if (!shape.contains(name)) {
            PyErr_Format(PyExc_ValueError, "PDF %zu declares shape parameter %s, which is not a shape parameter of this fit",
                         index, fit::quote_name(name).c_str());
            return false;
        }
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            PyErr_Format(PyExc_ValueError, "PDF %zu declares shape parameter %s twice", index,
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

// Row i is (i, data[i, 0], ..., data[i, n_features - 1]) in logical order,
// whatever the array's strides.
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
        const char* source = base + static_cast<npy_intp>(i) * row_stride;
        for (std::size_t j = 0; j < n_features; ++j) {
            std::memcpy(row + 1 + j, source + static_cast<npy_intp>(j) * column_stride, sizeof(double));
        }
    }
    return fit::EventRows(std::move(values), width);
}

PyObject* run_splot(PyObject* args, PyObject* kwargs) {
    PyObject* bound[7];
    if (!bind_arguments(kSignature, args, kwargs, bound)) return nullptr;
    Arguments arguments;
    for (int p = kData; p <= kTolerance; ++p) {
        if (bound[p] == nullptr) continue;
        if (!convert(static_cast<Parameter>(p), bound[p], arguments)) {
            add_processing_note(kNames[p]);
            return nullptr;
        }
    }

    auto* data = reinterpret_cast<PyArrayObject*>(arguments.data.get());
    const auto n_events = static_cast<std::size_t>(PyArray_DIM(data, 0));
    if (n_events == 0 || PyArray_DIM(data, 1) == 0) {
        PyErr_SetString(PyExc_ValueError, "data must have shape (n_events, n_features) with both dimensions nonzero");
        return nullptr;
    }
    if (arguments.pdfs.empty()) {
        PyErr_SetString(PyExc_ValueError, "at least one PDF is required");
        return nullptr;
    }

    fit::SPlotConfig config;
    config.max_steps = arguments.max_steps;
    config.tolerance = arguments.tolerance;
    config.initial_yields = std::move(arguments.initial_yields);
    if (arguments.weights) {
        auto* weights = reinterpret_cast<PyArrayObject*>(arguments.weights.get());
        if (PyArray_SIZE(weights) > 0 &&
            !(PyArray_ISALIGNED(weights) && (PyArray_IS_C_CONTIGUOUS(weights) || PyArray_IS_F_CONTIGUOUS(weights)))) {
            PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
            return nullptr;
        }
        config.event_weights = copy_vector(weights);
        arguments.weights = PyRef();
    }

    std::vector<fit::ShapeParameter> shape_parameters;
    shape_parameters.reserve(arguments.shape_parameters.size());
    for (const PyRef& item : arguments.shape_parameters) {
        const auto* p = reinterpret_cast<const PyShapeParameter*>(item.get());
        auto converted = fit::make_shape_parameter(p->name, p->initial, p->lower, p->upper);
        if (!converted) {
            raise_engine_error(converted.error());
            return nullptr;
        }
        shape_parameters.push_back(std::move(converted).value());
    }
    arguments.shape_parameters.clear();

    const fit::EventRows events = copy_event_rows(data);

    // Later declarations win for a repeated name; the engine refuses duplicates later.
    fit::ShapeValueMap initial_shape;
    for (const fit::ShapeParameter& p : shape_parameters) initial_shape[p.name] = p.initial;
    PyRef initial_dict = PyRef::steal(parameters_to_python(initial_shape));
    if (!initial_dict) return nullptr;

    // Every declaration is read, and checked, before any PDF is called.
    std::vector<std::optional<DeclaredParameters>> declared(arguments.pdfs.size());
    for (std::size_t i = 0; i < arguments.pdfs.size(); ++i) {
        if (!read_declaration(arguments.pdfs[i].get(), i, initial_shape, declared[i])) return nullptr;
    }
    // An undeclared PDF is called once per evaluation, so the final Hessian
    // evaluates every point it visits; declared PDFs (or a fit of yields
    // alone) let it evaluate each point once.
    config.reuse_hessian_points =
        shape_parameters.empty() ||
        std::all_of(declared.begin(), declared.end(), [](const auto& d) { return d.has_value(); });

    // The probe pass: every PDF once, at the initial point, on the caller's
    // array; undeclared PDFs share one dict, a declared PDF gets its own.
    std::vector<fit::LargeVector<double>> probe_outputs;
    probe_outputs.reserve(arguments.pdfs.size());
    for (std::size_t i = 0; i < arguments.pdfs.size(); ++i) {
        PyObject* pdf = arguments.pdfs[i].get();
        if (!PyCallable_Check(pdf)) {
            PyErr_Format(PyExc_ValueError, "PDF %zu must be callable", i);
            return nullptr;
        }
        PyRef own_dict;
        if (declared[i]) {
            own_dict = PyRef::steal(parameters_to_python(declared_part(initial_shape, *declared[i])));
            if (!own_dict) return nullptr;
        }
        PyObject* call_arguments[] = {arguments.data.get(), declared[i] ? own_dict.get() : initial_dict.get()};
        PyRef output = PyRef::steal(PyObject_Vectorcall(pdf, call_arguments, 2, nullptr));
        if (!output) return nullptr;
        if (!is_float64_array(output.get(), 1)) {
            PyErr_Format(PyExc_ValueError, "PDF %zu must return a one-dimensional float64 NumPy array", i);
            return nullptr;
        }
        auto* array = reinterpret_cast<PyArrayObject*>(output.get());
        const auto length = static_cast<std::size_t>(PyArray_DIM(array, 0));
        if (length != n_events) {
            PyErr_Format(PyExc_ValueError, "PDF %zu returned %zu values, expected %zu", i, length, n_events);
            return nullptr;
        }
        copy_vector_into(array, probe_outputs.emplace_back());
    }
    initial_dict = PyRef();

    std::vector<std::unique_ptr<PythonParametricPdf>> adapters;
    std::vector<const fit::ParametricPdf*> pdf_list;
    adapters.reserve(arguments.pdfs.size());
    pdf_list.reserve(arguments.pdfs.size());
    for (std::size_t i = 0; i < arguments.pdfs.size(); ++i) {
        fit::ShapeValueMap key = declared[i] ? declared_part(initial_shape, *declared[i]) : initial_shape;
        adapters.push_back(std::make_unique<PythonParametricPdf>(
            std::move(arguments.pdfs[i]), PyRef::borrow(arguments.data.get()), i, n_events,
            CachedEvaluation{std::move(probe_outputs[i]), PyRef(), {}, std::move(key), 0}, std::move(declared[i])));
        pdf_list.push_back(adapters.back().get());
    }

    // Between passes over the events the engine asks whether to stop: signals
    // are handled here (on the main thread; elsewhere the check does nothing,
    // as in the interpreter itself), and the exception a handler raises is
    // kept aside while the engine unwinds, then raised unchanged.
    PyRef interruption;
    config.stop_requested = [&interruption]() {
        if (PyErr_CheckSignals() == 0) return false;
        interruption = PyRef::steal(PyErr_GetRaisedException());
        return true;
    };
    auto outcome = fit::splot(events, pdf_list, shape_parameters, std::move(config));
    if (!outcome) {
        if (outcome.error().kind() == fit::SPlotError::Kind::Interrupted && interruption) {
            PyErr_SetRaisedException(interruption.release());
        } else {
            raise_engine_error(outcome.error());
        }
        return nullptr;
    }
    std::vector<std::string> names;
    names.reserve(shape_parameters.size());
    for (const fit::ShapeParameter& p : shape_parameters) names.push_back(p.name);
    std::vector<std::string> warnings = fit::convergence_warnings(outcome.value(), names);
    // Only derivatives along shape parameters are numerical: a PDF that reads
    // none (declared so, or a fit of yields alone) may hold coarse values.
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (shape_parameters.empty() || !adapters[i]->reads_shape_parameters()) continue;
        if (!adapters[i]->returned_single_precision()) continue;
        warnings.push_back("PDF " + std::to_string(i) +
                           " returned values that are all exactly representable in single precision (float32): "
                           "the numerical derivatives (steps of about 6e-6 * (|x| + 1)) need PDFs computed in "
                           "double precision, so the fitted values and above all the errors may be wrong. "
                           "Compute the PDF in float64; a fixed template that reads no shape parameter can "
                           "declare `shape_parameters = ()`.");
    }
    PyRef result = PyRef::steal(result_to_python(std::move(outcome).value()));
    if (!result) return nullptr;
    // Through the warnings machinery, so filters apply; a filter that turns a
    // warning into an exception makes splot raise it (the result is released).
    for (const std::string& warning : warnings) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, ("tessfold.splot: " + warning).c_str(), 1) < 0) return nullptr;
    }
    return result.release();
}

PyObject* splot_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    try {
        return run_splot(args, kwargs);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

PyMethodDef splot_method = {
    "splot",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&splot_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "splot" TESSFOLD_SPLOT_SIGNATURE "\n--\n\n" TESSFOLD_SPLOT_DOC,
};

}  // namespace

PyObject* make_splot_function(PyObject* module) {
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    return PyCFunction_NewEx(&splot_method, nullptr, name.get());
}

}  // namespace tessfold::py
