#pragma once

#include <string>

#include "pyref.hpp"

namespace tessfold::py {

// The Python ShapeParameter: four values fixed at construction.
struct PyShapeParameter {
    PyObject_HEAD
    std::string name;
    double initial;
    double lower;
    double upper;
};

}  // namespace tessfold::py
