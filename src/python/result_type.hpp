#pragma once

// One pattern for the module's result classes. A result is a final heap type,
// not instantiable from Python, whose objects hold one C++ record of named
// fields (`Traits::Fields`); each attribute is a getter generated from a
// pointer to its field. A class describes itself by a traits type:
//
//   struct Traits {
//       using Fields = ...;                   // the record, built complete before the object
//       static constexpr const char* kName;   // "tessfold.Name"
//       static constexpr const char* kDoc;
//       static constexpr bool kGc;            // takes part in cyclic garbage collection
//       static ... getset;                    // PyGetSetDef array: member<Traits, &Fields::x>("x"), ..., {}
//       static PyObject* repr(const Fields&);
//       static bool readable(const Fields&);  // false with an error set (a cleared object)
//       // The fields that hold objects, in order (needed by kGc and kRebuilder).
//       template <typename Visit> static int for_each_object(Fields&, Visit);
//       // Optional, for a type that pickles: the module function that
//       // rebuilds a result from its object fields, and the check that a
//       // state is one a result can hold (false with an error set).
//       static constexpr const char* kRebuilder;
//       static bool check(const Fields&);
//       // Optional: type flags beyond the pattern's own (Py_TPFLAGS_IMMUTABLETYPE).
//       static constexpr unsigned int kExtraFlags;
//       // Optional, for a callable object: its tp_call.
//       static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs);
//   };

#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "arrays.hpp"
#include "once.hpp"
#include "pyref.hpp"

namespace tessfold::py {

template <typename Fields>
struct ResultObject {
    PyObject_HEAD
    Fields fields;
};

template <typename Fields>
Fields& fields_of(PyObject* self) {
    return reinterpret_cast<ResultObject<Fields>*>(self)->fields;
}

// The Python value of a field: the object a PyRef holds (the same object on
// every read), or a new object for a C value.
inline PyObject* field_to_python(const PyRef& object) { return Py_NewRef(object.get()); }
inline PyObject* field_to_python(double value) { return PyFloat_FromDouble(value); }
inline PyObject* field_to_python(bool value) { return PyBool_FromLong(value); }
inline PyObject* field_to_python(const std::string& text) { return to_str(text); }
inline PyObject* field_to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* field_to_python(const fit::ShapeValueMap& map) { return parameters_to_python(map); }

template <typename Traits, auto Field>
PyObject* get_field(PyObject* self, void*) {
    const auto& fields = fields_of<typename Traits::Fields>(self);
    if (!Traits::readable(fields)) return nullptr;
    return field_to_python(fields.*Field);
}

// A read-only attribute over one field, without a docstring (the class's
// docstring describes its attributes).
template <typename Traits, auto Field>
constexpr PyGetSetDef member(const char* name) {
    return {name, &get_field<Traits, Field>, nullptr, nullptr, nullptr};
}

template <typename Traits>
class ResultType {
public:
    using Fields = typename Traits::Fields;

    // The class object, created on first use (borrowed), or nullptr with an error set.
    static PyObject* type() { return once_.get(&create); }

    static bool is_instance(PyObject* object, PyObject* type_object) {
        return Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(type_object);
    }

    // A new result owning `fields`, or nullptr with an error set.
    static PyObject* make(Fields fields) {
        PyObject* type_object = type();
        if (type_object == nullptr) return nullptr;
        auto* tp = reinterpret_cast<PyTypeObject*>(type_object);
        PyObject* self = tp->tp_alloc(tp, 0);
        if (self == nullptr) return nullptr;
        new (&fields_of<Fields>(self)) Fields(std::move(fields));
        return self;
    }

private:
    static void dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        if constexpr (Traits::kGc) {
            PyObject_GC_UnTrack(self);
            clear(self);
        }
        std::destroy_at(&fields_of<Fields>(self));
        tp->tp_free(self);
        Py_DECREF(tp);
    }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        return Traits::for_each_object(fields_of<Fields>(self), [&](PyRef& object) {
            Py_VISIT(object.get());
            return 0;
        });
    }

    static int clear(PyObject* self) {
        return Traits::for_each_object(fields_of<Fields>(self), [](PyRef& object) {
            // Reset before the release: a finaliser it runs may reach this object.
            PyRef released = std::move(object);
            return 0;
        });
    }

    static PyObject* repr(PyObject* self) {
        const Fields& fields = fields_of<Fields>(self);
        if (!Traits::readable(fields)) return nullptr;
        return Traits::repr(fields);
    }

    static constexpr bool kPickles = requires { Traits::kRebuilder; };
    static constexpr bool kCallable = requires { &Traits::call; };
    static constexpr unsigned int extra_flags() {
        if constexpr (requires { Traits::kExtraFlags; }) {
            return Traits::kExtraFlags;
        } else {
            return 0;
        }
    }

    // (rebuild, state): the object fields as they are, after the check, so
    // that a state the rebuilder would refuse is refused when dumping, not
    // when loading.
    static PyObject* reduce(PyObject* self, PyObject*) {
        Fields& fields = fields_of<Fields>(self);
        if (!Traits::readable(fields) || !Traits::check(fields)) return nullptr;
        PyRef module = PyRef::steal(PyImport_ImportModule("tessfold"));
        if (!module) return nullptr;
        PyRef rebuild = PyRef::steal(PyObject_GetAttrString(module.get(), Traits::kRebuilder));
        if (!rebuild) return nullptr;
        PyRef items = PyRef::steal(PyList_New(0));
        if (!items) return nullptr;
        if (Traits::for_each_object(fields, [&](PyRef& object) { return PyList_Append(items.get(), object.get()); })) {
            return nullptr;
        }
        PyRef state = PyRef::steal(PyList_AsTuple(items.get()));
        if (!state) return nullptr;
        return PyTuple_Pack(2, rebuild.get(), state.get());
    }

    static inline PyMethodDef methods_[] = {
        {"__reduce__", &reduce, METH_NOARGS, "Helper for pickle."},
        {nullptr, nullptr, 0, nullptr},
    };

    // Called once per process (through the OnceObject).
    static PyObject* create() {
        static PyType_Slot slots[9];
        std::size_t n = 0;
        slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)};
        slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(&repr)};
        slots[n++] = {Py_tp_getset, std::data(Traits::getset)};
        slots[n++] = {Py_tp_doc, const_cast<char*>(Traits::kDoc)};
        if constexpr (Traits::kGc) {
            slots[n++] = {Py_tp_traverse, reinterpret_cast<void*>(&traverse)};
            slots[n++] = {Py_tp_clear, reinterpret_cast<void*>(&clear)};
        }
        if constexpr (kPickles) slots[n++] = {Py_tp_methods, methods_};
        if constexpr (kCallable) slots[n++] = {Py_tp_call, reinterpret_cast<void*>(&Traits::call)};
        slots[n] = {0, nullptr};
        // Final, no instance dict, no weak references.
        static PyType_Spec spec = {
            Traits::kName, sizeof(ResultObject<Fields>), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | (Traits::kGc ? Py_TPFLAGS_HAVE_GC : 0u) |
                extra_flags(),
            slots};
        return PyType_FromSpec(&spec);
    }

    static inline OnceObject once_;
};

}  // namespace tessfold::py
