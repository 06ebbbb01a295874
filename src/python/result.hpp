#pragma once

// SPlotResult (a result type of result_type.hpp) built from the engine's
// output, the arrays it hands out, and the reading of a result back into an
// sPlot point for the sWeighted estimates.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pyref.hpp"
#include "model.hpp"

namespace tessfold::py {

// Turns the engine's output into a new SPlotResult, consuming it; it keeps
// the fit's tolerance and, per component, the rows a CategoryPdf describes
// (empty handles for other PDFs, or no entries at all). Returns nullptr with
// a Python error set.
PyObject* result_to_python(fit::SPlotOutput output, double tolerance, std::vector<PyRef> component_rows = {});

// A new 2-D C-ordered float64 array copied from the engine's column-major
// matrix, or nullptr with a Python error set.
PyObject* matrix_to_numpy(const fit::Matrix& matrix);
// The same for rows held in one block.
PyObject* matrix_to_numpy(const fit::EventRows& rows);
// A 2-D C-ordered float64 array over `values` (row-major), which it keeps.
PyObject* adopt_matrix(std::unique_ptr<double[]> values, std::size_t n_rows, std::size_t n_columns);

}  // namespace tessfold::py

namespace tessfold::py {

// What the sWeighted estimates read of an SPlotResult: its point, its
// sWeights and whether its fit converged.
struct ResultPoint {
    std::vector<double> yields;
    fit::ShapeValueMap shapes;
    fit::EventRows sweights;
    bool success = false;
    std::string message;
    double tolerance = fit::kDefaultTolerance;  // the fit's
};

// Reads an SPlotResult. Returns false with TypeError set for any other
// object, and with ValueError naming the field for an array whose dtype or
// shape was changed in place.
bool read_result_point(PyObject* object, ResultPoint& out);

// The final Hessian of an SPlotResult's fit, which the result owns (and no
// Python code can change), or nullptr with TypeError set for another object.
const fit::Matrix* result_hessian(PyObject* object);

// Per component, the rows its PDF describes (an intp array) when it is a
// CategoryPdf, else an empty handle; no entries when the result knows none.
// nullptr with TypeError set for an object that is no SPlotResult.
const std::vector<PyRef>* result_component_rows(PyObject* object);

}  // namespace tessfold::py
