#include "category_pdf.hpp"

#include <new>

#include "args.hpp"
#include "arrays.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "numpy_api.hpp"
#include "once.hpp"

namespace tessfold::py {

namespace {

// f_j(x; theta) * [category == c]: one component of one category in a
// simultaneous fit. The fit's density of an event of category c is then
// sum_j N_jc f_j, and its extended term sum_jc N_jc, the sum over the
// categories of their own extended likelihoods with the shapes shared.
struct CategoryPdfObject {
    PyObject_HEAD
    PyObject* pdf;
    PyObject* mask;
    PyObject* category;
};

CategoryPdfObject* as_category(PyObject* self) { return reinterpret_cast<CategoryPdfObject*>(self); }

npy_intp mask_events(PyObject* self) {
    return PyArray_DIM(reinterpret_cast<PyArrayObject*>(as_category(self)->mask), 0);
}

// The values of the PDF times the mask. Called with data of another number
// of rows (the nodes of pdf_integrals, say) it refuses: the mask belongs to
// the events it was made for. A PDF output that is not one float64 value per
// event is handed on as it is, for the caller's checks to name.
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
    const npy_intp n_events = mask_events(self);
    if (PyTuple_GET_SIZE(args) > 0) {
        PyObject* data = PyTuple_GET_ITEM(args, 0);
        if (PyArray_Check(data) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(data)) >= 1 &&
            PyArray_DIM(reinterpret_cast<PyArrayObject*>(data), 0) != n_events) {
            PyErr_Format(PyExc_ValueError, "this CategoryPdf was made for %zd events and is called with %zd rows",
                         static_cast<Py_ssize_t>(n_events),
                         static_cast<Py_ssize_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(data), 0)));
            return nullptr;
        }
    }
    PyRef values = PyRef::steal(PyObject_Call(as_category(self)->pdf, args, kwargs));
    if (!values) return nullptr;
    if (!PyArray_CheckExact(values.get()) || !is_float64_array(values.get(), 1) ||
        PyArray_DIM(reinterpret_cast<PyArrayObject*>(values.get()), 0) != n_events) {
        return values.release();
    }
    return PyNumber_Multiply(values.get(), as_category(self)->mask);
}

// The wrapped PDF's declaration, when it has one: the fit then calls it as
// it would call the PDF itself.
PyObject* get_shape_parameters(PyObject* self, void*) {
    return PyObject_GetAttrString(as_category(self)->pdf, "shape_parameters");
}

PyObject* get_pdf(PyObject* self, void*) { return Py_NewRef(as_category(self)->pdf); }
PyObject* get_category(PyObject* self, void*) { return Py_NewRef(as_category(self)->category); }
PyObject* get_mask(PyObject* self, void*) { return Py_NewRef(as_category(self)->mask); }

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("CategoryPdf(%R, category=%R)", as_category(self)->pdf, as_category(self)->category);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_category(self)->pdf);
    Py_VISIT(as_category(self)->mask);
    Py_VISIT(as_category(self)->category);
    return 0;
}

int clear(PyObject* self) {
    Py_CLEAR(as_category(self)->pdf);
    Py_CLEAR(as_category(self)->mask);
    Py_CLEAR(as_category(self)->category);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyGetSetDef getset[] = {
    {"shape_parameters", &get_shape_parameters, nullptr, nullptr, nullptr},
    {"pdf", &get_pdf, nullptr, nullptr, nullptr},
    {"category", &get_category, nullptr, nullptr, nullptr},
    {"mask", &get_mask, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* create_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
        {Py_tp_call, reinterpret_cast<void*>(&call)},
        {Py_tp_repr, reinterpret_cast<void*>(&repr)},
        {Py_tp_getset, getset},
        {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&clear)},
        {Py_tp_doc, const_cast<char*>(TESSFOLD_CATEGORY_PDF_DOC)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "tessfold.CategoryPdf", sizeof(CategoryPdfObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};
    return PyType_FromSpec(&spec);
}

OnceObject category_pdf_type;

PyObject* type_object() { return category_pdf_type.get(&create_type); }

struct CategoryArguments {
    std::vector<PyRef> pdfs;
    PyRef category;
};

using C = CategoryArguments;
constexpr ArgumentTable<C, 2> kArguments{"category_pdfs", 2, 2, {{
    parameter<C, &C::pdfs, collect_sequence>("pdfs"),
    parameter<C, &C::category, convert_object>("category"),
}}};

// The category as an array (1-D, not empty) and its distinct values in
// numpy.unique order, as Python scalars for the reprs and the attribute.
bool distinct_categories(PyObject* given, PyRef& category, PyRef& values) {
    category = PyRef::steal(PyArray_FROM_O(given));
    if (!category) return false;
    if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(category.get())) != 1 ||
        PyArray_DIM(reinterpret_cast<PyArrayObject*>(category.get()), 0) == 0) {
        PyRef shape = PyRef::steal(PyObject_GetAttrString(category.get(), "shape"));
        if (!shape) return false;
        PyErr_Format(PyExc_ValueError, "category must be a 1-D array of one value per event, got shape %R", shape.get());
        return false;
    }
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    PyRef unique = PyRef::steal(PyObject_CallMethod(numpy.get(), "unique", "O", category.get()));
    if (!unique) return false;
    values = PyRef::steal(PyObject_CallMethod(unique.get(), "tolist", nullptr));
    return static_cast<bool>(values);
}

