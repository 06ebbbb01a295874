#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "pyref.hpp"

namespace tessfold::py {

// A Python-level signature: the first `n_positional` parameters may be given
// by position, the first `n_required` must be given at all; the rest are
// keyword-only.
struct Signature {
    const char* function_name;
    std::span<const char* const> names;
    std::size_t n_positional;
    std::size_t n_required;
};

// Binds a call's arguments to the parameters, checking the positional count,
// then each keyword in the order given, then the missing required ones.
// `bound` receives borrowed references (nullptr for omitted parameters).
// Returns false with TypeError set.
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound);

// Adds the note "while processing '{name}'" to the pending exception.
void add_processing_note(const char* name);

// Sets TypeError "'{type}' object is not an instance of '{expected}'", or
// "'None' is not an instance of '{expected}'".
void raise_type_mismatch(PyObject* object, const char* expected);

// Collects the items of any sequence other than str. Returns false with
// TypeError (or the iteration's own error) set.
bool collect_sequence(PyObject* object, std::vector<PyRef>& items);

// The interpreter's float conversion, exact floats taken as they are.
// Returns false with the conversion's error set.
bool to_double(PyObject* object, double& value);

}  // namespace tessfold::py
