#pragma once

// fix_parameters and FixedPdf: a PDF with shape parameters held at constants.

#include "pyref.hpp"

namespace tessfold::py {

// Sets fix_parameters and FixedPdf on the module, outside __all__. Returns -1
// with an error set.
int add_fixed_pdf_functions(PyObject* module);

}  // namespace tessfold::py
