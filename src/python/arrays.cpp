/*
 * Moves data between Python objects and C++ containers: float64 arrays into vectors, and shape
 * values to and from a dict. The array copies read raw bytes and check neither dtype nor
 * dimensions, so the array must first have passed is_float64_array with ndim 1. The text helpers
 * at the end serve messages and fall back to a plain result when Python reports an error.
 */
#include "arrays.hpp"

#include <cstring>

#include "args.hpp"
#include "format.hpp"

namespace tessfold::py {

bool is_float64_array(PyObject* object, int ndim) {
    if (!PyArray_Check(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != ndim) return false;
    PyArray_Descr* native = PyArray_DescrFromType(NPY_FLOAT64);
    const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), native);
    // The descriptor lookup returned a new reference, which is given back once the comparison is
    // done.
    Py_DECREF(native);
    return equivalent;
}

std::vector<double> copy_vector(PyArrayObject* array) {
    std::vector<double> values;
    copy_vector_into(array, values);
    return values;
}

namespace {

template <typename Vector>
void copy_elements(PyArrayObject* array, Vector& values) {
    const auto n = static_cast<std::size_t>(PyArray_DIM(array, 0));
    // Strides count bytes and can be negative. For a reversed view of three doubles the stride is
    // -8 and the base points at the view's first element, so element 2 is read at base - 16.
    const npy_intp stride = PyArray_STRIDE(array, 0);
    const char* base = PyArray_BYTES(array);
    values.resize(n);
    if (stride == static_cast<npy_intp>(sizeof(double))) {
        if (n > 0) std::memcpy(values.data(), base, n * sizeof(double));
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(&values[i], base + static_cast<npy_intp>(i) * stride, sizeof(double));
        }
    }
}

}  // namespace

void copy_vector_into(PyArrayObject* array, std::vector<double>& values) { copy_elements(array, values); }

void copy_vector_into(PyArrayObject* array, fit::LargeVector<double>& values) { copy_elements(array, values); }

PyObject* to_str(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* parameters_to_python(const fit::ShapeValueMap& map) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, value] : map) {
        PyRef key = PyRef::steal(to_str(name));
        if (!key) return nullptr;
        PyRef number = PyRef::steal(PyFloat_FromDouble(value));
        // The dict takes its own references, so key and number can be released on each pass.
        if (!number || PyDict_SetItem(dict.get(), key.get(), number.get()) < 0) return nullptr;
    }
    return dict.release();
}

bool python_to_parameters(PyObject* dict, fit::ShapeValueMap& out, std::vector<std::string>* names) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "shape values must be keyed by str, got a key of type '%s'",
                         type_name(key).c_str());
            return false;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        if (utf8 == nullptr) return false;
        std::string name(utf8, static_cast<std::size_t>(size));
        const double number = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) {
            add_processing_note(name.c_str());
            return false;
        }
        // Entries already in the map are kept, or overwritten when the name is the same. The name
        // is moved into the list only after its last use as a key. A later failure leaves the
        // earlier entries in place.
        out[name] = number;
        if (names != nullptr) names->push_back(std::move(name));
    }
    return true;
}

std::string float_repr(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return fit::format_double(value);
    }
    std::string out(text);
    // Python allocated the text, so it is copied and then freed with Python's own function.
    PyMem_Free(text);
    return out;
}

std::string type_name(PyObject* object) {
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

}  // namespace tessfold::py
