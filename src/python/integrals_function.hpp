#pragma once

#include "pyref.hpp"

namespace tessfold::py {

// Sets pdf_integrals and covariance_labels on the module, outside __all__.
// Returns -1 with an error set.
int add_integral_functions(PyObject* module);

}  // namespace tessfold::py
