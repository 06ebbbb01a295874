#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tessfold::py {

// Owner of one strong reference. Every PyObject* the binding takes is held by
// one of these, so no error path can leak or release a reference twice.
class PyRef {
public:
    PyRef() noexcept = default;
    static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A borrowed reference: another owner (an argument tuple or dict, a PyRef)
// keeps the object alive for as long as the handle is used. It never
// releases anything; `ref()` makes a new owner when one must outlive it.
class Borrowed {
public:
    Borrowed() noexcept = default;
    explicit Borrowed(PyObject* object) noexcept : object_(object) {}
    Borrowed(const PyRef& owner) noexcept : object_(owner.get()) {}

    PyObject* get() const noexcept { return object_; }
    PyRef ref() const noexcept { return PyRef::borrow(object_); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

}  // namespace tessfold::py
