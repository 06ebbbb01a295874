#define TESSFOLD_NUMPY_IMPORT
#include "numpy_api.hpp"

#include "errors.hpp"
#include "diagnostics_function.hpp"
#include "fixed_pdf.hpp"
#include "docs.hpp"
#include "category_pdf.hpp"
#include "integrals_function.hpp"
#include "members.hpp"
#include "sweighted_result.hpp"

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

// Pickle protocols 0 and 1 would write an SPlotResult (or another class of
// the module that does not pickle) through copyreg._reconstructor, which
// cannot rebuild a type without a constructor: the pickle would fail only
// when loaded. Registered in copyreg, this makes every protocol refuse when
// dumping, as protocols 2 and up already do.
PyObject* refuse_to_pickle(PyObject*, PyObject* object) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(object)->tp_name);
    return nullptr;
}

PyMethodDef refuse_to_pickle_method = {"_refuse_to_pickle", refuse_to_pickle, METH_O, nullptr};

int refuse_result_pickles(PyObject* module) {
    PyRef copyreg = PyRef::steal(PyImport_ImportModule("copyreg"));
    if (!copyreg) return -1;
    PyRef table = PyRef::steal(PyObject_GetAttrString(copyreg.get(), "dispatch_table"));
    if (!table) return -1;
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) return -1;
    PyRef refuse = PyRef::steal(PyCFunction_NewEx(&refuse_to_pickle_method, nullptr, name.get()));
    if (!refuse) return -1;
    if (PyObject_SetItem(table.get(), result_type(), refuse.get()) < 0) return -1;
    for (const char* other : {"FactorisationTestResult", "CategoryPdf", "FixedPdf"}) {
        PyRef type = PyRef::steal(PyObject_GetAttrString(module, other));
        if (!type || PyObject_SetItem(table.get(), type.get(), refuse.get()) < 0) return -1;
    }
    return 0;
}

int exec_module(PyObject* module) {
    if (_import_array() < 0) return -1;
    if (add_member(module, "ShapeParameter", Py_XNewRef(shape_parameter_type())) < 0) return -1;
    if (add_member(module, "SPlotResult", Py_XNewRef(result_type())) < 0) return -1;
    if (add_member(module, "splot", make_splot_function(module)) < 0) return -1;
    if (add_member(module, "SPlotError", Py_XNewRef(splot_error_type())) < 0) return -1;
    if (add_sweighted_functions(module) < 0) return -1;
    if (add_integral_functions(module) < 0) return -1;
    if (add_factorisation_functions(module) < 0) return -1;
    if (add_category_functions(module) < 0) return -1;
    if (add_diagnostics_functions(module) < 0) return -1;
    if (add_fixed_pdf_functions(module) < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", TESSFOLD_VERSION) < 0) return -1;
    // Private: pickle finds it by name; not exported.
    PyRef rebuilder = PyRef::steal(make_fit_result_rebuilder(module));
    if (!rebuilder || PyObject_SetAttrString(module, "_sweighted_fit_result", rebuilder.get()) < 0) return -1;
    return refuse_result_pickles(module);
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
