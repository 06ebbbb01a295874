#pragma once

#include "pyref.hpp"
#include "sweighted.hpp"

namespace tessfold::py {

// The SWeightedFitResult class object, created on first use (borrowed), or
// nullptr with a Python error set.
PyObject* sweighted_fit_result_type();

// A new SWeightedFitResult from the engine's output, or nullptr with an error set.
PyObject* sweighted_fit_result_to_python(const fit::SWeightedFitOutput& output);

}  // namespace tessfold::py
