#pragma once

#include <span>

#include "numpy_api.hpp"
#include "pyref.hpp"

namespace tessfold::py {

// A new CategoryPdf over the events of `mask` (a 1-D float64 array, one
// value per event): it evaluates `pdf` on the rows where the mask is not 0
// and is 0 elsewhere; `category` is the value it stands for, kept for its
// repr. Takes new references; nullptr with an error set.
PyObject* make_category_pdf(PyObject* pdf, PyObject* mask, PyObject* category);

// The rows a CategoryPdf describes (its category's event indices, a
// read-only intp array, borrowed), or nullptr, with no error set, for any
// other object.
PyObject* category_rows(PyObject* object);

// The callable a CategoryPdf evaluates on its category's rows (its PDF, or
// for categories of categories the innermost one), borrowed, or nullptr with
// no error set for any other object.
PyObject* category_target(PyObject* object);

// The PDF on the events `subset` (ascending indices of the events it was
// made for) when it is a CategoryPdf: a CategoryPdf of the same PDF and
// category for those events, whose rows are the positions in `subset` of
// its category's events. Any other object is returned as it is. A new
// reference, or nullptr with an error set.
PyObject* restrict_category_pdf(PyObject* pdf, std::span<const npy_intp> subset);

// Sets category_pdfs and CategoryPdf on the module. Returns -1 with an error set.
int add_category_functions(PyObject* module);

}  // namespace tessfold::py
