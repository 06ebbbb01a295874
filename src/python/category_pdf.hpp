#pragma once

#include "pyref.hpp"

namespace tessfold::py {

// A new CategoryPdf: calls `pdf` and multiplies its values by `mask` (a 1-D
// float64 array of 0.0 and 1.0, one per event); `category` is the value it
// stands for, kept for its repr. Takes new references; nullptr with an error set.
PyObject* make_category_pdf(PyObject* pdf, PyObject* mask, PyObject* category);

// The rows a CategoryPdf describes (its category's event indices, a
// read-only intp array, borrowed), or nullptr, with no error set, for any
// other object.
PyObject* category_rows(PyObject* object);

// Sets category_pdfs and CategoryPdf on the module. Returns -1 with an error set.
int add_category_functions(PyObject* module);

}  // namespace tessfold::py
