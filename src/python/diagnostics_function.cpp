/*
 * Computes per-component diagnostics of a finished fit for Python. The result object and optional
 * weights are parsed, the result's type is checked, and its point, yield errors and component rows
 * are read into C++ values. The engine works on those values, and its four vectors go back as a
 * dict of new float64 arrays. Each step returns early with a Python error set, and PyRef holders
 * release what was acquired so far.
 */
#include "diagnostics_function.hpp"

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "args.hpp"
#include "arrays.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "members.hpp"
#include "pdf_inputs.hpp"
#include "result.hpp"
#include "sweight_diagnostics.hpp"

namespace tessfold::py {

namespace {

// "float32 array of shape (10, 2)": what a changed result array holds now.
std::string describe_array(PyArrayObject* array) {
    PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    const char* name = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
    // A dtype that cannot be printed must not leave its own error pending, since the caller is
    // about to raise a ValueError with this text.
    if (name == nullptr) {
        PyErr_Clear();
        name = "?";
    }
    std::string text = std::string(name) + " array of shape (";
    for (int i = 0; i < PyArray_NDIM(array); ++i) text += (i > 0 ? ", " : "") + std::to_string(PyArray_DIM(array, i));
    // One dimension takes Python's trailing comma, so a length of 3 reads "(3,)" while two
    // dimensions read "(10, 2)".
    return text + (PyArray_NDIM(array) == 1 ? ",)" : ")");
}

// The result's yield errors, through its attribute (the array the result
// holds, never replaced): an ordinary writeable array whose dtype or shape
// may have been changed in place since the fit.
bool read_yield_errors(PyObject* result, std::size_t n_components, std::vector<double>& out) {
    PyRef errors = PyRef::steal(PyObject_GetAttrString(result, "yield_errors"));
    if (!errors) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(errors.get());
    // Dtype and length are checked before the copy, so the engine gets exactly one float64 error
    // per yield.
    if (!is_float64_array(errors.get(), 1) || PyArray_DIM(array, 0) != static_cast<npy_intp>(n_components)) {
        const std::string now = describe_array(array);
        PyErr_Format(PyExc_ValueError,
                     "the result's 'yield_errors' was changed: expected a float64 array of shape (%zu,), got a %s",
                     n_components, now.c_str());
        return false;
    }
    out = copy_vector(array);
    return true;
}

// One float64 array per component, copied from `values`.
PyObject* vector_to_numpy(const std::vector<double>& values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    PyRef array = PyRef::steal(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
    if (!array) return nullptr;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                    values.size() * sizeof(double));
    }
    return array.release();
}

// The dict takes its own reference to each array, so the local one is dropped on every pass; a
// failure midway also frees the partly filled dict.
PyObject* diagnostics_to_python(const fit::SWeightDiagnostics& diagnostics) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const std::pair<const char*, const std::vector<double>*> entries[] = {
        {"effective_sample_size", &diagnostics.effective_sample_size},
        {"negative_fraction", &diagnostics.negative_fraction},
        {"negative_weight_fraction", &diagnostics.negative_weight_fraction},
        {"sum_rule_pull", &diagnostics.sum_rule_pull},
    };
    for (const auto& [key, values] : entries) {
        PyRef array = PyRef::steal(vector_to_numpy(*values));
        if (!array || PyDict_SetItemString(dict.get(), key, array.get()) < 0) return nullptr;
    }
    return dict.release();
}

struct DiagnosticsArguments {
    PyRef result;
    PyRef weights;
};

using D = DiagnosticsArguments;
constexpr ArgumentTable<D, 2> kDiagnosticsArguments{"sweight_diagnostics", 2, 1, {{
    parameter<D, &D::result, convert_object>("result"),
    parameter<D, &D::weights, convert_optional_column>("weights"),
}}};

PyObject* run_sweight_diagnostics(PyObject* args, PyObject* kwargs) {
    DiagnosticsArguments arguments;
    if (!parse_arguments(kDiagnosticsArguments, args, kwargs, arguments)) return nullptr;
    PyObject* type = result_type();
    if (type == nullptr) return nullptr;
    // Subclasses pass too. The check has to precede the reads below, which rely on the object
    // being a result.
    if (!PyObject_TypeCheck(arguments.result.get(), reinterpret_cast<PyTypeObject*>(type))) {
        const std::string text = "result must be an SPlotResult, got '" + type_name(arguments.result.get()) + "'";
        PyErr_SetString(PyExc_TypeError, text.c_str());
        return nullptr;
    }
    ResultPoint point;
    if (!read_result_point(arguments.result.get(), point)) return nullptr;
    std::vector<double> yield_errors;
    if (!read_yield_errors(arguments.result.get(), point.yields.size(), yield_errors)) return nullptr;
    std::optional<std::vector<double>> weights;
    if (arguments.weights) weights = copy_vector(reinterpret_cast<PyArrayObject*>(arguments.weights.get()));
    // The view points into `weights`, which must stay alive and unchanged until the engine call
    // returns. Without weights it stays disengaged, which differs from an empty span.
    std::optional<std::span<const double>> weight_view;
    if (weights) weight_view = std::span<const double>(*weights);
    const std::vector<PyRef>* rows = result_component_rows(arguments.result.get());
    if (rows == nullptr) return nullptr;
    std::vector<fit::ColumnRows> column_rows;
    for (const PyRef& array : *rows) {
        // The entry is added before the test so that positions keep matching components: rows of
        // {none, [0, 4]} become {disengaged, [0, 4]}, not a single entry.
        column_rows.emplace_back();
        if (!array) continue;
        auto* indices = reinterpret_cast<PyArrayObject*>(array.get());
        const auto* begin = static_cast<const npy_intp*>(PyArray_DATA(indices));
        column_rows.back().emplace(begin, begin + PyArray_DIM(indices, 0));
    }
    auto diagnostics =
        fit::sweight_diagnostics(point.sweights, point.yields, yield_errors, weight_view, column_rows);
    if (!diagnostics) {
        raise_engine_error(diagnostics.error());
        return nullptr;
    }
    return diagnostics_to_python(diagnostics.value());
}

// The entry takes three arguments where PyCFunction has two, hence the cast through a plain
// function pointer; METH_KEYWORDS makes the interpreter pass the third. The "--" line ends the
// signature that Python shows as __text_signature__.
PyMethodDef methods[] = {
    {"sweight_diagnostics",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_sweight_diagnostics>)),
     METH_VARARGS | METH_KEYWORDS,
     "sweight_diagnostics" TESSFOLD_SWEIGHT_DIAGNOSTICS_SIGNATURE "\n--\n\n" TESSFOLD_SWEIGHT_DIAGNOSTICS_DOC},
};

}  // namespace

int add_diagnostics_functions(PyObject* module) {
    return add_functions(module, methods);
}

}  // namespace tessfold::py
