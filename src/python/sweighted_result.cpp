#include "sweighted_result.hpp"

#include "arrays.hpp"
#include "docs.hpp"
#include "once.hpp"
#include "result.hpp"

namespace tessfold::py {

namespace {

constexpr const char* kMembers[] = {"values", "errors", "covariance", "covariance_fixed_weights",
                                    "covariance_naive", "minimum_nll", "success", "message"};
constexpr std::size_t kMemberCount = sizeof(kMembers) / sizeof(kMembers[0]);

// Every member an object, in the order of kMembers; the type is final and not
// instantiable from Python.
struct PySWeightedFitResult {
    PyObject_HEAD
    PyObject* members[kMemberCount];
};

PyObject** members_of(PyObject* self) { return reinterpret_cast<PySWeightedFitResult*>(self)->members; }

// The dicts it hands out are mutable, so a result can sit in a reference
// cycle (a dict holding the result): the collector must see its members.
int fit_result_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (std::size_t i = 0; i < kMemberCount; ++i) Py_VISIT(members_of(self)[i]);
    return 0;
}

int fit_result_clear(PyObject* self) {
    for (std::size_t i = 0; i < kMemberCount; ++i) Py_CLEAR(members_of(self)[i]);
    return 0;
}

void fit_result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    fit_result_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Members are NULL only after the collector cleared a cycle, when a
// finaliser in that cycle may still reach the result.
bool cleared(PyObject* self) {
    for (std::size_t i = 0; i < kMemberCount; ++i) {
        if (members_of(self)[i] == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "SWeightedFitResult was cleared by the garbage collector");
            return true;
        }
    }
    return false;
}

PyObject* fit_result_repr(PyObject* self) {
    if (cleared(self)) return nullptr;
    PyObject** m = members_of(self);
    return PyUnicode_FromFormat("SWeightedFitResult(values=%R, errors=%R, success=%R, minimum_nll=%R)", m[0], m[1],
                                m[6], m[5]);
}

PyObject* get_member(PyObject* self, void* index) {
    if (cleared(self)) return nullptr;
    return Py_NewRef(members_of(self)[reinterpret_cast<std::uintptr_t>(index)]);
}

// A state (the eight members, in the order of kMembers) that a result can
// hold: dicts of str -> float with the same names in the same order, three
// float64 matrices of (number of parameters)^2, a float, a bool and a str.
// The first fault raises TypeError or ValueError naming its field.
bool check_state(PyObject* const* parts) {
    const auto fault = [](PyObject* kind, std::size_t i, const char* what) {
        PyErr_Format(kind, "SWeightedFitResult field '%s' must be %s", kMembers[i], what);
        return false;
    };
    for (std::size_t i : {0u, 1u}) {
        if (!PyDict_CheckExact(parts[i])) return fault(PyExc_TypeError, i, "a dict");
        bool floats = true;
        // Another thread may change the dict meanwhile (free-threaded builds).
        Py_BEGIN_CRITICAL_SECTION(parts[i]);
        PyObject* key;
        PyObject* value;
        Py_ssize_t position = 0;
        while (floats && PyDict_Next(parts[i], &position, &key, &value)) {
            floats = PyUnicode_CheckExact(key) && PyFloat_CheckExact(value);
        }
        Py_END_CRITICAL_SECTION();
        if (!floats) return fault(PyExc_TypeError, i, "a dict of str -> float");
    }
    PyRef names = PyRef::steal(PyDict_Keys(parts[0]));
    PyRef error_names = PyRef::steal(PyDict_Keys(parts[1]));
    if (!names || !error_names) return false;
    const int same = PyObject_RichCompareBool(names.get(), error_names.get(), Py_EQ);
    if (same < 0) return false;
    if (!same) return fault(PyExc_ValueError, 1, "keyed by the names of 'values', in their order");
    const Py_ssize_t n = PyDict_GET_SIZE(parts[0]);
    if (n == 0) return fault(PyExc_ValueError, 0, "a dict of at least one parameter");
    for (std::size_t i : {2u, 3u, 4u}) {
        if (!PyArray_CheckExact(parts[i]) || !is_float64_array(parts[i], 2)) {
            return fault(PyExc_TypeError, i, "a two-dimensional float64 numpy.ndarray");
        }
        auto* array = reinterpret_cast<PyArrayObject*>(parts[i]);
        if (PyArray_DIM(array, 0) != n || PyArray_DIM(array, 1) != n) {
            PyErr_Format(PyExc_ValueError, "SWeightedFitResult field '%s' must have shape (%zd, %zd), not (%zd, %zd)",
                         kMembers[i], n, n, static_cast<Py_ssize_t>(PyArray_DIM(array, 0)),
                         static_cast<Py_ssize_t>(PyArray_DIM(array, 1)));
            return false;
        }
    }
    if (!PyFloat_CheckExact(parts[5])) return fault(PyExc_TypeError, 5, "a float");
    if (!PyBool_Check(parts[6])) return fault(PyExc_TypeError, 6, "a bool");
    if (!PyUnicode_CheckExact(parts[7])) return fault(PyExc_TypeError, 7, "a str");
    return true;
}

