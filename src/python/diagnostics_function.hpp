#pragma once

#include "pyref.hpp"

namespace tessfold::py {

// Sets sweight_diagnostics on the module, outside __all__. Returns -1 with an
// error set.
int add_diagnostics_functions(PyObject* module);

}  // namespace tessfold::py
