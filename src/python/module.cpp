#define TESSFOLD_NUMPY_IMPORT
#include "numpy_api.hpp"

#include "errors.hpp"
#include "docs.hpp"
#include "members.hpp"

namespace tessfold::py {
namespace {

constexpr const char* kModuleDoc = TESSFOLD_MODULE_DOC;

// Appends `name` to __all__ (creating the list on first use), then sets the
// attribute. Takes a new reference to `value`, or nullptr when making it failed.
int add_member(PyObject* module, const char* name, PyObject* value) {
    PyRef owned = PyRef::steal(value);
    if (!owned) return -1;
    PyObject* all = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__all__", &all) < 0) return -1;
    PyRef all_ref = PyRef::steal(all);
    if (!all_ref) {
        all_ref = PyRef::steal(PyList_New(0));
        if (!all_ref || PyObject_SetAttrString(module, "__all__", all_ref.get()) < 0) return -1;
    }
    PyRef key = PyRef::steal(PyUnicode_FromString(name));
    if (!key || PyList_Append(all_ref.get(), key.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, owned.get());
}

int exec_module(PyObject* module) {
    if (_import_array() < 0) return -1;
    if (add_member(module, "ShapeParameter", Py_XNewRef(shape_parameter_type())) < 0) return -1;
    if (add_member(module, "SPlotResult", Py_XNewRef(result_type())) < 0) return -1;
    if (add_member(module, "splot", make_splot_function(module)) < 0) return -1;
    if (add_member(module, "SPlotError", Py_XNewRef(splot_error_type())) < 0) return -1;
    // Private: reachable as an attribute (pickle finds it by name), not exported.
    PyRef reconstruct = PyRef::steal(make_reconstruct_function(module));
    if (!reconstruct) return -1;
    return PyObject_SetAttrString(module, "_reconstruct_result", reconstruct.get());
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tessfold",
    kModuleDoc,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tessfold::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tessfold() {
    return PyModuleDef_Init(&tessfold::py::module_def);
}