// Pickling writes the members as they are (after the check, so that a
// matrix reshaped in place is refused when dumping, not when loading).
PyObject* fit_result_reduce(PyObject* self, PyObject*) {
    if (cleared(self)) return nullptr;
    PyObject** m = members_of(self);
    if (!check_state(m)) return nullptr;
    PyRef module = PyRef::steal(PyImport_ImportModule("tessfold"));
    if (!module) return nullptr;
    PyRef rebuild = PyRef::steal(PyObject_GetAttrString(module.get(), "_sweighted_fit_result"));
    if (!rebuild) return nullptr;
    return Py_BuildValue("(O(OOOOOOOO))", rebuild.get(), m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
}

PyMethodDef fit_result_methods[] = {
    {"__reduce__", fit_result_reduce, METH_NOARGS, "Helper for pickle."},
    {nullptr, nullptr, 0, nullptr},
};

#define TESSFOLD_MEMBER(i) {kMembers[i], get_member, nullptr, nullptr, reinterpret_cast<void*>(std::uintptr_t{i})}
PyGetSetDef fit_result_getset[] = {
    TESSFOLD_MEMBER(0), TESSFOLD_MEMBER(1), TESSFOLD_MEMBER(2), TESSFOLD_MEMBER(3),
    TESSFOLD_MEMBER(4), TESSFOLD_MEMBER(5), TESSFOLD_MEMBER(6), TESSFOLD_MEMBER(7),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef TESSFOLD_MEMBER

PyType_Slot fit_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&fit_result_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&fit_result_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&fit_result_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(&fit_result_repr)},
    {Py_tp_getset, fit_result_getset},
    {Py_tp_methods, fit_result_methods},
    {Py_tp_doc, const_cast<char*>(TESSFOLD_SWEIGHTED_FIT_RESULT_DOC)},
    {0, nullptr},
};

PyType_Spec fit_result_spec = {"tessfold.SWeightedFitResult", sizeof(PySWeightedFitResult), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
                               fit_result_slots};
PyObject* create_fit_result_type() { return PyType_FromSpec(&fit_result_spec); }
OnceObject fit_result_type;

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

PyObject* sweighted_fit_result_type() { return fit_result_type.get(&create_fit_result_type); }

namespace {

// A new result owning `parts` (stolen; all set).
PyObject* new_fit_result(PyRef (&parts)[kMemberCount]) {
    PyObject* type = sweighted_fit_result_type();
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* self = tp->tp_alloc(tp, 0);
    if (self == nullptr) return nullptr;
    for (std::size_t i = 0; i < kMemberCount; ++i) members_of(self)[i] = parts[i].release();
    return self;
}

// tessfold._sweighted_fit_result(*state): a pickled result, checked, with
// its own copies of the dicts and matrices.
PyObject* rebuild_fit_result(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != static_cast<Py_ssize_t>(kMemberCount)) {
        PyErr_Format(PyExc_TypeError, "_sweighted_fit_result() takes %zu arguments (%zd given)", kMemberCount, nargs);
        return nullptr;
    }
    if (!check_state(args)) return nullptr;
    PyRef parts[kMemberCount];
    for (std::size_t i = 0; i < kMemberCount; ++i) {
        if (i < 2) {
            parts[i] = PyRef::steal(PyDict_Copy(args[i]));
        } else if (i < 5) {
            parts[i] = PyRef::steal(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(args[i]), NPY_CORDER));
        } else {
            parts[i] = PyRef::borrow(args[i]);
        }
        if (!parts[i]) return nullptr;
    }
    return new_fit_result(parts);
}

PyMethodDef rebuild_method = {"_sweighted_fit_result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                                           &rebuild_fit_result)),
                              METH_FASTCALL, nullptr};

}  // namespace

PyObject* make_fit_result_rebuilder(PyObject* module) {
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    return PyCFunction_NewEx(&rebuild_method, nullptr, name.get());
}

PyObject* sweighted_fit_result_to_python(const fit::SWeightedFitOutput& output) {
    PyRef parts[kMemberCount] = {
        PyRef::steal(named_values(output.names, output.values)),
        PyRef::steal(named_values(output.names, output.errors)),
        PyRef::steal(matrix_to_numpy(output.covariance)),
        PyRef::steal(matrix_to_numpy(output.covariance_fixed_weights)),
        PyRef::steal(matrix_to_numpy(output.covariance_naive)),
        PyRef::steal(PyFloat_FromDouble(output.minimum_nll)),
        PyRef::steal(PyBool_FromLong(output.success)),
        PyRef::steal(to_str(output.message)),
    };
    for (const PyRef& part : parts) {
        if (!part) return nullptr;
    }
    return new_fit_result(parts);
}

}  // namespace tessfold::py
