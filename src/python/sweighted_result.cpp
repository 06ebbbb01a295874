#include "sweighted_result.hpp"

#include <array>
#include <iterator>
#include <utility>

#include "arrays.hpp"
#include "docs.hpp"
#include "result.hpp"
#include "result_type.hpp"

namespace tessfold::py {

namespace {

// Every field an object: the dicts, the matrices and the scalars as they
// were handed out, so a pickle writes them as they are.
struct FitResultFields {
    PyRef values;
    PyRef errors;
    PyRef covariance;
    PyRef covariance_fixed_weights;
    PyRef covariance_naive;
    PyRef minimum_nll;
    PyRef success;
    PyRef message;
};

using F = FitResultFields;

struct StateField {
    const char* name;
    PyRef F::*field;
};

// The attributes, and the pickled state, in this order.
constexpr StateField kState[] = {
    {"values", &F::values},
    {"errors", &F::errors},
    {"covariance", &F::covariance},
    {"covariance_fixed_weights", &F::covariance_fixed_weights},
    {"covariance_naive", &F::covariance_naive},
    {"minimum_nll", &F::minimum_nll},
    {"success", &F::success},
    {"message", &F::message},
};
constexpr std::size_t kStateSize = std::size(kState);

const char* name_of(PyRef F::*field) {
    for (const StateField& entry : kState) {
        if (entry.field == field) return entry.name;
    }
    return "?";
}

// Raises `kind` "SWeightedFitResult field '{name}' must be {what}".
bool fault(PyObject* kind, PyRef F::*field, const char* what) {
    PyErr_Format(kind, "SWeightedFitResult field '%s' must be %s", name_of(field), what);
    return false;
}

// values and errors: dicts of str -> float with the same names in the same
// order, at least one.
bool check_dicts(const F& state) {
    for (PyRef F::*field : {&F::values, &F::errors}) {
        const Borrowed dict = state.*field;
        if (!PyDict_CheckExact(dict.get())) return fault(PyExc_TypeError, field, "a dict");
        bool floats = true;
        // Another thread may change the dict meanwhile (free-threaded builds).
        Py_BEGIN_CRITICAL_SECTION(dict.get());
        PyObject* key;
        PyObject* value;
        Py_ssize_t position = 0;
        while (floats && PyDict_Next(dict.get(), &position, &key, &value)) {
            floats = PyUnicode_CheckExact(key) && PyFloat_CheckExact(value);
        }
        Py_END_CRITICAL_SECTION();
        if (!floats) return fault(PyExc_TypeError, field, "a dict of str -> float");
    }
    PyRef names = PyRef::steal(PyDict_Keys(state.values.get()));
    PyRef error_names = PyRef::steal(PyDict_Keys(state.errors.get()));
    if (!names || !error_names) return false;
    const int same = PyObject_RichCompareBool(names.get(), error_names.get(), Py_EQ);
    if (same < 0) return false;
    if (!same) return fault(PyExc_ValueError, &F::errors, "keyed by the names of 'values', in their order");
    if (PyDict_GET_SIZE(state.values.get()) == 0) {
        return fault(PyExc_ValueError, &F::values, "a dict of at least one parameter");
    }
    return true;
}

// The three covariances: float64 matrices of n x n.
bool check_matrices(const F& state, Py_ssize_t n) {
    for (PyRef F::*field : {&F::covariance, &F::covariance_fixed_weights, &F::covariance_naive}) {
        const Borrowed matrix = state.*field;
        if (!PyArray_CheckExact(matrix.get()) || !is_float64_array(matrix.get(), 2)) {
            return fault(PyExc_TypeError, field, "a two-dimensional float64 numpy.ndarray");
        }
        auto* array = reinterpret_cast<PyArrayObject*>(matrix.get());
        if (PyArray_DIM(array, 0) != n || PyArray_DIM(array, 1) != n) {
            PyErr_Format(PyExc_ValueError, "SWeightedFitResult field '%s' must have shape (%zd, %zd), not (%zd, %zd)",
                         name_of(field), n, n, static_cast<Py_ssize_t>(PyArray_DIM(array, 0)),
                         static_cast<Py_ssize_t>(PyArray_DIM(array, 1)));
            return false;
        }
    }
    return true;
}

// A state that a result can hold: the dicts, the matrices for their number
// of parameters, a float, a bool and a str. The first fault raises TypeError
// or ValueError naming its field.
bool check_state(const F& state) {
    if (!check_dicts(state) || !check_matrices(state, PyDict_GET_SIZE(state.values.get()))) return false;
    if (!PyFloat_CheckExact(state.minimum_nll.get())) return fault(PyExc_TypeError, &F::minimum_nll, "a float");
    if (!PyBool_Check(state.success.get())) return fault(PyExc_TypeError, &F::success, "a bool");
    if (!PyUnicode_CheckExact(state.message.get())) return fault(PyExc_TypeError, &F::message, "a str");
    return true;
}

// The dicts it hands out are mutable, so a result can sit in a reference
// cycle (a dict holding the result): it takes part in garbage collection.
struct FitResultTraits {
    using Fields = FitResultFields;
    static constexpr const char* kName = "tessfold.SWeightedFitResult";
    static constexpr const char* kDoc = TESSFOLD_SWEIGHTED_FIT_RESULT_DOC;
    static constexpr bool kGc = true;
    static std::array<PyGetSetDef, kStateSize + 1> getset;
    // Private: pickle finds it by name on the module.
    static constexpr const char* kRebuilder = "_sweighted_fit_result";
    static bool check(const Fields& fields) { return check_state(fields); }
    template <typename Visit>
    static int for_each_object(Fields& fields, Visit visit) {
        for (const StateField& entry : kState) {
            if (const int outcome = visit(fields.*entry.field)) return outcome;
        }
        return 0;
    }
    // Fields are NULL only after the collector cleared a cycle, when a
    // finaliser in that cycle may still reach the result.
    static bool readable(const Fields& fields) {
        for (const StateField& entry : kState) {
            if (!(fields.*entry.field)) {
                PyErr_SetString(PyExc_RuntimeError, "SWeightedFitResult was cleared by the garbage collector");
                return false;
            }
        }
        return true;
    }
    static PyObject* repr(const Fields& r) {
        return PyUnicode_FromFormat("SWeightedFitResult(values=%R, errors=%R, success=%R, minimum_nll=%R)",
                                    r.values.get(), r.errors.get(), r.success.get(), r.minimum_nll.get());
    }
};

// One attribute per field of the state, in its order.
template <std::size_t... I>
std::array<PyGetSetDef, kStateSize + 1> state_getset(std::index_sequence<I...>) {
    return {member<FitResultTraits, kState[I].field>(kState[I].name)..., PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}};
}

std::array<PyGetSetDef, kStateSize + 1> FitResultTraits::getset = state_getset(std::make_index_sequence<kStateSize>());

using FitResultType = ResultType<FitResultTraits>;

// A dict of name -> value in the parameters' declaration order.
PyObject* named_values(const std::vector<std::string>& names, const std::vector<double>& values) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyRef key = PyRef::steal(to_str(names[i]));
        PyRef value = PyRef::steal(PyFloat_FromDouble(values[i]));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

}  // namespace

