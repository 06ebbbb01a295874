#pragma once

#include <atomic>
#include <mutex>

#include "pyref.hpp"

namespace tessfold::py {

// A process-wide object created on first use. Racing threads wait on the
// mutex without the interpreter lock, so the creating thread can run; a
// failed creation leaves its Python error set and is retried next time.
class OnceObject {
public:
    using Factory = PyObject* (*)();

    PyObject* get(Factory create) {
        if (PyObject* existing = object_.load(std::memory_order_acquire)) return existing;
        Py_BEGIN_ALLOW_THREADS
        mutex_.lock();
        Py_END_ALLOW_THREADS
        PyObject* result = object_.load(std::memory_order_acquire);
        if (result == nullptr) {
            result = create();
            if (result != nullptr) object_.store(result, std::memory_order_release);
        }
        mutex_.unlock();
        return result;
    }

private:
    std::atomic<PyObject*> object_{nullptr};
    std::mutex mutex_;
};

}  // namespace tessfold::py
