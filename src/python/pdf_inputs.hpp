#pragma once

// Argument handling shared by the module's functions: arrays, shape
// parameters, event rows, the PDFs' declarations and probe pass, and the
// interruption of a running engine call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "numpy_api.hpp"
#include "pdf_adapter.hpp"

namespace tessfold::py {

// Refuses data without events or features, and an empty PDF list.
bool check_data_and_pdfs(PyArrayObject* data, std::size_t n_pdfs);

bool convert_max_steps(PyObject* object, std::optional<std::uint64_t>& out);

// Takes a float64 ndarray of `ndim` dimensions as it is (no conversion).
bool convert_array(PyObject* object, int ndim, PyRef& out);
// The same for the argument tables: 2-D, 1-D, and 1-D or None.
bool convert_matrix(PyObject* object, PyRef& out);
bool convert_column(PyObject* object, PyRef& out);
bool convert_optional_column(PyObject* object, PyRef& out);

// The items of a PDF's declaration, its attribute `shape_parameters`, as a
// tuple taken at once; an empty handle when it declares nothing (no such
// attribute, or one that is no tuple or list, as a mock's automatic one).
// Returns false with the error set.
bool declaration_items(PyObject* pdf, PyRef& items);

// The name one item of a PDF's declaration gives: a str, or a
// ShapeParameter's name (`shape_type`). TypeError naming `label` for
// anything else.
bool declared_name(Borrowed item, const std::string& label, Borrowed shape_type, std::string& name);

// A sequence of ShapeParameter objects (None: none).
bool convert_shape_parameters(PyObject* object, std::vector<PyRef>& out);

// The engine's shape parameters for ShapeParameter objects, with its checks.
bool engine_shape_parameters(const std::vector<PyRef>& items, std::vector<fit::ShapeParameter>& out);

// The event weights of a 1-D float64 array, which must be contiguous and aligned.
bool copy_weights(PyObject* weights, std::vector<double>& out);

// Row i is (i, data[i, 0], ..., data[i, n_features - 1]) in logical order,
// whatever the array's strides.
fit::EventRows copy_event_rows(PyArrayObject* data);

// The PDFs as the engine sees them, each probed once.
struct PreparedPdfs {
    std::vector<std::unique_ptr<PythonParametricPdf>> adapters;
    std::vector<const fit::ParametricPdf*> list;
};

// Reads every declaration, then calls every PDF once at `shape` on `data`
// (undeclared PDFs share one dict, a declared PDF gets its own) and wraps it
// with that output remembered. `label` names a PDF in errors: "PDF {i}" when
// empty. Consumes `pdfs`.
bool prepare_pdfs(std::vector<PyRef>& pdfs, Borrowed data, const fit::ShapeValueMap& shape, std::size_t n_events,
                  PreparedPdfs& out, const std::string& label = {});

// The warning for a PDF (named `label`) whose values all look computed in
// single precision: its numerical derivatives are then noise.
std::string single_precision_warning(const std::string& label);

// Between passes over the events the engine asks whether to stop: signals
// are handled then (on the main thread; elsewhere the check does nothing, as
// in the interpreter itself), and the exception a handler raises is kept
// aside while the engine unwinds, then raised unchanged.
class Interruption {
public:
    fit::StopCheck check();
    // Raises the handler's exception for an interruption, else the engine's error.
    void raise(const fit::SPlotError& error);

private:
    PyRef raised_;
};

}  // namespace tessfold::py
