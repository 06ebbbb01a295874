#pragma once

#include "pyref.hpp"
#include "error.hpp"

namespace tessfold::py {

// The module's exception type, created once per process. Returns a borrowed
// reference, or nullptr with a Python error set.
PyObject* splot_error_type();

// Raises one engine error as a Python exception: InvalidInput as ValueError,
// Memory as MemoryError, every other kind as tessfold.SPlotError, with the
// full formatted text.
void raise_engine_error(const fit::SPlotError& error);

}  // namespace tessfold::py
