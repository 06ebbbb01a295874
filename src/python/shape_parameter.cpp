/*
 * Builds the Python type tessfold.ShapeParameter, whose objects hold a name and three doubles. A
 * call's arguments are first converted into a plain C++ record, which the constructor then moves
 * into a new object; the getters and the repr read the values back from there. There are no
 * setters, so an object keeps the values it was built with.
 */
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

// The constructor's arguments; the initialisers are the defaults.
struct Arguments {
    std::string name;
    double initial = 0.0;
    // Without bounds given, the range runs from minus to plus infinity.
    double lower = -HUGE_VAL;
    double upper = HUGE_VAL;
};

bool convert_name(PyObject* object, std::string& out) {
    if (!PyUnicode_Check(object)) {
        raise_type_mismatch(object, "str");
        return false;
    }
    Py_ssize_t length = 0;
    // The buffer belongs to the str object, hence the copy below. Taking the length with it keeps
    // a name with an embedded null whole. A str with no UTF-8 form, such as a lone surrogate,
    // fails here with the error set.
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
    if (utf8 == nullptr) return false;
    out.assign(utf8, static_cast<std::size_t>(length));
    return true;
}

using A = Arguments;
constexpr ArgumentTable<A, 4> kArguments{"ShapeParameter.__new__", 4, 2, {{
    parameter<A, &A::name, convert_name>("name"),
    parameter<A, &A::initial, to_double>("initial"),
    parameter<A, &A::lower, to_double>("lower"),
    parameter<A, &A::upper, to_double>("upper"),
}}};

// Converts before allocating, so a refused argument leaves no half-built object to release.
PyObject* shape_parameter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Arguments arguments;
    if (!parse_arguments(kArguments, args, kwargs, arguments)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    PyShapeParameter* parameter = as_parameter(self);
    // tp_alloc gives zeroed memory and runs no C++ constructor, so the string must be constructed
    // in place before anything uses or destroys it.
    new (&parameter->name) std::string(std::move(arguments.name));
    parameter->initial = arguments.initial;
    parameter->lower = arguments.lower;
    parameter->upper = arguments.upper;
    return self;
}

void shape_parameter_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // tp_free releases only the raw memory; the string's own storage must go first.
    as_parameter(self)->name.~basic_string();
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type, dropped last because tp_free is
    // reached through it.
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

// A null setter makes assignment raise AttributeError.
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

// Borrowed, or nullptr with an error set.
PyObject* shape_parameter_type() { return type_object.get(&create_type); }

}  // namespace tessfold::py
