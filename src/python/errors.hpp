#pragma once

#include <exception>
#include <new>
#include <string>

#include "pyref.hpp"
#include "error.hpp"

namespace tessfold::py {

// The module's exception type, created once per process. Returns a borrowed
// reference, or nullptr with a Python error set.
PyObject* splot_error_type();

// Adds `text` as a note (PEP 678) to the exception being raised; when that
// fails the exception is raised without it.
void add_note_to_raised(const std::string& text);

// Raises one engine error as a Python exception: InvalidInput as ValueError,
// Memory as MemoryError, every other kind as tessfold.SPlotError, with the
// full formatted text and the error's note, if any, as a note.
void raise_engine_error(const fit::SPlotError& error);

// The C entry of a module function: runs `Run`, and turns a C++ exception
// that escapes it (an allocation that failed, above all) into a Python one.
template <PyObject* (*Run)(PyObject*, PyObject*)>
PyObject* guarded_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    try {
        return Run(args, kwargs);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

}  // namespace tessfold::py
