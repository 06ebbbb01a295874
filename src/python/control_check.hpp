#pragma once

#include "numpy_api.hpp"

namespace tessfold::py {

// Refuses (ValueError, false) a column of `control` (1-D: one column; 2-D:
// one per column, as many rows as `data`) that repeats a column of `data` or
// is a strictly monotone function of one: the same variable in other units
// or coordinates. Identical columns are looked for first, so a repeated
// column is named as it always was. The message is "{control} is identical
// to data column {i}: {consequence}".
bool refuse_data_columns(PyArrayObject* data, PyArrayObject* control, const char* consequence);

}  // namespace tessfold::py
