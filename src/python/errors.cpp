/*
 * Maps engine errors to Python exceptions and attaches notes to them. The SPlotError type is made
 * on first use and kept in a shared holder, from which later calls borrow it.
 */
#include "errors.hpp"

#include "arrays.hpp"
#include "once.hpp"

namespace tessfold::py {

namespace {

PyObject* create_splot_error() {
    PyObject* type = PyErr_NewExceptionWithDoc("tessfold.SPlotError", nullptr, PyExc_RuntimeError, nullptr);
    if (type == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    }
    return type;
}

OnceObject splot_error;

}  // namespace

PyObject* splot_error_type() { return splot_error.get(&create_splot_error); }

// The exception is taken out of the error state first, because add_note must not be called with an
// error pending, and is put back whether or not the note succeeded.
void add_note_to_raised(const std::string& text) {
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    if (!raised) return;
    PyRef note = PyRef::steal(to_str(text));
    PyRef added = note ? PyRef::steal(PyObject_CallMethod(raised.get(), "add_note", "O", note.get())) : PyRef();
    if (!added) PyErr_Clear();
    PyErr_SetRaisedException(raised.release());
}

void raise_engine_error(const fit::SPlotError& error) {
    const std::string text = error.to_string();
    PyObject* type = PyExc_ValueError;
    if (error.kind() == fit::SPlotError::Kind::Memory) {
        type = PyExc_MemoryError;
    } else if (error.kind() != fit::SPlotError::Kind::InvalidInput) {
        type = splot_error_type();
        // The failure to create the type is already set as the error.
        if (type == nullptr) return;
    }
    PyRef message = PyRef::steal(to_str(text));
    if (!message) return;
    PyErr_SetObject(type, message.get());
    // The note goes last, as it needs the exception already raised.
    if (!error.note().empty()) add_note_to_raised(error.note());
}

}  // namespace tessfold::py