PyObject* sweighted_fit_result_type() { return FitResultType::type(); }

namespace {

// tessfold._sweighted_fit_result(*state): a pickled result, checked, with
// its own copies of the dicts and matrices.
PyObject* rebuild_fit_result(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != static_cast<Py_ssize_t>(kStateSize)) {
        PyErr_Format(PyExc_TypeError, "_sweighted_fit_result() takes %zu arguments (%zd given)", kStateSize, nargs);
        return nullptr;
    }
    F state;
    for (std::size_t i = 0; i < kStateSize; ++i) state.*kState[i].field = PyRef::borrow(args[i]);
    if (!check_state(state)) return nullptr;
    for (PyRef F::*field : {&F::values, &F::errors}) {
        state.*field = PyRef::steal(PyDict_Copy((state.*field).get()));
        if (!(state.*field)) return nullptr;
    }
    for (PyRef F::*field : {&F::covariance, &F::covariance_fixed_weights, &F::covariance_naive}) {
        auto* array = reinterpret_cast<PyArrayObject*>((state.*field).get());
        state.*field = PyRef::steal(PyArray_NewCopy(array, NPY_CORDER));
        if (!(state.*field)) return nullptr;
    }
    return FitResultType::make(std::move(state));
}

PyMethodDef rebuild_method = {FitResultTraits::kRebuilder, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                                           &rebuild_fit_result)),
                              METH_FASTCALL, nullptr};

}  // namespace

PyObject* make_fit_result_rebuilder(PyObject* module) {
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    return PyCFunction_NewEx(&rebuild_method, nullptr, name.get());
}

PyObject* sweighted_fit_result_to_python(const fit::SWeightedFitOutput& output) {
    F fields;
    fields.values = PyRef::steal(named_values(output.names, output.values));
    fields.errors = PyRef::steal(named_values(output.names, output.errors));
    fields.covariance = PyRef::steal(matrix_to_numpy(output.covariance));
    fields.covariance_fixed_weights = PyRef::steal(matrix_to_numpy(output.covariance_fixed_weights));
    fields.covariance_naive = PyRef::steal(matrix_to_numpy(output.covariance_naive));
    fields.minimum_nll = PyRef::steal(PyFloat_FromDouble(output.minimum_nll));
    fields.success = PyRef::steal(PyBool_FromLong(output.success));
    fields.message = PyRef::steal(to_str(output.message));
    for (const StateField& entry : kState) {
        if (!(fields.*entry.field)) return nullptr;
    }
    return FitResultType::make(std::move(fields));
}

}  // namespace tessfold::py
