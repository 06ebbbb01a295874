#include "shape_parameter.hpp"

#include <cmath>
#include <new>

#include "args.hpp"
#include "arrays.hpp"
#include "docs.hpp"
#include "format.hpp"
#include "members.hpp"
#include "once.hpp"

namespace tessfold::py {

namespace {

PyShapeParameter* as_parameter(PyObject* self) { return reinterpret_cast<PyShapeParameter*>(self); }

constexpr const char* kNames[] = {"name", "initial", "lower", "upper"};
constexpr Signature kSignature{"ShapeParameter.__new__", kNames, 4, 2};

PyObject* shape_parameter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* bound[4];
    if (!bind_arguments(kSignature, args, kwargs, bound)) return nullptr;

    if (!PyUnicode_Check(bound[0])) {
        raise_type_mismatch(bound[0], "str");
        add_processing_note("name");
        return nullptr;
    }
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(bound[0], &length);
    if (utf8 == nullptr) {
        add_processing_note("name");
        return nullptr;
    }
    double values[3] = {0.0, -HUGE_VAL, HUGE_VAL};
    for (int i = 0; i < 3; ++i) {
        if (bound[i + 1] != nullptr && !to_double(bound[i + 1], values[i])) {
            add_processing_note(kNames[i + 1]);
            return nullptr;
        }
    }

    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    PyShapeParameter* parameter = as_parameter(self);
    new (&parameter->name) std::string(utf8, static_cast<std::size_t>(length));
    parameter->initial = values[0];
    parameter->lower = values[1];
    parameter->upper = values[2];
    return self;
}

void shape_parameter_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_parameter(self)->name.~basic_string();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* shape_parameter_repr(PyObject* self) {
    const PyShapeParameter* p = as_parameter(self);
    const std::string text = "ShapeParameter(name=" + fit::quote_name(p->name) +
                             ", initial=" + fit::format_double(p->initial) +
                             ", lower=" + fit::format_double(p->lower) +
                             ", upper=" + fit::format_double(p->upper) + ")";
    return to_str(text);
}

PyObject* get_name(PyObject* self, void*) {
    return to_str(as_parameter(self)->name);
}
PyObject* get_initial(PyObject* self, void*) { return PyFloat_FromDouble(as_parameter(self)->initial); }
PyObject* get_lower(PyObject* self, void*) { return PyFloat_FromDouble(as_parameter(self)->lower); }
PyObject* get_upper(PyObject* self, void*) { return PyFloat_FromDouble(as_parameter(self)->upper); }

PyGetSetDef getset[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {"initial", get_initial, nullptr, nullptr, nullptr},
    {"lower", get_lower, nullptr, nullptr, nullptr},
    {"upper", get_upper, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&shape_parameter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&shape_parameter_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&shape_parameter_repr)},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>("ShapeParameter" TESSFOLD_SHAPE_PARAMETER_SIGNATURE "\n--\n\n" TESSFOLD_SHAPE_PARAMETER_DOC)},
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE), no instance dict, no weak references, no GC.
PyType_Spec spec = {"tessfold.ShapeParameter", sizeof(PyShapeParameter), 0, Py_TPFLAGS_DEFAULT, slots};

PyObject* create_type() { return PyType_FromSpec(&spec); }

OnceObject type_object;

}  // namespace

PyObject* shape_parameter_type() { return type_object.get(&create_type); }

}  // namespace tessfold::py
