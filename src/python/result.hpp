#pragma once

#include <cstddef>
#include <memory>

#include "pyref.hpp"
#include "model.hpp"

namespace tessfold::py {

// Turns the engine's output into a new SPlotResult, consuming it. Returns
// nullptr with a Python error set.
PyObject* result_to_python(fit::SPlotOutput output);

// A new 2-D C-ordered float64 array copied from rows of equal length, or
// nullptr with RuntimeError "invalid length: {}, but expected {}".
PyObject* matrix_to_numpy(const fit::Matrix& rows);
// The same for rows held in one block (their lengths are equal by construction).
PyObject* matrix_to_numpy(const fit::EventRows& rows);
// A 2-D C-ordered float64 array over `values` (row-major), which it keeps.
PyObject* adopt_matrix(std::unique_ptr<double[]> values, std::size_t n_rows, std::size_t n_columns);

}  // namespace tessfold::py

namespace tessfold::py {

// The point of an SPlotResult: its yields, shape-parameter values and
// sWeights. Returns false with TypeError set for any other object.
bool read_result_point(PyObject* object, std::vector<double>& yields, fit::ShapeValueMap& shapes,
                       fit::EventRows& sweights);

}  // namespace tessfold::py