// One CategoryPdf per category and PDF, category-major: the PDF j of the
// c-th of the sorted distinct categories is item c * len(pdfs) + j.
PyObject* run_category_pdfs(PyObject* args, PyObject* kwargs) {
    CategoryArguments arguments;
    if (!parse_arguments(kArguments, args, kwargs, arguments)) return nullptr;
    if (arguments.pdfs.empty()) {
        PyErr_SetString(PyExc_ValueError, "pdfs must hold at least one PDF");
        return nullptr;
    }
    for (std::size_t j = 0; j < arguments.pdfs.size(); ++j) {
        if (!PyCallable_Check(arguments.pdfs[j].get())) {
            PyErr_Format(PyExc_TypeError, "pdfs[%zu] must be callable, got an object of type '%s'", j,
                         Py_TYPE(arguments.pdfs[j].get())->tp_name);
            return nullptr;
        }
    }
    PyRef category;
    PyRef values;
    if (!distinct_categories(arguments.category.get(), category, values)) return nullptr;
    const Py_ssize_t n_values = PyObject_Length(values.get());
    if (n_values < 0) return nullptr;
    PyObject* type = type_object();
    if (type == nullptr) return nullptr;
    PyRef out = PyRef::steal(PyList_New(0));
    if (!out) return nullptr;
    for (Py_ssize_t c = 0; c < n_values; ++c) {
        PyRef value = PyRef::steal(PySequence_GetItem(values.get(), c));
        if (!value) return nullptr;
        PyRef equal = PyRef::steal(PyObject_RichCompare(category.get(), value.get(), Py_EQ));
        if (!equal) return nullptr;
        PyRef mask = PyRef::steal(PyArray_FROMANY(equal.get(), NPY_FLOAT64, 1, 1, NPY_ARRAY_CARRAY | NPY_ARRAY_ENSURECOPY));
        if (!mask) return nullptr;
        for (PyRef& pdf : arguments.pdfs) {
            PyRef item = PyRef::steal(make_category_pdf(pdf.get(), mask.get(), value.get()));
            if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
        }
    }
    return out.release();
}

PyMethodDef methods[] = {
    {"category_pdfs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_category_pdfs>)),
     METH_VARARGS | METH_KEYWORDS, "category_pdfs" TESSFOLD_CATEGORY_PDFS_SIGNATURE "\n--\n\n" TESSFOLD_CATEGORY_PDFS_DOC},
};

}  // namespace

PyObject* make_category_pdf(PyObject* pdf, PyObject* mask, PyObject* category) {
    PyObject* type = type_object();
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* self = tp->tp_alloc(tp, 0);
    if (self == nullptr) return nullptr;
    as_category(self)->pdf = Py_NewRef(pdf);
    as_category(self)->mask = Py_NewRef(mask);
    as_category(self)->category = Py_NewRef(category);
    return self;
}

int add_category_functions(PyObject* module) {
    if (add_functions(module, methods) < 0) return -1;
    const Borrowed type(type_object());
    if (!type) return -1;
    return PyObject_SetAttrString(module, "CategoryPdf", type.get());
}

}  // namespace tessfold::py
