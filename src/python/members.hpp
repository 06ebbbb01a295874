#pragma once

#include "pyref.hpp"

namespace tessfold::py {

// The process-wide class objects, created on first use. Borrowed references,
// or nullptr with a Python error set.
PyObject* shape_parameter_type();
PyObject* result_type();

// A new reference to the module's splot function, or nullptr with an error set.
PyObject* make_splot_function(PyObject* module);

// Sets sweighted_fit, sweighted_histogram, asymptotic_covariance and
// SWeightedFitResult on the module, outside __all__. Returns -1 with an error set.
int add_sweighted_functions(PyObject* module);

// The C entries of splot and asymptotic_covariance, for functions that run
// them as a caller would.
PyObject* splot_entry(PyObject* args, PyObject* kwargs);
PyObject* asymptotic_covariance_entry(PyObject* args, PyObject* kwargs);

// Sets factorisation_test and FactorisationTestResult on the module, outside
// __all__. Returns -1 with an error set.
int add_factorisation_functions(PyObject* module);

}  // namespace tessfold::py
