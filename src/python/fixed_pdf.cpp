// FixedPdf and fix_parameters: a PDF with some of its shape parameters held
// at constants, without editing the PDF or its declaration.

#include "fixed_pdf.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "args.hpp"
#include "arrays.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "format.hpp"
#include "members.hpp"
#include "pdf_inputs.hpp"
#include "result_type.hpp"
#include "shape_parameter.hpp"

namespace tessfold::py {

namespace {

// The PDF is called with the dict it is given and the constants merged in,
// all in the byte order of their UTF-8 names, as a fit that floated them
// would insert them: a PDF that reads p["n"] then computes exactly what it
// computes with n written in as that constant.
struct FixedFields {
    PyRef pdf;
    fit::ShapeValueMap values;
    // The PDF's declaration without the held names (a tuple), or empty when
    // the PDF declares nothing.
    PyRef declaration;
};

PyObject* fixed_repr(const FixedFields& fields) {
    PyRef values = PyRef::steal(parameters_to_python(fields.values));
    if (!values) return nullptr;
    return PyUnicode_FromFormat("FixedPdf(%R, values=%R)", fields.pdf.get(), values.get());
}

// The dict a call is given, read as names and floats, with the constants
// in their place.
bool merged_values(const FixedFields& fields, PyObject* given, fit::ShapeValueMap& out) {
    if (!PyDict_Check(given)) {
        PyErr_Format(PyExc_TypeError, "a FixedPdf must be called with a dict of shape values, got an object of type '%s'",
                     type_name(given).c_str());
        return false;
    }
    if (!python_to_parameters(given, out)) return false;
    for (const auto& [name, constant] : fields.values) out[name] = constant;
    return true;
}

PyObject* call_fixed(PyObject* self, PyObject* args, PyObject* kwargs) {
    const FixedFields& fields = fields_of<FixedFields>(self);
    if (PyTuple_GET_SIZE(args) != 2 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0)) {
        PyErr_Format(PyExc_TypeError, "a FixedPdf takes the 2 positional arguments (data, shape_parameters), got %zd%s",
                     PyTuple_GET_SIZE(args), kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0 ? " and keywords" : "");
        return nullptr;
    }
    fit::ShapeValueMap values;
    if (!merged_values(fields, PyTuple_GET_ITEM(args, 1), values)) return nullptr;
    PyRef dict = PyRef::steal(parameters_to_python(values));
    if (!dict) return nullptr;
    return PyObject_CallFunctionObjArgs(fields.pdf.get(), PyTuple_GET_ITEM(args, 0), dict.get(), nullptr);
}

PyObject* get_shape_parameters(PyObject* self, void*) {
    const FixedFields& fields = fields_of<FixedFields>(self);
    if (!fields.declaration) {
        PyErr_SetString(PyExc_AttributeError, "this FixedPdf's PDF declares no shape parameters");
        return nullptr;
    }
    return Py_NewRef(fields.declaration.get());
}

struct FixedPdfTraits {
    using Fields = FixedFields;
    static constexpr const char* kName = "tessfold.FixedPdf";
    static constexpr const char* kDoc = TESSFOLD_FIXED_PDF_DOC;
    static constexpr bool kGc = true;
    static constexpr unsigned int kExtraFlags = Py_TPFLAGS_IMMUTABLETYPE;
    static inline PyGetSetDef getset[] = {
        {"shape_parameters", &get_shape_parameters, nullptr, nullptr, nullptr},
        member<FixedPdfTraits, &FixedFields::pdf>("pdf"),
        member<FixedPdfTraits, &FixedFields::values>("values"),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyObject* repr(const Fields& fields) { return fixed_repr(fields); }
    static bool readable(const Fields& fields) {
        if (fields.pdf) return true;
        PyErr_SetString(PyExc_ValueError, "this FixedPdf has been cleared");
        return false;
    }
    template <typename Visit>
    static int for_each_object(Fields& fields, Visit visit) {
        for (PyRef* object : {&fields.pdf, &fields.declaration}) {
            if (!*object) continue;
            if (const int status = visit(*object)) return status;
        }
        return 0;
    }
    static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
        if (!readable(fields_of<FixedFields>(self))) return nullptr;
        return call_fixed(self, args, kwargs);
    }
};

using FixedPdfType = ResultType<FixedPdfTraits>;

// The constants: each keyword a shape parameter's name, each value a finite float.
bool read_constants(PyObject* kwargs, fit::ShapeValueMap& out) {
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        PyErr_SetString(PyExc_TypeError, "fix_parameters() needs at least one value to hold, as name=value");
        return false;
    }
    std::vector<std::string> names;
    if (!python_to_parameters(kwargs, out, &names)) return false;
    for (const std::string& name : names) {
        if (std::isfinite(out.at(name))) continue;
        PyErr_Format(PyExc_ValueError, "the value of %s must be finite, got %s", fit::quote_name(name).c_str(),
                     float_repr(out.at(name)).c_str());
        return false;
    }
    return true;
}

