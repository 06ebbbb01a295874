#pragma once

// Every translation unit of the extension shares the one NumPy API table that
// module.cpp imports.
#define PY_ARRAY_UNIQUE_SYMBOL tessfold_numpy_api
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#ifndef TESSFOLD_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include "pyref.hpp"
#include <numpy/arrayobject.h>
