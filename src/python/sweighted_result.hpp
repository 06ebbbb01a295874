#pragma once

#include "pyref.hpp"
#include "sweighted.hpp"

namespace tessfold::py {

// The SWeightedFitResult class object, created on first use (borrowed), or
// nullptr with a Python error set.
PyObject* sweighted_fit_result_type();

// The private module function that unpickles an SWeightedFitResult (new
// reference), or nullptr with an error set.
PyObject* make_fit_result_rebuilder(PyObject* module);

// A new SWeightedFitResult from the engine's output, or nullptr with an error set.
PyObject* sweighted_fit_result_to_python(const fit::SWeightedFitOutput& output);

}  // namespace tessfold::py
