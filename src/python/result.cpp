#include "result.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <span>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "arrays.hpp"
#include "docs.hpp"
#include "members.hpp"
#include "once.hpp"

namespace tessfold::py {

namespace {

// Owns an engine vector that a 1-D array exposes without copying.
struct VectorHolder {
    PyObject_HEAD
    std::vector<double> values;
};

void holder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<VectorHolder*>(self)->values.~vector();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot holder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc)},
    {0, nullptr},
};
PyType_Spec holder_spec = {"tessfold._VectorHolder", sizeof(VectorHolder), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, holder_slots};
PyObject* create_holder_type() { return PyType_FromSpec(&holder_spec); }
OnceObject holder_type;

// A 1-D array whose base is a holder that owns `values`.
PyObject* adopt_vector(std::vector<double> values) {
    PyObject* type = holder_type.get(&create_holder_type);
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyRef holder = PyRef::steal(tp->tp_alloc(tp, 0));
    if (!holder) return nullptr;
    auto* h = reinterpret_cast<VectorHolder*>(holder.get());
    new (&h->values) std::vector<double>(std::move(values));
    static double empty_storage = 0.0;
    double* data = h->values.empty() ? &empty_storage : h->values.data();
    npy_intp dims[1] = {static_cast<npy_intp>(h->values.size())};
    PyRef array = PyRef::steal(PyArray_SimpleNewFromData(1, dims, NPY_FLOAT64, data));
    if (!array) return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.release()) < 0) {
        return nullptr;
    }
    return array.release();
}

struct PySPlotResult {
    PyObject_HEAD
    PyObject* yields;
    PyObject* yield_errors;
    PyObject* covariance;
    PyObject* sweights;
    fit::ShapeValueMap shape_parameters;
    fit::ShapeValueMap shape_errors;
    PyObject* fit_covariance;
    double minimum_nll;
    bool success;
    std::string message;
    std::uint64_t objective_evaluations;
    std::uint64_t gradient_evaluations;
    std::uint64_t hessian_evaluations;
    std::uint64_t n_components;
};

PySPlotResult* as_result(PyObject* self) { return reinterpret_cast<PySPlotResult*>(self); }

void result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PySPlotResult* r = as_result(self);
    Py_XDECREF(r->yields);
    Py_XDECREF(r->yield_errors);
    Py_XDECREF(r->covariance);
    Py_XDECREF(r->sweights);
    Py_XDECREF(r->fit_covariance);
    std::destroy_at(&r->shape_parameters);
    std::destroy_at(&r->shape_errors);
    r->message.~basic_string();
    type->tp_free(self);
    Py_DECREF(type);
}

std::string format_fixed6(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // printf rounds the exact binary value, ties to even.
    char buffer[400];
    const int n = std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return std::string(buffer, static_cast<std::size_t>(n));
}

PyObject* result_repr(PyObject* self) {
    const PySPlotResult* r = as_result(self);
    const std::string text = "SPlotResult(yields=<" + std::to_string(r->n_components) +
                             " components>, success=" + (r->success ? "true" : "false") +
                             ", minimum_nll=" + format_fixed6(r->minimum_nll) + ")";
    return to_str(text);
}

PyObject* get_yields(PyObject* self, void*) { return Py_NewRef(as_result(self)->yields); }
PyObject* get_yield_errors(PyObject* self, void*) { return Py_NewRef(as_result(self)->yield_errors); }
PyObject* get_covariance(PyObject* self, void*) { return Py_NewRef(as_result(self)->covariance); }
PyObject* get_sweights(PyObject* self, void*) { return Py_NewRef(as_result(self)->sweights); }
PyObject* get_shape_parameters(PyObject* self, void*) {
    return parameters_to_python(as_result(self)->shape_parameters);
}
PyObject* get_shape_errors(PyObject* self, void*) { return parameters_to_python(as_result(self)->shape_errors); }
PyObject* get_fit_covariance(PyObject* self, void*) { return Py_NewRef(as_result(self)->fit_covariance); }
PyObject* get_minimum_nll(PyObject* self, void*) { return PyFloat_FromDouble(as_result(self)->minimum_nll); }
PyObject* get_success(PyObject* self, void*) { return PyBool_FromLong(as_result(self)->success); }
PyObject* get_message(PyObject* self, void*) { return to_str(as_result(self)->message); }
PyObject* get_objective_evaluations(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_result(self)->objective_evaluations);
}
PyObject* get_gradient_evaluations(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_result(self)->gradient_evaluations);
}
PyObject* get_hessian_evaluations(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_result(self)->hessian_evaluations);
}

