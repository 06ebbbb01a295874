#include "args.hpp"

#include <string>

namespace tessfold::py {

namespace {

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound) {
    const std::size_t n_params = signature.names.size();
    for (auto& slot : bound) slot = nullptr;
    const auto n_args = static_cast<std::size_t>(args ? PyTuple_GET_SIZE(args) : 0);
    if (n_args > signature.n_positional) {
        if (signature.n_required == signature.n_positional) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu were given",
                         signature.function_name, signature.n_positional, n_args);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu were given",
                         signature.function_name, signature.n_required, signature.n_positional, n_args);
        }
        return false;
    }
    for (std::size_t i = 0; i < n_args; ++i) bound[i] = PyTuple_GET_ITEM(args, i);

    if (kwargs != nullptr) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            std::size_t index = n_params;
            for (std::size_t i = 0; i < n_params; ++i) {
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, signature.names[i]) == 0) {
                    index = i;
                    break;
                }
            }
            if (index == n_params) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             signature.function_name, key);
                return false;
            }
            if (bound[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             signature.function_name, signature.names[index]);
                return false;
            }
            bound[index] = value;
        }
    }

    std::vector<const char*> missing;
    for (std::size_t i = 0; i < signature.n_required; ++i) {
        if (bound[i] == nullptr) missing.push_back(signature.names[i]);
    }
    if (!missing.empty()) {
        std::string list;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            list += quoted(missing[i]);
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                     signature.function_name, missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
        return false;
    }
    return true;
}

void add_processing_note(const char* name) {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return;
    PyRef exception = PyRef::steal(raised);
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
    if (!name) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

bool collect_sequence(PyObject* object, std::vector<PyRef>& items) {
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a 'str' cannot be taken as a list of items");
        return false;
    }
    if (!PySequence_Check(object)) {
        raise_type_mismatch(object, "Sequence");
        return false;
    }
    const Py_ssize_t hint = PySequence_Size(object);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        items.reserve(static_cast<std::size_t>(hint));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    while (PyObject* item = PyIter_Next(iterator.get())) items.push_back(PyRef::steal(item));
    return !PyErr_Occurred();
}

bool to_double(PyObject* object, double& value) {
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
        return true;
    }
    value = PyFloat_AsDouble(object);
    return !(value == -1.0 && PyErr_Occurred());
}

}  // namespace tessfold::py
