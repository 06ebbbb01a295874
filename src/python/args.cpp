/*
 * Turns the arguments of a Python call into C++ values and leaves a Python error pending at the
 * first fault. Binding fills one borrowed slot per parameter: positional arguments first, then
 * keywords, then a check for required slots still empty. The converters further down each take one
 * object and store its value; when one returns false, the pending error can still be given a note
 * naming the parameter. The last function puts a table of methods on a module.
 */
#include "args.hpp"

#include <algorithm>
#include <string>

namespace tessfold::py {

namespace {

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

}  // namespace

namespace {

bool check_positional_count(const Signature& signature, std::size_t n_args) {
    if (n_args <= signature.n_positional) return true;
    // With no optional positional parameter the message gives one number, otherwise a range: 1
    // required of 3 positional and 4 given reads "takes from 1 to 3 positional arguments but 4
    // were given".
    if (signature.n_required == signature.n_positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu were given",
                     signature.function_name, signature.n_positional, n_args);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu were given",
                     signature.function_name, signature.n_required, signature.n_positional, n_args);
    }
    return false;
}

// The index of the parameter a keyword names, or the number of parameters.
std::size_t parameter_index(const Signature& signature, PyObject* key) {
    const std::size_t n_params = signature.names.size();
    // A key that is not a str matches no parameter, so it gets the same not-found index as an
    // unknown name.
    if (!PyUnicode_Check(key)) return n_params;
    for (std::size_t i = 0; i < n_params; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, signature.names[i]) == 0) return i;
    }
    return n_params;
}

bool bind_keywords(const Signature& signature, PyObject* kwargs, std::span<Borrowed> bound) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        const std::size_t index = parameter_index(signature, key);
        if (index == signature.names.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.function_name,
                         key);
            return false;
        }
        // The positional arguments are already in their slots, so a filled slot means the
        // parameter was given twice, as in f(1, a=2) where a comes first.
        if (bound[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", signature.function_name,
                         signature.names[index]);
            return false;
        }
        bound[index] = Borrowed(value);
    }
    return true;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name but the first. With three names, i = 1 adds ", " and
        // i = 2 adds ", and "; with two names, i = 1 is already the last and adds " and ".
        if (i > 0) list += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        list += quoted(names[i]);
    }
    return list;
}

// As the interpreter reports them: the missing positional parameters first;
// only when none is missing, the missing keyword-only ones.
bool check_required(const Signature& signature, std::span<const Borrowed> bound) {
    // The required count may run past the positional ones into the keyword-only parameters. With 2
    // positional and 3 required, slots 0 and 1 are checked here and slot 2 in the second loop.
    const std::size_t n_positional_required = std::min(signature.n_required, signature.n_positional);
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < n_positional_required; ++i) {
        if (!bound[i]) missing.push_back(signature.names[i]);
    }
    const char* kind = "positional";
    if (missing.empty()) {
        kind = "keyword-only";
        for (std::size_t i = n_positional_required; i < signature.n_required; ++i) {
            if (!bound[i]) missing.push_back(signature.names[i]);
        }
    }
    if (missing.empty()) return true;
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", signature.function_name,
                 missing.size(), kind, missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<Borrowed> bound) {
    // An empty slot is what marks a parameter as omitted, so values left from earlier use must go
    // first.
    for (auto& slot : bound) slot = Borrowed();
    const auto n_args = static_cast<std::size_t>(args ? PyTuple_GET_SIZE(args) : 0);
    if (!check_positional_count(signature, n_args)) return false;
    // This relies on the count check above, which keeps i below the number of positional
    // parameters.
    for (std::size_t i = 0; i < n_args; ++i) bound[i] = Borrowed(PyTuple_GET_ITEM(args, i));
    if (kwargs != nullptr && !bind_keywords(signature, kwargs, bound)) return false;
    return check_required(signature, bound);
}

void add_processing_note(const char* name) {
    // The pending exception is taken out first, because Python code should not be called while one
    // is set. It is put back at the end, and a failure to add the note is dropped so that the
    // caller still sees the original error.
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) return;
    PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
    if (note) {
        PyRef outcome = PyRef::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get()));
        if (!outcome) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exception.release());
}

void raise_type_mismatch(PyObject* object, const char* expected) {
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    // If the type's name cannot be had, the error from that lookup stays pending instead, so an
    // exception is set either way.
    if (!name) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

bool collect_sequence(PyObject* object, std::vector<PyRef>& items) {
    // A str passes the sequence check below, so it has to be refused before it: "abc" would
    // otherwise give three items.
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a 'str' cannot be taken as a list of items");
        return false;
    }
    if (!PySequence_Check(object)) {
        raise_type_mismatch(object, "Sequence");
        return false;
    }
    // The length only sizes the buffer. If asking for it fails, the error is cleared and the
    // iteration decides the outcome.
    const Py_ssize_t hint = PySequence_Size(object);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        items.reserve(static_cast<std::size_t>(hint));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    while (PyObject* item = PyIter_Next(iterator.get())) items.push_back(PyRef::steal(item));
    // The iterator returns null both at its end and on an error; only a pending exception tells
    // the two apart.
    return !PyErr_Occurred();
}

bool to_double(PyObject* object, double& value) {
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
        return true;
    }
    value = PyFloat_AsDouble(object);
    // -1.0 is a valid value as well as the failure mark, so the pending error is looked up only
    // for that value.
    return !(value == -1.0 && PyErr_Occurred());
}

bool convert_floats(PyObject* object, std::vector<double>& out) {
    std::vector<PyRef> items;
    if (!collect_sequence(object, items)) return false;
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!to_double(items[i].get(), out[i])) return false;
    }
    return true;
}

bool convert_optional_floats(PyObject* object, std::optional<std::vector<double>>& out) {
    // None leaves `out` untouched, so the default in the caller's record stands.
    if (object == Py_None) return true;
    std::vector<double> values;
    if (!convert_floats(object, values)) return false;
    out = std::move(values);
    return true;
}

bool convert_object(PyObject* object, PyRef& out) {
    out = PyRef::borrow(object);
    return true;
}

bool convert_index(PyObject* object, Py_ssize_t& out) {
    PyRef integer = PyRef::steal(PyNumber_Index(object));
    if (!integer) return false;
    // An integer too large for Py_ssize_t also yields -1 with an error set, and is refused by the
    // next line.
    out = PyLong_AsSsize_t(integer.get());
    return !(out == -1 && PyErr_Occurred());
}

bool convert_bool(PyObject* object, bool& out) {
    // Only the two bool objects pass; the integers 0 and 1 are refused, as no truth value is
    // taken.
    if (!PyBool_Check(object)) {
        raise_type_mismatch(object, "bool");
        return false;
    }
    out = object == Py_True;
    return true;
}

int add_functions(PyObject* module, std::span<PyMethodDef> methods) {
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) return -1;
    for (PyMethodDef& method : methods) {
        // The function object keeps a pointer to its PyMethodDef, so the table must outlive it.
        PyRef function = PyRef::steal(PyCFunction_NewEx(&method, nullptr, name.get()));
        if (!function || PyObject_SetAttrString(module, method.ml_name, function.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace tessfold::py