PyGetSetDef getset[] = {
    {"yields", get_yields, nullptr, nullptr, nullptr},
    {"yield_errors", get_yield_errors, nullptr, nullptr, nullptr},
    {"covariance", get_covariance, nullptr, nullptr, nullptr},
    {"sweights", get_sweights, nullptr, nullptr, nullptr},
    {"shape_parameters", get_shape_parameters, nullptr, nullptr, nullptr},
    {"shape_errors", get_shape_errors, nullptr, nullptr, nullptr},
    {"fit_covariance", get_fit_covariance, nullptr, nullptr, nullptr},
    {"minimum_nll", get_minimum_nll, nullptr, nullptr, nullptr},
    {"success", get_success, nullptr, nullptr, nullptr},
    {"message", get_message, nullptr, nullptr, nullptr},
    {"objective_evaluations", get_objective_evaluations, nullptr, nullptr, nullptr},
    {"gradient_evaluations", get_gradient_evaluations, nullptr, nullptr, nullptr},
    {"hessian_evaluations", get_hessian_evaluations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The state that __reduce__ writes: a format number, then the thirteen
// properties in their order (the dictionaries as the properties give them).
constexpr long kStateFormat = 1;
constexpr const char* kStateFields[] = {
    "format", "yields", "yield_errors", "covariance", "sweights", "shape_parameters", "shape_errors",
    "fit_covariance", "minimum_nll", "success", "message", "objective_evaluations", "gradient_evaluations",
    "hessian_evaluations",
};
constexpr Py_ssize_t kStateSize = std::size(kStateFields);

PyObject* result_reduce(PyObject* self, PyObject*) {
    // Looked up by name, so pickle stores the reconstructor as a reference.
    PyRef module = PyRef::steal(PyImport_ImportModule("tessfold"));
    if (!module) return nullptr;
    PyRef reconstruct = PyRef::steal(PyObject_GetAttrString(module.get(), "_reconstruct_result"));
    if (!reconstruct) return nullptr;
    const PySPlotResult* r = as_result(self);
    PyRef parameters = PyRef::steal(parameters_to_python(r->shape_parameters));
    if (!parameters) return nullptr;
    PyRef errors = PyRef::steal(parameters_to_python(r->shape_errors));
    if (!errors) return nullptr;
    PyRef message = PyRef::steal(to_str(r->message));
    if (!message) return nullptr;
    PyRef state = PyRef::steal(Py_BuildValue(
        "(lOOOOOOOdOOKKK)", kStateFormat, r->yields, r->yield_errors, r->covariance, r->sweights, parameters.get(),
        errors.get(), r->fit_covariance, r->minimum_nll, r->success ? Py_True : Py_False, message.get(),
        static_cast<unsigned long long>(r->objective_evaluations),
        static_cast<unsigned long long>(r->gradient_evaluations),
        static_cast<unsigned long long>(r->hessian_evaluations)));
    if (!state) return nullptr;
    return Py_BuildValue("(O(O))", reconstruct.get(), state.get());
}

PyMethodDef methods[] = {
    {"__reduce__", result_reduce, METH_NOARGS, TESSFOLD_REDUCE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&result_repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>(TESSFOLD_RESULT_DOC)},
    {0, nullptr},
};

// Final, not instantiable from Python, no instance dict, no weak references, no GC.
PyType_Spec spec = {"tessfold.SPlotResult", sizeof(PySPlotResult), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
PyObject* create_type() { return PyType_FromSpec(&spec); }
OnceObject type_object;

// Everything a result holds, complete before the object is made.
struct ResultParts {
    PyRef yields;
    PyRef yield_errors;
    PyRef covariance;
    PyRef sweights;
    fit::ShapeValueMap shape_parameters;
    fit::ShapeValueMap shape_errors;
    PyRef fit_covariance;
    double minimum_nll = 0.0;
    bool success = false;
    std::string message;
    std::uint64_t objective_evaluations = 0;
    std::uint64_t gradient_evaluations = 0;
    std::uint64_t hessian_evaluations = 0;
    std::uint64_t n_components = 0;
};

PyObject* new_result(ResultParts parts) {
    PyObject* type = type_object.get(&create_type);
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* self = tp->tp_alloc(tp, 0);
    if (self == nullptr) return nullptr;
    PySPlotResult* r = as_result(self);
    r->yields = parts.yields.release();
    r->yield_errors = parts.yield_errors.release();
    r->covariance = parts.covariance.release();
    r->sweights = parts.sweights.release();
    new (&r->shape_parameters) fit::ShapeValueMap(std::move(parts.shape_parameters));
    new (&r->shape_errors) fit::ShapeValueMap(std::move(parts.shape_errors));
    r->fit_covariance = parts.fit_covariance.release();
    r->minimum_nll = parts.minimum_nll;
    r->success = parts.success;
    new (&r->message) std::string(std::move(parts.message));
    r->objective_evaluations = parts.objective_evaluations;
    r->gradient_evaluations = parts.gradient_evaluations;
    r->hessian_evaluations = parts.hessian_evaluations;
    r->n_components = parts.n_components;
    return self;
}

// Checks of a state for _reconstruct_result. Each returns false with TypeError
// (a wrong type) or ValueError (a wrong shape or value) naming the field.

bool refuse_type(const char* field, const char* expected, PyObject* object) {
    PyErr_Format(PyExc_TypeError, "SPlotResult state field '%s' must be %s, not '%T'", field, expected, object);
    return false;
}

// `dims` holds the expected extent of each axis, or -1 for any positive
// extent called `names[axis]`.
PyArrayObject* checked_array(PyObject* object, const char* field, std::span<const npy_intp> dims,
                             std::span<const char* const> names) {
    if (!PyArray_CheckExact(object)) {
        refuse_type(field, "a numpy.ndarray", object);
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    PyArray_Descr* native = PyArray_DescrFromType(NPY_FLOAT64);
    const bool float64 = PyArray_EquivTypes(PyArray_DESCR(array), native);
    Py_DECREF(native);
    if (!float64) {
        PyErr_Format(PyExc_TypeError, "SPlotResult state field '%s' must have dtype float64, not %S", field,
                     reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
        return nullptr;
    }
    bool fits = PyArray_NDIM(array) == static_cast<int>(dims.size());
    for (std::size_t axis = 0; fits && axis < dims.size(); ++axis) {
        const npy_intp extent = PyArray_DIM(array, static_cast<int>(axis));
        fits = dims[axis] < 0 ? extent > 0 : extent == dims[axis];
    }
    if (fits) return array;
    std::string expected = "(";
    std::string positive;
    for (std::size_t axis = 0; axis < dims.size(); ++axis) {
        if (axis > 0) expected += ", ";
        if (dims[axis] < 0) {
            expected += names[axis];
            positive += std::string(" with ") + names[axis] + " > 0";
        } else {
            expected += std::to_string(dims[axis]);
        }
    }
    expected += dims.size() == 1 ? ",)" : ")";
    PyRef actual = PyRef::steal(PyObject_GetAttrString(object, "shape"));
    if (!actual) return nullptr;
    PyErr_Format(PyExc_ValueError, "SPlotResult state field '%s' must have shape %s%s, not %R", field,
                 expected.c_str(), positive.c_str(), actual.get());
    return nullptr;
}

// A name -> float dict whose names are in the engine's map order (sorted by
// their UTF-8 bytes), so the rebuilt properties list them as the state did.
bool checked_values(PyObject* object, const char* field, fit::ShapeValueMap& out) {
    if (!PyDict_CheckExact(object)) return refuse_type(field, "a dict", object);
    PyRef items = PyRef::steal(PyDict_Items(object));  // a snapshot, safe to walk without the dict's lock
    if (!items) return false;
    const std::string* previous = nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_CheckExact(key)) return refuse_type(field, "a dict with str keys", key);
        if (!PyFloat_CheckExact(value)) return refuse_type(field, "a dict with float values", value);
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
        if (utf8 == nullptr) return false;
        std::string name(utf8, static_cast<std::size_t>(length));
        if (previous != nullptr && !(*previous < name)) {
            PyErr_Format(PyExc_ValueError,
                         "SPlotResult state field '%s' must have its names sorted by their UTF-8 bytes", field);
            return false;
        }
        previous = &out.emplace_hint(out.end(), std::move(name), PyFloat_AS_DOUBLE(value))->first;
    }
    return true;
}

bool checked_count(PyObject* object, const char* field, std::uint64_t& out) {
    if (!PyLong_CheckExact(object)) return refuse_type(field, "an int", object);
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "SPlotResult state field '%s' must be a count in [0, 2**64), not %R", field,
                     object);
        return false;
    }
    out = value;
    return true;
}

// A new copy of a checked 2-D array: C-ordered, writeable, owning its memory.
PyRef copied_matrix(PyArrayObject* array) {
    return PyRef::steal(PyArray_NewCopy(array, NPY_CORDER));
}

// Rebuilds a result from the state result_reduce wrote. Every array is
// copied, so a copy never shares memory with the object it was made from.
PyObject* reconstruct_result(PyObject*, PyObject* state) {
    if (!PyTuple_Check(state)) {
        PyErr_Format(PyExc_TypeError, "SPlotResult state must be a tuple, not '%T'", state);
        return nullptr;
    }
    if (PyTuple_GET_SIZE(state) != kStateSize) {
        PyErr_Format(PyExc_ValueError, "SPlotResult state must have %zd items, not %zd", kStateSize,
                     PyTuple_GET_SIZE(state));
        return nullptr;
    }
    PyObject* const* item = &PyTuple_GET_ITEM(state, 0);
    const char* const* field = kStateFields;

    if (!PyLong_CheckExact(item[0])) return refuse_type(field[0], "an int", item[0]), nullptr;
    int overflow = 0;
    if (PyLong_AsLongAndOverflow(item[0], &overflow) != kStateFormat || overflow != 0) {
        PyErr_Format(PyExc_ValueError, "unknown SPlotResult state format %R", item[0]);
        return nullptr;
    }

    constexpr const char* kComponents[] = {"n_components"};
    PyArrayObject* yields = checked_array(item[1], field[1], std::array<npy_intp, 1>{-1}, kComponents);
    if (yields == nullptr) return nullptr;
    const npy_intp n = PyArray_DIM(yields, 0);
    PyArrayObject* yield_errors = checked_array(item[2], field[2], std::array<npy_intp, 1>{n}, kComponents);
    if (yield_errors == nullptr) return nullptr;
    PyArrayObject* covariance = checked_array(item[3], field[3], std::array<npy_intp, 2>{n, n}, kComponents);
    if (covariance == nullptr) return nullptr;
    constexpr const char* kEvents[] = {"n_events", "n_components"};
    PyArrayObject* sweights = checked_array(item[4], field[4], std::array<npy_intp, 2>{-1, n}, kEvents);
    if (sweights == nullptr) return nullptr;

    ResultParts parts;
    if (!checked_values(item[5], field[5], parts.shape_parameters)) return nullptr;
    if (!checked_values(item[6], field[6], parts.shape_errors)) return nullptr;
    const bool same_names = parts.shape_errors.size() == parts.shape_parameters.size() &&
                            std::equal(parts.shape_errors.begin(), parts.shape_errors.end(),
                                       parts.shape_parameters.begin(),
                                       [](const auto& a, const auto& b) { return a.first == b.first; });
    if (!same_names) {
        PyErr_SetString(PyExc_ValueError,
                        "SPlotResult state field 'shape_errors' must have the names of 'shape_parameters'");
        return nullptr;
    }
    const npy_intp side = n + static_cast<npy_intp>(parts.shape_parameters.size());
    PyArrayObject* fit_covariance = checked_array(item[7], field[7], std::array<npy_intp, 2>{side, side}, kEvents);
    if (fit_covariance == nullptr) return nullptr;

    if (!PyFloat_CheckExact(item[8])) return refuse_type(field[8], "a float", item[8]), nullptr;
    parts.minimum_nll = PyFloat_AS_DOUBLE(item[8]);
    if (!PyBool_Check(item[9])) return refuse_type(field[9], "a bool", item[9]), nullptr;
    parts.success = item[9] == Py_True;
    if (!PyUnicode_CheckExact(item[10])) return refuse_type(field[10], "a str", item[10]), nullptr;
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item[10], &length);
    if (utf8 == nullptr) return nullptr;
    parts.message.assign(utf8, static_cast<std::size_t>(length));
    if (!checked_count(item[11], field[11], parts.objective_evaluations) ||
        !checked_count(item[12], field[12], parts.gradient_evaluations) ||
        !checked_count(item[13], field[13], parts.hessian_evaluations)) {
        return nullptr;
    }

    parts.n_components = static_cast<std::uint64_t>(n);
    parts.yields = PyRef::steal(adopt_vector(copy_vector(yields)));
    if (!parts.yields) return nullptr;
    parts.yield_errors = PyRef::steal(adopt_vector(copy_vector(yield_errors)));
    if (!parts.yield_errors) return nullptr;
    parts.covariance = copied_matrix(covariance);
    if (!parts.covariance) return nullptr;
    parts.sweights = copied_matrix(sweights);
    if (!parts.sweights) return nullptr;
    parts.fit_covariance = copied_matrix(fit_covariance);
    if (!parts.fit_covariance) return nullptr;
    return new_result(std::move(parts));
}

