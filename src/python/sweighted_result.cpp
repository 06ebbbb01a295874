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

void fit_result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    for (std::size_t i = 0; i < kMemberCount; ++i) Py_XDECREF(members_of(self)[i]);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* fit_result_repr(PyObject* self) {
    PyObject** m = members_of(self);
    return PyUnicode_FromFormat("SWeightedFitResult(values=%R, errors=%R, success=%R, minimum_nll=%R)", m[0], m[1],
                                m[6], m[5]);
}

PyObject* get_member(PyObject* self, void* index) {
    return Py_NewRef(members_of(self)[reinterpret_cast<std::uintptr_t>(index)]);
}

#define TESSFOLD_MEMBER(i) {kMembers[i], get_member, nullptr, nullptr, reinterpret_cast<void*>(std::uintptr_t{i})}
PyGetSetDef fit_result_getset[] = {
    TESSFOLD_MEMBER(0), TESSFOLD_MEMBER(1), TESSFOLD_MEMBER(2), TESSFOLD_MEMBER(3),
    TESSFOLD_MEMBER(4), TESSFOLD_MEMBER(5), TESSFOLD_MEMBER(6), TESSFOLD_MEMBER(7),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef TESSFOLD_MEMBER

PyType_Slot fit_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&fit_result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&fit_result_repr)},
    {Py_tp_getset, fit_result_getset},
    {Py_tp_doc, const_cast<char*>(TESSFOLD_SWEIGHTED_FIT_RESULT_DOC)},
    {0, nullptr},
};

PyType_Spec fit_result_spec = {"tessfold.SWeightedFitResult", sizeof(PySWeightedFitResult), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, fit_result_slots};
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
    PyObject* type = sweighted_fit_result_type();
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* self = tp->tp_alloc(tp, 0);
    if (self == nullptr) return nullptr;
    for (std::size_t i = 0; i < kMemberCount; ++i) members_of(self)[i] = parts[i].release();
    return self;
}

}  // namespace tessfold::py
