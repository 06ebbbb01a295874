#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "numpy_api.hpp"
#include "large_buffer.hpp"
#include "model.hpp"

namespace tessfold::py {

// Whether `object` is an ndarray (or subclass) of `ndim` dimensions whose
// dtype is equivalent to native float64 (a byte-swapped float64 is not).
bool is_float64_array(PyObject* object, int ndim);

// The elements of a 1-D float64 array in index order, whatever its strides.
std::vector<double> copy_vector(PyArrayObject* array);
// The same into `out`, reusing its buffer when it is large enough.
void copy_vector_into(PyArrayObject* array, std::vector<double>& out);
void copy_vector_into(PyArrayObject* array, fit::LargeVector<double>& out);

// A new str from UTF-8 text, or nullptr with an error set.
PyObject* to_str(std::string_view text);

// Python's repr of a float ("4.0", "inf", "nan").
std::string float_repr(double value);

// The qualified name of the object's type, for "got 'int'".
std::string type_name(PyObject* object);

// A new dict of name -> float inserted in the map's (byte) order.
PyObject* parameters_to_python(const fit::ShapeValueMap& map);

// The entries of a dict of str -> float added to `out` (the inverse of
// parameters_to_python), in the dict's order into `names` when given.
// Returns false with TypeError for a key that is no str, or with the float
// conversion's error noted "while processing '{name}'".
bool python_to_parameters(PyObject* dict, fit::ShapeValueMap& out, std::vector<std::string>* names = nullptr);

}  // namespace tessfold::py
