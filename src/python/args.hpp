#pragma once

// Argument binding for every module function, as Argument Clinic declares
// it: each function's parameters stand once in an ArgumentTable (name and
// converter into the call's record, whose member initialisers are the
// defaults), and parse_arguments binds and converts a call with the shared
// messages for positional counts, keywords and missing parameters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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
// `bound` receives the arguments (empty for omitted parameters), borrowed
// from `args` and `kwargs`. Returns false with TypeError set.
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<Borrowed> bound);

// One parameter of a module function, declared once: its name and the
// converter that stores its value in the call's record. The record's member
// initialisers are the values of omitted parameters (the defaults).
template <typename Record>
struct Parameter {
    const char* name;
    bool (*convert)(PyObject* object, Record& out);
};

// The parameter `name` whose value `Convert(object, field)` stores in the
// record's `Field` (a converter returns false with the error set).
template <typename Record, auto Field, auto Convert>
constexpr Parameter<Record> parameter(const char* name) {
    return {name, [](PyObject* object, Record& out) { return Convert(object, out.*Field); }};
}

// A function's parameters, in their order, with its signature.
template <typename Record, std::size_t N>
struct ArgumentTable {
    constexpr ArgumentTable(const char* function, std::size_t positional, std::size_t required,
                            const std::array<Parameter<Record>, N>& declared)
        : function_name(function), n_positional(positional), n_required(required), parameters(declared) {
        for (std::size_t i = 0; i < N; ++i) names[i] = declared[i].name;
    }
    Signature signature() const { return {function_name, names, n_positional, n_required}; }

    const char* function_name;
    std::size_t n_positional;
    std::size_t n_required;
    std::array<Parameter<Record>, N> parameters;
    std::array<const char*, N> names{};
};

// Adds the note "while processing '{name}'" to the pending exception.
void add_processing_note(const char* name);

// Binds the call's arguments, then converts the given ones in the
// parameters' order into `out`. Returns false with the error set, noted with
// the parameter's name when its conversion failed.
template <typename Record, std::size_t N>
bool parse_arguments(const ArgumentTable<Record, N>& table, PyObject* args, PyObject* kwargs, Record& out) {
    std::array<Borrowed, N> bound;
    if (!bind_arguments(table.signature(), args, kwargs, bound)) return false;
    for (std::size_t p = 0; p < N; ++p) {
        if (!bound[p]) continue;
        if (!table.parameters[p].convert(bound[p].get(), out)) {
            add_processing_note(table.names[p]);
            return false;
        }
    }
    return true;
}

// Sets TypeError "'{type}' object is not an instance of '{expected}'", or
// "'None' is not an instance of '{expected}'".
void raise_type_mismatch(PyObject* object, const char* expected);

// Collects the items of any sequence other than str. Returns false with
// TypeError (or the iteration's own error) set.
bool collect_sequence(PyObject* object, std::vector<PyRef>& items);

// The interpreter's float conversion, exact floats taken as they are.
// Returns false with the conversion's error set.
bool to_double(PyObject* object, double& value);

// Converters for the argument tables; each returns false with the error set.
// A sequence of floats (not a str).
bool convert_floats(PyObject* object, std::vector<double>& out);
// The same, or None for none.
bool convert_optional_floats(PyObject* object, std::optional<std::vector<double>>& out);
// Any object, taken as it is.
bool convert_object(PyObject* object, PyRef& out);
// An integer (operator.index).
bool convert_index(PyObject* object, Py_ssize_t& out);
// True or False only.
bool convert_bool(PyObject* object, bool& out);

// Sets each of `methods` on the module as a function of that name (outside
// __all__). Returns -1 with an error set.
int add_functions(PyObject* module, std::span<PyMethodDef> methods);

}  // namespace tessfold::py