PyMethodDef reconstruct_method = {"_reconstruct_result", reconstruct_result, METH_O,
                                  TESSFOLD_RECONSTRUCT_RESULT_DOC};

}  // namespace

PyObject* result_type() { return type_object.get(&create_type); }

PyObject* matrix_to_numpy(const fit::Matrix& rows) {
    const std::size_t n_rows = rows.size();
    const std::size_t n_columns = n_rows == 0 ? 0 : rows[0].size();
    npy_intp dims[2] = {static_cast<npy_intp>(n_rows), static_cast<npy_intp>(n_columns)};
    PyRef array = PyRef::steal(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
    if (!array) return nullptr;
    auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (std::size_t i = 0; i < n_rows; ++i) {
        if (rows[i].size() != n_columns) {
            PyErr_Format(PyExc_RuntimeError, "invalid length: %zu, but expected %zu", rows[i].size(), n_columns);
            return nullptr;
        }
        std::copy(rows[i].begin(), rows[i].end(), out + i * n_columns);
    }
    return array.release();
}

PyObject* matrix_to_numpy(const fit::EventRows& rows) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), static_cast<npy_intp>(rows.empty() ? 0 : rows.width())};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (array == nullptr) return nullptr;
    const auto values = rows.values();
    std::copy(values.begin(), values.end(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

PyObject* result_to_python(fit::SPlotOutput output) {
    ResultParts parts;
    parts.covariance = PyRef::steal(matrix_to_numpy(output.covariance));
    if (!parts.covariance) return nullptr;
    parts.sweights = PyRef::steal(matrix_to_numpy(output.sweights));
    if (!parts.sweights) return nullptr;
    parts.fit_covariance = PyRef::steal(matrix_to_numpy(output.fit_covariance));
    if (!parts.fit_covariance) return nullptr;
    parts.n_components = output.yields.size();
    parts.yields = PyRef::steal(adopt_vector(std::move(output.yields)));
    if (!parts.yields) return nullptr;
    parts.yield_errors = PyRef::steal(adopt_vector(std::move(output.yield_errors)));
    if (!parts.yield_errors) return nullptr;
    parts.shape_parameters = std::move(output.shape_parameters);
    parts.shape_errors = std::move(output.shape_errors);
    parts.minimum_nll = output.minimum_nll;
    parts.success = output.success;
    parts.message = std::move(output.message);
    parts.objective_evaluations = output.objective_evaluations;
    parts.gradient_evaluations = output.gradient_evaluations;
    parts.hessian_evaluations = output.hessian_evaluations;
    return new_result(std::move(parts));
}

PyObject* make_reconstruct_function(PyObject* module) {
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    return PyCFunction_NewEx(&reconstruct_method, nullptr, name.get());
}

}  // namespace tessfold::py