// The PDF's declaration without the held names, or an empty handle when it
// declares nothing (as the fit reads declarations: a tuple or list). A held
// name the declaration does not hold is refused: that PDF never reads it.
bool reduced_declaration(PyObject* pdf, const fit::ShapeValueMap& values, PyRef& out) {
    PyRef items;
    if (!declaration_items(pdf, items)) return false;
    if (!items) return true;
    const Borrowed shape_type(shape_parameter_type());
    if (!shape_type) return false;
    PyRef kept = PyRef::steal(PyList_New(0));
    if (!kept) return false;
    std::vector<std::string> declared;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.get()); ++k) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), k);
        std::string name;
        if (!declared_name(Borrowed(item), "the PDF", shape_type, name)) return false;
        if (!values.contains(name) && PyList_Append(kept.get(), item) < 0) return false;
        declared.push_back(std::move(name));
    }
    for (const auto& entry : values) {
        if (std::find(declared.begin(), declared.end(), entry.first) != declared.end()) continue;
        std::string list = "(";
        for (std::size_t k = 0; k < declared.size(); ++k) list += (k > 0 ? ", " : "") + fit::quote_name(declared[k]);
        list += declared.size() == 1 ? ",)" : ")";
        PyErr_Format(PyExc_ValueError, "the PDF declares no shape parameter %s to hold; it declares %s",
                     fit::quote_name(entry.first).c_str(), list.c_str());
        return false;
    }
    out = PyRef::steal(PyList_AsTuple(kept.get()));
    return static_cast<bool>(out);
}

PyObject* run_fix_parameters(PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_Format(PyExc_TypeError, "fix_parameters() takes 1 positional argument but %zd were given",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    PyObject* pdf = PyTuple_GET_ITEM(args, 0);
    if (!PyCallable_Check(pdf)) {
        PyErr_Format(PyExc_TypeError, "pdf must be callable, got an object of type '%s'", type_name(pdf).c_str());
        return nullptr;
    }
    FixedFields fields;
    if (!read_constants(kwargs, fields.values)) return nullptr;
    if (!reduced_declaration(pdf, fields.values, fields.declaration)) return nullptr;
    fields.pdf = PyRef::borrow(pdf);
    return FixedPdfType::make(std::move(fields));
}

PyMethodDef methods[] = {
    {"fix_parameters", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_fix_parameters>)),
     METH_VARARGS | METH_KEYWORDS, "fix_parameters" TESSFOLD_FIX_PARAMETERS_SIGNATURE "\n--\n\n" TESSFOLD_FIX_PARAMETERS_DOC},
};

}  // namespace

int add_fixed_pdf_functions(PyObject* module) {
    if (add_functions(module, methods) < 0) return -1;
    const Borrowed type(FixedPdfType::type());
    if (!type) return -1;
    return PyObject_SetAttrString(module, "FixedPdf", type.get());
}

}  // namespace tessfold::py
